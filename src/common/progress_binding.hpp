// Registers the six methods shared by every progress class. A module calls
// this on its own module-local class and then adds its own methods after
// `total`. `T` derives from ProgressHead and provides `reset(int64_t)`, which
// resets the head and then the module's own fields. The class refuses
// pickling and a second __init__ (class_guards.hpp).
#pragma once

#include <cstdint>
#include <memory>

#include <pybind11/pybind11.h>

#include "common/class_guards.hpp"

namespace cloudseg {

template <typename T>
pybind11::class_<T, std::unique_ptr<T>> bind_progress_head(pybind11::module_& m, const char* name) {
    namespace py = pybind11;
    py::class_<T, std::unique_ptr<T>> cls(m, name, py::module_local(), py::metaclass(bound_class_type(m)));
    cls.def(py::init<>())
        .def("reset", [](T& self, int64_t total) { self.reset(total); }, py::arg("total"))
        .def("request_cancel", [](T& self) { self.request_cancel(); })
        .def("cancelled", [](const T& self) { return self.cancelled(); })
        .def("done", [](const T& self) { return self.done(); })
        .def("total", [](const T& self) { return self.total(); });
    guard_bound_class(cls);
    return cls;
}

}  // namespace cloudseg
