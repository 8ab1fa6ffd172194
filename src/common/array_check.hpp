// Checks shared by every module: the (N,3) shape, and the row count that
// the index types can hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace cloudseg {

inline void require_n_by_3(std::ptrdiff_t ndim, const std::ptrdiff_t* shape, const char* name) {
    if (ndim != 2 || shape[1] != 3) {
        throw std::runtime_error(std::string(name) + " must be a (N,3) float array");
    }
}

// Labels and member lists are int32; KD-tree and voxel-map rows uint32.
constexpr std::uint64_t kMaxLabelledRows = (std::uint64_t{1} << 31) - 1;
constexpr std::uint64_t kMaxIndexedRows = (std::uint64_t{1} << 32) - 1;

// Refuses an array of more than `max_rows` rows before any work starts: its
// row numbers would not fit the index type.
inline void require_rows_fit(std::uint64_t n_rows, std::uint64_t max_rows, const char* name) {
    if (n_rows > max_rows) {
        throw std::runtime_error(std::string(name) + " has " + std::to_string(n_rows) + " rows; at most " +
                                 std::to_string(max_rows) + " are supported");
    }
}

}  // namespace cloudseg
