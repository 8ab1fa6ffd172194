// Connectivity filter: the largest connected part of a set of points, two
// points being connected when their squared distance is below a bound.
#pragma once

#include <cstddef>
#include <vector>

#include "common/kdtree.hpp"
#include "common/point_cloud.hpp"

namespace tolmic {

// Breadth-first search from each not yet visited point of `points`, in
// their order, over radius searches with bound `cluster_radius`. Of
// components of equal size the first found wins; the result lists the
// points in the order the search reached them.
// `tree` indexes `cloud`.
std::vector<std::size_t> largest_inlier_component(const std::vector<std::size_t>& points,
                                                  const cloudseg::PointCloud& cloud, const cloudseg::KDTree& tree,
                                                  float cluster_radius);

}  // namespace tolmic
