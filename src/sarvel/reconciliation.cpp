/*
 * Turns the chunks' separate results into one global segmentation in two calls that must run in
 * order. gather_chunk_regions moves every chunk's regions into one list under global ids, builds
 * per-point claim lists and writes the core labels. reconcile_regions then reads those claims to
 * find pairs of regions that share a point, unites the coplanar pairs by union-find, renumbers the
 * groups densely and rebuilds each merged region from the labels before refitting its plane.
 */
#include "sarvel/reconciliation.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "common/union_find.hpp"
#include "sarvel/plane_fit.hpp"

namespace sarvel {
namespace {

// Pairs are always inserted with the smaller id first, so an unordered pair has one key.
struct PairHash {
    std::size_t operator()(const std::pair<uint64_t, uint64_t>& p) const {
        return static_cast<std::size_t>(p.first ^ (p.second << 1));
    }
};

// Summed as (y term + x term) + z term.
float dot_yxz(const Vec3f& a, const Vec3f& b) { return (a[1] * b[1] + a[0] * b[0]) + a[2] * b[2]; }

Vec3f unit(const Vec3f& n) {
    const float sq = (n[1] * n[1] + n[2] * n[2]) + n[0] * n[0];
    // A zero or NaN length returns the normal unchanged.
    if (!(sq > 0.0f)) return n;
    const float len = std::sqrt(sq);
    return {n[0] / len, n[1] / len, n[2] / len};
}

// The angle uses the absolute dot product, so opposite normals count as parallel: (0,0,1) against
// (0,0,-2) gives |dot| 1 and angle 0. The dot is clamped at 1 because rounding can push it past
// acos's domain. Each centroid must also lie within `t` of the other's plane.
bool coplanar(const Plane& a, const Plane& b, float angle_deg, float t) {
    const Vec3f na = unit(a.normal);
    const Vec3f nb = unit(b.normal);
    const float d = std::fabs(dot_yxz(na, nb));
    const float angle = (std::acos(d < 1.0f ? d : 1.0f) * 180.0f) / 3.1415927f;
    if (angle > angle_deg) return false;
    const Vec3f& ca = a.centroid;
    const Vec3f& cb = b.centroid;
    const float d1 = std::fabs(dot_yxz({cb[0] - ca[0], cb[1] - ca[1], cb[2] - ca[2]}, na));
    const float d2 = std::fabs(dot_yxz({ca[0] - cb[0], ca[1] - cb[1], ca[2] - cb[2]}, nb));
    return d1 <= t && d2 <= t;
}

}  // namespace

std::size_t gather_chunk_regions(const std::vector<Chunk>& chunks, std::vector<ChunkResult>& results,
                                 std::vector<int32_t>& labels, std::vector<Region>& pre_merge, ClaimLists& claims) {
    const std::size_t n_points = labels.size();
    pre_merge.clear();
    std::vector<std::size_t> first_id(chunks.size());
    // Two passes build the flat lists: count the claims per point, turn the counts into offsets,
    // then fill.
    std::vector<std::size_t> count(n_points + 1, 0);
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        ChunkResult& res = results[c];
        first_id[c] = pre_merge.size();
        for (Region& r : res.regions) pre_merge.push_back(std::move(r));
        res.regions.clear();
        for (std::size_t i = 0; i < res.point_to_region.size(); ++i) ++count[res.point_to_region.key_at(i)];
    }
    claims.offsets.assign(n_points + 1, 0);
    // Prefix sums: counts 2, 0, 1 give offsets 0, 2, 2, 3.
    for (std::size_t p = 0; p < n_points; ++p) claims.offsets[p + 1] = claims.offsets[p] + count[p];
    claims.ids.assign(claims.offsets[n_points], 0);
    // Each point's write cursor starts at its own offset and ends at the next.
    std::vector<std::size_t> fill(claims.offsets.begin(), claims.offsets.end() - 1);
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        const ChunkResult& res = results[c];
        for (std::size_t i = 0; i < res.point_to_region.size(); ++i) {
            const uint64_t p = res.point_to_region.key_at(i);
            claims.ids[fill[p]++] = first_id[c] + res.point_to_region.value_at(i);
        }
        // Only core points get a label, so a point is labelled by exactly one chunk, while overlap
        // points contribute claims only.
        for (uint64_t p : chunks[c].core_indices) {
            const std::size_t* r = res.point_to_region.find(p);
            labels[p] = r == nullptr ? -1 : static_cast<int32_t>(first_id[c] + *r);
        }
    }
    return pre_merge.size();
}

