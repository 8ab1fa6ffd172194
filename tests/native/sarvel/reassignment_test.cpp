// Leftover reassignment in local and global mode.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "common/kdtree.hpp"
#include "sarvel/reassignment.hpp"

using namespace sarvel;
using cloudseg::PointCloud;

namespace {

// Two planar regions over the square [0, 0.18]^2, grids of spacing 0.02:
// region 0 in z = 0, region 1 in z = 0.07.
struct Scene {
    PointCloud cloud;
    std::vector<Region> regions;
    IndexMap<std::size_t> map;
    IndexSet unassigned;
    std::vector<int32_t> labels;
    SarvelParams params;

    explicit Scene(bool with_regions = true) {
        params.epsilon = 0.01f;  // searches reach 0.1; limit 0.03
        if (!with_regions) return;
        regions.resize(2);
        for (int r = 0; r < 2; ++r) {
            for (int i = 0; i < 10; ++i) {
                for (int j = 0; j < 10; ++j) {
                    const uint64_t p = cloud.points.size();
                    cloud.points.push_back({0.02f * i, 0.02f * j, 0.07f * r});
                    regions[r].members.insert(p);
                    map.insert_or_assign(p, r);
                    labels.push_back(r);
                }
            }
            regions[r].plane = Plane{{0.09f, 0.09f, 0.07f * r}, {0, 0, 1}};
        }
    }
    uint64_t add(float x, float y, float z) {
        cloud.points.push_back({x, y, z});
        labels.push_back(-1);
        unassigned.insert(cloud.points.size() - 1);
        return cloud.points.size() - 1;
    }
    void run(bool global) {
        auto tree = cloudseg::make_kdtree(cloud);
        reassign_leftover_points(cloud, *tree, map, unassigned, regions, params, global ? &labels : nullptr, global);
    }
    void expect_assigned(uint64_t p, std::size_t r, bool labelled) {
        EXPECT_FALSE(unassigned.contains(p)) << p;
        EXPECT_TRUE(regions[r].members.contains(p)) << p;
        ASSERT_NE(map.find(p), nullptr) << p;
        EXPECT_EQ(*map.find(p), r) << p;
        if (labelled) {
            EXPECT_EQ(labels[p], static_cast<int32_t>(r)) << p;
        }
    }
};

}  // namespace

TEST(ReassignLeftoverPoints, EmptySetChangesNothing) {
    for (bool global : {false, true}) {
        Scene s;
        s.run(global);
        EXPECT_EQ(s.map.size(), 200u);
        EXPECT_EQ(s.regions[0].plane.centroid[0], 0.09f);
    }
}

TEST(ReassignLeftoverPoints, WithoutRegionsOnlyGlobalModeLabelsComponents) {
    for (bool global : {false, true}) {
        Scene s(false);
        s.add(0, 0, 0);
        s.add(0.001f, 0, 0);
        s.add(5, 5, 5);
        s.add(9, 9, 9);
        s.run(global);
        EXPECT_EQ(s.unassigned.size(), 4u);
        EXPECT_TRUE(s.map.empty());
        if (!global) {
            EXPECT_EQ(s.labels, (std::vector<int32_t>{-1, -1, -1, -1}));
            continue;
        }
        EXPECT_EQ(s.labels[0], s.labels[1]);
        EXPECT_EQ(std::set<int32_t>(s.labels.begin(), s.labels.end()), (std::set<int32_t>{0, 1, 2}));
    }
}

TEST(ReassignLeftoverPoints, ComponentPointsGoToTheirOwnNearestPlane) {
    // A vertical chain at x = y = 0.05 from z = 0.02 to 0.05, one voxel
    // component: each point goes to its nearer plane when within 0.03; the
    // two in the middle are too far from both and end with a new label.
    Scene s;
    std::vector<uint64_t> chain;
    for (float z : {0.020f, 0.026f, 0.032f, 0.038f, 0.044f, 0.050f}) chain.push_back(s.add(0.05f, 0.05f, z));
    s.run(true);
    s.expect_assigned(chain[0], 0, true);
    s.expect_assigned(chain[1], 0, true);
    s.expect_assigned(chain[4], 1, true);
    s.expect_assigned(chain[5], 1, true);
    EXPECT_EQ(s.unassigned.size(), 2u);
    EXPECT_EQ(s.labels[chain[2]], 2);
    EXPECT_EQ(s.labels[chain[3]], 2);
    EXPECT_EQ(s.map.find(chain[2]), nullptr);
    // Touched regions were refit after the pass.
    EXPECT_GT(s.regions[0].plane.centroid[2], 0.0f);
    EXPECT_LT(s.regions[1].plane.centroid[2], 0.07f);
}

