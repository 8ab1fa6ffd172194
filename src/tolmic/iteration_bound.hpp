// The adaptive RANSAC iteration bound: how many samples make it unlikely
// (chance exp(log_p)) that no sample of three points was all-inlier, given
// the best support s among n active points.
#pragma once

#include <cstddef>

namespace tolmic {

// The largest size_t stands for "no bound". The caller caps the result.
std::size_t iteration_bound(std::size_t s, std::size_t n, double log_p);

}  // namespace tolmic
