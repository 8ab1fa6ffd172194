/*
 * Converts the dictionary values into the run's parameters, clamping each key on its own and
 * turning the normal threshold from degrees into radians; the epsilon floor is a separate call.
 */
#include "tolmic/params.hpp"

namespace tolmic {

namespace {

constexpr float kDegToRad = 0.017453292f;
constexpr float kMaxThresholdDeg = 89.9f;
// 89.9 degrees in radians.
constexpr float kMaxThresholdRad = 1.569051f;
constexpr float kMinProbability = 1e-6f;
constexpr float kMaxProbability = 0.999999f;

}  // namespace

TolmicParams clamp_tolmic_params(const TolmicParamsRead& read) {
    TolmicParams p;
    p.epsilon = read.epsilon;
    // Values 0 to 3 become 3; 4 and above stay as they are.
    p.min_points = read.min_points < 4 ? 3 : read.min_points;

    // Comparisons with a NaN are false: a NaN threshold stays NaN.
    const float deg = read.normal_threshold_deg;
    if (deg < 0.0f) {
        p.normal_threshold = 0.0f;
    } else if (deg > kMaxThresholdDeg) {
        p.normal_threshold = kMaxThresholdRad;
    } else {
        p.normal_threshold = deg * kDegToRad;
    }

    p.cluster_epsilon = read.cluster_epsilon;

    float prob = read.probability;
    // A NaN probability fails both tests and passes through unchanged.
    if (prob < kMinProbability) {
        prob = kMinProbability;
    } else if (prob > kMaxProbability) {
        prob = kMaxProbability;
    }
    p.probability = static_cast<double>(prob);

    // Values up to 100 become 100; for example, 50 gives 100.
    p.max_iterations_per_plane = read.max_iterations_per_plane < 101 ? 100 : read.max_iterations_per_plane;
    p.seed = read.seed;
    return p;
}

float floor_epsilon(float epsilon) { return epsilon > 1e-6f ? epsilon : 1e-6f; }

}  // namespace tolmic
