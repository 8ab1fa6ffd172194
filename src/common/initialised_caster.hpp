// The caster of the modules' own classes. It takes only instances of the
// class (or of a Python subclass) whose __init__ has run.
// `Cls.__new__(Cls)` makes an instance with a null value pointer and no
// holder; the binding library's caster would then allocate raw storage on
// first use and hand it out as the object, so every method and every
// function taking the object would read uninitialised memory. This caster
// raises TypeError first.
//
// Use: CLOUDSEG_REQUIRE_INITIALISED(ns::Type) at global scope in the binding
// file, after the type's header and before the class is bound.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace cloudseg {

// True when `src` is an instance of the bound class `type` (or of a Python
// subclass of it).
inline bool is_instance_of(pybind11::handle src, const pybind11::detail::type_info* type) {
    return type != nullptr && src && PyObject_TypeCheck(src.ptr(), type->type);
}

// For such an instance: true when its holder is constructed, that is, when
// an __init__ of it has run to the end.
inline bool holder_constructed(pybind11::handle src, const pybind11::detail::type_info* type) {
    namespace py = pybind11;
    auto* inst = reinterpret_cast<py::detail::instance*>(src.ptr());
    const py::detail::value_and_holder vh = inst->get_value_and_holder(type, false);
    return vh && vh.holder_constructed();
}

// Throws TypeError when `src` is an instance of the bound class `type` (or of
// a Python subclass of it) whose holder was never constructed. None and
// objects of other types pass: the binding's own checks handle them.
inline void require_initialised(pybind11::handle src, const pybind11::detail::type_info* type) {
    namespace py = pybind11;
    if (!is_instance_of(src, type) || holder_constructed(src, type)) return;
    throw py::type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                         " object is not initialised: its __init__ was never called");
}

// Takes only an instance of the class itself or of a Python subclass (None
// goes on to the binding's own handling, where an argument accepts it).
// Anything else is refused by type, before the binding library would try
// its cross-module pointer protocol: that asks the object for a raw pointer
// (running the caller's attribute lookup) and keeps nothing alive, so a
// proxy forwarding to a temporary object would lead the call into freed
// memory.
template <typename T>
class InitialisedCaster : public pybind11::detail::type_caster_base<T> {
public:
    bool load(pybind11::handle src, bool convert) {
        if (!src.is_none() && !is_instance_of(src, this->typeinfo)) return false;
        require_initialised(src, this->typeinfo);
        return pybind11::detail::type_caster_base<T>::load(src, convert);
    }
};

}  // namespace cloudseg

#define CLOUDSEG_REQUIRE_INITIALISED(T)                                   \
    namespace pybind11 {                                                  \
    namespace detail {                                                    \
    template <>                                                           \
    class type_caster<T> : public ::cloudseg::InitialisedCaster<T> {};    \
    }                                                                     \
    }
