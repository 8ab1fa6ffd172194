// The plane extraction as its report callback sees it: the report sequence,
// repeatability, degenerate clouds and stopping at each kind of report.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/kdtree.hpp"
#include "tiny_clouds.hpp"
#include "tolmic/extract_planes.hpp"

using namespace tolmic;
using tolmic_test::PointCloud;

namespace {

// Compares the six report fields these tests track (stage, planes_found, active_points_remaining,
// current_best_support, done and finished), so two runs can be matched report by report.
bool same(const TolmicRuntime& a, const TolmicRuntime& b) {
    return a.stage == b.stage && a.planes_found == b.planes_found &&
           a.active_points_remaining == b.active_points_remaining &&
           a.current_best_support == b.current_best_support && a.done == b.done && a.finished == b.finished;
}

// Floor, horizontal patch, a wall and some clutter: 205 points.
PointCloud tiny_scene() {
    // A fixed seed makes the scene identical on every call, which the determinism and cancel tests
    // rely on when they rerun the extraction on it.
    std::mt19937 g(2024);
    PointCloud c;
    // Arguments are count, x0, y0, height, side and jitter: a 60-point floor at z 0, a 50-point
    // wall at x 3, a 40-point patch at z 2 from x 5, and 55 clutter points in the box [-1, 6).
    tolmic_test::add_patch(c, g, 60, 0, 0, 0, 1, 0.003f);
    tolmic_test::add_wall(c, g, 50, 3, 0, 0, 1, 0.003f);
    tolmic_test::add_patch(c, g, 40, 5, 0, 2, 1, 0.003f);
    tolmic_test::add_clutter(c, g, 55, -1, 6);
    return c;
}

// Epsilon 0.02 is well above the 0.003 jitter, and min_points 20 is below the smallest structure
// (40 points), so all three planes can be taken. At most 300 iterations per search, with at most
// one heartbeat per hundred, caps heartbeats at three per search.
TolmicParams tiny_params() {
    TolmicParams p;
    p.epsilon = 0.02f;
    p.min_points = 20;
    p.normal_threshold = 0.5f;
    p.cluster_epsilon = 0.09f;
    p.probability = 1e-6;  // long searches: heartbeats happen
    p.max_iterations_per_plane = 300;
    p.seed = 7;
    return p;
}

// The five kinds of report the Classifier tells apart, used to pick where a cancel is requested.
enum class Kind { first, improvement, heartbeat, plane, last };

// Sorts each report of a run into its kind, from the sequence alone.
struct Classifier {
    // seen counts reports so far; best is the best support within the current search, reset to 0
    // by each plane report.
    std::size_t seen = 0;
    std::size_t best = 0;
    Kind operator()(const TolmicRuntime& r) {
        Kind k;
        // The first report counts as first whatever it holds; after it, finished marks the last,
        // and a stage starting with "planes=" (rfind at 0 is a prefix test) marks a plane report.
        if (seen++ == 0) {
            k = Kind::first;
        } else if (r.finished) {
            k = Kind::last;
        } else if (r.stage.rfind("planes=", 0) == 0) {
            k = Kind::plane;
            best = 0;
        } else {
            // Within a search, a rise in support is an improvement and a repeat is a heartbeat:
            // supports 12, 12, 30 after a plane report give improvement, heartbeat, improvement.
            k = r.current_best_support > best ? Kind::improvement : Kind::heartbeat;
            best = r.current_best_support;
        }
        return k;
    }
};

// The result together with every report in the order the run sent them.
struct Recorded {
    PlaneSearchResult result;
    std::vector<TolmicRuntime> reports;
};

// The callback records each report and always answers true, so the callback never cancels these
// runs.
Recorded run(const PointCloud& c, const TolmicParams& p) {
    auto tree = cloudseg::make_kdtree(c);
    Recorded out;
    out.result = extract_planes(c, *tree, p, [&](const TolmicRuntime& r) {
        out.reports.push_back(r);
        return true;
    });
    return out;
}

// Checks a run in which no search sends a report: exactly the opening and the "Done" report, both
// with all n points still active, no plane, every label -1 and no cancel.
void expect_only_first_and_last(const Recorded& r, std::size_t n) {
    ASSERT_EQ(r.reports.size(), 2u);
    EXPECT_EQ(r.reports[0].stage, "Searching plane 1...");
    EXPECT_EQ(r.reports[0].active_points_remaining, n);
    EXPECT_EQ(r.reports[1].stage, "Done");
    EXPECT_TRUE(r.reports[1].finished);
    EXPECT_EQ(r.reports[1].active_points_remaining, n);
    EXPECT_EQ(r.reports[1].planes_found, 0u);
    EXPECT_TRUE(r.result.planes.empty());
    EXPECT_EQ(r.result.labels, std::vector<int32_t>(n, -1));
    EXPECT_FALSE(r.result.cancelled);
}

}  // namespace

