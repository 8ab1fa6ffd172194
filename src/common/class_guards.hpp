// What every bound class refuses.
// - Pickling and copying: its objects hold native state (a cloud and its
//   tree, counters shared with a running computation) that has no pickled
//   form. A Python subclass that says how to reduce itself is reduced its own
//   way; a guard it stores under another guard's name counts as the bound
//   class's own, and a guard reached again for an object it is reducing
//   refuses.
// - A second __init__: the binding library ignores it silently, so a caller
//   who re-initialises an object would go on with the old state unawares.
//   One entered while the object's __init__ is running (from caller code it
//   runs, or from another thread while it has released the interpreter
//   lock) would construct the object twice; one for an object of two native
//   types would construct it as one of them.
// - A change of `__class__` or `__bases__` that would make an object pass for
//   another class's object. The module's metaclass is immutable and final, so
//   its order of bases, which refuses two native types in one class, stays.
// - An instance of the binding library's common base, or of a class that
//   derives from it and from no bound class: creating one aborts the process.
//   The base is immutable and takes no Python subclasses; the binding
//   library's metaclass is immutable.
//
// Use: make the class with py::metaclass(bound_class_type(m)), then call
// guard_bound_class(cls) once the class and its __init__ are defined.
#pragma once

#include <algorithm>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <pybind11/pybind11.h>

#include "common/initialised_caster.hpp"

namespace cloudseg {

// The `self` of a method that reads no native state and takes any object
// but None, which the binding refuses as `self` of every other method.
struct NotNone {
    pybind11::handle object;
};

}  // namespace cloudseg

namespace pybind11 {
namespace detail {
template <>
struct type_caster<::cloudseg::NotNone> {
    PYBIND11_TYPE_CASTER(::cloudseg::NotNone, const_name("object"));
    bool load(handle src, bool) {
        if (!src || src.is_none()) return false;
        value.object = src;
        return true;
    }
    static handle cast(const ::cloudseg::NotNone& src, return_value_policy, handle) {
        return src.object.inc_ref();
    }
};
}  // namespace detail
}  // namespace pybind11

