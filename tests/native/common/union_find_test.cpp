// Union by rank, its tie rule and path compression.
#include <gtest/gtest.h>

#include "common/union_find.hpp"

using UnionFind = cloudseg::UnionFind<int32_t>;

TEST(UnionFind, EqualRanksKeepTheFirstRootAndRaiseItsRank) {
    UnionFind uf(4);
    uf.unite(1, 0);
    EXPECT_EQ(uf.find(0), 1);
    EXPECT_EQ(uf.rank(1), 1);
    EXPECT_EQ(uf.rank(0), 0);
    uf.unite(2, 3);
    EXPECT_EQ(uf.find(3), 2);
    // Two rank-1 roots: the first argument's root wins again.
    uf.unite(3, 0);
    EXPECT_EQ(uf.find(0), 2);
    EXPECT_EQ(uf.find(1), 2);
    EXPECT_EQ(uf.rank(2), 2);
}

TEST(UnionFind, LowerRankGoesUnderWhateverTheOrder) {
    UnionFind uf(3);
    uf.unite(0, 1);  // root 0, rank 1
    uf.unite(2, 1);  // 2 has rank 0: it goes under 0 although it came first
    EXPECT_EQ(uf.find(2), 0);
    EXPECT_EQ(uf.rank(0), 1);
    uf.unite(1, 2);  // already joined: nothing changes
    EXPECT_EQ(uf.rank(0), 1);
}

TEST(UnionFind, FindCompressesTheWholePath) {
    UnionFind uf(8);
    // Build a tree of depth 3: 0 <- 1 <- ... by joining equal-rank pairs.
    uf.unite(0, 1);
    uf.unite(2, 3);
    uf.unite(4, 5);
    uf.unite(6, 7);
    uf.unite(0, 2);
    uf.unite(4, 6);
    uf.unite(0, 4);
    ASSERT_EQ(uf.rank(0), 3);
    // 7 -> 6 -> 4 -> 0 before the find.
    EXPECT_EQ(uf.parent(7), 6);
    EXPECT_EQ(uf.parent(6), 4);
    EXPECT_EQ(uf.find(7), 0);
    EXPECT_EQ(uf.parent(7), 0);
    EXPECT_EQ(uf.parent(6), 0);
    EXPECT_EQ(uf.parent(5), 4);  // off the path: untouched
}