TEST(ExtractPlanes, ReportSequenceOfATinyScene) {
    const PointCloud c = tiny_scene();
    const std::size_t n = c.points.size();
    const Recorded r = run(c, tiny_params());
    ASSERT_FALSE(r.result.cancelled);
    ASSERT_EQ(r.result.planes.size(), 3u);

    // The opening report comes before any search work, so every counter is still zero and all
    // points are active.
    const TolmicRuntime& first = r.reports.front();
    EXPECT_EQ(first.stage, "Searching plane 1...");
    EXPECT_EQ(first.planes_found, 0u);
    EXPECT_EQ(first.active_points_remaining, n);
    EXPECT_EQ(first.current_best_support, 0u);
    EXPECT_EQ(first.done, 0u);
    EXPECT_FALSE(first.finished);

    // Walk the searches: improvements raise the best, heartbeats repeat it
    // (at most one per hundred iterations), a plane report closes each.
    std::size_t pos = 1, done = 0, remaining = n, heartbeats = 0;
    // Each plane k owns a run of "Searching plane k..." reports, closed by exactly one plane
    // report; pos starts at 1, just past the opening report.
    for (std::size_t k = 1; k <= r.result.planes.size(); ++k) {
        const std::string searching = "Searching plane " + std::to_string(k) + "...";
        std::size_t best = 0, beats = 0;
        // The run of search reports ends at the first report with another stage, which must be
        // plane k's report.
        for (; pos < r.reports.size() && r.reports[pos].stage == searching; ++pos) {
            const TolmicRuntime& s = r.reports[pos];
            EXPECT_EQ(s.planes_found, k - 1);
            EXPECT_EQ(s.active_points_remaining, remaining);
            EXPECT_EQ(s.done, done);
            EXPECT_FALSE(s.finished);
            EXPECT_GE(s.current_best_support, best);
            // A support equal to the running best counts as a heartbeat, including a first report
            // that still has support 0.
            if (s.current_best_support == best) ++beats;
            best = s.current_best_support;
        }
        // 300 iterations at most, with one heartbeat per hundred at most, allow no more than
        // three.
        EXPECT_LE(beats, 3u);
        heartbeats += beats;
        const DetectedPlane& plane = r.result.planes[k - 1];
        EXPECT_GE(best, plane.indices.size());  // the component may be smaller than the best sample
        ASSERT_LT(pos, r.reports.size());
        const TolmicRuntime& taken = r.reports[pos++];
        // Running totals: a plane of 60 points taken from 205 would make the report read "planes=1
        // | remaining=145".
        done += plane.indices.size();
        remaining -= plane.indices.size();
        // Each plane report names the plane count and the points left, and its best support is
        // back at 0.
        EXPECT_EQ(taken.stage, "planes=" + std::to_string(k) + " | remaining=" + std::to_string(remaining));
        EXPECT_EQ(taken.planes_found, k);
        EXPECT_EQ(taken.active_points_remaining, remaining);
        EXPECT_EQ(taken.current_best_support, 0u);
        EXPECT_EQ(taken.done, done);
        // Labels are zero-based plane indices, so plane k's members carry k - 1.
        for (std::size_t i : plane.indices) EXPECT_EQ(r.result.labels[i], static_cast<int32_t>(k - 1));
    }
    EXPECT_GT(heartbeats, 0u);  // the scene exercises every kind of report

    // A failed fourth search, then the last report.
    for (; pos + 1 < r.reports.size(); ++pos) EXPECT_EQ(r.reports[pos].stage, "Searching plane 4...");
    // After the failed fourth search, the last report repeats the final counts with finished set.
    const TolmicRuntime& last = r.reports.back();
    EXPECT_EQ(last.stage, "Done");
    EXPECT_EQ(last.planes_found, 3u);
    EXPECT_EQ(last.active_points_remaining, remaining);
    EXPECT_EQ(last.current_best_support, 0u);
    EXPECT_EQ(last.done, done);
    EXPECT_TRUE(last.finished);

    // Points still labelled -1 must number exactly the active points left at the end.
    std::size_t unassigned = 0;
    for (int32_t l : r.result.labels) unassigned += l < 0 ? 1 : 0;
    EXPECT_EQ(unassigned, remaining);
}

