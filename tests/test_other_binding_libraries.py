"""Another library in the process made with the binding library at its
default identity, as installed wheels are (tests/foreign/foreign.cpp, built
here with the build environment's binding library), shares nothing with the
modules: no class derives from one of its classes and one of ours, by a
class statement or by new bases, so no object passes for the other's; and
importing the modules leaves its types exactly as they are without them.
Each case runs in a fresh interpreter so that a crash fails only its own
case."""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig

import pybind11
import pytest

import features
import quendle
import sarvel
import subsampling
import tolmic
from isolated import run_isolated
from test_class_changes import CLASSES, PRELUDE

HERE = pathlib.Path(__file__).resolve().parent
OURS = (sarvel, tolmic, quendle, features, subsampling)
INTERNALS = re.compile(rb"__pybind11_internals_v\d+_\w+?_abi_\d__(?=\x00)")
DEFAULT = re.compile(r"__pybind11_internals_v\d+_system_libstdcpp_gxx_abi_1xxx_use_cxx11_abi_[01]__")


@pytest.fixture(scope="module")
def foreign_dir(tmp_path_factory):
    """A folder holding the foreign module, compiled without any of the
    project's build settings."""
    gxx = shutil.which("g++")
    assert gxx, "g++ is needed to build the foreign module"
    out = tmp_path_factory.mktemp("foreign")
    target = out / ("foreign" + sysconfig.get_config_var("EXT_SUFFIX"))
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # the compiler runs without sanitizers
    subprocess.run([gxx, "-O1", "-std=c++17", "-shared", "-fPIC", f"-I{sysconfig.get_paths()['include']}",
                    f"-I{pybind11.get_include()}", str(HERE / "foreign" / "foreign.cpp"), "-o", str(target)],
                   check=True, env=env, capture_output=True)
    return out


def in_child(foreign_dir, code, imports="import foreign\n"):
    """Runs `imports`, then `code`, with the foreign module importable."""
    return run_isolated(f"import sys\nsys.path.insert(0, {str(foreign_dir)!r})\n" + imports + code, timeout=120)


def test_the_foreign_module_has_the_default_identity_and_ours_another(foreign_dir):
    got = in_child(foreign_dir, "print(foreign.internals_id)").strip()
    assert DEFAULT.fullmatch(got), got
    ids = {m.__name__: set(INTERNALS.findall(pathlib.Path(m.__file__).read_bytes())) for m in OURS}
    assert all(len(found) == 1 for found in ids.values()), ids
    assert len(set().union(*ids.values())) == 1, ids  # the five share one
    assert got.encode() not in set().union(*ids.values())
    # Nor at run time: the common base and the binding library's metaclass.
    out = in_child(foreign_dir, """
import sarvel
C = foreign.Counter
print(C.__mro__[-2] is sarvel.Progress.__mro__[-2], type(C) in type(sarvel.Progress).__mro__)
""")
    assert out.split() == ["False", "False"]


# Each way of making a class of one of ours and the foreign class, in both
# orders: K is first a subclass of the class in `start`. The interpreter
# refuses each: the two metaclasses are unrelated, and the two common bases
# each hold a native object.
LAYOUT = "TypeError: multiple bases have instance lay-out conflict"
MIXED = {
    "foreign_subclass_bases": ("FOREIGN", "K.__bases__ = ({a}, {b})", LAYOUT),
    "bound_subclass_bases": ("CLS", "K.__bases__ = ({a}, {b})", LAYOUT),
    "statement": (None, "class K({a}, {b}): pass", "TypeError: metaclass conflict: the metaclass of a derived class "
                                                   "must be a (non-strict) subclass of the metaclasses of all its bases"),
}


@pytest.mark.parametrize("first", ["bound", "foreign"])
@pytest.mark.parametrize("route", MIXED)
@pytest.mark.parametrize("cls", CLASSES)
def test_no_class_derives_from_a_bound_class_and_a_foreign_one(foreign_dir, cls, route, first):
    start, change, refusal = MIXED[route]
    a, b = ("CLS", "FOREIGN") if first == "bound" else ("FOREIGN", "CLS")
    before = f"class K({start}): pass\nbases = K.__bases__\n" if start else "bases = None\n"
    out = in_child(foreign_dir, PRELUDE + f"""
FOREIGN = foreign.Counter
CLS = {cls}
{before}
try:
    {change.format(a=a, b=b)}
except TypeError as e:
    print("OUT TypeError:", str(e).splitlines()[0])
else:
    print("OUT no error")
print("KEPT", bases is None or K.__bases__ == bases)
objects = [made(CLS), FOREIGN()]
del objects
gc.collect()
print("END")
""")
    assert out.split("OUT ", 1)[1].splitlines()[0] == refusal, out
    assert "KEPT True" in out and out.strip().endswith("END")


