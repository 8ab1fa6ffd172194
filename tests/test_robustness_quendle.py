"""Adversarial input for quendle: every call returns its documented result or
raises one of its documented exceptions, and never writes the caller's arrays."""

import math
import numbers
import warnings

import numpy as np
import pytest
from hypothesis import example, given
from hypothesis import strategies as st

import quendle
from adversarial import (
    arrays,
    assert_unchanged,
    cast_to,
    foreign_progress,
    fuzz_settings,
    label_arrays,
    param_dicts,
    point_arrays,
    snapshot,
)

INFO_KEYS = ["num_points", "num_input_regions", "num_planar_regions", "num_adjacency_pairs",
             "num_merge_candidates", "num_output_regions", "elapsed_seconds", "cancelled"]
PARAM_KEYS = ["neighbor_radius", "min_contact_points", "planarity_threshold", "normal_angle_deg",
              "plane_distance_threshold", "min_region_size"]
CAST = "Unable to cast Python instance of type "


def merge(*args, **kw):
    with np.errstate(over="ignore", invalid="ignore"):
        return quendle.merge_planar_regions(*args, **kw)


def given_int32(labels):
    """The int32 values of labels that int32 holds: real parts of complex values, counts of dates."""
    v = np.asarray(labels).reshape(-1)
    if v.dtype == object:
        return np.array([int(np.real(x)) for x in v], np.int32)
    return cast_to(v.real if v.dtype.kind == "c" else v, np.int32)


def check_completed(out, info, labels_in, coords):
    """A completed merge coarsens the input partition and numbers groups by
    first point: by the first with finite coordinates, and groups with no
    such point after the others."""
    lab = given_int32(labels_in)
    n = len(lab)
    assert isinstance(out, np.ndarray) and out.dtype == np.int32 and out.shape == (n,)
    assert list(info) == INFO_KEYS and info["num_points"] == n and info["cancelled"] is False
    assert all(type(info[k]) is int for k in INFO_KEYS[:6]) and type(info["elapsed_seconds"]) is float
    np.testing.assert_array_equal(out < 0, lab < 0)
    assert np.all(out >= -1)
    pos = lab >= 0
    assert info["num_input_regions"] == len(np.unique(lab[pos]))
    # Every input region lands in exactly one output group.
    for value in np.unique(lab[pos]):
        assert len(np.unique(out[lab == value])) == 1
    # Compact numbering in order of first appearance, the rows with finite
    # coordinates (as float32, the form the merge reads) before the others.
    finite = np.isfinite(cast_to(coords, np.float32)).all(axis=1)
    ordered = np.r_[out[pos & finite], out[pos & ~finite]]
    _, first = np.unique(ordered, return_index=True)
    firsts = ordered[np.sort(first)]
    np.testing.assert_array_equal(firsts, np.arange(len(firsts)))
    assert info["num_output_regions"] == len(firsts) <= info["num_input_regions"]
    assert 0 <= info["num_planar_regions"] <= info["num_input_regions"]
    assert 0 <= info["num_merge_candidates"] <= info["num_adjacency_pairs"]


def item_holds_int32(x):
    """An object item holds an int32 value: an integer (bool too) in range, or a float or a
    complex with zero imaginary part equal to one."""
    if isinstance(x, (numbers.Integral, np.bool_)):
        return -(2**31) <= int(x) <= 2**31 - 1
    if isinstance(x, (float, np.floating)):
        return math.isfinite(x) and float(x).is_integer() and -(2**31) <= x <= 2**31 - 1
    if isinstance(x, (complex, np.complexfloating)):
        return x.imag == 0 and item_holds_int32(float(x.real))
    return False  # None, strings and other objects


def first_row_int32_cannot_hold(labels):
    """The first row whose value the int32 cast would change, or None."""
    v = np.asarray(labels).reshape(-1)
    if v.dtype == object:
        fits = np.array([item_holds_int32(x) for x in v], bool)
    else:
        if v.dtype.kind in "mM":
            v = v.astype(np.int64)  # the count of units; NaT is the smallest int64
        elif v.dtype.kind == "c":
            v = np.where(v.imag == 0, v.real, np.nan)
        if v.dtype.kind in "iu":
            fits = (v >= -(2**31)) & (v <= 2**31 - 1)
        elif v.dtype.kind == "f":
            with np.errstate(invalid="ignore"):
                fits = (v >= -(2**31)) & (v <= 2**31 - 1) & (np.floor(v) == v)
        else:
            fits = np.ones(len(v), bool)
    bad = np.flatnonzero(~fits)
    return int(bad[0]) if len(bad) else None


