// The dataset behind every KD-tree: the points (and, where a module keeps
// them, per-point normals) as rows of three float32.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace cloudseg {

using Vec3f = std::array<float, 3>;

struct PointCloud {
    std::vector<Vec3f> points;
    std::vector<Vec3f> normals;

    // KD-tree dataset interface (the tree indexes finite rows only).
    std::size_t kdtree_get_point_count() const { return points.size(); }
    float kdtree_get_pt(std::size_t idx, std::size_t dim) const { return points[idx][dim]; }
    template <class BBox>
    bool kdtree_get_bbox(BBox&) const { return false; }
};

// True when all three coordinates are finite. A row with a NaN or an
// infinite coordinate is at no finite distance from any point.
inline bool is_finite_row(const float* p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }
inline bool is_finite_row(const Vec3f& p) { return is_finite_row(p.data()); }

// Per-axis bounds of a set of rows and their number. With no row added, lo
// is the largest float and hi its negative on every axis.
struct Bounds {
    Vec3f lo{3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
    Vec3f hi{-3.4028235e38f, -3.4028235e38f, -3.4028235e38f};
    std::size_t rows = 0;

    void add(const Vec3f& p) {
        ++rows;
        for (int a = 0; a < 3; ++a) {
            if (p[a] < lo[a]) lo[a] = p[a];
            if (p[a] > hi[a]) hi[a] = p[a];
        }
    }
};

// Bounds of the finite rows among points[i], i in `rows`: a non-finite
// coordinate would make the box infinite or NaN.
template <class Rows>
Bounds finite_bounds(const std::vector<Vec3f>& points, const Rows& rows) {
    Bounds b;
    for (const auto i : rows) {
        if (is_finite_row(points[static_cast<std::size_t>(i)])) b.add(points[static_cast<std::size_t>(i)]);
    }
    return b;
}

// Bounds of all finite rows.
inline Bounds finite_bounds(const std::vector<Vec3f>& points) {
    Bounds b;
    for (const Vec3f& p : points) {
        if (is_finite_row(p)) b.add(p);
    }
    return b;
}

// Row-major (N,3) float32 buffer into `out` (resized to N rows).
inline void copy_rows(const float* data, std::size_t n, std::vector<Vec3f>& out) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = {data[3 * i], data[3 * i + 1], data[3 * i + 2]};
    }
}

}  // namespace cloudseg
