"""The quendle module's Python face: checks, parameters, result, progress and stopping."""

import importlib
import sys
import threading
import time
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import quendle
import sarvel

CAST = "Unable to cast Python instance of type "
INFO_KEYS = ["num_points", "num_input_regions", "num_planar_regions", "num_adjacency_pairs",
             "num_merge_candidates", "num_output_regions", "elapsed_seconds", "cancelled"]
STAGES = {0: "Computing region geometry...", 1: "Building adjacency graph...",
          2: "Merging compatible planar regions...", 3: "Writing merged labels...", 4: "Done"}


def halves(nx=20, ny=10, h=0.1):
    """A grid of spacing h in z = 0, labelled 0 left and 1 right of its middle."""
    xs, ys = np.meshgrid(np.arange(nx) * h, np.arange(ny) * h, indexing="ij")
    pts = np.c_[xs.ravel(), ys.ravel(), np.zeros(nx * ny)].astype(np.float32)
    return pts, (xs.ravel() >= nx * h / 2).astype(np.int32)


def test_module_face():
    assert quendle.__doc__ == "Planar quendle for instance fields"
    assert quendle.Progress is quendle._QuendleProgress
    own = [k for k in vars(quendle.Progress) if not k.startswith("_")]
    assert own == ["reset", "request_cancel", "cancelled", "done", "total", "stage"]
    assert [k for k in vars(quendle) if not k.startswith("__")] == ["_QuendleProgress", "Progress",
                                                                     "merge_planar_regions"]
    doc = quendle.merge_planar_regions.__doc__.strip()
    assert doc.startswith("merge_planar_regions(coords: ") and doc.count("\n") == 0
    assert "params: dict = {}, progress: object = None) -> tuple" in doc
    pts, labels = halves()
    # No keyword-only marker: all four arguments go by position too.
    out, info = quendle.merge_planar_regions(pts, labels, {"neighbor_radius": 0.15}, quendle.Progress())
    assert list(info) == INFO_KEYS
    assert isinstance(out, np.ndarray) and out.dtype == np.int32
    assert all(type(info[k]) is int for k in INFO_KEYS[:6])
    assert type(info["elapsed_seconds"]) is float and type(info["cancelled"]) is bool


def test_inputs_are_converted_and_never_written():
    pts, labels = halves()
    pts64, labels64 = pts.astype(np.float64), labels.astype(np.int64)
    before = labels64.copy()
    out, _ = quendle.merge_planar_regions(np.asfortranarray(pts64), labels64, {"neighbor_radius": 0.15})
    assert np.array_equal(labels64, before)
    # Float labels holding whole numbers and nested lists are taken as well.
    out2, _ = quendle.merge_planar_regions(pts.tolist(), labels + 0.0, {"neighbor_radius": 0.15})
    assert np.array_equal(out, out2)
    # The result is a new array, also when nothing changes.
    same = np.arange(len(pts), dtype=np.int32) * 0
    out3, _ = quendle.merge_planar_regions(pts, same)
    assert out3 is not same and not np.shares_memory(out3, same)


