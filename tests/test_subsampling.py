"""subsampling.spatial_subsample_mask: edge cases, checks and the greedy spacing guarantee."""

import importlib
import sys
import threading

import numpy as np
import pytest
from scipy.spatial import cKDTree

import subsampling
from voxel_reference import squared_distances

mask_of = subsampling.spatial_subsample_mask


def greedy_reference(coords, min_distance):
    """The greedy pass by brute force, in the module's float32 arithmetic."""
    p = np.asarray(coords, dtype=np.float32)
    s = p - p.min(axis=0)
    md = np.float32(min_distance)
    r2 = md * md
    candidate = np.ones(len(p), bool)
    keep = np.zeros(len(p), bool)
    for j in range(len(p)):
        if candidate[j]:
            keep[j] = True
            candidate &= ~(squared_distances(s, s[j]) <= r2)
    return keep


def test_module_surface():
    assert subsampling.__doc__ == "Spatial subsampling utilities"
    assert [n for n in vars(subsampling) if not n.startswith("__")] == ["spatial_subsample_mask"]


@pytest.mark.parametrize(
    "rows, min_distance, expected",
    [
        ([[1, 2, 3]], 0.5, [True]),
        ([[1, 2, 3], [1, 2, 3]], 0.5, [True, False]),
        ([[0, 0, 0], [1, 0, 0]], 1.0, [True, False]),  # exactly min_distance apart
        ([[0, 0, 0], [1, 0, 0]], 0.99, [True, True]),
        ([[0, 0, 0], [0.6, 0, 0], [1.2, 0, 0]], 1.0, [True, False, True]),
        ([[0.6, 0, 0], [0, 0, 0], [1.2, 0, 0]], 1.0, [True, False, False]),
        ([[0, 0, 0], [0.3, 0.3, 0.3], [-0.4, 0.2, 0], [0, 0, -0.5]], 0.6, [True, False, False, False]),
        # A row that reaches an earlier kept row changes nothing.
        ([[0, 0, 0], [2, 0, 0], [1, 0, 0]], 1.0, [True, True, False]),
    ],
)
def test_small_cases(rows, min_distance, expected):
    mask = mask_of(np.array(rows, np.float32), min_distance)
    assert mask.tolist() == expected


def test_result_array():
    mask = mask_of(np.zeros((0, 3), np.float32), 1.0)
    assert mask.dtype == np.bool_ and mask.shape == (0,)
    mask = mask_of([[0, 0, 0], [5, 5, 5]], min_distance=1)  # nested lists, int min_distance, keywords
    assert mask.dtype == np.bool_ and mask.shape == (2,) and mask.flags.c_contiguous
    assert mask.tolist() == [True, True]


@pytest.mark.parametrize("min_distance", [0.0, -1.0, float("nan"), 1e-50, -float("inf")])
def test_min_distance_must_be_positive(min_distance):
    for rows in (np.zeros((4, 3), np.float32), np.zeros((0, 3), np.float32)):
        with pytest.raises(RuntimeError, match=r"^min_distance must be > 0$"):
            mask_of(rows, min_distance)


@pytest.mark.parametrize("bad", [np.zeros((4, 2)), np.zeros(3), np.zeros((2, 3, 1)), np.zeros((0,))])
def test_shape_is_checked_first(bad):
    for min_distance in (1.0, 0.0, float("nan")):
        with pytest.raises(RuntimeError, match=r"^coords must be a \(N,3\) float array$"):
            mask_of(bad, min_distance)


@pytest.mark.parametrize("args", [(object(), 1.0), (np.zeros((2, 3)), "1"), (np.zeros((2, 3)), None)])
def test_unconvertible_arguments(args):
    with pytest.raises(TypeError):
        mask_of(*args)


