"""No change of `__class__` or `__bases__` makes an object of one bound class
pass for another class's object, by any route: the assignment itself raises
TypeError, the object keeps its type, its methods return what they returned
before and the process ends normally (destroying the object as the other
class would corrupt the heap). Classes of another library built with the
same binding library count as other classes. Moving an object between
Python subclasses of one class still works, and None is refused as `self`
by every method. Each case runs in a fresh interpreter so that a crash
fails only its own case."""

import re
import textwrap

import numpy as np
import pytest

import features
import quendle
import sarvel
import tolmic
from isolated import run_isolated
from test_uninitialised import ENTRIES, SETUP

PTS = np.random.default_rng(0).uniform(0, 1, (200, 3)).astype(np.float32)
CLASSES = list(ENTRIES)
FOREIGN = "FOREIGN"  # a class of another library made with the same binding library
PAIRS = [(a, b) for a in CLASSES for b in CLASSES if a != b]

PRELUDE = SETUP + """
import datetime, gc, typing
from scipy.io._fast_matrix_market import _fmm_core
FOREIGN = _fmm_core.header

def made(cls):
    # An object of `cls`, a bound class or a Python subclass of one.
    if issubclass(cls, sarvel.SeededGrower):
        return cls(PTS)
    if cls is features.VoxelHash:
        return features.compute_voxel_hash(PTS, 10.0)
    return cls()

def probe(o):
    # What the object's methods return (the foreign object: its fields).
    if isinstance(o, FOREIGN):
        return [o.nrows, o.ncols, o.shape]
    return [repr(eval(e, globals(), {"o": o})) for e in PROBES]

class Mixin:
    pass

T = typing.TypeVar("T")
"""

# The methods of each class, called in an order that makes their results
# repeat (reset comes first); the functions taking the object are left out,
# as sarvel's segmentation draws nondeterministic seeds.
PROBES = {cls: [e for e in entries if e.startswith(("o.", "len(o)"))] for cls, entries in ENTRIES.items()}

# Each route, with the object `o` it starts from: an object of FROM itself or
# of S, a Python subclass of FROM. `what` is the type `o` must keep.
ROUTES = {
    "attribute": ("o = made(FROM)", "o.__class__ = TO", "FROM"),
    "setattr": ("o = made(FROM)", "setattr(o, '__class__', TO)", "FROM"),
    "object_setter": ("o = made(FROM)", "object.__dict__['__class__'].__set__(o, TO)", "FROM"),
    "subclass_bases": ("class S(FROM): pass\no = made(S)", "S.__bases__ = (TO,)", "S"),
    "subclass_bases_setter": ("class S(FROM): pass\no = made(S)", "type.__dict__['__bases__'].__set__(S, (TO,))", "S"),
    "class_bases": ("o = made(FROM)", "FROM.__bases__ = (TO,)", "FROM"),
    "class_bases_setter": ("o = made(FROM)", "type.__dict__['__bases__'].__set__(FROM, (TO,))", "FROM"),
    # Both at once: the subclass would derive from two native classes.
    "subclass_both_bases": ("class S(FROM): pass\no = made(S)", "S.__bases__ = (FROM, TO)", "S"),
    # From a Python subclass of one class to a Python subclass of the other,
    # with and without slots of their own.
    "to_subclass": ("class S(FROM): pass\nclass U(TO): pass\no = made(S)", "o.__class__ = U", "S"),
    "to_slotted_subclass": ("class S(FROM): __slots__ = ()\nclass U(TO): __slots__ = ()\no = made(S)",
                            "object.__dict__['__class__'].__set__(o, U)", "S"),
}


def reported(code):
    """Code that runs `code` and prints "OUT" with the TypeError it raised, or
    "OUT no error"."""
    return f"""
try:
{textwrap.indent(code, "    ")}
except TypeError as e:
    print("OUT TypeError:", e)
else:
    print("OUT no error")
"""


