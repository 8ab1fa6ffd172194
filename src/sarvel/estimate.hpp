// Growth parameter estimation from a random sample of a cloud: a distance
// scale (epsilon), a minimum region size (tau) and a normal-angle tolerance.
#pragma once

#include <cstdint>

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

// `cloud` must hold at least one point.
EstimateResult estimate_growth_parameters(const cloudseg::PointCloud& cloud, uint64_t sample_size, uint32_t seed);

}  // namespace sarvel
