"""Objects of every bound class made by __new__ alone: each method call, and
each function given such an object, raises TypeError before reading it. Each
case runs in a fresh interpreter so that an abort fails only its own case."""

import re

import pytest

import features
import quendle
import sarvel
import tolmic
from isolated import run_isolated

HEAD = ["o.reset(5)", "o.request_cancel()", "o.cancelled()", "o.done()", "o.total()"]
FEATURE_ARGS = "0.2, 0.1, PTS"
# Every class with each way it can be reached: its methods, then the
# functions that take it.
ENTRIES = {
    "sarvel.Progress": HEAD + ["o.chunk_statuses()", "sarvel.segment_planar_regions(PTS, progress=o)"],
    "sarvel.SeededGrower": ["o.grow(0)"],
    "tolmic.Progress": HEAD + ["o.stage()", "o.planes_found()", "o.active_points_remaining()",
                               "o.current_best_support()", "tolmic.segment_planes(PTS, progress=o)"],
    "quendle.Progress": HEAD + ["o.stage()", "quendle.merge_planar_regions(PTS, LABELS, progress=o)"],
    "features.Progress": HEAD + [f"features.compute_pcd_features({FEATURE_ARGS}, HASH, progress=o)"],
    "features.VoxelHash": ["len(o)", "features.get_neighbor_inds_radius(0.2, PTS[0], 0.1, o, PTS)",
                           f"features.compute_pcd_features({FEATURE_ARGS}, o)"],
}
CASES = [(cls, entry) for cls, entries in ENTRIES.items() for entry in entries]
MESSAGE = "object is not initialised: its __init__ was never called"


SETUP = """
import numpy as np
import features, quendle, sarvel, tolmic
PTS = np.random.default_rng(0).uniform(0, 1, (200, 3)).astype(np.float32)
LABELS = np.zeros(200, np.int32)
HASH = features.compute_voxel_hash(PTS, 10.0)
"""


def run_on_uninitialised(make, entry):
    """Runs `make` (code that binds `o`), then `entry`; returns the outcome."""
    return run_isolated(SETUP + make + f"""
try:
    {entry}
except TypeError as e:
    print("TypeError:", e)
else:
    print("no error")
""", timeout=120).strip().splitlines()[-1]


@pytest.mark.parametrize("cls,entry", CASES)
def test_uninitialised_object_is_refused(cls, entry):
    name = eval(cls).__module__ + "." + eval(cls).__name__
    assert run_on_uninitialised(f"o = {cls}.__new__({cls})", entry) == f"TypeError: {name} {MESSAGE}"


@pytest.mark.parametrize("make,entry,name", [
    # A Python subclass made by __new__.
    ("Sub = type('Sub', (sarvel.Progress,), {})\no = Sub.__new__(Sub)", "o.done()", "Sub"),
    # An object whose __init__ raised.
    ("o = sarvel.SeededGrower.__new__(sarvel.SeededGrower)\n"
     "try:\n    o.__init__(np.zeros((3, 2), np.float32))\nexcept RuntimeError:\n    pass",
     "o.grow(0)", "sarvel.SeededGrower"),
], ids=["subclass", "failed_init"])
def test_subclass_and_failed_init_are_refused(make, entry, name):
    assert run_on_uninitialised(make, entry) == f"TypeError: {name} {MESSAGE}"


def test_table_covers_every_method():
    for cls, entries in ENTRIES.items():
        methods = {k for k in vars(eval(cls)) if not k.startswith("_") or k == "__len__"}
        called = {m for e in entries for m in re.findall(r"\bo\.(\w+)\(", e)} | ({"__len__"} if "len(o)" in entries
                                                                                   else set())
        assert called == methods, cls