def attempt(source, target, route):
    """Runs one route in a child; returns what it printed, by tag."""
    start, change, keeps = ROUTES[route]
    snippet = PRELUDE + f"""
FROM, TO = {source}, {target}
PROBES = {PROBES.get(source, [])!r}
{start}
kept = {keeps}
bases = kept.__bases__
before = probe(o)
{reported(change)}
print("KEPT", type(o) is kept and kept.__bases__ == bases)
print("SAME", probe(o) == before)
print("ISNT", not isinstance(o, TO) and not isinstance(o, globals().get("U", TO)))
del o
gc.collect()
print("END")
"""
    out = run_isolated(snippet, timeout=120)
    return dict(line.split(" ", 1) for line in out.splitlines() if line.split(" ", 1)[0] in
                ("OUT", "KEPT", "SAME", "ISNT", "END") and " " in line) | {"ended": "END" in out}


def name_of(cls):
    return f"{eval(cls).__module__}.{eval(cls).__name__}"


def assert_refused(got, pattern):
    assert re.fullmatch(pattern, got["OUT"]), got["OUT"]
    assert got["KEPT"] == "True" and got["SAME"] == "True" and got["ISNT"] == "True", got
    assert got["ended"]


# What the interpreter says on each route for two bound classes: their
# deallocators differ (each bound class has its own).
def expected(source, target, route):
    if route == "subclass_both_bases":
        return rf"TypeError: 'S' cannot derive from both '{re.escape(name_of(source))}' and " \
               rf"'{re.escape(name_of(target))}': each holds a native object of its own"
    if route in ("to_subclass", "to_slotted_subclass"):
        return r"TypeError: __class__ assignment: 'U' object layout differs from 'S'"
    attr = "__class__" if route in ("attribute", "setattr", "object_setter") else "__bases__"
    old = "pybind11_object" if route.startswith("class_bases") else re.escape(name_of(source))
    return rf"TypeError: {attr} assignment: '{re.escape(name_of(target))}' deallocator differs from '{old}'"


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("source,target", PAIRS)
def test_no_route_makes_an_object_pass_for_another_bound_class(source, target, route):
    assert_refused(attempt(source, target, route), expected(source, target, route))


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("cls", CLASSES)
def test_an_object_does_not_pass_for_a_class_of_another_library(cls, route):
    got = attempt(cls, FOREIGN, route)
    # The deallocators differ, or (changing the bound class's own bases, whose
    # common base frees as the foreign class does) the interpreter finds the
    # layouts differ; the order of the bases would refuse it otherwise.
    assert_refused(got, r"TypeError: .*(deallocator differs from|object layout differs from|multiple bases have "
                        r"instance lay-out conflict|cannot derive from both).*")


@pytest.mark.parametrize("route", [r for r in ROUTES if r != "subclass_both_bases"])
@pytest.mark.parametrize("cls", CLASSES)
def test_an_object_of_another_library_does_not_pass_for_a_bound_class(cls, route):
    got = attempt(FOREIGN, cls, route)
    to = "U" if route.startswith("to_") else re.escape(name_of(cls))
    assert_refused(got, rf"TypeError: (__class__|__bases__) assignment: '{to}' (deallocator|object layout) differs "
                        r"from '.*'")


def outcome(code):
    """Runs `code` in a child after the prelude; returns the first line of the
    TypeError it raised, or "no error"."""
    out = run_isolated(PRELUDE + f"""
try:
{textwrap.indent(code, "    ")}
except TypeError as e:
    print("OUT TypeError:", str(e).splitlines()[0])
else:
    print("OUT no error")
""", timeout=120)
    return out.split("OUT ", 1)[1].strip()


@pytest.mark.parametrize("cls", CLASSES)
def test_the_metaclass_cannot_be_derived_from(cls):
    # A derived metaclass could put back the interpreter's own order of bases.
    got = outcome(f"class Meta(type({cls})):\n    def mro(cls):\n        return type.mro(cls)")
    assert got == "TypeError: type '_BoundClassType' is not an acceptable base type"


