"""subsampling.spatial_subsample_mask: edge cases, checks and the greedy spacing guarantee."""

import importlib
import sys
import threading

import numpy as np
import pytest
from scipy.spatial import cKDTree

import subsampling
from subsample_reference import (float32_grid_mask, float64_greedy_mask, greedy_mask, squared_distances64,
                                takes_float32_pass)
from voxel_reference import squared_distances

mask_of = subsampling.spatial_subsample_mask


def greedy_reference(coords, min_distance):
    """The greedy pass by brute force, in the module's float32 arithmetic."""
    p = np.asarray(coords, dtype=np.float32)
    md = np.float32(min_distance)
    return greedy_mask(p - p.min(axis=0), md * md, squared_distances)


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


# --- far rows: the promises in the rows' own coordinates ---------------------------------


def assert_promises(rows, mask, min_distance):
    """Both promises, with squared distances in float64 from the float32 rows: no
    two kept rows within min_distance, and every dropped row has an earlier kept
    row within it."""
    p = np.asarray(rows, np.float32)
    d = float(np.float32(min_distance))
    kept = np.flatnonzero(mask)
    near_kept = np.full(len(p), len(p))  # first kept row within d, per row
    for k in kept:
        within = squared_distances64(p, p[k]) <= d * d
        assert not np.any(within[kept[kept > k]]), f"kept rows {k} and a later one lie within {d}"
        near_kept[within] = np.minimum(near_kept[within], k)
    dropped = np.flatnonzero(~mask)
    assert np.all(near_kept[dropped] < dropped)


@pytest.mark.parametrize(
    "rows, min_distance, expected",
    [
        ([[0, 0, 0], [0.01, 0, 0], [-1e6, 0, 0]], 0.005, [True, True, True]),
        ([[0, 0, 0], [0.004, 0, 0], [-1e6, 0, 0]], 0.005, [True, False, True]),
        ([[-1e6, 0, 0], [0, 0, 0], [0.005, 0, 0], [0.0051, 0, 0]], 0.005, [True, True, False, True]),
        ([[0, -9999, 0], [0, 0.3, 0], [0, 0.3014, 0], [0, 0.3029, 0]], 0.0015, [True, True, False, True]),
        ([[3.4e38] * 3, [0, 0, 0], [0, 0.01, 0], [-3.4e38] * 3, [0, 0.02, 0]], 0.015,
         [True, True, False, True, True]),
        # Rows that only equal coordinates can bring within the distance.
        ([[3e38, 1, 0], [3e38, 1, 0], [3e38, 1.5, 0], [-3e38, 1, 0]], 0.6, [True, False, False, True]),
    ],
)
def test_a_far_row_coarsens_no_other_row(rows, min_distance, expected):
    assert mask_of(np.array(rows, np.float32), min_distance).tolist() == expected


@pytest.mark.parametrize("far", [-1e4, -1e5, -9999.0, 1e6, 3.4e38, -3.4e38])
@pytest.mark.parametrize("at", [0, 1500, 3000])
def test_unit_cube_with_a_far_row(far, at):
    cube = np.random.default_rng(20).uniform(0, 1, size=(3000, 3)).astype(np.float32)
    rows = np.insert(cube, at, [far, 0.5, 0.5], axis=0)
    mask = mask_of(rows, 0.02)
    assert mask[at]
    assert_promises(rows, mask, 0.02)
    np.testing.assert_array_equal(mask, float64_greedy_mask(rows, 0.02))


@pytest.mark.parametrize("extremes", [[[3.4e38] * 3, [-3.4e38] * 3], [[3.4e38, -3.4e38, 0], [-3.4e38, 0, 3.4e38]]])
def test_rows_at_the_float32_extremes(extremes):
    # The extent overflows float32 on every axis it spans.
    base = np.random.default_rng(21).uniform(0, 1, size=(5000, 3)).astype(np.float32)
    rows = np.r_[base[:2500], extremes, base[2500:]].astype(np.float32)
    mask = mask_of(rows, 0.02)
    assert mask[2500] and mask[2501]
    assert_promises(rows, mask, 0.02)
    np.testing.assert_array_equal(mask, float64_greedy_mask(rows, 0.02))


