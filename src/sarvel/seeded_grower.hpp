// The native object behind the Python class SeededGrower: a cloud with its
// normals, a KD-tree over it and the growth parameters, built once and then
// only read by any number of grow calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/kdtree.hpp"
#include "common/point_cloud.hpp"
#include "sarvel/params.hpp"

namespace sarvel {

struct SeededGrowerSession {
    cloudseg::PointCloud cloud;
    std::unique_ptr<cloudseg::KDTree> tree;
    SarvelParams params;

    SeededGrowerSession() = default;
    // The tree refers to `cloud`: the session never moves.
    SeededGrowerSession(const SeededGrowerSession&) = delete;
    SeededGrowerSession& operator=(const SeededGrowerSession&) = delete;

    void build_tree() { tree = cloudseg::make_kdtree(cloud); }

    // Compute mode: every normal is set to (0, 0, 1), then each point gets
    // its estimate from its radius neighbours, on one thread per core.
    void estimate_normals();

    // The same on up to `threads` threads, the calling one included (0 counts
    // as 1). Each estimate reads only the points and the tree and writes only
    // its own row, so the normals do not depend on the count. A helper thread
    // that cannot be started leaves its share to the others; an
    // exception of an estimate is raised once all threads have stopped.
    void estimate_normals(std::size_t threads);

    // Grows one region from `seed` (below the point count) over the whole
    // cloud; the member indices in ascending order, empty when the seed
    // fails gating or the region is smaller than tau.
    std::vector<uint64_t> grow_members(uint64_t seed) const;
};

}  // namespace sarvel