def test_float64_input_is_rounded_to_float32_first():
    rows = np.array([[0, 0, 0], [1 + 1e-9, 0, 0]])  # 1 + 1e-9 rounds to 1.0f
    assert mask_of(rows, 1.0).tolist() == [True, False]
    assert mask_of(rows.astype(np.float32), 1.0).tolist() == [True, False]
    # min_distance is rounded too: 0.1 in float32 lies above 0.1.
    rows = np.array([[0, 0, 0], [0.1, 0, 0]], np.float32)
    assert mask_of(rows, 0.1).tolist() == [True, False]


@pytest.mark.parametrize("min_distance", [float("inf"), 1e39])  # 1e39 rounds to inf in float32
def test_infinite_min_distance_keeps_only_row_zero(rng, min_distance):
    rows = rng.uniform(-1e30, 1e30, size=(50, 3)).astype(np.float32)
    assert mask_of(rows, min_distance).tolist() == [True] + [False] * 49
    assert mask_of(rows[:1], min_distance).tolist() == [True]


def test_huge_finite_min_distance_keeps_only_row_zero(rng):
    rows = rng.uniform(-1e3, 1e3, size=(200, 3)).astype(np.float32)
    assert mask_of(rows, 1e30).tolist() == [True] + [False] * 199


def test_translation_does_not_matter(rng):
    # Quarter-unit grid points: every shift below is exact in float32.
    rows = (rng.integers(0, 40, size=(2000, 3)) * 0.25).astype(np.float32)
    ref = mask_of(rows, 0.6)
    for offset in ((-37.0, 5.0, -1000.0), (1024.0, 1024.0, 1024.0)):
        np.testing.assert_array_equal(mask_of(rows + np.float32(offset), 0.6), ref)


@pytest.mark.parametrize("min_distance", [0.05, 0.13, 0.5, 3.0])
def test_matches_brute_force_greedy(rng, min_distance):
    rows = np.r_[rng.uniform(-1, 1, size=(2500, 3)), rng.normal(0, 0.1, size=(500, 3))].astype(np.float32)
    np.testing.assert_array_equal(mask_of(rows, min_distance), greedy_reference(rows, min_distance))


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize(
    "rows, min_distance, expected",
    [
        ([[0, 0, 0], [NAN, 0, 0], [0.1, 0, 0], [NAN, 0, 0]], 1.0, [True, True, False, True]),
        # A non-finite row 0 neither sets the shift nor clears a row.
        ([[NAN, 0, 0], [0, 0, 0], [0, 0, 0]], 1.0, [True, True, False]),
        ([[0, 0, 0], [0, 0, 0], [-INF, 0, 0]], 1.0, [True, False, True]),
        ([[0, INF, 0], [5, 0, 0], [5.5, 0, 0], [0, 0, -INF]], 1.0, [True, True, False, True]),
        # An infinite distance keeps the first finite row and every non-finite one.
        ([[NAN, 0, 0], [1, 2, 3], [-5, 0, 0], [0, INF, 0], [7, 7, 7]], INF, [True, True, False, True, False]),
        ([[NAN, NAN, NAN], [INF, 0, 0], [0, -INF, NAN]], 1.0, [True, True, True]),
        ([[NAN, NAN, NAN], [INF, 0, 0], [0, -INF, NAN]], INF, [True, True, True]),
    ],
)
def test_non_finite_rows_are_kept_and_clear_nothing(rows, min_distance, expected):
    with np.errstate(invalid="ignore"):
        assert mask_of(np.array(rows, np.float32), min_distance).tolist() == expected


@pytest.mark.parametrize("min_distance", [0.05, 0.3, INF])
def test_finite_rows_thin_as_without_the_non_finite_rows(rng, min_distance):
    finite = np.r_[rng.uniform(-2, 2, size=(1500, 3)), rng.normal(-3, 0.05, size=(300, 3))].astype(np.float32)
    bad = np.array([[NAN, 0, 0], [-INF, 0, 0], [0, INF, 0], [-INF, INF, NAN], [0, 0, -1e30]], np.float32)
    bad[4, 2] = -INF
    rows = np.r_[finite, np.repeat(bad, 40, axis=0)]
    order = rng.permutation(len(rows))
    rows = rows[order]
    is_finite = order < len(finite)
    mask = mask_of(rows, min_distance)
    assert mask[~is_finite].all()
    np.testing.assert_array_equal(mask[is_finite], mask_of(rows[is_finite], min_distance))


