"""An `__init__` entered for an object whose `__init__` is running, from
caller code it runs (a parameter's or a coordinate array's conversion) or
from another thread while it has released the interpreter lock, raises
TypeError; the running call goes on, the object is initialised once, works,
and is destroyed cleanly. Each case runs in a fresh interpreter so that an
abort fails only its own case."""

import re

import pytest

import features  # noqa: F401  (named by the tables)
import quendle  # noqa: F401
import sarvel  # noqa: F401
import tolmic  # noqa: F401
from isolated import run_isolated
from test_class_changes import CLASSES

HEAD = """
import gc, threading
import numpy as np
import features, quendle, sarvel, tolmic
G = sarvel.SeededGrower
xs, ys = np.meshgrid(np.arange(20) * 0.01, np.arange(20) * 0.01, indexing="ij")
GRID = np.c_[xs.ravel(), ys.ravel(), np.zeros(400)].astype(np.float32)
UP = np.tile(np.float32([0, 0, 1]), (400, 1))
"""

# A value that enters `__init__` of the object `o` once, the first time
# Python converts it, on this thread or on another one that it waits for.
REENTER = """
inner = []
def enter():
    try:
        type(o).__init__(o, GRID)
    except TypeError as e:
        inner.append("TypeError: " + str(e))
    else:
        inner.append("no error")

class Reenter:
    def __init__(self, value):
        self.value, self.done = value, False
    def _enter(self):
        if not self.done:
            self.done = True
            if ON_THREAD:
                t = threading.Thread(target=enter)
                t.start()
                t.join()
            else:
                enter()
    def __bool__(self):
        self._enter()
        return bool(self.value)
    def __float__(self):
        self._enter()
        return float(self.value)
    def __index__(self):
        self._enter()
        return int(self.value)
    def __array__(self, dtype=None, copy=None):
        self._enter()
        return np.asarray(self.value, dtype=dtype)
"""

# Each conversion that runs caller code: the arguments with the value, and
# the same arguments as plain values, for the grower it must equal.
CONVERSIONS = {
    "bool": ('GRID, params={"verbose": Reenter(False), "tau": 20}', 'GRID, params={"verbose": False, "tau": 20}'),
    "float": ('GRID, params={"alpha_deg": Reenter(27.0), "tau": 20}', 'GRID, params={"alpha_deg": 27.0, "tau": 20}'),
    "index": ('GRID, params={"tau": Reenter(20)}', 'GRID, params={"tau": 20}'),
    "coords": ('Reenter(GRID), params={"tau": 20}', 'GRID, params={"tau": 20}'),
    "normals": ('GRID, Reenter(UP), normal_mode="use_provided", params={"tau": 20}',
                'GRID, UP, normal_mode="use_provided", params={"tau": 20}'),
}


@pytest.mark.parametrize("cls", ["G", "Sub"])
@pytest.mark.parametrize("on_thread", [False, True], ids=["same_thread", "other_thread"])
@pytest.mark.parametrize("conversion", CONVERSIONS)
def test_init_entered_from_a_conversion_is_refused(conversion, on_thread, cls):
    given, plain = CONVERSIONS[conversion]
    out = run_isolated(HEAD + REENTER + f"""
class Sub(G):
    pass
ON_THREAD = {on_thread}
o = {cls}.__new__({cls})
{cls}.__init__(o, {given})
print("INNER", inner)
print("SAME", [o.grow(s)[0].tolist() for s in (0, 210)] == [G({plain}).grow(s)[0].tolist() for s in (0, 210)])
print("GROWN", len(o.grow(0)[0]))
del o
gc.collect()
print("END")
""", timeout=120)
    name = "sarvel.SeededGrower" if cls == "G" else "Sub"
    assert f"INNER ['TypeError: {name} object is already being initialised']" in out, out
    assert "SAME True" in out and "GROWN 400" in out and out.strip().endswith("END"), out


# Two threads initialise one object made by __new__ at once, over several
# trials: one succeeds, the other is refused, and the object works. The
# grower's __init__ releases the interpreter lock, so the second thread comes
# while the first runs; the other classes' never do, so it comes after it.
RACE = """
CLS = {cls}
ARGS = {args}
outcomes = []
for trial in range(TRIALS):
    o = CLS.__new__(CLS)
    start = threading.Barrier(2)
    got = []
    def run():
        start.wait()
        try:
            CLS.__init__(o, *ARGS)
        except TypeError as e:
            got.append(str(e))
        else:
            got.append("ok")
    threads = [threading.Thread(target=run) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    outcomes.append(got)
    {check}
    del o
    gc.collect()
print("OUTCOMES", outcomes)
print("END")
"""
# Per class: the arguments and a check that the object works. The grower's
# normals are estimated with the interpreter lock released, on a cloud large
# enough that the second thread arrives while they are.
RACERS = {
    "sarvel.SeededGrower": ("(BIG,)", "assert o.grow(0)[0].tolist() == GROWN"),
    "sarvel.Progress": ("()", "o.reset(3); assert o.total() == 3"),
    "tolmic.Progress": ("()", "o.reset(3); assert o.total() == 3"),
    "quendle.Progress": ("()", "o.reset(3); assert o.total() == 3"),
    "features.Progress": ("()", "o.reset(3); assert o.total() == 3"),
    "features.VoxelHash": ("()", "assert len(o) == 0"),
}


@pytest.mark.parametrize("cls", CLASSES)
def test_two_threads_initialise_one_object_once(cls):
    args, check = RACERS[cls]
    big = "xs, ys = np.meshgrid(np.arange(150) * 0.01, np.arange(150) * 0.01, indexing='ij')\n" \
          "BIG = np.c_[xs.ravel(), ys.ravel(), np.zeros(xs.size)].astype(np.float32)\nTRIALS = 6\n" \
          "GROWN = G(BIG).grow(0)[0].tolist()\n"
    out = run_isolated(HEAD + big + RACE.format(cls=cls, args=args, check=check), timeout=240)
    assert out.strip().endswith("END"), out
    outcomes = eval(out.split("OUTCOMES ", 1)[1].splitlines()[0])
    name = re.escape(f"{eval(cls).__module__}.{eval(cls).__name__}")
    refused = []
    for got in outcomes:
        assert len(got) == 2 and got.count("ok") == 1, outcomes
        refused += [g for g in got if g != "ok"]
    if cls == "sarvel.SeededGrower":
        assert all(re.fullmatch(rf"{name} object is already (being )?initialised", r) for r in refused), outcomes
        assert any("being" in r for r in refused), outcomes
    else:
        assert all(re.fullmatch(rf"{name} object is already initialised", r) for r in refused), outcomes


def test_the_race_table_covers_every_bound_class():
    assert set(RACERS) == set(CLASSES)
