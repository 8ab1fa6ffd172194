/*
 * Fits a least-squares plane to the chosen points. Their mean is the centroid, the 3x3 scatter of
 * offsets about it goes to a self-adjoint eigen solver, and the normalised eigenvector of the
 * smallest eigenvalue is the normal.
 */
#include "tolmic/refit_plane.hpp"

#include <cmath>

#include <Eigen/Dense>

namespace tolmic {

std::optional<FittedPlane> refit_plane(const std::vector<std::size_t>& members,
                                       const std::vector<cloudseg::Vec3f>& points) {
    const std::size_t n = members.size();
    // An empty set yields no plane instead of dividing by zero.
    if (n == 0) return std::nullopt;

    float sx = 0.0f, sy = 0.0f, sz = 0.0f;
    for (std::size_t i : members) {
        sx += points[i][0];
        sy += points[i][1];
        sz += points[i][2];
    }
    const float fn = static_cast<float>(n);
    const cloudseg::Vec3f c = {sx / fn, sy / fn, sz / fn};

    Eigen::Matrix<float, Eigen::Dynamic, 3> diff(static_cast<Eigen::Index>(n), 3);
    for (std::size_t r = 0; r < n; ++r) {
        const cloudseg::Vec3f& p = points[members[r]];
        const auto row = static_cast<Eigen::Index>(r);
        diff(row, 0) = p[0] - c[0];
        diff(row, 1) = p[1] - c[1];
        diff(row, 2) = p[2] - c[2];
    }
    Eigen::Matrix3f s = diff.transpose() * diff;
    diff.resize(0, 3);  // free the differences before the solve

    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
    solver.compute(s);
    if (solver.info() != Eigen::Success) return std::nullopt;
    const Eigen::Vector3f v = solver.eigenvectors().col(0);
    const float norm = std::sqrt((v.y() * v.y() + v.z() * v.z()) + v.x() * v.x());
    // A vanishing vector cannot be normalised, so no plane is returned.
    if (1e-8f > norm) return std::nullopt;

    FittedPlane out;
    out.centroid = c;
    out.normal = {v.x() / norm, v.y() / norm, v.z() / norm};
    // d puts the plane through the centroid: centroid (0, 0, 2) with normal (0, 0, 1) gives d =
    // -2, so the plane is z - 2 = 0.
    out.d = -((c[0] * out.normal[0] + c[1] * out.normal[1]) + c[2] * out.normal[2]);
    return out;
}

}  // namespace tolmic
