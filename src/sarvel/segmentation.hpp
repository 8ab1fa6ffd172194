// Stages 2 to 5 of the whole-cloud segmentation, on the calling thread with
// the interpreter lock released: the chunk grid, the chunk workers on at
// most one thread per core, reconciliation and the global leftover
// reassignment, each announced on standard output.
#pragma once

#include <cstdint>
#include <vector>

#include "common/kdtree.hpp"
#include "common/point_cloud.hpp"
#include "sarvel/chunk_grid.hpp"
#include "sarvel/params.hpp"
#include "sarvel/progress.hpp"
#include "sarvel/reconciliation.hpp"

namespace sarvel {

struct SegmentationSettings {
    ChunkingConfig chunking;
    MergeConfig merge;
    bool local_reassign = true;
    bool global_reassign = true;
};

struct SegmentationCounts {
    uint64_t num_chunks = 0;
    uint64_t num_regions_pre_merge = 0;
    uint64_t num_regions_post_merge = 0;
    uint64_t num_unassigned = 0;
};

// Fills `labels` (N entries of -1 on entry). `cloud.normals` holds the
// provided normals unless `compute_normals`. `progress` may be null.
SegmentationCounts run_segmentation(const cloudseg::PointCloud& cloud, const cloudseg::KDTree& tree,
                                    const SarvelParams& params, const SegmentationSettings& settings,
                                    bool compute_normals, ProgressState* progress, std::vector<int32_t>& labels);

}  // namespace sarvel