@pytest.mark.parametrize("source,target", PAIRS)
def test_a_class_cannot_derive_from_two_bound_classes(source, target):
    # Across modules the two metaclasses already conflict; within one module
    # the order of the bases refuses it.
    got = outcome(f"class M({source}, {target}): pass")
    assert re.fullmatch(r"TypeError: (metaclass conflict: .*|'M' cannot derive from both '.*' and '.*': each holds a "
                        r"native object of its own)", got), got
    if source.split(".")[0] == target.split(".")[0]:
        assert "cannot derive from both" in got


SIBLINGS = """
First, Second = (type(n, (Mixin, {cls}) if n == "Second" else ({cls},), {{}}) for n in ("First", "Second"))
o = made(First)
before = probe(o)
{change}
assert type(o) is Second and isinstance(o, {cls}) and probe(o) == before
class Third({cls}): pass
Third.__bases__ = (Mixin, {cls})  # a mixin among the bases
o.__class__ = Third
assert type(o) is Third and probe(o) == before
class Fourth({cls}, typing.Generic[T]): pass  # a native mixin that holds nothing
o.__class__ = Fourth
assert type(o) is Fourth and probe(o) == before
del o
gc.collect()
print("END")
"""


@pytest.mark.parametrize("change", ["o.__class__ = Second", "object.__dict__['__class__'].__set__(o, Second)"])
@pytest.mark.parametrize("cls", CLASSES)
def test_an_object_moves_between_python_subclasses_of_its_class(cls, change):
    out = run_isolated(PRELUDE + f"PROBES = {PROBES[cls]!r}\n" + SIBLINGS.format(cls=cls, change=change),
                       timeout=120)
    assert out.strip().endswith("END")


def test_class_assignment_keeps_the_interpreters_other_errors():
    first, second = (type(n, (sarvel.Progress,), {}) for n in ("First", "Second"))
    o = first()
    o.reset(7)
    with pytest.raises(TypeError, match="^can't delete __class__ attribute$"):
        del o.__class__
    with pytest.raises(TypeError, match="^__class__ must be set to a class, not 'int' object$"):
        o.__class__ = 5
    assert type(o) is first and o.total() == 7


# Extra arguments each method takes after `self`.
ARGS = {"reset": "5", "grow": "0", "__reduce_ex__": "2", "_pybind11_conduit_v1_": "b'', datetime.datetime_CAPI, b''"}
NONE_CASES = [(cls, name) for cls in CLASSES for name, v in sorted(vars(eval(cls)).items()) if callable(v)]


@pytest.mark.parametrize("cls,name", NONE_CASES)
def test_none_as_self_is_refused_by_every_method(cls, name):
    got = outcome(f"{cls}.{name}(None{', ' + ARGS[name] if name in ARGS else ''})")
    if name == "__init__":
        assert got == "TypeError: __init__(self, ...) called with invalid or missing `self` argument"
    else:
        assert got == f"TypeError: {name}(): incompatible function arguments. The following argument types are " \
                      "supported:"


def test_none_still_means_no_progress():
    _, info = tolmic.segment_planes(PTS, params={"min_points": 400}, progress=None)
    assert info["cancelled"] is False
    _, info = quendle.merge_planar_regions(PTS, np.zeros(len(PTS), np.int32), {}, None)
    assert info["cancelled"] is False
    _, info = sarvel.segment_planar_regions(PTS, progress=None)
    assert info["cancelled"] is False
    eig, _ = features.compute_pcd_features(0.2, 0.1, PTS, features.compute_voxel_hash(PTS, 10.0), progress=None)
    assert eig.shape == (len(PTS), 3)


def test_the_tables_cover_every_bound_class():
    # Every bound class of every module, found by the binding library's
    # common base: the tables name them all, and each has its module's metaclass.
    bound = [v for m in (sarvel, tolmic, quendle, features) for v in vars(m).values()
             if isinstance(v, type) and any(b.__name__ == "pybind11_object" for b in v.__mro__[1:])]
    assert {f"{v.__module__}.{v.__name__}" for v in bound} == {name_of(c) for c in CLASSES}
    assert all(type(v).__name__ == "_BoundClassType" and type(v).__module__ == v.__module__ for v in bound)