// With equal inputs and seed, every report and every plane must match exactly; normals and offsets
// are compared as floats with no tolerance.
TEST(ExtractPlanes, SameInputsSameRun) {
    const PointCloud c = tiny_scene();
    const Recorded a = run(c, tiny_params());
    const Recorded b = run(c, tiny_params());
    ASSERT_EQ(a.reports.size(), b.reports.size());
    for (std::size_t i = 0; i < a.reports.size(); ++i) EXPECT_TRUE(same(a.reports[i], b.reports[i])) << i;
    EXPECT_EQ(a.result.labels, b.result.labels);
    ASSERT_EQ(a.result.planes.size(), b.result.planes.size());
    for (std::size_t k = 0; k < a.result.planes.size(); ++k) {
        EXPECT_EQ(a.result.planes[k].indices, b.result.planes[k].indices);
        EXPECT_EQ(a.result.planes[k].normal, b.result.planes[k].normal);
        EXPECT_EQ(a.result.planes[k].d, b.result.planes[k].d);
    }
    // Another seed draws other samples.
    TolmicParams p = tiny_params();
    // Only the seed changes, so any difference comes from other samples being drawn.
    p.seed = 8;
    const Recorded other = run(c, p);
    // Unequal report counts already differ; the loop compares reports one by one only when the
    // counts agree.
    bool differs = other.reports.size() != a.reports.size();
    for (std::size_t i = 0; !differs && i < a.reports.size(); ++i) differs = !same(a.reports[i], other.reports[i]);
    EXPECT_TRUE(differs);
}

// An empty cloud and a 19-point cloud (one below min_points 20) must both end without any search
// report.
TEST(ExtractPlanes, TooFewPointsOrNoValidSample) {
    TolmicParams p = tiny_params();
    expect_only_first_and_last(run(PointCloud{}, p), 0);

    PointCloud small = tiny_scene();
    // Points and normals are cut together so that they stay paired by index.
    small.points.resize(19);
    small.normals.resize(19);
    expect_only_first_and_last(run(small, p), 19);

    // Every cross product is zero: each sample is rejected, none reports.
    PointCloud same_point, on_axis;
    // Fifty copies of one point, and fifty points on the z axis 0.1 apart.
    for (int i = 0; i < 50; ++i) {
        same_point.points.push_back({1.5f, -2.0f, 0.25f});
        on_axis.points.push_back({0.0f, 0.0f, 0.1f * static_cast<float>(i)});
    }
    same_point.normals.assign(50, {0, 0, 1});
    on_axis.normals.assign(50, {1, 0, 0});
    expect_only_first_and_last(run(same_point, p), 50);
    expect_only_first_and_last(run(on_axis, p), 50);
}

