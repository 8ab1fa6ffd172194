// The merge core: joins labelled regions that touch, are both planar, have
// nearly parallel normals and lie in nearly the same plane, and numbers the
// resulting groups compactly by their first point. Points with a non-finite
// coordinate take part in nothing but keep their region's group label.
// Plain C++, no Python.
#pragma once

#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"
#include "quendle/merge_params.hpp"
#include "quendle/progress.hpp"

namespace quendle {

struct MergeResult {
    std::vector<int32_t> labels;
    int32_t num_points = 0;
    int32_t num_input_regions = 0;
    int32_t num_planar_regions = 0;
    int32_t num_adjacency_pairs = 0;
    int32_t num_merge_candidates = 0;
    int32_t num_output_regions = 0;
    double elapsed_seconds = 0.0;
    bool cancelled = false;
};

// `labels` holds one label per point (negative: no region). With a progress
// object the run reports its stages and stops at a stop request seen at one
// of its polls; a stopped run returns the input labels unchanged. Throws
// std::runtime_error when the two lengths differ.
MergeResult merge_planar_regions_impl(const std::vector<cloudseg::Vec3f>& points, const std::vector<int32_t>& labels,
                                      const MergeParams& params, QuendleProgressState* progress);

}  // namespace quendle
