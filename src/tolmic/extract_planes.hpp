// Sequential RANSAC plane extraction: one plane search after another over
// the points not yet taken, each best sample filtered to its largest
// connected part and refitted by least squares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/kdtree.hpp"
#include "common/point_cloud.hpp"
#include "tolmic/params.hpp"
#include "tolmic/progress.hpp"

namespace tolmic {

struct DetectedPlane {
    cloudseg::Vec3f centroid;
    cloudseg::Vec3f normal;  // unit length, unoriented
    float d;                 // normal . x + d = 0 on the plane
    std::vector<std::size_t> indices;  // in the order the connectivity search reached them
};

struct PlaneSearchResult {
    std::vector<int32_t> labels;  // plane index per point, -1 when unassigned
    std::vector<DetectedPlane> planes;
    bool cancelled = false;  // a report was answered with false
};

// `cloud` holds one normal per point and `tree` indexes it; `params.epsilon`
// is already floored. Reports go through `report`; a false answer stops the
// run and keeps what was extracted so far. A long run of rejected samples
// sends no report; `stop_requested` (when given) is read every
// kStopCheckInterval rejected samples, and true stops the run the same way.
constexpr std::size_t kStopCheckInterval = 4096;
PlaneSearchResult extract_planes(const cloudseg::PointCloud& cloud, const cloudseg::KDTree& tree,
                                 const TolmicParams& params, const ReportFn& report,
                                 const StopFn& stop_requested = StopFn());

}  // namespace tolmic
