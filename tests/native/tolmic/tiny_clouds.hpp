// Small deterministic clouds for the native tolmic tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>

#include "common/point_cloud.hpp"

namespace tolmic_test {

using cloudseg::PointCloud;
using cloudseg::Vec3f;

// A float in [lo, hi) from 24 bits of one generator output, so that the
// clouds do not depend on a standard library's distributions.
inline float uniform(std::mt19937& g, float lo, float hi) {
    return lo + (hi - lo) * static_cast<float>(g() >> 8) / 16777216.0f;
}

// n points on the square [x0, x0 + side) x [y0, y0 + side) at height z,
// jittered by up to `noise` in z, with normals (0, 0, 1).
inline void add_patch(PointCloud& c, std::mt19937& g, std::size_t n, float x0, float y0, float z, float side,
                      float noise) {
    for (std::size_t i = 0; i < n; ++i) {
        c.points.push_back({uniform(g, x0, x0 + side), uniform(g, y0, y0 + side), z + uniform(g, -noise, noise)});
        c.normals.push_back({0.0f, 0.0f, 1.0f});
    }
}

// The same on a vertical square in the plane x = x0, normals (1, 0, 0).
inline void add_wall(PointCloud& c, std::mt19937& g, std::size_t n, float x0, float y0, float z0, float side,
                     float noise) {
    for (std::size_t i = 0; i < n; ++i) {
        c.points.push_back({x0 + uniform(g, -noise, noise), uniform(g, y0, y0 + side), uniform(g, z0, z0 + side)});
        c.normals.push_back({1.0f, 0.0f, 0.0f});
    }
}

// n points scattered in a box, with random unit normals.
inline void add_clutter(PointCloud& c, std::mt19937& g, std::size_t n, float lo, float hi) {
    for (std::size_t i = 0; i < n; ++i) {
        c.points.push_back({uniform(g, lo, hi), uniform(g, lo, hi), uniform(g, lo, hi)});
        Vec3f v{uniform(g, -1, 1), uniform(g, -1, 1), uniform(g, -1, 1)};
        const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        c.normals.push_back({v[0] / len, v[1] / len, v[2] / len});
    }
}

}  // namespace tolmic_test
