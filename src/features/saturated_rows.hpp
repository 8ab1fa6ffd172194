// Rows whose cell index left the int64 range on some axis (huge coordinates
// against a tiny cell, or an infinite inverse cell size). They all share
// cells with the index -2^63 on that axis, so scanning such a cell for every
// row compares every row with every other one of it. This finer index finds,
// for a query point, a superset of the stored values whose rows can pass a
// distance test against a finite squared radius, so the per-point features'
// repeated queries stay linear there. It holds any
// rows with finite coordinates, not only saturated ones.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "common/point_cloud.hpp"
#include "common/voxel_hash.hpp"

namespace features {

using cloudseg::kInvalidCell;
using cloudseg::splitmix64_mix;
using cloudseg::VoxelKey;

inline bool any_saturated(const VoxelKey& k) {
    return k.ix == kInvalidCell || k.iy == kInvalidCell || k.iz == kInvalidCell;
}

// True when, on every axis, the box is either an ordinary range or exactly
// the saturated index, and it is the latter on at least one axis. Such a box
// covers saturated cells only; a box without the saturated index covers none.
inline bool box_in_saturated_cells(const VoxelKey& lo, const VoxelKey& hi) {
    const int64_t los[3] = {lo.ix, lo.iy, lo.iz};
    const int64_t his[3] = {hi.ix, hi.iy, hi.iz};
    bool saturated = false;
    for (int a = 0; a < 3; ++a) {
        if (los[a] != kInvalidCell) continue;
        if (his[a] != kInvalidCell) return false;
        saturated = true;
    }
    return saturated;
}

inline bool key_in_box(const VoxelKey& k, const VoxelKey& lo, const VoxelKey& hi) {
    return k.ix >= lo.ix && k.ix <= hi.ix && k.iy >= lo.iy && k.iy <= hi.iy && k.iz >= lo.iz && k.iz <= hi.iz;
}

class SaturatedRows {
public:
    // `r2` must be finite. Per axis, a float32 gap whose square, rounded,
    // does not exceed r2 is at most `reach` (with margins for every rounding
    // involved); the fine cell edge is a power of two of at least twice that,
    // so that s / edge is exact and two rows that can pass lie in adjacent
    // fine cells.
    explicit SaturatedRows(float r2) {
        const double x = static_cast<double>(std::nextafter(r2, INFINITY));
        const double reach = std::sqrt(x) * (1.0 + 0x1p-20) + 0x1p-148;
        std::frexp(2.0 * reach, &edge_exp_);
    }

    // Stores `value` (a row, or any number the caller maps to one) under the
    // point s, whose three coordinates are finite.
    void add(uint32_t value, const float* s) { cells_[key_of(s)].push_back(value); }
    bool empty() const { return cells_.empty(); }

    // Calls visit(value) for every stored value whose point may lie within
    // the distance of s (all three coordinates finite), each at most once, in
    // no particular order.
    template <class Visit>
    void for_each_near(const float* s, Visit&& visit) const {
        AxisKey axes[3][3];
        int counts[3];
        for (int a = 0; a < 3; ++a) {
            const AxisKey k = axis_key(s[a]);
            if (k.exact) {
                axes[a][0] = k;
                counts[a] = 1;
            } else {
                for (int d = 0; d < 3; ++d) axes[a][d] = AxisKey{k.index + d - 1, false};
                counts[a] = 3;
            }
        }
        for (int i = 0; i < counts[0]; ++i) {
            for (int j = 0; j < counts[1]; ++j) {
                for (int k = 0; k < counts[2]; ++k) {
                    const auto it = cells_.find(FineKey{axes[0][i], axes[1][j], axes[2][k]});
                    if (it == cells_.end()) continue;
                    for (const uint32_t row : it->second) visit(row);
                }
            }
        }
    }

private:
    // Fine index of one coordinate, or, from 2^61 fine cells on, the
    // coordinate's own bits: float32 values there are at least 2^37 fine
    // cells apart, so only an equal value can pass the distance test.
    struct AxisKey {
        int64_t index = 0;
        bool exact = false;
        bool operator==(const AxisKey& o) const { return index == o.index && exact == o.exact; }
    };
    struct FineKey {
        AxisKey a[3];
        bool operator==(const FineKey& o) const { return a[0] == o.a[0] && a[1] == o.a[1] && a[2] == o.a[2]; }
    };
    struct FineKeyHash {
        std::size_t operator()(const FineKey& k) const noexcept {
            uint64_t h = 0;
            for (int i = 0; i < 3; ++i) {
                h = splitmix64_mix(h ^ static_cast<uint64_t>(k.a[i].index) ^
                                             (k.a[i].exact ? 0x8000000000000000ull : 0));
            }
            return static_cast<std::size_t>(h);
        }
    };

    AxisKey axis_key(float s) const {
        const double v = std::ldexp(static_cast<double>(s), -edge_exp_);  // exact: a power-of-two scale
        if (std::fabs(v) < 0x1p61) return AxisKey{static_cast<int64_t>(std::floor(v)), false};
        uint32_t bits;
        std::memcpy(&bits, &s, sizeof bits);
        return AxisKey{static_cast<int64_t>(bits), true};
    }
    FineKey key_of(const float* s) const { return FineKey{axis_key(s[0]), axis_key(s[1]), axis_key(s[2])}; }

    int edge_exp_ = 0;
    std::unordered_map<FineKey, std::vector<uint32_t>, FineKeyHash> cells_;
};

}  // namespace features
