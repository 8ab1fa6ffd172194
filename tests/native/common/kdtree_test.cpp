// Search conventions of the shared KD-tree.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "common/kdtree.hpp"

using namespace cloudseg;

namespace {

// Twelve rows: indices 0 to 10 run along x at a spacing of 0.1, and index 11 repeats the origin,
// so a query at the origin has two rows at squared distance zero.
PointCloud line_cloud() {
    // x = 0, 0.1, ..., 1.0 on a line, plus a duplicate of the origin.
    PointCloud c;
    for (int i = 0; i <= 10; ++i) c.points.push_back({0.1f * static_cast<float>(i), 0.0f, 0.0f});
    c.points.push_back({0.0f, 0.0f, 0.0f});
    return c;
}

// Keeps only the row indices of a neighbour list, so results can be compared without regard to
// their order or to the distances in `second`.
std::set<uint32_t> ids(const Neighbors& nb) {
    std::set<uint32_t> s;
    for (const auto& r : nb) s.insert(r.first);
    return s;
}

}  // namespace

// An empty cloud still gives a usable tree. Radius search leaves `nb` empty, and `knn_search`
// returns 0 rather than the requested 8, so callers must use the returned count and not k.
TEST(KDTree, EmptyCloudFindsNothing) {
    PointCloud c;
    auto tree = make_kdtree(c);
    Neighbors nb;
    const float q[3] = {0, 0, 0};
    radius_search(*tree, q, 1.0f, 0.0f, true, nb);
    EXPECT_TRUE(nb.empty());
    uint32_t idx[8];
    float d2[8];
    EXPECT_EQ(knn_search(*tree, q, 8, idx, d2), 0u);
}

// One radius case: the squared bound handed to `radius_search` and how many of the five rows must
// fall strictly below it.
struct BoundCase {
    float bound;
    std::size_t expected;
};

class RadiusBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(RadiusBound, StrictlyBelowTheSquaredBound) {
    // Points at distance exactly 0.2 from the query lie on the boundary.
    PointCloud c;
    c.points = {{0, 0, 0}, {0.2f, 0, 0}, {0, 0.2f, 0}, {0.1f, 0, 0}, {0, 0, 0}};
    auto tree = make_kdtree(c);
    Neighbors nb;
    const float q[3] = {0, 0, 0};
    radius_search(*tree, q, GetParam().bound, 0.0f, false, nb);
    EXPECT_EQ(nb.size(), GetParam().expected);
    // The reported distance is the squared one, and it must lie strictly under the bound, never on
    // it.
    for (const auto& r : nb) EXPECT_LT(r.second, GetParam().bound);
}

INSTANTIATE_TEST_SUITE_P(Bounds, RadiusBound,
                         ::testing::Values(BoundCase{0.0f, 0}, BoundCase{-1.0f, 0},
                                           BoundCase{std::numeric_limits<float>::quiet_NaN(), 0},
                                           // 0.2f * 0.2f rounds to just above 0.04f: the two boundary
                                           // points stay outside; the query and its duplicate and 0.1 in.
                                           BoundCase{0.04f, 3}, BoundCase{0.0401f, 5}, BoundCase{1e-12f, 2}));

// The bound 0.1 is squared, so it reaches about 0.316 along x from 0.35. That expects rows 1 to 6
// (x from 0.1 to 0.6), while 0.0 and 0.7 are 0.35 away, which is 0.1225 squared. The duplicate
// origin row stays out.
TEST(KDTree, SortedAndUnsortedGiveTheSameSet) {
    PointCloud c = line_cloud();
    auto tree = make_kdtree(c);
    Neighbors sorted, unsorted;
    const float q[3] = {0.35f, 0.0f, 0.0f};
    radius_search(*tree, q, 0.1f, 0.0f, true, sorted);
    radius_search(*tree, q, 0.1f, 0.0f, false, unsorted);
    EXPECT_EQ(ids(sorted), ids(unsorted));
    // Only the sorted call promises ascending squared distances; the unsorted one is checked for
    // membership alone.
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(),
                               [](const Neighbor& a, const Neighbor& b) { return a.second < b.second; }));
    // Brute force: every point strictly inside the bound.
    std::set<uint32_t> brute;
    for (uint32_t i = 0; i < c.points.size(); ++i) {
        const float dx = q[0] - c.points[i][0], dy = q[1] - c.points[i][1], dz = q[2] - c.points[i][2];
        // The summation is grouped the same way as in `sq_dist` below, so the strict comparison
        // rounds identically in every brute-force check.
        if ((dx * dx + dy * dy) + dz * dz < 0.1f) brute.insert(i);
    }
    EXPECT_EQ(ids(sorted), brute);
}

