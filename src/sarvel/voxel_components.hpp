// Splits a set of points into 26-connected pieces of a sparse voxel grid
// whose edge is 1.1547 times the radius, with a union-find over the occupied
// voxels.
#pragma once

#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"
#include "sarvel/index_set.hpp"

namespace sarvel {

// Every index of `indices` lies in exactly one of the returned components;
// none is empty. The order of the components and of the points inside them
// is the containers' own.
//
// Cells are addressed by their three per-axis indices, never by a single
// folded id, so neither a long axis nor a grid of more than 2^64 cells can
// make two cells share an id. A point with a non-finite coordinate is a
// component of its own.
std::vector<IndexSet> voxel_connected_components(const std::vector<cloudseg::Vec3f>& points,
                                                 const IndexSet& indices, float radius);

}  // namespace sarvel