namespace cloudseg {

namespace detail {

// The pickling guards of every bound class of the process, shared by the
// modules: a guard of one module's class stored on a subclass of another's
// would otherwise count as that subclass's own method there.
inline std::unordered_set<PyObject*>& pickling_guards() {
    return pybind11::get_or_create_shared_data<std::unordered_set<PyObject*>>("cloudseg_pickling_guards");
}

// Whether a Python subclass of `cls` defines `name` anew for `self`: the
// first class of its method resolution order that defines it is not `cls`,
// and what it defines is neither the interpreter's own (whose fallback
// cannot reduce these objects) nor a pickling guard (each would call the
// other without end).
inline bool redefined(pybind11::handle self, const char* name, pybind11::handle cls) {
    namespace py = pybind11;
    const py::tuple mro = py::type::handle_of(self).attr("__mro__");
    for (const py::handle c : mro) {
        const py::object dict = c.attr("__dict__");
        if (!dict.contains(name)) continue;
        if (c.is(cls)) return false;
        const py::object value = dict[name];
        PyObject* function = value.ptr();
        if (PyInstanceMethod_Check(function)) function = PyInstanceMethod_GET_FUNCTION(function);
        if (pickling_guards().count(function) != 0) return false;
        const py::object own = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
        return !value.is(own.attr("__dict__")[name]);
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
// type, which is refused.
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

// Marks a guard as running for an object on a thread while it calls the
// subclass's own reduction. A guard entered again for the same object, on
// the way down from itself, is in a cycle (a guard wrapped, by
// functools.partialmethod for instance, and stored under another guard's
// name): it refuses instead of recursing until the stack runs out.
class GuardRunning {
public:
    GuardRunning(const char* guard, pybind11::handle self) : key_(PyThreadState_Get(), guard, self.ptr()) {
        auto& keys = running();
        if (std::find(keys.begin(), keys.end(), key_) != keys.end()) refuse_pickle(self);
        keys.push_back(key_);
    }
    ~GuardRunning() {
        auto& keys = running();
        keys.erase(std::find(keys.begin(), keys.end(), key_));
    }
    GuardRunning(const GuardRunning&) = delete;
    GuardRunning& operator=(const GuardRunning&) = delete;

private:
    using Key = std::tuple<PyThreadState*, const char*, PyObject*>;
    // Guards run with the interpreter lock held, which also guards this list.
    // Threads interleave in it, so each guard removes its own entry.
    static std::vector<Key>& running() {
        static std::vector<Key> keys;
        return keys;
    }
    Key key_;
};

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
    cls.def("__reduce_ex__", [bound](NotNone self_arg, const py::args&) -> py::object {
        const py::handle self = self_arg.object;
        const detail::GuardRunning running("__reduce_ex__", self);
        if (detail::redefined(self, "__reduce__", bound)) return self.attr("__reduce__")();
        if (detail::redefined(self, "__getstate__", bound)) return detail::reduce_with_state(self);
        detail::refuse_pickle(self);
    });
    cls.def("__reduce__", [bound](NotNone self_arg, const py::args&) -> py::object {
        const py::handle self = self_arg.object;
        const detail::GuardRunning running("__reduce__", self);
        if (detail::redefined(self, "__getstate__", bound)) return detail::reduce_with_state(self);
        detail::refuse_pickle(self);
    });
    cls.def("__getstate__",
            [](NotNone self, const py::args&) -> py::object { detail::refuse_pickle(self.object); });
    for (const char* name : {"__reduce_ex__", "__reduce__", "__getstate__"}) {
        PyObject* guard = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, name);
        if (guard == nullptr || !PyInstanceMethod_Check(guard)) throw std::logic_error(std::string("unexpected ") + name);
        // Held for the life of the process, so that no other object takes its address.
        PyObject* function = PyInstanceMethod_GET_FUNCTION(guard);
        if (detail::pickling_guards().insert(function).second) Py_INCREF(function);
    }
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

// The objects whose __init__ is running, shared by the modules: a few at
// most, so a list, which allocates nothing once it has grown. Entries are
// added and removed with the interpreter lock held, which guards the list.
inline std::vector<PyObject*>& initialising() {
    static std::vector<PyObject*>& objects =
        pybind11::get_or_create_shared_data<std::vector<PyObject*>>("cloudseg_initialising");
    return objects;
}

inline bool is_initialising(PyObject* self) {
    const auto& objects = initialising();
    return std::find(objects.begin(), objects.end(), self) != objects.end();
}

// The refusal of a class `cls` whose bases hold the native types `first`
// and `second`: an object of it would pass for either.
[[noreturn]] inline void refuse_two_natives(PyTypeObject* cls, const PyTypeObject* first,
                                            const PyTypeObject* second) {
    throw pybind11::type_error(std::string("'") + cls->tp_name + "' cannot derive from both '" + first->tp_name +
                               "' and '" + second->tp_name + "': each holds a native object of its own");
}

// Sets the refusal above as the error when the class of `self` holds more
// than one native type of the binding library; returns whether it did.
inline bool holds_two_natives(PyObject* self) {
    try {
        const auto& natives = pybind11::detail::all_type_info(Py_TYPE(self));
        if (natives.size() > 1) refuse_two_natives(Py_TYPE(self), natives[0]->type, natives[1]->type);
    } catch (pybind11::error_already_set& e) {
        e.restore();
        return true;
    } catch (const pybind11::builtin_exception& e) {
        e.set_error();
        return true;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return true;
    }
    return false;
}

// Marks `self` as being initialised for as long as it lives.
class Initialising {
public:
    explicit Initialising(PyObject* self) : self_(self) { initialising().push_back(self_); }
    ~Initialising() {
        auto& objects = initialising();
        objects.erase(std::find(objects.begin(), objects.end(), self_));
    }
    Initialising(const Initialising&) = delete;
    Initialising& operator=(const Initialising&) = delete;

private:
    PyObject* self_;
};

// The replacement __init__ (bound to its class; `args` starts with the
// object): refuses an object whose class holds two native types, whose
// holder is constructed or whose __init__ is running, else calls the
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
        if (is_instance_of(self, init.type)) {
            // The bound class itself holds one; a class derived from it may hold more.
            if (Py_TYPE(self) != init.type->type && holds_two_natives(self)) return nullptr;
            const pybind11::detail::value_and_holder vh = slot_of(self, init.type);
            if (vh.inst == nullptr) {  // no slot for the class: the binding's refusal of such a self
                PyErr_SetString(PyExc_TypeError, "__init__(self, ...) called with invalid or missing `self` argument");
                return nullptr;
            }
            if (holder_constructed(vh)) {
                PyErr_Format(PyExc_TypeError, "%s object is already initialised", Py_TYPE(self)->tp_name);
                return nullptr;
            }
            if (is_initialising(self)) {
                PyErr_Format(PyExc_TypeError, "%s object is already being initialised", Py_TYPE(self)->tp_name);
                return nullptr;
            }
            // `args` holds the object until the call returns, so no other
            // object takes its address meanwhile.
            const Initialising running(self);
            return PyObject_Call(init.original, args, kwargs);
        }
    }
    return PyObject_Call(init.original, args, kwargs);
}

}  // namespace detail

