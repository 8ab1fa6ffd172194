"""Objects that pass for the modules' own objects by forwarding attribute
lookups (a proxy) are refused by type, as any foreign object is: the
binding's TypeError for typed arguments and for `self`, quendle's
RuntimeError for its progress. A proxy that forwards to a temporary object,
or lets go of its object during the call, would otherwise lead the call into
freed memory. Instances of Python subclasses work as the classes do. Each
refusal case runs in a fresh interpreter so that a crash fails only its own
case."""

import re

import numpy as np
import pytest

import clouds
import features
import quendle
import sarvel
import tolmic
from isolated import run_isolated
from test_object_protocols import MAKE  # how each class's object is made in the snippets (SETUP's names)
from test_uninitialised import ENTRIES, SETUP

PROXIES = """
class Lazy:  # forwards every lookup to a fresh object
    def __init__(self, make):
        self.make = make
    def __getattr__(self, name):
        return getattr(self.make(), name)

class Live:  # forwards every lookup to the object it keeps
    def __init__(self, real):
        self.real = real
    def __getattr__(self, name):
        return getattr(self.real, name)
"""

TYPE_ERROR = "TypeError: .*incompatible function arguments"
CAST_ERROR = "RuntimeError: Unable to cast Python instance of type <class '__main__.{}'>"


def unbound(cls, entry):
    """The entry with its methods called on the class, `o` passed as self
    (a proxy's own lookup would hand out the real object's bound method)."""
    entry = re.sub(r"\bo\.(\w+)\(\)", rf"{cls}.\1(o)", entry)
    entry = re.sub(r"\bo\.(\w+)\(", rf"{cls}.\1(o, ", entry)
    return entry.replace("len(o)", f"{cls}.__len__(o)")


def expected(entry, proxy):
    if entry.startswith("quendle.merge_planar_regions"):
        return CAST_ERROR.format(proxy)
    return TYPE_ERROR


CASES = [(cls, unbound(cls, entry)) for cls, entries in ENTRIES.items() for entry in entries]


def outcomes(snippet):
    """The last line printed for each proxy kind: the error or the result."""
    lines = run_isolated(SETUP + PROXIES + snippet, timeout=180).strip().splitlines()
    return dict(line.split(" ", 1) for line in lines if line.startswith(("Lazy ", "Live ")))


def try_with(proxies, entry):
    """A snippet that makes `entry` with `o` bound to each of `proxies`, a
    tuple of (kind, expression), and prints what each gave."""
    return f"""
for kind, o in ({proxies}):
    try:
        result = {entry}
    except Exception as e:
        print(kind, type(e).__name__ + ":", str(e).replace("\\n", " "))
    else:
        print(kind, "no error:", repr(result)[:200])
"""


@pytest.mark.parametrize("cls,entry", CASES)
def test_a_proxy_is_refused(cls, entry):
    make = MAKE[cls]
    got = outcomes(try_with(f'("Lazy", Lazy(lambda: {make})), ("Live", Live({make}))', entry))
    for proxy in ("Lazy", "Live"):
        assert re.match(expected(entry, proxy), got[proxy]), (proxy, got[proxy])


@pytest.mark.parametrize("call", [
    "tolmic.segment_planes(PTS, params={'epsilon': Drop(0.01)}, progress=o)",
    "sarvel.segment_planar_regions(PTS, params={'epsilon': Drop(0.03)}, progress=o)",
])
def test_a_proxy_that_lets_go_of_its_object_during_the_call_is_refused(call):
    module = call.split(".")[0]
    got = outcomes(f"""
class Drop:  # a parameter value whose conversion drops the proxy's object
    def __init__(self, value):
        self.value = value
    def __float__(self):
        vars(live).pop("real", None)
        return self.value
live = Live({module}.Progress())
""" + try_with('("Live", live),', call))
    assert re.match(expected(call, "Live"), got["Live"]), got["Live"]


def test_the_table_covers_every_method():
    # __init__ and the pickling methods take any object and read no native
    # state; the binding library's own cross-module method hands out nothing
    # for an object that is not an instance.
    own = {"__init__", "__reduce__", "__reduce_ex__", "__getstate__", "_pybind11_conduit_v1_"}
    for cls, entries in ENTRIES.items():
        methods = {k for k, v in vars(eval(cls)).items() if callable(v)} - own
        called = {m for cls_, e in CASES if cls_ == cls for m in re.findall(rf"{re.escape(cls)}\.(\w+)\(o\b", e)}
        assert called == methods, cls


def normalised(value):
    """A result as plain data, without the timings that differ run to run."""
    if isinstance(value, np.ndarray):
        return value.dtype.str, value.tolist()
    if isinstance(value, dict):
        return {k: normalised(v) for k, v in value.items() if not k.endswith("_seconds")}
    if isinstance(value, (tuple, list)):
        return [normalised(v) for v in value]
    return value


PLANE = clouds.grid_plane(0.02, 40, 40)  # every module finds one plane or region in it
NAMES = {"PTS": PLANE, "LABELS": np.zeros(len(PLANE), np.int32), "HASH": features.compute_voxel_hash(PLANE, 10.0),
         "sarvel": sarvel, "tolmic": tolmic, "quendle": quendle, "features": features}


@pytest.mark.parametrize("cls", ENTRIES)
def test_an_instance_of_a_python_subclass_works_as_the_class_does(cls):
    def run_all(o):
        names = {**NAMES, "o": o}
        results = [normalised(eval(entry, names)) for entry in ENTRIES[cls]]
        if hasattr(o, "done"):  # what the calls left in the progress object
            results.append([o.done(), o.total(), o.cancelled(), getattr(o, "stage", lambda: None)()])
        return results

    base = eval(cls)
    sub = type("Sub", (base,), {"extra": 1})
    # A grower is made from a cloud; a VoxelHash made by its class is empty
    # (compute_voxel_hash makes the built ones), so both sides use an empty one.
    args = (PLANE,) if cls == "sarvel.SeededGrower" else ()
    assert run_all(sub(*args)) == run_all(base(*args))
