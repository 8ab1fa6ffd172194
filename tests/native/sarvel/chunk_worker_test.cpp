// Pieces of the chunk worker: the failure window, the report callback, the
// worker pool with its start-up and error capture, the attempt loop against
// a loop that grows every drawn seed, chunks with non-finite rows, an empty
// chunk, and the leftover passes at their limits.
#include <algorithm>
#include <atomic>
#include <numeric>
#include <chrono>
#include <deque>
#include <iostream>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "sarvel/chunk_worker.hpp"
#include "sarvel/growth.hpp"
#include "sarvel/plane_fit.hpp"

using namespace sarvel;
using cloudseg::PointCloud;

TEST(FailRateWindow, SlidesOverTheLastOutcomes) {
    FailRateWindow w(8);
    EXPECT_EQ(w.count(), 0u);
    for (int i = 0; i < 3; ++i) w.record(1);
    w.record(0);
    EXPECT_FALSE(w.full());
    EXPECT_EQ(w.rate(), 0.75f);
    for (int i = 0; i < 4; ++i) w.record(0);
    EXPECT_TRUE(w.full());
    EXPECT_EQ(w.rate(), 0.375f);
    // Full: each new outcome replaces the oldest (three 1s, then 0s).
    w.record(0);
    EXPECT_EQ(w.rate(), 0.25f);
    w.record(1);
    w.record(1);
    EXPECT_EQ(w.rate(), 0.25f);
    w.record(1);
    EXPECT_EQ(w.rate(), 0.375f);
    for (int i = 0; i < 8; ++i) w.record(1);
    EXPECT_EQ(w.rate(), 1.0f);
    EXPECT_EQ(w.count(), 8u);
}

TEST(FailRateWindow, HugeWindowsDoNotAllocateUpFront) {
    FailRateWindow w(uint64_t{1} << 62);
    w.record(1);
    w.record(0);
    EXPECT_EQ(w.rate(), 0.5f);
    EXPECT_FALSE(w.full());
}

// The window against a plain ring of the last `size` outcomes: the same
// rate after every outcome, for windows smaller and larger than the run.
TEST(FailRateWindow, RateOfTheLastOutcomesForAnyWindow) {
    for (uint64_t size : {8u, 9u, 64u, 1000u, 100000u}) {
        FailRateWindow w(size);
        std::deque<uint8_t> ring;
        uint64_t sum = 0;
        std::mt19937 gen(static_cast<uint32_t>(size));
        for (int i = 0; i < 5000; ++i) {
            // Runs of failures and successes of random lengths.
            const uint8_t o = (gen() % 7 < (i / 500 % 2 == 0 ? 5u : 2u)) ? 1 : 0;
            w.record(o);
            ring.push_back(o);
            sum += o;
            if (ring.size() > size) {
                sum -= ring.front();
                ring.pop_front();
            }
            ASSERT_EQ(w.count(), ring.size()) << size << " " << i;
            ASSERT_EQ(w.full(), ring.size() == size) << size << " " << i;
            ASSERT_EQ(w.rate(), static_cast<float>(sum) / static_cast<float>(ring.size())) << size << " " << i;
        }
    }
}

// Failures recorded together leave the window as recording them one by
// one does, and the count to the stop is that of the one-by-one loop, from
// windows partly filled, full, and with successes inside.
TEST(FailRateWindow, FailuresTogetherAsOneByOne) {
    for (uint64_t size : {8u, 9u, 64u, 200u, 1000u}) {
        for (float threshold : {0.5f, 0.6f, 0.9f, 0.999f}) {
            std::mt19937 gen(static_cast<uint32_t>(size) * 31u + static_cast<uint32_t>(threshold * 1000.0f));
            for (int history = 0; history < 30; ++history) {
                FailRateWindow bulk(size), single(size);
                const int outcomes = static_cast<int>(gen() % (3 * size));
                for (int i = 0; i < outcomes; ++i) {
                    const uint8_t o = gen() % 3 == 0 ? 0 : 1;
                    bulk.record(o);
                    single.record(o);
                }
                // The one-by-one loop: the stop test, then one more failure.
                uint64_t k = 0;
                do {
                    single.record(1);
                    ++k;
                } while (!(single.full() && single.rate() >= threshold));
                SCOPED_TRACE(std::to_string(size) + " " + std::to_string(threshold) + " " + std::to_string(history));
                ASSERT_EQ(bulk.failures_to_stop(threshold), k);
                bulk.record_failures(k);
                EXPECT_EQ(bulk.count(), single.count());
                EXPECT_EQ(bulk.rate(), single.rate());
                EXPECT_EQ(bulk.runs(), single.runs());
                // And so on after them, outcome by outcome.
                for (int i = 0; i < 20; ++i) {
                    const uint8_t o = gen() % 2;
                    bulk.record(o);
                    single.record(o);
                    ASSERT_EQ(bulk.rate(), single.rate()) << i;
                }
                const uint64_t more = gen() % (2 * size);
                bulk.record_failures(more);
                for (uint64_t i = 0; i < more; ++i) single.record(1);
                EXPECT_EQ(bulk.count(), single.count());
                EXPECT_EQ(bulk.rate(), single.rate());
                EXPECT_EQ(bulk.runs(), single.runs());
            }
        }
    }
}

