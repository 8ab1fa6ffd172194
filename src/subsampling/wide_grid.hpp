// Cell grid for thinning a cloud whose extent is large against the distance
// (a far stray row, huge coordinates, a tiny or huge distance): cells are
// taken from the unshifted coordinates in double, in a form that cannot
// overflow, and the rows within the distance of a point are found among the
// cells of a box that is proven to hold them all.
//
// Cell of one coordinate c with inv = 1 / d (double): while |c * inv| (in
// double) stays below 2^50 it is the floor of that product. Beyond, float32
// values lie at least 2^25 d apart, so on that axis only rows with the very
// same coordinate can be within d of each other: the cell is the value's own
// bit pattern, put above every floor cell. The two kinds never meet within d.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "common/voxel_hash.hpp"

namespace subsampling {

class WideGrid {
public:
    static constexpr uint32_t kNoCell = cloudseg::VoxelHashIndex::kNoCell;

    // n finite rows of x, y, z; d > 0 and finite.
    WideGrid(const float* coords, std::size_t n, float d)
        : inv_(1.0 / static_cast<double>(d)),
          reach_(static_cast<double>(d) * (1.0 + 0x1p-40)),
          cells_(cloudseg::VoxelHashIndex::build_by(n, [this, coords](std::size_t r) { return key_of(coords + 3 * r); })) {}

    std::size_t size() const { return cells_.size(); }
    std::size_t start(std::size_t cell) const { return cells_.start(cell); }
    const uint32_t* all_rows() const { return cells_.all_rows(); }

    // Calls visit(cell) for every occupied cell that may hold a row whose
    // coordinates each differ from q's by at most d (times 1 + 2^-40), in no
    // particular order. Every row that passes a distance test of at most d
    // in double lies in one of them.
    template <class Visit>
    void for_each_cell_near(const float* q, Visit&& visit) const {
        int64_t lo[3], hi[3];
        for (int a = 0; a < 3; ++a) {
            const double c = static_cast<double>(q[a]);
            if (!(std::fabs(c * inv_) < kFloorLimit)) {
                lo[a] = hi[a] = exact_cell(q[a]);
                continue;
            }
            // Rounding is monotone: a coordinate within the reach lies
            // between these two, and so does its floor cell.
            lo[a] = clamped_floor((c - reach_) * inv_);
            hi[a] = clamped_floor((c + reach_) * inv_);
        }
        for (int64_t ix = lo[0]; ix <= hi[0]; ++ix) {
            for (int64_t iy = lo[1]; iy <= hi[1]; ++iy) {
                for (int64_t iz = lo[2]; iz <= hi[2]; ++iz) {
                    const uint32_t c = cells_.find_cell(cloudseg::VoxelKey{ix, iy, iz});
                    if (c != kNoCell) visit(c);
                }
            }
        }
    }

private:
    static constexpr double kFloorLimit = 0x1p50;
    static constexpr int64_t kExactBase = int64_t{1} << 52;  // above every floor cell

    static int64_t exact_cell(float c) {
        uint32_t bits;
        std::memcpy(&bits, &c, sizeof bits);
        return kExactBase + static_cast<int64_t>(bits);
    }

    // Floor cells lie in [-2^50, 2^50); a bound beyond that range holds no
    // floor cell and is pulled in to its edge.
    static int64_t clamped_floor(double v) {
        const double f = std::floor(v);
        if (f < -kFloorLimit) return -static_cast<int64_t>(kFloorLimit);
        if (f > kFloorLimit) return static_cast<int64_t>(kFloorLimit);
        return static_cast<int64_t>(f);
    }

    int64_t cell_of(float c) const {
        const double v = static_cast<double>(c) * inv_;
        if (std::fabs(v) < kFloorLimit) return static_cast<int64_t>(std::floor(v));
        return exact_cell(c);
    }

    cloudseg::VoxelKey key_of(const float* p) const { return cloudseg::VoxelKey{cell_of(p[0]), cell_of(p[1]), cell_of(p[2])}; }

    double inv_;
    double reach_;
    cloudseg::VoxelHashIndex cells_;  // rows by cell, and the lookup of a key
};

}  // namespace subsampling
