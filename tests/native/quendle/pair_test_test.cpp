// The pair test on hand-made region records.
#include <cmath>

#include <gtest/gtest.h>

#include "quendle/pair_test.hpp"

using cloudseg::Vec3f;
using namespace quendle;

namespace {

// Every region here has 100 points, planarity 1 and the valid flag set, so only centroid and
// normal decide.
RegionGeometry planar(Vec3f centroid, Vec3f normal) {
    RegionGeometry g;
    g.count = 100;
    g.centroid = centroid;
    g.normal = normal;
    g.planarity = 1.0f;
    g.valid = true;
    return g;
}

// A unit normal tilted `deg` degrees from +z toward +x.
Vec3f tilted_normal(float deg) {
    const float t = deg * 3.1415927f / 180.0f;
    return {std::sin(t), 0.0f, std::cos(t)};
}

}  // namespace

// Normals are compared without sign, so +z against -z counts as parallel; in both pairs each
// centroid lies on the other's plane.
TEST(PairTest, OppositeNormalsAreParallel) {
    const MergeParams p;
    EXPECT_TRUE(passes_pair_tests(planar({0, 0, 0}, {0, 0, 1}), planar({1, 0, 0}, {0, 0, -1}), p));
    EXPECT_TRUE(passes_pair_tests(planar({0, 0, 0}, tilted_normal(3)), planar({0, 1, 0}, {0, 0, -1}), p));
}

TEST(PairTest, AngleTolerance) {
    MergeParams p;
    // a's centroid lies about sin(10°) ≈ 0.17 from b's tilted plane, so the distance limit is
    // raised to let the angle alone decide: 9.5° passes, 10.5° fails.
    p.plane_distance_threshold = 10.0f;
    const RegionGeometry a = planar({0, 0, 0}, {0, 0, 1});
    EXPECT_TRUE(passes_pair_tests(a, planar({1, 0, 0}, tilted_normal(9.5f)), p));
    EXPECT_FALSE(passes_pair_tests(a, planar({1, 0, 0}, tilted_normal(10.5f)), p));
    EXPECT_FALSE(passes_pair_tests(a, planar({1, 0, 0}, tilted_normal(169.5f)), p));  // 10.5 without sign
    p.normal_angle_deg = 90.0f;
    EXPECT_TRUE(passes_pair_tests(a, planar({1, 0, 0}, {1, 0, 0}), p));  // perpendicular
    // A NaN tolerance lets a perpendicular pair through, just as 90° does.
    p.normal_angle_deg = std::nanf("");
    EXPECT_TRUE(passes_pair_tests(a, planar({1, 0, 0}, {1, 0, 0}), p));
}

TEST(PairTest, EachCentroidMustLieNearTheOtherPlane) {
    MergeParams p;
    // With the angle ignored, the default distance limit lies between 0.029 and 0.031: b's
    // centroid at height 0.029 passes, 0.031 fails.
    p.normal_angle_deg = 90.0f;
    const RegionGeometry a = planar({0, 0, 0}, {0, 0, 1});
    EXPECT_TRUE(passes_pair_tests(a, planar({5, 0, 0.029f}, {0, 0, 1}), p));
    EXPECT_FALSE(passes_pair_tests(a, planar({5, 0, 0.031f}, {0, 0, 1}), p));
    // a's plane contains b's centroid, but b's plane is far from a's centroid.
    EXPECT_FALSE(passes_pair_tests(a, planar({1, 0, 0}, {1, 0, 0}), p));
    // A NaN distance never passes.
    EXPECT_FALSE(passes_pair_tests(a, planar({0, 0, std::nanf("")}, {0, 0, 1}), p));
}

TEST(PairTest, BothRegionsMustBePlanar) {
    const MergeParams p;  // min_region_size 20, planarity_threshold 0.6
    const RegionGeometry a = planar({0, 0, 0}, {0, 0, 1});
    RegionGeometry b = planar({1, 0, 0}, {0, 0, 1});
    ASSERT_TRUE(passes_pair_tests(a, b, p));
    // Nineteen points fail in either argument order. At 20 the size check passes, so the planarity
    // of 0.59 alone causes the failure, and a cleared valid flag fails even with size and
    // planarity fine.
    b.count = 19;
    EXPECT_FALSE(passes_pair_tests(a, b, p));
    EXPECT_FALSE(passes_pair_tests(b, a, p));
    b.count = 20;
    b.planarity = 0.59f;
    EXPECT_FALSE(passes_pair_tests(b, a, p));
    b.planarity = 1.0f;
    b.valid = false;
    EXPECT_FALSE(passes_pair_tests(a, b, p));
}
