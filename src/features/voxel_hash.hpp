// Voxel grid shared by the features and subsampling modules: the cell key of
// a point, its 64-bit hash, the map from occupied cells to their rows, and
// the scan of the cells that cover a ball. Plain C++, header only, so that
// each module compiles its own copy.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace features {

// Returned for a product that is NaN or whose floor lies outside int64.
constexpr int64_t kInvalidCell = std::numeric_limits<int64_t>::min();

// Cell index of one coordinate: both float32 values widened to double,
// multiplied once in double and floored. Never formed in float32, so 0.7f
// times 10 lies in cell 6.
inline int64_t cell_index(float c, float inv) {
    const double f = std::floor(static_cast<double>(c) * static_cast<double>(inv));
    // [-2^63, 2^63) is exactly the int64 range; NaN fails both comparisons.
    if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) return kInvalidCell;
    return static_cast<int64_t>(f);
}

struct VoxelKey {
    int64_t ix = 0;
    int64_t iy = 0;
    int64_t iz = 0;

    bool operator==(const VoxelKey& o) const { return ix == o.ix && iy == o.iy && iz == o.iz; }
    bool operator!=(const VoxelKey& o) const { return !(*this == o); }
};

inline VoxelKey voxel_key_of(float x, float y, float z, float inv) {
    return VoxelKey{cell_index(x, inv), cell_index(y, inv), cell_index(z, inv)};
}

