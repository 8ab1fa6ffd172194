"""Adversarial input for subsampling: every call returns its documented result or
raises one of its documented exceptions, and never writes the caller's arrays."""

import time

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import subsampling
from adversarial import (
    arrays,
    assert_unchanged,
    cast_to,
    f32,
    fuzz_settings,
    is_number,
    point_arrays,
    scalar_values,
    snapshot,
)
from subsample_reference import reference_mask


def mask_of(coords, min_distance):
    with np.errstate(over="ignore", invalid="ignore"):
        return subsampling.spatial_subsample_mask(coords, min_distance)


@fuzz_settings(60)
@given(coords=arrays(max_rows=400), min_distance=scalar_values())
def test_any_array_and_distance(coords, min_distance):
    snap = snapshot(coords)
    good = coords.ndim == 2 and coords.shape[1] == 3
    try:
        mask = mask_of(coords, min_distance)
    except RuntimeError as e:
        if not good:
            assert str(e) == "coords must be a (N,3) float array"
        else:
            assert str(e) == "min_distance must be > 0" and not f32(min_distance) > 0
    except TypeError:
        assert coords.dtype == object or not is_number(min_distance)
    else:
        assert good and f32(min_distance) > 0
        assert mask.dtype == np.bool_ and mask.shape == (coords.shape[0],)
        assert len(mask) == 0 or mask[0]
    assert_unchanged(snap)


@fuzz_settings(80)
@given(
    coords=point_arrays(max_rows=250),
    min_distance=st.one_of(
        st.sampled_from([0.01, 0.3, 1.0, 1e-6, 1e-20, 1e-40, 1e-45, 1e19, 1e20, 3e38, np.inf]),
        st.floats(min_value=1e-45, max_value=3e38),
    ),
    data=st.data(),
)
def test_special_values_match_the_plain_greedy_pass(coords, min_distance, data):
    """Huge coordinates against tiny distances (1/d infinite in float32) are among the cases;
    such clouds, and clouds with a far row, are thinned in their own coordinates in float64."""
    if len(coords) and data.draw(st.booleans()):
        # Near copies: a few ulps or a fraction of the distance away, so that rows
        # of one saturated cell do pass the distance test against each other.
        pts = cast_to(coords, np.float32)
        picks = pts[data.draw(st.lists(st.integers(0, len(pts) - 1), min_size=1, max_size=40))]
        step = data.draw(st.sampled_from(["ulp", "fraction", "same"]))
        with np.errstate(over="ignore", invalid="ignore"):
            if step == "ulp":
                near = np.nextafter(picks, np.float32(np.inf) * np.sign(np.float32(data.draw(st.sampled_from([1, -1])))))
            elif step == "fraction":
                near = (picks + np.float32(min_distance) * np.float32(data.draw(st.sampled_from([0.3, 0.99, 1.0, 1.01])))).astype(np.float32)
            else:
                near = picks
        coords = np.r_[pts, near.astype(np.float32)]
        coords = coords[np.asarray(data.draw(st.permutations(range(len(coords)))))]
    snap = snapshot(coords)
    mask = mask_of(coords, min_distance)
    np.testing.assert_array_equal(mask, reference_mask(coords, min_distance))
    assert_unchanged(snap)


@pytest.mark.parametrize(
    "scale, min_distance",
    [
        (1e30, 1e-6),  # shifted coordinates times 1/d overflow int64 on every axis
        (1e3, 1e-40),  # 1/d is infinite in float32: every row is in the saturated cell
        (1e20, 1.0),
    ],
)
def test_saturated_cells_stay_linear(rng, scale, min_distance):
    """Distinct rows in the saturated cell are all kept; the pass must not compare each with all others."""
    n = 60_000
    pts = (rng.uniform(0, 1, size=(n, 3)) * scale).astype(np.float32)
    pts[1::5] = pts[0::5]  # exact duplicates follow every fifth row
    start = time.perf_counter()
    mask = subsampling.spatial_subsample_mask(pts, min_distance)
    elapsed = time.perf_counter() - start
    _, first = np.unique(pts, axis=0, return_index=True)
    expected = np.zeros(n, bool)
    expected[first] = True
    np.testing.assert_array_equal(mask, expected)
    # Quadratic work here is 1.8e9 distance tests (tens of seconds); linear work is milliseconds.
    assert elapsed < 5.0, elapsed


def test_saturated_rows_next_to_ordinary_rows():
    """A cloud whose extent saturates only some rows: both kinds thin as the plain pass does."""
    rng = np.random.default_rng(7)
    near = rng.uniform(0, 1, size=(300, 3))
    far = rng.uniform(0, 1, size=(300, 3)) * 1e30
    far[:, 1] = near[:, 1]  # saturated on x and z only
    pts = np.r_[near, far, near[:50] + 1e-7, far[:50]].astype(np.float32)
    pts = pts[rng.permutation(len(pts))]
    for d in (1e-6, 0.05, 0.5):
        np.testing.assert_array_equal(mask_of(pts, d), reference_mask(pts, d))
