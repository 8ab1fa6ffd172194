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

// For such an instance: the value-and-holder of `type` in it, or one whose
// `inst` is null when the object holds no slot for `type`. That happens when
// the class's bases were changed after the object was made: the interpreter
// then counts it an instance of a class whose native object it never had.
// An object made with a single slot has only slot 0; the lookup would
// hand out that one again for any later type of its class's bases.
inline pybind11::detail::value_and_holder slot_of(pybind11::handle src, const pybind11::detail::type_info* type) {
    auto* inst = reinterpret_cast<pybind11::detail::instance*>(src.ptr());
    pybind11::detail::value_and_holder vh = inst->get_value_and_holder(type, false);
    if (vh.inst != nullptr && inst->simple_layout && vh.index != 0) return {};
    return vh;
}

// True when the slot was found and its holder is constructed, that is, when
// an __init__ of it has run to the end.
inline bool holder_constructed(const pybind11::detail::value_and_holder& vh) {
    return vh.inst != nullptr && vh && vh.holder_constructed();
}

// Throws TypeError when `src`, an instance of the bound class `type` (or of
// a Python subclass of it) with a slot for it, was never initialised.
inline void require_initialised(pybind11::handle src, const pybind11::detail::value_and_holder& vh) {
    namespace py = pybind11;
    if (holder_constructed(vh)) return;
    throw py::type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                         " object is not initialised: its __init__ was never called");
}

// Takes only an instance of the class itself or of a Python subclass that
// holds the class's native object (None goes on to the binding's own
// handling, where an argument accepts it). Anything else is refused by type,
// before the binding library would try its cross-module pointer protocol:
// that asks the object for a raw pointer (running the caller's attribute
// lookup) and keeps nothing alive, so a proxy forwarding to a temporary
// object would lead the call into freed memory.
template <typename T>
class InitialisedCaster : public pybind11::detail::type_caster_base<T> {
public:
    bool load(pybind11::handle src, bool convert) {
        if (!src.is_none()) {
            if (!is_instance_of(src, this->typeinfo)) return false;
            const pybind11::detail::value_and_holder vh = slot_of(src, this->typeinfo);
            if (vh.inst == nullptr) return false;
            require_initialised(src, vh);
        }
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
