// The growth parameters that the sarvel algorithms read.
#pragma once

#include <cstdint>

namespace sarvel {

struct SarvelParams {
    float epsilon = 0.03f;
    float refit_multiplier = 2.0f;
    float epsilon_multiplier = 3.0f;
    float epsilon_multiplier_average = 1.5f;
    float search_radius_approx = 0.0f;
    uint64_t tau = 80;
    uint64_t first_refit = 4;
    float alpha = (27.0f * 3.1415927f) / 180.0f;  // radians, from alpha_deg
    float confidence = 0.99f;                      // stored, read by no computation
    float max_dist_from_cent = 50.0f;
    bool oriented_normals = false;
    bool verbose = false;
    bool perform_cca = true;
    bool enable_seed_gating = true;
    uint64_t seed_min_neighbors = 10;
    float seed_planarity_min = 0.2f;
    float seed_scattering_max = 0.35f;
    uint64_t failrate_window = 64;
    float failrate_threshold = 0.9f;
};

}  // namespace sarvel
