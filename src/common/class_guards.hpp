// What every bound class refuses.
// - Pickling and copying: its objects hold native state (a cloud and its
//   tree, counters shared with a running computation) that has no pickled
//   form. Without the refusal, the interpreter's fallback for pickle
//   protocols 0 and 1 (and `__reduce__`) tries to create an instance of the
//   binding library's base type, which aborts the process. A Python
//   subclass that says how to reduce itself is reduced its own way.
// - A second __init__: the binding library ignores it silently, so a caller
//   who re-initialises an object would go on with the old state unawares.
// - A change of `__class__` to a class that binds another native type.
//
// Use: guard_bound_class(cls) once the class and its __init__ are defined.
#pragma once

#include <string>
#include <unordered_map>

#include <pybind11/pybind11.h>

#include "common/initialised_caster.hpp"

namespace cloudseg {

namespace detail {

// Whether a Python subclass of `cls` defines `name` anew for `self`: the
// first class of its method resolution order that defines it is not `cls`,
// and what it defines is not the interpreter's own (whose fallback aborts).
inline bool redefined(pybind11::handle self, const char* name, pybind11::handle cls) {
    namespace py = pybind11;
    const py::tuple mro = py::type::handle_of(self).attr("__mro__");
    for (const py::handle c : mro) {
        const py::object dict = c.attr("__dict__");
        if (!dict.contains(name)) continue;
        if (c.is(cls)) return false;
        const py::object own = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
        return !dict[name].is(own.attr("__dict__")[name]);
    }
    return false;
}

// The result of the special method `name` of `self`'s type, as the
// interpreter calls it, or a null object when the type has none.
inline pybind11::object call_special(pybind11::handle self, const char* name) {
    namespace py = pybind11;
    const py::handle type = py::type::handle_of(self);
    if (!py::hasattr(type, name)) return py::object();
    return type.attr(name)(self);
}

// What the interpreter's own reduction of protocol 2 gives: the object's
// class called through copyreg's `__newobj__` (or `__newobj_ex__`) with the
// arguments of `__getnewargs_ex__` or `__getnewargs__`, and the state of
// its `__getstate__`. Used for every protocol: the interpreter's route for
// protocols 0 and 1 would create an instance of the binding library's base
// type, which aborts the process.
inline pybind11::object reduce_with_state(pybind11::handle self) {
    namespace py = pybind11;
    const py::module_ copyreg = py::module_::import("copyreg");
    const py::handle cls = py::type::handle_of(self);
    py::tuple args;
    py::dict kwargs;
    if (const py::object both = call_special(self, "__getnewargs_ex__")) {
        if (!py::isinstance<py::tuple>(both) || py::len(both) != 2) {
            throw py::type_error("__getnewargs_ex__ should return a tuple of length 2");
        }
        if (!py::isinstance<py::tuple>(both[py::int_(0)]) || !py::isinstance<py::dict>(both[py::int_(1)])) {
            throw py::type_error("__getnewargs_ex__ should return a tuple of a tuple and a dict");
        }
        args = both[py::int_(0)];
        kwargs = both[py::int_(1)];
    } else if (const py::object given = call_special(self, "__getnewargs__")) {
        if (!py::isinstance<py::tuple>(given)) throw py::type_error("__getnewargs__ should return a tuple");
        args = given;
    }
    const py::object state = self.attr("__getstate__")();
    if (kwargs.size() > 0) {
        return py::make_tuple(copyreg.attr("__newobj_ex__"), py::make_tuple(cls, args, kwargs), state);
    }
    py::list newargs;
    newargs.append(cls);
    for (const py::handle a : args) newargs.append(a);
    return py::make_tuple(copyreg.attr("__newobj__"), py::tuple(newargs), state);
}

[[noreturn]] inline void refuse_pickle(pybind11::handle self) {
    throw pybind11::type_error("cannot pickle '" + std::string(Py_TYPE(self.ptr())->tp_name) + "' object");
}

}  // namespace detail

// `__reduce_ex__`, `__reduce__` and `__getstate__` raise TypeError "cannot
// pickle '<type>' object", the interpreter's own message; `copy.copy` and
// `copy.deepcopy` reach `__reduce_ex__` and raise the same. A Python
// subclass that defines its own `__reduce__` or `__getstate__` is reduced by
// it, as the interpreter's protocol does (one that defines `__reduce_ex__`
// is reached before these).
template <typename Cls>
void refuse_pickling(Cls& cls) {
    namespace py = pybind11;
    const py::handle bound = cls;  // the class lives as long as the process
    cls.def("__reduce_ex__", [bound](py::handle self, const py::args&) -> py::object {
        if (detail::redefined(self, "__reduce__", bound)) return self.attr("__reduce__")();
        if (detail::redefined(self, "__getstate__", bound)) return detail::reduce_with_state(self);
        detail::refuse_pickle(self);
    });
    cls.def("__reduce__", [bound](py::handle self, const py::args&) -> py::object {
        if (detail::redefined(self, "__getstate__", bound)) return detail::reduce_with_state(self);
        detail::refuse_pickle(self);
    });
    cls.def("__getstate__", [](py::handle self, const py::args&) -> py::object { detail::refuse_pickle(self); });
}

namespace detail {

// A guarded class's own __init__ and its binding record. Made once per class
// at import and kept for the life of the process, as the class is.
struct GuardedInit {
    PyMethodDef def{};
    std::string doc;
    PyObject* original = nullptr;
    const pybind11::detail::type_info* type = nullptr;
};

inline std::unordered_map<PyTypeObject*, GuardedInit*>& guarded_inits() {
    static std::unordered_map<PyTypeObject*, GuardedInit*> inits;
    return inits;
}

// The replacement __init__ (bound to its class; `args` starts with the
// object): refuses an object whose holder is constructed, else calls the
// class's own __init__ with the same arguments. The binding library's check
// for the object's type and its argument errors stay its own.
inline PyObject* init_once(PyObject* cls, PyObject* args, PyObject* kwargs) {
    const auto found = guarded_inits().find(reinterpret_cast<PyTypeObject*>(cls));
    if (found == guarded_inits().end()) {
        PyErr_SetString(PyExc_SystemError, "__init__ of an unguarded class");
        return nullptr;
    }
    const GuardedInit& init = *found->second;
    if (PyTuple_GET_SIZE(args) > 0) {
        PyObject* self = PyTuple_GET_ITEM(args, 0);
        if (is_instance_of(self, init.type) && holder_constructed(self, init.type)) {
            PyErr_Format(PyExc_TypeError, "%s object is already initialised", Py_TYPE(self)->tp_name);
            return nullptr;
        }
    }
    return PyObject_Call(init.original, args, kwargs);
}

}  // namespace detail

// Replaces the class's __init__ by one that raises TypeError "<type> object
// is already initialised" on an object whose __init__ has run, leaving the
// object unchanged. The replacement has the same name and docstring; an
// object made by __new__ alone, or whose __init__ raised, may still be
// initialised.
template <typename Cls>
void refuse_second_init(Cls& cls) {
    namespace py = pybind11;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    auto* init = new detail::GuardedInit;
    const py::object original = cls.attr("__init__");
    init->original = original.inc_ref().ptr();
    init->type = py::detail::get_type_info(type);
    const py::object doc = original.attr("__doc__");
    init->def.ml_name = "__init__";
    init->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::init_once));
    init->def.ml_flags = METH_VARARGS | METH_KEYWORDS;
    if (!doc.is_none()) {
        init->doc = py::str(doc).cast<std::string>();
        init->def.ml_doc = init->doc.c_str();
    }
    detail::guarded_inits()[type] = init;
    const py::object function =
        py::reinterpret_steal<py::object>(PyCFunction_NewEx(&init->def, cls.ptr(), cls.attr("__module__").ptr()));
    if (!function) throw py::error_already_set();
    const py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
    if (!method) throw py::error_already_set();
    cls.attr("__init__") = method;
}

