// Details of the growth attempt that Python cannot observe directly: the
// candidate tests at their boundaries, the refit schedule, the re-test after
// a refit in both variants, the size test around the split and the
// mean-residual test.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "common/kdtree.hpp"
#include "sarvel/growth.hpp"

using namespace sarvel;
using cloudseg::PointCloud;

namespace {

constexpr float kPi = 3.14159265358979f;

// The search buffer of every growth here; the tests run one at a time.
cloudseg::Neighbors scratch;

Vec3f tilted(float deg) {  // unit normal tilted from +z towards +x
    const float a = deg * kPi / 180.0f;
    return {std::sin(a), 0.0f, std::cos(a)};
}

SarvelParams quiet_params() {
    SarvelParams p;
    p.epsilon = 0.01f;  // searches reach 0.1
    p.enable_seed_gating = false;
    p.perform_cca = false;
    p.tau = 3;
    p.first_refit = 1000;  // no refit unless a test asks for one
    return p;
}

IndexSet all_of(std::size_t n) {
    IndexSet s;
    for (std::size_t i = 0; i < n; ++i) s.insert(i);
    return s;
}

// Seed 0 at the origin with a normal tilted 40 degrees, and eight points on
// a ring of radius 0.03 in the plane z = 0 with normals tilted 20 degrees:
// they fit the seed's plane, and after a refit (plane z = 0) they still fit
// while the seed's own normal no longer does.
PointCloud tilted_seed_cloud() {
    PointCloud c;
    c.points.push_back({0, 0, 0});
    c.normals.push_back(tilted(40));
    for (int k = 0; k < 8; ++k) {
        const float a = static_cast<float>(k) * kPi / 4.0f;
        c.points.push_back({0.03f * std::cos(a), 0.03f * std::sin(a), 0.0f});
        c.normals.push_back(tilted(20));
    }
    return c;
}

}  // namespace

TEST(AcceptsPoint, DistanceTestIsInclusive) {
    SarvelParams p = quiet_params();
    const GrowthLimits lim = GrowthLimits::from(p);
    const Plane pl{{0, 0, 0}, {0, 0, 1}};
    const Vec3f up{0, 0, 1};
    EXPECT_TRUE(accepts_point({0, 0, lim.dist_limit}, up, pl, p, lim));
    EXPECT_TRUE(accepts_point({0, 0, -lim.dist_limit}, up, pl, p, lim));
    EXPECT_FALSE(accepts_point({0, 0, std::nextafter(lim.dist_limit, 1.0f)}, up, pl, p, lim));
}

TEST(AcceptsPoint, NormalTestIsStrict) {
    SarvelParams p = quiet_params();
    const GrowthLimits lim = GrowthLimits::from(p);
    const Plane pl{{0, 0, 0}, {0, 0, 1}};
    // At the centroid the threshold is cos(alpha) itself.
    const float c = lim.cos_alpha;
    const Vec3f at{std::sqrt(1.0f - c * c), 0.0f, c};
    const Vec3f above{std::sqrt(1.0f - c * c), 0.0f, std::nextafter(c, 2.0f)};
    EXPECT_FALSE(accepts_point({0, 0, 0}, at, pl, p, lim));
    EXPECT_TRUE(accepts_point({0, 0, 0}, above, pl, p, lim));
    // Reversed normals: absolute test accepts, oriented test refuses.
    const Vec3f down{0, 0, -1};
    EXPECT_TRUE(accepts_point({0, 0, 0}, down, pl, p, lim));
    p.oriented_normals = true;
    EXPECT_FALSE(accepts_point({0, 0, 0}, down, pl, p, lim));
    EXPECT_TRUE(accepts_point({0, 0, 0}, {0, 0, 1}, pl, p, lim));
}

