// The chunk worker: segments the points of one chunk by random seeded
// growth attempts until its failure window says stop or no point is left,
// absorbs leftovers, writes its ChunkResult and reports to the progress
// object. The chunks run on a fixed set of worker threads;
// run_chunk_workers starts and joins them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "common/kdtree.hpp"
#include "common/point_cloud.hpp"
#include "sarvel/chunk_grid.hpp"
#include "sarvel/growth.hpp"
#include "sarvel/index_set.hpp"
#include "sarvel/params.hpp"
#include "sarvel/progress.hpp"
#include "sarvel/region.hpp"

namespace sarvel {

// What one chunk produced. Region members are disjoint; point_to_region maps
// exactly the members to their region's position in `regions`; unassigned
// holds the chunk's other points, but for seeds the gate rejected and rows
// with a non-finite coordinate (no attempt ever sees those).
struct ChunkResult {
    std::vector<Region> regions;
    IndexMap<std::size_t> point_to_region;
    IndexSet unassigned;
};

// The snapshot a worker reports after every attempt and once at the end.
struct SarvelRuntime {
    uint64_t attempts = 0;
    uint64_t consecutive_failures = 0;
    float fail_rate = 0.0f;
    float fail_threshold = 0.0f;
    uint64_t remaining = 0;
    uint64_t regions = 0;
    bool final = false;
};

// Outcomes of the most recent `size` attempts (1 = failed) with a running
// failure sum; `size` is at least 1. The outcomes are kept as runs of equal
// values, oldest first, so the storage grows with the number of runs in the
// window (at most one more than twice the successes), never with `size`.
class FailRateWindow {
public:
    explicit FailRateWindow(uint64_t size) : size_(size) {}

    void record(uint8_t failed) {
        if (count_ < size_) {
            ++count_;
        } else {
            drop_oldest(1);
        }
        append(failed, 1);
    }
    // Records n failures at once; the time grows with the runs that slide
    // out, not with n.
    void record_failures(uint64_t n) {
        if (n == 0) return;
        if (n >= size_) {
            runs_.clear();
            count_ = size_;
            fail_sum_ = 0;
            append(1, size_);
            return;
        }
        const uint64_t fill = std::min(n, size_ - count_);
        count_ += fill;
        drop_oldest(n - fill);
        append(1, n);
    }
    // The number of failures in a row, at least one, after which the window
    // is full and fails at a rate of at least `threshold` (at most 1).
    uint64_t failures_to_stop(float threshold) const {
        // The fewest failures of a full window that reach the threshold; the
        // rate grows with the failure count, so both searches are bisections.
        uint64_t lo = 0, hi = size_;
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (static_cast<float>(mid) / static_cast<float>(size_) >= threshold) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        const uint64_t needed = lo;
        // After j >= size_ - count_ failures the window holds them and the
        // newest size_ - j outcomes it holds now; its failure count never
        // falls as j grows.
        lo = std::max<uint64_t>(1, size_ - count_);
        hi = size_;
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (mid + (fail_sum_ - failures_among_oldest(mid - (size_ - count_))) >= needed) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        return lo;
    }
    bool full() const { return count_ == size_; }
    uint64_t count() const { return count_; }
    float rate() const { return static_cast<float>(fail_sum_) / static_cast<float>(count_); }
    // Number of runs held (the storage in use).
    std::size_t runs() const { return runs_.size(); }

private:
    struct Run {
        uint8_t outcome;
        uint64_t length;
    };
    // Adds `length` outcomes o as the newest.
    void append(uint8_t o, uint64_t length) {
        fail_sum_ += o * length;
        if (!runs_.empty() && runs_.back().outcome == o) {
            runs_.back().length += length;
        } else {
            runs_.push_back(Run{o, length});
        }
    }
    // Drops the n oldest outcomes of a full window.
    void drop_oldest(uint64_t n) {
        while (n > 0) {
            Run& oldest = runs_.front();
            const uint64_t d = std::min(n, oldest.length);
            fail_sum_ -= oldest.outcome * d;
            n -= d;
            oldest.length -= d;
            if (oldest.length == 0) runs_.pop_front();
        }
    }
    // The failures among the n oldest outcomes held.
    uint64_t failures_among_oldest(uint64_t n) const {
        uint64_t sum = 0;
        for (const Run& r : runs_) {
            if (n == 0) break;
            const uint64_t d = std::min(n, r.length);
            sum += r.outcome * d;
            n -= d;
        }
        return sum;
    }
    uint64_t size_;
    std::deque<Run> runs_;
    uint64_t count_ = 0;
    uint64_t fail_sum_ = 0;
};

// Records the chunk's statistics every 25th attempt and in the final report.
void report_chunk_runtime(ProgressState* progress, std::size_t chunk, const SarvelRuntime& rt);

// What every worker of one run shares besides the read-only inputs.
struct WorkerShared {
    std::atomic<uint64_t> chunks_done{0};
    std::mutex log_mutex;  // held while a Stage 3 line is written
    std::mutex error_mutex;
    std::exception_ptr first_error;

