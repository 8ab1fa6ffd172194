// Greedy minimum-distance subsampling: rows are taken in input order, and a
// row is kept unless an earlier kept row lies within the distance of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace subsampling {

// `coords` holds n rows of x, y, z. On return keep[i] is 1 for a kept row,
// 0 otherwise (keep has n entries). Distances are those of the float32 rows:
// a cloud spanning more than 2^14 distances on some axis (or with a distance
// outside [2^-50, 2^50]) is thinned with squared distances in double from the
// rows as given; a smaller one, shifted to its minimum, in float32. A row with
// a NaN or infinite coordinate is always kept and clears no row; the other
// rows get the mask they would get without it. Throws std::runtime_error
// "min_distance must be > 0" unless min_distance > 0 (NaN fails).
void greedy_subsample(const float* coords, std::size_t n, float min_distance, std::vector<uint8_t>& keep);

}  // namespace subsampling
