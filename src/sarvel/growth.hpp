// One seeded growth attempt: seed gating, breadth-first growth against the
// region's current plane with refits on a geometric schedule and re-tests,
// the size test and the split into voxel components. Two variants: the
// chunk worker's, which keeps regions and reports success or failure, and
// the one-seed grower's, which returns one member set.
#pragma once

#include <cstdint>
#include <vector>

#include "common/kdtree.hpp"
#include "common/point_cloud.hpp"
#include "sarvel/index_set.hpp"
#include "sarvel/params.hpp"
#include "sarvel/region.hpp"

namespace sarvel {

// Values derived once per worker or grow call, all float32.
struct GrowthLimits {
    float cos_alpha;
    float one_minus_cos;
    float dist_limit;  // epsilon_multiplier * epsilon

    static GrowthLimits from(const SarvelParams& p);
};

// Where a point's normal comes from: a per-point array (provided or
// estimated for the whole cloud), or the chunk worker's map of estimated
// normals, which holds every point the worker can look up.
class NormalSource {
public:
    explicit NormalSource(const std::vector<Vec3f>& per_point) : dense_(&per_point) {}
    explicit NormalSource(const IndexMap<Vec3f>& by_index) : map_(&by_index) {}

    const Vec3f& operator()(uint64_t i) const { return dense_ ? (*dense_)[i] : *map_->find(i); }

private:
    const std::vector<Vec3f>* dense_ = nullptr;
    const IndexMap<Vec3f>* map_ = nullptr;
};

// True when an attempt may start from `seed`: its radius neighbourhood (all
// points of the cloud) is large, flat and planar enough. Always true when
// gating is disabled. `scratch` takes the search's results; the calling
// thread owns it, here and in grow_region.
bool seed_passes_gating(uint64_t seed, const cloudseg::PointCloud& cloud, const cloudseg::KDTree& tree,
                        const SarvelParams& params, cloudseg::Neighbors& scratch);

// True when point `c` with normal `m` fits `plane`: the normal test (strict;
// its threshold rises from cos(alpha) at the centroid to 1 at
// max_dist_from_cent) and the plane-distance test (inclusive).
bool accepts_point(const Vec3f& c, const Vec3f& m, const Plane& plane, const SarvelParams& params,
                   const GrowthLimits& limits);

// The refit size that follows `next_refit`:
// max(next_refit + 1, ceil(refit_multiplier * next_refit)) in double. A
// ceiling that is NaN or not above 0 gives next_refit + 1; one of 2^64 or
// more saturates.
uint64_t next_refit_size(uint64_t next_refit, float refit_multiplier);

// Mean absolute plane distance of the members over max(epsilon, 1e-8), at
// most epsilon_multiplier_average.
bool passes_mean_residual(const Region& region, const std::vector<Vec3f>& points, const SarvelParams& params);

enum class AttemptOutcome { rejected, failure, success };

// Worker variant. The caller has drawn `seed` and removed it from
// `remaining`. A seed that fails gating stays out of `remaining`
// (rejected). Otherwise the region grows over `remaining`; what it keeps
// leaves `remaining`, what it rejects returns there. Kept regions (the
// grown region, or its voxel components of at least tau points, each refit)
// are appended to `regions`; the mean-residual test decides the outcome.
AttemptOutcome grow_region(uint64_t seed, const cloudseg::PointCloud& cloud, const cloudseg::KDTree& tree,
                           const SarvelParams& params, const GrowthLimits& limits, const NormalSource& normals,
                           IndexSet& remaining, std::vector<Region>& regions, cloudseg::Neighbors& scratch);

// Grower variant: grows from `seed` over `remaining` (the seed is never
// expelled) and returns the members, restricted to the seed's voxel
// component when perform_cca is set; empty when the seed fails gating or
// fewer than tau members remain.
IndexSet grow_region(uint64_t seed, const cloudseg::PointCloud& cloud, const cloudseg::KDTree& tree,
                     const SarvelParams& params, const GrowthLimits& limits, const NormalSource& normals,
                     IndexSet& remaining, cloudseg::Neighbors& scratch);

}  // namespace sarvel
