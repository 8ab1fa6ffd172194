#include "quendle/merge_planar_regions.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "common/kdtree.hpp"
#include "common/union_find.hpp"
#include "quendle/contact_map.hpp"
#include "quendle/pair_test.hpp"
#include "quendle/region_geometry.hpp"
#include "quendle/region_list.hpp"

namespace quendle {
namespace {

bool stop_requested(const QuendleProgressState* progress) { return progress != nullptr && progress->cancelled(); }

// A stopped run keeps the input labels and the counters computed so far.
MergeResult& mark_stopped(MergeResult& r) {
    r.cancelled = true;
    r.num_output_regions = 0;
    r.elapsed_seconds = 0.0;
    return r;
}

}  // namespace

MergeResult merge_planar_regions_impl(const std::vector<cloudseg::Vec3f>& points, const std::vector<int32_t>& labels,
                                      const MergeParams& params, QuendleProgressState* progress) {
    using clock = std::chrono::steady_clock;
    const clock::time_point start = clock::now();
    if (labels.size() != points.size()) {
        throw std::runtime_error("labels length does not match point count");
    }
    const std::size_t n = points.size();

    MergeResult result;
    result.labels = labels;
    result.num_points = static_cast<int32_t>(n);

    if (progress != nullptr) {
        progress->reset(4);
        progress->enter_stage(0, "Computing region geometry...");
    }

    // Stage 0: regions and their geometry.
    std::vector<RegionGeometry> geometry;
    std::unordered_map<int32_t, int32_t> index_of;
    {
        RegionList regions = build_region_list(labels);
        result.num_input_regions = static_cast<int32_t>(regions.labels.size());
        geometry.reserve(regions.labels.size());
        for (std::size_t k = 0; k < regions.labels.size(); ++k) {
            geometry.push_back(compute_region_geometry(points, regions.labels[k], regions.members[k]));
        }
        index_of = std::move(regions.index_of);
    }  // member lists released here
    int32_t planar = 0;
    for (const RegionGeometry& g : geometry) {
        if (region_is_planar(g, params.min_region_size, params.planarity_threshold)) ++planar;
    }
    result.num_planar_regions = planar;
    if (stop_requested(progress)) return mark_stopped(result);  // poll A

    // Stage 1: contact counts between regions, by radius search around every
    // labelled point. Each close point pair is counted from both sides;
    // unlabelled points are found but never counted.
    if (progress != nullptr) progress->enter_stage(1, "Building adjacency graph...");
    ContactMap contacts;
    {
        // Points with a non-finite coordinate are left out of the tree: they
        // find nothing and are never found, so they have no contacts.
        cloudseg::PointCloud cloud;
        cloud.points = points;
        const std::unique_ptr<cloudseg::KDTree> tree = cloudseg::make_kdtree(cloud);  // built here, once
        const float r2 = params.neighbor_radius * params.neighbor_radius;
        cloudseg::Neighbors hits;
        for (std::size_t i = 0; i < n; ++i) {
            if (i % 10000 == 0 && stop_requested(progress)) return mark_stopped(result);  // poll B
            const int32_t li = labels[i];
            if (li < 0) continue;
            cloudseg::radius_search(*tree, points[i].data(), r2, 0.0f, true, hits);
            for (const cloudseg::Neighbor& h : hits) {
                const std::size_t j = static_cast<std::size_t>(h.first);
                if (j == i) continue;
                const int32_t lj = labels[j];
                if (lj < 0 || lj == li) continue;
                add_contact(contacts, li, lj);
            }
        }
    }  // tree first, then the cloud
    result.num_adjacency_pairs = static_cast<int32_t>(contacts.size());
    if (stop_requested(progress)) return mark_stopped(result);  // poll C

    // Stage 2: union of the pairs that pass every test. The tests read only
    // the records, so the groups do not depend on the map's iteration order.
    if (progress != nullptr) progress->enter_stage(2, "Merging compatible planar regions...");
    cloudseg::UnionFind<int32_t> groups(geometry.size());
    int32_t candidates = 0;
    for (const auto& entry : contacts) {
        if (entry.second < params.min_contact_points) continue;
        const int32_t ia = index_of.at(entry.first.a);
        const int32_t ib = index_of.at(entry.first.b);
        if (!passes_pair_tests(geometry[static_cast<std::size_t>(ia)], geometry[static_cast<std::size_t>(ib)], params)) {
            continue;
        }
        ++candidates;
        groups.unite(ia, ib);
    }
    result.num_merge_candidates = candidates;
    if (stop_requested(progress)) return mark_stopped(result);  // poll D

    // Stage 3: groups numbered 0, 1, ... in the order of their first point
    // with finite coordinates, so that the finite points get the labels they
    // would get without the others; a labelled point with a non-finite
    // coordinate takes its region's group label, and groups with no finite
    // point are numbered after all others, in the order of their first point.
    if (progress != nullptr) progress->enter_stage(3, "Writing merged labels...");
    std::vector<int32_t> new_label(geometry.size(), -1);  // by union-find root
    int32_t next = 0;
    auto group_label = [&](int32_t li) -> int32_t& {
        return new_label[static_cast<std::size_t>(groups.find(index_of.at(li)))];
    };
    bool non_finite_labelled = false;
    int32_t last_label = -1;
    int32_t last_out = -1;
    for (std::size_t i = 0; i < n; ++i) {
        const int32_t li = labels[i];
        if (li < 0) {
            result.labels[i] = -1;
            continue;
        }
        if (!cloudseg::is_finite_row(points[i])) {
            non_finite_labelled = true;  // labelled in the pass below
            continue;
        }
        if (li != last_label) {
            int32_t& nl = group_label(li);
            if (nl < 0) nl = next++;
            last_label = li;
            last_out = nl;
        }
        result.labels[i] = last_out;
    }
    if (non_finite_labelled) {
        for (std::size_t i = 0; i < n; ++i) {
            const int32_t li = labels[i];
            if (li < 0 || cloudseg::is_finite_row(points[i])) continue;
            int32_t& nl = group_label(li);
            if (nl < 0) nl = next++;
            result.labels[i] = nl;
        }
    }
    result.num_output_regions = next;

    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - start);
    result.elapsed_seconds = static_cast<double>(elapsed.count()) / 1e9;
    if (progress != nullptr) progress->enter_stage(4, "Done");
    return result;
}

}  // namespace quendle