@st.composite
def labelled_clouds(draw, max_rows=250):
    coords = draw(point_arrays(max_rows=max_rows))
    n = len(coords)
    k = draw(st.integers(1, 6))
    kind = draw(st.sampled_from(["blocks", "random", "all_negative", "huge_values"]))
    if kind == "blocks":
        labels = (np.arange(n) * k // max(n, 1)).astype(np.int32)
    elif kind == "random":
        labels = np.asarray(draw(st.lists(st.integers(-2, k), min_size=n, max_size=n)), np.int32)
    elif kind == "all_negative":
        labels = np.full(n, -7, np.int32)
    else:
        labels = np.asarray(draw(st.lists(st.sampled_from([2**31 - 1, -(2**31), 0, 5]), min_size=n, max_size=n)),
                            np.int32)
    return coords, labels


@fuzz_settings(80)
@given(
    cloud=labelled_clouds(),
    params=param_dicts(PARAM_KEYS),
    column=st.booleans(),
)
# A region of a single non-finite row comes before a finite one: it is
# numbered after it.
@example(cloud=(np.array([[np.nan, 0, 0], [0, 0, 0]], np.float16), np.array([0, 1], np.int32)), params={},
         column=False)
def test_merge_special_values_and_any_params(cloud, params, column):
    coords, labels = cloud
    if column:
        labels = labels.reshape(-1, 1)
    snap = snapshot(coords, labels)
    try:
        out, info = merge(coords, labels, params)
    except RuntimeError as e:
        # Only a parameter value that does not convert is refused.
        assert str(e).startswith(CAST), e
    else:
        check_completed(out, info, labels, coords)
        # Repeatable: the same input gives the same labels.
        np.testing.assert_array_equal(out, merge(coords, labels, params)[0])
    assert_unchanged(snap)


@fuzz_settings(80)
@given(coords=arrays(max_rows=120), data=st.data())
def test_merge_any_arrays(coords, data):
    n = coords.shape[0] if coords.ndim >= 1 else 0
    labels = data.draw(st.one_of(label_arrays(n), arrays(max_rows=120)))
    snap = snapshot(coords, labels)
    good_coords = coords.ndim == 2 and coords.shape[1] == 3
    good_labels = labels.ndim == 1 or (labels.ndim == 2 and labels.shape[1] == 1)
    try:
        out, info = merge(coords, labels)
    except RuntimeError as e:
        if not good_coords:
            assert str(e) == "coords must be a (N,3) float array"
        elif not good_labels:
            assert str(e) == "labels must be a (N,) or (N,1) int array"
        elif labels.shape[0] != coords.shape[0]:
            assert str(e) == "labels length must match coords row count"
        else:
            row = first_row_int32_cannot_hold(labels)
            assert row is not None and str(e).startswith(f"labels must hold int32 values; row {row} holds ")
    except TypeError:
        assert coords.dtype == object  # labels of any dtype convert, or name the row they refuse
    else:
        assert good_coords and good_labels and labels.shape[0] == coords.shape[0]
        assert first_row_int32_cannot_hold(labels) is None
        check_completed(out, info, labels, coords)
    assert_unchanged(snap)


@pytest.mark.parametrize("foreign", foreign_progress("quendle"), ids=lambda o: type(o).__name__)
def test_progress_of_another_module_is_a_cast_error(foreign):
    pts = np.zeros((4, 3), np.float32)
    with pytest.raises(RuntimeError, match="^" + CAST + str(type(foreign)).replace("(", r"\(").replace(")", r"\)")
                       .replace(".", r"\.")):
        quendle.merge_planar_regions(pts, np.zeros(4, np.int32), {}, foreign)


@pytest.mark.parametrize(
    "params",
    [
        {"neighbor_radius": 1e30},  # every point touches every other
        {"neighbor_radius": np.inf},
        {"neighbor_radius": np.nan},
        {"neighbor_radius": 1e-30, "min_contact_points": -(2**31)},
        {"min_region_size": 2**31 - 1, "min_contact_points": 2**31 - 1},
        {"planarity_threshold": np.nan, "normal_angle_deg": np.nan, "plane_distance_threshold": np.nan},
        {"normal_angle_deg": -np.inf, "plane_distance_threshold": np.inf},
    ],
)
def test_extreme_parameters_on_a_real_scene(params, rng):
    xs, ys = np.meshgrid(np.arange(12) * 0.1, np.arange(12) * 0.1)
    floor = np.c_[xs.ravel(), ys.ravel(), np.zeros(xs.size)]
    wall = np.c_[xs.ravel(), np.zeros(xs.size), ys.ravel() + 0.05]
    pts = np.r_[floor, wall].astype(np.float32)
    labels = np.r_[np.arange(len(floor)) % 4, 4 + np.arange(len(wall)) % 3].astype(np.int32)
    out, info = quendle.merge_planar_regions(pts, labels, params)
    check_completed(out, info, labels, pts)


def test_huge_coordinates_against_a_tiny_radius(rng):
    """Coordinates of 1e30 against the smallest radius: the contact search must stay bounded."""
    pts = (rng.uniform(0, 1, size=(4000, 3)) * 1e30).astype(np.float32)
    pts[::7] = pts[0]  # many coincident points: each finds the others
    labels = (np.arange(4000) % 9).astype(np.int32)
    out, info = quendle.merge_planar_regions(pts, labels, {"neighbor_radius": 1e-30})
    check_completed(out, info, labels, pts)
    assert info["num_adjacency_pairs"] > 0


class RaisingDict(dict):
    def __getitem__(self, key):
        raise ValueError("no " + key)


class SelfDict(dict):
    def __getitem__(self, key):
        return self


@pytest.mark.parametrize(
    "params, error, text",
    [
        (RaisingDict(neighbor_radius=0.1), ValueError, "no neighbor_radius"),  # the subclass's own error passes on
        (SelfDict(min_region_size=3), RuntimeError, CAST),
        (RaisingDict(unknown=1), None, None),  # keys that are not read are never looked up
    ],
)
def test_dict_subclasses_with_hostile_item_access(params, error, text):
    pts = np.zeros((6, 3), np.float32)
    if error is None:
        check_completed(*quendle.merge_planar_regions(pts, np.zeros(6, np.int32), params), np.zeros(6, np.int32), pts)
    else:
        with pytest.raises(error, match="^" + text):
            quendle.merge_planar_regions(pts, np.zeros(6, np.int32), params)


class LabelItem:
    """An object label item whose int() first runs `action` on it (its array is `array`)."""

    def __init__(self, value, action):
        self.value, self.action, self.array = value, action, None

    def __int__(self):
        if self.action is not None:
            self.action(self)
        return self.value

    def __eq__(self, other):
        return other == self.value

    def __repr__(self):
        return f"LabelItem({self.value})"


def clear_its_array(item):
    item.array[:] = None  # the array lets go of every item, this one too


def reshape_its_array(item):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # setting a shape is deprecated
        item.array.shape = (1, len(item.array))


def raise_value_error(item):
    raise ValueError("no number")


def interrupt(item):
    raise KeyboardInterrupt


@pytest.mark.parametrize(
    "action, error, text",
    [
        (None, None, None),
        # The labels are those the array held when the call began.
        (clear_its_array, None, None),
        (reshape_its_array, None, None),
        (raise_value_error, RuntimeError, "labels must hold int32 values; row 0 holds LabelItem(3)"),
        (interrupt, KeyboardInterrupt, ""),  # an interruption is no refusal
    ],
)
def test_object_label_items_whose_int_runs_code(action, error, text):
    labels = np.array([None, 1, 0, 3], dtype=object)
    labels[0] = LabelItem(3, action)  # held by the array alone
    labels[0].array = labels
    pts = np.zeros((4, 3), np.float32)
    if error is None:
        check_completed(*quendle.merge_planar_regions(pts, labels), np.array([3, 1, 0, 3]), pts)
    else:
        with pytest.raises(error) as e:
            quendle.merge_planar_regions(pts, labels)
        assert str(e.value) == text
