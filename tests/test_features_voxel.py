"""features: module surface, progress object, voxel keys and the voxel hash index."""

import importlib
import sys

import numpy as np
import pytest

import features
from voxel_reference import INVALID_CELL, cell, cells_of, key_hash

INF = float("inf")
NAN = float("nan")


def test_module_surface_in_registration_order():
    assert features.__doc__ == "Point cloud feature utilities"
    names = [n for n in vars(features) if not n.startswith("__")]
    assert names == [
        "VoxelHash",
        "_FeaturesProgress",
        "Progress",
        "voxel_key",
        "compute_voxel_hash",
        "get_neighbor_inds_radius",
        "compute_pcd_features",
    ]
    assert features.Progress is features._FeaturesProgress
    assert len(features.VoxelHash()) == 0


def test_progress_object_contract():
    own = [k for k in vars(features.Progress) if not k.startswith("_")]
    assert own == ["reset", "request_cancel", "cancelled", "done", "total"]
    p = features.Progress()
    assert (p.done(), p.total(), p.cancelled()) == (0, 0, False)
    p.request_cancel()
    assert p.cancelled()
    p.reset(5)
    assert (p.done(), p.total(), p.cancelled()) == (0, 5, False)
    p.reset(-1)
    assert p.total() == -1
    for bad in (2**63, 1.5, "3"):
        with pytest.raises(TypeError):
            p.reset(bad)
    assert p.total() == -1


@pytest.mark.parametrize(
    "xyz, inv, expected",
    [
        ((0, 0, 0), 1, 0xAEE358AE6151604D),
        ((1, 2, 3), 1, 0xCB9615C3DC2ACEE9),
        ((0.5, -0.5, 2), 1, 0x76F29DAF3F8ACED7),
    ],
)
def test_voxel_key_worked_values(xyz, inv, expected):
    assert features.voxel_key(*xyz, inv) == expected
    assert features.voxel_key(*(float(v) for v in xyz), float(inv)) == expected
    assert features.voxel_key(x=xyz[0], y=xyz[1], z=xyz[2], inv_s=inv) == expected


@pytest.mark.parametrize(
    "x, inv, expected_cell",
    [
        (1.0, 1.0, 1),  # a boundary belongs to the upper cell
        (-0.5, 1.0, -1),  # floor, not truncation
        (0.7, 10.0, 6),  # 0.7f * 10 in double is 6.99999988
        (0.1, 1e9, 100000001),  # 0.1 is rounded to float32 (slightly above 0.1) first
        (-3.0, -1.0, 3),  # a negative inverse size is used unchanged
        (5.0, 0.0, 0),  # inv 0: every finite point in cell 0
        (INF, 0.0, INVALID_CELL),  # inf * 0 is NaN
        (NAN, 1.0, INVALID_CELL),
        (1.0, NAN, INVALID_CELL),
        (INF, 1.0, INVALID_CELL),
        (-INF, 1.0, INVALID_CELL),
        (1e30, 1.0, INVALID_CELL),  # floor beyond int64
        (-1e30, 1.0, INVALID_CELL),
        (-(2.0**63), 1.0, -(2**63)),  # exactly the lowest int64
        (2.0**62, 2.0, INVALID_CELL),  # exactly 2^63: just out of range
    ],
)
def test_cell_index_rule(x, inv, expected_cell):
    assert cell(x, inv) == expected_cell  # the reference agrees with the table
    # The key hash tells the cell apart: vary x only, keep y and z in cell 0.
    ycell = cell(0.0, inv)
    got = features.voxel_key(x, 0.0, 0.0, inv)
    assert got == key_hash(expected_cell, ycell, ycell)
    assert 0 <= got < 2**64


def test_voxel_key_matches_reference_on_random_points(rng):
    pts = rng.uniform(-50, 50, size=(300, 3)).astype(np.float32)
    for inv in (1.0, 0.37, 8.0, -2.5):
        for x, y, z in pts[:100]:
            expected = key_hash(cell(x, inv), cell(y, inv), cell(z, inv))
            assert features.voxel_key(float(x), float(y), float(z), inv) == expected


@pytest.mark.parametrize("bad", ["a", None, [1.0]])
def test_voxel_key_refuses_non_numbers(bad):
    with pytest.raises(TypeError):
        features.voxel_key(bad, 0.0, 0.0, 1.0)


def test_compute_voxel_hash_counts_occupied_cells(rng):
    assert len(features.compute_voxel_hash(np.zeros((0, 3), np.float32), 1.0)) == 0
    assert len(features.compute_voxel_hash(rng.uniform(0, 0.99, (500, 3)), 1.0)) == 1
    for inv in (1.0, 4.0, 0.5):
        pts = rng.uniform(-3, 3, size=(2000, 3)).astype(np.float32)
        h = features.compute_voxel_hash(pts, inv)
        assert len(h) == len(np.unique(cells_of(pts, inv), axis=0))
    # inv 0 puts every finite point into one cell; NaN rows all share the invalid cell.
    pts = rng.uniform(-3, 3, size=(50, 3)).astype(np.float32)
    assert len(features.compute_voxel_hash(pts, 0.0)) == 1
    pts[::2] = np.nan
    assert len(features.compute_voxel_hash(pts, 0.0)) == 2


def test_compute_voxel_hash_converts_other_dtypes_and_layouts(rng):
    pts64 = rng.uniform(0, 10, size=(400, 3))
    rounded = pts64.astype(np.float32)
    fortran = np.asfortranarray(rounded)
    strided = np.repeat(rounded, 2, axis=0)[::2]
    ref = features.compute_voxel_hash(rounded, 2.0)
    for variant in (pts64, fortran, strided, rounded.tolist()):
        h = features.compute_voxel_hash(variant, 2.0)
        assert len(h) == len(ref)
        q = rounded[7]
        a = features.get_neighbor_inds_radius(1.5, q, 0.5, h, rounded)
        b = features.get_neighbor_inds_radius(1.5, q, 0.5, ref, rounded)
        np.testing.assert_array_equal(a, b)
    # The caller's array is not written.
    before = pts64.copy()
    features.compute_voxel_hash(pts64, 2.0)
    np.testing.assert_array_equal(pts64, before)


@pytest.mark.parametrize(
    "bad",
    [np.zeros((4, 2)), np.zeros(3), np.zeros((2, 3, 1)), np.zeros((0,)), np.float32(1.0)],
)
def test_compute_voxel_hash_shape_check(bad):
    with pytest.raises(RuntimeError, match=r"^positive_coords must be a \(N,3\) float array$"):
        features.compute_voxel_hash(bad, 1.0)


def test_compute_voxel_hash_refuses_unconvertible_input():
    with pytest.raises(TypeError):
        features.compute_voxel_hash(object(), 1.0)
    with pytest.raises(TypeError):
        features.compute_voxel_hash(np.zeros((2, 3)), "1")


def test_reimport_returns_the_same_module():
    before = features.__dict__.copy()
    del sys.modules["features"]
    again = importlib.import_module("features")
    assert again is features
    assert all(again.__dict__[k] is v for k, v in before.items() if not k.startswith("__"))
