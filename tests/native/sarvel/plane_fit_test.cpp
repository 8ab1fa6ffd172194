// Plane fit and point normal estimate.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/kdtree.hpp"
#include "sarvel/plane_fit.hpp"

using namespace sarvel;
using cloudseg::PointCloud;

namespace {

Region region_of(const std::vector<Vec3f>& pts) {
    Region r;
    for (std::size_t i = 0; i < pts.size(); ++i) r.members.insert(i);
    return r;
}

float dot(const Vec3f& a, const Vec3f& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

}  // namespace

TEST(RefitRegionPlane, EmptyRegionGetsTheDefaultPlane) {
    Region r;
    r.plane.centroid = {1, 2, 3};
    r.plane.normal = {1, 0, 0};
    refit_region_plane(r, {});
    EXPECT_EQ(r.plane.centroid, (Vec3f{0, 0, 0}));
    EXPECT_EQ(r.plane.normal, (Vec3f{0, 0, 1}));
}

TEST(RefitRegionPlane, CoincidentMembersGiveTheSolversIdentityBasis) {
    for (std::size_t n : {1u, 4u}) {
        const std::vector<Vec3f> pts(n, Vec3f{0.5f, -2.0f, 3.0f});
        Region r = region_of(pts);
        refit_region_plane(r, pts);
        EXPECT_EQ(r.plane.centroid, pts[0]);
        EXPECT_EQ(r.plane.normal, (Vec3f{1, 0, 0}));
    }
}

TEST(RefitRegionPlane, CollinearMembersGetANormalOrthogonalToTheLine) {
    const std::vector<Vec3f> pts = {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 3, 0}};
    Region r = region_of(pts);
    refit_region_plane(r, pts);
    EXPECT_EQ(r.plane.centroid, (Vec3f{1.5f, 1.5f, 0}));
    EXPECT_NEAR(dot(r.plane.normal, Vec3f{0.70710678f, 0.70710678f, 0}), 0.0f, 1e-6f);
    EXPECT_NEAR(dot(r.plane.normal, r.plane.normal), 1.0f, 1e-6f);
}

TEST(RefitRegionPlane, MatchesADoublePrecisionFit) {
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    // Points near the plane x + 2y + 2z = 1.
    std::vector<Vec3f> pts;
    for (int i = 0; i < 500; ++i) {
        const float x = u(gen), y = u(gen);
        pts.push_back({x, y, (1.0f - x - 2.0f * y) / 2.0f + noise(gen)});
    }
    Region r = region_of(pts);
    refit_region_plane(r, pts);
    double c[3] = {0, 0, 0};
    for (const auto& p : pts)
        for (int a = 0; a < 3; ++a) c[a] += p[a];
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(r.plane.centroid[a], c[a] / pts.size(), 1e-5);
    const Vec3f expect{1.0f / 3, 2.0f / 3, 2.0f / 3};
    EXPECT_GT(std::fabs(dot(r.plane.normal, expect)), 0.999f);
    EXPECT_NEAR(dot(r.plane.normal, r.plane.normal), 1.0f, 1e-5f);
}

TEST(EstimatePointNormal, NeedsThreeNeighbours) {
    NormalScratch scratch;  // one for every estimate, as a thread has
    PointCloud c;
    // Point 0 and 1 are 0.1 apart; point 2 is isolated; 3..6 lie on z = 5
    // around point 3.
    c.points = {{0, 0, 0}, {0.1f, 0, 0}, {10, 10, 10}, {0, 0, 5}, {0.1f, 0, 5}, {0, 0.1f, 5}, {-0.1f, 0, 5}};
    auto tree = cloudseg::make_kdtree(c);
    const float bound = 0.05f;  // radius about 0.22
    EXPECT_EQ(estimate_point_normal(c, *tree, 0, bound, scratch), (Vec3f{0, 0, 1}));
    EXPECT_EQ(estimate_point_normal(c, *tree, 2, bound, scratch), (Vec3f{0, 0, 1}));
    const Vec3f n = estimate_point_normal(c, *tree, 3, bound, scratch);
    EXPECT_NEAR(std::fabs(n[2]), 1.0f, 1e-6f);
    // Neighbours on one line (query, +x, -x with the bound excluding +y):
    // still an eigenvector, orthogonal to the line.
    PointCloud line;
    line.points = {{0, 0, 0}, {0.1f, 0, 0}, {-0.1f, 0, 0}};
    auto lt = cloudseg::make_kdtree(line);
    const Vec3f m = estimate_point_normal(line, *lt, 0, bound, scratch);
    EXPECT_NEAR(m[0], 0.0f, 1e-6f);
    EXPECT_NEAR(dot(m, m), 1.0f, 1e-6f);
}

TEST(EstimatePointNormal, ScatterIsAboutTheQueryPoint) {
    // All neighbours on one side, on the plane z = 0 shifted: about the
    // query point (not the centroid) the scatter is still planar.
    NormalScratch scratch;
    PointCloud c;
    c.points = {{0, 0, 0}, {0.1f, 0, 0}, {0.1f, 0.1f, 0}, {0, 0.1f, 0}, {0.05f, 0.05f, 0}};
    auto tree = cloudseg::make_kdtree(c);
    for (uint64_t p = 0; p < c.points.size(); ++p) {
        const Vec3f n = estimate_point_normal(c, *tree, p, 0.05f, scratch);
        EXPECT_NEAR(std::fabs(n[2]), 1.0f, 1e-6f) << p;
    }
}