TEST(ReassignLeftoverPoints, ComponentPassTakesADistanceAtTheLimit) {
    Scene s;
    const float limit = s.params.epsilon_multiplier * s.params.epsilon;
    // Alone in its component, exactly at the limit from region 0's plane
    // (region 1's is 0.04 away).
    const uint64_t p = s.add(0.2f, 0.05f, limit);
    s.run(false);
    s.expect_assigned(p, 0, false);
    // Just beyond it stays.
    Scene t;
    const uint64_t q = t.add(0.2f, 0.05f, std::nextafter(limit, 1.0f));
    t.run(false);
    EXPECT_TRUE(t.unassigned.contains(q));
}

TEST(ReassignLeftoverPoints, PointPassTakesADistanceAtTheLimit) {
    // Region 0's plane starts 0.001 below its points. The component pass
    // takes a (0.001 away) but leaves b (limit + 0.001 away); the refit moves
    // the plane to z = 0, where the point pass finds b, through a, exactly
    // at the limit. Nothing is within reach of `lonely`.
    Scene s;
    const float limit = s.params.epsilon_multiplier * s.params.epsilon;
    s.regions[0].plane.centroid[2] = -0.001f;
    const uint64_t a = s.add(0.25f, 0.05f, 0.0f);
    const uint64_t b = s.add(0.33f, 0.05f, limit);
    const uint64_t lonely = s.add(1.0f, 1.0f, 0.0f);
    s.run(true);
    ASSERT_EQ(s.regions[0].plane.centroid[2], 0.0f);
    ASSERT_EQ(std::fabs(s.regions[0].plane.normal[2]), 1.0f);
    s.expect_assigned(a, 0, true);
    s.expect_assigned(b, 0, true);
    EXPECT_TRUE(s.unassigned.contains(lonely));
    EXPECT_EQ(s.labels[lonely], 2);  // one more than the largest label
}

TEST(ReassignLeftoverPoints, LocalModeLeavesTheRestAndWritesNoLabels) {
    Scene s;
    const uint64_t lonely = s.add(1.0f, 1.0f, 0.0f);
    const uint64_t near = s.add(0.05f, 0.05f, 0.01f);
    s.run(false);
    EXPECT_TRUE(s.unassigned.contains(lonely));
    EXPECT_EQ(s.labels[lonely], -1);
    EXPECT_EQ(s.labels[near], -1);
    EXPECT_TRUE(s.regions[0].members.contains(near));
}

TEST(ReassignLeftoverPoints, GlobalLabelsOfLeftoversStartAboveTheLargestLabel) {
    Scene s;
    s.labels[7] = 6;  // labels 0..6 in use
    s.add(3, 3, 3);
    s.add(3.001f, 3, 3);
    s.add(7, 7, 7);
    s.run(true);
    const std::size_t n = s.labels.size();
    EXPECT_EQ(s.labels[n - 3], s.labels[n - 2]);
    EXPECT_EQ(std::min(s.labels[n - 2], s.labels[n - 1]), 7);
    EXPECT_EQ(std::max(s.labels[n - 2], s.labels[n - 1]), 8);
    EXPECT_TRUE(std::all_of(s.labels.begin(), s.labels.end(), [](int32_t l) { return l >= 0; }));
}

// Global mode runs its searches ahead on several threads, in batches; local
// mode runs the same two passes one search at a time. Over thousands of
// leftovers (several batches) both must assign exactly the same points to
// the same regions, in the same order.
TEST(ReassignLeftoverPoints, GlobalModeAssignsExactlyAsLocalMode) {
    Scene global_run, local_run;
    uint32_t state = 12345;
    auto uniform = [&state](float lo, float hi) {
        state = state * 1664525u + 1013904223u;
        return lo + (hi - lo) * static_cast<float>(state >> 8) / 16777216.0f;
    };
    for (int i = 0; i < 6000; ++i) {
        const float x = uniform(-0.1f, 0.3f), y = uniform(-0.1f, 0.3f), z = uniform(-0.06f, 0.13f);
        global_run.add(x, y, z);
        local_run.add(x, y, z);
    }
    const std::size_t leftovers = global_run.unassigned.size();
    global_run.run(true);
    local_run.run(false);

    const std::vector<uint32_t> left_global(global_run.unassigned.begin(), global_run.unassigned.end());
    const std::vector<uint32_t> left_local(local_run.unassigned.begin(), local_run.unassigned.end());
    EXPECT_EQ(left_global, left_local);
    // The scene sends some leftovers to each region and leaves others.
    EXPECT_GT(left_local.size(), 100u);
    EXPECT_LT(left_local.size(), leftovers - 1000);
    ASSERT_EQ(global_run.map.size(), local_run.map.size());
    for (std::size_t i = 0; i < local_run.map.size(); ++i) {
        ASSERT_EQ(global_run.map.key_at(i), local_run.map.key_at(i)) << i;
        ASSERT_EQ(global_run.map.value_at(i), local_run.map.value_at(i)) << i;
        EXPECT_EQ(global_run.labels[local_run.map.key_at(i)], static_cast<int32_t>(local_run.map.value_at(i)));
    }
    for (std::size_t r = 0; r < 2; ++r) {
        const std::vector<uint32_t> g(global_run.regions[r].members.begin(), global_run.regions[r].members.end());
        const std::vector<uint32_t> l(local_run.regions[r].members.begin(), local_run.regions[r].members.end());
        EXPECT_EQ(g, l) << r;
        EXPECT_GT(l.size(), 100u + 200u) << r;
        EXPECT_EQ(global_run.regions[r].plane.centroid, local_run.regions[r].plane.centroid) << r;
        EXPECT_EQ(global_run.regions[r].plane.normal, local_run.regions[r].plane.normal) << r;
    }
}