TEST(FailRateWindow, FailuresToStopInTheLargestWindows) {
    // An empty window stops after exactly its size in failures.
    for (uint64_t size : {uint64_t{1} << 62, uint64_t{1} << 63, ~uint64_t{0}}) {
        FailRateWindow w(size);
        EXPECT_EQ(w.failures_to_stop(0.9f), size);
        w.record(1);
        w.record(0);
        EXPECT_EQ(w.failures_to_stop(0.999f), size - 2);
        w.record_failures(size - 2);
        EXPECT_TRUE(w.full());
        EXPECT_EQ(w.rate(), 1.0f);
        EXPECT_EQ(w.runs(), 3u);
    }
}

TEST(FailRateWindow, StorageDoesNotGrowWithTheWindow) {
    // A million failures in the largest window are one run.
    FailRateWindow w(~uint64_t{0});
    for (int i = 0; i < 1000000; ++i) w.record(1);
    EXPECT_EQ(w.runs(), 1u);
    EXPECT_EQ(w.count(), 1000000u);
    EXPECT_EQ(w.rate(), 1.0f);
    // Each success opens at most two runs.
    for (int i = 0; i < 10; ++i) {
        w.record(0);
        for (int j = 0; j < 1000; ++j) w.record(1);
    }
    EXPECT_EQ(w.runs(), 21u);
    EXPECT_FALSE(w.full());
    // A full window drops its oldest runs as they slide out.
    FailRateWindow small(8);
    for (int i = 0; i < 8; ++i) small.record(static_cast<uint8_t>(i % 2));
    EXPECT_EQ(small.runs(), 8u);
    for (int i = 0; i < 8; ++i) small.record(1);
    EXPECT_EQ(small.runs(), 1u);
    EXPECT_EQ(small.rate(), 1.0f);
}

TEST(ReportChunkRuntime, EveryTwentyFifthAttemptAndTheFinalReport) {
    ProgressState p;
    p.size_chunk_slots(2);
    SarvelRuntime rt;
    rt.regions = 3;
    rt.remaining = 40;
    rt.fail_rate = 0.5f;
    rt.fail_threshold = 0.75f;
    for (uint64_t a : {24u, 26u, 49u}) {
        rt.attempts = a;
        report_chunk_runtime(&p, 1, rt);
        EXPECT_EQ(p.attempts_[1], 0);
    }
    rt.attempts = 25;
    report_chunk_runtime(&p, 1, rt);
    EXPECT_EQ(p.attempts_[1], 25);
    EXPECT_EQ(p.regions_[1], 3);
    EXPECT_EQ(p.remaining_[1], 40);
    EXPECT_EQ(p.fail_rate_[1], 0.5);
    EXPECT_EQ(p.fail_threshold_[1], 0.75);
    EXPECT_EQ(p.phase_[1], 0);
    rt.attempts = 31;
    rt.final = true;
    report_chunk_runtime(&p, 1, rt);
    EXPECT_EQ(p.attempts_[1], 31);
    EXPECT_EQ(p.phase_[1], 1);
    EXPECT_EQ(p.attempts_[0], 0);
    // Counts past int64's range are stored as its largest value.
    constexpr int64_t top = std::numeric_limits<int64_t>::max();
    for (uint64_t a : {uint64_t{1} << 63, ~uint64_t{0}}) {
        rt.attempts = a;
        report_chunk_runtime(&p, 1, rt);
        EXPECT_EQ(p.attempts_[1], top);
    }
    rt.attempts = 50;
    report_chunk_runtime(&p, 1, rt);
    EXPECT_EQ(p.attempts_[1], 50);
    rt.attempts = static_cast<uint64_t>(top);
    report_chunk_runtime(&p, 1, rt);
    EXPECT_EQ(p.attempts_[1], top);
    // No slot for the chunk (a reset emptied them), or no progress object.
    report_chunk_runtime(&p, 2, rt);
    report_chunk_runtime(nullptr, 0, rt);
    EXPECT_EQ(p.attempts_.size(), 2u);
}

std::vector<std::size_t> in_chunk_order(std::size_t n) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    return order;
}

