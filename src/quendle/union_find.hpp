// Union-find over region indices: full path compression and union by rank.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quendle {

class UnionFind {
public:
    explicit UnionFind(std::size_t n) : parent_(n), rank_(n, 0) {
        for (std::size_t k = 0; k < n; ++k) parent_[k] = static_cast<int32_t>(k);
    }

    // Root of x's set; every node on the way is re-hung under the root.
    // Union by rank keeps the depth, and so the recursion, logarithmic.
    int32_t find(int32_t x) {
        const std::size_t ux = static_cast<std::size_t>(x);
        if (parent_[ux] == x) return x;
        const int32_t r = find(parent_[ux]);
        parent_[ux] = r;
        return r;
    }

    // The lower-ranked root goes under the other; with equal ranks a's root
    // stays the root and its rank grows by one. (`union` is a keyword.)
    void unite(int32_t a, int32_t b) {
        const int32_t ra = find(a);
        const int32_t rb = find(b);
        if (ra == rb) return;
        const std::size_t ua = static_cast<std::size_t>(ra), ub = static_cast<std::size_t>(rb);
        if (rank_[ua] < rank_[ub]) {
            parent_[ua] = rb;
        } else {
            parent_[ub] = ra;
            if (rank_[ua] == rank_[ub]) rank_[ua] += 1;
        }
    }

    int32_t rank(int32_t x) const { return rank_[static_cast<std::size_t>(x)]; }
    int32_t parent(int32_t x) const { return parent_[static_cast<std::size_t>(x)]; }

private:
    std::vector<int32_t> parent_;
    std::vector<int32_t> rank_;
};

}  // namespace quendle