# The metaclass of each module's bound classes orders their bases and refuses
# two native types in one class. No route replaces it, its `mro()` or any
# other attribute: each raises TypeError at the assignment, the metaclass
# and the classes stay as they were, and a class of two native types is
# still refused afterwards.
MODULES = sorted({c.split(".")[0] for c in CLASSES})
META_ROUTES = {
    "set_mro": "M.mro = type.mro",
    "setattr_mro": "setattr(M, 'mro', type.mro)",
    "type_setattr_mro": "type.__setattr__(M, 'mro', type.mro)",
    "del_mro": "del M.mro",
    "type_delattr_mro": "type.__delattr__(M, 'mro')",
    "set_other": "M.__call__ = type.__call__",
    "add_other": "setattr(M, 'extra', 1)",
    # New bases of the same layout: a metaclass derived from the binding library's.
    "bases": "M.__bases__ = (type('B2', M.__bases__, {}),)",
    "bases_setter": "type.__dict__['__bases__'].__set__(M, (type('B2', M.__bases__, {}),))",
}
# A new metaclass for a bound class: one derived from the binding library's
# own, a sibling module's, and another library's made with the binding library.
NEW_METACLASSES = {
    "derived": "type('M2', (type(CLS).__mro__[1],), {})",
    "sibling": "type(SIBLING)",
    "foreign": "type(FOREIGN)",
}
CLASS_ROUTES = {
    "attribute": "C.__class__ = NEW",
    "object_setter": "object.__dict__['__class__'].__set__(C, NEW)",
}

# Whether every class of two native types is still refused, made anew or by
# new bases of a subclass (which the metaclass's order of bases refuses). One
# that is accepted shows the fault: an object holding two native objects,
# moved to a class whose second native base is another, has its second
# object read, and finally destroyed, as the other's (the sanitizer build
# reports it).
READS = {c: re.sub(r"^o\.(\w+)\((.*)\)$", lambda m: f"{c}.{m[1]}(o{', ' if m[2] else ''}{m[2]})",
                   PROBES[c][0]).replace("len(o)", f"{c}.__len__(o)") for c in CLASSES}
TWO_NATIVES = f"""
BOUND = [{", ".join(CLASSES)}]
READS = {{{", ".join(f"{c}: {READS[c]!r}" for c in CLASSES)}}}
def show_the_fault(cls, other):
    third = next(c for c in BOUND if c not in (cls, other))
    X, X2 = type("X", (cls,), {{}}), type("X2", (cls,), {{}})
    X.__bases__, X2.__bases__ = (cls, other), (cls, third)
    o = X.__new__(X)
    for c in (cls, other):
        c.__init__(o, *((PTS,) if c is sarvel.SeededGrower else ()))
    o.__class__ = X2
    eval(READS[third])
    del o
    gc.collect()

def two_natives_refused(own):
    for cls in own:
        for other in BOUND:
            if other is cls:
                continue
            class Y(cls):
                pass
            for change in (lambda: type("X", (cls, other), {{}}), lambda: setattr(Y, "__bases__", (cls, other))):
                try:
                    change()
                except TypeError:
                    pass
                else:
                    try:
                        show_the_fault(cls, other)
                    except Exception:
                        pass
                    return False
    return True
"""

AFTER = """
print("KEPT", all(type(c) is M and c.__bases__ == b for c, b in zip(OWN, own_bases))
      and ("C" not in globals() or type(C) is M) and dict(vars(M)) == meta_dict and M.__bases__ == meta_bases)
print("TWO", two_natives_refused(OWN))
objects = [made(cls) for cls in OWN]
del objects
gc.collect()
print("END")
"""


def change_metaclass(module, before, change):
    """Runs `before`, then `change` in a child; returns what it printed, by tag.
    OWN: the module's bound classes; BOUND: every bound class."""
    snippet = PRELUDE + TWO_NATIVES + f"""
OWN = [c for c in BOUND if c.__module__ == {module!r}]
M = type(OWN[0])
{before}
own_bases = [c.__bases__ for c in OWN]
meta_dict, meta_bases = dict(vars(M)), M.__bases__
{reported(change)}
""" + AFTER
    out = run_isolated(snippet, timeout=120)
    got = dict(line.split(" ", 1) for line in out.splitlines() if line.split(" ", 1)[0] in ("OUT", "KEPT", "TWO"))
    return got | {"ended": out.strip().endswith("END")}


