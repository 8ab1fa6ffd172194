// Reconciliation of the chunks' regions: gathered under global ids, labelled
// from each point's own (core) chunk, regions of different chunks that share
// points and are coplanar merged by union-find, renumbered, rebuilt from the
// labels and refit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"
#include "sarvel/chunk_grid.hpp"
#include "sarvel/chunk_worker.hpp"
#include "sarvel/region.hpp"

namespace sarvel {

struct MergeConfig {
    bool enabled = true;
    float angle_deg = 5.0f;        // within [0, 90]
    float distance_factor = 3.0f;  // the merge uses max(value, 0) * epsilon
};

// Per point, the global ids of the regions whose chunk maps the point to
// them (core and overlap points alike), stored flat: the ids of point p are
// ids[offsets[p] .. offsets[p + 1]).
struct ClaimLists {
    std::vector<std::size_t> offsets;
    std::vector<uint64_t> ids;
};

// Moves every chunk's regions, in chunk order, into `pre_merge` (a region's
// position there is its global id), fills `claims` and writes the label of
// every core point (-1 when its chunk left it unassigned). A point in no
// chunk (a row with a non-finite coordinate) has no claims and keeps the -1
// it came with. Returns the number of pre-merge regions.
std::size_t gather_chunk_regions(const std::vector<Chunk>& chunks, std::vector<ChunkResult>& results,
                                 std::vector<int32_t>& labels, std::vector<Region>& pre_merge, ClaimLists& claims);

// Merges (when enabled), renumbers, rewrites `labels`, and returns the
// post-merge regions, every one refit from its core-labelled members.
std::vector<Region> reconcile_regions(const std::vector<Region>& pre_merge, const ClaimLists& claims,
                                      std::vector<int32_t>& labels, const MergeConfig& cfg, float epsilon,
                                      const std::vector<cloudseg::Vec3f>& points);

}  // namespace sarvel
