// Every field of SarvelParams after parse_sarvel_params: defaults, clamps
// and values stored as read.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <pybind11/pybind11.h>

#include "sarvel/parse_params.hpp"

namespace py = pybind11;
using sarvel::SarvelParams;

namespace {

// The parser takes a pointer to the dict; a null pointer stands for no dict at all.
SarvelParams parse(const py::dict& d) { return sarvel::parse_sarvel_params(&d); }

// pybind11 converts the C++ value, so int, double, bool and py::none arrive as Python int, float,
// bool and None.
template <typename T>
SarvelParams parse_one(const char* key, T value) {
    py::dict d;
    d[key] = value;
    return parse(d);
}

}  // namespace

TEST(ParseSarvelParams, EmptyOrAbsentDictGivesEveryDefault) {
    for (bool absent : {false, true}) {
        py::dict d;
        const SarvelParams p = absent ? sarvel::parse_sarvel_params(nullptr) : parse(d);
        EXPECT_EQ(p.epsilon, 0.03f);
        EXPECT_EQ(p.refit_multiplier, 2.0f);
        EXPECT_EQ(p.epsilon_multiplier, 3.0f);
        EXPECT_EQ(p.epsilon_multiplier_average, 1.5f);
        EXPECT_EQ(p.search_radius_approx, 0.0f);
        EXPECT_EQ(p.tau, 80u);
        EXPECT_EQ(p.first_refit, 4u);
        // alpha is stored in radians with this exact float expression, so exact equality holds
        // only with the same order of operations.
        EXPECT_EQ(p.alpha, (27.0f * 3.1415927f) / 180.0f);
        EXPECT_EQ(p.confidence, 0.99f);
        EXPECT_EQ(p.max_dist_from_cent, 50.0f);
        EXPECT_FALSE(p.oriented_normals);
        EXPECT_FALSE(p.verbose);
        EXPECT_TRUE(p.perform_cca);
        EXPECT_TRUE(p.enable_seed_gating);
        EXPECT_EQ(p.seed_min_neighbors, 10u);
        EXPECT_EQ(p.seed_planarity_min, 0.2f);
        EXPECT_EQ(p.seed_scattering_max, 0.35f);
        EXPECT_EQ(p.failrate_window, 64u);
        EXPECT_EQ(p.failrate_threshold, 0.9f);
    }
}

TEST(ParseSarvelParams, FloatClamps) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Zero, negatives, NaN and values below 1e-6 all become the floor 1e-6; a Python int such as 1
    // is read as a float.
    for (double v : {0.0, -5.0, static_cast<double>(nan), 1e-7}) EXPECT_EQ(parse_one("epsilon", v).epsilon, 1e-6f);
    EXPECT_EQ(parse_one("epsilon", 1).epsilon, 1.0f);
    EXPECT_EQ(parse_one("epsilon", 0.25).epsilon, 0.25f);
    // These two fields share the floor 0.001, which NaN also falls to.
    for (double v : {0.0, -1.0, static_cast<double>(nan)}) {
        EXPECT_EQ(parse_one("epsilon_multiplier", v).epsilon_multiplier, 0.001f);
        EXPECT_EQ(parse_one("max_dist_from_cent", v).max_dist_from_cent, 0.001f);
    }
    EXPECT_EQ(parse_one("seed_planarity_min", -1.0).seed_planarity_min, 0.0f);
    EXPECT_EQ(parse_one("seed_planarity_min", 7.0).seed_planarity_min, 1.0f);
    // The [0, 1] clamp lets NaN through unchanged here, unlike the floors above.
    EXPECT_TRUE(std::isnan(parse_one("seed_planarity_min", static_cast<double>(nan)).seed_planarity_min));
    EXPECT_EQ(parse_one("seed_scattering_max", -0.5).seed_scattering_max, 0.0f);
    EXPECT_EQ(parse_one("seed_scattering_max", 1.5).seed_scattering_max, 1.0f);
    // failrate_threshold is clamped to [0.5, 0.999].
    EXPECT_EQ(parse_one("failrate_threshold", 1.0).failrate_threshold, 0.999f);
    EXPECT_EQ(parse_one("failrate_threshold", 0.2).failrate_threshold, 0.5f);
    EXPECT_EQ(parse_one("failrate_threshold", 0.7).failrate_threshold, 0.7f);
    // A NaN threshold would never end the attempts: it counts as absent.
    EXPECT_EQ(parse_one("failrate_threshold", static_cast<double>(nan)).failrate_threshold, 0.9f);
    EXPECT_EQ(parse_one("alpha_deg", 90.0).alpha, (90.0f * 3.1415927f) / 180.0f);
    // Stored as read, even where the value makes no sense.
    EXPECT_EQ(parse_one("refit_multiplier", -3.0).refit_multiplier, -3.0f);
    EXPECT_EQ(parse_one("search_radius_approx", -0.5).search_radius_approx, -0.5f);
    EXPECT_EQ(parse_one("epsilon_multiplier_average", 10.0).epsilon_multiplier_average, 10.0f);
    EXPECT_EQ(parse_one("confidence", 5).confidence, 5.0f);
    // 1e300 overflows to float infinity, and epsilon has only a floor, so infinity is kept.
    EXPECT_TRUE(std::isinf(parse_one("epsilon", 1e300).epsilon));
}

