// The features module's progress object: the common head and nothing else.
#pragma once

#include <cstdint>

#include "common/progress_head.hpp"

namespace features {

struct ProgressState : cloudseg::ProgressHead {
    void reset(int64_t total) { reset_head(total); }
};

}  // namespace features
