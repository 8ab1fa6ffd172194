#include "features/pcd_features.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <Eigen/Dense>

#include "features/saturated_rows.hpp"

namespace features {

namespace {

constexpr int64_t kProgressStep = 64;
// Rows between two reads of the cancel flag when the rows are reordered: a
// sixteenth of the cloud within these bounds. Smaller blocks read the copy
// with less locality (65536 rows of 10 M cost a third more than 262144).
constexpr std::size_t kMinBlock = 65536;
constexpr std::size_t kMaxBlock = 262144;
constexpr std::size_t kAhead = 8;      // rows between a prefetch step and the next

// Scatter about q itself (not the centroid), undivided: running float32
// sums over the neighbours in the order the query returned them.
struct Scatter {
    float sxx = 0.0f, sxy = 0.0f, sxz = 0.0f, syy = 0.0f, syz = 0.0f, szz = 0.0f;

    void add(float dx, float dy, float dz) {
        sxx += dx * dx;
        sxy += dx * dy;
        sxz += dx * dz;
        syy += dy * dy;
        syz += dy * dz;
        szz += dz * dz;
    }
    void add(const float* p, const float* q) { add(p[0] - q[0], p[1] - q[1], p[2] - q[2]); }

    Eigen::Matrix3f matrix() const {
        Eigen::Matrix3f m;
        m << sxx, sxy, sxz, sxy, syy, syz, sxz, syz, szz;
        return m;
    }
};

// The rows of the cloud copied in the key order of their cells (rows
// ascending inside a cell), and, per cell, for each of the nine columns
// (ix + dx, iy + dy) around it, where the cells iz - 1, iz and iz + 1 of that
// column start and end in the copy. A ball whose box stays within one cell of
// the query's own cell is then at most nine contiguous runs of the copy, read
// in the scan's own order (ix, then iy, then iz, rows ascending): the same
// candidates in the same order as the cell-by-cell scan, with one table
// lookup per query instead of one per cell and no scattered row reads.
class CellOrderedScan {
public:
    // Worth its memory (36 offsets per cell) only when cells hold two or
    // more rows on average; offsets are 32-bit.
    static bool worthwhile(const VoxelHashIndex& index, std::size_t n) {
        return !index.empty() && 2 * index.size() <= n && n < VoxelHashIndex::kNoCell;
    }

    // Built in passes that read memory in order or a fixed distance ahead:
    // on clouds of millions of cells, following the cell numbers or the
    // hash table from one cell to the next would miss the cache every time.
    CellOrderedScan(const VoxelHashIndex& index, const PointRows& points) : index_(index) {
        const std::size_t cells = index.size();
        // Keys are distinct, so this is the one key order.
        std::vector<std::pair<VoxelKey, uint32_t>> sorted(cells);
        for (std::size_t c = 0; c < cells; ++c) sorted[c] = {index.key(c), static_cast<uint32_t>(c)};
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto& a, const auto& b) { return key_less(a.first, b.first); });

        rank_.resize(cells);
        keys_.resize(cells);
        start_.resize(cells + 1);
        std::vector<uint32_t> key_rows;  // the rows, cells in key order
        key_rows.reserve(index.start(cells));
        for (std::size_t j = 0; j < cells; ++j) {
            if (j + kAhead < cells) {
                const RowSpan ahead = index.rows(sorted[j + kAhead].second);
                prefetch_range(ahead.begin(), ahead.end());
            }
            const uint32_t cell = sorted[j].second;
            rank_[cell] = static_cast<uint32_t>(j);
            keys_[j] = sorted[j].first;
            start_[j] = static_cast<uint32_t>(key_rows.size());
            const RowSpan rows = index.rows(cell);
            key_rows.insert(key_rows.end(), rows.begin(), rows.end());
        }
        start_[cells] = static_cast<uint32_t>(key_rows.size());
        std::vector<std::pair<VoxelKey, uint32_t>>().swap(sorted);

