// Gathering the chunks' regions and merging coplanar regions that share
// points.
#include <cmath>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "sarvel/reconciliation.hpp"

using namespace sarvel;

namespace {

constexpr float kPi = 3.1415927f;

// Regions on a line of 30 points, one per chunk, each region claiming ten
// core points and, where it has a neighbour, one point of the neighbour's
// core (the overlap). Planes are set by the test.
struct ChunkRun {
    std::vector<cloudseg::Vec3f> points;
    std::vector<Chunk> chunks;
    std::vector<ChunkResult> results;
    std::vector<int32_t> labels;
    std::size_t pre_count = 0;

    explicit ChunkRun(std::size_t n_chunks) : chunks(n_chunks), results(n_chunks) {
        for (std::size_t i = 0; i < 10 * n_chunks; ++i) points.push_back({0.1f * i, 0, 0});
        labels.assign(points.size(), -1);
        for (std::size_t c = 0; c < n_chunks; ++c) {
            chunks[c].cell_id = c;
            Region r;
            for (std::size_t i = 10 * c; i < 10 * c + 10; ++i) {
                chunks[c].core_indices.push_back(i);
                r.members.insert(i);
            }
            if (c + 1 < n_chunks) r.members.insert(10 * c + 10);  // claims the next chunk's first point
            for (uint64_t p : r.members) results[c].point_to_region.insert_or_assign(p, 0);
            results[c].regions.push_back(std::move(r));
        }
    }
    void set_plane(std::size_t c, Plane p) { results[c].regions[0].plane = p; }

    std::vector<Region> reconcile(const MergeConfig& cfg, float epsilon = 0.01f) {
        std::vector<Region> pre;
        ClaimLists claims;
        pre_count = gather_chunk_regions(chunks, results, labels, pre, claims);
        return reconcile_regions(pre, claims, labels, cfg, epsilon, points);
    }
};

Plane tilted_plane(float deg, float z = 0.0f) {
    const float a = deg * kPi / 180.0f;
    return Plane{{0, 0, z}, {std::sin(a), 0, std::cos(a)}};
}

}  // namespace

TEST(GatherChunkRegions, GlobalIdsFollowChunkOrderAndLabelsComeFromCores) {
    ChunkRun run(3);
    // Chunk 1 leaves one of its core points unassigned although chunk 0
    // claims it.
    run.results[1].regions[0].members.erase(10);
    IndexMap<std::size_t> m;
    for (uint64_t p : run.results[1].regions[0].members) m.insert_or_assign(p, 0);
    run.results[1].point_to_region = m;
    std::vector<Region> pre;
    ClaimLists claims;
    EXPECT_EQ(gather_chunk_regions(run.chunks, run.results, run.labels, pre, claims), 3u);
    EXPECT_TRUE(run.results[0].regions.empty());
    EXPECT_EQ(run.labels[0], 0);
    EXPECT_EQ(run.labels[10], -1);
    EXPECT_EQ(run.labels[11], 1);
    EXPECT_EQ(run.labels[29], 2);
    // Point 20 is claimed by chunk 1 (overlap) and chunk 2 (core).
    EXPECT_EQ(claims.offsets[21] - claims.offsets[20], 2u);
    EXPECT_EQ(std::set<uint64_t>(claims.ids.begin() + claims.offsets[20], claims.ids.begin() + claims.offsets[21]),
              (std::set<uint64_t>{1, 2}));
}

TEST(ReconcileRegions, CoplanarRegionsSharingAPointMergeIntoChains) {
    ChunkRun run(3);
    // Chain: 0 ~ 1 ~ 2 within 4 degrees each, but 0 and 2 are 8 apart and
    // share no point: still one region.
    run.set_plane(0, tilted_plane(0));
    run.set_plane(1, tilted_plane(4));
    run.set_plane(2, tilted_plane(8));
    const auto post = run.reconcile(MergeConfig());
    EXPECT_EQ(run.pre_count, 3u);
    ASSERT_EQ(post.size(), 1u);
    EXPECT_EQ(post[0].members.size(), 30u);
    for (int32_t l : run.labels) EXPECT_EQ(l, 0);
}

