#include "features/pcd_features.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "features/saturated_rows.hpp"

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

// The radius query of every row, as `neighbor_inds_radius` gives it, with
// one difference in how it gets there: when the index has rows in saturated
// cells (a cell index of -2^63 on some axis), a query whose box lies in such
// cells looks its candidates up in a finer index and sorts what passes into
// scan order (cell by cell, ascending rows), instead of testing every row of
// those cells. Without this, a cloud whose coordinates all saturate costs
// one distance test per pair of rows.
class RadiusQuery {
public:
    RadiusQuery(const VoxelHashIndex& index, const PointRows& points, float r, float s)
        : index_(index), points_(points), r_(r), s_(s), r2_(r * r), saturated_(0.0f) {
        // The same early outs as the scan; with an infinite or NaN r2 every
        // query takes the scan.
        fine_ = r > 0.0f && s > 0.0f && !index.empty() && std::isfinite(r2_);
        if (!fine_) return;
        inv_ = 1.0f / s;
        saturated_ = SaturatedRows(r2_);
        for (const auto& entry : index.cells()) {
            if (!any_saturated(entry.first)) continue;
            for (const uint32_t k : entry.second) {
                // A row with a NaN or infinite coordinate never passes a finite r2.
                if (!all_finite(points[k])) continue;
                saturated_.add(static_cast<uint32_t>(slots_.size()), points[k]);
                slots_.push_back(Slot{entry.first, k});
            }
        }
    }

    void find(const float* q, std::vector<uint32_t>& out) {
        VoxelKey lo, hi;
        if (!fine_ || !ball_box(q, r_, inv_, lo, hi) || !box_in_saturated_cells(lo, hi)) {
            neighbor_inds_radius(index_, points_, q, r_, s_, out);
            return;
        }
        out.clear();
        if (!all_finite(q)) return;  // no distance to q passes a finite r2
        found_.clear();
        saturated_.for_each_near(q, [&](uint32_t slot) {
            const Slot& c = slots_[slot];
            if (key_in_box(c.cell, lo, hi) && squared_distance(points_[c.row], q) <= r2_) found_.push_back(c);
        });
        std::sort(found_.begin(), found_.end(), [](const Slot& a, const Slot& b) {
            if (a.cell.ix != b.cell.ix) return a.cell.ix < b.cell.ix;
            if (a.cell.iy != b.cell.iy) return a.cell.iy < b.cell.iy;
            if (a.cell.iz != b.cell.iz) return a.cell.iz < b.cell.iz;
            return a.row < b.row;
        });
        for (const Slot& c : found_) out.push_back(c.row);
    }

private:
    struct Slot {
        VoxelKey cell;  // the cell the index stores the row in
        uint32_t row;
    };

    const VoxelHashIndex& index_;
    const PointRows& points_;
    float r_, s_, r2_;
    float inv_ = 0.0f;
    bool fine_ = false;
    SaturatedRows saturated_;
    std::vector<Slot> slots_;
    std::vector<Slot> found_;
};

}  // namespace

void compute_pcd_features(const VoxelHashIndex& index, const PointRows& points, float radius, float voxel_size,
                          cloudseg::ProgressHead* progress, float* eigenvalues, float* eigenvectors) {
    const std::size_t n = points.count;
    if (progress) progress->reset_head(static_cast<int64_t>(n));

    RadiusQuery query(index, points, radius, voxel_size);
    std::vector<uint32_t> neighbours;
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
    int64_t pending = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (progress && progress->cancelled()) continue;
        const float* q = points[i];
        query.find(q, neighbours);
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
