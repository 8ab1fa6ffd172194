#include "sarvel/reassignment.hpp"

#include <algorithm>

#include "sarvel/plane_fit.hpp"
#include "sarvel/voxel_components.hpp"

namespace sarvel {
namespace {

using cloudseg::Neighbors;

struct Assign {
    IndexMap<std::size_t>& region_map;
    IndexSet& unassigned;
    std::vector<Region>& regions;
    std::vector<int32_t>* labels;

    void operator()(uint64_t p, std::size_t r) const {
        unassigned.erase(p);
        regions[r].members.insert(p);
        region_map.insert_or_assign(p, r);
        if (labels != nullptr) (*labels)[p] = static_cast<int32_t>(r);
    }
};

// Labels every point of each voxel component of `points`, the k-th
// component getting first + k.
void label_components(const cloudseg::PointCloud& cloud, const IndexSet& points, float radius, int64_t first,
                      std::vector<int32_t>& labels) {
    int64_t next = first;
    for (const IndexSet& component : voxel_connected_components(cloud.points, points, radius)) {
        for (uint64_t p : component) labels[p] = static_cast<int32_t>(next);
        ++next;
    }
}

}  // namespace

void reassign_leftover_points(const cloudseg::PointCloud& cloud, const cloudseg::KDTree& tree,
                              IndexMap<std::size_t>& region_map, IndexSet& unassigned, std::vector<Region>& regions,
                              const SarvelParams& params, std::vector<int32_t>* labels, bool global_mode) {
    if (unassigned.empty()) return;
    if (regions.empty()) {
        if (global_mode && labels != nullptr) label_components(cloud, unassigned, params.epsilon, 0, *labels);
        return;
    }
    const Assign assign{region_map, unassigned, regions, labels};
    const float limit = params.epsilon_multiplier * params.epsilon;
    const std::vector<Vec3f>& points = cloud.points;
    Neighbors nb;

    // Component pass: the candidate regions of a component are gathered once;
    // each of its points then goes to the candidate with the nearest plane.
    {
        const std::vector<IndexSet> components = voxel_connected_components(points, unassigned, params.epsilon);
        IndexSet touched, candidates;
        for (const IndexSet& k : components) {
            candidates.clear();
            for (uint64_t q : k) {
                cloudseg::radius_search(tree, points[q].data(), params.epsilon, params.search_radius_approx, true, nb);
                for (const auto& hit : nb) {
                    if (const std::size_t* r = region_map.find(hit.first)) candidates.insert(*r);
                }
            }
            if (candidates.empty()) continue;
            for (uint64_t p : k) {
                std::size_t best = 0;
                float best_d = 0.0f;
                bool first = true;
                for (uint64_t r : candidates) {
                    const float d = plane_distance(points[p], regions[r].plane);
                    if (first || d < best_d) {
                        best = r;
                        best_d = d;
                        first = false;
                    }
                }
                if (best_d <= limit) {
                    assign(p, best);
                    touched.insert(best);
                }
            }
        }
        for (uint64_t r : touched) refit_region_plane(regions[r], points);
    }

    // Point pass, over the set as it stands now; an assignment removes the
    // point without disturbing the walk.
    {
        const float e1 = params.epsilon > 1e-8f ? params.epsilon : 1e-8f;
        const float e2 = limit > 1e-8f ? limit : 1e-8f;
        const std::vector<uint32_t> walk(unassigned.begin(), unassigned.end());
        for (uint64_t p : walk) {
            if (region_map.empty()) break;
            const Vec3f& pp = points[p];
            cloudseg::radius_search(tree, pp.data(), params.epsilon, params.search_radius_approx, true, nb);
            const ScoredRegion best = best_scoring_region(pp, nb, region_map, regions, e1, e2);
            if (best.found && best.plane_distance <= limit) assign(p, best.region);
        }
    }

    if (global_mode && labels != nullptr && !unassigned.empty()) {
        int64_t largest = -1;
        for (int32_t l : *labels) largest = std::max<int64_t>(largest, l);
        label_components(cloud, unassigned, params.epsilon, std::max<int64_t>(0, largest + 1), *labels);
    }
}

ScoredRegion best_scoring_region(const Vec3f& pp, const Neighbors& nb, const IndexMap<std::size_t>& point_region,
                                 const std::vector<Region>& regions, float e1, float e2) {
    ScoredRegion best;
    float best_score = 0.0f;
    for (const auto& hit : nb) {
        const std::size_t* r = point_region.find(hit.first);
        if (r == nullptr) continue;
        const float pd = plane_distance(pp, regions[*r].plane);
        const float score = hit.second / e1 + pd / e2;
        if (!best.found || score < best_score) {
            best.found = true;
            best_score = score;
            best.plane_distance = pd;
            best.region = *r;
        }
    }
    return best;
}

}  // namespace sarvel