def assert_metaclass_kept(got, pattern):
    assert re.fullmatch(pattern, got["OUT"]), got["OUT"]
    assert got["KEPT"] == "True" and got["TWO"] == "True" and got["ended"], got


@pytest.mark.parametrize("route", META_ROUTES)
@pytest.mark.parametrize("module", MODULES)
def test_the_metaclass_cannot_be_changed(module, route):
    got = change_metaclass(module, "", META_ROUTES[route])
    assert_metaclass_kept(got, r"TypeError: cannot set '\w+' attribute of immutable type '_BoundClassType'")


@pytest.mark.parametrize("start", ["bound", "subclass"])
@pytest.mark.parametrize("route", CLASS_ROUTES)
@pytest.mark.parametrize("new", NEW_METACLASSES)
@pytest.mark.parametrize("cls", CLASSES)
def test_a_bound_class_keeps_its_metaclass(cls, new, route, start):
    # The class whose metaclass is replaced: the bound class or a subclass of it.
    sibling = next(c for c in CLASSES if c.split(".")[0] != cls.split(".")[0])
    before = f"CLS, SIBLING = {cls}, {sibling}\nNEW = {NEW_METACLASSES[new]}\n" + \
             ("C = CLS" if start == "bound" else "class C(CLS): pass")
    got = change_metaclass(cls.split(".")[0], before, CLASS_ROUTES[route])
    assert_metaclass_kept(got, r"TypeError: __class__ assignment only supported for mutable types or ModuleType "
                               r"subclasses")


# A subclass that stores a pickling guard under another guard's name: the
# guard counts as the bound class's own, so pickling and copying are refused
# as for the bound class, with no recursion, in a thread with a small stack.
GUARDS = ["__reduce_ex__", "__reduce__", "__getstate__"]
ALIASES = {f"{name}={guard}": f"{name} = {{cls}}.{guard}" for name in GUARDS for guard in GUARDS if name != guard}
# Guards of classes of other modules, stored so that each would call the next.
ALIASES["across_modules"] = "__reduce__ = tolmic.Progress.__reduce_ex__\n    " \
                            "__getstate__ = quendle.Progress.__reduce_ex__"
ALIASES["across_modules_getstate"] = "__getstate__ = features.Progress.__reduce__"
# Guards wrapped before they are stored: each would reach itself again.
ALIASES["wrapped_reduce"] = "__reduce__ = functools.partialmethod({cls}.__reduce_ex__, 2)"
ALIASES["wrapped_getstate"] = "__getstate__ = functools.partialmethod({cls}.__reduce__)"
COPY_WAYS = [f"pickle.dumps(o, {p})" for p in range(6)] + ["copy.copy(o)", "copy.deepcopy(o)"]

THREADED = """
import copy, pickle, threading
results = []
def run():
    for way in {ways!r}:
        try:
            eval(way)
        except TypeError as e:
            results.append("TypeError: " + str(e))
        except BaseException as e:
            results.append(type(e).__name__)
        else:
            results.append("no error")
threading.stack_size(1 << 20)
t = threading.Thread(target=run)
t.start()
t.join()
print("OUT", results)
"""


@pytest.mark.parametrize("alias", ALIASES)
@pytest.mark.parametrize("cls", CLASSES)
def test_a_guard_under_another_guards_name_refuses_pickling(cls, alias):
    body = ALIASES[alias].format(cls=cls)
    made_s = f"import functools\nclass S({cls}):\n    {body}\no = made(S)\n"
    out = run_isolated(PRELUDE + made_s + THREADED.format(ways=COPY_WAYS) + "del o\ngc.collect()\nprint('END')",
                       timeout=120)
    results = eval(out.split("OUT ", 1)[1].splitlines()[0])
    assert results == ["TypeError: cannot pickle 'S' object"] * len(COPY_WAYS)
    assert out.strip().endswith("END")


