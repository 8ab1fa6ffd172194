#include "quendle/pair_test.hpp"

#include <algorithm>
#include <cmath>

namespace quendle {

bool passes_pair_tests(const RegionGeometry& ga, const RegionGeometry& gb, const MergeParams& params) {
    if (region_is_planar_rejects(ga, params.min_region_size, params.planarity_threshold) ||
        region_is_planar_rejects(gb, params.min_region_size, params.planarity_threshold)) {
        return false;
    }

    // Angle between the normal lines, 0 to 90 degrees: opposite normals are
    // parallel. A NaN tolerance rejects nothing here.
    const cloudseg::Vec3f& na = ga.normal;
    const cloudseg::Vec3f& nb = gb.normal;
    const float dot = (na[0] * nb[0] + na[1] * nb[1]) + na[2] * nb[2];
    const float c = std::min(std::fabs(dot), 1.0f);
    const float angle = (std::acos(c) * 180.0f) / 3.1415927f;
    if (angle > params.normal_angle_deg) return false;

    // Distance of each centroid from the other region's plane.
    const cloudseg::Vec3f& ca = ga.centroid;
    const cloudseg::Vec3f& cb = gb.centroid;
    const float da = (na[0] * (cb[0] - ca[0]) + na[1] * (cb[1] - ca[1])) + na[2] * (cb[2] - ca[2]);
    const float db = (nb[0] * (ca[0] - cb[0]) + nb[1] * (ca[1] - cb[1])) + nb[2] * (ca[2] - cb[2]);
    // max(|da|, |db|) <= threshold, written so that a NaN distance rejects.
    const float t = params.plane_distance_threshold;
    return std::fabs(da) <= t && std::fabs(db) <= t;
}

}  // namespace quendle