        rank_of_row_.assign(points.count, kNoRank);
        coords_.resize(3 * key_rows.size());
        for (std::size_t j = 0, s = 0; j < cells; ++j) {
            for (; s < start_[j + 1]; ++s) {
                if (s + 4 * kAhead < key_rows.size()) {
                    __builtin_prefetch(points[key_rows[s + 4 * kAhead]]);
                    __builtin_prefetch(&rank_of_row_[key_rows[s + 4 * kAhead]], 1);
                }
                const uint32_t k = key_rows[s];
                std::copy(points[k], points[k] + 3, &coords_[3 * s]);
                rank_of_row_[k] = static_cast<uint32_t>(j);
            }
        }

        bounds_.assign(kBounds * cells, 0);
        usable_.assign(cells, 0);
        for (std::size_t j = 0; j < cells; ++j) usable_[j] = inner(keys_[j]) ? 1 : 0;
        // One sweep per column offset: the cell (x+dx, y+dy, z-1) of the column
        // moves forward in key order as (x, y, z) does.
        for (int dx = -1; dx <= 1; ++dx) {
            for (int dy = -1; dy <= 1; ++dy) {
                std::size_t at = 0;
                for (std::size_t j = 0; j < cells; ++j) {
                    if (!usable_[j]) continue;
                    const VoxelKey& k = keys_[j];
                    const VoxelKey below{k.ix + dx, k.iy + dy, k.iz - 1};
                    while (at < cells && key_less(keys_[at], below)) ++at;
                    column_bounds(below, at, &bounds_[kBounds * j + 4 * (3 * (dx + 1) + (dy + 1))]);
                }
            }
        }
    }

    // Adds to `scatter` the rows within r of q = points[row] (r2 = r * r,
    // finite) when the box [lo, hi] of q's ball stays within one cell of q's
    // cell and that cell is occupied; false (nothing added) otherwise.
    bool accumulate(uint32_t row, const float* q, float inv, float r2, const VoxelKey& lo, const VoxelKey& hi,
                    Scatter& scatter) const {
        const VoxelKey c = voxel_key_of(q[0], q[1], q[2], inv);
        if (!inner(c)) return false;
        if (lo.ix < c.ix - 1 || lo.iy < c.iy - 1 || lo.iz < c.iz - 1) return false;
        if (hi.ix > c.ix + 1 || hi.iy > c.iy + 1 || hi.iz > c.iz + 1) return false;
        // The cell the index stores the row in is q's cell unless the index
        // was built with another cell size; then the table says.
        uint32_t j = rank_of_row_[row];
        if (j == kNoRank || keys_[j] != c) {
            const uint32_t cell = index_.find_cell(c);
            if (cell == VoxelHashIndex::kNoCell) return false;
            j = rank_[cell];
        }
        if (!usable_[j]) return false;
        const uint32_t* b = &bounds_[kBounds * j];
        const int z0 = static_cast<int>(lo.iz - c.iz) + 1;  // first of the column's three cells
        const int z1 = static_cast<int>(hi.iz - c.iz) + 2;  // one past the last
        for (int64_t dx = lo.ix - c.ix; dx <= hi.ix - c.ix; ++dx) {
            for (int64_t dy = lo.iy - c.iy; dy <= hi.iy - c.iy; ++dy) {
                const uint32_t* column = b + 4 * (3 * (dx + 1) + (dy + 1));
                const float* p = coords_.data() + 3 * std::size_t{column[z0]};
                const float* end = coords_.data() + 3 * std::size_t{column[z1]};
                for (; p != end; p += 3) {
                    const float ex = p[0] - q[0];
                    const float ey = p[1] - q[1];
                    const float ez = p[2] - q[2];
                    // (ex*ex + ey*ey) + ez*ez, the scan's squared distance.
                    if ((ex * ex + ey * ey) + ez * ez <= r2) scatter.add(ex, ey, ez);
                }
            }
        }
        return true;
    }

