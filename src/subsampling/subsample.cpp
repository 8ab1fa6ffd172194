#include "subsampling/subsample.hpp"

#include <cmath>
#include <stdexcept>

#include "features/voxel_hash.hpp"

namespace subsampling {

void greedy_subsample(const float* coords, std::size_t n, float min_distance, std::vector<uint8_t>& keep) {
    if (!(min_distance > 0.0f)) throw std::runtime_error("min_distance must be > 0");
    keep.assign(n, 0);
    if (n == 0) return;
    // Every two rows lie within an infinite distance of each other; the cell
    // grid cannot express that (its inverse size would be 0), so say it here.
    if (std::isinf(min_distance)) {
        keep[0] = 1;
        return;
    }

    // Shift to the per-axis minimum, so that finite coordinates are >= 0.
    float lo[3] = {coords[0], coords[1], coords[2]};
    for (std::size_t i = 1; i < n; ++i) {
        for (int a = 0; a < 3; ++a) {
            const float v = coords[3 * i + a];
            if (v < lo[a]) lo[a] = v;
        }
    }
    std::vector<float> shifted(3 * n);
    for (std::size_t i = 0; i < 3 * n; ++i) shifted[i] = coords[i] - lo[i % 3];
    const features::PointRows rows{shifted.data(), n};

    const float inv = 1.0f / min_distance;
    const float r2 = min_distance * min_distance;
    const features::VoxelHashIndex index = features::VoxelHashIndex::build(rows, inv, /*reserve_rows=*/true);

    std::vector<uint8_t> candidate(n, 1);
    for (std::size_t j = 0; j < n; ++j) {
        if (!candidate[j]) continue;
        keep[j] = 1;
        const float* q = rows[j];
        if (features::query_finds_nothing(q, r2)) continue;  // it can clear no row
        features::for_each_cell_near(index, q, min_distance, inv, [&](const std::vector<uint32_t>& cell) {
            for (const uint32_t k : cell) {
                if (k == j || !candidate[k]) continue;
                // Inclusive: a row at exactly min_distance is suppressed; NaN never is.
                if (r2 >= features::squared_distance(rows[k], q)) candidate[k] = 0;
            }
        });
    }
}

}  // namespace subsampling