TEST(ReconcileRegions, AngleAndDistanceLimitsAreInclusive) {
    struct Case {
        float angle_a, angle_b, z_b, angle_deg, factor;
        bool merged;
    };
    // Normals 0 and 5 degrees apart give acos(cos 5) in float32; the limit
    // is that same value, so the pair merges; just below, it does not.
    const float a5 = (std::acos(std::fabs(std::cos(5.0f * kPi / 180.0f))) * 180.0f) / kPi;
    for (const Case& k : {Case{0, 5, 0, a5, 3, true}, Case{0, 5, 0, std::nextafter(a5, 0.0f), 3, false},
                          Case{0, 0, 0.03f, 5, 3, true}, Case{0, 0, 0.0301f, 5, 3, false},
                          Case{0, 0, 0.0f, 5, 0, true}, Case{0, 0, 0.001f, 5, 0, false},
                          Case{0, 0, 0.001f, 5, -2, false}, Case{0, 180, 0, 1, 3, true}}) {
        ChunkRun run(2);
        run.set_plane(0, tilted_plane(k.angle_a));
        run.set_plane(1, tilted_plane(k.angle_b, k.z_b));
        MergeConfig cfg;
        cfg.angle_deg = k.angle_deg;
        cfg.distance_factor = k.factor;
        const auto post = run.reconcile(cfg);
        EXPECT_EQ(post.size(), k.merged ? 1u : 2u) << k.angle_b << " " << k.z_b << " " << k.factor;
    }
}

TEST(ReconcileRegions, ZeroNormalMergesOnlyAtNinetyDegrees) {
    for (float limit : {89.0f, 90.0f}) {
        ChunkRun run(2);
        run.set_plane(0, Plane{{0, 0, 0}, {0, 0, 0}});
        run.set_plane(1, tilted_plane(0));
        MergeConfig cfg;
        cfg.angle_deg = limit;
        EXPECT_EQ(run.reconcile(cfg).size(), limit == 90.0f ? 1u : 2u);
    }
}

TEST(ReconcileRegions, DisabledKeepsIdsButRebuildsMembersFromCores) {
    ChunkRun run(3);
    for (std::size_t c = 0; c < 3; ++c) run.set_plane(c, tilted_plane(0));
    MergeConfig cfg;
    cfg.enabled = false;
    const auto post = run.reconcile(cfg);
    ASSERT_EQ(post.size(), 3u);
    for (std::size_t r = 0; r < 3; ++r) {
        EXPECT_EQ(post[r].members.size(), 10u);  // the overlap point is gone
        EXPECT_FALSE(post[r].members.contains(10 * r + 10));
        EXPECT_NEAR(post[r].plane.centroid[0], 0.1f * (10 * r + 4.5f), 1e-5f);
    }
    EXPECT_EQ(run.labels[10], 1);
}

TEST(ReconcileRegions, RegionWithoutCoreMembersStaysAndGetsTheEmptyPlane) {
    ChunkRun run(2);
    // A third region in chunk 0 grown only over chunk 1's points.
    Region extra;
    extra.members.insert(15);
    run.results[0].regions.push_back(std::move(extra));
    run.results[0].point_to_region.insert_or_assign(15, 1);
    run.set_plane(0, tilted_plane(0));
    run.set_plane(1, tilted_plane(60));
    MergeConfig cfg;
    cfg.enabled = false;
    const auto post = run.reconcile(cfg);
    EXPECT_EQ(run.pre_count, 3u);
    ASSERT_EQ(post.size(), 3u);
    EXPECT_TRUE(post[1].members.empty());
    EXPECT_EQ(post[1].plane.normal, (cloudseg::Vec3f{0, 0, 1}));
    EXPECT_EQ(post[1].plane.centroid, (cloudseg::Vec3f{0, 0, 0}));
}

TEST(ReconcileRegions, NoRegionsLeaveEveryLabelUnassigned) {
    std::vector<int32_t> labels(5, -1);
    const auto post = reconcile_regions({}, ClaimLists{std::vector<std::size_t>(6, 0), {}}, labels, MergeConfig(),
                                        0.03f, std::vector<cloudseg::Vec3f>(5));
    EXPECT_TRUE(post.empty());
    EXPECT_EQ(labels, std::vector<int32_t>(5, -1));
}