    // The rows come in input order, which is spatially random in most
    // clouds: each one reads its cell's bounds and the nine column runs from
    // anywhere in the copy. Asking for them some rows ahead, in two steps
    // (the bounds first, then the runs they point to), overlaps those memory
    // reads with the work on the rows before. Nothing is computed here.
    void prefetch_bounds(uint32_t row) const {
        const uint32_t j = rank_of_row_[row];
        if (j == kNoRank) return;
        const uint32_t* b = bounds_.data() + kBounds * j;
        prefetch_range(b, b + kBounds);
        prefetch_range(keys_.data() + j, keys_.data() + j + 1);
        __builtin_prefetch(&usable_[j]);
    }
    const uint32_t* cell_ranks() const { return rank_of_row_.data(); }

    void prefetch_runs(uint32_t row) const {
        const uint32_t j = rank_of_row_[row];
        if (j == kNoRank || !usable_[j]) return;
        const uint32_t* b = &bounds_[kBounds * j];
        for (std::size_t col = 0; col < 9; ++col) {
            const float* run = coords_.data() + 3 * std::size_t{b[4 * col]};
            prefetch_range(run, coords_.data() + 3 * std::size_t{b[4 * col + 3]});
        }
    }

private:
    static constexpr std::size_t kBounds = 36;  // 9 columns x 4 boundaries
    static constexpr uint32_t kNoRank = std::numeric_limits<uint32_t>::max();
    static constexpr std::uintptr_t kLine = 64;

    // Every cache line that holds a byte of [first, last).
    static void prefetch_range(const void* first, const void* last) {
        const auto end = reinterpret_cast<std::uintptr_t>(last);
        for (auto p = reinterpret_cast<std::uintptr_t>(first) & ~(kLine - 1); p < end; p += kLine) {
            __builtin_prefetch(reinterpret_cast<const void*>(p));
        }
    }

    // A key whose neighbours +-1 exist on every axis and none of which is
    // the saturated index.
    static bool inner(const VoxelKey& k) {
        constexpr int64_t lo = std::numeric_limits<int64_t>::min() + 2;
        constexpr int64_t hi = std::numeric_limits<int64_t>::max() - 1;
        return k.ix >= lo && k.ix <= hi && k.iy >= lo && k.iy <= hi && k.iz >= lo && k.iz <= hi;
    }

    // b[0..3]: the cells (x, y, z-1), (x, y, z) and (x, y, z+1) of the
    // column whose lowest cell is `below` occupy [b[0], b[1]), [b[1], b[2])
    // and [b[2], b[3]) of the copy; an absent cell is an empty range. `at` is
    // the first position in key order not below `below`: present cells of
    // the column follow from there, consecutive in key order, so the three
    // ranges touch.
    void column_bounds(const VoxelKey& below, std::size_t at, uint32_t* b) const {
        bool known[4] = {false, false, false, false};
        for (int d = 0; d < 3; ++d) {
            if (at >= keys_.size() || keys_[at] != VoxelKey{below.ix, below.iy, below.iz + d}) continue;
            b[d] = start_[at];
            b[d + 1] = start_[at + 1];
            known[d] = known[d + 1] = true;
            ++at;
        }
        for (int i = 0; i < 4; ++i) {
            if (known[i]) continue;
            int from = -1;
            for (int t = i + 1; t < 4 && from < 0; ++t)
                if (known[t]) from = t;
            for (int t = i - 1; t >= 0 && from < 0; --t)
                if (known[t]) from = t;
            b[i] = from < 0 ? 0 : b[from];
        }
    }

    const VoxelHashIndex& index_;
    std::vector<uint32_t> rank_;    // cell number -> position in key order
    std::vector<uint32_t> start_;   // per cell in key order: first row in the copy, plus the end
    std::vector<float> coords_;     // rows, cells in key order
    std::vector<uint32_t> bounds_;  // per cell in key order
    std::vector<uint8_t> usable_;   // per cell in key order: its key is inner()
    std::vector<VoxelKey> keys_;    // per cell in key order
    std::vector<uint32_t> rank_of_row_;  // per row: its cell's position in key order
};