TEST(AcceptsPoint, ThresholdRisesToOneAtMaxDistFromCentroid) {
    SarvelParams p = quiet_params();
    p.max_dist_from_cent = 1.0f;
    const GrowthLimits lim = GrowthLimits::from(p);
    const Plane pl{{0, 0, 0}, {0, 0, 1}};
    const Vec3f n10 = tilted(10);  // within alpha = 27 degrees
    EXPECT_TRUE(accepts_point({0.05f, 0, 0}, n10, pl, p, lim));
    // Half way out the threshold is (1 + cos 27) / 2 = cos 19.4: 10 passes,
    // 25 does not.
    EXPECT_TRUE(accepts_point({0.5f, 0, 0}, n10, pl, p, lim));
    EXPECT_FALSE(accepts_point({0.5f, 0, 0}, tilted(25), pl, p, lim));
    // At and beyond max_dist_from_cent nothing short of dot > 1 passes.
    EXPECT_FALSE(accepts_point({1.0f, 0, 0}, n10, pl, p, lim));
    EXPECT_FALSE(accepts_point({3.0f, 0, 0}, {0, 0, 1}, pl, p, lim));
}

struct RefitCase {
    uint64_t next;
    float multiplier;
    uint64_t expected;
};

class NextRefit : public ::testing::TestWithParam<RefitCase> {};

TEST_P(NextRefit, FollowsTheScheduleWithoutUndefinedConversions) {
    EXPECT_EQ(next_refit_size(GetParam().next, GetParam().multiplier), GetParam().expected);
}

constexpr uint64_t kMaxU64 = ~uint64_t{0};
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Schedule, NextRefit,
    ::testing::Values(RefitCase{4, 2.0f, 8}, RefitCase{8, 2.0f, 16}, RefitCase{3, 1.5f, 5},
                      RefitCase{10, 1.05f, 11}, RefitCase{100, 1.05f, 105},
                      // A multiplier at or below 1 moves up by exactly one.
                      RefitCase{4, 1.0f, 5}, RefitCase{4, 0.5f, 5}, RefitCase{4, 0.0f, 5},
                      // A first refit of 0 or 1.
                      RefitCase{0, 2.0f, 1}, RefitCase{1, 2.0f, 2}, RefitCase{1, 1.0f, 2},
                      // Ceilings of 0 or below, and NaN, give next + 1.
                      RefitCase{5, -0.1f, 6}, RefitCase{4, -3.0f, 5}, RefitCase{4, -kInf, 5},
                      RefitCase{4, kNaN, 5}, RefitCase{0, kInf, 1},
                      // Too large: saturates.
                      RefitCase{uint64_t{1} << 63, 4.0f, kMaxU64}, RefitCase{1000, kInf, kMaxU64},
                      RefitCase{1000, 3e38f, kMaxU64}, RefitCase{kMaxU64, 2.0f, kMaxU64},
                      RefitCase{kMaxU64, 0.5f, kMaxU64}));

TEST(MeanResidual, InclusiveRatioAgainstEpsilon) {
    std::vector<Vec3f> pts = {{0, 0, 0.25f}, {1, 0, -0.25f}, {0, 1, 0.25f}, {1, 1, -0.25f}};
    Region r;
    for (uint64_t i = 0; i < pts.size(); ++i) r.members.insert(i);
    r.plane = Plane{{0, 0, 0}, {0, 0, 1}};
    SarvelParams p;
    p.epsilon = 0.5f;  // mean 0.25, ratio 0.5
    p.epsilon_multiplier_average = 0.5f;
    EXPECT_TRUE(passes_mean_residual(r, pts, p));
    p.epsilon_multiplier_average = std::nextafter(0.5f, 0.0f);
    EXPECT_FALSE(passes_mean_residual(r, pts, p));
}

