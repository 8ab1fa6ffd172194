/*
 * Estimates region-growth parameters from a seeded sample of the finite points. The median
 * distance to the eighth k-nearest result sets a base spacing. For each sample point, a ladder of
 * multiples of that spacing is searched for the smallest radius whose neighbourhood is planar. The
 * median of those radii becomes epsilon, the median neighbour count within epsilon becomes tau0
 * and tau, and the angle comes from tau over tau0. One KD-tree serves all three passes, which walk
 * the same sample in the same order.
 */
#include "sarvel/estimate.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "common/kdtree.hpp"
#include "common/median.hpp"
#include "common/uniform_draw.hpp"

namespace sarvel {
namespace {

using cloudseg::KDTree;
using cloudseg::Neighbors;

// Rungs ascend, so the first planar rung found is the smallest; the last rung is also the default
// when no rung is planar.
constexpr std::array<float, 8> kSpacingMultipliers = {1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f, 8.0f, 10.0f};
constexpr std::size_t kSpacingNeighbours = 8;
constexpr float kFallbackSpacing = 0.05f;
constexpr float kRadiusFloor = 1e-4f;
// Rungs with fewer neighbours than this are skipped without an eigen solve.
constexpr std::size_t kMinPlanarNeighbourhood = 6;
constexpr float kEigenFloor = 1e-12f;
// A neighbourhood counts as planar when the middle eigenvalue is at least this many times the
// smallest.
constexpr float kPlanarityRatio = 3.0f;
constexpr float kMinTau0 = 3.0f;
// Gives x = 1 - 0.125 * tau / tau0 below, whose arc cosine is the angle.
constexpr float kAngleFactor = 0.125f;

// All indices shuffled by the seeded draw: N - 1 draws whatever the sample size.
std::vector<uint64_t> shuffled_indices(std::size_t n, uint32_t seed) {
    std::vector<uint64_t> idx(n);
    std::iota(idx.begin(), idx.end(), uint64_t{0});
    std::mt19937 gen(seed);
    // Position p swaps with one at offset i in the not-yet-fixed tail. Any prefix is therefore a
    // sample without repeats, and for one seed a smaller sample is a prefix of a larger one.
    for (std::size_t p = 0; p + 1 < n; ++p) {
        const uint32_t i = cloudseg::uniform_draw(gen, n - p);
        if (i != 0) std::swap(idx[p], idx[p + i]);
    }
    return idx;
}

// Scatter of the neighbours about q (not about their centroid, not divided).
Eigen::Matrix3f scatter_about(const cloudseg::PointCloud& cloud, const Neighbors& nb, const cloudseg::Vec3f& q) {
    Eigen::Matrix3f c = Eigen::Matrix3f::Zero();
    for (const auto& r : nb) {
        const auto& p = cloud.points[r.first];
        const Eigen::Vector3f d(p[0] - q[0], p[1] - q[1], p[2] - q[2]);
        c += d * d.transpose();
    }
    return c;
}

}  // namespace

std::optional<EstimateResult> estimate_growth_parameters(const cloudseg::PointCloud& cloud, uint64_t sample_size,
                                                         uint32_t seed) {
    const std::vector<cloudseg::Vec3f>& points = cloud.points;
    const auto is_finite = [](const cloudseg::Vec3f& p) { return cloudseg::is_finite_row(p); };
    // The sample is drawn from the finite rows alone (the rows the tree
    // holds), numbered in ascending order as a cloud of only those rows
    // would number them; a non-finite row has no neighbours to measure.
    const auto finite = static_cast<std::size_t>(std::count_if(points.begin(), points.end(), is_finite));
    if (finite == 0) return std::nullopt;
    // Timing starts after the finite count, so the tree build and all three passes are included.
    const auto start = std::chrono::steady_clock::now();
    const std::size_t n = points.size();
    auto tree = cloudseg::make_kdtree(cloud);

    std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(finite, sample_size));
    // A sample_size of 0 still measures one point.
    if (count < 1) count = 1;
    std::vector<uint64_t> sample = shuffled_indices(finite, seed);
    sample.resize(count);
    // Maps sample numbers to cloud rows: with finite rows [0, 2, 5], sample number 1 becomes row
    // 2.
    if (finite < n) {
        std::vector<uint64_t> rows;
        rows.reserve(finite);
        for (std::size_t i = 0; i < n; ++i) {
            if (is_finite(points[i])) rows.push_back(i);
        }
        for (uint64_t& s : sample) s = rows[s];
    }

