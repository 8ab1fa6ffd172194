"""Rows with NaN or infinite coordinates: every module that searches a
KD-tree treats them as points at no finite distance from anything, and the
finite rows get the results they would get without them."""

import numpy as np
import pytest

import clouds
import quendle
import sarvel
import tolmic

NAN, INF = np.float32(np.nan), np.float32(np.inf)
F32 = np.float32
UP = F32([0, 0, 1])

# (row, value) pairs written into a cloud: a pair of opposite
# infinities on one axis, and mixes of NaN, +inf and -inf on several axes.
MIXES = {
    "opposite_infinities": [(0, (INF, 0, 0)), (1, (-INF, 0, 0))],
    "nan_and_minus_inf": [(0, (NAN, 0, 0)), (5, (-INF, 0, 0))],
    "mixed_axes": [(3, (0, INF, NAN)), (17, (-INF, -INF, 0)), (40, (0, 0, INF)), (41, (NAN, NAN, NAN))],
}


def with_rows(points, mix):
    out = points.copy()
    for row, value in MIXES[mix]:
        out[row] = value
    return out


def finite_rows(points):
    return np.isfinite(points).all(axis=1)


def brute_kth_spacing(points, k=8):
    """Median over finite rows of the distance to the k-th nearest finite row
    (the row itself first), float32 squared distances."""
    p = points[finite_rows(points)]
    d = p[:, None, :] - p[None, :, :]
    d2 = (d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]) + d[..., 2] * d[..., 2]
    kth = np.sqrt(np.sort(d2, axis=1)[:, k - 1])
    return np.median(kth.astype(F32))


@pytest.mark.parametrize("mix", MIXES)
@pytest.mark.parametrize("normal_mode", ["use_provided", "compute"])
def test_segment_planes_sees_only_the_finite_rows(mix, normal_mode):
    # A 3000-point noisy plane. Without its non-finite
    # rows the cloud gives the same planes, so the labels of the finite rows
    # must be those of the finite rows alone, and the others -1.
    pts = with_rows(clouds.plane_patch(np.random.default_rng(1), 3000, noise=0.002), mix)
    nrm = np.tile(UP, (len(pts), 1))
    params = {"epsilon": 0.004, "min_points": 100, "seed": 1}
    keep = finite_rows(pts)
    labels, info = tolmic.segment_planes(pts, nrm, normal_mode=normal_mode, params=params)
    ref_labels, ref_info = tolmic.segment_planes(pts[keep], nrm[keep], normal_mode=normal_mode, params=params)
    assert ref_info["num_planes"] >= 1
    assert np.array_equal(labels[keep], ref_labels)
    assert (labels[~keep] == -1).all()
    assert [p["size"] for p in info["planes"]] == [p["size"] for p in ref_info["planes"]]


@pytest.mark.parametrize("mix", MIXES)
def test_seeded_grower_grows_the_floor_past_non_finite_rows(mix):
    # A 900-point floor: without gating or refits a seed grows the whole
    # floor; the non-finite rows are never members and grow nothing.
    floor = with_rows(clouds.grid_plane(0.1, 30, 30), mix)
    keep = finite_rows(floor)
    params = {"epsilon": 0.02, "enable_seed_gating": False, "first_refit": 10**6, "perform_cca": False, "tau": 3}
    g = sarvel.SeededGrower(floor, np.tile(UP, (900, 1)), normal_mode="use_provided", params=params)
    everyone = np.flatnonzero(keep)
    for seed in range(0, 900, 90):
        members, info = g.grow(seed)
        if keep[seed]:
            assert np.array_equal(members, everyone), seed
        else:
            assert len(members) == 0 and info["accepted"] is False


@pytest.mark.parametrize("mix", MIXES)
def test_segment_planar_regions_covers_the_patch(mix):
    # Without global reassignment, every finite row of a flat patch is
    # grown into a region; the non-finite rows stay unassigned.
    pts = with_rows(clouds.plane_patch(np.random.default_rng(0), 4000), mix)
    keep = finite_rows(pts)
    labels, info = sarvel.segment_planar_regions(pts, params={"global_reassign_enabled": False})
    assert (labels[~keep] == -1).all()
    assert np.count_nonzero(labels[keep] == -1) == 0
    assert info["num_unassigned"] == np.count_nonzero(~keep)


