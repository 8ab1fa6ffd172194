// Binding-side array helpers: the (N,3) check on a converted NumPy array,
// the copies into a PointCloud and the conversion of provided normals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/array_check.hpp"
#include "common/normal_mode.hpp"
#include "common/point_cloud.hpp"

namespace cloudseg {

// The flags of every array argument: C order, any dtype NumPy casts, and
// aligned, so that NumPy copies a misaligned view (one made at an odd offset
// into a buffer, say) instead of handing over memory that typed pointers
// cannot read.
constexpr int kArgumentFlags = pybind11::array::c_style | pybind11::array::forcecast |
                               pybind11::detail::npy_api::NPY_ARRAY_ALIGNED_;

using FloatArray = pybind11::array_t<float, kArgumentFlags>;

// NumPy casts an array of Python objects item by item, and an item's
// conversion may run code that resizes or frees that very array while the
// cast reads it. Such an array is cast from a private copy instead: a plain
// array holding the same items, which no code of the caller's can reach.
// Any other argument is returned as it is.
inline pybind11::object with_own_object_items(pybind11::handle src) {
    namespace py = pybind11;
    auto& api = py::detail::npy_api::get();
    if (!api.PyArray_Check_(src.ptr()) || py::reinterpret_borrow<py::array>(src).dtype().kind() != 'O') {
        return py::reinterpret_borrow<py::object>(src);
    }
    constexpr int kEnsureCopy = 0x0020;  // NPY_ARRAY_ENSURECOPY
    // A plain ndarray even for a subclass, so no __array_finalize__ runs.
    PyObject* copy = api.PyArray_FromAny_(src.ptr(), py::dtype("O").release().ptr(), 0, 0,
                                          kEnsureCopy | py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_, nullptr);
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(copy);
}

inline void require_n_by_3(const pybind11::array& a, const char* name) {
    require_n_by_3(static_cast<std::ptrdiff_t>(a.ndim()), reinterpret_cast<const std::ptrdiff_t*>(a.shape()),
                   name);
}

// The (N,3) check, then the row limit of the caller's index type.
inline void require_n_by_3(const pybind11::array& a, const char* name, std::uint64_t max_rows) {
    require_n_by_3(a, name);
    require_rows_fit(static_cast<std::uint64_t>(a.shape(0)), max_rows, name);
}

// The (N,3) coords into `cloud.points`, refusing more rows than the
// caller's index type holds before anything is copied.
inline void load_points(const FloatArray& coords, PointCloud& cloud, std::uint64_t max_rows) {
    require_n_by_3(coords, "coords", max_rows);
    copy_rows(coords.data(), static_cast<std::size_t>(coords.shape(0)), cloud.points);
}

inline void load_normals(const FloatArray& normals, PointCloud& cloud) {
    require_n_by_3(normals, "normals");
    copy_rows(normals.data(), static_cast<std::size_t>(normals.shape(0)), cloud.normals);
}

// For provided normals: refuses None, converts with NumPy's forced cast (its
// own exception passes on), checks the shape and the row count, and copies
// the rows unchanged into `cloud.normals`.
inline void load_provided_normals(const pybind11::object& normals, std::size_t n_rows, PointCloud& cloud) {
    if (normals.is_none()) {
        throw std::runtime_error("normal_mode='use_provided' requires normals");
    }
    // The converting constructor keeps NumPy's exception (ensure() would
    // clear it and leave nothing to raise).
    FloatArray arr(with_own_object_items(normals));
    require_n_by_3(arr, "normals");
    if (static_cast<std::size_t>(arr.shape(0)) != n_rows) {
        throw std::runtime_error("normals must have the same number of rows as coords");
    }
    load_normals(arr, cloud);
}

}  // namespace cloudseg

namespace pybind11 {
namespace detail {

// The coordinate, normal and query arguments: the binding library's own
// conversion, but an object array is cast from its private copy.
template <>
struct type_caster<cloudseg::FloatArray> : pyobject_caster<cloudseg::FloatArray> {
    bool load(handle src, bool convert) {
        if (!convert && !cloudseg::FloatArray::check_(src)) return false;
        value = cloudseg::FloatArray::ensure(cloudseg::with_own_object_items(src));
        return static_cast<bool>(value);
    }
};

}  // namespace detail
}  // namespace pybind11
