// The chunk grid of the whole-cloud segmentation: the padded bounding box
// divided into cells; each finite point belongs to the core of its own cell
// and to the point set of every cell within an overlap margin of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/point_cloud.hpp"
#include "sarvel/index_set.hpp"

namespace sarvel {

struct Chunk {
    uint64_t cell_id = 0;                // (ix * gy + iy) * gz + iz
    std::vector<uint64_t> core_indices;  // points whose own cell this is, ascending
    IndexSet point_indices;              // core points and every point whose margin reaches the cell
};

struct ChunkingConfig {
    bool enabled = true;
    std::string mode = "auto";  // "explicit" selects chunk_x, chunk_y, chunk_z
    uint64_t target_points_per_chunk = 250000;
    uint64_t chunk_x = 1, chunk_y = 1, chunk_z = 1;
    float overlap_factor = 3.0f;  // margin = epsilon * overlap_factor
};

// Grid counts per axis for `n_points` points whose padded extent is
// `extent` (automatic mode grows the axis with the longest cells until the
// cell count reaches ceil(n_points / target_points_per_chunk)). The grid
// passes the number of finite points.
void chunk_counts(const ChunkingConfig& cfg, std::size_t n_points, const cloudseg::Vec3f& extent, uint64_t counts[3]);

// What a grid asks for, counted over the finite points before anything is
// allocated.
struct ChunkGridDemand {
    uint64_t memberships = 0;  // (point, cell) pairs of the points' overlap ranges
    uint64_t max_chunks = 0;   // min(cell count, memberships): every chunk holds a membership
    uint64_t squares = 0;      // sum over the points of their squared cell counts
    bool wide = true;          // cells at least as wide as the margin on every axis of more than one cell
};

// The demand of the grid that build_chunk_grid would build, raising its
// errors: std::runtime_error when the explicit counts multiply beyond 64
// bits, or when a grid that is not wide would take too much. Its bookkeeping
// is counted as 1024 bytes per chunk and 128 per membership (the grid, the
// workers' sets, normals and results, the reconciliation's claims) and may
// reach 2^32 bytes, or 27 memberships' worth (3456 bytes) per finite point
// when that is more; the sum of the squared cell counts (the pairing work of
// the reconciliation) may reach 2^25, or 729 per finite point when that is
// more. A wide grid is never refused: a point then lies in at most 3 cells
// per axis.
ChunkGridDemand check_chunk_grid(const std::vector<cloudseg::Vec3f>& points, float epsilon,
                                 const ChunkingConfig& cfg);

// The chunk list, sorted by cell id; empty for a cloud without finite
// points. A point with a non-finite coordinate belongs to no chunk, and the
// grid (box, counts, chunks) is that of the cloud without such points.
// Raises the errors of check_chunk_grid before the grid is allocated.
std::vector<Chunk> build_chunk_grid(const std::vector<cloudseg::Vec3f>& points, float epsilon,
                                    const ChunkingConfig& cfg);

}  // namespace sarvel
