// A plane (centroid and unoriented normal) and a region: a plane with the
// set of its member point indices.
#pragma once

#include "common/point_cloud.hpp"
#include "sarvel/index_set.hpp"

namespace sarvel {

using cloudseg::Vec3f;

// The plane through `centroid` orthogonal to `normal`; the normal has the
// length and sign the eigen solver gave it.
struct Plane {
    Vec3f centroid{0.0f, 0.0f, 0.0f};
    Vec3f normal{0.0f, 0.0f, 1.0f};
};

struct Region {
    Plane plane;
    IndexSet members;
};

// |(p - c) . n| in float32, summed as ((x term + y term) + z term).
inline float plane_distance(const Vec3f& p, const Plane& pl) {
    const Vec3f& c = pl.centroid;
    const Vec3f& n = pl.normal;
    const float d = ((p[0] - c[0]) * n[0] + (p[1] - c[1]) * n[1]) + (p[2] - c[2]) * n[2];
    return d < 0.0f ? -d : d;
}

}  // namespace sarvel