@pytest.mark.parametrize(
    "coords, labels, message",
    [
        (np.zeros((5, 2)), np.zeros((7, 3)), "coords must be a (N,3) float array"),  # coords first
        (np.zeros(5), np.zeros(5), "coords must be a (N,3) float array"),
        (np.zeros((5, 3, 1)), np.zeros(5), "coords must be a (N,3) float array"),
        (np.zeros((5, 3)), np.zeros((5, 2)), "labels must be a (N,) or (N,1) int array"),
        (np.zeros((5, 3)), np.array(3), "labels must be a (N,) or (N,1) int array"),
        (np.zeros((5, 3)), np.zeros((5, 1, 1)), "labels must be a (N,) or (N,1) int array"),
        (np.zeros((5, 3)), np.zeros(4), "labels length must match coords row count"),
        (np.zeros((5, 3)), np.zeros((6, 1)), "labels length must match coords row count"),
        # Shapes first also where no item is an int32 value.
        (np.zeros((5, 3)), np.full((5, 2), None), "labels must be a (N,) or (N,1) int array"),
        (np.zeros((5, 3)), np.full(4, None), "labels length must match coords row count"),
        # A 0-d label array of any dtype reaches the same checks, in the same
        # order, whatever value it holds.
        (np.array(0.0, np.float16), np.array(2**31, dtype=object), "coords must be a (N,3) float array"),
        (np.array(0.0, np.float16), np.array(2**31), "coords must be a (N,3) float array"),
        (np.zeros((1, 3)), np.array(2**31, dtype=object), "labels must be a (N,) or (N,1) int array"),
        (np.zeros((1, 3)), np.array(2**31), "labels must be a (N,) or (N,1) int array"),
        (np.zeros((1, 3)), np.array(None, dtype=object), "labels must be a (N,) or (N,1) int array"),
        (np.zeros((1, 3)), np.array(0.5, np.float16), "labels must be a (N,) or (N,1) int array"),
        (np.zeros((1, 3)), np.array(1j), "labels must be a (N,) or (N,1) int array"),
        (np.zeros((1, 3)), np.array("NaT", "M8[s]"), "labels must be a (N,) or (N,1) int array"),
    ],
)
def test_input_checks_in_order(coords, labels, message):
    p = quendle.Progress()
    p.reset(7)
    p.request_cancel()
    with pytest.raises(RuntimeError) as e:
        quendle.merge_planar_regions(coords, labels, {"min_contact_points": "bad"}, p)
    assert str(e.value) == message
    # The progress object is left untouched by a failing call.
    assert (p.total(), p.cancelled(), p.stage()) == (7, True, "Idle")


class Unprintable:
    def __repr__(self):
        raise ValueError("no text")


class Surrogate:
    def __repr__(self):
        return "\ud800"  # a str that UTF-8 cannot write


TINY_IMAGINARY = np.clongdouble(5) + 1j * np.longdouble("1e-4000")  # zero in a double


