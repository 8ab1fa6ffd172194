#include "tolmic/inlier_component.hpp"

#include <deque>
#include <unordered_set>

namespace tolmic {

std::vector<std::size_t> largest_inlier_component(const std::vector<std::size_t>& points,
                                                  const cloudseg::PointCloud& cloud, const cloudseg::KDTree& tree,
                                                  float cluster_radius) {
    const std::size_t buckets = 2 * points.size();
    const std::unordered_set<std::size_t> members(points.begin(), points.end(), buckets);
    std::unordered_set<std::size_t> visited(buckets);
    std::deque<std::size_t> queue;
    cloudseg::Neighbors found;
    std::vector<std::size_t> best;
    std::vector<std::size_t> component;

    for (std::size_t start : points) {
        if (!visited.insert(start).second) continue;
        component.clear();
        queue.push_back(start);
        while (!queue.empty()) {
            const std::size_t q = queue.front();
            queue.pop_front();
            component.push_back(q);
            const auto& x = cloud.points[q];
            cloudseg::radius_search(tree, x.data(), cluster_radius, 0.0f, false, found);
            for (const auto& r : found) {
                const std::size_t idx = r.first;
                if (members.count(idx) != 0 && visited.insert(idx).second) queue.push_back(idx);
            }
        }
        if (component.size() > best.size()) best.swap(component);
    }
    return best;
}

}  // namespace tolmic
