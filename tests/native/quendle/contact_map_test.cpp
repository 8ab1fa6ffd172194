// Contact counting per label pair.
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "quendle/contact_map.hpp"

using namespace quendle;

TEST(ContactMap, PairsAreUnorderedAndCounted) {
    ContactMap m;
    add_contact(m, 7, 2);
    add_contact(m, 2, 7);
    add_contact(m, 2, 3);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ((m[LabelPair{2, 7}]), 2);
    EXPECT_EQ((m[LabelPair{2, 3}]), 1);
    EXPECT_EQ(m.count(LabelPair{7, 2}), 0u);
}

TEST(ContactMap, CountSaturatesAtTheLargestInt32) {
    constexpr int32_t top = std::numeric_limits<int32_t>::max();
    ContactMap m;
    m[LabelPair{0, 1}] = top - 1;
    add_contact(m, 1, 0);
    EXPECT_EQ((m[LabelPair{0, 1}]), top);
    add_contact(m, 0, 1);  // would wrap to a negative count
    add_contact(m, 0, 1);
    EXPECT_EQ((m[LabelPair{0, 1}]), top);
}

TEST(ContactMap, HashPacksBothLabels) {
    // Distinct pairs get distinct hashes, so large labels do not collide.
    LabelPairHash h;
    EXPECT_EQ(h(LabelPair{1, 2}), (uint64_t{1} << 32) + 2u);
    EXPECT_NE(h(LabelPair{0, std::numeric_limits<int32_t>::max()}),
              h(LabelPair{1, 0}));
}