def eight_planes():
    """Eight separate 1 m patches of 4000 points each."""
    rng = np.random.default_rng(5)
    return np.concatenate([clouds.plane_patch(rng, 4000, center=(2.0 * (k % 4), 2.0 * (k // 4), 0.0), noise=0.001)
                           for k in range(8)])


def among_non_finite_rows(points, count, seed=6):
    """`points` shuffled among `count` rows of NaN and infinite coordinates;
    returns the cloud and its finite-row mask."""
    odd = np.tile(F32([[NAN, 0, 0], [0, INF, 0], [NAN, NAN, NAN], [0, 0, -INF]]), (count // 4 + 1, 1))[:count]
    cloud = np.concatenate([points, odd])[np.random.default_rng(seed).permutation(len(points) + count)]
    return cloud, finite_rows(cloud)


EIGHT_PARAMS = {"epsilon": 0.01}
RUNS = 3


@pytest.fixture(scope="module")
def eight():
    """The planes and what three runs on them alone give: the rows left
    unassigned without global reassignment, and the labels beyond the
    regions (those of leftover components) with it."""
    pts = eight_planes()
    left, beyond = [], []
    for _ in range(RUNS):
        labels, _ = sarvel.segment_planar_regions(pts, params={**EIGHT_PARAMS, "global_reassign_enabled": False})
        left.append(np.count_nonzero(labels == -1))
        labels, info = sarvel.segment_planar_regions(pts, params=EIGHT_PARAMS)
        beyond.append(len(np.unique(labels)) - info["num_regions_post_merge"])
    return pts, left, beyond


@pytest.mark.parametrize("share", [0.8, 0.9])
def test_non_finite_rows_use_up_no_attempts(eight, share):
    # Rows of missed returns make up 80 % or 90 % of the cloud. They are
    # never drawn as seeds, so they cost the chunks no attempts, and the
    # finite rows are left unassigned as often as without them. Seeds are
    # random, so the counts are compared over a few runs, with room for a
    # stray row or two (a chunk that stops early leaves whole planes).
    pts, clean_left, _ = eight
    cloud, keep = among_non_finite_rows(pts, round(len(pts) * share / (1 - share)))
    for _ in range(RUNS):
        labels, info = sarvel.segment_planar_regions(cloud, params={**EIGHT_PARAMS, "global_reassign_enabled": False})
        left = np.count_nonzero(labels[keep] == -1)
        assert left <= max(clean_left) + len(pts) // 100, (left, clean_left)
        assert (labels[~keep] == -1).all()
        assert info["num_unassigned"] == left + np.count_nonzero(~keep)


def test_non_finite_rows_get_no_label_of_their_own(eight):
    # With global reassignment every finite row gets a label; the 1000
    # non-finite rows keep -1 and add no label of their own.
    pts, _, clean_beyond = eight
    cloud, keep = among_non_finite_rows(pts, 1000)
    labels, info = sarvel.segment_planar_regions(cloud, params=EIGHT_PARAMS)
    assert (labels[~keep] == -1).all() and labels[keep].min() >= 0
    assert info["num_unassigned"] == 1000
    beyond = len(np.unique(labels[keep])) - info["num_regions_post_merge"]
    assert beyond <= max(clean_beyond) + len(pts) // 100, (beyond, clean_beyond)


@pytest.mark.parametrize("mix", MIXES)
def test_estimate_parameters_base_spacing_matches_brute_force(mix):
    rng = np.random.default_rng(4)
    pts = with_rows(clouds.plane_patch(rng, 400, size=(2.0, 2.0), noise=0.01), mix)
    _, _, _, info = sarvel.estimate_parameters(pts, sample_size=len(pts))
    assert info["base_spacing"] == pytest.approx(brute_kth_spacing(pts), rel=1e-6)


def estimate(pts, **kwargs):
    """estimate_parameters' result without its run time."""
    eps, tau, alpha_deg, info = sarvel.estimate_parameters(pts, **kwargs)
    del info["estimate_seconds"]
    return eps, tau, alpha_deg, info


def inserted(points, at, value):
    """`points`, and `points` with a row of `value` inserted before each
    index in `at`."""
    return points, np.insert(points, at, F32(value), axis=0)


def overwritten(points, mix):
    """The finite rows of `points` overwritten by `mix`, and `points` so
    overwritten."""
    pts = with_rows(points, mix)
    return pts[finite_rows(pts)], pts


GRID = clouds.grid_plane(0.01, 100, 100)  # 10 000 points, 1 cm apart
# A noisy box: unlike the grid, every small sample gives other values.
BOX = clouds.box_faces(np.random.default_rng(3), 300, size=(2.0, 1.5, 1.0), noise=0.002)[0]
PATCH = clouds.plane_patch(np.random.default_rng(4), 400, size=(2.0, 2.0), noise=0.01)
SCATTERED = np.sort(np.random.default_rng(5).integers(0, len(GRID) + 1, 15000))
# Each case: the cloud without its non-finite rows, and the cloud with them.
WITH_ROWS = {
    "grid_15000_nan_rows": inserted(GRID, SCATTERED, (NAN, NAN, NAN)),
    "grid_nan_row_first": inserted(GRID, [0], (NAN, 0, 0)),
    "box_nan_row_first": inserted(BOX, [0], (NAN, 0, 0)),
    "box_inf_row_inside": inserted(BOX, [777], (0, INF, 0)),
    "box_minus_inf_row_inside": inserted(BOX, [1200], (0, 0, -INF)),
    **{f"patch_{mix}": overwritten(PATCH, mix) for mix in MIXES},
}


SAMPLES = [(50000, 0), (1000, 0), (1000, 7), (40, 2), (1, 3)]
# A quarter of the patch, with two seeds.
PATCH_SAMPLES = [(100, 0), (100, 1)]


# On the grid most samples give the same values, so a single row is tried
# with the whole sample and with small ones only.
@pytest.mark.parametrize("case, sample_size, seed",
                         [(case, *sample) for case in WITH_ROWS if case != "grid_nan_row_first"
                          for sample in SAMPLES + (PATCH_SAMPLES if case.startswith("patch_") else [])]
                         + [("grid_nan_row_first", 50000, 0), ("grid_nan_row_first", 40, 2),
                            ("grid_nan_row_first", 1, 3)])
def test_estimate_parameters_equals_the_cloud_without_its_non_finite_rows(case, sample_size, seed):
    # Every value exact: the seeded sample is drawn from the finite rows and
    # counts only them.
    base, cloud = WITH_ROWS[case]
    got = estimate(cloud, sample_size=sample_size, seed=seed)
    ref = estimate(base, sample_size=sample_size, seed=seed)
    assert got == ref
    assert got[3]["sample_size_used"] == min(sample_size, len(base))
    if base is GRID and sample_size >= len(GRID):
        assert got[0] == pytest.approx(0.01 * np.sqrt(2), rel=1e-5) and got[1] == 437


@pytest.mark.parametrize("n", [1, 9, 500])
def test_estimate_parameters_without_finite_rows_gives_the_empty_result(n):
    values = np.array([(NAN, 0, 0), (0, INF, 0), (-INF, NAN, INF)], F32)
    pts = values[np.arange(n) % len(values)]
    got = sarvel.estimate_parameters(pts, sample_size=10, seed=4)
    empty = sarvel.estimate_parameters(np.zeros((0, 3), F32), sample_size=10, seed=4)
    assert got == empty == (0.029999999329447746, 80, 29.0, {"sample_size_used": 0, "tau0": 0, "base_spacing": 0.0,
                                                              "estimate_seconds": 0.0})
    assert type(got[3]["tau0"]) is int


@pytest.mark.parametrize("mix", MIXES)
def test_quendle_merges_as_without_the_non_finite_rows(mix):
    # A floor in coplanar stripes: the finite rows merge exactly as they do
    # alone. (The non-finite rows are unlabelled here; test_quendle_merge
    # puts labelled ones into regions.)
    pts = with_rows(clouds.grid_plane(0.05, 40, 20), mix)
    keep = finite_rows(pts)
    labels = np.where(keep, np.floor(np.where(keep, pts[:, 0], 0.0) / 0.5), -1).astype(np.int32)
    params = {"neighbor_radius": 0.06, "min_contact_points": 2}
    merged, info = quendle.merge_planar_regions(pts, labels, params)
    ref, ref_info = quendle.merge_planar_regions(pts[keep], labels[keep], params)
    assert ref_info["num_output_regions"] < ref_info["num_input_regions"]
    assert np.array_equal(merged[keep], ref)
    assert info["num_adjacency_pairs"] == ref_info["num_adjacency_pairs"]


# Twenty points 1 apart on a line; every seed is refused, so only global
# reassignment labels them, one voxel component per finite point.
LINE_PARAMS = {"seed_min_neighbors": 2**62, "failrate_window": 2**40}


def line20():
    pts = np.zeros((20, 3), F32)
    pts[:, 0] = np.arange(20)
    return pts


def test_voxel_components_of_a_finite_line_are_unchanged():
    labels, _ = sarvel.segment_planar_regions(line20(), params=LINE_PARAMS)
    assert labels.tolist() == list(range(20))


@pytest.mark.parametrize("row", [0, 10, 19])
@pytest.mark.parametrize("value", [(NAN, 0, 0), (0, INF, 0), (-INF, NAN, 0)])
def test_a_non_finite_point_joins_no_finite_point(row, value):
    pts = line20()
    pts[row] = value
    keep = finite_rows(pts)
    labels, info = sarvel.segment_planar_regions(pts, params=LINE_PARAMS)
    # The finite points get the components they have alone, one each; the
    # non-finite one gets no label.
    alone, _ = sarvel.segment_planar_regions(pts[keep], params=LINE_PARAMS)
    assert labels[keep].tolist() == alone.tolist() and sorted(alone.tolist()) == list(range(19))
    assert labels[row] == -1 and info["num_unassigned"] == 1
