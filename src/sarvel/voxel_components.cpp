#include "sarvel/voxel_components.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "common/union_find.hpp"

namespace sarvel {
namespace {

// A cell by its three per-axis indices. Indices are whole numbers held in
// doubles: a float32 quotient of any magnitude truncates to one exactly, and
// no folding into a single id can make two cells collide.
struct VoxelKey {
    double x, y, z;
    bool operator==(const VoxelKey& o) const { return x == o.x && y == o.y && z == o.z; }
};

// The key of a voxel that holds one non-finite point.
constexpr VoxelKey kIsolated{std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0};

uint64_t bits_of(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

struct VoxelKeyHash {
    std::size_t operator()(const VoxelKey& k) const {
        uint64_t h = bits_of(k.x) * 0x9E3779B97F4A7C15ull;
        h ^= bits_of(k.y) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
        h ^= bits_of(k.z) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
        h ^= h >> 31;
        return static_cast<std::size_t>(h);
    }
};

// (a - b) / s in float32. Where the float32 result overflows although the
// inputs are finite (a huge extent against a tiny cell), the quotient is
// taken in double instead, so that distant cells stay distinct.
double quotient(float a, float b, float s) {
    const float q = (a - b) / s;
    if (std::isinf(q) && std::isfinite(a) && std::isfinite(b)) {
        return (static_cast<double>(a) - static_cast<double>(b)) / static_cast<double>(s);
    }
    return static_cast<double>(q);
}

// Index of the last cell on an axis: ceil((hi - lo) / s) - 1, at least 0
// (a NaN extent gives a single cell).
double last_cell(float lo, float hi, float s) {
    const double q = std::ceil(quotient(hi, lo, s));
    if (!(q >= 1.0)) return 0.0;
    return q - 1.0;
}

// (p - lo) / s truncated toward zero and clamped into [0, last]; a NaN
// quotient gives 0. Never -0.0, so equal keys hash alike.
double cell_index(float p, float lo, float s, double last) {
    const double q = quotient(p, lo, s);
    if (!(q > 0.0)) return 0.0;
    const double t = std::trunc(q);
    return t < last ? t : last;
}

}  // namespace

std::vector<IndexSet> voxel_connected_components(const std::vector<cloudseg::Vec3f>& points,
                                                 const IndexSet& indices, float radius) {
    std::vector<IndexSet> out;
    if (indices.empty()) return out;

    const float s = static_cast<float>(static_cast<double>(radius) * 1.1547);

    // The box of the finite points; a point with a non-finite coordinate has
    // no cell and forms a component of its own.
    const cloudseg::Bounds box = cloudseg::finite_bounds(points, indices);
    const cloudseg::Vec3f& mn = box.lo;
    const cloudseg::Vec3f& mx = box.hi;
    cloudseg::Vec3f lo, hi;
    double last[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] = mn[a] - 0.001f;
        hi[a] = mx[a] + 0.001f;
        last[a] = last_cell(lo[a], hi[a], s);
    }

    // Occupied voxels, numbered densely in order of first occupation. A
    // non-finite point gets a voxel of its own, outside the lookup map and
    // marked by a NaN key, so no voxel ever joins it.
    std::unordered_map<VoxelKey, uint32_t, VoxelKeyHash> voxel_ids;
    voxel_ids.reserve(indices.size());
    std::vector<VoxelKey> voxels;
    std::vector<uint32_t> voxel_of_point;
    voxel_of_point.reserve(indices.size());
    for (uint64_t i : indices) {
        const cloudseg::Vec3f& p = points[i];
        if (!cloudseg::is_finite_row(p)) {
            voxel_of_point.push_back(static_cast<uint32_t>(voxels.size()));
            voxels.push_back(kIsolated);
            continue;
        }
        const VoxelKey key{cell_index(p[0], lo[0], s, last[0]), cell_index(p[1], lo[1], s, last[1]),
                           cell_index(p[2], lo[2], s, last[2])};
        const auto it = voxel_ids.emplace(key, static_cast<uint32_t>(voxels.size()));
        if (it.second) voxels.push_back(key);
        voxel_of_point.push_back(it.first->second);
    }

    const std::size_t nv = voxels.size();
    cloudseg::UnionFind<uint32_t> voxel_sets(nv);

    for (std::size_t v = 0; v < nv; ++v) {
        const VoxelKey k = voxels[v];
        if (std::isnan(k.x)) continue;  // a non-finite point's own voxel
        for (int dx = -1; dx <= 1; ++dx) {
            const double x = k.x + dx;
            if (x < 0 || x > last[0]) continue;
            for (int dy = -1; dy <= 1; ++dy) {
                const double y = k.y + dy;
                if (y < 0 || y > last[1]) continue;
                for (int dz = -1; dz <= 1; ++dz) {
                    if (dx == 0 && dy == 0 && dz == 0) continue;
                    const double z = k.z + dz;
                    if (z < 0 || z > last[2]) continue;
                    const auto it = voxel_ids.find(VoxelKey{x, y, z});
                    if (it == voxel_ids.end()) continue;
                    voxel_sets.unite(static_cast<uint32_t>(v), it->second);
                }
            }
        }
    }

    // One component per root, numbered in voxel order.
    constexpr uint32_t kNone = ~uint32_t{0};
    std::vector<uint32_t> component_of_root(nv, kNone);
    std::vector<uint32_t> component_of_voxel(nv);
    std::vector<std::size_t> sizes;
    for (std::size_t v = 0; v < nv; ++v) {
        const uint32_t r = voxel_sets.find(static_cast<uint32_t>(v));
        if (component_of_root[r] == kNone) {
            component_of_root[r] = static_cast<uint32_t>(sizes.size());
            sizes.push_back(0);
        }
        component_of_voxel[v] = component_of_root[r];
    }
    for (uint32_t v : voxel_of_point) ++sizes[component_of_voxel[v]];
    out.resize(sizes.size());
    for (std::size_t c = 0; c < sizes.size(); ++c) out[c].reserve(sizes[c]);
    std::size_t j = 0;
    for (uint64_t i : indices) out[component_of_voxel[voxel_of_point[j++]]].insert(i);
    return out;
}

}  // namespace sarvel