@pytest.mark.parametrize(
    "values, dtype, row, text",
    [
        ([0, 2**32, 0, 3], np.int64, 1, "4294967296"),  # would wrap to 0 and join region 0
        ([0, 0, -(2**32), 3], np.int64, 2, "-4294967296"),  # would wrap to 0: a labelled point
        ([2**31, 0, 0, 3], np.int64, 0, "2147483648"),  # would wrap to -1: unlabelled
        ([0, 0, 0, -(2**31) - 1], np.int64, 3, "-2147483649"),
        ([0.2, 0.7, 0, 3], np.float64, 0, "0.2"),  # both would truncate to 0
        ([0, 3, 0.7, 3], np.float32, 2, "0.7"),
        ([0, 3, np.nan, 3], np.float64, 2, "nan"),
        ([0, 3, 1, -np.inf], np.float32, 3, "-inf"),
        ([0, 1, 2**64 - 1, 3], np.uint64, 2, "18446744073709551615"),
        ([0, 1, 2**31, 3], np.uint32, 2, "2147483648"),
        ([0, 1, 2.5, 3], np.longdouble, 2, "2.5"),
        # A float16 value in the shortest text that reads back as float16.
        ([0, 1, 0, 0.1], np.float16, 3, "0.1"),  # float32's digits: 0.099975586
        ([0, 1000.5, 0, 3], np.float16, 1, "1000.5"),
        ([0, 1, 2**-6, 3], np.float16, 2, "0.01563"),  # exactly 0.015625
        ([0, 1, 2**-24, 3], np.float16, 2, "6e-08"),  # the smallest subnormal
        ([0, 1, -np.float16(np.nan), 3], np.float16, 2, "nan"),
        ([0, 1, np.float16(np.inf), 3], np.float16, 2, "inf"),
        ([0, 1, 2.5, 3], object, 2, "2.5"),  # the forced cast takes it, truncating
        ([0, 3, 1, 2**31], None, 3, "2147483648"),  # a plain list of Python ints
        ([0, 2**32, 0, 3], np.complex128, 1, "(4294967296+0j)"),  # would become -1: unlabelled
        ([0, 1, 2**40, 3], np.complex128, 2, "(1099511627776+0j)"),
        ([0, 1 + 1j, 0, 3], np.complex128, 1, "(1+1j)"),  # would join region 1
        ([0.5 + 0j, 1, 0, 3], np.complex128, 0, "(0.5+0j)"),  # would join region 0
        ([0, 1, 2, 1j], np.complex64, 3, "1j"),
        ([0, 1, complex(2, np.nan), 3], np.clongdouble, 2, "(2+nanj)"),
        # Each part written as Python writes it in a complex number.
        ([0, 1, 100000 + 1j, 3], np.complex128, 2, "(100000+1j)"),
        ([0, 1e16 + 1j, 0, 3], np.complex128, 1, "(1e+16+1j)"),
        ([0, 1, 0, 1.5e-5j], np.complex128, 3, "1.5e-05j"),
        ([complex(-0.0, 1), 1, 0, 3], np.complex128, 0, "(-0+1j)"),
        ([0, 1, complex(np.inf, -2.5), 3], np.complex128, 2, "(inf-2.5j)"),
        ([3, 2**32, 2**32 + 1, 3], "m8[s]", 1, "4294967296"),  # would become 0 and 1: two regions merged
        ([3, 1, 2**32 + 1, 2**32], ">m8[ns]", 2, "4294967297"),
        ([0, 1, "NaT", 3], "M8[s]", 2, "NaT"),  # would become 0
        ([0, 1, 3, -(2**31) - 1], "M8[D]", 3, "-2147483649"),
        ([0, 2**31, 0, 3], object, 1, "2147483648"),  # the forced cast refuses these three with no row
        ([0, 1, None, 3], object, 2, "None"),
        ([np.nan, 1, 0, 3], object, 0, "nan"),
        ([0, 1, 0.5, 3], object, 2, "0.5"),
        ([0, 1, 2, "3"], object, 3, "'3'"),  # a string item is no number, whatever it spells
        ([0, 1, np.float32(0.5), 3], object, 2, repr(np.float32(0.5))),
        ([0, 1, np.uint64(2**63), 3], object, 2, repr(np.uint64(2**63))),
        ([0, 1, 2 + 1j, 3], object, 2, "(2+1j)"),
        ([0, 1, np.complex64(2 + 1j), 3], object, 2, repr(np.complex64(2 + 1j))),
        ([0, 1, Decimal("2.5"), 3], object, 2, "Decimal('2.5')"),
        ([0, 1, Unprintable(), 3], object, 2, "<Unprintable object>"),
        ([0, 1, Surrogate(), 3], object, 2, "<Surrogate object>"),
        ([0, 1, TINY_IMAGINARY, 3], object, 2, repr(TINY_IMAGINARY)),  # tried at its own precision
        ([0, 1, 3, TINY_IMAGINARY], np.clongdouble, 3, "(5+1e-4000j)"),  # as in an array of its type
        ([0, None, 1, 3], None, 1, "None"),  # a plain list holding None
    ],
)
@pytest.mark.parametrize("column", [False, True])
def test_labels_int32_cannot_hold_are_refused(values, dtype, row, text, column):
    labels = np.array(values, dtype=dtype) if dtype is not None else values
    if column:
        labels = np.reshape(labels, (-1, 1))
    p = quendle.Progress()
    p.reset(7)
    with pytest.raises(RuntimeError) as e:
        # Refused before the parameters are read and before the merge starts.
        quendle.merge_planar_regions(np.zeros((4, 3), np.float32), labels, {"min_contact_points": "bad"}, p)
    assert str(e.value) == f"labels must hold int32 values; row {row} holds {text}"
    assert (p.total(), p.stage()) == (7, "Idle")


def significant_digits(text):
    mantissa = text.split("e")[0].lstrip("-").replace(".", "")
    return len(mantissa.strip("0")) or 1


