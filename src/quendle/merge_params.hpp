// Tuning of one merge run, read and clamped by the binding.
#pragma once

#include <cstdint>

namespace quendle {

struct MergeParams {
    float neighbor_radius = 0.05f;          // contact distance between points of two regions
    int32_t min_contact_points = 5;         // contact count a region pair needs
    float planarity_threshold = 0.6f;       // least planarity of a planar region
    float normal_angle_deg = 10.0f;         // largest angle between the two normals
    float plane_distance_threshold = 0.03f; // largest centroid distance from the other plane
    int32_t min_region_size = 20;           // least point count of a planar region
};

}  // namespace quendle
