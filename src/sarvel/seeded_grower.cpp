#include "sarvel/seeded_grower.hpp"

#include <algorithm>
#include <atomic>

#include "sarvel/growth.hpp"
#include "sarvel/index_set.hpp"
#include "sarvel/parallel_shares.hpp"
#include "sarvel/plane_fit.hpp"

namespace sarvel {

namespace {

// Points per block handed out to the normal threads: big enough that taking
// a block costs nothing beside its estimates, small enough that dense and
// sparse stretches of the cloud even out between the threads.
constexpr std::size_t kNormalBlock = 256;

}  // namespace

void SeededGrowerSession::estimate_normals() {
    estimate_normals(core_count());
}

void SeededGrowerSession::estimate_normals(std::size_t threads) {
    const std::size_t n = cloud.points.size();
    cloud.normals.assign(n, Vec3f{0.0f, 0.0f, 1.0f});
    const std::size_t blocks = n / kNormalBlock + (n % kNormalBlock != 0);
    const std::size_t shares = std::min(std::max<std::size_t>(threads, 1), blocks);
    std::atomic<std::size_t> next_block{0};
    std::atomic<bool> failed{false};
    run_shares(shares, [&](std::size_t) {
        NormalScratch scratch;  // this share's thread's own
        try {
            for (std::size_t b = next_block++; b < blocks && !failed.load(); b = next_block++) {
                const std::size_t end = std::min(n, (b + 1) * kNormalBlock);
                for (std::size_t i = b * kNormalBlock; i < end; ++i) {
                    cloud.normals[i] = estimate_point_normal(cloud, *tree, i, params.epsilon, scratch);
                }
            }
        } catch (...) {
            failed = true;  // the other threads stop at their next block
            throw;
        }
    });
}

std::vector<uint64_t> SeededGrowerSession::grow_members(uint64_t seed) const {
    const std::size_t n = cloud.points.size();
    IndexSet remaining;
    remaining.reserve(n);
    for (std::size_t i = 0; i < n; ++i) remaining.insert(i);
    cloudseg::Neighbors scratch;
    const IndexSet members = grow_region(seed, cloud, *tree, params, GrowthLimits::from(params),
                                         NormalSource(cloud.normals), remaining, scratch);
    std::vector<uint64_t> out(members.begin(), members.end());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace sarvel
