"""Hypothesis strategies for the inputs users' pipelines hand the modules."""

import numpy as np
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

SPECIAL_FLOATS = [0.0, -0.0, np.nan, np.inf, -np.inf, 1e38, -1e38, 3e38, 1e-45, -1e-45, 1e-39, 1e20, 5e-324]

FLOAT_DTYPES = [np.float16, np.float32, np.float64]
OTHER_DTYPES = [np.int8, np.int32, np.int64, np.uint16, np.bool_]


@st.composite
def float_values(draw, dtype):
    info = np.finfo(dtype)
    return draw(
        st.one_of(
            st.floats(-10.0, 10.0, width=min(info.bits, 64)),
            st.sampled_from([v for v in SPECIAL_FLOATS]),
            st.floats(allow_nan=True, allow_infinity=True, width=min(info.bits, 64)),
        )
    )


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
        with np.errstate(over="ignore"):
            arr = draw(hnp.arrays(dtype, shape, elements=float_values(dtype)))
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
            arr[i, j] = draw(st.sampled_from(SPECIAL_FLOATS))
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