TEST(RunChunkWorkers, WorkerErrorIsRaisedAfterEveryWorkerFinished) {
    WorkerShared shared;
    std::vector<std::atomic<bool>> finished(6);
    auto work = [&](std::size_t c, std::random_device&) {
        try {
            if (c == 2 || c == 4) throw std::runtime_error("chunk " + std::to_string(c) + " failed");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            finished[c] = true;
        } catch (...) {
            shared.store_error(std::current_exception());
        }
    };
    try {
        run_chunk_workers(in_chunk_order(6), 6, work, shared);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_TRUE(what == "chunk 2 failed" || what == "chunk 4 failed") << what;
    }
    for (std::size_t c : {0u, 1u, 3u, 5u}) EXPECT_TRUE(finished[c]) << c;
}

// A starter that makes `limit` threads and then fails.
struct FailingStarter {
    int limit;
    int started = 0;
    std::thread operator()(std::function<void()> body) {
        if (started == limit) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        ++started;
        return std::thread(std::move(body));
    }
};

TEST(RunChunkWorkers, ThreadThatCannotStartLeavesTheWorkToTheStartedOnes) {
    WorkerShared shared;
    std::vector<std::atomic<bool>> ran(10);
    std::mutex m;
    int running = 0, most = 0;
    FailingStarter starter{3};
    auto work = [&](std::size_t c, std::random_device&) {
        {
            std::lock_guard<std::mutex> lock(m);
            most = std::max(most, ++running);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ran[c] = true;
        std::lock_guard<std::mutex> lock(m);
        --running;
    };
    run_chunk_workers(in_chunk_order(10), 8, work, shared, std::ref(starter));
    EXPECT_EQ(starter.started, 3);
    EXPECT_LE(most, 3);
    for (std::size_t c = 0; c < 10; ++c) EXPECT_TRUE(ran[c].load()) << c;
}

TEST(RunChunkWorkers, NoThreadAtAllIsReported) {
    WorkerShared shared;
    std::atomic<int> ran{0};
    FailingStarter starter{0};
    try {
        run_chunk_workers(in_chunk_order(4), 4, [&](std::size_t, std::random_device&) { ++ran; }, shared, std::ref(starter));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("could not start a chunk worker thread ("), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(ran.load(), 0);
}

TEST(RunChunkWorkers, ThreadsNeverOutnumberTheChunksOrTheLimit) {
    for (const auto& [chunks, limit, expect] : {std::tuple<std::size_t, std::size_t, int>{3, 8, 3},
                                                {50, 4, 4},
                                                {5, 0, 1},
                                                {0, 4, 0}}) {
        WorkerShared shared;
        FailingStarter starter{1000};
        std::vector<std::atomic<int>> runs(chunks);
        run_chunk_workers(in_chunk_order(chunks), limit, [&](std::size_t c, std::random_device&) { ++runs[c]; }, shared,
                          std::ref(starter));
        EXPECT_EQ(starter.started, expect) << chunks << " " << limit;
        for (std::size_t c = 0; c < chunks; ++c) EXPECT_EQ(runs[c].load(), 1) << c;
    }
}

TEST(StoreError, KeepsTheFirst) {
    WorkerShared shared;
    shared.store_error(std::make_exception_ptr(std::runtime_error("first")));
    shared.store_error(std::make_exception_ptr(std::runtime_error("second")));
    try {
        std::rethrow_exception(shared.first_error);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
}

TEST(GrowChunkRegions, EmptyChunkReportsZerosAndFinishes) {
    PointCloud cloud;
    auto tree = cloudseg::make_kdtree(cloud);
    std::vector<Chunk> chunks(1);
    std::vector<ChunkResult> results(1);
    results[0].unassigned.insert(5);  // overwritten by the worker
    ProgressState progress;
    progress.reset(5);
    progress.size_chunk_slots(1);
    progress.fail_threshold_[0] = 0.5;
    WorkerShared shared;
    const SarvelParams params;
    const WorkerInputs in{true, cloud, chunks, *tree, params, results, &progress, true, shared};
    testing::internal::CaptureStdout();
    std::random_device source;
    grow_chunk_regions(0, in, source);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[sarvel] Stage 3/6: segmented chunks 1/1\n");
    EXPECT_FALSE(shared.first_error);
    EXPECT_TRUE(results[0].regions.empty());
    EXPECT_TRUE(results[0].unassigned.empty());
    EXPECT_EQ(progress.attempts_[0], 0);
    EXPECT_EQ(progress.fail_rate_[0], 0.0);
    EXPECT_EQ(progress.fail_threshold_[0], static_cast<double>(0.9f));
    EXPECT_EQ(progress.phase_[0], 2);
    EXPECT_EQ(progress.done(), 1);
    EXPECT_EQ(shared.chunks_done.load(), 1u);
}

namespace {

// Region 0: the plane z = 0 over a 10 x 10 grid of spacing 0.02 (members
// 0..99). Further points are added by each test.
struct LeftoverScene {
    PointCloud cloud;
    std::vector<Region> regions;
    IndexMap<std::size_t> point_to_region;
    IndexSet remaining;
    SarvelParams params;

    LeftoverScene() {
        for (int i = 0; i < 10; ++i)
            for (int j = 0; j < 10; ++j) cloud.points.push_back({0.02f * i, 0.02f * j, 0.0f});
        regions.resize(1);
        for (uint64_t p = 0; p < 100; ++p) regions[0].members.insert(p);
        regions[0].plane = Plane{{0.09f, 0.09f, 0.0f}, {0, 0, 1}};
        params.epsilon = 0.01f;  // searches reach 0.1; limit 0.03
        params.tau = 3;
    }
    uint64_t add(float x, float y, float z) {
        cloud.points.push_back({x, y, z});
        remaining.insert(cloud.points.size() - 1);
        return cloud.points.size() - 1;
    }
    void absorb() {
        auto tree = cloudseg::make_kdtree(cloud);
        absorb_chunk_leftovers(remaining, regions, point_to_region, cloud, *tree, params);
    }
};

}  // namespace

TEST(AbsorbChunkLeftovers, ComponentPassTakesSmallComponentsUpToTheInclusiveMean) {
    LeftoverScene s;
    const float limit = s.params.epsilon * s.params.epsilon_multiplier;
    // Two points in one voxel component, mean plane distance exactly the
    // limit: absorbed.
    const uint64_t a = s.add(0.05f, 0.05f, limit);
    const uint64_t b = s.add(0.051f, 0.05f, limit);
    s.absorb();
    EXPECT_TRUE(s.remaining.empty());
    EXPECT_TRUE(s.regions[0].members.contains(a));
    EXPECT_EQ(*s.point_to_region.find(b), 0u);
    EXPECT_EQ(s.point_to_region.size(), 102u);
}

TEST(AbsorbChunkLeftovers, ComponentOfTauPointsIsLeftToThePointPass) {
    LeftoverScene s;
    const float limit = s.params.epsilon * s.params.epsilon_multiplier;
    // Three points (tau) exactly at the limit: the component pass skips
    // them, and the point pass wants a distance strictly below the limit.
    for (int k = 0; k < 3; ++k) s.add(0.05f + 0.001f * k, 0.05f, limit);
    s.absorb();
    EXPECT_EQ(s.remaining.size(), 3u);
    // Slightly inside, the point pass takes them.
    LeftoverScene t;
    for (int k = 0; k < 3; ++k) t.add(0.05f + 0.001f * k, 0.05f, 0.9f * limit);
    t.absorb();
    EXPECT_TRUE(t.remaining.empty());
    EXPECT_EQ(t.regions[0].members.size(), 103u);
}

TEST(AbsorbChunkLeftovers, TouchedRegionsAreRefit) {
    LeftoverScene s;
    s.add(0.05f, 0.05f, 0.02f);
    s.absorb();
    EXPECT_GT(s.regions[0].plane.centroid[2], 0.0f);
    EXPECT_NE(s.regions[0].plane.centroid[0], 0.09f);
}

// The pool hands out chunks heaviest first (ties by index), never runs more
// than its threads at once, and a thread that cannot be started holds up
// nobody.
struct PoolRun {
    std::vector<std::size_t> order;  // chunks in the order their work began
    int most = 0;                    // most chunks working at once
};

PoolRun run_pooled(const std::vector<std::size_t>& weights, std::size_t slots) {
    WorkerShared shared;
    std::mutex m;
    PoolRun out;
    int running = 0;
    auto work = [&](std::size_t c, std::random_device&) {
        {
            std::lock_guard<std::mutex> lock(m);
            out.order.push_back(c);
            out.most = std::max(out.most, ++running);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> lock(m);
        --running;
    };
    run_chunk_workers(heaviest_first(weights), slots, work, shared);
    return out;
}

const std::vector<std::size_t> kPoolWeights = {5, 40, 5, 90, 0, 40, 7};

TEST(WorkerPool, OneSlotRunsTheChunksHeaviestFirst) {
    const PoolRun r = run_pooled(kPoolWeights, 1);
    EXPECT_EQ(r.order, (std::vector<std::size_t>{3, 1, 5, 6, 0, 2, 4}));
    EXPECT_EQ(r.most, 1);
}

TEST(WorkerPool, FillsItsSlotsAndNoMore) {
    const PoolRun r = run_pooled(kPoolWeights, 3);
    ASSERT_EQ(r.order.size(), kPoolWeights.size());
    EXPECT_EQ(r.most, 3);
    // The three heaviest are admitted before any other.
    std::vector<std::size_t> first(r.order.begin(), r.order.begin() + 3);
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::size_t>{1, 3, 5}));
}

TEST(WorkerPool, ThreadThatCannotStartDoesNotHoldUpTheOthers) {
    // Only one of four threads starts: it runs every chunk, heaviest first.
    const std::vector<std::size_t> weights = {1, 2, 3, 100, 4, 5};
    WorkerShared shared;
    std::vector<std::size_t> order;
    FailingStarter starter{1};
    auto work = [&](std::size_t c, std::random_device&) { order.push_back(c); };
    run_chunk_workers(heaviest_first(weights), 4, work, shared, std::ref(starter));
    EXPECT_EQ(order, (std::vector<std::size_t>{3, 5, 4, 2, 1, 0}));
}

namespace {

// Square grid patches of spacing 0.01 in z = 0 (with a little noise in z),
// 1 m apart, and isolated points. Normals are provided, tilted at random by
// up to 35 degrees, so refits expel some members and some growths fail.
struct AttemptScene {
    PointCloud cloud;
    IndexSet points;

    explicit AttemptScene(const std::vector<int>& sides, int isolated) {
        std::mt19937 gen(17);
        std::uniform_real_distribution<float> noise(-0.0003f, 0.0003f), tilt(-0.4f, 0.4f);
        for (std::size_t k = 0; k < sides.size(); ++k) {
            for (int i = 0; i < sides[k]; ++i)
                for (int j = 0; j < sides[k]; ++j) {
                    add({static_cast<float>(k) + 0.01f * i, 0.01f * j, noise(gen)}, {tilt(gen), tilt(gen), 1.0f});
                }
        }
        for (int i = 0; i < isolated; ++i) add({0.5f + static_cast<float>(i), 5.0f, 0.0f}, {0.0f, 0.0f, 1.0f});
    }
    void add(const Vec3f& p, Vec3f n) {
        const float len = std::sqrt((n[0] * n[0] + n[1] * n[1]) + n[2] * n[2]);
        for (float& v : n) v /= len;
        cloud.points.push_back(p);
        cloud.normals.push_back(n);
        points.insert(cloud.points.size() - 1);
    }
};

struct LoopRun {
    std::vector<Region> regions;
    std::vector<uint32_t> pool;  // in order
    std::vector<SarvelRuntime> reports;
};

bool same_runtime(const SarvelRuntime& a, const SarvelRuntime& b) {
    return a.attempts == b.attempts && a.consecutive_failures == b.consecutive_failures &&
           a.fail_rate == b.fail_rate && a.fail_threshold == b.fail_threshold && a.remaining == b.remaining &&
           a.regions == b.regions && a.final == b.final;
}

LoopRun chunk_loop(const AttemptScene& s, const cloudseg::KDTree& tree, const SarvelParams& p, uint32_t seed) {
    LoopRun out;
    std::mt19937 rng(seed);
    IndexSet pool = s.points;
    const NormalSource normals(s.cloud.normals);
    run_attempt_loop(AttemptInputs{s.cloud, tree, p, normals}, rng, pool, out.regions,
                     [&out](const SarvelRuntime& rt) { out.reports.push_back(rt); });
    out.pool.assign(pool.begin(), pool.end());
    return out;
}

// The loop without shortcuts: every drawn seed is grown, from a fresh copy
// of the pool, and only the window (a plain ring here) or an empty pool
// ends it. The pool loses exactly the rejected seeds and the points of the
// appended regions.
LoopRun plain_loop(const AttemptScene& s, const cloudseg::KDTree& tree, const SarvelParams& p, uint32_t seed) {
    LoopRun out;
    std::mt19937 rng(seed);
    IndexSet pool = s.points;
    const NormalSource normals(s.cloud.normals);
    cloudseg::Neighbors scratch;
    std::deque<uint8_t> ring;
    uint64_t fails = 0, attempts = 0, consecutive = 0;
    auto snapshot = [&](bool final_report) {
        SarvelRuntime rt;
        rt.attempts = attempts;
        rt.consecutive_failures = consecutive;
        rt.fail_rate = ring.empty() ? 0.0f : static_cast<float>(fails) / static_cast<float>(ring.size());
        rt.fail_threshold = p.failrate_threshold;
        rt.remaining = pool.size();
        rt.regions = out.regions.size();
        rt.final = final_report;
        return rt;
    };
    while (!pool.empty()) {
        if (ring.size() == p.failrate_window &&
            static_cast<float>(fails) / static_cast<float>(ring.size()) >= p.failrate_threshold)
            break;
        std::uniform_int_distribution<std::size_t> draw(0, pool.size() - 1);
        const std::size_t k = draw(rng);
        const uint64_t s_index = pool.at(k);
        IndexSet remaining = pool;
        remaining.erase(s_index);
        const std::size_t before = out.regions.size();
        const AttemptOutcome o =
            grow_region(s_index, s.cloud, tree, p, GrowthLimits::from(p), normals, remaining, out.regions, scratch);
        if (o == AttemptOutcome::rejected) pool.erase_at(k);
        for (std::size_t r = before; r < out.regions.size(); ++r) {
            for (uint64_t m : out.regions[r].members) pool.erase(m);
        }
        EXPECT_EQ(remaining.size(), pool.size());
        ++attempts;
        const uint8_t failed = o == AttemptOutcome::success ? 0 : 1;
        consecutive = failed ? consecutive + 1 : 0;
        ring.push_back(failed);
        fails += failed;
        if (ring.size() > p.failrate_window) {
            fails -= ring.front();
            ring.pop_front();
        }
        out.reports.push_back(snapshot(false));
        if (o != AttemptOutcome::rejected && p.verbose) {
            std::cout << "Region attempts: failed=" << consecutive << "\trolling_fail_rate=" << out.reports.back().fail_rate
                      << "/" << p.failrate_threshold << "\tregions=" << out.regions.size()
                      << "\tremaining=" << pool.size() << "\n";
        }
    }
    out.reports.push_back(snapshot(true));
    out.pool.assign(pool.begin(), pool.end());
    return out;
}

struct LoopCase {
    const char* name;
    std::vector<int> sides;
    int isolated;
    uint64_t tau;
    uint64_t window;
    bool cca;
    float mean_factor;
};

}  // namespace

namespace {

// Runs the attempt loop and the plain loop on one scene with the same
// generator seed and compares what they leave and report. Returns whether
// the attempt loop recorded failures together (fewer reports than the plain
// loop's).
bool expect_same_as_plain(const AttemptScene& scene, const cloudseg::KDTree& tree, const SarvelParams& p,
                          uint32_t seed) {
    const LoopRun fast = chunk_loop(scene, tree, p, seed);
    const LoopRun plain = plain_loop(scene, tree, p, seed);
    EXPECT_EQ(fast.regions.size(), plain.regions.size());
    for (std::size_t r = 0; r < std::min(fast.regions.size(), plain.regions.size()); ++r) {
        const std::vector<uint32_t> a(fast.regions[r].members.begin(), fast.regions[r].members.end());
        const std::vector<uint32_t> b(plain.regions[r].members.begin(), plain.regions[r].members.end());
        EXPECT_EQ(a, b) << r;
        EXPECT_EQ(fast.regions[r].plane.centroid, plain.regions[r].plane.centroid) << r;
        EXPECT_EQ(fast.regions[r].plane.normal, plain.regions[r].plane.normal) << r;
    }
    EXPECT_EQ(fast.pool, plain.pool);
    // Every attempt the loop reports on its own reports what the plain
    // loop's does; the failures it records together leave the final report
    // exactly as the plain loop's.
    EXPECT_LE(fast.reports.size(), plain.reports.size());
    if (fast.reports.size() > plain.reports.size()) return false;
    for (std::size_t i = 0; i + 1 < fast.reports.size(); ++i) {
        EXPECT_TRUE(same_runtime(fast.reports[i], plain.reports[i])) << i;
    }
    const SarvelRuntime& last = fast.reports.back();
    const SarvelRuntime& plain_last = plain.reports.back();
    EXPECT_TRUE(last.final);
    EXPECT_TRUE(same_runtime(last, plain_last))
        << "attempts " << last.attempts << " / " << plain_last.attempts << ", failures "
        << last.consecutive_failures << " / " << plain_last.consecutive_failures << ", rate " << last.fail_rate
        << " / " << plain_last.fail_rate;
    return fast.reports.size() < plain.reports.size();
}

// Clusters of random size, extent and thickness, one per metre along x,
// with normals tilted at random by up to 22 degrees.
AttemptScene random_scene(uint32_t index) {
    AttemptScene scene({}, 0);
    uint32_t state = index * 2654435761u + 1u;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    auto uniform = [&next] { return static_cast<float>(next()) / 16777216.0f; };
    const uint32_t clusters = 3 + next() % 4;
    for (uint32_t c = 0; c < clusters; ++c) {
        const uint32_t n = 10 + next() % 60;
        const float side = 0.02f + 0.04f * uniform();
        const float thickness = 0.002f * uniform();
        for (uint32_t i = 0; i < n; ++i) {
            const float x = static_cast<float>(c) + side * uniform();
            const float y = side * uniform();
            const float z = thickness * (uniform() - 0.5f);
            const float nx = 0.8f * (uniform() - 0.5f);
            const float ny = 0.8f * (uniform() - 0.5f);
            scene.add({x, y, z}, {nx, ny, 1.0f});
        }
    }
    return scene;
}

}  // namespace

// A seed that failed since the pool last changed is not grown again, and
// the loop stops once every seed in the pool has; with fewer points than
// tau no seed is grown at all. None of it changes a region, the pool or its
// order, or any report of the attempts the loop makes.
namespace {

const std::vector<LoopCase> kLoopCases = {
    // Patches above and below tau, isolated points the gate rejects.
    {"mixed", {9, 9, 9, 7, 5, 5, 5, 4, 4}, 12, 40, 64, false, 1.5f},
    {"mixed_long_window", {9, 9, 9, 7, 5, 5, 5, 4, 4}, 12, 40, 3000, false, 1.5f},
    {"split", {9, 8, 7, 5, 5, 4}, 6, 30, 2000, true, 1.5f},
    // Regions that fail the mean-residual test are kept: the pool changes.
    {"kept_failures", {7, 6, 5, 4}, 4, 10, 400, false, -1.0f},
    // Fewer points than tau: nothing can grow.
    {"tau_above_pool", {6, 5, 5}, 10, 1000, 2000, false, 1.5f},
};

SarvelParams loop_params(const LoopCase& c) {
    SarvelParams p;
    // Without the split, searches reach 0.02 (the 8 grid neighbours) and
    // the gate rejects the rims; with it, voxels of 0.0115 join the grid.
    p.epsilon = c.cca ? 0.01f : 0.0004f;
    p.seed_min_neighbors = 9;
    p.tau = c.tau;
    p.failrate_window = c.window;
    p.perform_cca = c.cca;
    p.epsilon_multiplier_average = c.mean_factor;
    return p;
}

}  // namespace

TEST(RunAttemptLoop, GivesExactlyWhatGrowingEverySeedGives) {
    int stopped_early = 0;
    for (const LoopCase& c : kLoopCases) {
        const AttemptScene scene(c.sides, c.isolated);
        auto tree = cloudseg::make_kdtree(scene.cloud);
        const SarvelParams p = loop_params(c);
        for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
            SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
            stopped_early += expect_same_as_plain(scene, *tree, p, seed) ? 1 : 0;
        }
    }
    EXPECT_GE(stopped_early, 15);
}

// A verbose run makes the failures known in advance one by one: every report
// and every line it writes are the plain loop's.
TEST(RunAttemptLoop, VerboseRunsReportAndWriteWhatGrowingEverySeedDoes) {
    for (const LoopCase& c : kLoopCases) {
        const AttemptScene scene(c.sides, c.isolated);
        auto tree = cloudseg::make_kdtree(scene.cloud);
        SarvelParams p = loop_params(c);
        p.verbose = true;
        for (uint32_t seed : {1u, 2u}) {
            SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
            testing::internal::CaptureStdout();
            const LoopRun fast = chunk_loop(scene, *tree, p, seed);
            const std::string fast_lines = testing::internal::GetCapturedStdout();
            testing::internal::CaptureStdout();
            const LoopRun plain = plain_loop(scene, *tree, p, seed);
            const std::string plain_lines = testing::internal::GetCapturedStdout();
            EXPECT_FALSE(plain_lines.empty());
            EXPECT_EQ(fast_lines, plain_lines);
            ASSERT_EQ(fast.reports.size(), plain.reports.size());
            for (std::size_t i = 0; i < fast.reports.size(); ++i) {
                EXPECT_TRUE(same_runtime(fast.reports[i], plain.reports[i])) << i;
            }
            EXPECT_EQ(fast.pool, plain.pool);
            EXPECT_EQ(fast.regions.size(), plain.regions.size());
        }
    }
}

// Scenes of random clusters under varied settings. Among them are runs in
// which the gate rejects a seed that a failed growth had taken in, and a
// later growth from that failed seed succeeds: a loop that kept its failures
// across such a change would stop too early or skip that success.
TEST(RunAttemptLoop, RandomScenesGiveWhatGrowingEverySeedGives) {
    for (uint32_t index : {3u, 40u, 271u, 517u, 772u, 1001u}) {
        const AttemptScene scene = random_scene(index);
        auto tree = cloudseg::make_kdtree(scene.cloud);
        SarvelParams p;
        p.epsilon = 0.0001f * static_cast<float>(1 + index % 5);
        p.tau = 10 + index % 20;
        p.failrate_window = 1000;
        p.perform_cca = index % 3 == 0;
        p.seed_min_neighbors = 5 + index % 6;
        p.epsilon_multiplier = 1.0f + static_cast<float>(index % 4);
        for (uint32_t seed = 0; seed < 5; ++seed) {
            SCOPED_TRACE("scene " + std::to_string(index) + " seed " + std::to_string(seed));
            expect_same_as_plain(scene, *tree, p, seed);
        }
    }
}

// A pool of exactly tau points can still grow one region of all of them.
TEST(RunAttemptLoop, PoolOfExactlyTauPointsStillGrows) {
    const AttemptScene scene({5}, 0);
    auto tree = cloudseg::make_kdtree(scene.cloud);
    SarvelParams p;
    p.epsilon = 0.01f;  // every point within reach of every other
    p.enable_seed_gating = false;
    p.alpha = 1.5f;  // every tilt fits
    p.tau = 25;
    for (uint32_t seed : {1u, 2u}) {
        const LoopRun run = chunk_loop(scene, *tree, p, seed);
        ASSERT_EQ(run.regions.size(), 1u);
        EXPECT_EQ(run.regions[0].members.size(), 25u);
        EXPECT_TRUE(run.pool.empty());
        EXPECT_EQ(run.reports.back().attempts, 1u);
    }
    // One point more than the pool: no growth, and once every seed has
    // failed the rest of the window's failures are recorded together.
    p.tau = 26;
    p.failrate_window = 100000;
    const LoopRun run = chunk_loop(scene, *tree, p, 1);
    EXPECT_TRUE(run.regions.empty());
    EXPECT_EQ(run.pool.size(), 25u);
    EXPECT_EQ(run.reports.back().attempts, 100000u);
    EXPECT_EQ(run.reports.back().consecutive_failures, 100000u);
    EXPECT_EQ(run.reports.back().fail_rate, 1.0f);
    EXPECT_LT(run.reports.size(), 1000u);
}

// Rows with a non-finite coordinate in a chunk are never drawn: with every
// finite point rejected by the gate, the chunk makes exactly one attempt per
// finite point, in both normal modes, and its result holds neither kind.
TEST(GrowChunkRegions, NonFiniteRowsAreNeverDrawn) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    PointCloud cloud;
    std::vector<Chunk> chunks(1);
    for (int i = 0; i < 40; ++i) {
        if (i % 4 == 0) {
            cloud.points.push_back({static_cast<float>(i), 0.0f, 0.0f});  // isolated: the gate rejects it
        } else {
            cloud.points.push_back({i % 4 == 1 ? nan : 1.0f, i % 4 == 2 ? inf : 0.0f, i % 4 == 3 ? -inf : 0.0f});
        }
        cloud.normals.push_back({0.0f, 0.0f, 1.0f});
        chunks[0].point_indices.insert(static_cast<uint64_t>(i));
    }
    auto tree = cloudseg::make_kdtree(cloud);
    for (bool compute : {true, false}) {
        std::vector<ChunkResult> results(1);
        ProgressState progress;
        progress.size_chunk_slots(1);
        WorkerShared shared;
        SarvelParams params;
        params.failrate_window = 1000;
        const WorkerInputs in{compute, cloud, chunks, *tree, params, results, &progress, true, shared};
        testing::internal::CaptureStdout();
        std::random_device source;
        grow_chunk_regions(0, in, source);
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(shared.first_error);
        EXPECT_EQ(progress.attempts_[0], 10) << compute;
        EXPECT_EQ(progress.remaining_[0], 0) << compute;
        EXPECT_EQ(progress.fail_rate_[0], 1.0) << compute;
        EXPECT_TRUE(results[0].regions.empty());
        EXPECT_TRUE(results[0].unassigned.empty());
    }
}

