#include "subsampling/subsample.hpp"

#include <cmath>
#include <stdexcept>

#include "features/voxel_hash.hpp"
#include "features/saturated_rows.hpp"

namespace subsampling {

using features::all_finite;
using features::any_saturated;
using features::box_in_saturated_cells;
using features::key_in_box;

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
    const features::VoxelHashIndex index = features::VoxelHashIndex::build(rows, inv);

    // With a finite r2, a row with a NaN or infinite coordinate never passes
    // the distance test, as query or as target; the finite rows of saturated
    // cells go into a finer index instead of being scanned cell by cell.
    const bool fine = std::isfinite(r2);
    features::SaturatedRows saturated(fine ? r2 : 0.0f);
    if (fine) {
        for (std::size_t c = 0; c < index.size(); ++c) {
            if (!any_saturated(index.key(c))) continue;
            for (const uint32_t k : index.rows(c)) {
                if (all_finite(rows[k])) saturated.add(k, rows[k]);
            }
        }
    }

    std::vector<uint8_t> candidate(n, 1);
    // Inclusive: a row at exactly min_distance is suppressed; NaN never is.
    auto suppress = [&](std::size_t j, const float* q, uint32_t k) {
        if (k == j || !candidate[k]) return;
        if (r2 >= features::squared_distance(rows[k], q)) candidate[k] = 0;
    };
    for (std::size_t j = 0; j < n; ++j) {
        if (!candidate[j]) continue;
        keep[j] = 1;
        const float* q = rows[j];
        if (features::query_finds_nothing(q, r2)) continue;  // it can clear no row
        features::VoxelKey box_lo, box_hi;
        if (!features::ball_box(q, min_distance, inv, box_lo, box_hi)) continue;
        if (fine && box_in_saturated_cells(box_lo, box_hi)) {
            // The same rows as a scan of the box's cells would test: stored
            // rows whose cell lies in the box (q is finite here).
            saturated.for_each_near(q, [&](uint32_t k) {
                const float* p = rows[k];
                if (key_in_box(features::voxel_key_of(p[0], p[1], p[2], inv), box_lo, box_hi)) suppress(j, q, k);
            });
            continue;
        }
        features::for_each_cell_in_box(index, box_lo, box_hi, [&](const features::RowSpan& cell) {
            for (const uint32_t k : cell) suppress(j, q, k);
        });
    }
}

}  // namespace subsampling