std::vector<Region> reconcile_regions(const std::vector<Region>& pre_merge, const ClaimLists& claims,
                                      std::vector<int32_t>& labels, const MergeConfig& cfg, float epsilon,
                                      const std::vector<cloudseg::Vec3f>& points) {
    const std::size_t r_count = pre_merge.size();
    cloudseg::UnionFind<uint64_t> groups(r_count);

    if (cfg.enabled) {
        // A negative factor gives t = 0: only centroids lying exactly on each other's planes
        // merge.
        const float factor = cfg.distance_factor > 0.0f ? cfg.distance_factor : 0.0f;
        const float t = factor * epsilon;
        std::unordered_set<std::pair<uint64_t, uint64_t>, PairHash> pairs;
        std::vector<uint64_t> list;
        const std::size_t n_points = labels.size();
        for (std::size_t p = 0; p < n_points; ++p) {
            const std::size_t b = claims.offsets[p], e = claims.offsets[p + 1];
            // A point with fewer than two claims cannot link regions.
            if (e - b < 2) continue;
            list.assign(claims.ids.begin() + static_cast<std::ptrdiff_t>(b),
                        claims.ids.begin() + static_cast<std::ptrdiff_t>(e));
            std::sort(list.begin(), list.end());
            // Sorting and deduplicating makes each pair appear once per point with the smaller id
            // first.
            list.erase(std::unique(list.begin(), list.end()), list.end());
            for (std::size_t i = 0; i < list.size(); ++i)
                for (std::size_t j = i + 1; j < list.size(); ++j) pairs.emplace(list[i], list[j]);
        }
        // The set's iteration order is unspecified, but the resulting groups do not depend on the
        // order of unions.
        for (const auto& pr : pairs) {
            const uint64_t a = pr.first, b = pr.second;
            if (!coplanar(pre_merge[a].plane, pre_merge[b].plane, cfg.angle_deg, t)) continue;
            groups.unite(a, b);
        }
    }

    constexpr uint64_t kNone = ~uint64_t{0};
    std::vector<uint64_t> new_id(r_count, kNone);
    uint64_t k = 0;
    // New ids follow each group's lowest old id: with groups {0, 2} and {1}, regions 0 and 2 get 0
    // and region 1 gets 1.
    for (std::size_t r = 0; r < r_count; ++r) {
        const uint64_t root = groups.find(r);
        if (new_id[root] == kNone) new_id[root] = k++;
    }
    std::vector<Region> post(k);
    // Each old label's new id, looked up once; the member sets are sized
    // before they are filled.
    std::vector<uint64_t> id_of_label(r_count);
    for (std::size_t r = 0; r < r_count; ++r) id_of_label[r] = new_id[groups.find(r)];
    std::vector<std::size_t> sizes(k, 0);
    // Non-negative labels are pre-merge ids below r_count; sizing first lets each member set
    // reserve once.
    for (int32_t l : labels) {
        if (l >= 0) ++sizes[id_of_label[static_cast<std::size_t>(l)]];
    }
    for (uint64_t id = 0; id < k; ++id) post[id].members.reserve(sizes[id]);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (labels[i] < 0) continue;
        const uint64_t id = id_of_label[static_cast<std::size_t>(labels[i])];
        labels[i] = static_cast<int32_t>(id);
        post[id].members.insert(i);
    }
    // Members come from the labels alone, so overlap-only claims never become members.
    for (Region& r : post) refit_region_plane(r, points);
    return post;
}

}  // namespace sarvel
