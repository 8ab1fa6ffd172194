// Leftover reassignment: points in no region join the neighbouring region
// whose plane passes closest to them. Local mode runs in a chunk worker on
// its own result; global mode runs once over the whole cloud, writes the
// labels and gives what is still left labels of its own voxel components.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/kdtree.hpp"
#include "common/point_cloud.hpp"
#include "sarvel/index_set.hpp"
#include "sarvel/params.hpp"
#include "sarvel/region.hpp"

namespace sarvel {

// Expects every key of `region_map` to be a member of the region it names
// and `unassigned` to be disjoint from the keys. An assigned point leaves
// `unassigned`, joins the region's members, is mapped to it and, when
// `labels` is given, gets the region index as its label. A point with a
// non-finite coordinate stays in `unassigned` and keeps its label.
void reassign_leftover_points(const cloudseg::PointCloud& cloud, const cloudseg::KDTree& tree,
                              IndexMap<std::size_t>& region_map, IndexSet& unassigned, std::vector<Region>& regions,
                              const SarvelParams& params, std::vector<int32_t>* labels, bool global_mode);

// The region that scores best for point `pp` among its neighbours `nb` (sorted
// search result) that belong to a region: score = squared distance / e1 +
// plane distance / e2, lowest first, the first of equal scores kept. Shared
// by the in-chunk and the global point passes, which differ only in how
// they compare the plane distance with their limit.
struct ScoredRegion {
    bool found = false;
    std::size_t region = 0;
    float plane_distance = 0.0f;
};

ScoredRegion best_scoring_region(const cloudseg::Vec3f& pp, const cloudseg::Neighbors& nb,
                                 const IndexMap<std::size_t>& point_region, const std::vector<Region>& regions,
                                 float e1, float e2);

}  // namespace sarvel
