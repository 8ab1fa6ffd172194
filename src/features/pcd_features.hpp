// Per-point eigen features: for every row, the eigenvalues (ascending) and
// the smallest eigenvector of the scatter of its radius neighbours about the
// point itself.
#pragma once

#include "common/progress_head.hpp"
#include "common/voxel_hash.hpp"

namespace features {

// The shared voxel grid, under the names this module's code uses.
using cloudseg::BallCells;
using cloudseg::ball_cells;
using cloudseg::key_less;
using cloudseg::neighbor_inds_radius;
using cloudseg::PointRows;
using cloudseg::query_finds_nothing;
using cloudseg::RowSpan;
using cloudseg::squared_distance;
using cloudseg::voxel_key_of;
using cloudseg::VoxelHashIndex;
using cloudseg::VoxelKey;
using cloudseg::VoxelKeyHash;

// Fills `eigenvalues` and `eigenvectors` (3 floats per row each, caller
// allocated for points.count rows). `index` must fit `points`. With a
// progress head, it is reset to points.count first, `done` advances in steps
// of 64 computed rows and once more at the end, and once the cancel flag is
// seen the remaining rows are skipped and left as the caller filled them.
// Rows may be computed out of input order, but the flag is only obeyed
// where the computed rows are exactly the first `done` rows of the input.
void compute_pcd_features(const VoxelHashIndex& index, const PointRows& points, float radius, float voxel_size,
                          cloudseg::ProgressHead* progress, float* eigenvalues, float* eigenvectors);

}  // namespace features
