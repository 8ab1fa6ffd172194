"""Objects of every bound class refuse to be pickled or copied, by every
route, with TypeError (each case in a fresh interpreter, so that an abort
fails only its own case), and refuse a second __init__, staying as they
were."""

import re

import numpy as np
import pytest

import clouds

import features
import quendle
import sarvel
import tolmic
from isolated import run_isolated

# Every bound class, with code that makes one of its objects `o`.
MAKE = {
    "sarvel.Progress": "sarvel.Progress()",
    "sarvel.SeededGrower": "sarvel.SeededGrower(PTS)",
    "tolmic.Progress": "tolmic.Progress()",
    "quendle.Progress": "quendle.Progress()",
    "features.Progress": "features.Progress()",
    "features.VoxelHash": "features.compute_voxel_hash(PTS, 10.0)",
}
WAYS = ([f"pickle.dumps(o, {p})" for p in range(6)] + ["o.__reduce__()"]
        + [f"o.__reduce_ex__({k})" for k in range(6)] + ["copy.copy(o)", "copy.deepcopy(o)"])


def outcome(module, setup, action):
    """Runs `setup` (which binds `o`) and then `action` in a child; returns
    the last line it prints: the TypeError's message or what happened."""
    return run_isolated(f"""
import copy, pickle
import numpy as np
import {module}
PTS = np.random.default_rng(0).uniform(0, 1, (200, 3)).astype(np.float32)
{setup}
try:
    {action}
except TypeError as e:
    print("TypeError:", e)
else:
    print("no error")
""").strip().splitlines()[-1]


NAMES = {cls: eval(cls).__module__ + "." + eval(cls).__name__ for cls in MAKE}


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("cls", MAKE)
def test_pickling_and_copying_raise_type_error(cls, way):
    got = outcome(cls.split(".")[0], f"o = {MAKE[cls]}", way)
    assert got == f"TypeError: cannot pickle '{NAMES[cls]}' object"


@pytest.mark.parametrize("setup, name", [
    # A Python subclass: the refusal is inherited and names the subclass.
    ("class Sub(sarvel.Progress):\n    pass\no = Sub()", "Sub"),
    # Subclasses that only restore a state, or take their state from the
    # refusing base, still have no pickled form.
    ("class Sub(sarvel.Progress):\n    def __setstate__(self, s):\n        pass\no = Sub()", "Sub"),
    ("class Sub(sarvel.Progress):\n    def __getstate__(self):\n        return super().__getstate__()\no = Sub()",
     "Sub"),
    # The interpreter's own reduction, whose fallback would abort.
    ("class Sub(sarvel.Progress):\n    __reduce__ = object.__reduce__\no = Sub()", "Sub"),
    # An object made by __new__ alone.
    ("o = sarvel.SeededGrower.__new__(sarvel.SeededGrower)", "sarvel.SeededGrower"),
    # The object inside a container.
    ("o = [{'grower': sarvel.SeededGrower(PTS)}]", "sarvel.SeededGrower"),
], ids=["subclass", "setstate_only", "base_getstate", "object_reduce", "uninitialised", "nested"])
@pytest.mark.parametrize("way", ["pickle.dumps(o, 0)", "pickle.dumps(o, 1)", "pickle.dumps(o)", "copy.deepcopy(o)"])
def test_subclasses_uninitialised_and_nested_objects_are_refused(setup, name, way):
    assert outcome("sarvel", setup, way) == f"TypeError: cannot pickle '{name}' object"


# Subclasses that say how to reduce themselves, each with the code that
# makes `o` and an expression that holds for `o` and for every copy `c`.
OWN_REDUCTION = {
    "reduce": ("""
class S(sarvel.Progress):
    def __reduce__(self):
        return (S, ())
o = S()""", "type(c) is S and c.total() == 0"),
    "reduce_ex": ("""
class S(quendle.Progress):
    def __reduce_ex__(self, protocol):
        return (S, ())
o = S()""", "type(c) is S and c.total() == 0"),
    # The state through __getstate__, restored by a __setstate__ that
    # initialises the object made by __new__.
    "getstate": ("""
class S(tolmic.Progress):
    def __getstate__(self):
        return {"total": self.total()}
    def __setstate__(self, state):
        tolmic.Progress.__init__(self)
        self.reset(state["total"])
o = S()
o.reset(7)""", "type(c) is S and c.total() == 7 and c.done() == 0"),
    # A grower that rebuilds itself from its points, and a subclass of it.
    "grower": ("""
class G(sarvel.SeededGrower):
    def __init__(self, pts):
        super().__init__(pts, params={"tau": 20})
        self.pts = pts
    def __reduce__(self):
        return (G, (self.pts,))
class H(G):
    pass
o = H(GRID)""", "type(c) is G and c.grow(399)[0].tolist() == o.grow(399)[0].tolist() and len(o.grow(399)[0]) > 50"),
    # Arguments for __new__, and a state from which __setstate__ rebuilds it.
    "getnewargs": ("""
class G(sarvel.SeededGrower):
    def __getnewargs__(self):
        return (self.pts,)
    def __getstate__(self):
        return {"pts": self.pts}
    def __setstate__(self, state):
        sarvel.SeededGrower.__init__(self, state["pts"], params={"tau": 20})
        self.pts = state["pts"]
o = G(GRID, params={"tau": 20})
o.pts = GRID""", "type(c) is G and c.grow(399)[0].tolist() == o.grow(399)[0].tolist() and (c.pts == GRID).all()"),
}


