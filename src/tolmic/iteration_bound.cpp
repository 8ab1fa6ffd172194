#include "tolmic/iteration_bound.hpp"

#include <cmath>
#include <limits>

namespace tolmic {

std::size_t iteration_bound(std::size_t s, std::size_t n, double log_p) {
    constexpr std::size_t kNoBound = std::numeric_limits<std::size_t>::max();
    if (s < 3 || s > n) return kNoBound;
    const double w = static_cast<double>(s) / static_cast<double>(n);
    const double q = (w * w) * w;
    if (q <= 0.0) return kNoBound;
    if (q >= 1.0) return 1;
    const double l = std::log1p(-q);
    if (!(std::isfinite(l) && l < 0.0)) return kNoBound;
    const double k = log_p / l;
    if (std::isnan(k) || std::isinf(k) || k < 1.0) return 1;
    const double c = std::ceil(k);
    // A support tiny against a huge active count can ask for more
    // iterations than a size_t holds: saturate instead of overflowing.
    if (c >= static_cast<double>(kNoBound)) return kNoBound;
    return static_cast<std::size_t>(c);
}

}  // namespace tolmic