# The binding library's common base of all bound classes cannot be
# instantiated by any route: creating one would abort the process. Nor can it
# be changed, or be a base of a Python class: one derived from it alone, put
# first among the bases of a class of a bound class, would take the bound
# class's place as that class's base, and the interpreter would move objects
# between two such classes of different native types. The refusals hold
# whichever module comes first.
NOT_CREATED = "cannot create 'pybind11_object' instances"
NOT_A_BASE = "type 'pybind11_object' is not an acceptable base type"
BASE_CALLS = {
    "call": ("Base()", NOT_CREATED),
    "new": ("Base.__new__(Base)", NOT_CREATED),
    "reconstructor": ("copyreg._reconstructor(Base, Base, None)", NOT_CREATED),
    "subclass": ("type('P', (Base,), {})()", NOT_A_BASE),
    "subclass_statement": ("class P(Base):\n    pass", NOT_A_BASE),
    "subclass_reconstructor": ("copyreg._reconstructor(type('P', (Base,), {}), Base, None)", NOT_A_BASE),
    "subclass_first_among_bases": ("class Mid(Base):\n    pass\nclass A(Mid, sarvel.SeededGrower):\n    pass\n"
                                   "class B(Mid, sarvel.Progress):\n    pass\no = A(PTS)\no.__class__ = B", NOT_A_BASE),
    "new_bases": ("class Q:\n    pass\nQ.__bases__ = (Base,)", NOT_A_BASE),
    "set_new": ("Base.__new__ = staticmethod(lambda cls, *a: object.__new__(cls))",
                "cannot set '__new__' attribute of immutable type 'pybind11_object'"),
    "set_bases": ("Base.__bases__ = (Mixin,)", "cannot set '__bases__' attribute of immutable type 'pybind11_object'"),
}
# With a bound object: the interpreter's reduction of protocols 0 and 1,
# called directly or restored on a subclass.
RESTORED = "class R(CLS):\n    __reduce_ex__ = object.__reduce_ex__\n    __reduce__ = object.__reduce__\no = made(R)"
OBJECT_CALLS = {
    "object_reduce": ("o = made(CLS)", "object.__reduce__(o)"),
    "object_reduce_ex_0": ("o = made(CLS)", "object.__reduce_ex__(o, 0)"),
    "object_reduce_ex_1": ("o = made(CLS)", "object.__reduce_ex__(o, 1)"),
    "restored_0": (RESTORED, "pickle.dumps(o, 0)"),
    "restored_1": (RESTORED, "pickle.dumps(o, 1)"),
}
FIRST = ["features", "quendle", "sarvel", "subsampling", "tolmic"]


def call_on_base(first, code, setup=""):
    """Imports `first` before any other module, then runs `setup` and `code`
    in a child; returns the TypeError that `code` raised, or "no error"."""
    out = run_isolated(f"import {first}\n" + PRELUDE + TWO_NATIVES + "import copyreg, pickle\n"
                       "Base = next(b for b in sarvel.Progress.__mro__ if b.__name__ == 'pybind11_object')\n" +
                       setup + reported(code) + """
print("TWO", two_natives_refused(BOUND))
gc.collect()
print("END")
""", timeout=120)
    assert "TWO True" in out and out.strip().endswith("END"), out
    return out.split("OUT ", 1)[1].splitlines()[0]


@pytest.mark.parametrize("call", BASE_CALLS)
@pytest.mark.parametrize("first", FIRST)
def test_the_common_base_is_never_instantiated(first, call):
    code, message = BASE_CALLS[call]
    assert call_on_base(first, code) == f"TypeError: {message}"


@pytest.mark.parametrize("call", OBJECT_CALLS)
@pytest.mark.parametrize("cls", CLASSES)
def test_the_interpreters_old_protocols_do_not_instantiate_the_common_base(cls, call):
    setup, code = OBJECT_CALLS[call]
    # object.__reduce_ex__ of a bound object reaches the class's own refusal.
    expected = f"cannot pickle '{name_of(cls)}' object" if call.startswith("object_reduce_ex") else NOT_CREATED
    assert call_on_base(cls.split(".")[0], code, f"CLS = {cls}\n{setup}\n") == f"TypeError: {expected}"