def far_row_cloud(rng, kind, n=2500):
    """A cloud of one of several shapes in a box of side about 1, with a far row
    (or two, or a NaN row as well) at random places."""
    if kind == "clusters":
        centres = rng.uniform(-1, 1, size=(12, 3))
        rows = centres[rng.integers(0, 12, n)] + rng.normal(0, 0.04, size=(n, 3))
    elif kind == "floor":
        rows = np.c_[rng.uniform(-1, 1, size=(n, 2)), rng.normal(0, 0.003, n)]
    else:
        rows = rng.uniform(-1, 1, size=(n, 3))
    offset = rng.choice([0.0, 1e3, -5e5])  # also far from the origin
    rows = (rows + offset).astype(np.float32)
    # The first far row lies below the cloud (it sets the minimum, like a
    # sentinel value); a second one, if any, anywhere.
    far = [rng.choice([offset - 9999.0, offset - 1e5, -3e7, -3.4e38]),
           rng.choice([-9999.0, 1e5, 3e7, 1e30, 3.4e38, -3.4e38])]
    for k in range(rng.integers(1, 3)):
        row = np.array(rows[rng.integers(0, n)])
        row[rng.integers(0, 3)] = far[k]
        rows = np.insert(rows, rng.integers(0, len(rows) + 1), row, axis=0)
    if rng.random() < 0.3:
        rows = np.insert(rows, rng.integers(0, len(rows) + 1), [np.nan, 0, 0], axis=0)
    return rows


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("kind", ["uniform", "clusters", "floor"])
def test_clouds_with_far_rows_match_a_float64_greedy_pass(seed, kind):
    rng = np.random.default_rng(seed)
    rows = far_row_cloud(rng, kind)
    finite = np.isfinite(rows).all(axis=1)
    for min_distance in (0.01, 0.05, float(rng.uniform(0.003, 0.2))):
        assert not takes_float32_pass(rows[finite], min_distance)
        mask = mask_of(rows, min_distance)
        assert mask[~finite].all()
        np.testing.assert_array_equal(mask[finite], float64_greedy_mask(rows[finite], min_distance))


def ordinary_cloud(rng, kind, span, min_distance, n=2500):
    """A cloud spanning `span` distances on its widest axis, without far rows."""
    width = span * min_distance
    if kind == "clusters":
        centres = rng.uniform(0, width, size=(20, 3))
        rows = centres[rng.integers(0, 20, n)] + rng.normal(0, 2 * min_distance, size=(n, 3))
    elif kind == "ties":  # a lattice whose spacing is the distance or a fraction of it
        step = min_distance * rng.choice([0.25, 0.5, 1.0])
        rows = rng.integers(0, max(2, int(span * min_distance / step)), size=(n, 3)) * step
    elif kind == "centred":
        rows = rng.uniform(-width / 2, width / 2, size=(n, 3))
    else:  # a floor with a map-sized offset
        rows = np.c_[rng.uniform(0, width, size=(n, 2)), rng.normal(0, min_distance, n)] + [5e5, 5.3e6, 100.0]
    rows = rows.astype(np.float32)
    extent = rows.astype(np.float64).max(axis=0) - rows.astype(np.float64).min(axis=0)
    assert extent.max() <= 2.0**14 * np.float32(min_distance)
    return rows


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("kind", ["clusters", "ties", "centred", "offset"])
@pytest.mark.parametrize("span", [3, 300, 10_000, 16_000])
def test_ordinary_clouds_keep_the_float32_mask(seed, kind, span):
    # Bit for bit the pass over the shifted float32 cell grid.
    rng = np.random.default_rng(seed)
    min_distance = float(rng.choice([0.01, 0.05, 1.0, 7.3]))
    if kind == "offset" and min_distance * span > 600:
        min_distance = 600 / span  # the floor's offset stays the larger number
    rows = ordinary_cloud(rng, kind, span, min_distance)
    np.testing.assert_array_equal(mask_of(rows, min_distance), float32_grid_mask(rows, min_distance))


def test_a_sentinel_row_in_a_large_cloud(rng):
    n, min_distance = 300_000, 0.01
    rows = np.c_[rng.uniform(0, 2, size=(n, 2)), rng.normal(0.3, 0.002, n)].astype(np.float32)
    rows[n // 2] = [-9999, -9999, -9999]
    mask = mask_of(rows, min_distance)
    kept = np.flatnonzero(mask)
    d = float(np.float32(min_distance))
    p = rows.astype(np.float64)
    tree = cKDTree(p[kept])

    def within(i, j):  # exact test, for candidate pairs the tree found with a margin
        diff = p[i] - p[j]
        return (diff[:, 0] * diff[:, 0] + diff[:, 1] * diff[:, 1]) + diff[:, 2] * diff[:, 2] <= d * d

    pairs = tree.query_pairs(d * (1 + 1e-6), output_type="ndarray")
    assert not np.any(within(kept[pairs[:, 0]], kept[pairs[:, 1]]))
    dropped = np.flatnonzero(~mask)
    hits = tree.query_ball_point(p[dropped], d * (1 + 1e-6))
    row = np.repeat(dropped, [len(h) for h in hits])
    other = kept[np.concatenate(hits).astype(np.intp)]
    ok = within(row, other) & (other < row)
    assert np.array_equal(np.unique(row[ok]), dropped)
