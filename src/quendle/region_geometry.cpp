/*
 * Computes one region's plane from its finite members in two passes: the first sums coordinates
 * for the centroid, and the second accumulates the covariance about that centroid. Eigen
 * decomposes the covariance into ascending eigenvalues, and the eigenvector of the smallest one
 * becomes the normal. Planarity is one minus the smallest eigenvalue's share of their sum. Both
 * early returns leave the defaults, with valid false.
 */
#include "quendle/region_geometry.hpp"

#include <cmath>
#include <cstddef>

#include <Eigen/Eigenvalues>

namespace quendle {

RegionGeometry compute_region_geometry(const std::vector<cloudseg::Vec3f>& points, int32_t label,
                                       const std::vector<uint64_t>& members) {
    RegionGeometry g;
    g.label = label;

    // Members with a non-finite coordinate have no place in the plane: the
    // geometry is that of the finite members alone.
    uint64_t count = 0;
    float sx = 0.0f, sy = 0.0f, sz = 0.0f;
    for (uint64_t m : members) {
        const cloudseg::Vec3f& p = points[static_cast<std::size_t>(m)];
        if (!cloudseg::is_finite_row(p)) continue;
        ++count;
        sx += p[0];
        sy += p[1];
        sz += p[2];
    }
    g.count = count;
    if (count == 0) return g;  // no finite member: defaults, invalid
    const float n = static_cast<float>(count);
    const float cx = sx / n, cy = sy / n, cz = sz / n;
    g.centroid = {cx, cy, cz};

    // Covariance (scatter about the centroid divided by n), six entries.
    float xx = 0.0f, xy = 0.0f, xz = 0.0f, yy = 0.0f, yz = 0.0f, zz = 0.0f;
    for (uint64_t m : members) {
        const cloudseg::Vec3f& p = points[static_cast<std::size_t>(m)];
        if (!cloudseg::is_finite_row(p)) continue;
        const float dx = p[0] - cx, dy = p[1] - cy, dz = p[2] - cz;
        xx += dx * dx;
        xy += dx * dy;
        xz += dx * dz;
        yy += dy * dy;
        yz += dy * dz;
        zz += dz * dz;
    }
    Eigen::Matrix3f cov;
    cov << xx / n, xy / n, xz / n,  //
        xy / n, yy / n, yz / n,     //
        xz / n, yz / n, zz / n;

    // The iterative solver, never the closed-form 3x3 variant.
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
    solver.compute(cov, Eigen::ComputeEigenvectors);
    // The count and centroid are already set, but valid stays false, so the pair tests reject this
    // region.
    if (solver.info() != Eigen::Success) return g;  // defaults: invalid

    const Eigen::Vector3f& ev = solver.eigenvalues();
    const float l0 = ev(0), l1 = ev(1), l2 = ev(2);
    g.eigenvalues = {l0, l1, l2};

    // Eigen sorts eigenvalues ascending, so column 0 belongs to the smallest, which is the
    // direction of least spread. It is rescaled to unit length only when its squared length is
    // positive.
    Eigen::Vector3f v = solver.eigenvectors().col(0);
    const float s = (v(0) * v(0) + v(1) * v(1)) + v(2) * v(2);
    if (s > 0.0f) {
        const float len = std::sqrt(s);
        v(0) /= len;
        v(1) /= len;
        v(2) /= len;
    }
    g.normal = {v(0), v(1), v(2)};

    const float sum = (l0 + l1) + l2;
    float planarity = 0.0f;
    // For example, eigenvalues 0.01, 0.2 and 0.29 sum to 0.5, giving planarity 1 - 0.02 = 0.98. A
    // sum of at most 1e-8, as when every member sits at one spot, leaves planarity at 0.
    if (sum > 1e-8f) {
        const float p = 1.0f - l0 / sum;
        if (p > 0.0f) planarity = p;
    }
    g.planarity = planarity;

    // A non-finite normal or planarity, such as one from overflowing float sums, marks the region
    // unusable.
    g.valid = std::isfinite(g.normal[0]) && std::isfinite(g.normal[1]) && std::isfinite(g.normal[2]) &&
              std::isfinite(planarity);
    return g;
}

}  // namespace quendle
