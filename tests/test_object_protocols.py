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
    # An object made by __new__ alone.
    ("o = sarvel.SeededGrower.__new__(sarvel.SeededGrower)", "sarvel.SeededGrower"),
    # The object inside a container.
    ("o = [{'grower': sarvel.SeededGrower(PTS)}]", "sarvel.SeededGrower"),
], ids=["subclass", "uninitialised", "nested"])
@pytest.mark.parametrize("way", ["pickle.dumps(o, 0)", "pickle.dumps(o, 1)", "pickle.dumps(o)", "copy.deepcopy(o)"])
def test_subclasses_uninitialised_and_nested_objects_are_refused(setup, name, way):
    assert outcome("sarvel", setup, way) == f"TypeError: cannot pickle '{name}' object"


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
