// The KD-tree over a PointCloud and its two searches. Every difference
// between nanoflann releases (search parameters, result item type, build
// threads) is kept in this header.
//
// Rows with a non-finite coordinate are left out of the index: such a row is
// at no finite distance from anything, and inside the tree it would give
// nodes infinite or NaN bounds, which hide finite points from the searches
// and let the tree degenerate. When every row is finite the index is built
// over the caller's cloud itself and results need no mapping; otherwise it is
// built over a copy of the finite rows and results are mapped back to rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <nanoflann.hpp>

#include "common/point_cloud.hpp"

namespace cloudseg {

#if NANOFLANN_VERSION >= 0x150
using Neighbor = nanoflann::ResultItem<uint32_t, float>;
#else
using Neighbor = std::pair<uint32_t, float>;
#endif
// Radius-search result: (point index, squared distance) pairs.
using Neighbors = std::vector<Neighbor>;

inline nanoflann::KDTreeSingleIndexAdaptorParams kdtree_build_params() {
#if NANOFLANN_VERSION >= 0x150
    // Leaf size 10, no flags, built on the calling thread.
    return nanoflann::KDTreeSingleIndexAdaptorParams(10, nanoflann::KDTreeSingleIndexAdaptorFlags::None, 1);
#else
    return nanoflann::KDTreeSingleIndexAdaptorParams(10);
#endif
}

class KDTree {
public:
    using Index = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, PointCloud, float, uint32_t>,
                                                      PointCloud, 3, uint32_t>;

    // Builds the index over the finite rows of `cloud` on the calling thread.
    // The tree refers to `cloud`, which must outlive it and stay unchanged.
    explicit KDTree(const PointCloud& cloud)
        : subset_(!all_rows_finite(cloud)),
          finite_rows_(subset_ ? finite_rows_of(cloud, row_of_) : PointCloud{}),
          index_(3, subset_ ? finite_rows_ : cloud, kdtree_build_params()) {}
    KDTree(const KDTree&) = delete;
    KDTree& operator=(const KDTree&) = delete;

    // Number of rows in the index (the finite rows).
    std::size_t size() const { return index_.dataset.kdtree_get_point_count(); }

    const Index& index() const { return index_; }

    // Whether index positions must be mapped to rows of the caller's cloud.
    bool maps_rows() const { return subset_; }
    // Row of the caller's cloud at an index position.
    uint32_t row(uint32_t position) const { return subset_ ? row_of_[position] : position; }

private:
    static bool all_rows_finite(const PointCloud& cloud) {
        for (const Vec3f& p : cloud.points) {
            if (!is_finite_row(p)) return false;
        }
        return true;
    }

    // The finite rows of `cloud`, and their row numbers into `rows`.
    static PointCloud finite_rows_of(const PointCloud& cloud, std::vector<uint32_t>& rows) {
        PointCloud out;
        rows.reserve(cloud.points.size());
        out.points.reserve(cloud.points.size());
        for (std::size_t i = 0; i < cloud.points.size(); ++i) {
            if (!is_finite_row(cloud.points[i])) continue;
            rows.push_back(static_cast<uint32_t>(i));
            out.points.push_back(cloud.points[i]);
        }
        return out;
    }

    bool subset_;                   // some row is not finite
    std::vector<uint32_t> row_of_;  // index position -> row, when subset_
    PointCloud finite_rows_;        // the index's own dataset, when subset_
    Index index_;
};

inline std::unique_ptr<KDTree> make_kdtree(const PointCloud& cloud) { return std::make_unique<KDTree>(cloud); }

// Every point whose float32 squared distance to `query` is strictly below
// `bound`. A positive `approx` may leave out points whose squared distance
// exceeds bound / (1 + approx). `out` is cleared first. Rows with a
// non-finite coordinate are never found, and a non-finite query finds nothing.
inline void radius_search(const KDTree& tree, const float* query, float bound, float approx, bool sorted,
                          Neighbors& out) {
    out.clear();
    if (!(bound > 0.0f)) return;  // nothing is strictly below 0, NaN finds nothing
    if (!is_finite_row(query)) return;
#if NANOFLANN_VERSION >= 0x150
    nanoflann::SearchParameters params(approx, sorted);
#else
    nanoflann::SearchParams params(32, approx, sorted);
#endif
    tree.index().radiusSearch(query, bound, out, params);
    if (tree.maps_rows()) {
        for (Neighbor& r : out) r.first = tree.row(r.first);
    }
}

// The min(k, M) nearest points in ascending squared distance, M being the
// number of finite rows. Returns the number found (0 for a non-finite query);
// `indices` and `sq_dists` must hold k entries.
inline std::size_t knn_search(const KDTree& tree, const float* query, std::size_t k, uint32_t* indices,
                              float* sq_dists) {
    if (tree.size() == 0 || k == 0 || !is_finite_row(query)) return 0;
    const std::size_t found = tree.index().knnSearch(query, k, indices, sq_dists);
    if (tree.maps_rows()) {
        for (std::size_t i = 0; i < found; ++i) indices[i] = tree.row(indices[i]);
    }
    return found;
}

}  // namespace cloudseg