// Replaces the class's __init__ by one that raises TypeError "<type> object
// is already initialised" on an object whose __init__ has run, and "<type>
// object is already being initialised" on one whose __init__ is running,
// leaving the object unchanged. The replacement has the same name and
// docstring; an object made by __new__ alone, or whose __init__ raised, may
// still be initialised.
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

// A deallocator of one bound class's own, which frees as the one it replaces.
// Each class gets its own function (one per native type, and each refers to
// its own saved pointer, so no two can be folded into one).
template <typename T>
struct OwnFree {
    static inline freefunc original = nullptr;
    static void free(void* self) { original(self); }
};

inline std::unordered_map<freefunc, PyTypeObject*>& own_frees() {
    static std::unordered_map<freefunc, PyTypeObject*> frees;
    return frees;
}

}  // namespace detail

// Gives the class a deallocator of its own. The interpreter moves an object
// to another class (`__class__`, by any route) or a class to other bases
// (`__bases__`) only where the two deallocators are the same, and otherwise
// refuses with TypeError "... deallocator differs from ...". Without it, all
// bound classes share one, and their instances one layout, so an object of
// one could pass for another class's object and be read, and finally
// destroyed, as that. Python subclasses get the interpreter's own
// deallocator, so an object moves between subclasses of one class as before.
template <typename Cls>
void own_deallocator(Cls& cls) {
    using Free = detail::OwnFree<typename Cls::type>;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (Free::original != nullptr || !detail::own_frees().emplace(&Free::free, type).second) {
        throw std::logic_error(std::string("two bound classes share a deallocator: ") + type->tp_name);
    }
    Free::original = type->tp_free;
    type->tp_free = &Free::free;
    PyType_Modified(type);
}

namespace detail {

// The deallocator the interpreter gives every class made in Python.
inline destructor python_class_dealloc() {
    namespace py = pybind11;
    static const destructor dealloc = [] {
        const py::object made = py::handle(reinterpret_cast<PyObject*>(&PyType_Type))("_", py::tuple(), py::dict());
        return reinterpret_cast<PyTypeObject*>(made.ptr())->tp_dealloc;
    }();
    return dealloc;
}

// `mro()` of the metaclass of the bound classes, which the interpreter calls
// whenever it orders a class's bases: when a class is made and when its
// `__bases__`, or those of a class it derives from, are set. It gives the
// interpreter's own order, and refuses one that puts two native types (other
// than the binding library's common base) into one class: an object made as
// one of them would pass for the other. Classes made in Python, mixins among
// them, are not native, nor are native types whose objects hold nothing
// beyond a plain object's (such as `typing.Generic`). A bound class that
// derives from another bound class would count twice: none of ours does.
inline pybind11::object ordered_bases(pybind11::handle cls) {
    namespace py = pybind11;
    const py::object order = py::handle(reinterpret_cast<PyObject*>(&PyType_Type)).attr("mro")(cls);
    auto* common = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    const PyTypeObject* native = nullptr;
    for (const py::handle base : order) {
        auto* type = reinterpret_cast<PyTypeObject*>(base.ptr());
        if (type == &PyBaseObject_Type || type == common || type->tp_dealloc == python_class_dealloc()) continue;
        if (!PyType_IsSubtype(type, common) && type->tp_basicsize == PyBaseObject_Type.tp_basicsize &&
            type->tp_itemsize == 0) {
            continue;
        }
        if (native != nullptr) refuse_two_natives(reinterpret_cast<PyTypeObject*>(cls.ptr()), native, type);
        native = type;
    }
    return order;
}

// The creation of an instance of the binding library's common base, or of
// a class that derives from it and from no bound class, as the interpreter's
// pickling of protocols 0 and 1 does: the binding library's allocation finds
// no native type to make room for and ends the process. It is refused with
// the interpreter's TypeError for a class that cannot be instantiated; every
// other class is created as before.
struct CommonBaseNew {
    static inline newfunc original = nullptr;
    static PyObject* create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        try {
            if (pybind11::detail::all_type_info(type).empty()) {
                PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
                return nullptr;
            }
        } catch (pybind11::error_already_set& e) {
            e.restore();
            return nullptr;
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            return nullptr;
        }
        return original(type, args, kwargs);
    }
};

