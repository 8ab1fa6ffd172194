// The regions of a labelling: the distinct labels >= 0 in ascending order
// (a region's index is its position), the label-to-index map and each
// region's member points in ascending point order. Negative labels belong to
// no region.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace quendle {

struct RegionList {
    std::vector<int32_t> labels;
    std::unordered_map<int32_t, int32_t> index_of;
    std::vector<std::vector<uint64_t>> members;
};

RegionList build_region_list(const std::vector<int32_t>& labels);

}  // namespace quendle