namespace detail {

// The interpreter's own `__class__` descriptor.
inline pybind11::object object_class() {
    return pybind11::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)).attr("__dict__")["__class__"];
}

// The interpreter lets `obj.__class__ = Other` through between any two bound
// classes, whose instances all have one layout; the object would then be
// read, and finally destroyed, as the other class's native object. The
// assignment is allowed only where both classes bind the same native types,
// as between a class and its Python subclasses; otherwise it is undone and
// refused with the interpreter's own message for a layout that differs.
inline void set_class(pybind11::handle self, pybind11::handle to) {
    namespace py = pybind11;
    const py::object assign = object_class().attr("__set__");
    const py::object from = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
    assign(self, to);  // the interpreter's own checks and messages first
    auto* from_type = reinterpret_cast<PyTypeObject*>(from.ptr());
    auto* to_type = Py_TYPE(self.ptr());
    if (py::detail::all_type_info(from_type) != py::detail::all_type_info(to_type)) {
        assign(self, from);  // the interpreter takes the way back as it took the way there
        throw py::type_error(std::string("__class__ assignment: '") + to_type->tp_name +
                             "' object layout differs from '" + from_type->tp_name + "'");
    }
}

}  // namespace detail

// Gives the class a `__class__` that reads and deletes as the interpreter's
// own and refuses a change to a class that binds other native types.
template <typename Cls>
void refuse_class_change(Cls& cls) {
    namespace py = pybind11;
    const py::cpp_function get([](py::handle self) { return py::type::handle_of(self); });
    const py::cpp_function set([](py::handle self, py::handle to) { detail::set_class(self, to); });
    const py::cpp_function del([](py::handle self) { detail::object_class().attr("__delete__")(self); });
    const py::object property = py::module_::import("builtins").attr("property")(get, set, del);
    // Put into the class's own dictionary: assigning the attribute on the
    // class would set the class object's own type instead.
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (PyDict_SetItemString(type->tp_dict, "__class__", property.ptr()) != 0) throw py::error_already_set();
    PyType_Modified(type);
}

template <typename Cls>
void guard_bound_class(Cls& cls) {
    refuse_pickling(cls);
    refuse_second_init(cls);
    refuse_class_change(cls);
}

}  // namespace cloudseg