TEST(GrowRegion, WorkerRetestCanExpelTheSeed) {
    const PointCloud c = tilted_seed_cloud();
    auto tree = cloudseg::make_kdtree(c);
    SarvelParams p = quiet_params();
    p.first_refit = 4;
    const GrowthLimits lim = GrowthLimits::from(p);
    IndexSet remaining = all_of(c.points.size());
    remaining.erase(0);  // the worker removes its seed before the attempt
    std::vector<Region> regions;
    const AttemptOutcome out =
        grow_region(0, c, *tree, p, lim, NormalSource(c.normals), remaining, regions, scratch);
    EXPECT_EQ(out, AttemptOutcome::success);
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].members.size(), 8u);
    EXPECT_FALSE(regions[0].members.contains(0));
    EXPECT_TRUE(remaining.contains(0));
    EXPECT_EQ(remaining.size(), 1u);
}

TEST(GrowRegion, GrowerNeverExpelsTheSeed) {
    const PointCloud c = tilted_seed_cloud();
    auto tree = cloudseg::make_kdtree(c);
    SarvelParams p = quiet_params();
    p.first_refit = 4;
    IndexSet remaining = all_of(c.points.size());
    const IndexSet members =
        grow_region(0, c, *tree, p, GrowthLimits::from(p), NormalSource(c.normals), remaining, scratch);
    EXPECT_EQ(members.size(), 9u);
    EXPECT_TRUE(members.contains(0));
}

// The first level brings all nine points in; whether the seed survives
// tells whether a refit followed that level.
class FirstRefit : public ::testing::TestWithParam<std::pair<uint64_t, bool>> {};

TEST_P(FirstRefit, RefitAfterTheFirstLevelWhenTheCountIsReached) {
    const PointCloud c = tilted_seed_cloud();
    auto tree = cloudseg::make_kdtree(c);
    SarvelParams p = quiet_params();
    p.first_refit = GetParam().first;
    IndexSet remaining = all_of(c.points.size());
    remaining.erase(0);
    std::vector<Region> regions;
    grow_region(0, c, *tree, p, GrowthLimits::from(p), NormalSource(c.normals), remaining, regions, scratch);
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].members.contains(0), !GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Counts, FirstRefit,
                         ::testing::Values(std::make_pair(uint64_t{0}, true), std::make_pair(uint64_t{1}, true),
                                           std::make_pair(uint64_t{9}, true), std::make_pair(uint64_t{10}, false),
                                           std::make_pair(uint64_t{100}, false)));

TEST(GrowRegion, WorkerGatedOutSeedStaysOutOfRemaining) {
    PointCloud c;
    c.points = {{0, 0, 0}, {5, 5, 5}};
    c.normals.assign(2, Vec3f{0, 0, 1});
    auto tree = cloudseg::make_kdtree(c);
    SarvelParams p = quiet_params();
    p.enable_seed_gating = true;  // one neighbour, fewer than 10
    IndexSet remaining = all_of(2);
    remaining.erase(0);
    std::vector<Region> regions;
    EXPECT_EQ(grow_region(0, c, *tree, p, GrowthLimits::from(p), NormalSource(c.normals), remaining, regions, scratch),
              AttemptOutcome::rejected);
    EXPECT_TRUE(regions.empty());
    EXPECT_FALSE(remaining.contains(0));
    EXPECT_TRUE(remaining.contains(1));
}

// Points 0.05 apart on a line: the searches (reach 0.1) chain them all, the
// voxels (edge 0.0115) do not.
PointCloud sparse_line(std::size_t n) {
    PointCloud c;
    for (std::size_t i = 0; i < n; ++i) c.points.push_back({0.05f * static_cast<float>(i), 0, 0});
    c.normals.assign(n, Vec3f{0, 0, 1});
    return c;
}

