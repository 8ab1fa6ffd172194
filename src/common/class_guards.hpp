// What every bound class refuses. Its objects hold native state (a cloud and
// its tree, counters shared with a running computation) that has no pickled
// form, so pickling and copying raise TypeError. Without this, the
// interpreter's fallback for pickle protocols 0 and 1 (and `__reduce__`)
// tries to create an instance of the binding library's base type, which
// aborts the process.
//
// Use: guard_bound_class(cls) once the class and its __init__ are defined.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace cloudseg {

// `__reduce_ex__`, `__reduce__` and `__getstate__` raise TypeError "cannot
// pickle '<type>' object", the interpreter's own message; `copy.copy` and
// `copy.deepcopy` reach `__reduce_ex__` and raise the same.
template <typename Cls>
void refuse_pickling(Cls& cls) {
    namespace py = pybind11;
    const auto refuse = [](py::handle self, const py::args&) -> py::object {
        throw py::type_error("cannot pickle '" + std::string(Py_TYPE(self.ptr())->tp_name) + "' object");
    };
    cls.def("__reduce_ex__", refuse);
    cls.def("__reduce__", refuse);
    cls.def("__getstate__", refuse);
}

template <typename Cls>
void guard_bound_class(Cls& cls) {
    refuse_pickling(cls);
}

}  // namespace cloudseg
