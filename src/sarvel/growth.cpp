/*
 * Grows planar regions over a shared set of free point indices, `remaining`, which every step
 * edits in place. An attempt first passes the seed's neighbourhood gate. grow_members then expands
 * level by level from the seed's point and normal, taking each free neighbour that passes
 * accepts_point. When the member count reaches a threshold, the plane is refit, the threshold
 * advances through next_refit_size, and members that no longer fit return to the free set. The
 * worker variant keeps regions, optionally split into voxel components, and judges them by mean
 * residual; the grower variant returns only the seed's component.
 */
#include "sarvel/growth.hpp"

#include <cmath>
#include <utility>

#include <Eigen/Dense>

#include "sarvel/plane_fit.hpp"
#include "sarvel/voxel_components.hpp"

namespace sarvel {
namespace {

// v if v > guard, else guard (a NaN gives the guard).
float at_least(float v, float guard) { return v > guard ? v : guard; }

// The only difference in growth: the grower variant never expels the seed at a re-test.
enum class Variant { worker, grower };

// Breadth-first growth from `seed` (already out of `remaining`), with refits
// and re-tests. Returns the region as it stands after the last level.
Region grow_members(uint64_t seed, const cloudseg::PointCloud& cloud, const cloudseg::KDTree& tree,
                    const SarvelParams& params, const GrowthLimits& limits, const NormalSource& normals,
                    IndexSet& remaining, Variant variant, cloudseg::Neighbors& nb) {
    const std::vector<Vec3f>& points = cloud.points;
    Region region;
    // Until the first refit, the plane passes through the seed with the seed's normal.
    region.plane.centroid = points[seed];
    region.plane.normal = normals(seed);
    region.members.insert(seed);

    IndexSet frontier, next_frontier, rejected;
    frontier.insert(seed);
    uint64_t next_refit = params.first_refit;

    while (!frontier.empty()) {
        // One level: every free neighbour of the frontier that fits the
        // level's plane joins. The plane is fixed within the level, so a
        // candidate rejected once is rejected again and is tested once.
        next_frontier.clear();
        rejected.clear();
        for (uint64_t f : frontier) {
            cloudseg::radius_search(tree, points[f].data(), params.epsilon, params.search_radius_approx, false, nb);
            for (const auto& hit : nb) {
                const uint64_t c = hit.first;
                // Members are already out of `remaining`, so they are never tested again as
                // candidates.
                if (!remaining.contains(c) || rejected.contains(c)) continue;
                if (accepts_point(points[c], normals(c), region.plane, params, limits)) {
                    next_frontier.insert(c);
                    region.members.insert(c);
                    // Leaving `remaining` at once keeps a later frontier point in the same level
                    // from adding it twice.
                    remaining.erase(c);
                } else {
                    rejected.insert(c);
                }
            }
        }
        // Swapping keeps the storage of both sets; next_frontier is cleared at the top of the next
        // level.
        frontier.swap(next_frontier);

        // Example: first_refit 10 and multiplier 1.5 give refits at 10, 15, 23, 35 and so on
        // members.
        if (region.members.size() >= next_refit) {
            next_refit = next_refit_size(next_refit, params.refit_multiplier);
            refit_region_plane(region, points);
            // Re-test against the new plane; walking backwards visits every
            // member once although erasing moves the last one forward.
            for (std::size_t pos = region.members.size(); pos-- > 0;) {
                const uint64_t m = region.members.at(pos);
                if (variant == Variant::grower && m == seed) continue;
                if (!accepts_point(points[m], normals(m), region.plane, params, limits)) {
                    region.members.erase_at(pos);
                    // An expelled point is free again and may rejoin if a later level's frontier
                    // tests it against the newer plane.
                    remaining.insert(m);
                }
            }
        }
    }
    return region;
}

void return_to(IndexSet& remaining, const IndexSet& points) {
    for (uint64_t p : points) remaining.insert(p);
}

}  // namespace

GrowthLimits GrowthLimits::from(const SarvelParams& p) {
    GrowthLimits l;
    // The angle is in radians.
    l.cos_alpha = std::cos(p.alpha);
    l.one_minus_cos = 1.0f - l.cos_alpha;
    l.dist_limit = p.epsilon_multiplier * p.epsilon;
    return l;
}

bool seed_passes_gating(uint64_t seed, const cloudseg::PointCloud& cloud, const cloudseg::KDTree& tree,
                        const SarvelParams& params, cloudseg::Neighbors& nb) {
    if (!params.enable_seed_gating) return true;
    const Vec3f& s = cloud.points[seed];
    cloudseg::radius_search(tree, s.data(), params.epsilon, params.search_radius_approx, false, nb);
    // Too few neighbours rejects the seed before any eigen work.
    if (nb.size() < params.seed_min_neighbors) return false;

    Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
    for (const auto& hit : nb) {
        const Vec3f& q = cloud.points[hit.first];
        const Eigen::Vector3f d(q[0] - s[0], q[1] - s[1], q[2] - s[2]);
        scatter += d * d.transpose();
    }
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
    solver.compute(scatter, Eigen::EigenvaluesOnly);
    const Eigen::Vector3f& ev = solver.eigenvalues();
    // Eigenvalues ascend, with negatives clamped to 0. Example: (0.01, 0.4, 1.0) gives scattering
    // 0.01 and planarity 0.39.
    const float l0 = at_least(ev[0], 0.0f);
    const float l1 = at_least(ev[1], 0.0f);
    const float d = at_least(ev[2], 1e-8f);
    const float scattering = l0 / d;
    const float planarity = (l1 - l0) / d;
    return scattering <= params.seed_scattering_max && planarity >= params.seed_planarity_min;
}

bool accepts_point(const Vec3f& c, const Vec3f& m, const Plane& plane, const SarvelParams& params,
                   const GrowthLimits& limits) {
    const Vec3f& n = plane.normal;
    const Vec3f& C = plane.centroid;
    const float dot = (m[0] * n[0] + m[1] * n[1]) + m[2] * n[2];
    const float ex = c[0] - C[0];
    const float ey = c[1] - C[1];
    const float ez = c[2] - C[2];
    // The point's distance from the centroid is taken as a fraction of max_dist_from_cent, capped
    // at 1. Example: cos_alpha 0.9 at half that distance gives threshold 0.95.
    const float r = std::sqrt((ey * ey + ez * ez) + ex * ex) / params.max_dist_from_cent;
    const float t = r < 1.0f ? r : 1.0f;
    const float threshold = t * limits.one_minus_cos + limits.cos_alpha;
    // Unoriented normals compare |dot|, so a flipped normal passes.
    const bool normal_ok = params.oriented_normals ? dot > threshold : std::fabs(dot) > threshold;
    if (!normal_ok) return false;
    const float dist = std::fabs((ex * n[0] + ey * n[1]) + ez * n[2]);
    return dist <= limits.dist_limit;
}

uint64_t next_refit_size(uint64_t next_refit, float refit_multiplier) {
    constexpr uint64_t kMax = ~uint64_t{0};
    // Saturates instead of wrapping at the largest value.
    const uint64_t plus_one = next_refit == kMax ? kMax : next_refit + 1;
    const double c = std::ceil(static_cast<double>(refit_multiplier) * static_cast<double>(next_refit));
    uint64_t scaled;
    if (!(c > 0.0)) {
        scaled = 0;
    } else if (c >= 18446744073709551616.0) {  // 2^64
        scaled = kMax;
    } else {
        scaled = static_cast<uint64_t>(c);
    }
    // Example: next_refit 10 with multiplier 1.5 gives 15. Multiplier 1.0 or 0 gives 11, so the
    // threshold always advances.
    return scaled > plus_one ? scaled : plus_one;
}

bool passes_mean_residual(const Region& region, const std::vector<Vec3f>& points, const SarvelParams& params) {
    float sum = 0.0f;
    for (uint64_t p : region.members) sum += plane_distance(points[p], region.plane);
    const float mean = sum / static_cast<float>(region.members.size());
    // The floor keeps a zero epsilon from dividing by zero.
    const float ratio = mean / at_least(params.epsilon, 1e-8f);
    return ratio <= params.epsilon_multiplier_average;
}

AttemptOutcome grow_region(uint64_t seed, const cloudseg::PointCloud& cloud, const cloudseg::KDTree& tree,
                           const SarvelParams& params, const GrowthLimits& limits, const NormalSource& normals,
                           IndexSet& remaining, std::vector<Region>& regions, cloudseg::Neighbors& scratch) {
    if (!seed_passes_gating(seed, cloud, tree, params, scratch)) return AttemptOutcome::rejected;
    Region region = grow_members(seed, cloud, tree, params, limits, normals, remaining, Variant::worker, scratch);

    if (region.members.size() < params.tau) {
        // Every member goes back, including the seed if it is still a member.
        return_to(remaining, region.members);
        return AttemptOutcome::failure;
    }
    if (!params.perform_cca) {
        const bool passed = passes_mean_residual(region, cloud.points, params);
        // The region is kept even when the residual test fails; the outcome only reports the
        // result.
        regions.push_back(std::move(region));
        return passed ? AttemptOutcome::success : AttemptOutcome::failure;
    }
    std::vector<IndexSet> components = voxel_connected_components(cloud.points, region.members, params.epsilon);
    bool passed = false;
    for (IndexSet& component : components) {
        if (component.size() < params.tau) {
            // Small components give their points back, while larger ones stay claimed.
            return_to(remaining, component);
            continue;
        }
        Region piece;
        piece.members = std::move(component);
        // Each piece gets its own plane fitted from its members; the grown region's plane is not
        // used.
        refit_region_plane(piece, cloud.points);
        // One passing piece makes the attempt a success; later pieces are not tested.
        if (!passed) passed = passes_mean_residual(piece, cloud.points, params);
        regions.push_back(std::move(piece));
    }
    return passed ? AttemptOutcome::success : AttemptOutcome::failure;
}

IndexSet grow_region(uint64_t seed, const cloudseg::PointCloud& cloud, const cloudseg::KDTree& tree,
                     const SarvelParams& params, const GrowthLimits& limits, const NormalSource& normals,
                     IndexSet& remaining, cloudseg::Neighbors& scratch) {
    if (!seed_passes_gating(seed, cloud, tree, params, scratch)) return IndexSet();
    // Unlike the worker variant, the grower takes the seed out of `remaining` itself.
    remaining.erase(seed);
    Region region = grow_members(seed, cloud, tree, params, limits, normals, remaining, Variant::grower, scratch);
    IndexSet members = std::move(region.members);
    if (params.perform_cca) {
        std::vector<IndexSet> components = voxel_connected_components(cloud.points, members, params.epsilon);
        for (IndexSet& component : components) {
            // Only the component holding the seed becomes the result.
            if (component.contains(seed)) {
                members = std::move(component);
                break;
            }
        }
    }
    if (members.size() < params.tau) return IndexSet();
    return members;
}

}  // namespace sarvel
