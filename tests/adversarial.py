"""Hypothesis strategies for the inputs users' pipelines hand the modules."""

import numpy as np
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

SPECIAL_FLOATS = [0.0, -0.0, np.nan, np.inf, -np.inf, 1e38, -1e38, 3e38, 1e-45, -1e-45, 1e-39, 1e20, 5e-324]

FLOAT_DTYPES = [np.float16, np.float32, np.float64]
OTHER_DTYPES = [np.int8, np.int32, np.int64, np.uint16, np.bool_]


def dtype_extremes(dtype):
    """A float dtype's own edges: its largest finite values and its smallest subnormals."""
    info = np.finfo(dtype)
    edges = [info.max, info.smallest_subnormal]
    return [float(v) for e in edges for v in (e, -e)]


def float_values(dtype):
    """Python floats, each held exactly by float64, for an array that is drawn
    in float64 and then cast to `dtype` (see `cast_floats`): ordinary values and
    the dtype's own values at its width, its edges, and the specials, which
    the cast makes infinite, zero or subnormal where `dtype` cannot hold them."""
    width = min(np.finfo(dtype).bits, 64)
    return st.one_of(
        st.floats(-10.0, 10.0, width=width),
        st.sampled_from(SPECIAL_FLOATS + dtype_extremes(dtype)),
        st.floats(allow_nan=True, allow_infinity=True, width=width),
    )


def cast_floats(values, dtype):
    """NumPy's cast of a float64 array to `dtype`, done on purpose: a value
    beyond its range becomes an infinity and one below its subnormals a zero.
    The array strategy is never handed a value its dtype would change."""
    with np.errstate(over="ignore", under="ignore"):
        return np.asarray(values, dtype=np.float64).astype(dtype)


@st.composite
def arrays(draw, max_rows=300, ndims=(0, 1, 2, 3), three_columns_bias=True):
    """Arrays of 0 to 3 dimensions, many dtypes and layouts, special values."""
    ndim = draw(st.sampled_from(ndims))
    rows = draw(st.integers(0, max_rows))
    if ndim == 0:
        shape = ()
    elif ndim == 1:
        shape = (draw(st.sampled_from([rows, 3])),)
    elif ndim == 2:
        cols = 3 if (three_columns_bias and draw(st.booleans())) else draw(st.integers(0, 5))
        shape = (rows, cols)
    else:
        shape = (rows, draw(st.sampled_from([3, 1, 2])), draw(st.integers(1, 3)))
    dtype = draw(st.sampled_from(FLOAT_DTYPES + OTHER_DTYPES + [object]))
    if dtype is object:
        base = draw(hnp.arrays(np.float64, shape, elements=st.floats(-5, 5)))
        arr = base.astype(object)
    elif np.issubdtype(dtype, np.floating):
        arr = cast_floats(draw(hnp.arrays(np.float64, shape, elements=float_values(dtype))), dtype)
    else:
        arr = draw(hnp.arrays(dtype, shape))
    layout = draw(st.sampled_from(["c", "f", "strided"]))
    if layout == "f":
        arr = np.asfortranarray(arr)
    elif layout == "strided" and arr.ndim >= 1 and arr.shape[0] > 0:
        arr = np.repeat(arr, 2, axis=0)[::2]
    return arr


@st.composite
def point_arrays(draw, max_rows=300):
    """(N,3) arrays with special values; float dtypes and C/F/strided layouts."""
    rows = draw(st.integers(0, max_rows))
    dtype = draw(st.sampled_from(FLOAT_DTYPES))
    scale = draw(st.sampled_from([1.0, 1e-30, 1e6, 1e30]))
    with np.errstate(over="ignore", invalid="ignore"):
        base = draw(hnp.arrays(np.float64, (rows, 3), elements=st.floats(-1.0, 1.0))) * scale
        arr = base.astype(dtype)
        n_special = draw(st.integers(0, min(rows, 5)))
        for _ in range(n_special):
            i = draw(st.integers(0, rows - 1))
            j = draw(st.integers(0, 2))
            arr[i, j] = cast_floats(draw(st.sampled_from(SPECIAL_FLOATS + dtype_extremes(dtype))), dtype)
    layout = draw(st.sampled_from(["c", "f", "strided"]))
    if layout == "f":
        arr = np.asfortranarray(arr)
    elif layout == "strided" and rows > 0:
        arr = np.repeat(arr, 2, axis=0)[::2]
    return arr


