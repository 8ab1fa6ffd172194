"""Adversarial input for features: every call returns its documented result or
raises one of its documented exceptions, and never writes the caller's arrays."""

import numpy as np
import pytest
from hypothesis import example, given
from hypothesis import strategies as st

import features
from adversarial import (
    arrays,
    assert_unchanged,
    check_progress_reset,
    cast_to,
    f32,
    foreign_progress,
    fuzz_settings,
    is_number,
    point_arrays,
    progress_totals,
    scalar_values,
    snapshot,
)
from voxel_reference import cells_of, key_hash, cell, squared_distances

COORDS_MSG = "positive_coords must be a (N,3) float array"
QUERY_MSG = "query must be a (3,) or (1,3) float array"
FITS_MSG = "voxel_hash holds rows beyond the end of positive_coords"


def is_n_by_3(a):
    return a.ndim == 2 and a.shape[1] == 3


def quiet(fn, *args, **kw):
    with np.errstate(over="ignore", invalid="ignore"):
        return fn(*args, **kw)


def check_found(found, points, q, radius):
    """Neighbour rows: uint32, unique, in range, each within radius, in cell order."""
    assert isinstance(found, np.ndarray) and found.dtype == np.uint32 and found.ndim == 1
    assert len(np.unique(found)) == len(found)
    assert np.all(found < len(points))
    r = f32(radius)
    with np.errstate(over="ignore", invalid="ignore"):
        assert np.all(squared_distances(points[found], q) <= r * r)


@fuzz_settings(60)
@given(x=scalar_values(), y=scalar_values(), z=scalar_values(), inv=scalar_values())
def test_voxel_key_any_scalars(x, y, z, inv):
    args = (x, y, z, inv)
    try:
        h = quiet(features.voxel_key, *args)
    except TypeError:
        assert not all(is_number(v) for v in args)
    else:
        assert all(is_number(v) for v in args)
        inv32 = f32(inv)
        assert type(h) is int and h == key_hash(*(cell(f32(v), inv32) for v in (x, y, z)))


@fuzz_settings(60)
@given(coords=arrays(max_rows=400), inv=scalar_values())
def test_compute_voxel_hash_any_array(coords, inv):
    snap = snapshot(coords)
    try:
        index = quiet(features.compute_voxel_hash, coords, inv)
    except RuntimeError as e:
        assert str(e) == COORDS_MSG and not is_n_by_3(coords)
    except TypeError:
        assert coords.dtype == object or not is_number(inv)
    else:
        assert is_n_by_3(coords) and is_number(inv)
        assert isinstance(index, features.VoxelHash)
        cells = cells_of(cast_to(coords, np.float32), f32(inv))
        assert len(index) == len({tuple(c) for c in cells})
    assert_unchanged(snap)


@fuzz_settings(80)
@given(
    coords=point_arrays(max_rows=400),
    radius=st.one_of(st.sampled_from([0.05, 0.3, 1.0, 0.0, -1.0, np.nan, np.inf, 1e30, 1e-30]), st.floats()),
    voxel_size=st.sampled_from([0.05, 0.3, 1.0, 1e-6, 1e-30, 0.0, -0.5, np.nan, np.inf, 1e30]),
    pick=st.integers(0, 10**6),
    query_shape=st.sampled_from([(3,), (1, 3)]),
)
# Two rows 2e-30 apart in different cells, with a radius whose square underflows.
@example(coords=np.float32([[1e-30, -1e-30, -1e-30], [-1e-30, -1e-30, -1e-30]]), radius=6.64e-44, voxel_size=0.05,
         pick=0, query_shape=(3,))
def test_neighbours_special_values_match_the_scan(coords, radius, voxel_size, pick, query_shape):
    """Huge radii over tiny voxels and huge coordinates are among the cases: the scan must stay bounded."""
    points = cast_to(coords, np.float32)
    inv = np.float32(1.0) / np.float32(voxel_size) if np.float32(voxel_size) != 0 else np.float32(np.inf)
    index = quiet(features.compute_voxel_hash, coords, inv)
    q = points[pick % len(points)] if len(points) else np.zeros(3, np.float32)
    query = q.reshape(query_shape)
    snap = snapshot(coords, query)
    found = quiet(features.get_neighbor_inds_radius, radius, query, voxel_size, index, coords)
    check_found(found, points, q, radius)
    # The same call again gives the same rows in the same order.
    np.testing.assert_array_equal(found, quiet(features.get_neighbor_inds_radius, radius, query, voxel_size, index, coords))
    finite = np.all(np.isfinite(points)) and np.all(np.abs(points) < 1e3)
    r = f32(radius)
    with np.errstate(under="ignore", over="ignore", invalid="ignore"):
        # A radius whose float32 square underflows makes the scan's squared
        # distances and r * r round to 0 together, so it would count rows
        # far outside the radius: no oracle for those.
        squares_exactly = r * r >= np.finfo(np.float32).tiny
    if finite and 1e-3 <= f32(voxel_size) and 0 < r < 10 and squares_exactly and r / np.float32(voxel_size) < 50:
        # Well-behaved inputs: every row within the radius is found.
        assert len(found) == int(np.count_nonzero(squared_distances(points, q) <= r * r))
    assert_unchanged(snap)


