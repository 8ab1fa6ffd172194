#include "subsampling/subsample.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "features/voxel_hash.hpp"
#include "features/saturated_rows.hpp"

namespace subsampling {

using cloudseg::is_finite_row;
using features::any_saturated;
using features::box_in_saturated_cells;
using features::key_in_box;

namespace {

// The greedy pass itself; `min_distance` is positive.
void greedy_pass(const float* coords, std::size_t n, float min_distance, std::vector<uint8_t>& keep) {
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

    // The pass reads the rows of a cell together, so it works on a copy laid
    // out cell after cell (slot s holds row index.all_rows()[s]); the rows of
    // a shuffled cloud would otherwise be scattered over the whole array.
    // Which rows get cleared does not depend on the order they are tested in.
    std::vector<float> cell_coords(3 * n);
    std::vector<uint32_t> slot_of_row(n);
    const uint32_t* row_at = index.all_rows();
    for (std::size_t s = 0; s < n; ++s) {
        const float* p = rows[row_at[s]];
        std::copy(p, p + 3, &cell_coords[3 * s]);
        slot_of_row[row_at[s]] = static_cast<uint32_t>(s);
    }
    std::vector<float>().swap(shifted);  // everything below reads the copy
    auto coords_of_slot = [&](std::size_t s) { return &cell_coords[3 * s]; };

    // With a finite r2, a row with a NaN or infinite coordinate never passes
    // the distance test, as query or as target; the finite rows of saturated
    // cells go into a finer index instead of being scanned cell by cell.
    const bool fine = std::isfinite(r2);
    features::SaturatedRows saturated(fine ? r2 : 0.0f);
    if (fine) {
        for (std::size_t c = 0; c < index.size(); ++c) {
            if (!any_saturated(index.key(c))) continue;
            for (std::size_t s = index.start(c); s < index.start(c + 1); ++s) {
                if (is_finite_row(coords_of_slot(s))) saturated.add(static_cast<uint32_t>(s), coords_of_slot(s));
            }
        }
    }

    std::vector<uint8_t> candidate(n, 1);  // per slot
    // Inclusive: a row at exactly min_distance is suppressed; NaN never is.
    auto suppress = [&](std::size_t own, const float* q, std::size_t s) {
        if (s == own || !candidate[s]) return;
        if (r2 >= features::squared_distance(coords_of_slot(s), q)) candidate[s] = 0;
    };
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t own = slot_of_row[j];
        if (!candidate[own]) continue;
        keep[j] = 1;
        const float* q = coords_of_slot(own);
        if (features::query_finds_nothing(q, r2)) continue;  // it can clear no row
        features::VoxelKey box_lo, box_hi;
        if (!features::ball_box(q, min_distance, inv, box_lo, box_hi)) continue;
        if (fine && box_in_saturated_cells(box_lo, box_hi)) {
            // The same rows as a scan of the box's cells would test: stored
            // rows whose cell lies in the box (q is finite here).
            saturated.for_each_near(q, [&](uint32_t s) {
                const float* p = coords_of_slot(s);
                if (key_in_box(features::voxel_key_of(p[0], p[1], p[2], inv), box_lo, box_hi)) suppress(own, q, s);
            });
            continue;
        }
        features::for_each_cell_id_in_box(index, box_lo, box_hi, [&](uint32_t c) {
            for (std::size_t s = index.start(c); s < index.start(c + 1); ++s) suppress(own, q, s);
        });
    }
}

}  // namespace

void greedy_subsample(const float* coords, std::size_t n, float min_distance, std::vector<uint8_t>& keep) {
    if (!(min_distance > 0.0f)) throw std::runtime_error("min_distance must be > 0");
    std::size_t finite = 0;
    for (std::size_t i = 0; i < n; ++i) finite += is_finite_row(coords + 3 * i) ? 1 : 0;
    if (finite == n) {
        greedy_pass(coords, n, min_distance, keep);
        return;
    }
    // A row with a non-finite coordinate has no distance to any row: it is
    // kept and clears nothing, and the finite rows are thinned as if it were
    // not there (their shift, too, is taken over the finite rows only).
    std::vector<float> finite_coords;
    finite_coords.reserve(3 * finite);
    for (std::size_t i = 0; i < n; ++i) {
        const float* p = coords + 3 * i;
        if (is_finite_row(p)) finite_coords.insert(finite_coords.end(), p, p + 3);
    }
    std::vector<uint8_t> finite_keep;
    greedy_pass(finite_coords.data(), finite, min_distance, finite_keep);
    std::vector<float>().swap(finite_coords);
    keep.assign(n, 1);
    std::size_t f = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (is_finite_row(coords + 3 * i)) keep[i] = finite_keep[f++];
    }
}

}  // namespace subsampling
