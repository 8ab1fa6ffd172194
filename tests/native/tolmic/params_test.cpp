// Clamps of the plane-extraction parameters.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tolmic/params.hpp"

using tolmic::clamp_tolmic_params;
using tolmic::TolmicParamsRead;

// Clamping a default-read record gives the values a run uses: 25 degrees converted with a float
// degree factor, cluster_epsilon -1 (not above zero, so epsilon is used), and 0.01 in float
// widened to double.
TEST(TolmicParams, DefaultsAsUsed) {
    const auto p = clamp_tolmic_params(TolmicParamsRead{});
    EXPECT_EQ(p.epsilon, 0.03f);
    EXPECT_EQ(p.min_points, 100u);
    EXPECT_EQ(p.normal_threshold, 25.0f * 0.017453292f);
    EXPECT_EQ(p.cluster_epsilon, -1.0f);
    EXPECT_EQ(p.probability, static_cast<double>(0.01f));
    EXPECT_EQ(p.max_iterations_per_plane, 5000u);
    EXPECT_EQ(p.seed, 0u);
}

// min_points has a floor of 3 and max_iterations_per_plane a floor of 100; values at or below a
// floor give the floor, and larger values pass through.
TEST(TolmicParams, MinPointsAndIterationFloors) {
    for (uint64_t v : {0u, 1u, 2u, 3u}) {
        TolmicParamsRead r;
        r.min_points = v;
        EXPECT_EQ(clamp_tolmic_params(r).min_points, 3u) << v;
    }
    TolmicParamsRead r;
    r.min_points = 4;
    EXPECT_EQ(clamp_tolmic_params(r).min_points, 4u);
    for (uint64_t v : {0u, 1u, 100u}) {
        r.max_iterations_per_plane = v;
        EXPECT_EQ(clamp_tolmic_params(r).max_iterations_per_plane, 100u) << v;
    }
    r.max_iterations_per_plane = 101;
    EXPECT_EQ(clamp_tolmic_params(r).max_iterations_per_plane, 101u);
}

// Degrees are clamped to [0, 1.569051] in radians: 90 and 1000 give the cap, 89.9 converts
// normally, and NaN passes through as NaN.
TEST(TolmicParams, NormalThresholdInRadians) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float deg, rad;
    };
    for (const Case& c : {Case{-5.0f, 0.0f}, Case{0.0f, 0.0f}, Case{90.0f, 1.569051f}, Case{1000.0f, 1.569051f},
                          Case{89.9f, 89.9f * 0.017453292f}, Case{45.0f, 45.0f * 0.017453292f}}) {
        TolmicParamsRead r;
        r.normal_threshold_deg = c.deg;
        EXPECT_EQ(clamp_tolmic_params(r).normal_threshold, c.rad) << c.deg;
    }
    TolmicParamsRead r;
    r.normal_threshold_deg = nan;
    EXPECT_TRUE(std::isnan(clamp_tolmic_params(r).normal_threshold));
}

// Probability is clamped in float to [1e-6, 0.999999] before widening, so expectations are cast
// floats; NaN passes through.
TEST(TolmicParams, ProbabilityClampedInFloat32) {
    struct Case {
        float in, out;
    };
    for (const Case& c : {Case{0.0f, 1e-6f}, Case{-1.0f, 1e-6f}, Case{1.0f, 0.999999f}, Case{0.5f, 0.5f}}) {
        TolmicParamsRead r;
        r.probability = c.in;
        EXPECT_EQ(clamp_tolmic_params(r).probability, static_cast<double>(c.out)) << c.in;
    }
    TolmicParamsRead r;
    r.probability = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isnan(clamp_tolmic_params(r).probability));
}

// floor_epsilon maps zero, negative and NaN values to 1e-6 and leaves positive values unchanged.
TEST(TolmicParams, EpsilonFloorAndPassThroughValues) {
    EXPECT_EQ(tolmic::floor_epsilon(0.0f), 1e-6f);
    EXPECT_EQ(tolmic::floor_epsilon(-5.0f), 1e-6f);
    EXPECT_EQ(tolmic::floor_epsilon(std::numeric_limits<float>::quiet_NaN()), 1e-6f);
    EXPECT_EQ(tolmic::floor_epsilon(0.5f), 0.5f);

    TolmicParamsRead r;
    r.epsilon = -3.0f;  // floored later, once the lock is released
    r.cluster_epsilon = -7.0f;
    // epsilon, cluster_epsilon and the largest 32-bit seed leave clamp_tolmic_params unchanged.
    r.seed = 4294967295u;
    const auto p = clamp_tolmic_params(r);
    EXPECT_EQ(p.epsilon, -3.0f);
    EXPECT_EQ(p.cluster_epsilon, -7.0f);
    EXPECT_EQ(p.seed, 4294967295u);
}