TEST(GrowRegion, WorkerSplitIntoSmallComponentsFreesEveryPoint) {
    const PointCloud c = sparse_line(12);
    auto tree = cloudseg::make_kdtree(c);
    SarvelParams p = quiet_params();
    p.perform_cca = true;
    IndexSet remaining = all_of(c.points.size());
    remaining.erase(3);
    std::vector<Region> regions;
    EXPECT_EQ(grow_region(3, c, *tree, p, GrowthLimits::from(p), NormalSource(c.normals), remaining, regions, scratch),
              AttemptOutcome::failure);
    EXPECT_TRUE(regions.empty());
    EXPECT_EQ(remaining.size(), 12u);
    // Without the split the whole line is one region.
    p.perform_cca = false;
    remaining = all_of(c.points.size());
    remaining.erase(3);
    EXPECT_EQ(grow_region(3, c, *tree, p, GrowthLimits::from(p), NormalSource(c.normals), remaining, regions, scratch),
              AttemptOutcome::success);
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].members.size(), 12u);
    EXPECT_TRUE(remaining.empty());
}

TEST(GrowRegion, WorkerSizeTestAtTau) {
    const PointCloud c = sparse_line(5);
    auto tree = cloudseg::make_kdtree(c);
    SarvelParams p = quiet_params();
    for (uint64_t tau : {5u, 6u}) {
        p.tau = tau;
        IndexSet remaining = all_of(5);
        remaining.erase(0);
        std::vector<Region> regions;
        const AttemptOutcome out =
            grow_region(0, c, *tree, p, GrowthLimits::from(p), NormalSource(c.normals), remaining, regions, scratch);
        if (tau == 5) {
            EXPECT_EQ(out, AttemptOutcome::success);
            EXPECT_EQ(regions.size(), 1u);
            EXPECT_TRUE(remaining.empty());
        } else {
            EXPECT_EQ(out, AttemptOutcome::failure);
            EXPECT_TRUE(regions.empty());
            EXPECT_EQ(remaining.size(), 5u);  // the seed too
        }
    }
}

TEST(GrowRegion, WorkerKeepsARegionThatFailsTheMeanResidualTest) {
    const PointCloud c = sparse_line(6);
    auto tree = cloudseg::make_kdtree(c);
    SarvelParams p = quiet_params();
    p.epsilon_multiplier_average = -1.0f;  // no ratio passes
    IndexSet remaining = all_of(6);
    remaining.erase(2);
    std::vector<Region> regions;
    EXPECT_EQ(grow_region(2, c, *tree, p, GrowthLimits::from(p), NormalSource(c.normals), remaining, regions, scratch),
              AttemptOutcome::failure);
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].members.size(), 6u);
    EXPECT_TRUE(remaining.empty());
}

TEST(GrowRegion, WorkerComponentsOfAtLeastTauBecomeRefitRegions) {
    // Two dense clusters joined by one point: the search chains them, the
    // voxels do not.
    PointCloud c;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) c.points.push_back({0.005f * i, 0.005f * j, 0.0f});
    c.points.push_back({0.07f, 0.0f, 0.0f});  // bridge, alone in its voxel
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) {
            const float x = 0.12f + 0.005f * i;
            c.points.push_back({x, 0.005f * j, 0.0f});
        }
    c.normals.assign(c.points.size(), Vec3f{0, 0, 1});
    auto tree = cloudseg::make_kdtree(c);
    SarvelParams p = quiet_params();
    p.perform_cca = true;
    p.tau = 10;
    IndexSet remaining = all_of(c.points.size());
    remaining.erase(0);
    std::vector<Region> regions;
    EXPECT_EQ(grow_region(0, c, *tree, p, GrowthLimits::from(p), NormalSource(c.normals), remaining, regions, scratch),
              AttemptOutcome::success);
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0].members.size() + regions[1].members.size(), 72u);
    // The bridge point's component is smaller than tau and is free again.
    EXPECT_EQ(remaining.size(), 1u);
    EXPECT_TRUE(remaining.contains(36));
    for (const Region& r : regions) {
        EXPECT_EQ(r.members.size(), 36u);
        const bool is_b = r.members.contains(40);
        EXPECT_NEAR(r.plane.centroid[0], is_b ? 0.1325f : 0.0125f, 1e-6f);
    }
}
