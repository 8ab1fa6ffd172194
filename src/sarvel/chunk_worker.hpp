// The chunk worker: segments the points of one chunk by random seeded
// growth attempts until its failure window says stop, absorbs leftovers,
// writes its ChunkResult and reports to the progress object. One thread per
// chunk; run_chunk_workers starts and joins them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/kdtree.hpp"
#include "common/point_cloud.hpp"
#include "sarvel/chunk_grid.hpp"
#include "sarvel/index_set.hpp"
#include "sarvel/params.hpp"
#include "sarvel/progress.hpp"
#include "sarvel/region.hpp"

namespace sarvel {

// What one chunk produced. Region members are disjoint; point_to_region maps
// exactly the members to their region's position in `regions`; unassigned
// holds the chunk's other points, but for seeds the gate rejected.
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
// failure sum. Storage grows with the outcomes recorded, up to `size`.
class FailRateWindow {
public:
    explicit FailRateWindow(uint64_t size) : size_(size) {}

    void record(uint8_t failed) {
        if (count_ < size_) {
            outcomes_.push_back(failed);
            fail_sum_ += failed;
            ++count_;
        } else {
            fail_sum_ = fail_sum_ + failed - outcomes_[head_];
            outcomes_[head_] = failed;
            head_ = (head_ + 1) % size_;
        }
    }
    bool full() const { return count_ == size_; }
    uint64_t count() const { return count_; }
    float rate() const { return static_cast<float>(fail_sum_) / static_cast<float>(count_); }

private:
    uint64_t size_;
    std::vector<uint8_t> outcomes_;
    uint64_t count_ = 0;
    uint64_t head_ = 0;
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

// The body of the worker thread of chunk c. Lets no exception escape: the
// first one of the run is kept in `in.shared.first_error`.
void grow_chunk_regions(std::size_t c, const WorkerInputs& in);

// The in-chunk leftover passes: small voxel components of `remaining`, then
// single points, join the neighbouring region whose plane fits them.
void absorb_chunk_leftovers(IndexSet& remaining, std::vector<Region>& regions,
                            IndexMap<std::size_t>& point_to_region, const cloudseg::PointCloud& cloud,
                            const cloudseg::KDTree& tree, const SarvelParams& params);

// Admission of the workers of one run when there are more chunks than
// cores: at most `slots` workers do their work at once, the others wait,
// and they are admitted in order of descending weight (the chunk's point
// count; ties by chunk index). The largest chunks so start first and the
// small ones fill the cores at the end, instead of every chunk sharing the
// cores from the start and the largest finishing last, alone. Each chunk's
// work is independent of the others', so admission decides only when a
// chunk runs, never what it produces.
class WorkerGate {
public:
    WorkerGate(const std::vector<std::size_t>& weights, std::size_t slots);

    // Nobody is admitted until release(started) says how many threads were
    // started (chunks 0 to started - 1); the others never arrive and are
    // skipped.
    void release(std::size_t started);
    // Blocks until chunk c may run.
    void enter(std::size_t c);
    // Chunk c's work is over; its slot goes to the next in order.
    void leave();

private:
    std::mutex mutex_;
    std::vector<std::size_t> order_;  // chunk indices in admission order
    std::vector<std::size_t> rank_;   // position of each chunk in order_
    std::size_t slots_;
    std::size_t next_ = 0;     // position in order_ of the next chunk to admit
    std::size_t running_ = 0;  // admitted and not yet left
    std::size_t started_ = 0;
    bool released_ = false;

    std::vector<std::condition_variable> turn_;  // per chunk: only the next in order is woken

    // Skips the chunks whose threads were never started.
    void skip_unstarted();
    // Wakes the chunk whose turn it is; call without holding mutex_.
    void wake_next();
};

// Starts one thread per chunk, in chunk order, running work(c), and joins
// them all in the same order. When a thread cannot be started no further
// ones are, the started ones are joined and a runtime error says so; else the
// first error a worker stored is raised again. `start` makes the threads
// (std::thread by default). With a `gate`, each thread runs work(c) only once
// the gate admits chunk c.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;
void run_chunk_workers(std::size_t n, const std::function<void(std::size_t)>& work, WorkerShared& shared,
                       const ThreadStarter& start = ThreadStarter(), WorkerGate* gate = nullptr);

}  // namespace sarvel