// One output step of the SplitMix64 generator taken with state v.
inline uint64_t splitmix64_mix(uint64_t v) {
    uint64_t z = v + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Also the value `voxel_key` hands to Python, so it must stay bit for bit.
struct VoxelKeyHash {
    std::size_t operator()(const VoxelKey& k) const noexcept { return static_cast<std::size_t>(hash(k)); }

    static uint64_t hash(const VoxelKey& k) {
        return splitmix64_mix(static_cast<uint64_t>(k.ix)) ^ (splitmix64_mix(static_cast<uint64_t>(k.iy)) << 1) ^
               (splitmix64_mix(static_cast<uint64_t>(k.iz)) << 2);
    }
};

static_assert(sizeof(std::size_t) == sizeof(uint64_t), "the key hash is a 64-bit value");

using VoxelMap = std::unordered_map<VoxelKey, std::vector<uint32_t>, VoxelKeyHash>;

// Rows of an (N,3) float32 buffer, read in place.
struct PointRows {
    const float* data = nullptr;
    std::size_t count = 0;

    const float* operator[](std::size_t k) const { return data + 3 * k; }
};

// Occupied cells of a cloud, each with its rows in ascending order. Built
// once, then only read. It also remembers one past its largest stored row,
// so that a query can refuse a point array too short for it.
class VoxelHashIndex {
public:
    VoxelHashIndex() = default;

    // Appends rows 0..N-1 in order. `reserve_rows` reserves one bucket per
    // row before the first insertion (the subsampling pass wants that).
    static VoxelHashIndex build(const PointRows& points, float inv, bool reserve_rows = false) {
        VoxelHashIndex index;
        if (reserve_rows) index.cells_.reserve(points.count);
        uint32_t row = 0;
        for (std::size_t r = 0; r < points.count; ++r, ++row) {
            const float* p = points[r];
            index.cells_[voxel_key_of(p[0], p[1], p[2], inv)].push_back(row);
        }
        index.rows_end_ = points.count;
        return index;
    }

    const std::vector<uint32_t>* find(const VoxelKey& key) const {
        const auto it = cells_.find(key);
        return it == cells_.end() ? nullptr : &it->second;
    }

    uint64_t size() const { return cells_.size(); }
    bool empty() const { return cells_.empty(); }
    const VoxelMap& cells() const { return cells_; }

    // True when every stored row is a row of an array of `n_rows` rows.
    bool fits(std::size_t n_rows) const { return cells_.empty() || rows_end_ <= n_rows; }

private:
    VoxelMap cells_;
    std::size_t rows_end_ = 0;
};

// True when the box [lo, hi] (inclusive, lo <= hi on every axis) holds more
// than `limit` cells. Works in unsigned arithmetic that cannot wrap: a box
// spanning the whole int64 range on every axis is simply "more".
inline bool box_cells_exceed(const VoxelKey& lo, const VoxelKey& hi, uint64_t limit) {
    const int64_t los[3] = {lo.ix, lo.iy, lo.iz};
    const int64_t his[3] = {hi.ix, hi.iy, hi.iz};
    uint64_t cells = 1;
    for (int a = 0; a < 3; ++a) {
        // hi - lo fits in uint64 for any hi >= lo.
        const uint64_t span = static_cast<uint64_t>(his[a]) - static_cast<uint64_t>(los[a]);
        if (span >= limit) return true;  // span + 1 > limit
        const uint64_t n = span + 1;
        if (cells > limit / n) return true;
        cells *= n;
    }
    return cells > limit;
}

// Calls visit(rows) for every occupied cell of the box [lo, hi], in
// ascending ix, then iy, then iz order. A box with more cells than the map
// has entries is not walked cell by cell: the entries inside it are picked
// out and sorted into the same order instead, so the cost stays bounded by
// the size of the map.
template <class Visit>
void for_each_cell_in_box(const VoxelHashIndex& index, const VoxelKey& lo, const VoxelKey& hi, Visit&& visit) {
    if (box_cells_exceed(lo, hi, index.size())) {
        std::vector<const VoxelMap::value_type*> inside;
        for (const auto& entry : index.cells()) {
            const VoxelKey& k = entry.first;
            if (k.ix >= lo.ix && k.ix <= hi.ix && k.iy >= lo.iy && k.iy <= hi.iy && k.iz >= lo.iz &&
                k.iz <= hi.iz) {
                inside.push_back(&entry);
            }
        }
        std::sort(inside.begin(), inside.end(), [](const VoxelMap::value_type* a, const VoxelMap::value_type* b) {
            const VoxelKey& p = a->first;
            const VoxelKey& q = b->first;
            if (p.ix != q.ix) return p.ix < q.ix;
            if (p.iy != q.iy) return p.iy < q.iy;
            return p.iz < q.iz;
        });
        for (const auto* entry : inside) visit(entry->second);
        return;
    }
    // Each loop stops at its upper bound before incrementing, so no index
    // ever steps past it.
    for (int64_t ix = lo.ix;; ++ix) {
        for (int64_t iy = lo.iy;; ++iy) {
            for (int64_t iz = lo.iz;; ++iz) {
                if (const std::vector<uint32_t>* rows = index.find(VoxelKey{ix, iy, iz})) visit(*rows);
                if (iz == hi.iz) break;
            }
            if (iy == hi.iy) break;
        }
        if (ix == hi.ix) break;
    }
}

// Visits the occupied cells of the box that covers the ball of radius r
// around q: per axis from the cell of q - r to the cell of q + r (sum and
// difference in float32). Nothing is visited when a range is empty.
template <class Visit>
void for_each_cell_near(const VoxelHashIndex& index, const float* q, float r, float inv, Visit&& visit) {
    VoxelKey lo, hi;
    lo.ix = cell_index(q[0] - r, inv);
    hi.ix = cell_index(q[0] + r, inv);
    lo.iy = cell_index(q[1] - r, inv);
    hi.iy = cell_index(q[1] + r, inv);
    lo.iz = cell_index(q[2] - r, inv);
    hi.iz = cell_index(q[2] + r, inv);
    if (lo.ix > hi.ix || lo.iy > hi.iy || lo.iz > hi.iz) return;
    for_each_cell_in_box(index, lo, hi, std::forward<Visit>(visit));
}

// Squared distance in float32, in the order (dx*dx + dy*dy) + dz*dz.
inline float squared_distance(const float* p, const float* q) {
    const float dx = p[0] - q[0];
    const float dy = p[1] - q[1];
    const float dz = p[2] - q[2];
    return (dx * dx + dy * dy) + dz * dz;
}

// True when no row can pass the distance test d2 <= r2 around q: a NaN
// coordinate makes every d2 NaN, an infinite one makes it infinite or NaN,
// which only an infinite r2 admits. Such a query is answered without a scan;
// scanning would test every row of its cell, and all NaN rows share a cell.
inline bool query_finds_nothing(const float* q, float r2) {
    for (int a = 0; a < 3; ++a) {
        if (std::isnan(q[a])) return true;
        if (std::isinf(q[a]) && !std::isinf(r2)) return true;
    }
    return false;
}

// Rows within distance r (inclusive) of q, cell by cell in scan order and
// ascending inside a cell; `out` is cleared first. `points` must be at least
// as long as the index requires (`index.fits(points.count)`). A radius or
// voxel size that is not positive, or an empty index, finds nothing.
inline void neighbor_inds_radius(const VoxelHashIndex& index, const PointRows& points, const float* q, float r,
                                 float s, std::vector<uint32_t>& out) {
    out.clear();
    if (r <= 0.0f) return;
    if (s <= 0.0f) return;
    if (index.empty()) return;
    const float inv = 1.0f / s;
    const float r2 = r * r;
    if (query_finds_nothing(q, r2)) return;
    for_each_cell_near(index, q, r, inv, [&](const std::vector<uint32_t>& rows) {
        for (const uint32_t k : rows) {
            if (squared_distance(points[k], q) <= r2) out.push_back(k);
        }
    });
}

}  // namespace features