def param_values():
    """Values a parameter dictionary may hold: right, wrong and extreme."""
    return st.one_of(
        st.floats(allow_nan=True, allow_infinity=True),
        st.integers(-(2**70), 2**70),
        st.booleans(),
        st.none(),
        st.text(max_size=3),
        st.lists(st.integers(), max_size=2),
        st.sampled_from([np.float32(0.5), np.int64(3), np.nan, 0, 1, -1, 2**64, 1e-300, 1e300]),
    )


def param_dicts(keys):
    return st.dictionaries(st.sampled_from(list(keys) + ["unknown", "EPSILON"]), param_values(), max_size=6)


def snapshot(*objs):
    """Copies of every array among objs, to check that calls do not write them."""
    return [(o, o.copy()) for o in objs if isinstance(o, np.ndarray)]


def assert_unchanged(snap):
    for arr, before in snap:
        if arr.dtype == object:
            assert list(arr.ravel()) == list(before.ravel()) or arr.size == 0
        else:
            np.testing.assert_array_equal(arr, before)


# --- shared by the robustness suites of every module -------------------------

import importlib
import os

from hypothesis import HealthCheck, settings

# CLOUDSEG_FUZZ_SCALE multiplies every example count, and
# CLOUDSEG_FRESH_EXAMPLES=1 draws new examples on every run (scripts/stress.sh
# sets both). Otherwise the examples are the same on every run, so the test
# command cannot fail at random; the stress run is where new ones are found.
FUZZ_SCALE = max(1, int(os.environ.get("CLOUDSEG_FUZZ_SCALE", "1")))
FRESH_EXAMPLES = os.environ.get("CLOUDSEG_FRESH_EXAMPLES") == "1"


def fuzz_settings(max_examples):
    """Hypothesis settings with a bounded example count, scaled for stress runs."""
    fixed = {} if FRESH_EXAMPLES else {"derandomize": True, "database": None}
    return settings(
        **fixed,
        max_examples=max_examples * FUZZ_SCALE,
        deadline=None,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
    )


def loaded_modules():
    """The modules of the system that this build has, by name."""
    out = {}
    for name in ("sarvel", "tolmic", "quendle", "features", "subsampling"):
        try:
            out[name] = importlib.import_module(name)
        except ImportError:
            pass
    return out


def foreign_progress(own_module):
    """Progress objects of every other module, plus a few non-progress objects."""
    objs = [42, "progress", object(), 1.5, [], {}]
    for name, mod in loaded_modules().items():
        if name != own_module and hasattr(mod, "Progress"):
            objs.append(mod.Progress())
    return objs


def progress_totals():
    """What a caller may pass to Progress.reset: integers in and out of int64, and non-integers."""
    return st.one_of(st.integers(-(2**64), 2**64), st.floats(), st.text(max_size=2), st.none())


def check_progress_reset(progress, total):
    """reset(total) either takes an int64 total, clearing done and cancel, or
    raises TypeError and leaves the object as it was (fresh: total 0)."""
    try:
        progress.reset(total)
    except TypeError:
        assert not isinstance(total, int) or not (-(2**63) <= total < 2**63)
        assert progress.total() == 0
    else:
        assert isinstance(total, int) and progress.total() == total
        assert progress.done() == 0 and not progress.cancelled()


def scalar_values():
    """What a caller may pass where a float is expected: numbers of every size and kind, and non-numbers."""
    return st.one_of(
        st.floats(allow_nan=True, allow_infinity=True),
        st.sampled_from(SPECIAL_FLOATS + [1e-30, 1e30, 1e300, -1e300, 0.5, 1.0, 2.0]),
        st.integers(-(2**70), 2**70),
        st.booleans(),
        st.sampled_from([np.float32(0.25), np.float64(3.0), np.int64(2), np.float16(0.5)]),
        st.sampled_from([None, "1.0", [1.0], object()]),
    )


