// Shape check shared by every module: two dimensions, three columns.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace cloudseg {

inline void require_n_by_3(std::ptrdiff_t ndim, const std::ptrdiff_t* shape, const char* name) {
    if (ndim != 2 || shape[1] != 3) {
        throw std::runtime_error(std::string(name) + " must be a (N,3) float array");
    }
}

}  // namespace cloudseg
