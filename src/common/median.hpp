// Median by selection over float32 values. NaNs order after every number,
// so the selection is well defined for any input.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace cloudseg {

inline bool ascending_nan_last(float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// n = 0 gives 0; odd n the middle value; even n the mean of the two middle
// values, (v[n/2] + v[n/2 - 1]) * 0.5 in float32. Reorders `v`.
inline float median_of(std::vector<float>& v) {
    const std::size_t n = v.size();
    if (n == 0) return 0.0f;
    auto mid = v.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(v.begin(), mid, v.end(), ascending_nan_last);
    const float upper = *mid;
    if (n % 2 == 1) return upper;
    const float lower = *std::max_element(v.begin(), mid, ascending_nan_last);
    return (upper + lower) * 0.5f;
}

}  // namespace cloudseg
