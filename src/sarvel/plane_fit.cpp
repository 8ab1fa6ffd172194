#include "sarvel/plane_fit.hpp"

#include <Eigen/Dense>

namespace sarvel {
namespace {

using ColumnMap = Eigen::Map<const Eigen::Matrix<float, 3, Eigen::Dynamic>>;

// Column 0 of the eigenvectors of S = D * D^T, D being the 3 x k columns in
// `diff`.
Vec3f smallest_eigenvector(const std::vector<float>& diff, std::size_t k) {
    const ColumnMap d(diff.data(), 3, static_cast<Eigen::Index>(k));
    const Eigen::Matrix3f s = d * d.transpose();
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
    solver.compute(s);
    const Eigen::Vector3f n = solver.eigenvectors().col(0);
    return {n[0], n[1], n[2]};
}

}  // namespace

void refit_region_plane(Region& region, const std::vector<Vec3f>& points) {
    const std::size_t n = region.members.size();
    if (n == 0) {
        region.plane = Plane{};
        return;
    }
    float sx = 0.0f, sy = 0.0f, sz = 0.0f;
    for (uint64_t i : region.members) {
        const Vec3f& p = points[i];
        sx += p[0];
        sy += p[1];
        sz += p[2];
    }
    const float fn = static_cast<float>(n);
    const Vec3f c{sx / fn, sy / fn, sz / fn};

    std::vector<float> diff(3 * n);
    std::size_t col = 0;
    for (uint64_t i : region.members) {
        const Vec3f& p = points[i];
        diff[3 * col] = p[0] - c[0];
        diff[3 * col + 1] = p[1] - c[1];
        diff[3 * col + 2] = p[2] - c[2];
        ++col;
    }
    region.plane.centroid = c;
    region.plane.normal = smallest_eigenvector(diff, n);
}

Vec3f estimate_point_normal(const cloudseg::PointCloud& cloud, const cloudseg::KDTree& tree, uint64_t p,
                            float epsilon, NormalScratch& scratch) {
    cloudseg::Neighbors& nb = scratch.neighbors;
    std::vector<float>& diff = scratch.diff;
    const Vec3f& q = cloud.points[p];
    cloudseg::radius_search(tree, q.data(), epsilon, 0.0f, false, nb);
    if (nb.size() < 3) return {0.0f, 0.0f, 1.0f};
    diff.resize(3 * nb.size());
    for (std::size_t j = 0; j < nb.size(); ++j) {
        const Vec3f& r = cloud.points[nb[j].first];
        diff[3 * j] = r[0] - q[0];
        diff[3 * j + 1] = r[1] - q[1];
        diff[3 * j + 2] = r[2] - q[2];
    }
    return smallest_eigenvector(diff, nb.size());
}

}  // namespace sarvel