def test_float16_labels_are_named_by_their_own_shortest_digits():
    # Every fifth bit pattern, and the powers of two with their neighbours,
    # where the steps below are half as wide as those above.
    patterns = np.arange(65536, dtype=np.uint16)
    powers = np.flatnonzero((patterns & 0x3FF) == 0)
    chosen = np.union1d(patterns[::5], np.clip(np.r_[powers - 1, powers, powers + 1], 0, 65535))
    values = patterns[chosen].view(np.float16)
    finite = np.isfinite(values)
    whole = np.zeros(len(values), bool)
    whole[finite] = values[finite] == np.round(values[finite])
    refused = values[~whole]
    assert len(refused) > 10000
    pts = np.zeros((1, 3), np.float32)
    for value in refused:
        with pytest.raises(RuntimeError) as e:
            quendle.merge_planar_regions(pts, np.array([value], np.float16))
        text = str(e.value).removeprefix("labels must hold int32 values; row 0 holds ")
        if np.isnan(value):
            assert text == "nan"
            continue
        assert np.float16(float(text)) == value, (value, text)  # reads back as this float16
        assert significant_digits(text) <= significant_digits(str(value)), (value, text)  # as short as NumPy's


def labels_of_two_planes(ids, unlabelled):
    """The two halves of a plane (ids[0], ids[1]), which merge, a second plane 3
    above (ids[2]) and a few points with the unlabelled values, as Python ints."""
    pts, halves_labels = halves()
    pts = np.r_[pts, pts + np.float32([0, 0, 3])]
    labels = [ids[0] if h == 0 else ids[1] for h in halves_labels] + [ids[2]] * len(halves_labels)
    for k, value in enumerate(unlabelled):
        labels[k * 7 + 3 :: 19] = [value] * len(labels[k * 7 + 3 :: 19])
    return pts, labels


I32 = (2**31 - 1, -(2**31))


@pytest.mark.parametrize(
    "dtype, ids, unlabelled",
    [
        (np.int8, (0, 127, 5), (-1, -128)),
        (np.int16, (0, 2**15 - 1, 5), (-1, -(2**15))),
        (np.int64, (0, I32[0], 5), (-1, I32[1])),
        (">i8", (0, I32[0], 5), (-1, I32[1])),
        (np.uint8, (0, 255, 5), ()),
        (np.uint32, (0, I32[0], 5), ()),
        (np.uint64, (0, I32[0], 5), ()),
        (np.float16, (0, 2048, 5), (-1, -65504)),
        (np.float32, (0, 2**30, 5), (-1, I32[1])),
        (">f4", (0, 2**30, 5), (-1, I32[1])),
        (np.float64, (0, I32[0], 5), (-1, I32[1])),
        (np.longdouble, (0, I32[0], 5), (-1, I32[1])),
        (object, (0, I32[0], 5), (-1, I32[1])),
        (np.bool_, (False, True, True), ()),
    ],
)
@pytest.mark.parametrize("column", [False, True])
def test_labels_of_any_int_or_float_dtype_holding_int32_values(dtype, ids, unlabelled, column):
    pts, values = labels_of_two_planes(ids, unlabelled)
    given = np.array(values, dtype=dtype)
    assert given.astype(object).tolist() == values  # the dtype holds every value
    params = {"neighbor_radius": 0.15}
    ref, ref_info = quendle.merge_planar_regions(pts, np.array(values, np.int32), params)
    if dtype is not np.bool_:
        assert ref_info["num_input_regions"] == 3 and ref_info["num_output_regions"] == 2
    out, info = quendle.merge_planar_regions(pts, given.reshape(-1, 1) if column else given, params)
    assert out.dtype == np.int32 and out.shape == (len(pts),)
    assert np.array_equal(out, ref)
    del info["elapsed_seconds"], ref_info["elapsed_seconds"]
    assert info == ref_info


def object_of(*kinds):
    """Makes an object array whose k-th item is the k-th value as kinds[k % len(kinds)]."""
    return lambda values: np.array([kinds[k % len(kinds)](v) for k, v in enumerate(values)], dtype=object)


