// The chunk grid: counts, cell ids, core and overlap membership, list
// order, clamping, and grids too large to build or to hold.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sarvel/chunk_grid.hpp"

using namespace sarvel;
using cloudseg::Vec3f;

namespace {

ChunkingConfig explicit_counts(uint64_t x, uint64_t y = 1, uint64_t z = 1) {
    ChunkingConfig c;
    c.mode = "explicit";
    c.chunk_x = x;
    c.chunk_y = y;
    c.chunk_z = z;
    return c;
}

std::set<uint64_t> set_of(const IndexSet& s) { return {s.begin(), s.end()}; }

// The message of the std::runtime_error that call() raises, or "" (and a
// test failure) when it raises none.
template <class Call>
std::string refusal_of(Call&& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    ADD_FAILURE() << "no error";
    return "";
}

}  // namespace

TEST(ChunkCounts, AutomaticGrowsTheLongestCellsFirst) {
    ChunkingConfig cfg;
    cfg.target_points_per_chunk = 100;
    const Vec3f cube{1.0f, 1.0f, 1.0f};
    struct Case {
        std::size_t n;
        uint64_t x, y, z;
    };
    // Targets 1, 2, 3 and 8; equal lengths go to x before y before z.
    for (const Case& k : {Case{100, 1, 1, 1}, Case{150, 2, 1, 1}, Case{200, 2, 1, 1}, Case{250, 2, 2, 1},
                          Case{800, 2, 2, 2}, Case{0, 1, 1, 1}}) {
        uint64_t g[3];
        chunk_counts(cfg, k.n, cube, g);
        EXPECT_EQ(g[0], k.x) << k.n;
        EXPECT_EQ(g[1], k.y) << k.n;
        EXPECT_EQ(g[2], k.z) << k.n;
    }
    // A long box is cut along its long axis; flat extents count as 0.001.
    uint64_t g[3];
    chunk_counts(cfg, 400, Vec3f{1.0f, 4.0f, 0.0f}, g);
    EXPECT_EQ(g[0], 1u);
    EXPECT_EQ(g[1], 4u);
    EXPECT_EQ(g[2], 1u);
    // Disabled wins over everything, explicit takes the counts as given.
    ChunkingConfig off = explicit_counts(5, 6, 7);
    off.enabled = false;
    chunk_counts(off, 10000, cube, g);
    EXPECT_EQ(g[0] * g[1] * g[2], 1u);
    chunk_counts(explicit_counts(5, 6, 7), 1, cube, g);
    EXPECT_EQ(g[0] * 100 + g[1] * 10 + g[2], 567u);
}

TEST(BuildChunkGrid, EmptyCloudGivesNoChunks) { EXPECT_TRUE(build_chunk_grid({}, 0.03f, ChunkingConfig()).empty()); }

TEST(BuildChunkGrid, DisabledGivesOneChunkOfEveryPoint) {
    std::vector<Vec3f> pts;
    for (int i = 0; i < 50; ++i) pts.push_back({0.1f * i, std::sin(0.3f * i), 0.0f});
    ChunkingConfig cfg = explicit_counts(4, 4);
    cfg.enabled = false;
    const auto chunks = build_chunk_grid(pts, 0.03f, cfg);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].cell_id, 0u);
    ASSERT_EQ(chunks[0].core_indices.size(), 50u);
    for (uint64_t i = 0; i < 50; ++i) EXPECT_EQ(chunks[0].core_indices[i], i);
    EXPECT_EQ(chunks[0].point_indices.size(), 50u);
}

