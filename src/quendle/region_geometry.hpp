// Per-region plane geometry: centroid, unit normal, covariance eigenvalues
// and planarity, all in float32, and whether the geometry is usable.
#pragma once

#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"

namespace quendle {

struct RegionGeometry {
    int32_t label = 0;
    uint64_t count = 0;  // finite members
    cloudseg::Vec3f centroid{0.0f, 0.0f, 0.0f};
    cloudseg::Vec3f normal{0.0f, 0.0f, 1.0f};
    cloudseg::Vec3f eigenvalues{0.0f, 0.0f, 0.0f};  // ascending
    float planarity = 0.0f;                           // 1 - l0 / (l0 + l1 + l2), guarded
    bool valid = false;
};

// `members` is non-empty and indexes `points`. Only the members whose three
// coordinates are finite count; a region without one keeps the defaults
// (count 0, not valid).
RegionGeometry compute_region_geometry(const std::vector<cloudseg::Vec3f>& points, int32_t label,
                                       const std::vector<uint64_t>& members);

// Whether a region counts as planar (the form used for `num_planar_regions`).
inline bool region_is_planar(const RegionGeometry& g, int32_t min_region_size, float planarity_threshold) {
    return g.valid && static_cast<int64_t>(g.count) >= min_region_size && g.planarity >= planarity_threshold;
}

// The same predicate written as rejections (the form of the merge test). The
// two agree for every threshold that is a number; with a NaN threshold this
// form rejects nothing on planarity, while region_is_planar accepts nothing.
inline bool region_is_planar_rejects(const RegionGeometry& g, int32_t min_region_size, float planarity_threshold) {
    return !g.valid || min_region_size > static_cast<int64_t>(g.count) || planarity_threshold > g.planarity;
}

}  // namespace quendle
