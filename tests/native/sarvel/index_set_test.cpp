// The dense index set: set semantics against a reference, positional access
// and erasing while walking.
#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "sarvel/index_set.hpp"

using sarvel::IndexMap;
using sarvel::IndexSet;

namespace {

// Checks a set against the reference in three ways: the sizes agree, find(at(pos)) gives back pos
// for every position so the lookup and the positions agree, and the elements over all positions
// equal the reference as a set.
void expect_same(const IndexSet& s, const std::set<uint64_t>& ref) {
    ASSERT_EQ(s.size(), ref.size());
    std::set<uint64_t> seen;
    for (std::size_t pos = 0; pos < s.size(); ++pos) {
        EXPECT_EQ(s.find(s.at(pos)), pos);
        seen.insert(s.at(pos));
    }
    EXPECT_EQ(seen, ref);
    // Iterating from begin to end must yield the elements in positional order, the same sequence
    // at(0), at(1), ... gives.
    std::vector<uint64_t> walked(s.begin(), s.end());
    EXPECT_EQ(walked.size(), s.size());
    for (std::size_t pos = 0; pos < walked.size(); ++pos) EXPECT_EQ(walked[pos], s.at(pos));
}

}  // namespace

TEST(IndexSet, RandomOperationsMatchAReferenceSet) {
    std::mt19937 gen(7);
    // The widest range stays below the refused key 0xffffffff, since 4000000000 - 1 is smaller;
    // the range of 20 makes most operations hit keys already present.
    for (uint64_t key_range : {20ull, 1000ull, 4000000000ull}) {
        IndexSet s;
        std::set<uint64_t> ref;
        std::uniform_int_distribution<uint64_t> key(0, key_range - 1);
        for (int step = 0; step < 20000; ++step) {
            const uint64_t k = key(gen);
            // Half the steps insert, a quarter erase, a quarter look up; insert and erase must
            // report a change exactly when std::set does.
            switch (gen() % 4) {
                case 0:
                case 1:
                    ASSERT_EQ(s.insert(k), ref.insert(k).second);
                    break;
                case 2:
                    ASSERT_EQ(s.erase(k), ref.erase(k) == 1);
                    break;
                default:
                    ASSERT_EQ(s.contains(k), ref.count(k) == 1);
            }
            // A full comparison at steps 0, 2500, ..., 17500 and once more after the loop keeps
            // the test fast while still catching drift.
            if (step % 2500 == 0) expect_same(s, ref);
        }
        expect_same(s, ref);
    }
}

TEST(IndexSet, ErasingKeepsOtherPositionsAndMovesTheLastIntoTheHole) {
    IndexSet s;
    for (uint64_t k : {10u, 20u, 30u, 40u}) s.insert(k);
    // erase_pos returns where 20 was (1) and fills that hole with the last element, 40, while 10
    // and 30 keep their positions.
    EXPECT_EQ(s.erase_pos(20), 1u);
    EXPECT_EQ(s.at(0), 10u);
    EXPECT_EQ(s.at(1), 40u);
    EXPECT_EQ(s.at(2), 30u);
    // A key that is no longer present gives npos.
    EXPECT_EQ(s.erase_pos(20), IndexSet::npos);
    s.erase_at(2);
    EXPECT_EQ(s.size(), 2u);
    EXPECT_FALSE(s.contains(30));
}

TEST(IndexSet, BackwardWalkVisitsEveryElementOnceWhileErasing) {
    IndexSet s;
    for (uint64_t k = 0; k < 1000; ++k) s.insert(k * 7919 % 100003);
    std::set<uint64_t> visited;
    // Walking backwards works with the swap-with-last erase: the element moved into pos comes from
    // a higher position, already visited, so nothing is skipped or seen twice.
    for (std::size_t pos = s.size(); pos-- > 0;) {
        const uint64_t k = s.at(pos);
        EXPECT_TRUE(visited.insert(k).second);
        if (k % 3 == 0) s.erase_at(pos);
    }
    EXPECT_EQ(visited.size(), 1000u);
    for (uint64_t k : s) EXPECT_NE(k % 3, 0u);
}

TEST(IndexSet, ClearKeepsTheSetUsable) {
    IndexSet s;
    for (uint64_t k = 0; k < 5000; ++k) s.insert(k * 13);
    s.clear();
    EXPECT_TRUE(s.empty());
    // Few elements in the large table, cleared again (the slot-by-slot path).
    for (uint64_t k = 0; k < 10; ++k) s.insert(k * 13);
    s.clear();
    // Keys from the first fill of 5000 must be gone too, not only the ten from the second fill.
    for (uint64_t k = 0; k < 5000; ++k) EXPECT_FALSE(s.contains(k * 13));
    for (uint64_t k = 0; k < 100; ++k) EXPECT_TRUE(s.insert(k));
    EXPECT_EQ(s.size(), 100u);
}

TEST(IndexSet, RefusesTheReservedKey) {
    IndexSet s;
    // Both 0xffffffff and anything wider throw, while 0xfffffffe is still stored; lookups and
    // erases of such keys simply answer false.
    EXPECT_THROW(s.insert(0xffffffffull), std::length_error);
    EXPECT_THROW(s.insert(1ull << 40), std::length_error);
    EXPECT_TRUE(s.insert(0xfffffffeull));
    EXPECT_FALSE(s.contains(0xffffffffull));
    EXPECT_FALSE(s.erase(1ull << 40));
}

TEST(IndexMap, AssignsAndFinds) {
    IndexMap<int> m;
    m.insert_or_assign(5, 1);
    m.insert_or_assign(9, 2);
    // Assigning to key 5 again replaces its value without adding a position, so 5 stays at
    // position 0 and 9 at 1.
    m.insert_or_assign(5, 3);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(*m.find(5), 3);
    EXPECT_EQ(*m.find(9), 2);
    EXPECT_EQ(m.find(6), nullptr);
    EXPECT_EQ(m.key_at(1), 9u);
    EXPECT_EQ(m.value_at(0), 3);
}
