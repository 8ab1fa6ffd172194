// Point normals, the plane refit, the inlier scan and the connectivity
// filter of the plane extraction.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/kdtree.hpp"
#include "tiny_clouds.hpp"
#include "tolmic/active_points.hpp"
#include "tolmic/inlier_component.hpp"
#include "tolmic/point_normal.hpp"
#include "tolmic/refit_plane.hpp"

using namespace tolmic;
using tolmic_test::PointCloud;
using tolmic_test::Vec3f;

namespace {

float length(const Vec3f& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

PointCloud cloud_of(const std::vector<Vec3f>& pts) {
    PointCloud c;
    c.points = pts;
    c.normals.assign(pts.size(), Vec3f{0.0f, 0.0f, 1.0f});
    return c;
}

std::vector<std::size_t> iota(std::size_t n) {
    std::vector<std::size_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = i;
    return v;
}

}  // namespace

TEST(PointNormal, FewerThanThreeResultsKeepTheDefault) {
    // Point 0 alone, points 1 and 2 a pair; bound 0.01 = radius 0.1.
    const PointCloud c = cloud_of({{0, 0, 0}, {5, 5, 5}, {5.05f, 5, 5}});
    auto tree = cloudseg::make_kdtree(c);
    cloudseg::Neighbors nb;
    for (std::size_t p : {0u, 1u, 2u}) {
        const Vec3f n = estimate_point_normal(c, *tree, p, 0.01f, nb);
        EXPECT_EQ(n, (Vec3f{0.0f, 0.0f, 1.0f})) << p;
    }
}

TEST(PointNormal, TiltedPlaneGivesItsUnitNormal) {
    // Points on the plane x + 2y + 2z = 0 (unit normal (1, 2, 2) / 3).
    std::vector<Vec3f> pts;
    for (int i = -2; i <= 2; ++i) {
        for (int j = -2; j <= 2; ++j) {
            const float u = 0.1f * static_cast<float>(i), v = 0.1f * static_cast<float>(j);
            pts.push_back({2.0f * u, -u + v, -v});  // (2, -1, 0) and (0, 1, -1) span the plane
        }
    }
    const PointCloud c = cloud_of(pts);
    auto tree = cloudseg::make_kdtree(c);
    cloudseg::Neighbors nb;
    const Vec3f n = estimate_point_normal(c, *tree, 12, 1.0f, nb);
    EXPECT_NEAR(length(n), 1.0f, 1e-6f);
    const float s = n[0] > 0 ? 1.0f : -1.0f;
    EXPECT_NEAR(s * n[0], 1.0f / 3.0f, 1e-5f);
    EXPECT_NEAR(s * n[1], 2.0f / 3.0f, 1e-5f);
    EXPECT_NEAR(s * n[2], 2.0f / 3.0f, 1e-5f);
}

TEST(PointNormal, EstimateNormalsFillsEveryPoint) {
    std::mt19937 g(3);
    PointCloud c;
    tolmic_test::add_patch(c, g, 200, 0, 0, 1, 1, 0);
    c.points.push_back({10, 10, 10});  // isolated
    c.normals.clear();
    auto tree = cloudseg::make_kdtree(c);
    estimate_normals(c, *tree, 0.04f);
    ASSERT_EQ(c.normals.size(), c.points.size());
    for (std::size_t i = 0; i < 200; ++i) EXPECT_NEAR(std::fabs(c.normals[i][2]), 1.0f, 1e-5f) << i;
    EXPECT_EQ(c.normals.back(), (Vec3f{0.0f, 0.0f, 1.0f}));
}

TEST(RefitPlane, ExactPlane) {
    const std::vector<Vec3f> pts = {{0, 0, 2}, {1, 0, 2}, {0, 1, 2}, {1, 1, 2}, {0.5f, 0.25f, 2}};
    const auto fit = refit_plane(iota(pts.size()), pts);
    ASSERT_TRUE(fit.has_value());
    EXPECT_NEAR(fit->centroid[0], 0.5f, 1e-6f);
    EXPECT_NEAR(fit->centroid[1], 0.45f, 1e-6f);
    EXPECT_EQ(fit->centroid[2], 2.0f);
    EXPECT_NEAR(std::fabs(fit->normal[2]), 1.0f, 1e-6f);
    EXPECT_NEAR(length(fit->normal), 1.0f, 1e-6f);
    // normal . x + d = 0 on the plane, whichever the sign.
    EXPECT_NEAR(fit->normal[2] * 2.0f + fit->d, 0.0f, 1e-6f);
}

TEST(RefitPlane, UsesOnlyTheMembersInTheirOrder) {
    const std::vector<Vec3f> pts = {{100, 100, 100}, {0, 0, 0}, {2, 0, 0}, {0, 2, 0}};
    const auto fit = refit_plane({3, 1, 2}, pts);
    ASSERT_TRUE(fit.has_value());
    EXPECT_EQ(fit->centroid, (Vec3f{2.0f / 3.0f, 2.0f / 3.0f, 0.0f}));
    EXPECT_EQ(std::fabs(fit->normal[2]), 1.0f);
}

TEST(RefitPlane, CoincidentAndCollinearMembers) {
    // A zero scatter: the solver's identity basis, first column.
    const std::vector<Vec3f> same = {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}};
    const auto a = refit_plane(iota(3), same);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->centroid, (Vec3f{1, 2, 3}));
    EXPECT_EQ(a->normal, (Vec3f{1, 0, 0}));
    EXPECT_EQ(a->d, -1.0f);
    // On the x axis: any unit normal orthogonal to it.
    const std::vector<Vec3f> line = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
    const auto b = refit_plane(iota(4), line);
    ASSERT_TRUE(b.has_value());
    EXPECT_NEAR(b->normal[0], 0.0f, 1e-6f);
    EXPECT_NEAR(length(b->normal), 1.0f, 1e-6f);
    EXPECT_FALSE(refit_plane({}, line).has_value());
}

