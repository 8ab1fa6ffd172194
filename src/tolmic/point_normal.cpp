/*
 * Estimates an unoriented normal for each point from its epsilon-radius neighbours.
 * estimate_normals walks the points in index order with one reused result buffer, and
 * estimate_point_normal forms the 3x3 scatter of neighbour offsets about the query point and takes
 * the eigenvector of the smallest eigenvalue.
 */
#include "tolmic/point_normal.hpp"

#include <cmath>

#include <Eigen/Dense>

namespace tolmic {

cloudseg::Vec3f estimate_point_normal(const cloudseg::PointCloud& cloud, const cloudseg::KDTree& tree,
                                      std::size_t p, float epsilon, cloudseg::Neighbors& scratch) {
    const cloudseg::Vec3f fallback = {0.0f, 0.0f, 1.0f};
    const cloudseg::Vec3f& q = cloud.points[p];
    cloudseg::radius_search(tree, q.data(), epsilon, 0.0f, false, scratch);
    const std::size_t k = scratch.size();
    // Fewer than three results, the query itself included, cannot span a plane, so (0, 0, 1) is
    // returned.
    if (k < 3) return fallback;

    // Rows are (neighbour - query), in result order; the query's own zero
    // row included.
    Eigen::Matrix<float, Eigen::Dynamic, 3> d(static_cast<Eigen::Index>(k), 3);
    for (std::size_t r = 0; r < k; ++r) {
        const cloudseg::Vec3f& x = cloud.points[scratch[r].first];
        const auto row = static_cast<Eigen::Index>(r);
        d(row, 0) = x[0] - q[0];
        d(row, 1) = x[1] - q[1];
        d(row, 2) = x[2] - q[2];
    }
    // Offsets are taken about the query point, not about the neighbours' mean, so this is not a
    // centred covariance.
    const Eigen::Matrix3f s = d.transpose() * d;
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
    solver.compute(s);
    if (solver.info() != Eigen::Success) return fallback;

    // Eigen's self-adjoint solver sorts eigenvalues in ascending order, so column 0 belongs to the
    // smallest.
    const Eigen::Vector3f v = solver.eigenvectors().col(0);
    const float norm = std::sqrt((v.y() * v.y() + v.z() * v.z()) + v.x() * v.x());
    if (1e-8f > norm) return fallback;
    return {v.x() / norm, v.y() / norm, v.z() / norm};
}

void estimate_normals(cloudseg::PointCloud& cloud, const cloudseg::KDTree& tree, float epsilon) {
    const std::size_t n = cloud.points.size();
    // The vector has n entries, each (0, 0, 1), before any estimate is written.
    cloud.normals.assign(n, cloudseg::Vec3f{0.0f, 0.0f, 1.0f});
    cloudseg::Neighbors scratch;
    for (std::size_t i = 0; i < n; ++i) {
        cloud.normals[i] = estimate_point_normal(cloud, tree, i, epsilon, scratch);
    }
}

}  // namespace tolmic