// A plane with non-finite rows among its points: they end in no region and
// not among the unassigned points; every finite point is in a region.
TEST(GrowChunkRegions, NonFiniteRowsEndInNoRegionAndAreNotLeftOver) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    PointCloud cloud;
    std::vector<Chunk> chunks(1);
    IndexSet odd;
    for (int i = 0; i < 30; ++i) {
        for (int j = 0; j < 30; ++j) {
            if ((i * 30 + j) % 3 == 1) {
                odd.insert(cloud.points.size());
                cloud.points.push_back({nan, 0.01f * j, 0.0f});
            } else {
                cloud.points.push_back({0.01f * i, 0.01f * j, 0.0f});
            }
            chunks[0].point_indices.insert(cloud.points.size() - 1);
        }
    }
    auto tree = cloudseg::make_kdtree(cloud);
    std::vector<ChunkResult> results(1);
    WorkerShared shared;
    SarvelParams params;
    params.epsilon = 0.001f;
    params.enable_seed_gating = false;  // every drawn seed grows
    params.perform_cca = false;
    const WorkerInputs in{true, cloud, chunks, *tree, params, results, nullptr, true, shared};
    testing::internal::CaptureStdout();
    std::random_device source;
    grow_chunk_regions(0, in, source);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(shared.first_error);
    ASSERT_FALSE(results[0].regions.empty());
    std::size_t members = 0;
    for (const Region& r : results[0].regions) {
        members += r.members.size();
        for (uint64_t p : r.members) EXPECT_FALSE(odd.contains(p)) << p;
    }
    for (uint64_t p : results[0].unassigned) EXPECT_FALSE(odd.contains(p)) << p;
    EXPECT_EQ(members + results[0].unassigned.size(), 900u - odd.size());
}