@pytest.mark.parametrize(
    "make, ids, unlabelled",
    [
        (lambda v: np.array(v, np.complex64), (0, 2**30, 5), (-1, I32[1])),
        (lambda v: np.array(v, np.complex128), (0, I32[0], 5), (-1, I32[1])),
        (lambda v: np.array(v, np.complex128).conj(), (0, I32[0], 5), (-1, I32[1])),  # imaginary parts -0
        (lambda v: np.array(v, ">c16"), (0, I32[0], 5), (-1, I32[1])),
        (lambda v: np.array(v, np.clongdouble), (0, I32[0], 5), (-1, I32[1])),
        (lambda v: np.array(v, "m8[s]"), (0, I32[0], 5), (-1, I32[1])),
        (lambda v: np.array(v, ">m8[ns]"), (0, I32[0], 5), (-1, I32[1])),
        (lambda v: np.array(v, "M8[D]"), (0, I32[0], 5), (-1, I32[1])),
        (lambda v: np.array(v, "M8[Y]"), (0, I32[0], 5), (-1, I32[1])),
        (object_of(int, np.int64, np.int32, float, np.float64, complex, np.complex128, Fraction),
         (0, I32[0], 5), (-1, I32[1])),
        (object_of(np.uint8, np.int16, np.float32), (0, 255, 5), ()),
        (object_of(bool, np.bool_), (False, True, True), ()),
        # Complex items that are no Python complex, and a Decimal.
        (object_of(np.complex64, np.clongdouble, Decimal), (0, 2**20, 5), (-1, -(2**20))),
    ],
)
@pytest.mark.parametrize("column", [False, True])
@pytest.mark.filterwarnings("error")  # no item is tried in a way that warns
def test_labels_of_complex_date_and_object_dtypes_holding_int32_values(make, ids, unlabelled, column):
    pts, values = labels_of_two_planes(ids, unlabelled)
    given = make(values)
    held = given.astype(np.int64) if given.dtype.kind in "mM" else given.astype(object)
    assert held.tolist() == values  # the array holds every value
    params = {"neighbor_radius": 0.15}
    ref, ref_info = quendle.merge_planar_regions(pts, np.array(values, np.int32), params)
    out, info = quendle.merge_planar_regions(pts, given.reshape(-1, 1) if column else given, params)
    assert out.dtype == np.int32 and np.array_equal(out, ref)
    del info["elapsed_seconds"], ref_info["elapsed_seconds"]
    assert info == ref_info


@pytest.mark.parametrize(
    "kwargs",
    [{"params": None}, {"coords": object()}, {"labels": "abc"}, {"labels": None}, {"labels": object()},
     {"labels": {}}, {"params": [("neighbor_radius", 1.0)]}],
    ids=["params-None", "coords-object", "labels-str", "labels-None", "labels-object", "labels-dict", "params-list"],
)
def test_unconvertible_arguments_raise_type_error(kwargs):
    args = {"coords": np.zeros((3, 3)), "labels": np.zeros(3), **kwargs}
    with pytest.raises(TypeError):
        quendle.merge_planar_regions(**args)


@pytest.mark.parametrize(
    "params, type_text",
    [
        ({"min_contact_points": 2.5}, "<class 'float'>"),
        ({"min_contact_points": 5.0}, "<class 'float'>"),
        ({"min_region_size": np.float64(20)}, "<class 'numpy.float64'>"),
        ({"min_region_size": 2**31}, "<class 'int'>"),
        ({"min_region_size": -2**31 - 1}, "<class 'int'>"),
        ({"neighbor_radius": "0.1"}, "<class 'str'>"),
        ({"planarity_threshold": None}, "<class 'NoneType'>"),
        ({"plane_distance_threshold": [0.1]}, "<class 'list'>"),
        # Read in order: the first bad key raises, whatever follows.
        ({"min_region_size": [1], "neighbor_radius": "x"}, "<class 'str'>"),
        ({"normal_angle_deg": {}, "min_contact_points": 1.5}, "<class 'float'>"),
    ],
)
def test_parameter_cast_errors(params, type_text):
    pts, labels = halves()
    with pytest.raises(RuntimeError) as e:
        quendle.merge_planar_regions(pts, labels, params, 42)  # the bad progress is not reached
    assert str(e.value).startswith(CAST + type_text)