@fuzz_settings(60)
@given(
    query=arrays(max_rows=4),
    coords=arrays(max_rows=50),
    radius=scalar_values(),
    voxel_size=scalar_values(),
)
def test_neighbours_any_arguments(query, coords, radius, voxel_size):
    index = features.compute_voxel_hash(np.zeros((0, 3), np.float32), 1.0)
    snap = snapshot(query, coords)
    try:
        found = quiet(features.get_neighbor_inds_radius, radius, query, voxel_size, index, coords)
    except RuntimeError as e:
        good_query = query.shape in ((3,), (1, 3))
        assert str(e) == (COORDS_MSG if good_query else QUERY_MSG)
        assert not good_query or not is_n_by_3(coords)
    except TypeError:
        assert query.dtype == object or coords.dtype == object or not (is_number(radius) and is_number(voxel_size))
    else:
        assert found.dtype == np.uint32 and found.shape == (0,)  # the index is empty
    assert_unchanged(snap)


@fuzz_settings(40)
@given(
    built_from=point_arrays(max_rows=200),
    used_with=point_arrays(max_rows=200),
    radius=st.sampled_from([0.1, 1.0, 1e30, np.nan]),
    voxel_size=st.sampled_from([0.1, 1.0, 1e-20]),
)
def test_index_and_array_from_different_clouds(built_from, used_with, radius, voxel_size):
    """An index built from one cloud and queried with another never reads outside the array."""
    index = quiet(features.compute_voxel_hash, built_from, np.float32(1.0) / np.float32(voxel_size))
    points = cast_to(used_with, np.float32)
    fits = len(index) == 0 or len(built_from) <= len(used_with)
    q = np.float32([0.5, 0.5, 0.5])
    snap = snapshot(built_from, used_with)
    for call in (
        lambda: quiet(features.get_neighbor_inds_radius, radius, q, voxel_size, index, used_with),
        lambda: quiet(features.compute_pcd_features, radius, voxel_size, used_with, index),
    ):
        try:
            out = call()
        except RuntimeError as e:
            assert str(e) == FITS_MSG and not fits
        else:
            assert fits
            if isinstance(out, tuple):
                assert all(a.shape == (len(used_with), 3) and a.dtype == np.float32 for a in out)
            else:
                check_found(out, points, q, radius)
    assert_unchanged(snap)


@fuzz_settings(50)
@given(
    coords=point_arrays(max_rows=300),
    radius=st.sampled_from([0.1, 0.5, 2.0, 0.0, -1.0, np.nan, np.inf, 1e30]),
    voxel_size=st.sampled_from([0.1, 0.5, 1e-6, 1e-30, 0.0, np.nan, np.inf]),
)
def test_pcd_features_special_values(coords, radius, voxel_size):
    points = cast_to(coords, np.float32)
    inv = np.float32(1.0) / np.float32(voxel_size) if np.float32(voxel_size) != 0 else np.float32(np.inf)
    index = quiet(features.compute_voxel_hash, coords, inv)
    progress = features.Progress()
    snap = snapshot(coords)
    values, vectors = quiet(features.compute_pcd_features, radius, voxel_size, coords, index, progress)
    n = len(points)
    for a in (values, vectors):
        assert a.dtype == np.float32 and a.shape == (n, 3) and a.flags.c_contiguous
    assert progress.done() == progress.total() == n and not progress.cancelled()
    ok = np.all(np.isfinite(values), axis=1)
    assert np.all(values[ok, 0] <= values[ok, 1]) and np.all(values[ok, 1] <= values[ok, 2])
    # Repeatable bit for bit, NaNs included.
    again = quiet(features.compute_pcd_features, radius, voxel_size, coords, index)
    np.testing.assert_array_equal(values, again[0])
    np.testing.assert_array_equal(vectors, again[1])
    assert_unchanged(snap)