// The radius query of every row, as `neighbor_inds_radius` gives it, with
// one difference in how it gets there: a query whose box cannot be
// represented (the scan then tests every row of every cell) looks its
// candidates up in a finer index over the finite rows and sorts what passes
// into scan order (cell by cell, ascending rows). Such boxes are the rule
// when the coordinates saturate the cell index (huge coordinates against a
// tiny cell), and without this a cloud whose coordinates all saturate costs
// one distance test per pair of rows.
class RadiusQuery {
public:
    RadiusQuery(const VoxelHashIndex& index, const PointRows& points, float r, float s)
        : index_(index), points_(points), r_(r), s_(s), r2_(r * r) {
        // The same early outs as the scan; with an infinite or NaN r2 every
        // query takes the scan.
        fine_ = r > 0.0f && s > 0.0f && !index.empty() && std::isfinite(r2_);
        if (fine_) inv_ = 1.0f / s;
    }

    // The scatter of the neighbours of row i, summed in the order find()
    // returns them.
    Scatter scatter(std::size_t i) {
        const float* q = points_[i];
        Scatter sum;
        VoxelKey lo, hi;
        if (fine_ && !query_finds_nothing(q, r2_) && ball_cells(q, r_, inv_, lo, hi) == BallCells::kBox) {
            CellOrderedScan* scan = cell_ordered_scan();
            if (scan && scan->accumulate(static_cast<uint32_t>(i), q, inv_, r2_, lo, hi, sum)) return sum;
        }
        find(q, neighbours_);
        for (const uint32_t k : neighbours_) sum.add(points_[k], q);
        return sum;
    }

    // Where rows sit in space: per row, the position of its cell in key
    // order (the maximum for a row outside the copy), or nullptr when the
    // rows are best taken as they come. Only for balls up to two cells wide,
    // whose neighbours lie close together (balls narrower than 1.5 cells are
    // also read from the cell-ordered copy, which is built here).
    const uint32_t* cell_ranks() {
        if (!fine_ || !(r_ <= 2.0f * s_)) return nullptr;
        CellOrderedScan* scan = cell_ordered_scan();
        return scan ? scan->cell_ranks() : nullptr;
    }

    // Asks for the memory that rows `soon` and, before it, `later` will read
    // (see CellOrderedScan::prefetch_bounds).
    void prefetch(std::size_t soon, std::size_t later) const {
        if (!scan_) return;
        scan_->prefetch_bounds(static_cast<uint32_t>(later));
        scan_->prefetch_runs(static_cast<uint32_t>(soon));
    }

    void find(const float* q, std::vector<uint32_t>& out) {
        VoxelKey lo, hi;
        if (!fine_ || ball_cells(q, r_, inv_, lo, hi) != BallCells::kEveryCell) {
            neighbor_inds_radius(index_, points_, q, r_, s_, out);
            return;
        }
        out.clear();
        if (!cloudseg::is_finite_row(q)) return;  // no distance to q passes a finite r2
        if (!fine_rows_) build_fine_rows();
        found_.clear();
        fine_rows_->for_each_near(q, [&](uint32_t slot) {
            const Slot& c = slots_[slot];
            if (squared_distance(points_[c.row], q) <= r2_) found_.push_back(c);
        });
        std::sort(found_.begin(), found_.end(), [](const Slot& a, const Slot& b) {
            if (a.cell.ix != b.cell.ix) return a.cell.ix < b.cell.ix;
            if (a.cell.iy != b.cell.iy) return a.cell.iy < b.cell.iy;
            if (a.cell.iz != b.cell.iz) return a.cell.iz < b.cell.iz;
            return a.row < b.row;
        });
        for (const Slot& c : found_) out.push_back(c.row);
    }

private:
    struct Slot {
        VoxelKey cell;  // the cell the index stores the row in
        uint32_t row;
    };

