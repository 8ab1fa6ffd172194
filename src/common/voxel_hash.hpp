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
#include <new>
#include <utility>
#include <vector>

namespace cloudseg {

// Returned for a product that is NaN or whose floor lies outside int64.
constexpr int64_t kInvalidCell = std::numeric_limits<int64_t>::min();

// Cell index of one coordinate: both float32 values widened to double,
// multiplied once in double and floored. Never formed in float32, so 0.7f
// times 10 lies in cell 6.
// Sets `beyond` when the floor lies outside int64 (infinite products
// included): the saturated index then says nothing about where c lies. A
// NaN product also gives kInvalidCell but leaves `beyond` alone: it has no
// place on the axis at all.
inline int64_t cell_index(float c, float inv, bool& beyond) {
    const double f = std::floor(static_cast<double>(c) * static_cast<double>(inv));
    // [-2^63, 2^63) is exactly the int64 range; NaN fails both comparisons.
    if (f >= -9223372036854775808.0 && f < 9223372036854775808.0) return static_cast<int64_t>(f);
    if (!std::isnan(f)) beyond = true;
    return kInvalidCell;
}

inline int64_t cell_index(float c, float inv) {
    bool beyond = false;
    return cell_index(c, inv, beyond);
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

// The rows of one occupied cell, ascending: a view into the index.
struct RowSpan {
    const uint32_t* first = nullptr;
    const uint32_t* last = nullptr;

    const uint32_t* begin() const { return first; }
    const uint32_t* end() const { return last; }
    std::size_t size() const { return static_cast<std::size_t>(last - first); }
};

// Rows of an (N,3) float32 buffer, read in place.
struct PointRows {
    const float* data = nullptr;
    std::size_t count = 0;

    const float* operator[](std::size_t k) const { return data + 3 * k; }
};

// Occupied cells of a cloud, each with its rows in ascending order. Built
// once, then only read. It also remembers one past its largest stored row,
// so that a query can refuse a point array too short for it.
//
// Layout: cells are numbered 0..size()-1 in the order of their first row;
// the rows of all cells lie in one array, cell after cell, and an
// open-addressing table (linear probing, at most half full) maps a key to
// its cell number. No result depends on this layout: every walk that visits
// several cells orders them by key.
class VoxelHashIndex {
public:
    static constexpr uint32_t kNoCell = std::numeric_limits<uint32_t>::max();

    VoxelHashIndex() = default;

    // Appends rows 0..N-1 in order. The table starts small and doubles: a
    // table sized for one cell per row would spread a few thousand cells over
    // megabytes and miss the cache on every lookup.
    static VoxelHashIndex build(const PointRows& points, float inv) {
        return build_by(points.count, [&points, inv](std::size_t r) {
            const float* p = points[r];
            return voxel_key_of(p[0], p[1], p[2], inv);
        });
    }

    // The same over rows 0..n-1 whose cells another rule gives: row r lies in
    // the cell key_of_row(r).
    template <class KeyOfRow>
    static VoxelHashIndex build_by(std::size_t n, KeyOfRow&& key_of_row) {
        VoxelHashIndex index;
        index.rehash(16);
        std::vector<uint32_t> cell_of_row(n);
        for (std::size_t r = 0; r < n; ++r) cell_of_row[r] = index.find_or_add(key_of_row(r));
        // Counting sort of the rows by cell; rows stay ascending inside a cell.
        const std::size_t cells = index.keys_.size();
        index.starts_.assign(cells + 1, 0);
        for (std::size_t r = 0; r < n; ++r) ++index.starts_[cell_of_row[r] + 1];
        for (std::size_t c = 0; c < cells; ++c) index.starts_[c + 1] += index.starts_[c];
        std::vector<std::size_t> next(index.starts_.begin(), index.starts_.end() - 1);
        index.rows_.resize(n);
        for (std::size_t r = 0; r < n; ++r) index.rows_[next[cell_of_row[r]]++] = static_cast<uint32_t>(r);
        index.rows_end_ = n;
        return index;
    }

    // Number of the cell with this key, or kNoCell.
    uint32_t find_cell(const VoxelKey& key) const {
        if (keys_.empty()) return kNoCell;
        for (std::size_t slot = VoxelKeyHash::hash(key) & mask_;; slot = (slot + 1) & mask_) {
            const uint32_t c = table_[slot];
            if (c == kNoCell) return kNoCell;
            if (keys_[c] == key) return c;
        }
    }

    const VoxelKey& key(std::size_t cell) const { return keys_[cell]; }
    RowSpan rows(std::size_t cell) const {
        return RowSpan{rows_.data() + starts_[cell], rows_.data() + starts_[cell + 1]};
    }
    // Where a cell's rows start in the array of all rows (cell after cell);
    // start(size()) is the number of rows.
    std::size_t start(std::size_t cell) const { return starts_[cell]; }
    const uint32_t* all_rows() const { return rows_.data(); }

    uint64_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }

    // True when every stored row is a row of an array of `n_rows` rows.
    bool fits(std::size_t n_rows) const { return keys_.empty() || rows_end_ <= n_rows; }

private:
    uint32_t find_or_add(const VoxelKey& key) {
        std::size_t slot = VoxelKeyHash::hash(key) & mask_;
        for (;; slot = (slot + 1) & mask_) {
            const uint32_t c = table_[slot];
            if (c == kNoCell) break;
            if (keys_[c] == key) return c;
        }
        // Cell numbers are 32-bit and kNoCell marks a free slot.
        if (keys_.size() >= kNoCell - 1) throw std::bad_alloc();
        const auto c = static_cast<uint32_t>(keys_.size());
        keys_.push_back(key);
        table_[slot] = c;
        if (2 * keys_.size() > table_.size()) rehash(2 * table_.size());
        return c;
    }

    void rehash(std::size_t capacity) {
        table_.assign(capacity, kNoCell);
        mask_ = capacity - 1;
        for (std::size_t c = 0; c < keys_.size(); ++c) {
            std::size_t slot = VoxelKeyHash::hash(keys_[c]) & mask_;
            while (table_[slot] != kNoCell) slot = (slot + 1) & mask_;
            table_[slot] = static_cast<uint32_t>(c);
        }
    }

    std::vector<VoxelKey> keys_;        // per cell
    std::vector<std::size_t> starts_;   // per cell, plus the end
    std::vector<uint32_t> rows_;        // every row, cell after cell
    std::vector<uint32_t> table_;       // cell number or kNoCell
    std::size_t mask_ = 0;
    std::size_t rows_end_ = 0;
};

// Key order of every walk over several cells: ix, then iy, then iz.
inline bool key_less(const VoxelKey& p, const VoxelKey& q) {
    if (p.ix != q.ix) return p.ix < q.ix;
    if (p.iy != q.iy) return p.iy < q.iy;
    return p.iz < q.iz;
}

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

// Calls visit(cell) for every occupied cell that `pick` accepts, in
// ascending ix, then iy, then iz order.
template <class Pick, class Visit>
void for_each_picked_cell_id(const VoxelHashIndex& index, Pick&& pick, Visit&& visit) {
    std::vector<uint32_t> picked;
    for (std::size_t c = 0; c < index.size(); ++c) {
        if (pick(index.key(c))) picked.push_back(static_cast<uint32_t>(c));
    }
    std::sort(picked.begin(), picked.end(),
              [&](uint32_t a, uint32_t b) { return key_less(index.key(a), index.key(b)); });
    for (const uint32_t c : picked) visit(c);
}

// Calls visit(cell) for every occupied cell of the box [lo, hi], in
// ascending ix, then iy, then iz order. A box with more cells than the index
// has is not walked cell by cell: the cells inside it are picked out and
// sorted into the same order instead, so the cost stays bounded by the size
// of the index.
template <class Visit>
void for_each_cell_id_in_box(const VoxelHashIndex& index, const VoxelKey& lo, const VoxelKey& hi, Visit&& visit) {
    if (box_cells_exceed(lo, hi, index.size())) {
        for_each_picked_cell_id(
            index,
            [&](const VoxelKey& k) {
                return k.ix >= lo.ix && k.ix <= hi.ix && k.iy >= lo.iy && k.iy <= hi.iy && k.iz >= lo.iz &&
                       k.iz <= hi.iz;
            },
            visit);
        return;
    }
    // Each loop stops at its upper bound before incrementing, so no index
    // ever steps past it.
    for (int64_t ix = lo.ix;; ++ix) {
        for (int64_t iy = lo.iy;; ++iy) {
            for (int64_t iz = lo.iz;; ++iz) {
                const uint32_t c = index.find_cell(VoxelKey{ix, iy, iz});
                if (c != VoxelHashIndex::kNoCell) visit(c);
                if (iz == hi.iz) break;
            }
            if (iy == hi.iy) break;
        }
        if (ix == hi.ix) break;
    }
}

// The same walk, calling visit(rows) with each cell's ascending rows.
template <class Visit>
void for_each_cell_in_box(const VoxelHashIndex& index, const VoxelKey& lo, const VoxelKey& hi, Visit&& visit) {
    for_each_cell_id_in_box(index, lo, hi, [&](uint32_t c) { visit(index.rows(c)); });
}

// How the cells around a ball are walked.
enum class BallCells {
    kNone,       // a range is empty: no cell
    kBox,        // the cells of the box [lo, hi]
    kEveryCell,  // some bound lies beyond the int64 range, so the box cannot say
                 // where the ball lies (a radius of 2^63 cells or more, or a point
                 // at the end of the range): every occupied cell
};

// The box of cells that covers the ball of radius r around q: per axis from
// the cell of q - r to the cell of q + r (sum and difference in float32),
// told apart from a box whose cell range cannot be represented.
inline BallCells ball_cells(const float* q, float r, float inv, VoxelKey& lo, VoxelKey& hi) {
    bool beyond = false;
    lo.ix = cell_index(q[0] - r, inv, beyond);
    hi.ix = cell_index(q[0] + r, inv, beyond);
    lo.iy = cell_index(q[1] - r, inv, beyond);
    hi.iy = cell_index(q[1] + r, inv, beyond);
    lo.iz = cell_index(q[2] - r, inv, beyond);
    hi.iz = cell_index(q[2] + r, inv, beyond);
    if (beyond) return BallCells::kEveryCell;
    return lo.ix <= hi.ix && lo.iy <= hi.iy && lo.iz <= hi.iz ? BallCells::kBox : BallCells::kNone;
}

// The box that ball_cells fills in, whatever its kind; false when a
// range is empty.
inline bool ball_box(const float* q, float r, float inv, VoxelKey& lo, VoxelKey& hi) {
    ball_cells(q, r, inv, lo, hi);
    return lo.ix <= hi.ix && lo.iy <= hi.iy && lo.iz <= hi.iz;
}

template <class Visit>
void for_each_cell_near(const VoxelHashIndex& index, const float* q, float r, float inv, Visit&& visit) {
    VoxelKey lo, hi;
    switch (ball_cells(q, r, inv, lo, hi)) {
        case BallCells::kNone:
            return;
        case BallCells::kBox:
            for_each_cell_in_box(index, lo, hi, std::forward<Visit>(visit));
            return;
        case BallCells::kEveryCell:
            for_each_picked_cell_id(
                index, [](const VoxelKey&) { return true; }, [&](uint32_t c) { visit(index.rows(c)); });
            return;
    }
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
    for_each_cell_near(index, q, r, inv, [&](const RowSpan& rows) {
        for (const uint32_t k : rows) {
            if (squared_distance(points[k], q) <= r2) out.push_back(k);
        }
    });
}

}  // namespace cloudseg
