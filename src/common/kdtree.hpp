// The KD-tree over a PointCloud and its two searches. Every difference
// between nanoflann releases (search parameters, result item type, build
// threads) is kept in this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <nanoflann.hpp>

#include "common/point_cloud.hpp"

namespace cloudseg {

using KDTree = nanoflann::KDTreeSingleIndexAdaptor<
    nanoflann::L2_Simple_Adaptor<float, PointCloud, float, uint32_t>, PointCloud, 3, uint32_t>;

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

// Builds the index over all points of `cloud` on the calling thread. The tree
// refers to `cloud`, which must outlive it and stay unchanged.
inline std::unique_ptr<KDTree> make_kdtree(const PointCloud& cloud) {
    return std::make_unique<KDTree>(3, cloud, kdtree_build_params());
}

// Every point whose float32 squared distance to `query` is strictly below
// `bound`. A positive `approx` may leave out points whose squared distance
// exceeds bound / (1 + approx). `out` is cleared first.
inline void radius_search(const KDTree& tree, const float* query, float bound, float approx, bool sorted,
                          Neighbors& out) {
    out.clear();
    if (!(bound > 0.0f)) return;  // nothing is strictly below 0, NaN finds nothing
#if NANOFLANN_VERSION >= 0x150
    nanoflann::SearchParameters params(approx, sorted);
#else
    nanoflann::SearchParams params(32, approx, sorted);
#endif
    tree.radiusSearch(query, bound, out, params);
}

// The min(k, N) nearest points in ascending squared distance. Returns the
// number found; `indices` and `sq_dists` must hold k entries.
inline std::size_t knn_search(const KDTree& tree, const float* query, std::size_t k, uint32_t* indices,
                              float* sq_dists) {
    if (tree.dataset.kdtree_get_point_count() == 0 || k == 0) return 0;
    return tree.knnSearch(query, k, indices, sq_dists);
}

}  // namespace cloudseg