# The route by which an object of one bound class would be read and
# destroyed as another's, through two subclasses of the foreign class.
END_TO_END = """
import numpy as np, gc, features, quendle, sarvel, tolmic
PTS = np.random.default_rng(0).uniform(0, 1, (200, 3)).astype(np.float32)
C = foreign.Counter
class K(C): pass
class K2(C): pass
steps = ["K.__bases__ = (C, {a})", "K2.__bases__ = (C, {b})", "o = K.__new__(K)",
         "{a}.__init__(o, *((PTS,) if {a} is sarvel.SeededGrower else ()))", "o.__class__ = K2", "{read}"]
for step in steps:
    try:
        exec(step)
    except Exception as e:
        print("STEP", type(e).__name__, str(e).splitlines()[0])
    else:
        print("STEP no error")
print("BASES", K.__bases__ == (C,) and K2.__bases__ == (C,))
o = None
gc.collect()
print("END")
"""


@pytest.mark.parametrize("a,b,read", [("features.Progress", "sarvel.SeededGrower", "o.grow(0)"),
                                      ("sarvel.SeededGrower", "features.VoxelHash", "len(o)"),
                                      ("tolmic.Progress", "quendle.Progress", "o.stage()")])
def test_an_object_is_not_read_as_another_bound_class_through_foreign_subclasses(foreign_dir, a, b, read):
    out = in_child(foreign_dir, END_TO_END.format(a=a, b=b, read=read))
    steps = [line.split(" ", 1)[1] for line in out.splitlines() if line.startswith("STEP ")]
    assert steps[0] == steps[1] == "TypeError multiple bases have instance lay-out conflict", steps
    assert "BASES True" in out and out.strip().endswith("END")


# What a program sees of the foreign library's types: the flags of its common
# base, metaclass and class, a Python subclass of the base (made, changed,
# given new bases) and of the class, and its objects. The last line, an
# instance of a subclass of the base alone, ends the process in the foreign
# library's own way.
FOREIGN_TYPES = """
C = foreign.Counter
base, meta = C.__mro__[-2], type(C)
print(base.__name__, meta.__name__, base.__flags__, meta.__flags__, C.__flags__)
def attempt(code):
    try:
        exec(code, globals())
    except Exception as e:
        print(type(e).__name__, str(e).splitlines()[0])
    else:
        print("ok")
for code in ["class X(base): pass", "class Y(C): pass", "Y.__bases__ = (C,)", "base.probe = 1", "del base.probe",
             "meta.probe = 1", "del meta.probe", "print(Y().sum(), C().sum(), type(C.__new__(C)).__name__)",
             "class Q: pass\\nQ.__bases__ = (base,)"]:
    attempt(code)
sys.stdout.flush()
X()
"""


def foreign_types(foreign_dir, imports):
    code = f"import sys\nsys.path.insert(0, {str(foreign_dir)!r})\n" + imports + FOREIGN_TYPES
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    return out.returncode, out.stdout, out.stderr.strip().splitlines()[-1:]


@pytest.mark.parametrize("imports", ["import foreign\nimport sarvel, tolmic, quendle, features, subsampling\n",
                                     "import sarvel, tolmic, quendle, features, subsampling\nimport foreign\n"],
                         ids=["foreign_first", "ours_first"])
def test_importing_the_modules_leaves_the_foreign_types_as_they_are(foreign_dir, imports):
    alone = foreign_types(foreign_dir, "import foreign\n")
    # Without our modules the foreign base and metaclass take subclasses and attributes.
    assert alone[1].splitlines().count("ok") == 8 and "pybind11_object pybind11_type" in alone[1], alone
    assert foreign_types(foreign_dir, imports) == alone


def test_the_modules_common_base_and_metaclass_stay_guarded_beside_the_foreign_library(foreign_dir):
    out = in_child(foreign_dir, """
import features, sarvel
base, meta = sarvel.Progress.__mro__[-2], type(sarvel.Progress).__mro__[1]
for code in ["class X(base): pass", "base()", "meta.probe = 1", "meta.__call__ = type.__call__"]:
    try:
        exec(code)
    except TypeError as e:
        print("OUT TypeError:", e)
    else:
        print("OUT no error")
""", imports="import foreign\n")
    assert [line for line in out.splitlines() if line.startswith("OUT ")] == [
        "OUT TypeError: type 'pybind11_object' is not an acceptable base type",
        "OUT TypeError: cannot create 'pybind11_object' instances",
        "OUT TypeError: cannot set 'probe' attribute of immutable type 'pybind11_type'",
        "OUT TypeError: cannot set '__call__' attribute of immutable type 'pybind11_type'"]
