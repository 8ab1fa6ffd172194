// Union-find over dense indices 0..n-1: full path compression and union by
// rank. The index type is the caller's (int32 region labels, uint32 voxel
// numbers, uint64 region ids).
#pragma once

#include <cstddef>
#include <vector>

namespace cloudseg {

template <typename Index>
class UnionFind {
public:
    explicit UnionFind(std::size_t n) : parent_(n), rank_(n, Index{0}) {
        for (std::size_t k = 0; k < n; ++k) parent_[k] = static_cast<Index>(k);
    }

    // Root of x's set; every node on the way is re-hung under the root.
    Index find(Index x) {
        Index root = x;
        while (parent_[at(root)] != root) root = parent_[at(root)];
        while (parent_[at(x)] != root) {
            const Index next = parent_[at(x)];
            parent_[at(x)] = root;
            x = next;
        }
        return root;
    }

    // The lower-ranked root goes under the other; with equal ranks a's root
    // stays the root and its rank grows by one. (`union` is a keyword.)
    void unite(Index a, Index b) {
        const Index ra = find(a);
        const Index rb = find(b);
        if (ra == rb) return;
        if (rank_[at(ra)] < rank_[at(rb)]) {
            parent_[at(ra)] = rb;
        } else {
            parent_[at(rb)] = ra;
            if (rank_[at(ra)] == rank_[at(rb)]) rank_[at(ra)] += 1;
        }
    }

    Index rank(Index x) const { return rank_[at(x)]; }
    Index parent(Index x) const { return parent_[at(x)]; }

private:
    static std::size_t at(Index x) { return static_cast<std::size_t>(x); }

    std::vector<Index> parent_;
    std::vector<Index> rank_;
};

}  // namespace cloudseg
