#include "sarvel/chunk_grid.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "sarvel/parallel_parts.hpp"

namespace sarvel {
namespace {

using cloudseg::Vec3f;

constexpr float kLargestFloat = 3.4028235e38f;

// Bookkeeping a grid may take, counted in memberships: one unit per
// (point, chunk) membership and kChunkUnits per chunk (its records in the
// grid, the results and the progress object weigh about as much as that
// many memberships). A grid may take kGridUnits, or two units per point
// when that is more, so chunking never more than about doubles what a
// large cloud's run holds anyway.
constexpr uint64_t kChunkUnits = 16;
constexpr uint64_t kGridUnits = uint64_t{1} << 21;

// The reconciliation pairs up the regions that claim a point, so its work
// grows with the square of the chunks a point belongs to: the sum of those
// squares may reach kOverlapSquares, or kOverlapSquaresPerPoint per point
// when that is more.
constexpr uint64_t kOverlapSquares = uint64_t{1} << 25;
constexpr uint64_t kOverlapSquaresPerPoint = 32;

// Smallest share of the points worth binning on a thread of its own.
constexpr std::size_t kPointsPerPart = 200000;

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

std::vector<Chunk> build_chunk_grid(const std::vector<Vec3f>& points, float epsilon, const ChunkingConfig& cfg) {
    std::vector<Chunk> chunks;
    const std::size_t n = points.size();
    if (n == 0) return chunks;

    Vec3f mn{kLargestFloat, kLargestFloat, kLargestFloat};
    Vec3f mx{-kLargestFloat, -kLargestFloat, -kLargestFloat};
    // The box of the finite points: an infinite extent would put every
    // point in one cell. A non-finite coordinate is clamped into the first
    // (NaN, -inf) or last (+inf) cell of its axis.
    for (const Vec3f& p : points) {
        if (!cloudseg::is_finite_row(p)) continue;
        for (int a = 0; a < 3; ++a) {
            if (p[a] < mn[a]) mn[a] = p[a];
            if (p[a] > mx[a]) mx[a] = p[a];
        }
    }
    Vec3f lo, extent;
    for (int a = 0; a < 3; ++a) {
        lo[a] = mn[a] - 0.001f;
        const float hi = mx[a] + 0.001f;
        extent[a] = hi - lo[a];
    }

    uint64_t g[3];
    chunk_counts(cfg, n, extent, g);
    uint64_t gyz = 0, cells = 0;
    if (multiply_overflows(g[1], g[2], gyz) || multiply_overflows(g[0], gyz, cells)) {
        throw std::runtime_error("chunk grid too large: chunk_x * chunk_y * chunk_z does not fit in 64 bits");
    }

    float s[3];
    for (int a = 0; a < 3; ++a) s[a] = extent[a] / static_cast<float>(g[a]);
    const float margin = epsilon * cfg.overlap_factor;

    // Core cell and overlap range of one point.
    auto core_cell = [&](const Vec3f& p, uint64_t c[3]) {
        for (int a = 0; a < 3; ++a) c[a] = clamp_cell(std::trunc((p[a] - lo[a]) / s[a]), g[a]);
    };
    auto overlap_range = [&](const Vec3f& p, uint64_t r0[3], uint64_t r1[3]) {
        for (int a = 0; a < 3; ++a) {
            r0[a] = clamp_cell(std::floor(((p[a] - margin) - lo[a]) / s[a]), g[a]);
            r1[a] = clamp_cell(std::floor(((p[a] + margin) - lo[a]) / s[a]), g[a]);
        }
    };

    // Before anything is allocated: how many (point, cell) memberships the
    // overlap ranges ask for, and at most how many chunks they can reach. A
    // grid of a huge number of cells, or a margin spanning many tiny ones,
    // is refused here instead of exhausting memory cell by cell.
    const uint64_t limit = std::max<uint64_t>(kGridUnits, 2 * static_cast<uint64_t>(n));
    auto refuse = [limit] {
        throw std::runtime_error("chunk grid too large: its chunks and point-to-chunk memberships exceed " +
                                 std::to_string(limit) + " entries (" + std::to_string(kChunkUnits) +
                                 " per chunk, 1 per membership); use fewer chunks");
    };
    const uint64_t square_limit = std::max<uint64_t>(kOverlapSquares, kOverlapSquaresPerPoint * n);
    uint64_t memberships = 0, squares = 0;
    for (const Vec3f& p : points) {
        uint64_t r0[3], r1[3];
        overlap_range(p, r0, r1);
        uint64_t volume = 1;
        bool overflow = false;
        for (int a = 0; a < 3 && !overflow; ++a) {
            const uint64_t len = r1[a] >= r0[a] ? r1[a] - r0[a] + 1 : 0;
            overflow = multiply_overflows(volume, len, volume);
        }
        if (overflow || volume > limit - memberships) refuse();
        memberships += volume;
        uint64_t square = 0;
        if (multiply_overflows(volume, volume, square) || square > square_limit - squares) {
            throw std::runtime_error(
                "chunk grid too large: the overlap margins put points into too many chunks at once (the sum of "
                "their squared chunk counts exceeds " +
                std::to_string(square_limit) + "); use fewer chunks");
        }
        squares += square;
    }
    // Every chunk holds at least one membership.
    const uint64_t max_chunks = std::min(cells, memberships);
    if (max_chunks > (limit - memberships) / kChunkUnits) refuse();

    // Binning. Each part bins a contiguous range of points, in index order,
    // into lists of its own; the chunks then take their lists part after
    // part, so every chunk holds its points in ascending index order, as one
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
    const std::size_t parts = parts_for(n, kPointsPerPart);
    std::vector<Bins> bins(parts);
    run_parts(parts, [&](std::size_t part) {
        Bins& b = bins[part];
        // Never reserved beyond what the points can occupy: a huge sparse
        // grid does not allocate its empty cells.
        b.slot_of_cell.reserve(static_cast<std::size_t>(max_chunks / parts));
        for (std::size_t i = part * n / parts; i < (part + 1) * n / parts; ++i) {
            const Vec3f& p = points[i];
            uint64_t c[3];
            core_cell(p, c);
            b.core[b.slot((c[0] * g[1] + c[1]) * g[2] + c[2])].push_back(i);
            uint64_t r0[3], r1[3];
            overlap_range(p, r0, r1);
            for (uint64_t ix = r0[0]; ix <= r1[0]; ++ix)
                for (uint64_t iy = r0[1]; iy <= r1[1]; ++iy)
                    for (uint64_t iz = r0[2]; iz <= r1[2]; ++iz)
                        b.members[b.slot((ix * g[1] + iy) * g[2] + iz)].push_back(i);
        }
    });

    // One chunk per cell that any part reached.
    std::unordered_set<uint64_t> seen;
    for (const Bins& b : bins) {
        for (const auto& cell : b.slot_of_cell) {
            if (seen.insert(cell.first).second) {
                chunks.emplace_back();
                chunks.back().cell_id = cell.first;
            }
        }
    }
    std::atomic<std::size_t> next_chunk{0};
    run_parts(parts, [&](std::size_t) {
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

    std::sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) { return a.cell_id < b.cell_id; });
    return chunks;
}

}  // namespace sarvel
