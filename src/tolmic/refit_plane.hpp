// Least-squares plane through a point set: centroid, unit normal (the
// eigenvector of the smallest eigenvalue of the scatter about the centroid,
// unoriented) and offset d with normal . x + d = 0.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "common/point_cloud.hpp"

namespace tolmic {

struct FittedPlane {
    cloudseg::Vec3f centroid;
    cloudseg::Vec3f normal;
    float d;
};

// Empty when the eigen solver fails or its vector is shorter than 1e-8.
// `members` must not be empty.
std::optional<FittedPlane> refit_plane(const std::vector<std::size_t>& members,
                                       const std::vector<cloudseg::Vec3f>& points);

}  // namespace tolmic
