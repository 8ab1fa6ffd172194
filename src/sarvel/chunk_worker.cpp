#include "sarvel/chunk_worker.hpp"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "sarvel/growth.hpp"
#include "sarvel/plane_fit.hpp"
#include "sarvel/reassignment.hpp"
#include "sarvel/thread_start.hpp"
#include "sarvel/voxel_components.hpp"

namespace sarvel {
namespace {

using cloudseg::Neighbors;
using cloudseg::PointCloud;

// A generator for one chunk, seeded with one draw from the system's
// nondeterministic source: every chunk starts from a fresh seed, whichever
// pool thread runs it. The source is the thread's own, opened once.
std::mt19937 chunk_rng(std::random_device& source) { return std::mt19937(source()); }

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// A count as the progress object stores it: past int64's range it stays at
// the largest int64 instead of wrapping.
int64_t stored_count(uint64_t v) {
    constexpr uint64_t top = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(v > top ? top : v);
}

void component_pass(IndexSet& remaining, std::vector<Region>& regions, IndexMap<std::size_t>& point_to_region,
                    const PointCloud& cloud, const cloudseg::KDTree& tree, const SarvelParams& params) {
    const float limit = params.epsilon * params.epsilon_multiplier;
    const std::vector<IndexSet> components = voxel_connected_components(cloud.points, remaining, params.epsilon);
    IndexSet touched, candidates;
    Neighbors nb;
    for (const IndexSet& k : components) {
        if (k.size() >= params.tau) continue;
        candidates.clear();
        for (uint64_t q : k) {
            cloudseg::radius_search(tree, cloud.points[q].data(), params.epsilon, params.search_radius_approx, true,
                                    nb);
            for (const auto& hit : nb) {
                if (const std::size_t* r = point_to_region.find(hit.first)) candidates.insert(*r);
            }
        }
        if (candidates.empty()) continue;
        std::size_t best = 0;
        float best_mean = 0.0f;
        bool first = true;
        const float size = static_cast<float>(k.size());
        for (uint64_t r : candidates) {
            float sum = 0.0f;
            for (uint64_t q : k) sum += plane_distance(cloud.points[q], regions[r].plane);
            const float mean = sum / size;
            if (first || mean < best_mean) {
                best = r;
                best_mean = mean;
                first = false;
            }
        }
        if (!(best_mean <= limit)) continue;
        for (uint64_t q : k) {
            regions[best].members.insert(q);
            point_to_region.insert_or_assign(q, best);
            remaining.erase(q);
        }
        touched.insert(best);
    }
    for (uint64_t r : touched) refit_region_plane(regions[r], cloud.points);
}

void point_pass(IndexSet& remaining, std::vector<Region>& regions, IndexMap<std::size_t>& point_to_region,
                const PointCloud& cloud, const cloudseg::KDTree& tree, const SarvelParams& params) {
    const float limit = params.epsilon_multiplier * params.epsilon;
    const float e1 = params.epsilon > 1e-8f ? params.epsilon : 1e-8f;
    const float e2 = limit > 1e-8f ? limit : 1e-8f;
    // The walk is over the set as it stood; an absorbed point leaves the
    // set without disturbing it.
    const std::vector<uint32_t> walk(remaining.begin(), remaining.end());
    Neighbors nb;
    for (uint64_t p : walk) {
        const Vec3f& pp = cloud.points[p];
        cloudseg::radius_search(tree, pp.data(), params.epsilon, params.search_radius_approx, true, nb);
        const ScoredRegion best = best_scoring_region(pp, nb, point_to_region, regions, e1, e2);
        if (best.found && best.plane_distance < limit) {
            regions[best.region].members.insert(p);
            point_to_region.insert_or_assign(p, best.region);
            remaining.erase(p);
        }
    }
}

}  // namespace

void report_chunk_runtime(ProgressState* progress, std::size_t chunk, const SarvelRuntime& rt) {
    if (progress == nullptr) return;
    if (!rt.final && rt.attempts % 25 != 0) return;
    progress->record_chunk_status(chunk, stored_count(rt.attempts), stored_count(rt.regions),
                                  stored_count(rt.remaining), rt.fail_rate, rt.fail_threshold, rt.final);
}

void WorkerShared::store_error(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(error_mutex);
    if (!first_error) first_error = std::move(e);
}

void absorb_chunk_leftovers(IndexSet& remaining, std::vector<Region>& regions,
                            IndexMap<std::size_t>& point_to_region, const PointCloud& cloud,
                            const cloudseg::KDTree& tree, const SarvelParams& params) {
    for (std::size_t r = 0; r < regions.size(); ++r) {
        for (uint64_t p : regions[r].members) point_to_region.insert_or_assign(p, r);
    }
    if (remaining.empty()) return;
    component_pass(remaining, regions, point_to_region, cloud, tree, params);
    point_pass(remaining, regions, point_to_region, cloud, tree, params);
}

void run_attempt_loop(const AttemptInputs& in, std::mt19937& rng, IndexSet& pool, std::vector<Region>& regions,
                      const std::function<void(const SarvelRuntime&)>& report) {
    const SarvelParams& params = in.params;
    const GrowthLimits limits = GrowthLimits::from(params);
    // The growth's own set of free points: the pool's points, in an order
    // that every attempt shuffles (its points leave and come back). Seeds
    // are drawn from the pool, whose order only a change of its points
    // moves, so the draws do not depend on how often a seed was regrown.
    IndexSet remaining = pool;
    // The seeds of the pool known to fail, keeping nothing: those whose
    // growth did since the pool last changed, and, in a pool of fewer than
    // tau points, those that pass the gate.
    IndexSet failed;
    FailRateWindow window(params.failrate_window);
    uint64_t attempts = 0, consecutive_failures = 0;
    cloudseg::Neighbors scratch;  // the searches of every attempt of the chunk
    auto snapshot = [&](bool final_report) {
        SarvelRuntime rt;
        rt.attempts = attempts;
        rt.consecutive_failures = consecutive_failures;
        rt.fail_rate = window.count() == 0 ? 0.0f : window.rate();
        rt.fail_threshold = params.failrate_threshold;
        rt.remaining = pool.size();
        rt.regions = regions.size();
        rt.final = final_report;
        return rt;
    };

    while (!pool.empty()) {
        if (window.full() && window.rate() >= params.failrate_threshold) break;
        if (failed.size() == pool.size() && !params.verbose) {
            // Every seed of the pool fails from here on and changes nothing
            // but the counters, until the window stops the loop: those
            // failures are applied at once. A verbose run makes them one by
            // one below, as each writes its line.
            const uint64_t k = window.failures_to_stop(params.failrate_threshold);
            attempts = saturating_add(attempts, k);
            consecutive_failures = saturating_add(consecutive_failures, k);
            window.record_failures(k);
            break;
        }
        std::uniform_int_distribution<std::size_t> draw(0, pool.size() - 1);
        const std::size_t k = draw(rng);
        const uint64_t seed = pool.at(k);
        AttemptOutcome outcome = AttemptOutcome::failure;
        if (failed.contains(seed)) {
            // Grown before from the same points: the same failure.
        } else if (pool.size() < params.tau) {
            // A region holds only points of the pool, so none can reach tau
            // now or later: a seed that passes the gate fails and keeps
            // nothing, and losing points changes no outcome.
            if (seed_passes_gating(seed, in.cloud, in.tree, params, scratch)) {
                failed.insert(seed);
            } else {
                outcome = AttemptOutcome::rejected;
                pool.erase_at(k);
                remaining.erase(seed);
            }
        } else {
            const std::size_t regions_before = regions.size();
            remaining.erase(seed);
            outcome = grow_region(seed, in.cloud, in.tree, params, limits, in.normals, remaining, regions, scratch);
            if (outcome == AttemptOutcome::rejected) {
                pool.erase_at(k);
                failed.clear();
            } else if (regions.size() > regions_before) {
                for (std::size_t r = regions_before; r < regions.size(); ++r) {
                    for (uint64_t p : regions[r].members) pool.erase(p);
                }
                failed.clear();
            } else {
                failed.insert(seed);
            }
        }
        attempts = saturating_add(attempts, 1);
        if (outcome == AttemptOutcome::success) {
            consecutive_failures = 0;
            window.record(0);
        } else {
            consecutive_failures = saturating_add(consecutive_failures, 1);
            window.record(1);
        }
        report(snapshot(false));
        if (outcome != AttemptOutcome::rejected && params.verbose) {
            std::cout << "Region attempts: failed=" << consecutive_failures
                      << "\trolling_fail_rate=" << window.rate() << "/" << params.failrate_threshold
                      << "\tregions=" << regions.size() << "\tremaining=" << pool.size() << "\n"
                      << std::flush;
        }
    }
    report(snapshot(true));
}

void grow_chunk_regions(std::size_t c, const WorkerInputs& in, std::random_device& source) {
    try {
        const SarvelParams params = in.params;
        const Chunk& chunk = in.chunks[c];

        // A row with a non-finite coordinate has no neighbour and no normal:
        // it is never drawn, grown into or absorbed, and needs no estimate.
        // The finite points keep their order.
        IndexSet pool;
        pool.reserve(chunk.point_indices.size());
        for (uint64_t p : chunk.point_indices) {
            if (cloudseg::is_finite_row(in.cloud.points[p])) pool.insert(p);
        }

        IndexMap<Vec3f> chunk_normals;
        if (in.compute_normals) {
            chunk_normals.reserve(pool.size());
            NormalScratch scratch;
            for (uint64_t p : pool) {
                const Vec3f normal = estimate_point_normal(in.cloud, in.tree, p, params.epsilon, scratch);
                chunk_normals.insert_or_assign(p, normal);
            }
        }
        const NormalSource normals =
            in.compute_normals ? NormalSource(chunk_normals) : NormalSource(in.cloud.normals);

        std::mt19937 rng = chunk_rng(source);
        std::vector<Region> regions;
        run_attempt_loop(AttemptInputs{in.cloud, in.tree, params, normals}, rng, pool, regions,
                         [&in, c](const SarvelRuntime& rt) { report_chunk_runtime(in.progress, c, rt); });

        IndexMap<std::size_t> point_to_region;
        absorb_chunk_leftovers(pool, regions, point_to_region, in.cloud, in.tree, params);

        ChunkResult& slot = in.results[c];
        slot = ChunkResult();
        slot.regions = std::move(regions);
        slot.point_to_region = std::move(point_to_region);
        slot.unassigned = std::move(pool);

        if (in.local_reassign) {
            reassign_leftover_points(in.cloud, in.tree, slot.point_to_region, slot.unassigned, slot.regions, params,
                                     nullptr, false);
        }

        const uint64_t k = in.shared.chunks_done.fetch_add(1) + 1;
        const uint64_t n = in.chunks.size();
        const uint64_t step = n / 10 > 1 ? n / 10 : 1;
        if (k == 1 || k == n || k % step == 0) {
            std::lock_guard<std::mutex> lock(in.shared.log_mutex);
            std::cout << "[sarvel] Stage 3/6: segmented chunks " << k << "/" << n << "\n" << std::flush;
        }
        if (in.progress != nullptr) in.progress->finish_chunk(c);
    } catch (...) {
        in.shared.store_error(std::current_exception());
    }
}

std::vector<std::size_t> heaviest_first(const std::vector<std::size_t>& weights) {
    std::vector<std::size_t> order(weights.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&weights](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
    return order;
}

void run_chunk_workers(const std::vector<std::size_t>& order, std::size_t threads,
                       const ChunkWork& work, WorkerShared& shared, const ThreadStarter& start) {
    const std::size_t n = order.size();
    if (n == 0) return;
    threads = std::min(std::max<std::size_t>(threads, 1), n);
    std::atomic<std::size_t> next{0};
    const std::exception_ptr out_of_memory = out_of_memory_error();
    const std::function<void()> body = [&order, &next, &work, &shared, &out_of_memory] {
        if (!prepare_thread_for_exceptions()) {
            shared.store_error(out_of_memory);
            return;
        }
        // The thread's own source, lent to each chunk it runs. One that
        // cannot be opened is the run's error; the other threads take the
        // chunks.
        std::optional<std::random_device> source;
        try {
            source.emplace();
        } catch (...) {
            shared.store_error(std::current_exception());
            return;
        }
        for (std::size_t k = next.fetch_add(1); k < order.size(); k = next.fetch_add(1)) {
            try {
                work(order[k], *source);
            } catch (...) {
                shared.store_error(std::current_exception());
            }
        }
    };
    std::vector<std::thread> pool;
    std::string start_failure;
    try {
        pool.reserve(threads);
        for (std::size_t t = 0; t < threads; ++t) pool.push_back(start ? start(body) : std::thread(body));
    } catch (const std::exception& e) {
        start_failure = e.what();
    }
    for (std::thread& t : pool) t.join();
    if (pool.empty()) throw std::runtime_error("could not start a chunk worker thread (" + start_failure + ")");
    if (shared.first_error) std::rethrow_exception(shared.first_error);
}

}  // namespace sarvel
