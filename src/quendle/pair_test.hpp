// Whether two touching regions may be merged: both planar, normals within
// the angle tolerance (without orientation) and each centroid close to the
// other region's plane. Reads only the two records and the parameters.
#pragma once

#include "quendle/merge_params.hpp"
#include "quendle/region_geometry.hpp"

namespace quendle {

bool passes_pair_tests(const RegionGeometry& ga, const RegionGeometry& gb, const MergeParams& params);

}  // namespace quendle