@pytest.mark.parametrize("case", OWN_REDUCTION)
def test_a_subclass_with_its_own_reduction_is_pickled_and_copied_by_it(case):
    setup, holds = OWN_REDUCTION[case]
    out = run_isolated(f"""
import copy, pickle
import numpy as np
import features, quendle, sarvel, tolmic
GRID = np.array([[0.01 * i, 0.01 * j, 0.0] for i in range(20) for j in range(20)], np.float32)
{setup}
copies = [pickle.loads(pickle.dumps(o, p)) for p in range(6)] + [copy.copy(o), copy.deepcopy(o)]
copies += [copy.deepcopy([{{"o": o}}])[0]["o"]]
for c in copies:
    assert {holds}, c
print("COPIED", len(copies))
""")
    assert out.strip().splitlines()[-1] == "COPIED 9"


# ---------------------------------------------------------------- __init__

PTS = np.random.default_rng(0).uniform(0, 1, (200, 3)).astype(np.float32)
GRID = clouds.grid_plane(0.01, 20, 20)
GROWER_PARAMS = {"tau": 20}


def progress_state(p):
    return p.done(), p.total(), p.cancelled()


def used_progress(cls):
    p = cls()
    p.reset(7)
    p.request_cancel()
    return p


def grown(g):
    members, info = g.grow(399)
    return members.tolist(), info


# Per class: an object that has been used, a way to read its state, and
# arguments a caller might re-initialise it with.
OBJECTS = {
    "sarvel.Progress": (lambda: used_progress(sarvel.Progress), progress_state, [(), (5,)]),
    "tolmic.Progress": (lambda: used_progress(tolmic.Progress), progress_state, [()]),
    "quendle.Progress": (lambda: used_progress(quendle.Progress), progress_state, [()]),
    "features.Progress": (lambda: used_progress(features.Progress), progress_state, [()]),
    # The grower keeps growing over its first cloud: seed 399 lies outside
    # the 50 points it was asked to take instead.
    "sarvel.SeededGrower": (lambda: sarvel.SeededGrower(GRID, params=GROWER_PARAMS), grown,
                            [(GRID[:50],), (GRID[:50], None), ("not a cloud",)]),
    "features.VoxelHash": (lambda: features.compute_voxel_hash(PTS, 10.0), len, [(), (PTS, 10.0)]),
}


def already(cls):
    return "^" + re.escape(f"{NAMES[cls]} object is already initialised") + "$"


@pytest.mark.parametrize("cls", OBJECTS)
def test_second_init_raises_and_leaves_the_object_as_it_was(cls):
    make, state, arg_lists = OBJECTS[cls]
    o = make()
    before = state(o)
    for args in arg_lists:
        with pytest.raises(TypeError, match=already(cls)):
            o.__init__(*args)
        with pytest.raises(TypeError, match=already(cls)):
            type(o).__init__(o, *args)
        assert state(o) == before
    if cls == "sarvel.SeededGrower":
        assert before[1]["num_points"] > 50  # grown over the whole first cloud


@pytest.mark.parametrize("cls", ["sarvel.Progress", "sarvel.SeededGrower"])
def test_an_object_made_by_new_is_initialised_once(cls):
    make, state, arg_lists = OBJECTS[cls]
    t = eval(cls)
    args = (GRID,) if cls == "sarvel.SeededGrower" else ()
    o = t.__new__(t)
    o.__init__(*args)
    with pytest.raises(TypeError, match=already(cls)):
        o.__init__(*args)
    assert state(o) == state(t(*args))


def test_an_init_that_raised_may_be_retried():
    g = sarvel.SeededGrower.__new__(sarvel.SeededGrower)
    with pytest.raises(RuntimeError, match="coords must be a"):
        g.__init__(np.zeros((3, 2), np.float32))
    g.__init__(GRID, params=GROWER_PARAMS)
    assert grown(g) == grown(sarvel.SeededGrower(GRID, params=GROWER_PARAMS))
    with pytest.raises(TypeError, match=already("sarvel.SeededGrower")):
        g.__init__(GRID[:50])


def test_a_subclass_calling_init_twice_is_refused():
    class Twice(sarvel.Progress):
        def __init__(self):
            super().__init__()
            self.reset(3)
            super().__init__()

    with pytest.raises(TypeError, match="^Twice object is already initialised$"):
        Twice()

    class Once(sarvel.Progress):
        def __init__(self, total):
            super().__init__()
            self.reset(total)

    assert Once(4).total() == 4


def test_init_keeps_its_signature_and_argument_errors():
    for cls in MAKE:
        doc = eval(cls).__init__.__doc__
        assert doc.startswith(f"__init__(self: {NAMES[cls]}") and doc.count("\n") == 1, doc
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        sarvel.SeededGrower()
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        features.VoxelHash(1)
