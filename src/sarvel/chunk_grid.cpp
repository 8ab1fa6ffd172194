#include "sarvel/chunk_grid.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "sarvel/parallel_shares.hpp"

namespace sarvel {
namespace {

using cloudseg::Vec3f;

// What a grid that is not wide may take. Its bookkeeping is counted in
// bytes: about 1 KiB per chunk (its record, its result and progress slots,
// the sets a one-point chunk allocates) and 128 bytes per (point, chunk)
// membership (the chunk's point set, the binning, the worker's sets and
// normals, its result, the reconciliation's claims). It may reach
// kGridBytes, or what a wide grid may take per point (at most 3 cells per
// axis, 27 memberships) when that is more, so only a grid whose bookkeeping
// would exhaust a machine's memory is refused.
constexpr uint64_t kBytesPerChunk = 1024;
constexpr uint64_t kBytesPerMembership = 128;
constexpr uint64_t kGridBytes = uint64_t{1} << 32;
constexpr uint64_t kWideMembershipsPerPoint = 27;

// The reconciliation pairs up the regions that claim a point, so its work
// grows with the square of the chunks a point belongs to (and the pairs
// hash poorly when one region meets hundreds of others): the sum of those
// squares may reach kOverlapSquares, or a wide grid's 27 * 27 per point
// when that is more.
constexpr uint64_t kOverlapSquares = uint64_t{1} << 25;
constexpr uint64_t kOverlapSquaresPerPoint = kWideMembershipsPerPoint * kWideMembershipsPerPoint;

// Smallest share of the points worth binning on a thread of its own.
constexpr std::size_t kPointsPerShare = 200000;

// A cell quotient (already truncated or floored) as a cell index within
// [0, g - 1]; NaN gives 0. Defined for any float, also beyond 2^31.
uint64_t clamp_cell(float q, uint64_t g) {
    if (!(q > 0.0f)) return 0;
    const double last = static_cast<double>(g - 1);
    if (static_cast<double>(q) >= last) return g - 1;
    return static_cast<uint64_t>(q);
}

bool multiply_overflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }

}  // namespace

void chunk_counts(const ChunkingConfig& cfg, std::size_t n_points, const Vec3f& extent, uint64_t counts[3]) {
    counts[0] = counts[1] = counts[2] = 1;
    if (!cfg.enabled) return;
    if (cfg.mode == "explicit") {
        counts[0] = cfg.chunk_x;
        counts[1] = cfg.chunk_y;
        counts[2] = cfg.chunk_z;
        return;
    }
    const double t = std::ceil(static_cast<double>(n_points) / static_cast<double>(cfg.target_points_per_chunk));
    const uint64_t target = static_cast<uint64_t>(t);  // 0 <= t <= n_points
    if (target < 2) return;
    float e[3];
    for (int a = 0; a < 3; ++a) e[a] = std::max(extent[a], 0.001f);
    for (;;) {
        const float cx = e[0] / static_cast<float>(counts[0]);
        const float cy = e[1] / static_cast<float>(counts[1]);
        const float cz = e[2] / static_cast<float>(counts[2]);
        int axis = 0;
        if (cy > cx) axis = 1;
        if (cz > std::max(cx, cy)) axis = 2;
        ++counts[axis];
        if (counts[0] * counts[1] * counts[2] >= target) return;
    }
}

namespace {

// Box, counts, cell sizes and margin of one grid, over the finite points.
struct Geometry {
    std::size_t finite = 0;
    Vec3f lo{0.0f, 0.0f, 0.0f};
    uint64_t g[3] = {1, 1, 1};
    uint64_t cells = 1;
    float s[3] = {1.0f, 1.0f, 1.0f};
    float margin = 0.0f;

