"""features.get_neighbor_inds_radius: results, order, edge cases, checks and the bounded scan."""

import threading

import numpy as np
import pytest

import features
from voxel_reference import radius_rows

NAN = float("nan")
INF = float("inf")


def query(radius, q, voxel_size, h, pts):
    return features.get_neighbor_inds_radius(radius, q, voxel_size, h, pts)


def index_for(pts, voxel_size):
    return features.compute_voxel_hash(pts, np.float32(1.0) / np.float32(voxel_size))


def finishes(fn, timeout=60.0):
    """Runs fn on a daemon thread; returns its result, or fails when it hangs."""
    box = {}
    t = threading.Thread(target=lambda: box.setdefault("out", fn()), daemon=True)
    t.start()
    t.join(timeout)
    assert not t.is_alive(), "search did not return"
    return box["out"]


@pytest.mark.parametrize(
    "radius, voxel_size",
    [(0.3, 0.3), (0.25, 0.1), (0.1, 0.4), (1.7, 0.5), (0.05, 0.05)],
)
def test_matches_brute_force_in_cell_order(rng, radius, voxel_size):
    pts = rng.uniform(-2, 2, size=(3000, 3)).astype(np.float32)
    h = index_for(pts, voxel_size)
    queries = np.r_[pts[rng.choice(len(pts), 25, replace=False)], rng.uniform(-2.5, 2.5, size=(25, 3))]
    for q in queries.astype(np.float32):
        got = query(radius, q, voxel_size, h, pts)
        assert got.dtype == np.uint32 and got.ndim == 1
        np.testing.assert_array_equal(got, radius_rows(pts, q, radius, voxel_size))


def test_order_follows_cells_then_rows():
    # Row 0 lies in cell (0, 1, 0), rows 1 and 3 in (0, 0, 1), row 2 in (0, 0, 0).
    pts = np.array([[0.5, 1.5, 0.5], [0.5, 0.5, 1.5], [0.5, 0.5, 0.5], [0.6, 0.5, 1.5]], np.float32)
    h = index_for(pts, 1.0)
    got = query(1.5, [0.5, 0.5, 0.5], 1.0, h, pts)
    assert got.tolist() == [2, 1, 3, 0]


def test_distance_equal_to_radius_is_included():
    # 0.375^2 + 0.5^2 = 0.625^2 exactly in float32.
    pts = np.array([[0.375, 0.5, 0.0], [0.376, 0.5, 0.0], [0.0, 0.0, 0.0]], np.float32)
    h = index_for(pts, 0.25)
    assert query(0.625, [0, 0, 0], 0.25, h, pts).tolist() == [2, 0]


def test_query_row_finds_itself(rng):
    pts = rng.uniform(0, 5, size=(500, 3)).astype(np.float32)
    h = index_for(pts, 0.2)
    for i in range(0, 500, 37):
        assert i in query(1e-6, pts[i], 0.2, h, pts)


@pytest.mark.parametrize(
    "radius, voxel_size",
    [(0.0, 1.0), (-1.0, 1.0), (1.0, 0.0), (1.0, -1.0), (NAN, 1.0), (1.0, NAN)],
)
def test_degenerate_radius_or_voxel_size_finds_nothing(radius, voxel_size):
    pts = np.array([[0, 0, 0], [0.5, 0, 0], [3, 3, 3]], np.float32)
    h = index_for(pts, 1.0)
    assert query(radius, [0, 0, 0], voxel_size, h, pts).size == 0


def test_nan_query_and_empty_index_find_nothing():
    pts = np.array([[0, 0, 0], [0.5, 0, 0]], np.float32)
    assert query(1.0, [NAN, 0, 0], 1.0, index_for(pts, 1.0), pts).size == 0
    assert query(1.0, [0, 0, 0], 1.0, features.VoxelHash(), pts).size == 0


@pytest.mark.parametrize("radius, expected", [(1e10, []), (1e20, [0, 3])])
def test_infinite_query_coordinate(radius, expected):
    # dx is infinite or NaN on that axis, so only a radius whose square is
    # infinite (1e20) admits a row: those at finite x, the one in the invalid
    # x cell first.
    pts = np.array([[1e30, 0, 0], [NAN, 0, 0], [INF, 0, 0], [0, 0, 0]], np.float32)
    h = index_for(pts, 1e3)
    assert query(radius, [INF, 0, 0], 1e3, h, pts).tolist() == expected


@pytest.mark.parametrize("radius", [9e17, 1e18, 1e30, 3e38, INF])
def test_radius_beyond_the_cell_range_finds_every_row_within_it(radius):
    # From 2^63 cells on, the cell range of the box saturates; every occupied
    # cell is visited instead, in the usual order.
    pts = np.array([[0, 0, 0], [1, 0, 0], [-5, 2, 0], [0.5, -1, 0]], np.float32)
    h = index_for(pts, 0.1)
    for q in pts:
        got = query(radius, q, 0.1, h, pts)
        with np.errstate(over="ignore"):
            np.testing.assert_array_equal(got, radius_rows(pts, q, radius, 0.1))
        assert sorted(got.tolist()) == [0, 1, 2, 3]
    # The features see the same neighbours in the same order as with any
    # radius holding them all (also an infinite square: no difference is).
    small = features.compute_pcd_features(10.0, 0.1, pts, h)
    big = features.compute_pcd_features(radius, 0.1, pts, h)
    np.testing.assert_array_equal(big[0], small[0])
    np.testing.assert_array_equal(big[1], small[1])


