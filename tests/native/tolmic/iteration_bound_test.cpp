// The adaptive iteration bound: worked values and every guard.
#include <cmath>
#include <cstddef>
#include <limits>

#include <gtest/gtest.h>

#include "tolmic/iteration_bound.hpp"

using tolmic::iteration_bound;

namespace {

constexpr std::size_t kNoBound = std::numeric_limits<std::size_t>::max();
// The default probability as the run uses it: 0.01 in float32, widened.
const double kLogP = std::log(static_cast<double>(0.01f));

}  // namespace

TEST(IterationBound, WorkedExamples) {
    EXPECT_EQ(iteration_bound(500, 1000, kLogP), 35u);
    EXPECT_EQ(iteration_bound(100, 1000, kLogP), 4603u);
}

TEST(IterationBound, ImpossibleSupportsGiveNoBound) {
    EXPECT_EQ(iteration_bound(0, 1000, kLogP), kNoBound);
    EXPECT_EQ(iteration_bound(2, 1000, kLogP), kNoBound);
    EXPECT_EQ(iteration_bound(1001, 1000, kLogP), kNoBound);
    EXPECT_EQ(iteration_bound(3, 2, kLogP), kNoBound);
}

TEST(IterationBound, FullSupportNeedsOneIteration) {
    EXPECT_EQ(iteration_bound(3, 3, kLogP), 1u);
    EXPECT_EQ(iteration_bound(1000, 1000, kLogP), 1u);
}

TEST(IterationBound, DegenerateLogarithmsGiveOne) {
    // NaN probability, probability 1 (log 0) and a positive log: k is NaN,
    // zero or negative.
    EXPECT_EQ(iteration_bound(500, 1000, std::nan("")), 1u);
    EXPECT_EQ(iteration_bound(500, 1000, 0.0), 1u);
    EXPECT_EQ(iteration_bound(500, 1000, 0.5), 1u);
    EXPECT_EQ(iteration_bound(500, 1000, -std::numeric_limits<double>::infinity()), 1u);
    // A huge support ratio with a mild probability: k below 1.
    EXPECT_EQ(iteration_bound(999, 1000, std::log(0.999999)), 1u);
}

TEST(IterationBound, RoundsUp) {
    // w = 1/2: q = 1/8, l = log(7/8); log_p = 2 l gives k = 2 exactly.
    const double l = std::log1p(-0.125);
    EXPECT_EQ(iteration_bound(500, 1000, 2.0 * l), 2u);
    EXPECT_EQ(iteration_bound(500, 1000, 2.5 * l), 3u);
}

TEST(IterationBound, TinySupportOnHugeCountSaturates) {
    // k is about 2e35 here: far beyond a size_t, which must not overflow.
    EXPECT_EQ(iteration_bound(3, std::size_t{1} << 40, kLogP), kNoBound);
    // Still representable: about 1.7e8 iterations.
    const std::size_t b = iteration_bound(3, 1000, kLogP);
    EXPECT_GT(b, 100000000u);
    EXPECT_LT(b, 200000000u);
}
