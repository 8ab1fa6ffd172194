// The KD-tree over a PointCloud and its two searches. Every difference
// between nanoflann releases (search parameters, result item type, build
// threads, the index's own fields) is kept in this header.
//
// Rows with a non-finite coordinate are left out of the index: such a row is
// at no finite distance from anything, and inside the tree it would give
// nodes infinite or NaN bounds, which hide finite points from the searches
// and let the tree degenerate. The index's permutation of rows then holds
// only the finite rows, so searches report rows of the caller's cloud with
// no mapping and read no copy; when every row is finite the index is
// nanoflann's own build over all rows.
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

inline nanoflann::KDTreeSingleIndexAdaptorParams kdtree_build_params(bool deferred = false) {
    const auto flags = deferred ? nanoflann::KDTreeSingleIndexAdaptorFlags::SkipInitialBuildIndex
                                : nanoflann::KDTreeSingleIndexAdaptorFlags::None;
#if NANOFLANN_VERSION >= 0x150
    // Leaf size 10, built on the calling thread.
    return nanoflann::KDTreeSingleIndexAdaptorParams(10, flags, 1);
#else
    return nanoflann::KDTreeSingleIndexAdaptorParams(10, flags);
#endif
}

class KDTree {
public:
    using Index = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, PointCloud, float, uint32_t>,
                                                      PointCloud, 3, uint32_t>;

    // Builds the index over the finite rows of `cloud` on the calling thread.
    // The tree refers to `cloud`, which must outlive it and stay unchanged.
    explicit KDTree(const PointCloud& cloud)
        : all_finite_(all_rows_finite(cloud)), index_(3, cloud, kdtree_build_params(!all_finite_)) {
        if (!all_finite_) build_over_finite_rows(cloud);
    }
    KDTree(const KDTree&) = delete;
    KDTree& operator=(const KDTree&) = delete;

    // Number of rows in the index (the finite rows).
    std::size_t size() const {
#if NANOFLANN_VERSION >= 0x150
        return index_.size_;
#else
        return index_.m_size;
#endif
    }

    const Index& index() const { return index_; }

private:
    static bool all_rows_finite(const PointCloud& cloud) {
        for (const Vec3f& p : cloud.points) {
            if (!is_finite_row(p)) return false;
        }
        return true;
    }

    // What nanoflann's own build does, over the finite rows only: the
    // permutation starts as the finite rows in ascending order, the root box
    // is theirs, and the same division builds the nodes. The tree is the one
    // a cloud of only those rows would get.
    void build_over_finite_rows(const PointCloud& cloud) {
#if NANOFLANN_VERSION >= 0x150
        auto& rows = index_.vAcc_;
        auto& size = index_.size_;
        auto& size_at_build = index_.size_at_index_build_;
        auto& bbox = index_.root_bbox_;
        auto& root = index_.root_node_;
#else
        auto& rows = index_.vAcc;
        auto& size = index_.m_size;
        auto& size_at_build = index_.m_size_at_index_build;
        auto& bbox = index_.root_bbox;
        auto& root = index_.root_node;
#endif
        rows.clear();
        for (std::size_t i = 0; i < cloud.points.size(); ++i) {
            if (is_finite_row(cloud.points[i])) rows.push_back(static_cast<uint32_t>(i));
        }
        size = rows.size();
        size_at_build = size;
        if (size == 0) return;
        const Bounds box = finite_bounds(cloud.points, rows);
        for (int d = 0; d < 3; ++d) {
            bbox[d].low = box.lo[d];
            bbox[d].high = box.hi[d];
        }
        root = index_.divideTree(index_, 0, size, bbox);
    }

    bool all_finite_;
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
}

// The min(k, M) nearest points in ascending squared distance, M being the
// number of finite rows. Returns the number found (0 for a non-finite query);
// `indices` and `sq_dists` must hold k entries.
inline std::size_t knn_search(const KDTree& tree, const float* query, std::size_t k, uint32_t* indices,
                              float* sq_dists) {
    if (tree.size() == 0 || k == 0 || !is_finite_row(query)) return 0;
    return tree.index().knnSearch(query, k, indices, sq_dists);
}

}  // namespace cloudseg
