// Python binding of the subsampling module.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/py_arrays.hpp"
#include "subsampling/subsample.hpp"

namespace py = pybind11;

namespace subsampling {
namespace {

// Checks that coords is an n-by-3 array within the row cap while the lock is still held, then
// returns one bool per row, true for each row that is kept.
py::array_t<bool> spatial_subsample_mask(const cloudseg::FloatArray& coords, float min_distance) {
    cloudseg::require_n_by_3(coords, "coords", cloudseg::kMaxIndexedRows);
    const auto n = static_cast<std::size_t>(coords.shape(0));
    const float* data = coords.data();
    std::vector<uint8_t> keep;
    {
        // min_distance is checked in here, with the lock released.
        py::gil_scoped_release release;
        // A non-positive or NaN min_distance throws std::runtime_error here. The guard takes the
        // lock back as the exception leaves the block, and pybind11 raises it in Python as
        // RuntimeError.
        greedy_subsample(data, n, min_distance, keep);
    }
    py::array_t<bool> mask(static_cast<py::ssize_t>(n));
    bool* out = mask.mutable_data();
    // keep holds n bytes of 0 or 1, which are widened one by one into the numpy bool array.
    for (std::size_t i = 0; i < n; ++i) out[i] = keep[i] != 0;
    return mask;
}

void define_subsampling_module(py::module_& m) {
    m.doc() = "Spatial subsampling utilities";
    m.def("spatial_subsample_mask", &spatial_subsample_mask, py::arg("coords"), py::arg("min_distance"));
}

}  // namespace
}  // namespace subsampling

PYBIND11_MODULE(subsampling, m, py::multiple_interpreters::not_supported()) {
    subsampling::define_subsampling_module(m);
}
