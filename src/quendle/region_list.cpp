/*
 * Builds the region list in two passes over the labels. The first gathers the distinct
 * non-negative labels, sorts them and maps each label to its position. The second appends every
 * labelled point's index to its region's list, so member lists come out in ascending order.
 */
#include "quendle/region_list.hpp"

#include <algorithm>
#include <cstddef>
#include <unordered_set>

namespace quendle {

RegionList build_region_list(const std::vector<int32_t>& labels) {
    RegionList out;
    std::unordered_set<int32_t> seen;
    bool have_prev = false;
    int32_t prev = 0;
    for (int32_t l : labels) {
        if (l < 0) continue;
        if (have_prev && l == prev) continue;  // runs of one label are common
        have_prev = true;
        prev = l;
        if (seen.insert(l).second) out.labels.push_back(l);
    }
    std::sort(out.labels.begin(), out.labels.end());

    out.index_of.reserve(out.labels.size());
    for (std::size_t k = 0; k < out.labels.size(); ++k) {
        out.index_of.emplace(out.labels[k], static_cast<int32_t>(k));
    }

    out.members.resize(out.labels.size());
    // No non-negative label can equal -1, so the first labelled point always triggers a map
    // lookup.
    int32_t last_label = -1;
    std::size_t last_index = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const int32_t l = labels[i];
        if (l < 0) continue;
        if (l != last_label) {
            last_label = l;
            last_index = static_cast<std::size_t>(out.index_of.at(l));
        }
        out.members[last_index].push_back(i);
    }
    return out;
}

}  // namespace quendle
