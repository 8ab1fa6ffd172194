// Reads SarvelParams from a `params` dictionary: 19 keys in a fixed order
// (the first value that does not convert raises), then the clamps.
#pragma once

#include <cmath>

#include <pybind11/pybind11.h>

#include "common/dict_readers.hpp"
#include "sarvel/params.hpp"

namespace sarvel {

// lo if v < lo, else hi if v > hi, else v (a NaN stays NaN).
inline float clamp_keep_nan(float v, float lo, float hi) {
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

// v if v > floor, else floor (a NaN becomes floor).
inline float at_least(float v, float floor) { return v > floor ? v : floor; }

inline SarvelParams parse_sarvel_params(const pybind11::dict* d) {
    using namespace cloudseg;
    const SarvelParams def;
    const float epsilon = dict_get_float(d, "epsilon", def.epsilon);
    const float refit_multiplier = dict_get_float(d, "refit_multiplier", def.refit_multiplier);
    const float epsilon_multiplier = dict_get_float(d, "epsilon_multiplier", def.epsilon_multiplier);
    const float epsilon_multiplier_average =
        dict_get_float(d, "epsilon_multiplier_average", def.epsilon_multiplier_average);
    const float search_radius_approx = dict_get_float(d, "search_radius_approx", def.search_radius_approx);
    const uint64_t tau = dict_get_size(d, "tau", def.tau);
    const uint64_t first_refit = dict_get_size(d, "first_refit", def.first_refit);
    const float alpha_deg = dict_get_float(d, "alpha_deg", 27.0f);
    const float confidence = dict_get_float(d, "confidence", def.confidence);
    const float max_dist_from_cent = dict_get_float(d, "max_dist_from_cent", def.max_dist_from_cent);
    const bool oriented_normals = dict_get_bool(d, "oriented_normals", def.oriented_normals);
    const bool verbose = dict_get_bool(d, "verbose", def.verbose);
    const bool perform_cca = dict_get_bool(d, "perform_cca", def.perform_cca);
    const bool enable_seed_gating = dict_get_bool(d, "enable_seed_gating", def.enable_seed_gating);
    const uint64_t seed_min_neighbors = dict_get_size(d, "seed_min_neighbors", def.seed_min_neighbors);
    const float seed_planarity_min = dict_get_float(d, "seed_planarity_min", def.seed_planarity_min);
    const float seed_scattering_max = dict_get_float(d, "seed_scattering_max", def.seed_scattering_max);
    const uint64_t failrate_window = dict_get_size(d, "failrate_window", def.failrate_window);
    const float failrate_threshold = dict_get_float(d, "failrate_threshold", def.failrate_threshold);

    SarvelParams p;
    p.epsilon = at_least(epsilon, 1e-6f);
    p.refit_multiplier = refit_multiplier;
    p.epsilon_multiplier = at_least(epsilon_multiplier, 0.001f);
    p.epsilon_multiplier_average = epsilon_multiplier_average;
    p.search_radius_approx = search_radius_approx;
    p.tau = tau > 3 ? tau : 3;
    p.first_refit = first_refit;
    p.alpha = (alpha_deg * 3.1415927f) / 180.0f;
    p.confidence = confidence;
    p.max_dist_from_cent = at_least(max_dist_from_cent, 0.001f);
    p.oriented_normals = oriented_normals;
    p.verbose = verbose;
    p.perform_cca = perform_cca;
    p.enable_seed_gating = enable_seed_gating;
    p.seed_min_neighbors = seed_min_neighbors > 3 ? seed_min_neighbors : 3;
    p.seed_planarity_min = clamp_keep_nan(seed_planarity_min, 0.0f, 1.0f);
    p.seed_scattering_max = clamp_keep_nan(seed_scattering_max, 0.0f, 1.0f);
    // Any window is taken: once every seed left is known to fail, the
    // attempt loop records the failures up to the window's stop at once,
    // and the window's storage does not grow with its size. A NaN threshold
    // counts as absent.
    p.failrate_window = failrate_window < 8 ? 8 : failrate_window;
    p.failrate_threshold = std::isnan(failrate_threshold) ? def.failrate_threshold
                                                          : clamp_keep_nan(failrate_threshold, 0.5f, 0.999f);
    return p;
}

}  // namespace sarvel