def test_one_infinite_row_keeps_the_spacing_of_a_box(rng):
    rows = rng.uniform(0, 10, size=(1500, 3)).astype(np.float32)
    rows[700] = [-np.inf, 0, 0]
    mask = mask_of(rows, 1.0)
    kept = rows[mask & np.isfinite(rows).all(axis=1)]
    assert len(kept) > 100
    assert not cKDTree(kept.astype(np.float64)).query_pairs(1.0 * (1 - 1e-5))
    assert mask[700]


@pytest.mark.parametrize(
    "span, min_distance",
    [(1e6, 1e-20), (1.0, 1e-40), (3e38, 1.0)],  # products beyond int64; 1/1e-40 is inf in float32
)
def test_huge_coordinates_against_min_distance(rng, span, min_distance):
    base = rng.uniform(0, span, size=(1500, 3)).astype(np.float32)
    rows = np.r_[base, base[::3]]  # duplicates of every third row, after all originals
    rows = rows[rng.permutation(len(rows))]
    _, first = np.unique(rows, axis=0, return_index=True)
    expected = np.zeros(len(rows), bool)
    expected[first] = True
    np.testing.assert_array_equal(mask_of(rows, min_distance), expected)


@pytest.mark.parametrize("n, min_distance", [(20_000, 0.02), (300_000, 0.01)])
def test_spacing_guarantee_on_large_clouds(rng, n, min_distance):
    rows = np.r_[
        rng.uniform(0, 1, size=(n // 2, 3)),
        np.c_[rng.uniform(0, 2, size=(n // 2, 2)), rng.normal(0.3, 0.002, size=n // 2)],
    ].astype(np.float32)
    rows = rows[rng.permutation(n)]
    mask = mask_of(rows, min_distance)
    kept = np.flatnonzero(mask)
    assert 0 < len(kept) < n
    # Any two kept rows are farther apart than min_distance (float32 rounding aside).
    tree = cKDTree(rows[kept].astype(np.float64))
    assert not tree.query_pairs(min_distance * (1 - 1e-5))
    # Every dropped row lies within min_distance of a kept row that precedes it.
    dropped = np.flatnonzero(~mask)
    near = tree.query_ball_point(rows[dropped].astype(np.float64), min_distance * (1 + 1e-5))
    for i, hits in zip(dropped, near):
        assert hits and kept[min(hits)] < i


def test_reimport_returns_the_same_module():
    before = subsampling.__dict__.copy()
    del sys.modules["subsampling"]
    again = importlib.import_module("subsampling")
    assert again is subsampling
    assert all(again.__dict__[k] is v for k, v in before.items() if not k.startswith("__"))


def test_many_nan_rows_are_kept_without_scanning_each_other(rng):
    # All NaN rows share one cell; a query from a NaN row can clear nothing and
    # must not test every other NaN row.
    finite = rng.uniform(0, 1, size=(2000, 3)).astype(np.float32)
    rows = np.r_[finite[:1000], np.full((300_000, 3), np.nan, np.float32), finite[1000:]]
    rows[1000:2000] = [0.5, 0.5, np.inf]  # rows with an infinite coordinate share cells as well
    box = {}
    t = threading.Thread(target=lambda: box.setdefault("out", mask_of(rows, 0.05)), daemon=True)
    t.start()
    t.join(30)
    assert not t.is_alive(), "spatial_subsample_mask did not return"
    mask = box["out"]
    assert mask[1000:301_000].all()
    np.testing.assert_array_equal(mask[np.r_[:1000, 301_000:len(rows)]], greedy_reference(finite, 0.05))
