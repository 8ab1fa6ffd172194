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


@pytest.mark.parametrize("mix", MIXES)
def test_estimate_parameters_base_spacing_matches_brute_force(mix):
    rng = np.random.default_rng(4)
    pts = with_rows(clouds.plane_patch(rng, 400, size=(2.0, 2.0), noise=0.01), mix)
    _, _, _, info = sarvel.estimate_parameters(pts, sample_size=len(pts))
    assert info["base_spacing"] == pytest.approx(brute_kth_spacing(pts), rel=1e-6)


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
# reassignment labels them, one voxel component per point.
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
    labels, info = sarvel.segment_planar_regions(pts, params=LINE_PARAMS)
    # Every point is still alone in its component, the non-finite one too.
    assert sorted(labels.tolist()) == list(range(20))
    assert info["num_unassigned"] == 0