// Two noiseless coplanar patches at z 0, one spanning x 3 to 4 and one x 0 to 1, with a gap of 2
// that the 0.09 cluster radius cannot cross.
TEST(ExtractPlanes, SeparatedPatchesOfOnePlaneBecomeTwoPlanes) {
    std::mt19937 g(5);
    PointCloud c;
    tolmic_test::add_patch(c, g, 50, 3, 0, 0, 1, 0.0f);  // points 0..49
    tolmic_test::add_patch(c, g, 80, 0, 0, 0, 1, 0.0f);  // points 50..129
    TolmicParams p = tiny_params();
    const Recorded r = run(c, p);
    // The larger 80-point patch (indices 50..129) is taken first as plane 0, and the 50-point
    // patch becomes plane 1.
    ASSERT_EQ(r.result.planes.size(), 2u);
    EXPECT_EQ(r.result.planes[0].indices.size(), 80u);
    EXPECT_EQ(r.result.planes[1].indices.size(), 50u);
    for (std::size_t i = 0; i < 130; ++i) EXPECT_EQ(r.result.labels[i], i < 50 ? 1 : 0) << i;
    // The first search saw both patches as one sample.
    std::size_t best = 0;
    // The first search's best support is 130 = 50 + 80, because the sampled plane covers both
    // patches; the connectivity filter then keeps only the 80 connected points.
    for (const auto& rep : r.reports)
        if (rep.stage == "Searching plane 1...") best = std::max(best, rep.current_best_support);
    EXPECT_EQ(best, 130u);
}

// The reference uses cluster_epsilon equal to epsilon (0.09); zero, negative and NaN must
// reproduce it exactly. NaN belongs here because NaN > 0 is false.
TEST(ExtractPlanes, ClusterEpsilonNotAboveZeroMeansEpsilon) {
    const PointCloud c = tiny_scene();
    TolmicParams p = tiny_params();
    p.epsilon = 0.09f;
    p.cluster_epsilon = 0.09f;
    const Recorded ref = run(c, p);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float ce : {0.0f, -1.0f, nan}) {
        p.cluster_epsilon = ce;
        const Recorded r = run(c, p);
        EXPECT_EQ(r.result.labels, ref.result.labels) << ce;
        EXPECT_EQ(r.reports.size(), ref.reports.size()) << ce;
    }
    // A radius too small to connect anything: no component is big enough.
    p.cluster_epsilon = 1e-9f;
    // With a radius of 1e-9 no point connects to another, so no component reaches 20 points and no
    // plane is taken.
    const Recorded tiny = run(c, p);
    EXPECT_TRUE(tiny.result.planes.empty());
}

// A NaN probability must end each search at its first best that reaches min_points.
TEST(ExtractPlanes, NanProbabilityStopsAtTheFirstSufficientBest) {
    const PointCloud c = tiny_scene();
    TolmicParams p = tiny_params();
    p.probability = std::nan("");
    const Recorded r = run(c, p);
    ASSERT_FALSE(r.result.planes.empty());
    // Each search ends at its first best of at least min_points: no report
    // of a search follows it.
    for (std::size_t i = 1; i + 1 < r.reports.size(); ++i) {
        // Only search reports are checked; the opening, plane and last reports are skipped.
        const TolmicRuntime& s = r.reports[i];
        if (s.stage.rfind("Searching", 0) != 0) continue;
        const TolmicRuntime& next = r.reports[i + 1];
        // Once a search report reaches 20 support, the next report must belong to another stage,
        // such as the plane report that closes the search.
        if (s.current_best_support >= p.min_points) {
            EXPECT_TRUE(next.stage != s.stage) << i;
        }
    }
}