    // Core cell and overlap range of one finite point.
    void core_cell(const Vec3f& p, uint64_t c[3]) const {
        for (int a = 0; a < 3; ++a) c[a] = clamp_cell(std::trunc((p[a] - lo[a]) / s[a]), g[a]);
    }
    void overlap_range(const Vec3f& p, uint64_t r0[3], uint64_t r1[3]) const {
        for (int a = 0; a < 3; ++a) {
            r0[a] = clamp_cell(std::floor(((p[a] - margin) - lo[a]) / s[a]), g[a]);
            r1[a] = clamp_cell(std::floor(((p[a] + margin) - lo[a]) / s[a]), g[a]);
        }
    }
};

Geometry grid_geometry(const std::vector<Vec3f>& points, float epsilon, const ChunkingConfig& cfg) {
    Geometry geo;
    // The box of the finite points; the others take no part in the grid.
    const cloudseg::Bounds box = cloudseg::finite_bounds(points);
    geo.finite = box.rows;
    const Vec3f& mn = box.lo;
    const Vec3f& mx = box.hi;
    if (geo.finite == 0) return geo;
    Vec3f extent;
    for (int a = 0; a < 3; ++a) {
        geo.lo[a] = mn[a] - 0.001f;
        const float hi = mx[a] + 0.001f;
        extent[a] = hi - geo.lo[a];
    }

    chunk_counts(cfg, geo.finite, extent, geo.g);
    uint64_t gyz = 0;
    if (multiply_overflows(geo.g[1], geo.g[2], gyz) || multiply_overflows(geo.g[0], gyz, geo.cells)) {
        throw std::runtime_error("chunk grid too large: chunk_x * chunk_y * chunk_z does not fit in 64 bits");
    }
    for (int a = 0; a < 3; ++a) geo.s[a] = extent[a] / static_cast<float>(geo.g[a]);
    geo.margin = epsilon * cfg.overlap_factor;
    return geo;
}

ChunkGridDemand grid_demand(const std::vector<Vec3f>& points, const Geometry& geo) {
    ChunkGridDemand d;
    if (geo.finite == 0) return d;
    // Cells at least as wide as the margin on every split axis put a point
    // into at most 3 cells per axis: such a grid is never refused.
    for (int a = 0; a < 3; ++a) {
        if (geo.g[a] > 1 && !(geo.s[a] >= geo.margin)) d.wide = false;
    }
    const uint64_t finite = geo.finite;
    const uint64_t byte_limit = std::max(kGridBytes, kBytesPerMembership * kWideMembershipsPerPoint * finite);
    const uint64_t square_limit = std::max(kOverlapSquares, kOverlapSquaresPerPoint * finite);
    auto refuse = [byte_limit] {
        throw std::runtime_error("chunk grid too large: its chunks and point-to-chunk memberships exceed " +
                                 std::to_string(byte_limit) + " bytes (" + std::to_string(kBytesPerChunk) +
                                 " per chunk, " + std::to_string(kBytesPerMembership) +
                                 " per membership); use fewer chunks");
    };
    // Before anything is allocated: how many (point, cell) memberships the
    // overlap ranges ask for, and at most how many chunks they can reach. A
    // fine grid of a huge number of cells, or a margin spanning many tiny
    // ones, is refused here instead of exhausting memory cell by cell.
    for (const Vec3f& p : points) {
        if (!cloudseg::is_finite_row(p)) continue;
        uint64_t r0[3], r1[3];
        geo.overlap_range(p, r0, r1);
        uint64_t volume = 1;
        bool overflow = false;
        for (int a = 0; a < 3 && !overflow; ++a) {
            const uint64_t len = r1[a] >= r0[a] ? r1[a] - r0[a] + 1 : 0;
            overflow = multiply_overflows(volume, len, volume);
        }
        uint64_t square = 0;
        overflow = overflow || multiply_overflows(volume, volume, square);
        if (overflow) refuse();
        if (!d.wide) {
            if (volume > (byte_limit - kBytesPerMembership * d.memberships) / kBytesPerMembership) refuse();
            if (square > square_limit - d.squares) {
                throw std::runtime_error(
                    "chunk grid too large: the overlap margins put points into too many chunks at once (the sum "
                    "of their squared chunk counts exceeds " +
                    std::to_string(square_limit) + "); use fewer chunks");
            }
        }
        // A wide grid puts a point into 3 cells per axis at most (a few
        // more only where float rounding widens a range): its sums stay far
        // below 2^64.
        if (__builtin_add_overflow(d.memberships, volume, &d.memberships) ||
            __builtin_add_overflow(d.squares, square, &d.squares)) {
            refuse();
        }
    }
    d.max_chunks = std::min(geo.cells, d.memberships);
    if (!d.wide && d.max_chunks > (byte_limit - kBytesPerMembership * d.memberships) / kBytesPerChunk) refuse();
    return d;
}

}  // namespace