def test_rows_at_the_end_of_the_cell_range():
    # Row 0 is the last float32 below 2^63 (cell 2^63 - 2^39), row 1 is 2^63,
    # whose cell index saturates; their boxes for radius 1e12 leave the range.
    edge = np.float32(2.0**63)
    below = np.nextafter(edge, np.float32(0))
    pts = np.array([[below, 0, 0], [edge, 0, 0], [0, 0, 0]], np.float32)
    h = index_for(pts, 1.0)
    for q in pts[:2]:
        assert query(1e12, q, 1.0, h, pts).tolist() == [1, 0]
    values, _ = features.compute_pcd_features(1e12, 1.0, pts, h)
    gap = np.float32(edge - below) ** 2
    assert values[:2].tolist() == [[0, 0, gap], [0, 0, gap]]


def test_nan_voxel_size_scans_only_the_invalid_cell():
    pts = np.array([[0, 0, 0], [0.5, 0, 0], [3, 3, 3]], np.float32)
    # Built with a NaN inverse size, every row sits in that one cell.
    h = features.compute_voxel_hash(pts, NAN)
    assert query(1.0, [0, 0, 0], NAN, h, pts).tolist() == [0, 1]


def test_shapes_of_query():
    pts = np.array([[0, 0, 0], [0.5, 0, 0], [2, 0, 0]], np.float32)
    h = index_for(pts, 1.0)
    flat = query(1.0, np.array([0.1, 0, 0]), 1.0, h, pts)  # float64 query
    row = query(1.0, np.array([[0.1, 0, 0]], np.float32), 1.0, h, pts)
    assert flat.tolist() == row.tolist() == [0, 1]


@pytest.mark.parametrize("bad_query", [np.zeros((3, 1)), np.zeros((2, 3)), np.zeros(0), np.zeros(4), np.zeros(())])
def test_bad_query_is_reported_before_bad_coords(bad_query):
    pts = np.zeros((3, 3), np.float32)
    h = index_for(pts, 1.0)
    msg = r"^query must be a \(3,\) or \(1,3\) float array$"
    with pytest.raises(RuntimeError, match=msg):
        query(1.0, bad_query, 1.0, h, pts)
    with pytest.raises(RuntimeError, match=msg):
        query(1.0, bad_query, 1.0, h, np.zeros((3, 2)))
    with pytest.raises(RuntimeError, match=r"^positive_coords must be a \(N,3\) float array$"):
        query(1.0, [0, 0, 0], 1.0, h, np.zeros((3, 2)))


def test_keywords_in_any_order():
    pts = np.array([[0, 0, 0], [0.5, 0, 0]], np.float32)
    h = index_for(pts, 1.0)
    got = features.get_neighbor_inds_radius(
        positive_coords=pts, voxel_hash=h, voxel_size=1.0, query=[0, 0, 0], radius=1.0
    )
    assert got.tolist() == [0, 1]


@pytest.mark.parametrize("not_an_index", [None, {}, features.Progress()])
def test_voxel_hash_must_be_a_voxel_hash(not_an_index):
    pts = np.zeros((2, 3), np.float32)
    with pytest.raises(TypeError):
        query(1.0, [0, 0, 0], 1.0, not_an_index, pts)


def test_index_from_a_longer_array_is_refused(rng):
    long_pts = rng.uniform(0, 1, size=(1000, 3)).astype(np.float32)
    h = index_for(long_pts, 0.5)
    msg = "^voxel_hash holds rows beyond the end of positive_coords$"
    for short in (long_pts[:999], long_pts[:1], np.zeros((0, 3), np.float32)):
        with pytest.raises(RuntimeError, match=msg):
            query(0.5, [0.5, 0.5, 0.5], 0.5, h, short)
    # As many rows or more is fine: only the stored rows are read.
    longer = np.r_[long_pts, long_pts]
    np.testing.assert_array_equal(
        query(0.5, long_pts[3], 0.5, h, longer), radius_rows(long_pts, long_pts[3], 0.5, 0.5)
    )


@pytest.mark.parametrize("radius, voxel_size", [(1e6, 1e-6), (50.0, 1e-4), (3e4, 1e-30)])
def test_huge_radius_against_tiny_voxels(rng, radius, voxel_size):
    pts = rng.uniform(-1, 1, size=(2000, 3)).astype(np.float32)
    h = index_for(pts, voxel_size)
    got = finishes(lambda: query(radius, [0.1, 0.2, 0.3], voxel_size, h, pts))
    np.testing.assert_array_equal(got, radius_rows(pts, [0.1, 0.2, 0.3], radius, voxel_size))
    assert len(got) == len(pts)


def test_box_whose_extent_overflows_int64(rng):
    # Cells run from about -4e18 to 8e18 on every axis: the extent does not fit int64.
    pts = (2e18 + rng.uniform(0, 1e13, size=(300, 3))).astype(np.float32)
    h = index_for(pts, 1.0)
    q = np.full(3, 2e18, np.float32)
    got = finishes(lambda: query(6e18, q, 1.0, h, pts))
    assert sorted(got.tolist()) == list(range(len(pts)))
    # Cell order: the rows' own cells, ascending lexicographically.
    cells = np.floor(pts[got].astype(np.float64))
    keys = [tuple(c) for c in cells]
    assert keys == sorted(keys)


def test_box_path_and_occupied_cell_path_agree(rng):
    # Few occupied cells against a moderate box: the result is the same whichever way
    # the cells are visited, also when the box is only just larger than the index.
    pts = rng.uniform(0, 4, size=(6, 3)).astype(np.float32)
    h = index_for(pts, 1.0)
    for radius in (0.4, 0.9, 1.2, 2.5, 6.0):
        for q in pts:
            np.testing.assert_array_equal(query(radius, q, 1.0, h, pts), radius_rows(pts, q, radius, 1.0))
