// The seeded uniform integer draw used wherever a seeded result must repeat
// across platforms and standard libraries: a value in [0, n - 1] is the low
// w bits of one 32-bit Mersenne Twister output, w being the bit length of
// n - 1; an output giving n or more is discarded and the next one taken.
#pragma once

#include <cstdint>
#include <random>

namespace cloudseg {

// n must be at least 1 and at most 2^32.
inline uint32_t uniform_draw(std::mt19937& gen, uint64_t n) {
    const uint64_t top = n - 1;
    uint32_t mask = 0;
    while (mask < top) mask = (mask << 1) | 1u;
    for (;;) {
        const uint32_t v = static_cast<uint32_t>(gen()) & mask;
        if (v <= top) return v;
    }
}

}  // namespace cloudseg
