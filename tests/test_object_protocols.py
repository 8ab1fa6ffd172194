"""Objects of every bound class refuse to be pickled or copied, by every
route, with TypeError (each case in a fresh interpreter, so that an abort
fails only its own case)."""

import pytest

import features  # noqa: F401  (the classes are named by eval)
import quendle  # noqa: F401
import sarvel  # noqa: F401
import tolmic  # noqa: F401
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