@pytest.mark.parametrize(
    "params",
    [{"min_contact_points": True, "min_region_size": np.int64(20)}, {"min_region_size": -2**31},
     {"neighbor_radius": 1, "Neighbor_radius": "ignored", "alpha": None}],
)
def test_parameter_values_accepted(params):
    pts, labels = halves()
    _, info = quendle.merge_planar_regions(pts, labels, params)
    assert info["num_input_regions"] == 2


@pytest.mark.parametrize(
    "progress, type_text",
    [(42, "<class 'int'>"), ("p", "<class 'str'>"), (sarvel.Progress(), "<class 'sarvel._SarvelProgress'>")],
)
def test_a_foreign_progress_object_is_a_cast_error(progress, type_text):
    pts, labels = halves()
    with pytest.raises(RuntimeError) as e:
        quendle.merge_planar_regions(pts, labels, {}, progress)
    assert str(e.value).startswith(CAST + type_text)


def test_dict_subclass_params_are_accepted():
    class Params(dict):
        pass

    pts, labels = halves()
    out, info = quendle.merge_planar_regions(pts, labels, Params(neighbor_radius=0.15))
    assert info["num_output_regions"] == 1


# --- clamps, seen through their effect ------------------------------------------------


def duplicated_across_labels():
    """Two coplanar regions 0.2 apart that share three points at identical positions."""
    pts, labels = halves()
    pts[labels == 1, 0] += 0.1
    shared = pts[labels == 1][:3]
    return np.r_[pts, shared], np.r_[labels, np.zeros(3, np.int32)]


@pytest.mark.parametrize("radius", [0.0, -1.0, float("nan"), 1e-7])
def test_neighbor_radius_floor(radius):
    # Clamped to 1e-6: exact duplicates still touch, nothing else does.
    pts, labels = duplicated_across_labels()
    _, info = quendle.merge_planar_regions(pts, labels, {"neighbor_radius": radius, "min_contact_points": 1})
    assert info["num_adjacency_pairs"] == 1
    assert info["num_merge_candidates"] == 1


@pytest.mark.parametrize("threshold, planar", [(2.0, 2), (1.0, 2), (-1.0, 3), (0.0, 3), (0.6, 2)])
def test_planarity_threshold_clamp(threshold, planar):
    # Two exact planes (planarity 1) and a region of coincident points (planarity 0).
    pts, labels = halves()
    pts = np.r_[pts, np.tile([[5.0, 5.0, 5.0]], (30, 1))].astype(np.float32)
    labels = np.r_[labels, np.full(30, 2, np.int32)]
    _, info = quendle.merge_planar_regions(pts, labels, {"planarity_threshold": threshold})
    assert info["num_planar_regions"] == planar


@pytest.mark.parametrize("threshold", [-1.0, float("nan"), 0.0])
def test_plane_distance_threshold_floor(threshold):
    # Exactly coplanar halves: distance 0 passes the floor of 0.
    pts, labels = halves()
    _, info = quendle.merge_planar_regions(pts, labels, {"neighbor_radius": 0.15,
                                                         "plane_distance_threshold": threshold})
    assert info["num_merge_candidates"] == 1


@pytest.mark.parametrize("angle", [-5.0, -1e30, 0.0, 120.0])
def test_normal_angle_clamp(angle):
    # Exactly coplanar halves meet at angle 0: a tolerance below 0 clamps to 0,
    # which still passes (0 > 0 is false); unclamped it would reject the pair.
    pts, labels = halves()
    _, info = quendle.merge_planar_regions(pts, labels, {"neighbor_radius": 0.15, "normal_angle_deg": angle})
    assert info["num_merge_candidates"] == 1


@pytest.mark.parametrize("size, merged", [(0, True), (-5, True), (100, True), (101, False)])
def test_min_region_size(size, merged):
    pts, labels = halves()  # 100 points each
    _, info = quendle.merge_planar_regions(pts, labels, {"neighbor_radius": 0.15, "min_region_size": size})
    assert info["num_merge_candidates"] == int(merged)


