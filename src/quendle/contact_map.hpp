// Contact counts per unordered pair of region labels, kept in a hash map
// keyed by (a, b) with 0 <= a < b.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>

namespace quendle {

struct LabelPair {
    int32_t a;
    int32_t b;
    bool operator==(const LabelPair& o) const { return a == o.a && b == o.b; }
};

struct LabelPairHash {
    std::size_t operator()(const LabelPair& p) const {
        return static_cast<std::size_t>((static_cast<uint64_t>(p.a) << 32) +
                                        static_cast<uint64_t>(static_cast<uint32_t>(p.b)));
    }
};

using ContactMap = std::unordered_map<LabelPair, int32_t, LabelPairHash>;

// One more contact between two different labels >= 0, in either order. The
// count saturates at the largest int32 instead of wrapping around.
inline void add_contact(ContactMap& contacts, int32_t la, int32_t lb) {
    int32_t& count = contacts[LabelPair{std::min(la, lb), std::max(la, lb)}];
    if (count < std::numeric_limits<int32_t>::max()) ++count;
}

}  // namespace quendle
