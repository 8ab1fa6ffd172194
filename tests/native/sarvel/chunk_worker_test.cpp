// Pieces of the chunk worker: the failure window, the report callback, the
// worker pool with its start-up and error capture, an empty chunk, and the
// leftover passes at their limits.
#include <algorithm>
#include <atomic>
#include <numeric>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "sarvel/chunk_worker.hpp"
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
    auto work = [&](std::size_t c) {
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
    auto work = [&](std::size_t c) {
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
        run_chunk_workers(in_chunk_order(4), 4, [&](std::size_t) { ++ran; }, shared, std::ref(starter));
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
        run_chunk_workers(in_chunk_order(chunks), limit, [&](std::size_t c) { ++runs[c]; }, shared,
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
    grow_chunk_regions(0, in);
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
    auto work = [&](std::size_t c) {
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
    auto work = [&](std::size_t c) { order.push_back(c); };
    run_chunk_workers(heaviest_first(weights), 4, work, shared, std::ref(starter));
    EXPECT_EQ(order, (std::vector<std::size_t>{3, 5, 4, 2, 1, 0}));
}