TEST(ActivePoints, BoundariesOfTheInlierTest) {
    const SamplePlane s{0.0f, 0.0f, 1.0f, 0.0f};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Distance exactly epsilon is in; just above is out.
    EXPECT_TRUE(is_inlier(s, 0, 0, 0.25f, 0, 0, 1, 0.25f, 0.5f));
    EXPECT_FALSE(is_inlier(s, 0, 0, std::nextafter(0.25f, 1.0f), 0, 0, 1, 0.25f, 0.5f));
    EXPECT_TRUE(is_inlier(s, 0, 0, -0.25f, 0, 0, 1, 0.25f, 0.5f));
    // |dot| exactly the cosine passes, below it fails; the sign is ignored.
    EXPECT_TRUE(is_inlier(s, 0, 0, 0, 0, 0, 0.5f, 0.25f, 0.5f));
    EXPECT_TRUE(is_inlier(s, 0, 0, 0, 0, 0, -0.5f, 0.25f, 0.5f));
    EXPECT_FALSE(is_inlier(s, 0, 0, 0, 0, 0, std::nextafter(0.5f, 0.0f), 0.25f, 0.5f));
    // A NaN cosine never rejects; NaN values fail no comparison.
    EXPECT_TRUE(is_inlier(s, 0, 0, 0, 1, 0, 0, 0.25f, nan));
    EXPECT_TRUE(is_inlier(s, 0, 0, nan, 0, 0, 1, 0.25f, 0.5f));
}

TEST(ActivePoints, CountAndCollectMatchThePlainScan) {
    std::mt19937 g(11);
    PointCloud c;
    tolmic_test::add_patch(c, g, 700, 0, 0, 0, 1, 0.05f);
    tolmic_test::add_clutter(c, g, 333, -1, 1);
    ActivePoints active(c);
    std::vector<int32_t> labels(c.points.size(), -1);
    for (std::size_t i = 0; i < labels.size(); i += 3) labels[i] = 0;
    active.remove_labelled(labels);

    std::vector<std::size_t> expect_order;
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (labels[i] < 0) expect_order.push_back(i);
    ASSERT_EQ(active.indices(), expect_order);

    const SamplePlane planes[] = {{0, 0, 1, 0}, {0, 0.6f, 0.8f, 0.1f}, {1, 0, 0, 0.5f}};
    std::vector<std::size_t> got;
    for (const SamplePlane& s : planes) {
        for (float cosv : {0.0f, 0.9f, 0.99f}) {
            std::vector<std::size_t> expect;
            for (std::size_t i : expect_order) {
                const auto& p = c.points[i];
                const auto& n = c.normals[i];
                const float dist = std::fabs(((s.mx * p[0] + s.my * p[1]) + s.mz * p[2]) - s.h);
                const float dot = std::fabs((s.mx * n[0] + s.my * n[1]) + s.mz * n[2]);
                if (!(dist > 0.02f) && !(cosv > dot)) expect.push_back(i);
            }
            EXPECT_EQ(active.count_inliers(s, 0.02f, cosv), expect.size());
            active.collect_inliers(s, 0.02f, cosv, got);
            EXPECT_EQ(got, expect);
        }
    }
}

TEST(LargestInlierComponent, BiggestConnectedPartOfTheMembers) {
    // Rows of points 0.1 apart along x: A = 0..4 at y 0, B = 5..11 at y 5,
    // C = 12..18 at y 10.
    std::vector<Vec3f> pts;
    for (int i = 0; i < 5; ++i) pts.push_back({0.1f * static_cast<float>(i), 0, 0});
    for (int i = 0; i < 7; ++i) pts.push_back({0.1f * static_cast<float>(i), 5, 0});
    for (int i = 0; i < 7; ++i) pts.push_back({0.1f * static_cast<float>(i), 10, 0});
    const PointCloud c = cloud_of(pts);
    auto tree = cloudseg::make_kdtree(c);
    const float bound = 0.0225f;  // radius 0.15: neighbours along a row only

    // B and C tie at 7: the one whose point comes first among the members.
    std::vector<std::size_t> members = iota(19);
    std::vector<std::size_t> got = largest_inlier_component(members, c, *tree, bound);
    std::vector<std::size_t> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::size_t>{5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(got.front(), 5u);  // the search starts at that point

    std::reverse(members.begin(), members.end());
    got = largest_inlier_component(members, c, *tree, bound);
    sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::size_t>{12, 13, 14, 15, 16, 17, 18}));
    EXPECT_EQ(got.front(), 18u);

    // A gap inside a row splits it; non-members are never crossed.
    got = largest_inlier_component({0, 1, 3, 4, 5, 6}, c, *tree, bound);
    sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::size_t>{0, 1}));

    EXPECT_TRUE(largest_inlier_component({}, c, *tree, bound).empty());
    // Bound 0: every point is its own component; the first one wins.
    EXPECT_EQ(largest_inlier_component({7, 3, 9}, c, *tree, 0.0f), (std::vector<std::size_t>{7}));
}
