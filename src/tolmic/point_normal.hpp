// Per-point normals from the scatter of each point's radius neighbours about
// the point itself. Unlike a bare eigenvector, the result is checked: a
// solver failure or a vanishing vector keeps (0, 0, 1), and the vector is
// divided by its norm. No orientation.
#pragma once

#include <cstddef>

#include "common/kdtree.hpp"
#include "common/point_cloud.hpp"

namespace tolmic {

// Normal of point `p` from a radius search with bound `epsilon` (compared
// with squared distances). `scratch` holds the search results.
cloudseg::Vec3f estimate_point_normal(const cloudseg::PointCloud& cloud, const cloudseg::KDTree& tree,
                                      std::size_t p, float epsilon, cloudseg::Neighbors& scratch);

// Fills `cloud.normals` with one estimate per point, in index order.
void estimate_normals(cloudseg::PointCloud& cloud, const cloudseg::KDTree& tree, float epsilon);

}  // namespace tolmic
