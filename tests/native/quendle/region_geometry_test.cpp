// Region list and per-region geometry.
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "quendle/region_geometry.hpp"
#include "quendle/region_list.hpp"

using cloudseg::Vec3f;
using namespace quendle;

namespace {

// Every point becomes a member of region label 4, the second argument, which is why the label
// checks below expect 4.
RegionGeometry geometry_of(const std::vector<Vec3f>& pts) {
    std::vector<uint64_t> members;
    for (std::size_t i = 0; i < pts.size(); ++i) members.push_back(i);
    return compute_region_geometry(pts, 4, members);
}

float length(const Vec3f& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

}  // namespace

TEST(RegionList, SortedLabelsIndicesAndMembers) {
    // The negative labels -1 and -9 form no region, and the remaining labels come out in ascending
    // order. Each member list holds point indices in input order: label 3 sits at indices 1 and 4,
    // label 7 at 0 and 2, and label 12 at 5.
    const RegionList r = build_region_list({7, 3, 7, -1, 3, 12, -9});
    EXPECT_EQ(r.labels, (std::vector<int32_t>{3, 7, 12}));
    EXPECT_EQ(r.index_of.at(3), 0);
    EXPECT_EQ(r.index_of.at(7), 1);
    EXPECT_EQ(r.index_of.at(12), 2);
    EXPECT_EQ(r.index_of.count(-1), 0u);
    ASSERT_EQ(r.members.size(), 3u);
    EXPECT_EQ(r.members[0], (std::vector<uint64_t>{1, 4}));
    EXPECT_EQ(r.members[1], (std::vector<uint64_t>{0, 2}));
    EXPECT_EQ(r.members[2], (std::vector<uint64_t>{5}));
}

TEST(RegionList, AllNegativeGivesNoRegions) {
    // With no label of 0 or above, both lists stay empty.
    const RegionList r = build_region_list({-1, -5, -1});
    EXPECT_TRUE(r.labels.empty());
    EXPECT_TRUE(r.members.empty());
}

TEST(RegionGeometry, CovarianceIsDividedByTheCount) {
    // Scatter about the centroid is diag(2, 0, 0); the covariance diag(1, 0, 0).
    const RegionGeometry g = geometry_of({{-1.0f, 2.0f, 3.0f}, {1.0f, 2.0f, 3.0f}});
    EXPECT_EQ(g.label, 4);
    EXPECT_EQ(g.count, 2u);
    EXPECT_EQ(g.centroid, (Vec3f{0.0f, 2.0f, 3.0f}));
    // Eigenvalues are ascending, so the largest one, the spread along the line, comes last.
    EXPECT_NEAR(g.eigenvalues[0], 0.0f, 1e-7f);
    EXPECT_NEAR(g.eigenvalues[1], 0.0f, 1e-7f);
    EXPECT_NEAR(g.eigenvalues[2], 1.0f, 1e-6f);
    EXPECT_NEAR(g.planarity, 1.0f, 1e-6f);  // two points: flat
    EXPECT_TRUE(g.valid);
    EXPECT_NEAR(length(g.normal), 1.0f, 1e-6f);
    // Every direction perpendicular to the x-axis line fits, so only the x component of the normal
    // is pinned down.
    EXPECT_NEAR(g.normal[0], 0.0f, 1e-6f);  // perpendicular to the line
}

TEST(RegionGeometry, OnePointAndCoincidentPointsHavePlanarityZero) {
    // A single point and five coincident points both give zero scatter.
    for (const auto& pts : {std::vector<Vec3f>{{1.0f, 2.0f, 3.0f}},
                            std::vector<Vec3f>(5, Vec3f{1.0f, 2.0f, 3.0f})}) {
        const RegionGeometry g = geometry_of(pts);
        EXPECT_EQ(g.centroid, (Vec3f{1.0f, 2.0f, 3.0f}));
        EXPECT_EQ(g.eigenvalues, (Vec3f{0.0f, 0.0f, 0.0f}));
        EXPECT_EQ(g.planarity, 0.0f);
        EXPECT_TRUE(g.valid);
        // The second argument is compared against the member count and the threshold against
        // planarity. Here 0 >= 0 passes with sizes 1 and 5 but fails with 6, and 0.6 rejects.
        EXPECT_FALSE(region_is_planar(g, 1, 0.6f));
        EXPECT_EQ(region_is_planar(g, 1, 0.0f), true);
        EXPECT_EQ(region_is_planar(g, 6, 0.0f), false);
    }
}

TEST(RegionGeometry, IsotropicPointsAreTwoThirdsPlanar) {
    std::vector<Vec3f> cube;
    for (int x = 0; x < 2; ++x)
        for (int y = 0; y < 2; ++y)
            for (int z = 0; z < 2; ++z) cube.push_back({float(x), float(y), float(z)});
    const RegionGeometry g = geometry_of(cube);
    EXPECT_NEAR(g.planarity, 2.0f / 3.0f, 1e-5f);
    // A size of 8 equals the count of 8, and 2/3 reaches 0.6, so the region passes.
    EXPECT_TRUE(region_is_planar(g, 8, 0.6f));
}

TEST(RegionGeometry, TiltedPlaneNormal) {
    // Points of the plane x + 2y + 2z = 0 (unit normal (1, 2, 2) / 3).
    std::vector<Vec3f> pts;
    // This is a 7 x 7 grid of 49 points lying exactly in the plane, so the smallest eigenvalue
    // vanishes and planarity is 1.
    for (int i = -3; i <= 3; ++i)
        for (int j = -3; j <= 3; ++j) {
            const float u = float(i), v = float(j);
            pts.push_back({2.0f * u, -u + v, -v});  // (2,-1,0) and (0,1,-1) span the plane
        }
    const RegionGeometry g = geometry_of(pts);
    EXPECT_TRUE(g.valid);
    EXPECT_NEAR(g.planarity, 1.0f, 1e-5f);
    // The normal's sign is not fixed, so the test checks the absolute cosine against the known
    // unit normal.
    const float dot = (g.normal[0] + 2.0f * g.normal[1] + 2.0f * g.normal[2]) / 3.0f;
    EXPECT_NEAR(std::fabs(dot), 1.0f, 1e-5f);
}

TEST(RegionGeometry, NonFiniteMembersAreLeftOut) {
    const float nan = std::nanf("");
    const std::vector<Vec3f> finite = {{0.0f, 0.0f, 0.1f}, {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {1.0f, 1.3f, 0.2f}};
    const RegionGeometry ref = geometry_of(finite);
    ASSERT_TRUE(ref.valid);
    // Each bad row is placed first and again fourth, among the finite ones. The count of 4 and the
    // exact equality with the reference show that both copies are skipped without disturbing any
    // sum.
    for (const Vec3f bad : {Vec3f{nan, 1.0f, 0.0f}, Vec3f{0.0f, INFINITY, 0.0f}, Vec3f{0.0f, 0.0f, -INFINITY}}) {
        std::vector<Vec3f> pts = {bad};
        pts.insert(pts.end(), finite.begin(), finite.begin() + 2);
        pts.push_back(bad);
        pts.insert(pts.end(), finite.begin() + 2, finite.end());
        const RegionGeometry g = geometry_of(pts);
        EXPECT_EQ(g.count, 4u);
        EXPECT_EQ(g.centroid, ref.centroid);
        EXPECT_EQ(g.normal, ref.normal);
        EXPECT_EQ(g.eigenvalues, ref.eigenvalues);
        EXPECT_EQ(g.planarity, ref.planarity);
        EXPECT_TRUE(g.valid);
    }
}

TEST(RegionGeometry, NoFiniteMemberIsNotPlanar) {
    const float nan = std::nanf("");
    // Every row has a non-finite coordinate, which leaves nothing to average.
    const RegionGeometry g = geometry_of({{nan, 0.0f, 0.0f}, {INFINITY, 0.0f, 0.0f}, {0.0f, nan, -INFINITY}});
    EXPECT_EQ(g.label, 4);
    EXPECT_EQ(g.count, 0u);
    EXPECT_FALSE(g.valid);
    EXPECT_EQ(g.planarity, 0.0f);
    EXPECT_FALSE(region_is_planar(g, 1, 0.0f));
    // The rejecting form refuses an invalid region even when the threshold is NaN.
    EXPECT_TRUE(region_is_planar_rejects(g, 1, 0.0f));
    EXPECT_TRUE(region_is_planar_rejects(g, 1, nan));
}

TEST(RegionGeometry, BothPlanarFormsAgreeButOnANanThreshold) {
    const RegionGeometry g = geometry_of({{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}});
    for (float t : {0.0f, 0.5f, 0.99f, 1.0f}) {
        for (int32_t size : {1, 3, 4}) {
            // For these finite thresholds and sizes, each form is the negation of the other.
            EXPECT_EQ(region_is_planar(g, size, t), !region_is_planar_rejects(g, size, t)) << t << " " << size;
        }
    }
    const float nan = std::nanf("");
    // A NaN threshold is the one case where they disagree for a valid region, because both return
    // false.
    EXPECT_FALSE(region_is_planar(g, 1, nan));
    EXPECT_FALSE(region_is_planar_rejects(g, 1, nan));
}