ChunkGridDemand check_chunk_grid(const std::vector<Vec3f>& points, float epsilon, const ChunkingConfig& cfg) {
    return grid_demand(points, grid_geometry(points, epsilon, cfg));
}

std::vector<Chunk> build_chunk_grid(const std::vector<Vec3f>& points, float epsilon, const ChunkingConfig& cfg) {
    std::vector<Chunk> chunks;
    const std::size_t n = points.size();
    const Geometry geo = grid_geometry(points, epsilon, cfg);
    if (geo.finite == 0) return chunks;  // no finite point (or none at all): no chunk
    const uint64_t max_chunks = grid_demand(points, geo).max_chunks;
    const uint64_t* g = geo.g;

    // Binning. Each share bins a contiguous range of points, in index order,
    // into lists of its own; the chunks then take their lists share after
    // share, so every chunk holds its points in ascending index order, as one
    // pass over all points would give them.
    struct Bins {
        std::unordered_map<uint64_t, std::size_t> slot_of_cell;
        std::vector<std::vector<uint64_t>> core, members;

        std::size_t slot(uint64_t id) {
            const auto it = slot_of_cell.emplace(id, core.size());
            if (it.second) {
                core.emplace_back();
                members.emplace_back();
            }
            return it.first->second;
        }
    };
    const std::size_t shares = shares_for(n, kPointsPerShare);
    std::vector<Bins> bins(shares);
    run_shares(shares, [&](std::size_t share) {
        Bins& b = bins[share];
        // Never reserved beyond what the points can occupy: a huge sparse
        // grid does not allocate its empty cells.
        b.slot_of_cell.reserve(static_cast<std::size_t>(max_chunks / shares));
        for (std::size_t i = share * n / shares; i < (share + 1) * n / shares; ++i) {
            const Vec3f& p = points[i];
            if (!cloudseg::is_finite_row(p)) continue;
            uint64_t c[3];
            geo.core_cell(p, c);
            b.core[b.slot((c[0] * g[1] + c[1]) * g[2] + c[2])].push_back(i);
            uint64_t r0[3], r1[3];
            geo.overlap_range(p, r0, r1);
            for (uint64_t ix = r0[0]; ix <= r1[0]; ++ix)
                for (uint64_t iy = r0[1]; iy <= r1[1]; ++iy)
                    for (uint64_t iz = r0[2]; iz <= r1[2]; ++iz)
                        b.members[b.slot((ix * g[1] + iy) * g[2] + iz)].push_back(i);
        }
    });

    // One chunk per cell that any share reached, in cell id order.
    std::vector<uint64_t> ids;
    for (const Bins& b : bins) {
        for (const auto& cell : b.slot_of_cell) ids.push_back(cell.first);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    chunks.resize(ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k) chunks[k].cell_id = ids[k];
    std::vector<uint64_t>().swap(ids);
    std::atomic<std::size_t> next_chunk{0};
    run_shares(shares, [&](std::size_t) {
        for (std::size_t k = next_chunk++; k < chunks.size(); k = next_chunk++) {
            Chunk& chunk = chunks[k];
            std::size_t n_core = 0, n_members = 0;
            for (const Bins& b : bins) {
                const auto it = b.slot_of_cell.find(chunk.cell_id);
                if (it == b.slot_of_cell.end()) continue;
                n_core += b.core[it->second].size();
                n_members += b.members[it->second].size();
            }
            chunk.core_indices.reserve(n_core);
            chunk.point_indices.reserve(n_members);
            for (const Bins& b : bins) {
                const auto it = b.slot_of_cell.find(chunk.cell_id);
                if (it == b.slot_of_cell.end()) continue;
                const std::vector<uint64_t>& core = b.core[it->second];
                chunk.core_indices.insert(chunk.core_indices.end(), core.begin(), core.end());
                for (uint64_t i : b.members[it->second]) chunk.point_indices.insert(i);
            }
        }
    });

    return chunks;
}

}  // namespace sarvel
