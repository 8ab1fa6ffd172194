// quendle's progress object: the common head plus the text of the stage
// under way, guarded by a mutex. `done_` is the number of the stage (0 to 4)
// and every merge run sets `total_` to 4.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "common/progress_head.hpp"

namespace quendle {

struct QuendleProgressState : cloudseg::ProgressHead {
    std::mutex mutex_;
    std::string stage_ = "Idle";

    // Head first, lock-free; then the stage text under the mutex.
    void reset(int64_t total) {
        reset_head(total);
        std::lock_guard<std::mutex> lock(mutex_);
        stage_ = "Idle";
    }

    // The stage number is stored before the text, so a reader may briefly
    // see the new number with the previous text.
    void enter_stage(int64_t k, const char* text) {
        set_done(k);
        std::lock_guard<std::mutex> lock(mutex_);
        stage_ = text;
    }

    std::string stage() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stage_;
    }
};

}  // namespace quendle