TEST(ParseSarvelParams, CountClamps) {
    // tau has a floor of 3; Python True counts as the integer 1 and is clamped like it.
    for (int v : {0, 1, 2, 3}) EXPECT_EQ(parse_one("tau", v).tau, 3u);
    EXPECT_EQ(parse_one("tau", 4).tau, 4u);
    EXPECT_EQ(parse_one("tau", true).tau, 3u);
    // seed_min_neighbors has a floor of 3 and failrate_window a floor of 8.
    for (int v : {0, 3}) EXPECT_EQ(parse_one("seed_min_neighbors", v).seed_min_neighbors, 3u);
    for (int v : {0, 4, 8}) EXPECT_EQ(parse_one("failrate_window", v).failrate_window, 8u);
    EXPECT_EQ(parse_one("failrate_window", 9).failrate_window, 9u);
    // No upper clamp: every window is taken as given.
    for (int v : {65536, 65537, 100000}) {
        EXPECT_EQ(parse_one("failrate_window", v).failrate_window, static_cast<uint64_t>(v));
    }
    // first_refit has no floor, so 0 is kept.
    EXPECT_EQ(parse_one("first_refit", 0).first_refit, 0u);
    py::dict d;
    // 2^64 - 1 still fits uint64 and is stored without any clamp; reinterpret_steal takes over the
    // new reference so it is not leaked.
    d["tau"] = py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(~0ull));
    EXPECT_EQ(parse(d).tau, ~0ull);
    d["failrate_window"] = d["tau"];
    EXPECT_EQ(parse(d).failrate_window, ~0ull);
}

TEST(ParseSarvelParams, BoolValues) {
    // Non-zero numbers give true, zero and None give false.
    EXPECT_TRUE(parse_one("verbose", 1).verbose);
    EXPECT_FALSE(parse_one("verbose", 0.0).verbose);
    EXPECT_FALSE(parse_one("perform_cca", py::none()).perform_cca);
    EXPECT_TRUE(parse_one("oriented_normals", 2.5).oriented_normals);
    EXPECT_FALSE(parse_one("enable_seed_gating", false).enable_seed_gating);
}

// Keys match only exactly: "alpha" is not "alpha_deg", and a wrongly typed value under an unread
// key such as "Tau" raises nothing.
TEST(ParseSarvelParams, MisspelledKeysAreIgnored) {
    py::dict d;
    d["alpha"] = 80.0;
    d["Epsilon"] = 5.0;
    d["Tau"] = "x";
    const SarvelParams p = parse(d);
    EXPECT_EQ(p.alpha, (27.0f * 3.1415927f) / 180.0f);
    EXPECT_EQ(p.epsilon, 0.03f);
    EXPECT_EQ(p.tau, 80u);
}
