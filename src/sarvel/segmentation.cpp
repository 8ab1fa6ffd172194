/*
 * Runs stages 2 to 5 of the segmentation in a fixed order. The chunk grid feeds the chunk workers,
 * which fill per-chunk results. Gathering turns those results into global regions and core labels,
 * and reconciliation rewrites the labels to post-merge ids. The optional global pass then extends
 * those labels, and the counts are taken from the final labels.
 */
#include "sarvel/segmentation.hpp"

#include <iostream>

#include "sarvel/chunk_worker.hpp"
#include "sarvel/parallel_shares.hpp"
#include "sarvel/reassignment.hpp"

namespace sarvel {

SegmentationCounts run_segmentation(const cloudseg::PointCloud& cloud, const cloudseg::KDTree& tree,
                                    const SarvelParams& params, const SegmentationSettings& settings,
                                    bool compute_normals, ProgressState* progress, std::vector<int32_t>& labels) {
    SegmentationCounts counts;

    // Stage 2: the chunk grid; an empty cloud still runs one empty chunk. A
    // row with a non-finite coordinate is in no chunk and keeps label -1.
    std::vector<Chunk> chunks = build_chunk_grid(cloud.points, params.epsilon, settings.chunking);
    std::cout << "[sarvel] Stage 2/6: chunking prepared with " << chunks.size() << " chunk(s)"
              << (settings.chunking.enabled ? "" : " (chunking disabled)") << "\n"
              << std::flush;
    // An empty grid gets one default chunk so the workers and gathering run unchanged; num_chunks
    // then reports 1.
    if (chunks.empty()) chunks.emplace_back();
    const std::size_t n = chunks.size();
    counts.num_chunks = n;
    if (progress != nullptr) {
        // The progress total is the chunk count plus four steps.
        progress->reset(static_cast<int64_t>(n) + 4);
        progress->size_chunk_slots(n);
    }

    // Stage 3: the chunk workers, at most one thread per core, largest
    // chunks first.
    std::vector<Region> post_merge;
    {
        // The scope frees the per-chunk results, pre-merge regions and claims before the global
        // pass.
        std::vector<ChunkResult> results(n);
        WorkerShared shared;
        const WorkerInputs inputs{compute_normals, cloud,    chunks,                  tree, params, results,
                                  progress,        settings.local_reassign, shared};
        std::vector<std::size_t> order;
        {
            std::vector<std::size_t> weights(n);
            for (std::size_t c = 0; c < n; ++c) weights[c] = chunks[c].point_indices.size();
            // Point counts serve as weights, so the largest chunks are started first.
            order = heaviest_first(weights);
        }
        // The work captures `inputs` by reference; this is valid because the workers finish before
        // `inputs` goes out of scope.
        const ChunkWork work = [&inputs](std::size_t c, std::random_device& source) {
            grow_chunk_regions(c, inputs, source);
        };
        run_chunk_workers(order, core_count(), work, shared);

        // Stage 4: gathering and reconciliation.
        std::vector<Region> pre_merge;
        ClaimLists claims;
        counts.num_regions_pre_merge = gather_chunk_regions(chunks, results, labels, pre_merge, claims);
        if (progress != nullptr) progress->advance();
        std::cout << "[sarvel] Stage 4/6: reconciliation " << (settings.merge.enabled ? "enabled" : "disabled")
                  << "\n"
                  << std::flush;
        // After this call every non-negative label is an index into post_merge, which region_map
        // below relies on.
        post_merge = reconcile_regions(pre_merge, claims, labels, settings.merge, params.epsilon, cloud.points);
        counts.num_regions_post_merge = post_merge.size();
        if (progress != nullptr) progress->advance();
    }

    // Stage 5: global leftover reassignment.
    std::cout << "[sarvel] Stage 5/6: global leftover reassignment "
              << (settings.global_reassign ? "enabled" : "disabled") << "\n"
              << std::flush;
    if (settings.global_reassign) {
        IndexMap<std::size_t> region_map;
        IndexSet unassigned;
        std::size_t labelled = 0;
        // The labelled points are counted first so that the map and the set each reserve once.
        for (int32_t l : labels) labelled += l >= 0 ? 1 : 0;
        region_map.reserve(labelled);
        unassigned.reserve(labels.size() - labelled);
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (labels[i] >= 0) {
                region_map.insert_or_assign(i, static_cast<std::size_t>(labels[i]));
            } else {
                unassigned.insert(i);
            }
        }
        // Global mode with the labels given: assigned points get their region's index written
        // back.
        reassign_leftover_points(cloud, tree, region_map, unassigned, post_merge, params, &labels, true);
    }
    if (progress != nullptr) {
        progress->advance();
        progress->complete();
    }

    // Counted after the global pass, so it includes the rows with a non-finite coordinate.
    for (int32_t l : labels) counts.num_unassigned += l < 0 ? 1 : 0;
    return counts;
}

}  // namespace sarvel