    // Base spacing: distance to the seventh-nearest other point.
    std::vector<float> spacings;
    spacings.reserve(count);
    std::array<uint32_t, kSpacingNeighbours> knn_idx{};
    std::array<float, kSpacingNeighbours> knn_d2{};
    for (uint64_t qi : sample) {
        const std::size_t found =
            cloudseg::knn_search(*tree, cloud.points[qi].data(), kSpacingNeighbours, knn_idx.data(), knn_d2.data());
        // A point with fewer than eight results adds no spacing.
        if (found == kSpacingNeighbours) spacings.push_back(std::sqrt(knn_d2[kSpacingNeighbours - 1]));
    }
    const float m = cloudseg::median_of(spacings);
    // A positive or NaN median is kept; zero or a negative one falls back to 0.05.
    const float base_spacing = (m > 0.0f || std::isnan(m)) ? m : kFallbackSpacing;

    // Example: base spacing 0.02 gives rungs 0.02, 0.03, 0.04, 0.06 and so on up to 0.2, each at
    // least 1e-4.
    std::array<float, 8> ladder{};
    for (std::size_t k = 0; k < ladder.size(); ++k) {
        const float r = kSpacingMultipliers[k] * base_spacing;
        ladder[k] = r > kRadiusFloor ? r : kRadiusFloor;
    }

    // Per sample point: the smallest rung whose neighbourhood looks planar.
    std::vector<float> choices;
    choices.reserve(count);
    Neighbors nb;
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
    for (uint64_t qi : sample) {
        const auto& q = cloud.points[qi];
        float choice = ladder.back();
        for (float r : ladder) {
            cloudseg::radius_search(*tree, q.data(), r, 0.0f, false, nb);
            if (nb.size() < kMinPlanarNeighbourhood) continue;
            solver.compute(scatter_about(cloud, nb, q), Eigen::EigenvaluesOnly);
            const Eigen::Vector3f& ev = solver.eigenvalues();
            // Eigenvalues come in ascending order, so ev[0] is the smallest; the floor avoids
            // dividing by zero. Example: ev = (0.001, 0.01, ...) gives ratio 10, so the rung is
            // taken.
            const float d = kEigenFloor > ev[0] ? kEigenFloor : ev[0];
            const float ratio = ev[1] / d;
            if (ratio >= kPlanarityRatio) {
                choice = r;
                break;
            }
        }
        choices.push_back(choice);
    }
    float epsilon = cloudseg::median_of(choices);
    // Also catches a NaN median.
    if (!(epsilon > kRadiusFloor)) epsilon = kRadiusFloor;

    std::vector<float> counts;
    counts.reserve(count);
    for (uint64_t qi : sample) {
        cloudseg::radius_search(*tree, cloud.points[qi].data(), epsilon, 0.0f, false, nb);
        counts.push_back(static_cast<float>(nb.size()));
    }
    float tau0 = cloudseg::median_of(counts);
    // A NaN median or one of 3 or less becomes 3.
    if (!(tau0 > kMinTau0)) tau0 = kMinTau0;
    // Halves away from zero; tau0 is finite and at least 3 here.
    const uint64_t tau = static_cast<uint64_t>(std::round(tau0));

    const float t = tau0 > 1.0f ? tau0 : 1.0f;
    // Example: tau0 = 20.4 rounds to tau = 20, and x = 1 - 0.125 * 20 / 20.4 ≈ 0.8775, so the
    // angle is about 0.5 rad, or 28.7 degrees.
    float x = (static_cast<float>(tau) / t) * (-kAngleFactor) + 1.0f;
    // The clamps keep acos inside its domain.
    if (x > 1.0f) x = 1.0f;
    if (x < -1.0f) x = -1.0f;
    const float angle = std::acos(x);
    const auto end = std::chrono::steady_clock::now();

    EstimateResult r;
    r.epsilon = epsilon;
    r.tau = tau;
    // Radians to degrees.
    r.alpha_deg = (angle * 180.0f) / 3.1415927f;
    r.sample_size_used = count;
    r.tau0 = tau0;
    r.base_spacing = base_spacing;
    r.estimate_seconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e9;
    return r;
}

}  // namespace sarvel