# --- progress ------------------------------------------------------------------------


def test_progress_object_lifecycle():
    p = quendle.Progress()
    assert (p.done(), p.total(), p.cancelled(), p.stage()) == (0, 0, False, "Idle")
    pts, labels = halves()
    p.request_cancel()  # before the call: cleared by the run's reset
    _, info = quendle.merge_planar_regions(pts, labels, progress=p)
    assert info["cancelled"] is False
    assert (p.done(), p.total(), p.cancelled(), p.stage()) == (4, 4, False, "Done")
    p.reset(10)
    assert (p.done(), p.total(), p.cancelled(), p.stage()) == (0, 10, False, "Idle")
    p.reset(-1)
    assert p.total() == -1
    for bad in (2**63, 1.5, "3"):
        with pytest.raises(TypeError):
            p.reset(bad)
    assert p.total() == -1
    # One object serves any number of runs.
    _, info = quendle.merge_planar_regions(pts, labels, progress=p)
    assert (p.done(), p.stage(), info["cancelled"]) == (4, "Done", False)


def big_labelled_plane(rng, n=200_000):
    pts = np.c_[rng.uniform(0.0, 3.0, size=(n, 2)), np.zeros(n)].astype(np.float32)
    labels = np.floor(pts[:, 0] * 2).astype(np.int32)
    labels[::13] = -7
    labels[5::17] = -1
    return pts, labels


def run_polled(pts, labels, params, progress, on_poll):
    """Runs a merge while another thread calls on_poll(progress) until it returns True."""
    stop = threading.Event()

    def poller():
        deadline = time.monotonic() + 60
        while not stop.is_set() and time.monotonic() < deadline:
            if on_poll(progress):
                return

    th = threading.Thread(target=poller)
    th.start()
    try:
        return quendle.merge_planar_regions(pts, labels, params, progress)
    finally:
        stop.set()
        th.join()


def test_stop_requested_during_the_contact_search(rng):
    pts, labels = big_labelled_plane(rng)
    p = quendle.Progress()

    def stop_in_stage_1(progress):
        if progress.done() >= 1:
            progress.request_cancel()
            return True
        return False

    out, info = run_polled(pts, labels, {"neighbor_radius": 0.03}, p, stop_in_stage_1)
    assert info["cancelled"] is True
    assert np.array_equal(out, labels)  # input labels unchanged, -7 included
    assert (p.done(), p.total(), p.cancelled(), p.stage()) == (1, 4, True, STAGES[1])
    assert info["elapsed_seconds"] == 0.0
    assert info["num_points"] == len(pts)
    assert info["num_input_regions"] == 6 and info["num_planar_regions"] == 6
    assert info["num_adjacency_pairs"] == 0  # stopped inside the point loop
    assert info["num_merge_candidates"] == 0 and info["num_output_regions"] == 0


def test_stages_seen_from_another_thread(rng):
    pts, labels = big_labelled_plane(rng, 100_000)
    p = quendle.Progress()
    seen = []

    def record(progress):
        seen.append((progress.done(), progress.total(), progress.stage()))
        return False

    out, info = run_polled(pts, labels, {"neighbor_radius": 0.03}, p, record)
    assert info["cancelled"] is False and info["num_output_regions"] == 1
    done = [d for d, _, _ in seen]
    assert done == sorted(done)
    assert 1 in done  # the contact search is long enough to be seen
    assert all(t in (0, 4) for _, t, _ in seen)
    assert all(s in set(STAGES.values()) | {"Idle"} for _, _, s in seen)
    assert (p.done(), p.stage()) == (4, "Done")


def test_reimport_returns_the_same_module():
    before = quendle.__dict__.copy()
    del sys.modules["quendle"]
    again = importlib.import_module("quendle")
    assert again is quendle
    assert all(again.__dict__[k] is v for k, v in before.items() if not k.startswith("__"))