@fuzz_settings(40)
@given(coords=arrays(max_rows=100), progress=st.sampled_from(range(8)), radius=scalar_values())
def test_pcd_features_any_arguments(coords, progress, radius):
    index = features.compute_voxel_hash(np.zeros((0, 3), np.float32), 1.0)
    candidates = [None, features.Progress()] + foreign_progress("features")
    p = candidates[progress % len(candidates)]
    snap = snapshot(coords)
    try:
        out = quiet(features.compute_pcd_features, radius, 1.0, coords, index, p)
    except RuntimeError as e:
        assert str(e) == COORDS_MSG and not is_n_by_3(coords)
    except TypeError:
        own = p is None or isinstance(p, features.Progress)
        assert coords.dtype == object or not own or not is_number(radius)
    else:
        n = coords.shape[0]
        assert out[0].shape == out[1].shape == (n, 3)
        # An empty index finds nothing: every row is the zero-scatter result.
        np.testing.assert_array_equal(out[0], np.zeros((n, 3), np.float32))
        np.testing.assert_array_equal(out[1], np.tile(np.float32([1, 0, 0]), (n, 1)))
    assert_unchanged(snap)


@pytest.mark.parametrize("not_an_index", [None, 0, "index", features.Progress(), np.zeros((3, 3))])
def test_anything_but_a_voxel_hash_is_refused(not_an_index):
    pts = np.zeros((3, 3), np.float32)
    with pytest.raises(TypeError):
        features.get_neighbor_inds_radius(1.0, pts[0], 1.0, not_an_index, pts)
    with pytest.raises(TypeError):
        features.compute_pcd_features(1.0, 1.0, pts, not_an_index)


@pytest.mark.parametrize("foreign", foreign_progress("features"), ids=lambda o: type(o).__name__)
def test_progress_of_another_module_is_refused(foreign):
    pts = np.zeros((3, 3), np.float32)
    index = features.compute_voxel_hash(pts, 1.0)
    with pytest.raises(TypeError):
        features.compute_pcd_features(1.0, 1.0, pts, index, foreign)


@fuzz_settings(40)
@given(total=progress_totals())
def test_progress_reset_any_value(total):
    check_progress_reset(features.Progress(), total)


def test_huge_radius_over_tiny_voxels_stays_bounded(rng):
    """(2r/s)^3 cells would be 10^54 lookups; the scan is bounded by the occupied cells."""
    pts = rng.uniform(0, 1, size=(3000, 3)).astype(np.float32)
    index = features.compute_voxel_hash(pts, np.float32(1) / np.float32(1e-6))
    found = features.get_neighbor_inds_radius(1e12, pts[0], 1e-6, index, pts)
    assert len(found) == len(pts)
    values, _ = features.compute_pcd_features(1e12, 1e-6, pts[:300], features.compute_voxel_hash(pts[:300], 1e6))
    assert values.shape == (300, 3)


@pytest.mark.parametrize(
    "scale, voxel_size, radius",
    [
        (1e20, 0.01, 0.02),  # cell products beyond int64 on every axis
        (1.0, 1e-40, 0.01),  # 1/voxel_size is infinite in float32: one saturated cell for all rows
    ],
)
def test_pcd_features_over_saturated_cells_stay_linear(rng, scale, voxel_size, radius):
    """Every row of such a cloud shares one cell; the features must not test every pair of rows."""
    import time

    n = 60_000
    pts = (rng.uniform(0, 1, size=(n, 3)) * scale).astype(np.float32)
    pts[1::4] = pts[0::4]
    with np.errstate(over="ignore", divide="ignore"):
        inv = np.float32(1) / np.float32(voxel_size)
    index = features.compute_voxel_hash(pts, inv)
    start = time.perf_counter()
    values, vectors = features.compute_pcd_features(radius, voxel_size, pts, index)
    elapsed = time.perf_counter() - start
    # Spot checks against the single-row query, which scans the cell itself.
    for i in (0, 1, 2, 7, n - 1):
        rows = features.get_neighbor_inds_radius(radius, pts[i], voxel_size, index, pts)
        d = pts[rows].astype(np.float64) - pts[i]
        np.testing.assert_allclose(values[i], np.linalg.eigvalsh(d.T @ d), rtol=1e-3, atol=1e-9)
    # Testing every pair would be 3.6e9 distance tests (a minute or more).
    assert elapsed < 5.0, elapsed
