/*
 * Finds planes one at a time over the points no plane has taken yet. Each search in search_plane
 * draws three active points, builds their plane with sample_plane, and keeps the sample with the
 * most inliers, counting first and collecting only for a new best. extract_planes then cuts that
 * best set down to its largest connected part, refits it, labels it and removes it from the
 * ActivePoints, which, with the labels and the generator, carry state from one search to the next.
 * Progress goes out through report after each new best, on every hundredth valid sample, after
 * each plane and once at the end.
 */
#include "tolmic/extract_planes.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "common/uniform_draw.hpp"
#include "tolmic/active_points.hpp"
#include "tolmic/inlier_component.hpp"
#include "tolmic/iteration_bound.hpp"
#include "tolmic/refit_plane.hpp"

namespace tolmic {
namespace {

using cloudseg::Vec3f;

// Everything a plane search reads; fixed for the whole run.
struct SearchSetup {
    const cloudseg::PointCloud& cloud;
    const TolmicParams& params;
    float cos_threshold;
    double log_p;
    const ReportFn& report;
    const StopFn& stop_requested;
};

std::string searching_text(std::size_t k) { return "Searching plane " + std::to_string(k) + "..."; }

// False when `a`'s normal disagrees with the sample normal m.
bool normal_agrees(const Vec3f& nrm, float mx, float my, float mz, float cos_threshold) {
    return !(cos_threshold > std::fabs((mx * nrm[0] + my * nrm[1]) + mz * nrm[2]));
}

// The plane through the three sample points, or false for a degenerate or
// disagreeing sample.
bool sample_plane(const SearchSetup& su, std::size_t i0, std::size_t i1, std::size_t i2, SamplePlane& out) {
    // Draws are made with replacement, so repeated indices happen; they would give a zero cross
    // product and are rejected before any arithmetic.
    if (i0 == i1 || i2 == i0 || i2 == i1) return false;
    const Vec3f& p0 = su.cloud.points[i0];
    const Vec3f& p1 = su.cloud.points[i1];
    const Vec3f& p2 = su.cloud.points[i2];
    const float ax = p1[0] - p0[0], ay = p1[1] - p0[1], az = p1[2] - p0[2];
    const float bx = p2[0] - p0[0], by = p2[1] - p0[1], bz = p2[2] - p0[2];
    const float cx = ay * bz - az * by;
    const float cy = az * bx - ax * bz;
    const float cz = ax * by - ay * bx;
    const float norm = std::sqrt((cy * cy + cz * cz) + cx * cx);
    // Collinear or coincident points give a near-zero cross product, for example (0,0,0), (1,0,0),
    // (2,0,0): a=(1,0,0) and b=(2,0,0) give c=(0,0,0), whose norm of 0 is below 1e-8 and is
    // rejected.
    if (1e-8f > norm) return false;
    const float mx = cx / norm, my = cy / norm, mz = cz / norm;

    const auto& nrm = su.cloud.normals;
    // A sample is valid only when all three of its own normals agree with the plane normal under
    // the same test that the inliers must pass.
    if (!normal_agrees(nrm[i0], mx, my, mz, su.cos_threshold)) return false;
    if (!normal_agrees(nrm[i1], mx, my, mz, su.cos_threshold)) return false;
    if (!normal_agrees(nrm[i2], mx, my, mz, su.cos_threshold)) return false;

    const float sx = ((p0[0] + p1[0]) + p2[0]) / 3.0f;
    const float sy = ((p0[1] + p1[1]) + p2[1]) / 3.0f;
    const float sz = ((p0[2] + p1[2]) + p2[2]) / 3.0f;
    // The plane is m . x = h, with h taken at the centroid of the three points, so the offset does
    // not favour any one sample point.
    out = {mx, my, mz, (mx * sx + my * sy) + mz * sz};
    return true;
}

// One RANSAC search over the active points. Fills `best` with the inliers
// of the best sample, in active-list order; returns false when a report
// or the stop flag asked to stop.
bool search_plane(const SearchSetup& su, const ActivePoints& active, std::mt19937& gen, std::size_t plane_number,
                  std::size_t done, std::vector<std::size_t>& best) {
    const std::size_t n = active.size();
    const std::size_t max_it = su.params.max_iterations_per_plane;
    const std::size_t min_points = su.params.min_points;
    const float epsilon = su.params.epsilon;
    const auto& index = active.indices();
    // The bound starts at the hard cap and only shrinks as better samples raise the inlier count.
    std::size_t bound = max_it;
    best.clear();

    TolmicRuntime r;
    r.stage = searching_text(plane_number);
    r.planes_found = plane_number - 1;
    r.active_points_remaining = n;
    r.done = done;

    std::size_t rejected = 0;
    for (std::size_t it = 0;;) {
        // The adaptive bound ends the search only once best has min_points; otherwise sampling
        // goes on up to max_it.
        if (it >= bound && best.size() >= min_points) return true;
        ++it;
        const std::size_t u0 = cloudseg::uniform_draw(gen, n);
        const std::size_t u1 = cloudseg::uniform_draw(gen, n);
        const std::size_t u2 = cloudseg::uniform_draw(gen, n);
        SamplePlane plane;
        if (sample_plane(su, index[u0], index[u1], index[u2], plane)) {
            // Count first: only a sample that beats the best collects its list.
            const std::size_t count = active.count_inliers(plane, epsilon, su.cos_threshold);
            // The test is strict, so a tie keeps the earlier sample, and a sample with zero
            // inliers never collects anything.
            if (count > best.size()) {
                best.reserve(count);
                active.collect_inliers(plane, epsilon, su.cos_threshold, best);
                // The bound comes from iteration_bound with the best count, the active count and
                // log_p, and is never allowed above max_it.
                bound = std::min<std::size_t>(iteration_bound(best.size(), n, su.log_p), max_it);
                r.current_best_support = best.size();
                if (!su.report(r)) return false;
            } else if (it % 100 == 0) {
                r.current_best_support = best.size();
                if (!su.report(r)) return false;
            }
        } else if (++rejected % kStopCheckInterval == 0 && su.stop_requested && su.stop_requested()) {
            return false;
        }
        // The hard cap returns true even when best is below min_points; the caller checks the size
        // itself.
        if (it == max_it) return true;
    }
}

}  // namespace

PlaneSearchResult extract_planes(const cloudseg::PointCloud& cloud, const cloudseg::KDTree& tree,
                                 const TolmicParams& params, const ReportFn& report, const StopFn& stop_requested) {
    const std::size_t n_points = cloud.points.size();
    PlaneSearchResult result;
    // Rows with a non-finite coordinate never enter ActivePoints, so they keep -1.
    result.labels.assign(n_points, -1);
    ActivePoints active(cloud);
    std::mt19937 gen(params.seed);
    const float cos_threshold = std::cos(params.normal_threshold);

    TolmicRuntime first;
    first.stage = searching_text(1);
    first.active_points_remaining = n_points;
    // A false answer to the first report cancels the run before any search, leaving the planes
    // empty.
    if (!report(first)) {
        result.cancelled = true;
        return result;
    }

    // A NaN cluster_epsilon is not above 0 and also gives epsilon.
    const float cluster_radius = params.cluster_epsilon > 0.0f ? params.cluster_epsilon : params.epsilon;
    const SearchSetup setup{cloud, params, cos_threshold, std::log(params.probability), report, stop_requested};

    std::size_t done = 0;
    std::vector<std::size_t> best;
    for (;;) {
        if (active.size() < params.min_points) break;
        const std::size_t plane_index = result.planes.size();
        if (!search_plane(setup, active, gen, plane_index + 1, done, best)) {
            result.cancelled = true;
            return result;
        }
        // Each of these breaks ends the whole extraction, not only this plane, because nothing
        // would change for a next search.
        if (best.size() < params.min_points) break;
        std::vector<std::size_t> component = largest_inlier_component(best, cloud, tree, cluster_radius);
        if (component.size() < params.min_points) break;
        const auto fit = refit_plane(component, cloud.points);
        if (!fit) break;

        // A label is the plane's position in result.planes.
        const auto label = static_cast<int32_t>(plane_index);
        for (std::size_t i : component) result.labels[i] = label;
        // Inliers outside the chosen component stay active and can join a later plane.
        active.remove_labelled(result.labels);
        done += component.size();
        result.planes.push_back(DetectedPlane{fit->centroid, fit->normal, fit->d, std::move(component)});

        TolmicRuntime r;
        r.stage = "planes=" + std::to_string(plane_index + 1) + " | remaining=" + std::to_string(active.size());
        r.planes_found = plane_index + 1;
        r.active_points_remaining = active.size();
        r.done = done;
        if (!report(r)) {
            result.cancelled = true;
            return result;
        }
    }

    TolmicRuntime last;
    last.stage = "Done";
    last.planes_found = result.planes.size();
    last.active_points_remaining = active.size();
    last.done = done;
    last.finished = true;
    // The answer to the final report is ignored, so cancelled stays false.
    report(last);
    return result;
}

}  // namespace tolmic