    // Keeps the first exception of the run; later ones are dropped.
    void store_error(std::exception_ptr e);
};

struct WorkerInputs {
    bool compute_normals;
    const cloudseg::PointCloud& cloud;
    const std::vector<Chunk>& chunks;
    const cloudseg::KDTree& tree;
    const SarvelParams& params;
    std::vector<ChunkResult>& results;  // sized to the chunk count; worker c writes slot c
    ProgressState* progress;            // may be null
    bool local_reassign;
    WorkerShared& shared;
};

// What the attempt loop of a chunk reads besides its pool and regions.
struct AttemptInputs {
    const cloudseg::PointCloud& cloud;
    const cloudseg::KDTree& tree;
    const SarvelParams& params;
    const NormalSource& normals;
};

// The attempt loop of one chunk. Seeds are drawn uniformly with `rng` from
// `pool`, the chunk's free points; the pool loses the seeds the gate rejects
// and the points of the regions appended to `regions`, and nothing else
// moves its order. The loop ends when the pool is empty or when the window
// of the last `failrate_window` outcomes is full and fails at a rate of at
// least `failrate_threshold`, and it leaves exactly what growing every drawn
// seed would leave: regions, pool and the final report. It only skips work
// whose outcome is known. A seed is known to fail, keeping nothing, when
// its growth did so and the pool has not changed since (a growth from it
// would repeat), and, while the pool holds fewer than `tau` points, when it
// passes the gate (no region can reach `tau` then, whatever the pool
// loses). Such a seed is not grown again; its attempt is recorded as that
// failure at once. Once every seed of the pool is known to fail, every
// attempt up to the window's stop is such a failure, and they are recorded
// together (one by one in a verbose run, which writes a line for each).
// `report` gets the snapshot of every attempt made one by one, the same as
// growing every drawn seed gives, then the final one (the failures recorded
// together report nothing on their own). Counts saturate at 2^64 - 1.
void run_attempt_loop(const AttemptInputs& in, std::mt19937& rng, IndexSet& pool, std::vector<Region>& regions,
                      const std::function<void(const SarvelRuntime&)>& report);

// The work of chunk c on a worker thread, whose nondeterministic `source`
// seeds the chunk's generator. Lets no exception escape: the first one of
// the run is kept in `in.shared.first_error`.
void grow_chunk_regions(std::size_t c, const WorkerInputs& in, std::random_device& source);

// The in-chunk leftover passes: small voxel components of `remaining`, then
// single points, join the neighbouring region whose plane fits them.
void absorb_chunk_leftovers(IndexSet& remaining, std::vector<Region>& regions,
                            IndexMap<std::size_t>& point_to_region, const cloudseg::PointCloud& cloud,
                            const cloudseg::KDTree& tree, const SarvelParams& params);

// The order in which the chunks of a run are handed to the worker threads:
// descending weight (the chunk's point count), ties by chunk index. The
// largest chunks so start first and the small ones fill the threads at the
// end, instead of the largest finishing last, alone. Each chunk's work is
// independent of the others', so the order decides only when a chunk runs,
// never what it produces.
std::vector<std::size_t> heaviest_first(const std::vector<std::size_t>& weights);

// Runs work(c, source) once for every chunk c of `order` on at most
// `threads` worker threads (at least one, never more than there are
// chunks), started in turn and joined before it returns. Each thread takes
// the next chunk of `order` until none is left, so the thread count does not
// grow with the chunk count. An exception escaping work(c) is stored in
// `shared` like a worker error, and the other chunks still run. When a
// thread cannot be started no further ones are and the started ones do all
// the work; when none can be started, a runtime error says so. Else the
// first error stored during the run is raised again. `start` makes the
// threads (std::thread by default).
// Each thread opens its own nondeterministic `source` once and lends it to
// every chunk it runs; one that finds memory already exhausted at its start
// stores std::bad_alloc and runs no chunk (thread_start.hpp).
using ThreadStarter = std::function<std::thread(std::function<void()>)>;
using ChunkWork = std::function<void(std::size_t, std::random_device&)>;
void run_chunk_workers(const std::vector<std::size_t>& order, std::size_t threads, const ChunkWork& work,
                       WorkerShared& shared, const ThreadStarter& start = ThreadStarter());

}  // namespace sarvel