// Two trees built separately from one cloud must give the unsorted hits in the same order, so
// building and unsorted searching depend only on the cloud and the query.
TEST(KDTree, RepeatedUnsortedSearchIsStable) {
    PointCloud c = line_cloud();
    auto tree1 = make_kdtree(c);
    auto tree2 = make_kdtree(c);
    Neighbors a, b;
    const float q[3] = {0.5f, 0.0f, 0.0f};
    radius_search(*tree1, q, 0.2f, 0.0f, false, a);
    radius_search(*tree2, q, 0.2f, 0.0f, false, b);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].first, b[i].first);
}

// A squared bound of 1e-6 admits only rows at zero distance, row 0 and its duplicate row 11; the
// next row is 0.01 away squared.
TEST(KDTree, DuplicatesOfTheQueryAreAllReported) {
    PointCloud c = line_cloud();
    auto tree = make_kdtree(c);
    Neighbors nb;
    const float q[3] = {0, 0, 0};
    radius_search(*tree, q, 1e-6f, 0.0f, false, nb);
    EXPECT_EQ(ids(nb), (std::set<uint32_t>{0, 11}));
}

// The query is row 10 itself, so it comes first at exactly 0. Asking for 20 with 12 rows returns
// 12, and only that many entries of `idx` and `d2` are filled.
TEST(KDTree, KNearestAscendingAndCapped) {
    PointCloud c = line_cloud();
    auto tree = make_kdtree(c);
    uint32_t idx[20];
    float d2[20];
    const float q[3] = {1.0f, 0.0f, 0.0f};
    ASSERT_EQ(knn_search(*tree, q, 8, idx, d2), 8u);
    EXPECT_EQ(idx[0], 10u);
    EXPECT_EQ(d2[0], 0.0f);
    for (int i = 1; i < 8; ++i) EXPECT_LE(d2[i - 1], d2[i]);
    EXPECT_EQ(knn_search(*tree, q, 20, idx, d2), c.points.size());
}

// The fractional parts of t times fixed steps spread 1000 rows over the unit cube without a random
// generator.
TEST(KDTree, ApproximateSearchReportsOnlyTruePoints) {
    PointCloud c;
    for (int i = 0; i < 1000; ++i) {
        const float t = static_cast<float>(i);
        c.points.push_back({std::fmod(t * 0.37f, 1.0f), std::fmod(t * 0.61f, 1.0f), std::fmod(t * 0.13f, 1.0f)});
    }
    auto tree = make_kdtree(c);
    Neighbors exact, approx;
    const float q[3] = {0.5f, 0.5f, 0.5f};
    // `e` is the approximation argument; approximate hits must be a subset of the exact ones and
    // must carry true distances under the bound.
    const float bound = 0.05f, e = 1.0f;
    radius_search(*tree, q, bound, 0.0f, false, exact);
    radius_search(*tree, q, bound, e, false, approx);
    const auto exact_ids = ids(exact);
    for (const auto& r : approx) {
        EXPECT_LT(r.second, bound);
        EXPECT_TRUE(exact_ids.count(r.first));
    }
    // Everything well inside the shrunken ball is still found.
    const auto approx_ids = ids(approx);
    for (const auto& r : exact) {
        // With e = 1, only rows with a squared distance under 0.025 must still be found; rows
        // between 0.025 and 0.05 may be skipped.
        if (r.second * (1.0f + e) < bound) {
            EXPECT_TRUE(approx_ids.count(r.first));
        }
    }
}

// Three rows with NaN or infinite coordinates are appended. Searches from a finite query and from
// a NaN query may only report indices inside the cloud.
TEST(KDTree, NonFiniteCoordinatesDoNotBreakTheTree) {
    PointCloud c = line_cloud();
    c.points.push_back({std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f});
    c.points.push_back({std::numeric_limits<float>::infinity(), 1.0f, 0.0f});
    c.points.push_back({0.0f, -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()});
    auto tree = make_kdtree(c);
    Neighbors nb;
    const float q[3] = {0.5f, 0.0f, 0.0f};
    radius_search(*tree, q, 0.05f, 0.0f, true, nb);
    for (const auto& r : nb) EXPECT_LT(r.first, c.points.size());
    const float qnan[3] = {std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f};
    radius_search(*tree, qnan, 0.05f, 0.0f, false, nb);
    for (const auto& r : nb) EXPECT_LT(r.first, c.points.size());
}

