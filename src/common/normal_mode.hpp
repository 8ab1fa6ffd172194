// The `normal_mode` argument: estimate normals, or take the caller's.
#pragma once

#include <stdexcept>
#include <string>

namespace cloudseg {

enum class NormalMode { compute, use_provided };

// Exact, case-sensitive comparison; "use_existing" is a synonym of
// "use_provided".
inline NormalMode parse_normal_mode(const std::string& mode) {
    if (mode == "compute") return NormalMode::compute;
    if (mode == "use_provided" || mode == "use_existing") return NormalMode::use_provided;
    throw std::runtime_error("normal_mode must be 'compute' or 'use_provided'");
}

}  // namespace cloudseg