// A cancel requested just before a given report: the run stops there and
// keeps what it had.
struct CancelCase {
    // The report kind before which the cancel is requested.
    Kind kind;
    std::size_t occurrence;  // 1 = the first report of that kind
};

// Runs once for each CancelCase listed in the instantiation below.
class CancelAtReport : public ::testing::TestWithParam<CancelCase> {};

TEST_P(CancelAtReport, StopsAtThatReport) {
    const PointCloud c = tiny_scene();
    const TolmicParams p = tiny_params();
    // An uncancelled run with the same seed follows the same path up to the cancel, so it is the
    // reference for what the cancelled run should keep.
    const Recorded full = run(c, p);
    auto tree = cloudseg::make_kdtree(c);

    // The state starts with its total set to the cloud size, as the finished-report checks compare
    // done against that total.
    ProgressState state;
    state.reset(static_cast<int64_t>(c.points.size()));
    Classifier classify;
    std::size_t hits = 0, reports = 0, reports_at_cancel = 0;
    TolmicRuntime cancelled_at;
    // The cancel is requested inside the chosen report, just before it is bridged, so
    // progress_bridge still writes that report and then answers false.
    const PlaneSearchResult res = extract_planes(c, *tree, p, [&](const TolmicRuntime& r) {
        ++reports;
        if (classify(r) == GetParam().kind && ++hits == GetParam().occurrence) {
            state.request_cancel();
            cancelled_at = r;
            reports_at_cancel = reports;
        }
        return progress_bridge(&state, r);
    });
    // Guards against a case the scene never produces, which would otherwise pass trivially.
    ASSERT_EQ(hits >= GetParam().occurrence, true) << "the scene has no such report";
    // reports equal to reports_at_cancel means no report came after the cancelling one.
    EXPECT_EQ(reports, reports_at_cancel);  // nothing after the cancelling report

    if (GetParam().kind == Kind::last) {
        // The last report's answer is ignored: a normal end.
        EXPECT_FALSE(res.cancelled);
        EXPECT_EQ(state.stage(), "Done");
        // A finished report sets done to the total even though the cancel flag stays set.
        EXPECT_EQ(state.done(), state.total());
        EXPECT_TRUE(state.cancelled());
        EXPECT_EQ(res.labels, full.result.labels);
        return;
    }
    // Any earlier report stops the run, and the state holds that report's stage and counts.
    EXPECT_TRUE(res.cancelled);
    EXPECT_EQ(state.stage(), cancelled_at.stage);
    EXPECT_EQ(state.planes_found(), static_cast<int64_t>(cancelled_at.planes_found));
    EXPECT_EQ(state.done(), static_cast<int64_t>(cancelled_at.done));
    // The planes taken so far, plane K included for its own report.
    ASSERT_EQ(res.planes.size(), cancelled_at.planes_found);
    for (std::size_t k = 0; k < res.planes.size(); ++k)
        EXPECT_EQ(res.planes[k].indices, full.result.planes[k].indices);
    for (std::size_t i = 0; i < res.labels.size(); ++i) {
        // Labels of planes already taken are kept and all others become -1: a cancel at the second
        // plane report keeps labels 0 and 1 and turns the full run's 2 into -1.
        const int32_t expect = full.result.labels[i] < static_cast<int32_t>(res.planes.size()) ? full.result.labels[i] : -1;
        EXPECT_EQ(res.labels[i], expect) << i;
    }
}

// The cases cover a later improvement (the fourth) and the second plane report as well as the
// first of each kind.
INSTANTIATE_TEST_SUITE_P(Kinds, CancelAtReport,
                         ::testing::Values(CancelCase{Kind::first, 1}, CancelCase{Kind::improvement, 1},
                                           CancelCase{Kind::improvement, 4}, CancelCase{Kind::heartbeat, 1},
                                           CancelCase{Kind::plane, 1}, CancelCase{Kind::plane, 2},
                                           CancelCase{Kind::last, 1}));