// The squared bound 0.011 admits face neighbours at 0.01 squared but not edge neighbours at 0.02.
TEST(KDTree, NaNPointsDoNotHideFinitePoints) {
    // A 10 x 10 x 10 grid of spacing 0.1; each point's ball of radius ~0.105
    // holds itself and its face neighbours. One point gets a NaN coordinate.
    for (int axis = 0; axis < 3; ++axis) {
        PointCloud c;
        for (int i = 0; i < 1000; ++i) {
            c.points.push_back({0.1f * static_cast<float>(i % 10), 0.1f * static_cast<float>((i / 10) % 10),
                                0.1f * static_cast<float>(i / 100)});
        }
        const uint32_t bad = 555;
        // Every comparison against this row's NaN distance is false, so it is expected in no ball,
        // not even its own, while each of its finite neighbours must still find all its others.
        c.points[bad][axis] = std::numeric_limits<float>::quiet_NaN();
        auto tree = make_kdtree(c);
        Neighbors nb;
        for (uint32_t i = 0; i < c.points.size(); ++i) {
            // `nb` is reused for every query, so the size check relies on `radius_search`
            // replacing the previous contents.
            radius_search(*tree, c.points[i].data(), 0.011f, 0.0f, false, nb);
            std::size_t expected = 0;
            for (uint32_t j = 0; j < c.points.size(); ++j) {
                const float dx = c.points[i][0] - c.points[j][0], dy = c.points[i][1] - c.points[j][1],
                            dz = c.points[i][2] - c.points[j][2];
                if ((dx * dx + dy * dy) + dz * dz < 0.011f) ++expected;
            }
            ASSERT_EQ(nb.size(), expected) << "point " << i << ", NaN on axis " << axis;
        }
    }
}

namespace {

// Tree distances are compared to this value with `EXPECT_EQ`, so its grouping of the sum is part
// of what is checked.
float sq_dist(const float* q, const Vec3f& p) {
    const float dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
    return (dx * dx + dy * dy) + dz * dz;
}

// A random cloud in the unit cube in which about `bad_share` of the rows get
// NaN, +inf or -inf on one to three axes.
PointCloud mixed_cloud(std::size_t n, double bad_share, unsigned seed) {
    // A fixed seed gives the same cloud on every run.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const float specials[3] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity()};
    PointCloud c;
    for (std::size_t i = 0; i < n; ++i) {
        Vec3f p{u(gen), u(gen), u(gen)};
        // `u` draws from [0, 1), so a share of 1.0 makes every row non-finite.
        if (u(gen) < bad_share) {
            for (int a = 0; a < 3; ++a) {
                // Axis 0 of a bad row always gets NaN, +inf or -inf. Axes 1 and 2 each get one
                // with probability 0.4.
                if (a == 0 || u(gen) < 0.4f) p[a] = specials[gen() % 3];
            }
        }
        c.points.push_back(p);
    }
    return c;
}

// The index over every row, as nanoflann builds it with the tree's own
// parameters.
using PlainIndex = KDTree::Index;

}  // namespace

// Non-finite rows take part in the brute force too, but their NaN or infinite distances never
// compare below 0.02, so they must never appear. With share 1.0 no row is finite, and every search
// must come back empty.
TEST(KDTree, ExactSearchesMatchBruteForceForAnyMixOfNonFiniteRows) {
    for (unsigned seed = 0; seed < 6; ++seed) {
        for (double share : {0.002, 0.05, 0.5, 1.0}) {
            const PointCloud c = mixed_cloud(600, share, seed);
            auto tree = make_kdtree(c);
            Neighbors nb;
            uint32_t idx[8];
            float d2[8];
            for (std::size_t i = 0; i < c.points.size(); ++i) {
                const float* q = c.points[i].data();
                const bool finite_query = is_finite_row(q);
                // Radius: exactly the rows strictly inside the bound.
                radius_search(*tree, q, 0.02f, 0.0f, i % 2 == 0, nb);
                std::set<uint32_t> brute;
                for (uint32_t j = 0; j < c.points.size(); ++j) {
                    if (sq_dist(q, c.points[j]) < 0.02f) {
                        brute.insert(j);
                    }
                }
                ASSERT_EQ(ids(nb), brute) << "seed " << seed << " share " << share << " query " << i;
                for (const auto& r : nb) EXPECT_EQ(r.second, sq_dist(q, c.points[r.first]));
                // A query with NaN or an infinity has no finite distance to any row, so the empty
                // result follows from the brute force as well.
                if (!finite_query) {
                    EXPECT_TRUE(nb.empty());
                }
                // k nearest: the 8 smallest distances over the finite rows.
                std::vector<float> all;
                for (const Vec3f& p : c.points) {
                    if (is_finite_row(p)) all.push_back(sq_dist(q, p));
                }
                std::sort(all.begin(), all.end());
                const std::size_t found = knn_search(*tree, q, 8, idx, d2);
                // Example: at share 1.0, `all` is empty and `found` must be 0.
                ASSERT_EQ(found, finite_query ? std::min<std::size_t>(8, all.size()) : 0u);
                for (std::size_t k = 0; k < found; ++k) {
                    EXPECT_TRUE(is_finite_row(c.points[idx[k]]));
                    // Only distances are matched against the sorted list, so rows tied at one
                    // distance may come back in either order.
                    EXPECT_EQ(d2[k], all[k]);
                    EXPECT_EQ(d2[k], sq_dist(q, c.points[idx[k]]));
                }
            }
        }
    }
}

