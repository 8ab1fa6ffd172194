// Plane fit of a region and the normal estimate of one point. Both take the
// eigenvector of the smallest eigenvalue of an unnormalised float32 scatter
// matrix from Eigen's iterative self-adjoint solver, unoriented and with the
// solver's status unchecked.
#pragma once

#include <cstdint>
#include <vector>

#include "common/kdtree.hpp"
#include "common/point_cloud.hpp"
#include "sarvel/region.hpp"

namespace sarvel {

// Overwrites `region.plane` with the centroid of its members and the normal
// of their scatter about the centroid. No members: centroid (0, 0, 0),
// normal (0, 0, 1).
void refit_region_plane(Region& region, const std::vector<Vec3f>& points);

// The buffers of the normal estimates, owned by the thread that makes them
// and reused from one point to the next.
struct NormalScratch {
    cloudseg::Neighbors neighbors;
    std::vector<float> diff;
};

// Normal of point `p` from the scatter of its radius neighbours (bound
// `epsilon`, exact search, `p` itself included) about `p` itself. Fewer than
// three neighbours give (0, 0, 1).
Vec3f estimate_point_normal(const cloudseg::PointCloud& cloud, const cloudseg::KDTree& tree, uint64_t p,
                            float epsilon, NormalScratch& scratch);

}  // namespace sarvel
