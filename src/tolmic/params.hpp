// The parameters of one plane extraction, as read from `params` and as
// used after their clamps.
#pragma once

#include <cstdint>

namespace tolmic {

// Values as read from the dictionary (defaults for missing keys).
struct TolmicParamsRead {
    float epsilon = 0.03f;
    uint64_t min_points = 100;
    float normal_threshold_deg = 25.0f;
    float cluster_epsilon = -1.0f;
    float probability = 0.01f;
    uint64_t max_iterations_per_plane = 5000;
    uint32_t seed = 0;
};

// Values used by the run.
struct TolmicParams {
    float epsilon = 0.03f;  // floored by floor_epsilon once the lock is released
    uint64_t min_points = 100;
    float normal_threshold = 0.0f;  // radians
    float cluster_epsilon = -1.0f;  // connectivity radius when above 0, else epsilon
    double probability = 0.0;
    uint64_t max_iterations_per_plane = 5000;
    uint32_t seed = 0;
};

// Every clamp but the epsilon floor; no clamp ties two keys together.
TolmicParams clamp_tolmic_params(const TolmicParamsRead& read);

// max(epsilon, 1e-6); a NaN becomes 1e-6.
float floor_epsilon(float epsilon);

}  // namespace tolmic