// Leftovers of the two-region scene, with rows of non-finite coordinates
// among them: the finite leftovers end exactly as in the scene without those
// rows (same regions, same labels, same order of what is left), and the
// others keep label -1 and stay in the set, with or without regions.
TEST(ReassignLeftoverPoints, NonFiniteRowsGetNothingAndChangeNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Vec3f> leftovers = {{0.05f, 0.05f, 0.020f}, {0.05f, 0.05f, 0.032f}, {0.05f, 0.05f, 0.038f},
                                          {0.05f, 0.05f, 0.050f}, {0.25f, 0.05f, 0.0f},   {1.0f, 1.0f, 0.0f},
                                          {1.0f, 1.004f, 0.0f},   {3.0f, 3.0f, 3.0f}};
    const std::vector<Vec3f> odd = {{nan, 0, 0}, {0.05f, inf, 0.02f}, {-inf, nan, 0}, {nan, nan, nan}};
    for (bool with_regions : {true, false}) {
        for (bool global : {true, false}) {
            Scene clean(with_regions), mixed(with_regions);
            std::vector<uint64_t> clean_index, mixed_index, odd_index;
            for (std::size_t i = 0; i < leftovers.size(); ++i) {
                if (i % 2 == 0 && i / 2 < odd.size()) {
                    const Vec3f& o = odd[i / 2];
                    odd_index.push_back(mixed.add(o[0], o[1], o[2]));
                }
                const Vec3f& p = leftovers[i];
                clean_index.push_back(clean.add(p[0], p[1], p[2]));
                mixed_index.push_back(mixed.add(p[0], p[1], p[2]));
            }
            clean.run(global);
            mixed.run(global);
            for (std::size_t i = 0; i < leftovers.size(); ++i) {
                EXPECT_EQ(mixed.labels[mixed_index[i]], clean.labels[clean_index[i]]) << i;
                EXPECT_EQ(mixed.unassigned.contains(mixed_index[i]), clean.unassigned.contains(clean_index[i])) << i;
            }
            for (uint64_t o : odd_index) {
                EXPECT_EQ(mixed.labels[o], -1) << o;
                EXPECT_TRUE(mixed.unassigned.contains(o)) << o;
                EXPECT_EQ(mixed.map.find(o), nullptr) << o;
            }
            EXPECT_EQ(mixed.unassigned.size(), clean.unassigned.size() + odd.size());
            // What is left keeps its order, the non-finite rows after it.
            std::vector<uint64_t> left_clean, left_mixed;
            for (uint64_t p : clean.unassigned) {
                left_clean.push_back(mixed_index[std::find(clean_index.begin(), clean_index.end(), p) -
                                                 clean_index.begin()]);
            }
            for (uint64_t p : mixed.unassigned) {
                if (std::find(odd_index.begin(), odd_index.end(), p) == odd_index.end()) left_mixed.push_back(p);
            }
            EXPECT_EQ(left_mixed, left_clean);
            for (std::size_t r = 0; r < clean.regions.size(); ++r) {
                EXPECT_EQ(mixed.regions[r].members.size(), clean.regions[r].members.size());
                EXPECT_EQ(mixed.regions[r].plane.centroid, clean.regions[r].plane.centroid);
                EXPECT_EQ(mixed.regions[r].plane.normal, clean.regions[r].plane.normal);
            }
            if (global) {
                // Something was assigned or labelled, so the comparison shows it.
                EXPECT_TRUE(std::any_of(clean_index.begin(), clean_index.end(),
                                        [&clean](uint64_t p) { return clean.labels[p] >= 0; }));
            }
        }
    }
}
