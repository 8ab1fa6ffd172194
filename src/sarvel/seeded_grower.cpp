#include "sarvel/seeded_grower.hpp"

#include <algorithm>

#include "sarvel/growth.hpp"
#include "sarvel/index_set.hpp"
#include "sarvel/plane_fit.hpp"

namespace sarvel {

void SeededGrowerSession::estimate_normals() {
    const std::size_t n = cloud.points.size();
    cloud.normals.assign(n, Vec3f{0.0f, 0.0f, 1.0f});
    for (std::size_t i = 0; i < n; ++i) cloud.normals[i] = estimate_point_normal(cloud, *tree, i, params.epsilon);
}

std::vector<uint64_t> SeededGrowerSession::grow_members(uint64_t seed) const {
    const std::size_t n = cloud.points.size();
    IndexSet remaining;
    remaining.reserve(n);
    for (std::size_t i = 0; i < n; ++i) remaining.insert(i);
    const IndexSet members = grow_region(seed, cloud, *tree, params, GrowthLimits::from(params),
                                         NormalSource(cloud.normals), remaining);
    std::vector<uint64_t> out(members.begin(), members.end());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace sarvel
