// The dataset behind every KD-tree: the points (and, where a module keeps
// them, per-point normals) as rows of three float32.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace cloudseg {

using Vec3f = std::array<float, 3>;

struct PointCloud {
    std::vector<Vec3f> points;
    std::vector<Vec3f> normals;

    // KD-tree dataset interface. The tree sees a NaN coordinate as +infinity:
    // such a point is at infinite distance from every query (it can never be
    // found, as with NaN), but it no longer corrupts the bounding boxes of the
    // tree's nodes, which would hide finite points from finite queries.
    std::size_t kdtree_get_point_count() const { return points.size(); }
    float kdtree_get_pt(std::size_t idx, std::size_t dim) const {
        const float v = points[idx][dim];
        return v == v ? v : std::numeric_limits<float>::infinity();
    }
    template <class BBox>
    bool kdtree_get_bbox(BBox&) const { return false; }
};

// Row-major (N,3) float32 buffer into `out` (resized to N rows).
inline void copy_rows(const float* data, std::size_t n, std::vector<Vec3f>& out) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = {data[3 * i], data[3 * i + 1], data[3 * i + 2]};
    }
}

}  // namespace cloudseg
