#include "features/pcd_features.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Dense>

namespace features {

namespace {

constexpr int64_t kProgressStep = 64;

// Scatter about q itself (not the centroid), undivided: running float32
// sums over the neighbours in the order the query returned them.
Eigen::Matrix3f scatter_about(const PointRows& points, const std::vector<uint32_t>& rows, const float* q) {
    float sxx = 0.0f, sxy = 0.0f, sxz = 0.0f, syy = 0.0f, syz = 0.0f, szz = 0.0f;
    for (const uint32_t k : rows) {
        const float* p = points[k];
        const float dx = p[0] - q[0];
        const float dy = p[1] - q[1];
        const float dz = p[2] - q[2];
        sxx += dx * dx;
        sxy += dx * dy;
        sxz += dx * dz;
        syy += dy * dy;
        syz += dy * dz;
        szz += dz * dz;
    }
    Eigen::Matrix3f m;
    m << sxx, sxy, sxz, sxy, syy, syz, sxz, syz, szz;
    return m;
}

}  // namespace

void compute_pcd_features(const VoxelHashIndex& index, const PointRows& points, float radius, float voxel_size,
                          cloudseg::ProgressHead* progress, float* eigenvalues, float* eigenvectors) {
    const std::size_t n = points.count;
    if (progress) progress->reset_head(static_cast<int64_t>(n));

    std::vector<uint32_t> neighbours;
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
    int64_t pending = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (progress && progress->cancelled()) continue;
        const float* q = points[i];
        neighbor_inds_radius(index, points, q, radius, voxel_size, neighbours);
        // Iterative solver (tridiagonalisation + QR); its status is not consulted.
        solver.compute(scatter_about(points, neighbours, q), Eigen::ComputeEigenvectors);
        const Eigen::Vector3f& values = solver.eigenvalues();
        const auto smallest = solver.eigenvectors().col(0);
        for (int a = 0; a < 3; ++a) {
            eigenvalues[3 * i + a] = values[a];
            eigenvectors[3 * i + a] = smallest[a];
        }
        if (progress && ++pending == kProgressStep) {
            progress->add_done(kProgressStep);
            pending = 0;
        }
    }
    if (progress && pending > 0) progress->add_done(pending);
}

}  // namespace features
