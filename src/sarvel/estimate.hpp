// Growth parameter estimation from a random sample of a cloud: a distance
// scale (epsilon), a minimum region size (tau) and a normal-angle tolerance.
#pragma once

#include <cstdint>
#include <optional>

#include "common/point_cloud.hpp"

namespace sarvel {

struct EstimateResult {
    float epsilon = 0.0f;
    uint64_t tau = 0;
    float alpha_deg = 0.0f;
    uint64_t sample_size_used = 0;
    float tau0 = 0.0f;
    float base_spacing = 0.0f;
    double estimate_seconds = 0.0;
};

// Estimates from a seeded sample of the finite rows of `cloud`: the result
// is the one the cloud without its non-finite rows gives. Empty when no row
// is finite (an empty cloud included); the caller then reports the defaults.
std::optional<EstimateResult> estimate_growth_parameters(const cloudseg::PointCloud& cloud, uint64_t sample_size,
                                                         uint32_t seed);

}  // namespace sarvel
