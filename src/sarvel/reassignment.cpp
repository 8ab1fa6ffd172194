#include "sarvel/reassignment.hpp"

#include <algorithm>

#include "sarvel/parallel_shares.hpp"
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

// The sorted radius searches of one pass, around points known before the
// pass starts and answered in that order. With more than one thread, each
// batch of searches is split over helper threads and the calling thread
// before the pass consumes it; every result is the search the pass would
// run itself, so only the time they take changes. With one thread each
// search runs when it is asked for.
class SearchAhead {
public:
    SearchAhead(const cloudseg::KDTree& tree, const std::vector<Vec3f>& points, const SarvelParams& params,
                std::vector<uint32_t> queries, std::size_t threads)
        : tree_(tree), points_(points), params_(params), queries_(std::move(queries)), threads_(threads) {
        if (threads_ > 1) batch_.resize(std::min<std::size_t>(kBatch, queries_.size()));
    }

    // Results for the next query of the sequence.
    const Neighbors& next() {
        if (threads_ <= 1) {
            search(queries_[pos_++], single_);
            return single_;
        }
        if (pos_ == batch_end_) fill_batch();
        return batch_[pos_++ - batch_begin_];
    }

private:
    static constexpr std::size_t kBatch = 2048;

    void search(uint32_t q, Neighbors& out) const {
        cloudseg::radius_search(tree_, points_[q].data(), params_.epsilon, params_.search_radius_approx, true, out);
    }

    void fill_batch() {
        batch_begin_ = pos_;
        batch_end_ = std::min(queries_.size(), pos_ + kBatch);
        const std::size_t count = batch_end_ - batch_begin_;
        const std::size_t shares = std::min<std::size_t>(threads_, count);
        auto run = [this, count, shares](std::size_t share) {
            for (std::size_t j = share * count / shares; j < (share + 1) * count / shares; ++j) {
                search(queries_[batch_begin_ + j], batch_[j]);
            }
        };
        run_shares(shares, run);
    }

    const cloudseg::KDTree& tree_;
    const std::vector<Vec3f>& points_;
    const SarvelParams& params_;
    const std::vector<uint32_t> queries_;
    const std::size_t threads_;
    std::vector<Neighbors> batch_;
    Neighbors single_;
    std::size_t pos_ = 0, batch_begin_ = 0, batch_end_ = 0;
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

// The passes over a set of finite points.
void reassign_finite_points(const cloudseg::PointCloud& cloud, const cloudseg::KDTree& tree,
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
    // Global mode runs once, after the workers, on an otherwise idle machine:
    // its searches are spread over the cores. A worker's local mode stays on
    // its own thread.
    const std::size_t threads = global_mode ? core_count() : 1;

    // Component pass: the candidate regions of a component are gathered once;
    // each of its points then goes to the candidate with the nearest plane.
    {
        const std::vector<IndexSet> components = voxel_connected_components(points, unassigned, params.epsilon);
        // Every point of every component is searched, in component order.
        std::vector<uint32_t> queries;
        queries.reserve(unassigned.size());
        for (const IndexSet& k : components) queries.insert(queries.end(), k.begin(), k.end());
        SearchAhead searches(tree, points, params, std::move(queries), threads);
        IndexSet touched, candidates;
        for (const IndexSet& k : components) {
            candidates.clear();
            for (std::size_t i = 0; i < k.size(); ++i) {
                const Neighbors& nb = searches.next();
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
        std::vector<uint32_t> walk(unassigned.begin(), unassigned.end());
        // An empty map stays empty in this pass, and the walk then ends at once.
        if (region_map.empty()) walk.clear();
        SearchAhead searches(tree, points, params, walk, threads);
        for (uint64_t p : walk) {
            const Vec3f& pp = points[p];
            const Neighbors& nb = searches.next();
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

}  // namespace

void reassign_leftover_points(const cloudseg::PointCloud& cloud, const cloudseg::KDTree& tree,
                              IndexMap<std::size_t>& region_map, IndexSet& unassigned, std::vector<Region>& regions,
                              const SarvelParams& params, std::vector<int32_t>* labels, bool global_mode) {
    const auto finite = [&cloud](uint64_t p) { return cloudseg::is_finite_row(cloud.points[p]); };
    if (std::all_of(unassigned.begin(), unassigned.end(), finite)) {
        reassign_finite_points(cloud, tree, region_map, unassigned, regions, params, labels, global_mode);
        return;
    }
    // A row with a non-finite coordinate has no neighbour and no plane
    // distance: it joins no region and gets no label of its own. The passes
    // see the finite points only, in the set's order, as if those rows were
    // not there; they stay in the set.
    IndexSet finite_points, others;
    finite_points.reserve(unassigned.size());
    for (uint64_t p : unassigned) (finite(p) ? finite_points : others).insert(p);
    reassign_finite_points(cloud, tree, region_map, finite_points, regions, params, labels, global_mode);
    for (uint64_t p : others) finite_points.insert(p);
    unassigned.swap(finite_points);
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
