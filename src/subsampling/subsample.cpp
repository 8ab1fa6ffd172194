#include "subsampling/subsample.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/point_cloud.hpp"
#include "common/voxel_hash.hpp"
#include "subsampling/wide_grid.hpp"

namespace subsampling {

using cloudseg::is_finite_row;

namespace {

// The float32 pass below shifts the rows to their per-axis minimum and
// compares float32 squared distances. The shifted coordinates are rounded by
// at most 2^-10 of the distance while the cloud spans at most 2^14 distances
// on every axis, and the squares stay normal and finite while the distance
// lies in [2^-50, 2^50]. Beyond either bound (a far stray row, huge
// coordinates, an extreme distance) the rounding has no bound, and the cloud
// takes the double pass, which decides every distance exactly in double.
constexpr double kFloat32Span = 0x1p14;

bool float32_pass_holds(const float* lo, const float* hi, float min_distance) {
    const double d = static_cast<double>(min_distance);
    if (!(d >= 0x1p-50 && d <= 0x1p50)) return false;
    for (int a = 0; a < 3; ++a) {
        if (!(static_cast<double>(hi[a]) - static_cast<double>(lo[a]) <= kFloat32Span * d)) return false;
    }
    return true;
}

// The greedy pass over the cloud shifted to its per-axis minimum lo, in
// float32, over the cell grid of edge min_distance.
void float32_pass(const float* coords, std::size_t n, const float* lo, float min_distance,
                  std::vector<uint8_t>& keep) {
    std::vector<float> shifted(3 * n);
    for (std::size_t i = 0; i < 3 * n; ++i) shifted[i] = coords[i] - lo[i % 3];
    const cloudseg::PointRows rows{shifted.data(), n};

    const float inv = 1.0f / min_distance;
    const float r2 = min_distance * min_distance;
    const cloudseg::VoxelHashIndex index = cloudseg::VoxelHashIndex::build(rows, inv);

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

    std::vector<uint8_t> candidate(n, 1);  // per slot
    // Inclusive: a row at exactly min_distance is suppressed.
    auto suppress = [&](std::size_t own, const float* q, std::size_t s) {
        if (s == own || !candidate[s]) return;
        if (r2 >= cloudseg::squared_distance(coords_of_slot(s), q)) candidate[s] = 0;
    };
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t own = slot_of_row[j];
        if (!candidate[own]) continue;
        keep[j] = 1;
        const float* q = coords_of_slot(own);
        cloudseg::VoxelKey box_lo, box_hi;
        if (!cloudseg::ball_box(q, min_distance, inv, box_lo, box_hi)) continue;
        cloudseg::for_each_cell_id_in_box(index, box_lo, box_hi, [&](uint32_t c) {
            for (std::size_t s = index.start(c); s < index.start(c + 1); ++s) suppress(own, q, s);
        });
    }
}

// Squared distance of two float32 rows, in double from their exact values,
// in the order (dx*dx + dy*dy) + dz*dz.
double squared_distance_double(const float* p, const float* q) {
    const double dx = static_cast<double>(p[0]) - static_cast<double>(q[0]);
    const double dy = static_cast<double>(p[1]) - static_cast<double>(q[1]);
    const double dz = static_cast<double>(p[2]) - static_cast<double>(q[2]);
    return (dx * dx + dy * dy) + dz * dz;
}

// The greedy pass in the rows' own coordinates: a row is suppressed when
// its squared distance in double is at most min_distance squared in double.
void double_pass(const float* coords, std::size_t n, float min_distance, std::vector<uint8_t>& keep) {
    const WideGrid grid(coords, n, min_distance);
    const double d = static_cast<double>(min_distance);
    const double r2 = d * d;

    // A copy laid out cell after cell, as in the float32 pass.
    std::vector<float> cell_coords(3 * n);
    std::vector<uint32_t> slot_of_row(n);
    const uint32_t* row_at = grid.all_rows();
    for (std::size_t s = 0; s < n; ++s) {
        const float* p = coords + 3 * static_cast<std::size_t>(row_at[s]);
        std::copy(p, p + 3, &cell_coords[3 * s]);
        slot_of_row[row_at[s]] = static_cast<uint32_t>(s);
    }

    std::vector<uint8_t> candidate(n, 1);  // per slot
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t own = slot_of_row[j];
        if (!candidate[own]) continue;
        keep[j] = 1;
        const float* q = &cell_coords[3 * own];
        grid.for_each_cell_near(q, [&](uint32_t c) {
            for (std::size_t s = grid.start(c); s < grid.start(c + 1); ++s) {
                if (s == own || !candidate[s]) continue;
                if (r2 >= squared_distance_double(&cell_coords[3 * s], q)) candidate[s] = 0;
            }
        });
    }
}

// The greedy pass itself; `min_distance` is positive and every row finite.
void greedy_pass(const float* coords, std::size_t n, float min_distance, std::vector<uint8_t>& keep) {
    keep.assign(n, 0);
    if (n == 0) return;
    // Every two rows lie within an infinite distance of each other; the cell
    // grid cannot express that (its inverse size would be 0), so say it here.
    if (std::isinf(min_distance)) {
        keep[0] = 1;
        return;
    }

    float lo[3] = {coords[0], coords[1], coords[2]};
    float hi[3] = {coords[0], coords[1], coords[2]};
    for (std::size_t i = 1; i < n; ++i) {
        for (int a = 0; a < 3; ++a) {
            const float v = coords[3 * i + a];
            if (v < lo[a]) lo[a] = v;
            if (v > hi[a]) hi[a] = v;
        }
    }
    if (float32_pass_holds(lo, hi, min_distance)) {
        float32_pass(coords, n, lo, min_distance, keep);
    } else {
        double_pass(coords, n, min_distance, keep);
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