// Both sorted and unsorted output, with approximation 0 and 0.5, must match the plain index entry
// by entry.
TEST(KDTree, AllFiniteCloudsGiveThePlainTreesResultsInItsOrder) {
    // Nothing is mapped or left out: every search returns what nanoflann's
    // own index over the same cloud returns, in the same order.
    const PointCloud c = mixed_cloud(3000, 0.0, 7);
    auto tree = make_kdtree(c);
    const PlainIndex plain(3, c, kdtree_build_params());
    EXPECT_EQ(tree->size(), c.points.size());
    Neighbors got, want;
    uint32_t gi[8], wi[8];
    float gd[8], wd[8];
    // Every seventh row serves as a query, 429 in all.
    for (std::size_t i = 0; i < c.points.size(); i += 7) {
        const float* q = c.points[i].data();
        for (const bool sorted : {false, true}) {
            for (const float approx : {0.0f, 0.5f}) {
                radius_search(*tree, q, 0.004f, approx, sorted, got);
#if NANOFLANN_VERSION >= 0x150
                nanoflann::SearchParameters params(approx, sorted);
#else
                nanoflann::SearchParams params(32, approx, sorted);
#endif
                // Clearing `want` keeps the comparison from depending on whether `radiusSearch`
                // empties its output.
                want.clear();
                plain.radiusSearch(q, 0.004f, want, params);
                ASSERT_EQ(got.size(), want.size());
                for (std::size_t k = 0; k < got.size(); ++k) {
                    EXPECT_EQ(got[k].first, want[k].first);
                    EXPECT_EQ(got[k].second, want[k].second);
                }
            }
        }
        // With 3000 finite rows both searches return 8, so all eight entries compared below are
        // filled.
        ASSERT_EQ(knn_search(*tree, q, 8, gi, gd), plain.knnSearch(q, 8, wi, wd));
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(gi[k], wi[k]);
            EXPECT_EQ(gd[k], wd[k]);
        }
    }
}

TEST(KDTree, FiniteRowsAreSearchedAsWithoutTheOthers) {
    // With non-finite rows present, the finite rows are indexed as a cloud of
    // only them would be: the same results in the same order, mapped back.
    const PointCloud c = mixed_cloud(2000, 0.1, 11);
    // `row[k]` is the index in `c` of the k-th finite row, which maps `alone`'s results back.
    PointCloud finite;
    std::vector<uint32_t> row;
    for (uint32_t i = 0; i < c.points.size(); ++i) {
        if (!is_finite_row(c.points[i])) continue;
        finite.points.push_back(c.points[i]);
        row.push_back(i);
    }
    auto tree = make_kdtree(c);
    auto alone = make_kdtree(finite);
    // `size()` counts only indexed rows, so non-finite rows are left out of it.
    EXPECT_EQ(tree->size(), finite.points.size());
    Neighbors got, want;
    for (const Vec3f& p : finite.points) {
        radius_search(*tree, p.data(), 0.01f, 0.0f, false, got);
        radius_search(*alone, p.data(), 0.01f, 0.0f, false, want);
        ASSERT_EQ(got.size(), want.size());
        // Besides the mapping, the order of the unsorted results must also agree.
        for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].first, row[want[k].first]);
    }
}
