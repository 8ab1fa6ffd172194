// The chunk grid of the whole-cloud segmentation: the padded bounding box
// divided into cells; each point belongs to the core of its own cell and to
// the point set of every cell within an overlap margin of it.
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
// cell count reaches ceil(n_points / target_points_per_chunk)).
void chunk_counts(const ChunkingConfig& cfg, std::size_t n_points, const cloudseg::Vec3f& extent, uint64_t counts[3]);

// The chunk list, sorted by cell id; empty for an empty cloud. Raises
// std::runtime_error, before the grid is allocated, when the explicit counts
// multiply beyond 64 bits or when its chunks and memberships would exceed
// the grid's bookkeeping limit (16 per chunk plus 1 per membership, at most
// 2^21 or twice the point count, whichever is larger), or when the points
// would belong to so many chunks each that the sum of the squared counts
// exceeds 2^25 or 32 per point, whichever is larger.
std::vector<Chunk> build_chunk_grid(const std::vector<cloudseg::Vec3f>& points, float epsilon,
                                    const ChunkingConfig& cfg);

}  // namespace sarvel
