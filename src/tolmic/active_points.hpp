// The points not yet taken by a plane, in active-list order, with their
// coordinates and normals copied into contiguous per-component arrays: the
// inlier scan, which runs once per valid sample, then reads memory in order
// and vectorises.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"

namespace tolmic {

// A sample plane: unit normal m and offset h = m . (sample centroid).
struct SamplePlane {
    float mx, my, mz, h;
};

// A point is an inlier unless its distance to the plane exceeds `epsilon`
// or its normal disagrees with m (|m . normal| below `cos_threshold`).
// Comparisons with NaN are false, so a NaN never rejects.
inline bool is_inlier(const SamplePlane& s, float px, float py, float pz, float nx, float ny, float nz, float epsilon,
                      float cos_threshold) {
    const float dist = std::fabs(((s.mx * px + s.my * py) + s.mz * pz) - s.h);
    const float agree = std::fabs((s.mx * nx + s.my * ny) + s.mz * nz);
    return !(dist > epsilon) & !(cos_threshold > agree);
}

class ActivePoints {
public:
    // Every point of `cloud` (which must hold one normal per point) with
    // finite coordinates, in index order. A point with a non-finite
    // coordinate lies on no plane: as a sample it would give a NaN plane that
    // takes every point as an inlier, and as a NaN it would be an inlier of
    // every plane.
    explicit ActivePoints(const cloudseg::PointCloud& cloud) {
        const std::size_t n = cloud.points.size();
        index_.reserve(n);
        for (auto* v : {&x_, &y_, &z_, &nx_, &ny_, &nz_}) v->reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const cloudseg::Vec3f& p = cloud.points[i];
            if (!cloudseg::is_finite_row(p)) continue;
            const cloudseg::Vec3f& m = cloud.normals[i];
            index_.push_back(i);
            x_.push_back(p[0]);
            y_.push_back(p[1]);
            z_.push_back(p[2]);
            nx_.push_back(m[0]);
            ny_.push_back(m[1]);
            nz_.push_back(m[2]);
        }
    }

    std::size_t size() const { return index_.size(); }
    const std::vector<std::size_t>& indices() const { return index_; }

    std::size_t count_inliers(const SamplePlane& s, float epsilon, float cos_threshold) const {
        const std::size_t n = index_.size();
        const float* __restrict x = x_.data();
        const float* __restrict y = y_.data();
        const float* __restrict z = z_.data();
        const float* __restrict nx = nx_.data();
        const float* __restrict ny = ny_.data();
        const float* __restrict nz = nz_.data();
        // 32-bit partial counts keep the vector lanes as wide as the floats.
        constexpr std::size_t kBlock = std::size_t{1} << 30;
        std::size_t count = 0;
        for (std::size_t lo = 0; lo < n; lo += kBlock) {
            const std::size_t hi = n - lo < kBlock ? n : lo + kBlock;
            uint32_t part = 0;
            for (std::size_t j = lo; j < hi; ++j) {
                part += is_inlier(s, x[j], y[j], z[j], nx[j], ny[j], nz[j], epsilon, cos_threshold) ? 1u : 0u;
            }
            count += part;
        }
        return count;
    }

    // The inliers' point indices in active-list order; `out` is replaced.
    void collect_inliers(const SamplePlane& s, float epsilon, float cos_threshold,
                         std::vector<std::size_t>& out) const {
        out.clear();
        const std::size_t n = index_.size();
        for (std::size_t j = 0; j < n; ++j) {
            if (is_inlier(s, x_[j], y_[j], z_[j], nx_[j], ny_[j], nz_[j], epsilon, cos_threshold)) {
                out.push_back(index_[j]);
            }
        }
    }

    // Drops every point with a label of 0 or more, keeping the order of the
    // rest.
    void remove_labelled(const std::vector<int32_t>& labels) {
        std::size_t w = 0;
        for (std::size_t j = 0; j < index_.size(); ++j) {
            if (labels[index_[j]] >= 0) continue;
            index_[w] = index_[j];
            x_[w] = x_[j];
            y_[w] = y_[j];
            z_[w] = z_[j];
            nx_[w] = nx_[j];
            ny_[w] = ny_[j];
            nz_[w] = nz_[j];
            ++w;
        }
        for (auto* v : {&x_, &y_, &z_, &nx_, &ny_, &nz_}) v->resize(w);
        index_.resize(w);
    }

private:
    std::vector<std::size_t> index_;
    std::vector<float> x_, y_, z_, nx_, ny_, nz_;
};

}  // namespace tolmic