TEST(BuildChunkGrid, ExplicitCellsAlongXSortedByIdWithOverlap) {
    // Extent about 3 along x, cells of about 1; margin 0.02 x 2.5 = 0.05.
    // Index order visits cell 2 first; the list is still ordered by id.
    const std::vector<Vec3f> pts = {{3.0f, 0, 0}, {0.0f, 0, 0}, {1.5f, 0, 0}, {0.98f, 0, 0}, {2.5f, 0, 0}};
    ChunkingConfig cfg = explicit_counts(3);
    cfg.overlap_factor = 2.5f;
    const auto chunks = build_chunk_grid(pts, 0.02f, cfg);
    ASSERT_EQ(chunks.size(), 3u);
    for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(chunks[i].cell_id, i);
    EXPECT_EQ(chunks[0].core_indices, (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(chunks[1].core_indices, (std::vector<uint64_t>{2}));
    EXPECT_EQ(chunks[2].core_indices, (std::vector<uint64_t>{0, 4}));
    // Point 3 lies within the margin of the face to cell 1.
    EXPECT_EQ(set_of(chunks[0].point_indices), (std::set<uint64_t>{1, 3}));
    EXPECT_EQ(set_of(chunks[1].point_indices), (std::set<uint64_t>{2, 3}));
    EXPECT_EQ(set_of(chunks[2].point_indices), (std::set<uint64_t>{0, 4}));
}

TEST(BuildChunkGrid, CellIdsFollowTheGridAndCellsReachedOnlyByMarginsAreChunks) {
    // A 3 x 2 x 1 grid over [0, 0.3] x [0, 0.2]; the margin 0.05 x 2.5
    // exceeds the cell size, so points reach cells that hold no core point.
    const std::vector<Vec3f> pts = {{0.0f, 0.0f, 0}, {0.3f, 0.2f, 0}};
    ChunkingConfig cfg = explicit_counts(3, 2);
    cfg.overlap_factor = 2.5f;
    const auto chunks = build_chunk_grid(pts, 0.05f, cfg);
    std::vector<uint64_t> ids;
    for (const Chunk& c : chunks) ids.push_back(c.cell_id);
    EXPECT_EQ(ids, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
    // Point 0 is in cell (0, 0) = id 0, point 1 in cell (2, 1) = id 5.
    for (const Chunk& c : chunks) {
        const bool core0 = c.cell_id == 0, core1 = c.cell_id == 5;
        EXPECT_EQ(c.core_indices.size(), (core0 || core1) ? 1u : 0u) << c.cell_id;
        EXPECT_FALSE(c.point_indices.empty());
        if (core0) {
            EXPECT_EQ(c.core_indices[0], 0u);
        }
        if (core1) {
            EXPECT_EQ(c.core_indices[0], 1u);
        }
    }
    EXPECT_TRUE(chunks[0].point_indices.contains(0));
    EXPECT_TRUE(chunks[1].point_indices.contains(0));  // (0, 1)
    EXPECT_TRUE(chunks[2].point_indices.contains(1));  // (1, 0)
}

TEST(BuildChunkGrid, TopQuotientsAreClampedIntoTheLastCell) {
    // Search for maxima whose float32 quotient (p - min') / s reaches the
    // count g: such a point must land in the core of cell g - 1.
    int clamped = 0;
    for (int k = 1; k < 4000 && clamped < 5; ++k) {
        // Far from the origin the 0.001 padding is lost in rounding.
        const float top = 40000.0f + 1.37f * static_cast<float>(k);
        const std::vector<Vec3f> pts = {{0.0f, 0, 0}, {top, 0, 0}};
        const uint64_t g = 7;
        const float lo = 0.0f - 0.001f;
        const float extent = (top + 0.001f) - lo;
        const float s = extent / static_cast<float>(g);
        if (std::trunc((top - lo) / s) < static_cast<float>(g)) continue;
        ++clamped;
        const auto chunks = build_chunk_grid(pts, 1e-6f, explicit_counts(g));
        ASSERT_EQ(chunks.back().cell_id, g - 1);
        EXPECT_EQ(chunks.back().core_indices, (std::vector<uint64_t>{1}));
    }
    // Extents found in practice: the rounding does happen.
    EXPECT_GT(clamped, 0);
}

TEST(BuildChunkGrid, EveryFinitePointIsTheCoreOfOneChunkAndNonFiniteRowsOfNone) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<Vec3f> pts;
    for (int i = 0; i < 40; ++i) pts.push_back({0.05f * i, 0.02f * (i % 7), 0.1f});
    pts.push_back({nan, 0, 0});
    pts.push_back({0, inf, 0});
    pts.push_back({-inf, nan, 1});
    for (const ChunkingConfig& cfg : {explicit_counts(3, 2, 2), ChunkingConfig()}) {
        const auto chunks = build_chunk_grid(pts, 0.03f, cfg);
        std::vector<int> core_count(pts.size(), 0), member_count(pts.size(), 0);
        for (const Chunk& c : chunks) {
            for (uint64_t i : c.core_indices) {
                ++core_count[i];
                EXPECT_TRUE(c.point_indices.contains(i));
            }
            for (uint64_t i : c.point_indices) ++member_count[i];
        }
        for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(core_count[i], 1) << i;
        for (std::size_t i = 40; i < pts.size(); ++i) {
            EXPECT_EQ(core_count[i], 0) << i;
            EXPECT_EQ(member_count[i], 0) << i;
        }
    }
    // Only non-finite rows: no chunk at all, as for an empty cloud.
    EXPECT_TRUE(build_chunk_grid({{nan, 0, 0}, {inf, -inf, 0}}, 0.03f, explicit_counts(4)).empty());
}

TEST(BuildChunkGrid, HugeCountsRaiseInsteadOfWrappingOrExhaustingMemory) {
    const std::vector<Vec3f> pts = {{0, 0, 0}, {1, 1, 1}};
    // The product does not fit in 64 bits.
    for (const ChunkingConfig& cfg : {explicit_counts(1ull << 32, 1ull << 32), explicit_counts(3, 1ull << 63, 1),
                                      explicit_counts(~0ull, 2, 1)}) {
        const std::string e = refusal_of([&] { build_chunk_grid(pts, 0.03f, cfg); });
        EXPECT_NE(e.find("does not fit in 64 bits"), std::string::npos) << e;
    }
    // Fits, but every margin would cover billions of tiny cells.
    const std::string e = refusal_of([&] { build_chunk_grid(pts, 0.03f, explicit_counts(1ull << 40)); });
    EXPECT_NE(e.find("chunk grid too large"), std::string::npos) << e;
    // Huge but sparse grids are fine: only occupied cells exist, with ids
    // beyond 32 bits.
    const auto chunks = build_chunk_grid(pts, 1e-6f, explicit_counts(1ull << 16, 1ull << 16, 1ull << 16));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_LT(chunks[0].cell_id, chunks[1].cell_id);
    EXPECT_GT(chunks[1].cell_id, 1ull << 47);
}

// Large clouds are binned in shares on several threads. A prefix of the cloud
// that holds the corners of the whole bounding box has the same grid, and
// it is small enough to be binned in one share: restricted to the prefix's
// points, every chunk of the whole cloud must hold exactly the prefix's
// chunk of that cell, in the same order.
TEST(BuildChunkGrid, BinningInSharesKeepsEveryChunkInIndexOrder) {
    std::vector<Vec3f> pts;
    for (int c = 0; c < 8; ++c) pts.push_back({c & 1 ? 3.0f : 0.0f, c & 2 ? 2.0f : 0.0f, c & 4 ? 1.0f : 0.0f});
    uint32_t state = 7;
    auto uniform = [&state](float hi) {
        state = state * 1664525u + 1013904223u;
        return hi * static_cast<float>(state >> 8) / 16777216.0f;
    };
    const std::size_t prefix = 150000, total = 900000;
    while (pts.size() < total) pts.push_back({uniform(3.0f), uniform(2.0f), uniform(1.0f)});
    const ChunkingConfig cfg = explicit_counts(3, 2, 2);
    const std::vector<Chunk> whole = build_chunk_grid(pts, 0.03f, cfg);
    const std::vector<Chunk> part =
        build_chunk_grid(std::vector<Vec3f>(pts.begin(), pts.begin() + prefix), 0.03f, cfg);
    ASSERT_EQ(whole.size(), 12u);
    ASSERT_EQ(part.size(), 12u);
    std::size_t cores = 0;
    for (std::size_t k = 0; k < whole.size(); ++k) {
        ASSERT_EQ(whole[k].cell_id, part[k].cell_id);
        std::vector<uint64_t> core, members;
        for (uint64_t i : whole[k].core_indices) {
            if (i < prefix) core.push_back(i);
        }
        for (uint64_t i : whole[k].point_indices) {
            if (i < prefix) members.push_back(i);
        }
        EXPECT_EQ(core, part[k].core_indices) << k;
        EXPECT_EQ(members, std::vector<uint64_t>(part[k].point_indices.begin(), part[k].point_indices.end())) << k;
        EXPECT_TRUE(std::is_sorted(whole[k].core_indices.begin(), whole[k].core_indices.end())) << k;
        EXPECT_TRUE(std::is_sorted(whole[k].point_indices.begin(), whole[k].point_indices.end())) << k;
        EXPECT_GT(whole[k].point_indices.size(), whole[k].core_indices.size()) << k;
        cores += whole[k].core_indices.size();
    }
    EXPECT_EQ(cores, total);
}

// A grid finer than its margin is limited before anything is allocated, and
// only when its bookkeeping is really large: 1024 bytes per chunk and 128
// per membership, at most 2^32 bytes or 3456 per point.
TEST(BuildChunkGrid, OrdinaryGridsOfManyChunksOrMembershipsAreBuilt) {
    // Points 1 apart in a grid of one cell per point (rounding puts two in
    // one cell at most once), margins inside the cells: 200 000 chunks.
    const std::size_t n_line = 200000;
    std::vector<Vec3f> line(n_line);
    for (std::size_t i = 0; i < n_line; ++i) line[i] = {static_cast<float>(i), 0.0f, 0.0f};
    const std::vector<Chunk> singles = build_chunk_grid(line, 1e-6f, explicit_counts(n_line));
    ASSERT_GE(singles.size(), n_line - 1);
    std::size_t cores = 0;
    for (const Chunk& c : singles) {
        EXPECT_EQ(c.point_indices.size(), c.core_indices.size());
        cores += c.core_indices.size();
    }
    EXPECT_EQ(cores, n_line);
    // Two chunks that nearly every one of 1.1 million points belongs to,
    // then every point: margins wider than the chunks, yet only 2.2 million
    // memberships.
    const std::size_t n = 1100000;
    std::vector<Vec3f> pts(n);
    for (std::size_t i = 0; i < n; ++i) pts[i] = {static_cast<float>(i) / static_cast<float>(n), 0.0f, 0.0f};
    ChunkingConfig two = explicit_counts(2);
    for (float overlap : {0.48f / 0.03f, 2.0f / 0.03f}) {
        two.overlap_factor = overlap;
        const std::vector<Chunk> chunks = build_chunk_grid(pts, 0.03f, two);
        ASSERT_EQ(chunks.size(), 2u);
        EXPECT_GT(chunks[0].point_indices.size() + chunks[1].point_indices.size(), std::size_t{1} << 21);
        EXPECT_EQ(chunks[0].core_indices.size() + chunks[1].core_indices.size(), n);
    }
    EXPECT_EQ(build_chunk_grid(pts, 0.03f, two)[1].point_indices.size(), n);
    // A line of 1000 points in 1000 cells whose margins span 60 cells:
    // 121 000 memberships, far finer than the margin, still small.
    std::vector<Vec3f> short_line(1000);
    for (std::size_t i = 0; i < 1000; ++i) short_line[i] = {static_cast<float>(i) / 1000.0f, 0.0f, 0.0f};
    EXPECT_EQ(build_chunk_grid(short_line, 0.02f, explicit_counts(1000)).size(), 1000u);
}

namespace {

// J^3 points 3 apart on every axis in a grid of 3J - 2 cells per axis
// (cells a little narrower than 1), so that a margin of one cell puts each
// inner point into 3 cells per axis, 27 cells of its own; the margin is the
// cell width itself or `ulps` floats more.
struct Lattice {
    std::vector<Vec3f> points;
    ChunkingConfig cfg;
    float epsilon = 0.0f;
};

Lattice lattice(int j, int ulps) {
    Lattice l;
    for (int x = 0; x < j; ++x)
        for (int y = 0; y < j; ++y)
            for (int z = 0; z < j; ++z)
                l.points.push_back({3.0f * x, 3.0f * y, 3.0f * z});
    const uint64_t g = 3 * static_cast<uint64_t>(j) - 2;
    l.cfg = explicit_counts(g, g, g);
    l.cfg.overlap_factor = 4.0f;  // a power of two: the margin is exactly 4 * epsilon
    const float lo = 0.0f - 0.001f;
    const float extent = (3.0f * static_cast<float>(j - 1) + 0.001f) - lo;
    float margin = extent / static_cast<float>(g);
    for (int k = 0; k < ulps; ++k) margin = std::nextafter(margin, 2.0f * margin);
    l.epsilon = margin / 4.0f;
    return l;
}

}  // namespace

// A grid whose cells are at least as wide as the margin on every split axis
// is never refused, however much it holds; one a float finer is refused
// only when its bookkeeping is really large.
TEST(BuildChunkGrid, CellsAsWideAsTheMarginAreNeverRefused) {
    // 27 cells for each inner point of a 20^3 lattice, 195 112 one-point
    // chunks: every cell of the grid is reached once.
    const Lattice moderate = lattice(20, 0);
    const std::vector<Chunk> chunks = build_chunk_grid(moderate.points, moderate.epsilon, moderate.cfg);
    EXPECT_EQ(chunks.size(), 58u * 58u * 58u);
    std::vector<int> in(moderate.points.size(), 0);
    for (const Chunk& c : chunks) {
        ASSERT_EQ(c.point_indices.size(), 1u);
        ++in[c.point_indices.at(0)];
    }
    EXPECT_EQ(*std::max_element(in.begin(), in.end()), 27);
    EXPECT_EQ(std::count(in.begin(), in.end(), 27), 18 * 18 * 18);
    EXPECT_TRUE(check_chunk_grid(moderate.points, moderate.epsilon, moderate.cfg).wide);
    // A float finer it is no longer wide, but small enough to be built.
    const Lattice finer = lattice(20, 1);
    EXPECT_FALSE(check_chunk_grid(finer.points, finer.epsilon, finer.cfg).wide);
    EXPECT_EQ(build_chunk_grid(finer.points, finer.epsilon, finer.cfg).size(), chunks.size());

    // A 56^3 lattice: 4.6 million cells of their own, 5.3 GB of bookkeeping
    // by the count. Wide, it is taken as it is (too large to build here);
    // a float finer it is refused.
    const Lattice huge = lattice(56, 0);
    const ChunkGridDemand h = check_chunk_grid(huge.points, huge.epsilon, huge.cfg);
    EXPECT_TRUE(h.wide);
    EXPECT_EQ(h.memberships, 166u * 166u * 166u);
    EXPECT_EQ(h.max_chunks, h.memberships);
    const Lattice huge_finer = lattice(56, 1);
    const std::string refused =
        "chunk grid too large: its chunks and point-to-chunk memberships exceed 4294967296 bytes "
        "(1024 per chunk, 128 per membership); use fewer chunks";
    EXPECT_EQ(refusal_of([&] { check_chunk_grid(huge_finer.points, huge_finer.epsilon, huge_finer.cfg); }), refused);
    EXPECT_EQ(refusal_of([&] { build_chunk_grid(huge_finer.points, huge_finer.epsilon, huge_finer.cfg); }), refused);
}

// A large cloud may take 3456 bytes per point: 3.2 million points on a
// line, one cell each of a grid finer than the margin.
TEST(BuildChunkGrid, LargeCloudsMayTakeWhatAWideGridTakesPerPoint) {
    const std::size_t n = 3200000;
    std::vector<Vec3f> pts(n);
    for (std::size_t i = 0; i < n; ++i) pts[i] = {static_cast<float>(i), 0.0f, 0.0f};
    ChunkingConfig cfg = explicit_counts(n);
    cfg.overlap_factor = 4.0f;
    // Margins of 1.5 cells, 4 cells per point: 4.9 GB by the count.
    const ChunkGridDemand d = check_chunk_grid(pts, 0.375f, cfg);
    EXPECT_FALSE(d.wide);
    EXPECT_EQ(d.max_chunks, n);
    EXPECT_EQ(d.memberships, 4 * n - 3);
    // Margins of 10 cells, 21 cells per point: 3712 bytes per point.
    EXPECT_EQ(refusal_of([&] { check_chunk_grid(pts, 2.5f, cfg); }),
              "chunk grid too large: its chunks and point-to-chunk memberships exceed 11059200000 bytes "
              "(1024 per chunk, 128 per membership); use fewer chunks");
}

// Points that each belong to hundreds of chunks make the reconciliation
// pair up hundreds of regions per point: the sum of the squared chunk
// counts is limited to 2^25 (or 729 per point), long before the bookkeeping.
TEST(BuildChunkGrid, PointsInTooManyChunksAtOnceAreRefused) {
    std::vector<Vec3f> pts(1000);
    for (std::size_t i = 0; i < pts.size(); ++i) pts[i] = {static_cast<float>(i) / 1000.0f, 0.0f, 0.0f};
    // Margin 0.09: about 127 chunks per point, 1.6e7 in all.
    EXPECT_EQ(build_chunk_grid(pts, 0.03f, explicit_counts(700)).size(), 700u);
    // About 253 per point: more than 2^25.
    EXPECT_EQ(refusal_of([&] { build_chunk_grid(pts, 0.03f, explicit_counts(1400)); }),
              "chunk grid too large: the overlap margins put points into too many chunks at once (the sum of "
              "their squared chunk counts exceeds 33554432); use fewer chunks");
}

TEST(BuildChunkGrid, NonFiniteRowsLeaveTheGridOfTheFiniteRows) {
    // The box is that of the finite rows: adding rows with infinite or NaN
    // coordinates keeps every finite row in the chunks it had without them.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<Vec3f> finite;
    for (int i = 0; i < 60; ++i) finite.push_back({0.05f * i, 0.03f * (i % 11), 0.01f * (i % 3)});
    std::vector<Vec3f> pts = finite;
    pts.push_back({inf, 0, 0});
    pts.push_back({-inf, 0, 0});
    pts.push_back({0, nan, inf});
    ChunkingConfig automatic;
    automatic.target_points_per_chunk = 25;  // three chunks by the count, with or without the three rows
    for (const ChunkingConfig& cfg : {explicit_counts(3, 2, 2), automatic}) {
        const auto expected = build_chunk_grid(finite, 0.03f, cfg);
        const auto got = build_chunk_grid(pts, 0.03f, cfg);
        ASSERT_GT(expected.size(), 1u);
        std::map<uint64_t, std::vector<uint64_t>> core, members;
        for (const Chunk& c : got) {
            for (uint64_t i : c.core_indices)
                if (i < finite.size()) core[c.cell_id].push_back(i);
            for (uint64_t i : c.point_indices)
                if (i < finite.size()) members[c.cell_id].push_back(i);
        }
        std::set<uint64_t> expected_cells;
        for (const Chunk& c : expected) expected_cells.insert(c.cell_id);
        for (const auto& m : members) EXPECT_TRUE(expected_cells.count(m.first)) << "cell " << m.first;
        for (const Chunk& c : expected) {
            EXPECT_EQ(core[c.cell_id], c.core_indices);
            std::vector<uint64_t> want(c.point_indices.begin(), c.point_indices.end());
            std::vector<uint64_t>& have = members[c.cell_id];
            std::sort(want.begin(), want.end());
            std::sort(have.begin(), have.end());
            EXPECT_EQ(have, want);
        }
    }
}

namespace {

// The grid of a finite cloud in one plain pass, for given counts: padded
// box, cell sizes, core cell and overlap range of every point in index
// order, chunks in cell id order. Cell id -> (core, point set).
std::map<uint64_t, std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> reference_grid(
    const std::vector<Vec3f>& pts, float epsilon, float overlap_factor, const uint64_t g[3]) {
    Vec3f mn{3.4028235e38f, 3.4028235e38f, 3.4028235e38f}, mx{-3.4028235e38f, -3.4028235e38f, -3.4028235e38f};
    for (const Vec3f& p : pts) {
        for (int a = 0; a < 3; ++a) {
            mn[a] = std::min(mn[a], p[a]);
            mx[a] = std::max(mx[a], p[a]);
        }
    }
    float lo[3], s[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] = mn[a] - 0.001f;
        s[a] = ((mx[a] + 0.001f) - lo[a]) / static_cast<float>(g[a]);
    }
    const float m = epsilon * overlap_factor;
    auto cell = [&](float q, int a) {
        return static_cast<uint64_t>(std::max(0.0f, std::min(q, static_cast<float>(g[a] - 1))));
    };
    std::map<uint64_t, std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> out;
    for (uint64_t i = 0; i < pts.size(); ++i) {
        const Vec3f& p = pts[i];
        uint64_t c[3], r0[3], r1[3];
        for (int a = 0; a < 3; ++a) {
            c[a] = cell(std::trunc((p[a] - lo[a]) / s[a]), a);
            r0[a] = cell(std::floor(((p[a] - m) - lo[a]) / s[a]), a);
            r1[a] = cell(std::floor(((p[a] + m) - lo[a]) / s[a]), a);
        }
        out[(c[0] * g[1] + c[1]) * g[2] + c[2]].first.push_back(i);
        for (uint64_t x = r0[0]; x <= r1[0]; ++x)
            for (uint64_t y = r0[1]; y <= r1[1]; ++y)
                for (uint64_t z = r0[2]; z <= r1[2]; ++z) out[(x * g[1] + y) * g[2] + z].second.push_back(i);
    }
    return out;
}

}  // namespace

// Many rows with NaN or infinite coordinates, spread through the cloud:
// every chunk, its cell id, core and point set, is that of the cloud without
// them, in automatic mode too (the chunk count follows the finite rows).
TEST(BuildChunkGrid, ManyNonFiniteRowsLeaveTheGridOfTheCloudWithoutThem) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Vec3f bad[] = {{nan, 0, 0}, {inf, 1, 1}, {-inf, nan, 0}, {0, 0, -inf}, {nan, nan, nan}, {1, inf, -inf}};
    uint32_t state = 11;
    auto uniform = [&state](float hi) {
        state = state * 1664525u + 1013904223u;
        return hi * static_cast<float>(state >> 8) / 16777216.0f;
    };
    std::vector<Vec3f> finite, pts;
    std::vector<uint64_t> row_of;  // row in `pts` of each finite point
    for (int i = 0; pts.size() < 8000; ++i) {
        if (i % 8 < 5) {
            pts.push_back(bad[i % 6]);
        } else {
            finite.push_back({uniform(3.0f), uniform(2.0f), uniform(1.0f)});
            row_of.push_back(pts.size());
            pts.push_back(finite.back());
        }
    }
    ChunkingConfig automatic;
    automatic.target_points_per_chunk = 500;  // 6 chunks by the finite rows, 16 by all rows
    for (const ChunkingConfig& cfg : {automatic, explicit_counts(3, 2, 2), explicit_counts(5)}) {
        const std::vector<Chunk> expected = build_chunk_grid(finite, 0.03f, cfg);
        const std::vector<Chunk> got = build_chunk_grid(pts, 0.03f, cfg);
        ASSERT_GT(expected.size(), 1u);
        // The finite cloud's own grid is the plain one-pass grid.
        uint64_t g[3];
        if (cfg.mode == "explicit") {
            g[0] = cfg.chunk_x, g[1] = cfg.chunk_y, g[2] = cfg.chunk_z;
        } else {
            g[0] = 3, g[1] = 2, g[2] = 1;  // 6 cells over a 3 x 2 x 1 box
        }
        const auto plain = reference_grid(finite, 0.03f, cfg.overlap_factor, g);
        ASSERT_EQ(expected.size(), plain.size());
        auto it = plain.begin();
        for (const Chunk& c : expected) {
            EXPECT_EQ(c.cell_id, it->first);
            EXPECT_EQ(c.core_indices, it->second.first);
            EXPECT_EQ(std::vector<uint64_t>(c.point_indices.begin(), c.point_indices.end()), it->second.second);
            ++it;
        }
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].cell_id, expected[k].cell_id) << k;
            std::vector<uint64_t> core, members;
            for (uint64_t i : expected[k].core_indices) core.push_back(row_of[i]);
            for (uint64_t i : expected[k].point_indices) members.push_back(row_of[i]);
            EXPECT_EQ(got[k].core_indices, core) << k;
            EXPECT_EQ(std::vector<uint64_t>(got[k].point_indices.begin(), got[k].point_indices.end()), members)
                << k;
        }
    }
}