def is_number(v):
    """True when the binding's float conversion takes v (a real number whose magnitude fits a double)."""
    if isinstance(v, (bool, np.bool_)):
        return True
    if isinstance(v, (int, np.integer)):
        return abs(int(v)) < 2**1024
    return isinstance(v, (float, np.floating))


def f32(v):
    """The float32 value the binding narrows a Python number to."""
    with np.errstate(over="ignore"):
        return np.float32(float(v))


@st.composite
def label_arrays(draw, n):
    """Label arrays for a cloud of n rows: right and wrong shapes; int, float, bool, complex,
    datetime64, timedelta64 and object dtypes, with values int32 holds and values it does not."""
    kind = draw(st.sampled_from(["flat", "column", "flat", "wide", "scalar", "short", "long", "3d"]))
    rows = {"short": max(0, n - draw(st.integers(1, 3))), "long": n + draw(st.integers(1, 3))}.get(kind, n)
    shape = {"flat": (rows,), "column": (rows, 1), "wide": (rows, 2), "scalar": (), "short": (rows,),
             "long": (rows,), "3d": (rows, 1, 1)}[kind]
    dtype = draw(st.sampled_from([np.int32, np.int64, np.int8, np.uint32, np.float32, np.float64, np.bool_,
                                  np.complex64, np.complex128, "m8[s]", "M8[ms]", object]))
    floats = st.one_of(st.floats(-3, 12), st.sampled_from([np.nan, np.inf, -np.inf, 1e12, -1e12]))
    if dtype is object:
        items = st.one_of(st.integers(-3, 12), st.sampled_from(
            [2**31 - 1, -(2**31), 2**31, -(2**31) - 1, None, np.nan, 0.5, 2.0, -0.0, True, np.int64(7),
             np.uint64(2**63), np.float32(3), np.float32(0.5), 1 + 0j, 2 + 1j, "3"]))
        values = draw(st.lists(items, min_size=int(np.prod(shape)), max_size=int(np.prod(shape))))
        arr = np.empty(shape, object)
        for index, value in zip(np.ndindex(*shape), values):
            arr[index] = value
    elif dtype in (np.complex64, np.complex128):
        arr = np.empty(shape, dtype)
        arr.real = draw(hnp.arrays(np.float64, shape, elements=floats))
        arr.imag = draw(hnp.arrays(np.float64, shape, elements=st.sampled_from([0.0, 0.0, -0.0, 1.0, np.nan])))
    elif dtype in ("m8[s]", "M8[ms]"):
        counts = st.one_of(st.integers(-3, 12), st.sampled_from([2**31 - 1, -(2**31), 2**31, 2**32 + 1,
                                                                 np.iinfo(np.int64).min]))  # the last is NaT
        arr = draw(hnp.arrays(np.int64, shape, elements=counts)).view(dtype)
    else:
        if np.issubdtype(dtype, np.floating):
            elements = floats
        elif dtype is np.bool_:
            elements = st.booleans()
        else:
            info = np.iinfo(dtype)
            elements = st.one_of(st.integers(max(info.min, -3), min(info.max, 12)),
                                 st.sampled_from([info.min, info.max]))
        if np.issubdtype(dtype, np.floating):  # drawn in float64, where every value is exact, then cast
            arr = cast_floats(draw(hnp.arrays(np.float64, shape, elements=elements)), dtype)
        else:
            arr = draw(hnp.arrays(dtype, shape, elements=elements))
    if draw(st.booleans()) and arr.ndim >= 1 and arr.shape[0] > 0:
        arr = np.repeat(arr, 2, axis=0)[::2]
    return arr


def cast_to(arr, dtype):
    """NumPy's forced cast, the one the binding applies, without its warnings."""
    with np.errstate(invalid="ignore", over="ignore"):
        return np.asarray(arr).astype(dtype)