    // Every finite row, under its cell key. A row with a NaN or infinite
    // coordinate never passes a finite r2.
    void build_fine_rows() {
        fine_rows_.emplace(r2_);
        for (std::size_t c = 0; c < index_.size(); ++c) {
            for (const uint32_t k : index_.rows(c)) {
                if (!cloudseg::is_finite_row(points_[k])) continue;
                fine_rows_->add(static_cast<uint32_t>(slots_.size()), points_[k]);
                slots_.push_back(Slot{index_.key(c), k});
            }
        }
    }

    // The cell-ordered copy, built on first use when it pays; nullptr otherwise.
    CellOrderedScan* cell_ordered_scan() {
        if (!scan_ready_) {
            if (CellOrderedScan::worthwhile(index_, points_.count)) scan_.emplace(index_, points_);
            scan_ready_ = true;
        }
        return scan_ ? &*scan_ : nullptr;
    }

    const VoxelHashIndex& index_;
    const PointRows& points_;
    float r_, s_, r2_;
    float inv_ = 0.0f;
    bool fine_ = false;
    std::optional<SaturatedRows> fine_rows_;  // built on the first query whose box cannot be represented
    std::vector<Slot> slots_;
    std::vector<Slot> found_;
    std::vector<uint32_t> neighbours_;
    std::optional<CellOrderedScan> scan_;  // built on the first query that can use it
    bool scan_ready_ = false;
};

}  // namespace

void compute_pcd_features(const VoxelHashIndex& index, const PointRows& points, float radius, float voxel_size,
                          cloudseg::ProgressHead* progress, float* eigenvalues, float* eigenvectors) {
    const std::size_t n = points.count;
    if (progress) progress->reset_head(static_cast<int64_t>(n));

    RadiusQuery query(index, points, radius, voxel_size);
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
    int64_t pending = 0;
    auto compute_row = [&](std::size_t i) {
        // Iterative solver (tridiagonalisation + QR); its status is not consulted.
        solver.compute(query.scatter(i).matrix(), Eigen::ComputeEigenvectors);
        const Eigen::Vector3f& values = solver.eigenvalues();
        const auto smallest = solver.eigenvectors().col(0);
        for (int a = 0; a < 3; ++a) {
            eigenvalues[3 * i + a] = values[a];
            eigenvectors[3 * i + a] = smallest[a];
        }
        if (progress && ++pending == kProgressStep) {
            progress->add_done(kProgressStep);
            pending = 0;
        }
    };

    const uint32_t* ranks = query.cell_ranks();
    if (!ranks) {
        for (std::size_t i = 0; i < n; ++i) {
            if (progress && progress->cancelled()) continue;
            compute_row(i);
        }
    } else {
        // Rows taken in input order would read the cell-ordered copy at
        // random, which on clouds far larger than the caches costs more
        // than the computation. So the rows go in blocks of input order,
        // each walked in the order of its cells, reading ahead. Each row's
        // result does not depend on when it is computed, and the cancel flag
        // is read before each block, so the rows computed before a cancel
        // are always the first ones in input order.
        const std::size_t block = std::clamp(n / 16, kMinBlock, kMaxBlock);
        std::vector<uint64_t> order;
        for (std::size_t first = 0; first < n; first += block) {
            if (progress && progress->cancelled()) break;
            const std::size_t last = std::min(n, first + block);
            order.clear();
            for (std::size_t i = first; i < last; ++i) order.push_back(uint64_t{ranks[i]} << 32 | i);
            std::sort(order.begin(), order.end());
            for (std::size_t k = 0; k < order.size(); ++k) {
                if (k + 2 * kAhead < order.size()) {
                    query.prefetch(order[k + kAhead] & 0xffffffffu, order[k + 2 * kAhead] & 0xffffffffu);
                }
                compute_row(order[k] & 0xffffffffu);
            }
        }
    }
    if (progress && pending > 0) progress->add_done(pending);
}

}  // namespace features
