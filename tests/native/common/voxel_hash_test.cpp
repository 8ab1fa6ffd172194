// Internals of the voxel grid that Python cannot reach: box sizes at the
// ends of the int64 range and the two ways of walking a box.
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "common/voxel_hash.hpp"

using namespace cloudseg;

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct BoxCase {
    VoxelKey lo, hi;
    uint64_t limit;
    bool exceeds;
};

class BoxCells : public ::testing::TestWithParam<BoxCase> {};

TEST_P(BoxCells, ComparesWithoutWrapping) {
    const BoxCase& c = GetParam();
    EXPECT_EQ(box_cells_exceed(c.lo, c.hi, c.limit), c.exceeds);
}

INSTANTIATE_TEST_SUITE_P(
    Extremes, BoxCells,
    ::testing::Values(
        BoxCase{{0, 0, 0}, {0, 0, 0}, 1, false}, BoxCase{{0, 0, 0}, {0, 0, 0}, 0, true},
        BoxCase{{0, 0, 0}, {2, 2, 2}, 27, false}, BoxCase{{0, 0, 0}, {2, 2, 2}, 26, true},
        BoxCase{{-1, -1, -1}, {1, 1, 1}, 27, false},
        // One axis spans the whole int64 range: 2^64 cells, which would wrap to 0.
        BoxCase{{kMin, 0, 0}, {kMax, 0, 0}, std::numeric_limits<uint64_t>::max(), true},
        // 2^21 cells per axis: 2^63 in all, beyond int64 but not uint64.
        BoxCase{{0, 0, 0}, {(1 << 21) - 1, (1 << 21) - 1, (1 << 21) - 1}, uint64_t{1} << 63, false},
        BoxCase{{0, 0, 0}, {(1 << 21) - 1, (1 << 21) - 1, (1 << 21)}, uint64_t{1} << 63, true},
        // 2^22 per axis: the product 2^66 overflows 64 bits.
        BoxCase{{0, 0, 0}, {(1 << 22) - 1, (1 << 22) - 1, (1 << 22) - 1}, std::numeric_limits<uint64_t>::max(),
                true},
        BoxCase{{kMin, kMin, kMin}, {kMin, kMin, kMin}, 1, false}));

TEST(CellIndex, SaturatesToTheInvalidCell) {
    EXPECT_EQ(cell_index(0.7f, 10.0f), 6);
    EXPECT_EQ(cell_index(-0.5f, 1.0f), -1);
    EXPECT_EQ(cell_index(-9.223372036854775808e18f, 1.0f), kMin);
    EXPECT_EQ(cell_index(9.223372036854775808e18f, 1.0f), kInvalidCell);
    EXPECT_EQ(cell_index(std::numeric_limits<float>::quiet_NaN(), 1.0f), kInvalidCell);
    EXPECT_EQ(cell_index(std::numeric_limits<float>::infinity(), 0.0f), kInvalidCell);
    // The largest float below 2^63 still has a cell of its own.
    EXPECT_EQ(cell_index(9.2233715e18f, 1.0f), int64_t{9223371487098961920});
}

// The same occupied cells walked through a box that is smaller than the map
// (cell by cell) and through one that is larger (occupied cells, sorted).
TEST(ForEachCellInBox, BothWalksGiveTheSameOrder) {
    std::vector<float> coords;
    for (int x = 0; x < 4; ++x)
        for (int y = 3; y >= 0; --y)
            for (int z = 0; z < 4; z += 2) {
                coords.push_back(static_cast<float>(x) + 0.5f);
                coords.push_back(static_cast<float>(y) + 0.5f);
                coords.push_back(static_cast<float>(z) + 0.5f);
            }
    const PointRows rows{coords.data(), coords.size() / 3};
    const VoxelHashIndex index = VoxelHashIndex::build(rows, 1.0f);
    ASSERT_EQ(index.size(), 32u);

    auto walk = [&](VoxelKey lo, VoxelKey hi) {
        std::vector<uint32_t> seen;
        for_each_cell_in_box(index, lo, hi, [&](const RowSpan& r) { seen.insert(seen.end(), r.begin(), r.end()); });
        return seen;
    };
    // 4 x 4 x 2 = 32 cells: walked cell by cell; the same cells plus a margin: sorted walk.
    const std::vector<uint32_t> by_box = walk({0, 0, 0}, {3, 3, 1});
    const std::vector<uint32_t> by_map = walk({-5, -5, -5}, {3, 3, 1});
    ASSERT_EQ(box_cells_exceed({0, 0, 0}, {3, 3, 1}, index.size()), false);
    ASSERT_EQ(box_cells_exceed({-5, -5, -5}, {3, 3, 1}, index.size()), true);
    EXPECT_EQ(by_box, by_map);
    ASSERT_EQ(by_box.size(), 16u);  // only z = 0.5 lies in cells iz 0..1
    // x outermost, z innermost: rows were built with y descending, so the walk reorders them.
    EXPECT_EQ(by_box[0], 6u);
    EXPECT_EQ(by_box[1], 4u);
}

}  // namespace
