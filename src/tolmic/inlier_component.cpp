#include "tolmic/inlier_component.hpp"

#include <cstdint>
#include <deque>

namespace tolmic {

std::vector<std::size_t> largest_inlier_component(const std::vector<std::size_t>& points,
                                                  const cloudseg::PointCloud& cloud, const cloudseg::KDTree& tree,
                                                  float cluster_radius) {
    // Membership and visited marks per point of the cloud: one byte each,
    // cheaper than hashing the hundreds of search results of every point.
    enum : uint8_t { kOutside = 0, kMember = 1, kVisited = 2 };
    std::vector<uint8_t> mark(cloud.points.size(), kOutside);
    for (std::size_t i : points) mark[i] = kMember;

    std::deque<std::size_t> queue;
    cloudseg::Neighbors found;
    std::vector<std::size_t> best;
    std::vector<std::size_t> component;

    for (std::size_t start : points) {
        if (mark[start] == kVisited) continue;
        mark[start] = kVisited;
        component.clear();
        queue.push_back(start);
        while (!queue.empty()) {
            const std::size_t q = queue.front();
            queue.pop_front();
            component.push_back(q);
            cloudseg::radius_search(tree, cloud.points[q].data(), cluster_radius, 0.0f, false, found);
            for (const auto& r : found) {
                const std::size_t idx = r.first;
                if (mark[idx] == kMember) {
                    mark[idx] = kVisited;
                    queue.push_back(idx);
                }
            }
        }
        // Strictly larger: of equal components the first found wins.
        if (component.size() > best.size()) best.swap(component);
    }
    return best;
}

}  // namespace tolmic
