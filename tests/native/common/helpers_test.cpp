// The seeded draw, the median rule and the array check.
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/array_check.hpp"
#include "common/median.hpp"
#include "common/normal_mode.hpp"
#include "common/uniform_draw.hpp"

using namespace cloudseg;

// One draw case: bits is the width of the mask applied to each generator output. For example, n =
// 5 needs 3 bits because 4 is 100 in binary, and n = 1 gives 0 bits, so every draw is 0.
struct DrawCase {
    uint64_t n;
    unsigned bits;  // bit length of n - 1
};

class UniformDraw : public ::testing::TestWithParam<DrawCase> {};

// Generator b replays the expected rule by hand: mask one 32-bit output to the low bits and retry
// while the result is at least n. Generator a, seeded the same way, must give the same draws.
TEST_P(UniformDraw, LowBitsOfOneOutputWithRetry) {
    const uint64_t n = GetParam().n;
    // The shift is done in 64 bits, so bits = 32 gives 2**32 - 1 instead of an undefined 32-bit
    // shift.
    const uint64_t mask = (uint64_t{1} << GetParam().bits) - 1;
    std::mt19937 a(42), b(42);
    for (int k = 0; k < 500; ++k) {
        uint64_t expect;
        do {
            expect = static_cast<uint64_t>(b()) & mask;
        } while (expect >= n);
        const uint32_t got = uniform_draw(a, n);
        ASSERT_EQ(got, expect) << "draw " << k;
    }
    // Both generators consumed exactly the same outputs.
    EXPECT_EQ(a(), b());
}

// n = 1000 needs 10 bits because 999 < 1024; n = 2**32 uses the whole output and never retries.
INSTANTIATE_TEST_SUITE_P(Widths, UniformDraw,
                         ::testing::Values(DrawCase{1, 0}, DrawCase{2, 1}, DrawCase{3, 2}, DrawCase{5, 3},
                                           DrawCase{6, 3}, DrawCase{7, 3}, DrawCase{8, 3}, DrawCase{9, 4},
                                           DrawCase{1000, 10}, DrawCase{4294967296ull, 32}));

struct MedianCase {
    std::vector<float> values;
    float expected;
};

class Median : public ::testing::TestWithParam<MedianCase> {};

TEST_P(Median, SelectsTheMiddle) {
    // A copy, so the parameter's values stay as given.
    auto v = GetParam().values;
    const float m = median_of(v);
    if (std::isnan(GetParam().expected)) {
        EXPECT_TRUE(std::isnan(m));
    } else {
        EXPECT_EQ(m, GetParam().expected);
    }
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Even counts average the two middle values: {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives 2.5, and
// {1, 1, 1, 7} gives 1. An empty list gives 0.
INSTANTIATE_TEST_SUITE_P(Cases, Median,
                         ::testing::Values(MedianCase{{}, 0.0f}, MedianCase{{4.0f}, 4.0f},
                                           MedianCase{{3.0f, 1.0f, 2.0f}, 2.0f},
                                           MedianCase{{4.0f, 1.0f, 3.0f, 2.0f}, 2.5f},
                                           MedianCase{{1.0f, 1.0f, 1.0f, 7.0f}, 1.0f},
                                           // NaNs order after every number.
                                           MedianCase{{kNaN, 1.0f, 2.0f}, 2.0f},
                                           MedianCase{{kNaN, kNaN, 1.0f}, kNaN},
                                           MedianCase{{kNaN, 5.0f, 1.0f, kNaN}, kNaN}));

// Only checks that selection returns on 10001 values, every third one NaN.
TEST(Median, ManyNaNsDoNotBreakSelection) {
    std::vector<float> v(10001);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = (i % 3 == 0) ? kNaN : static_cast<float>(i % 17);
    (void)median_of(v);
    SUCCEED();
}

// Zero rows pass, the message names the array, and one or three dimensions are refused.
TEST(ArrayCheck, RequiresTwoDimensionsAndThreeColumns) {
    const std::ptrdiff_t ok[2] = {0, 3};
    EXPECT_NO_THROW(require_n_by_3(2, ok, "coords"));
    const std::ptrdiff_t four[2] = {5, 4};
    try {
        require_n_by_3(2, four, "normals");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "normals must be a (N,3) float array");
    }
    const std::ptrdiff_t three_d[3] = {5, 3, 1};
    EXPECT_THROW(require_n_by_3(3, three_d, "coords"), std::runtime_error);
    const std::ptrdiff_t one_d[1] = {3};
    EXPECT_THROW(require_n_by_3(1, one_d, "coords"), std::runtime_error);
}

// use_existing is accepted as another name for use_provided; matching is exact in case and
// whitespace, and every refusal has the same message.
TEST(NormalMode, ExactNames) {
    EXPECT_EQ(parse_normal_mode("compute"), NormalMode::compute);
    EXPECT_EQ(parse_normal_mode("use_provided"), NormalMode::use_provided);
    EXPECT_EQ(parse_normal_mode("use_existing"), NormalMode::use_provided);
    for (const char* bad : {"Compute", "Use_provided", "compute ", "", "use_existing\n"}) {
        try {
            parse_normal_mode(bad);
            FAIL() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "normal_mode must be 'compute' or 'use_provided'");
        }
    }
}

// kMaxLabelledRows is the largest int32 and kMaxIndexedRows the largest uint32; the message
// reports both the row count and the limit.
TEST(RowLimit, RefusesCountsBeyondTheIndexType) {
    EXPECT_EQ(kMaxLabelledRows, 2147483647u);
    EXPECT_EQ(kMaxIndexedRows, 4294967295u);
    for (uint64_t n : {uint64_t{0}, uint64_t{1}, kMaxLabelledRows}) {
        EXPECT_NO_THROW(require_rows_fit(n, kMaxLabelledRows, "coords"));
    }
    // One row past the labelled limit still fits the indexed limit.
    EXPECT_NO_THROW(require_rows_fit(kMaxLabelledRows + 1, kMaxIndexedRows, "coords"));
    EXPECT_NO_THROW(require_rows_fit(kMaxIndexedRows, kMaxIndexedRows, "coords"));
    const struct {
        uint64_t n, max;
        const char* message;
    } refused[] = {
        {uint64_t{1} << 31, kMaxLabelledRows, "coords has 2147483648 rows; at most 2147483647 are supported"},
        {~uint64_t{0}, kMaxLabelledRows, "coords has 18446744073709551615 rows; at most 2147483647 are supported"},
        {uint64_t{1} << 32, kMaxIndexedRows, "coords has 4294967296 rows; at most 4294967295 are supported"},
    };
    for (const auto& c : refused) {
        try {
            require_rows_fit(c.n, c.max, "coords");
            ADD_FAILURE() << c.n << " rows accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}