// Gives `type` and every class derived from it that creates its instances
// as the common base does the refusal above. They must all agree: the
// interpreter's `__new__` of the base refuses a class whose own creation
// differs from the base's.
inline void refuse_common_base_new(PyTypeObject* type) {
    namespace py = pybind11;
    if (type->tp_new != CommonBaseNew::original) return;
    type->tp_new = &CommonBaseNew::create;
    PyType_Modified(type);
    const py::list derived = py::handle(reinterpret_cast<PyObject*>(type)).attr("__subclasses__")();
    for (const py::handle d : derived) refuse_common_base_new(reinterpret_cast<PyTypeObject*>(d.ptr()));
}

// Installs the refusal once per process, whichever module comes first: the
// modules share the common base and the binding library's metaclass, and
// share them with no other library (the build gives them a binding identity
// of their own). Classes made later inherit the refusal.
inline void guard_common_base() {
    namespace py = pybind11;
    const char* key = "cloudseg_common_base_new";
    if (py::get_shared_data(key) != nullptr) return;
    auto* base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    if (CommonBaseNew::original == nullptr) CommonBaseNew::original = base->tp_new;
    refuse_common_base_new(base);
    // Immutable, so that a `__new__` set on it cannot replace the refusal,
    // and no base of Python classes: one derived from it alone, put first
    // among a class's bases, would take the bound class's place as the
    // class's base, and the interpreter would then move objects between
    // classes of different native types.
    base->tp_flags &= ~Py_TPFLAGS_BASETYPE;
    base->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    PyType_Modified(base);
    // The binding library's metaclass, which each module's metaclass derives
    // from, is immutable too: nothing set on it reaches the bound classes.
    auto* meta = py::detail::get_internals().default_metaclass;
    meta->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    PyType_Modified(meta);
    py::set_shared_data(key, reinterpret_cast<void*>(&CommonBaseNew::create));
}

inline PyObject*& made_bound_class_type() {
    static PyObject* made = nullptr;
    return made;
}

}  // namespace detail

// The metaclass of the module's bound classes: the binding library's own,
// with the `mro()` above. Made once per module, final (a metaclass derived
// from it could put back the interpreter's own `mro()`) and immutable: its
// `mro()` and its bases cannot be replaced, nor can a bound class's
// metaclass be changed by `__class__` assignment.
inline pybind11::handle bound_class_type(pybind11::module_& m) {
    namespace py = pybind11;
    detail::guard_common_base();
    PyObject*& made = detail::made_bound_class_type();
    if (made == nullptr) {
        const py::handle base(reinterpret_cast<PyObject*>(py::detail::get_internals().default_metaclass));
        py::dict attrs;
        attrs["__module__"] = m.attr("__name__");
        py::object meta = py::handle(reinterpret_cast<PyObject*>(&PyType_Type))(
            "_BoundClassType", py::make_tuple(base), attrs);
        meta.attr("mro") = py::cpp_function(&detail::ordered_bases, py::name("mro"), py::is_method(meta));
        auto* type = reinterpret_cast<PyTypeObject*>(meta.ptr());
        type->tp_flags &= ~Py_TPFLAGS_BASETYPE;
        type->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
        PyType_Modified(type);
        made = meta.release().ptr();  // lives as long as the classes made with it
    }
    return made;
}

// Replaces the binding library's cross-module method, which takes any
// `self` and answers None for one it cannot load, by one that refuses None
// as `self` like every other method and otherwise answers as it does.
template <typename Cls>
void refuse_none_conduit(Cls& cls) {
    namespace py = pybind11;
    const char* name = "_pybind11_conduit_v1_";
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    PyObject* original = PyDict_GetItemString(type->tp_dict, name);
    if (original == nullptr) return;
    if (!PyInstanceMethod_Check(original)) throw std::logic_error(std::string("unexpected ") + name);
    const py::object forward = py::reinterpret_borrow<py::object>(PyInstanceMethod_Function(original));
    const py::cpp_function conduit([forward](NotNone self, const py::args& args) { return forward(self.object, *args); },
                                   py::name(name), py::is_method(cls));
    if (PyDict_SetItemString(type->tp_dict, name, conduit.ptr()) != 0) throw py::error_already_set();
    PyType_Modified(type);
}

template <typename Cls>
void guard_bound_class(Cls& cls) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(cls.ptr())) != detail::made_bound_class_type()) {
        throw std::logic_error(std::string("bound class without the module's metaclass: ") +
                               reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name);
    }
    refuse_pickling(cls);
    refuse_second_init(cls);
    own_deallocator(cls);
    refuse_none_conduit(cls);
}

}  // namespace cloudseg
