"""Adversarial input for sarvel: every call returns its documented result or
raises one of its documented exceptions, and never writes the caller's arrays."""

import numpy as np
from hypothesis import given
from hypothesis import strategies as st

import sarvel
from adversarial import arrays, assert_unchanged, cast_to, check_progress_reset, point_arrays, fuzz_settings, progress_totals, snapshot

SETTINGS = fuzz_settings(60)  # scaled by CLOUDSEG_FUZZ_SCALE


def _check_estimate(result, coords):
    # A cloud without finite rows gives the empty cloud's result.
    n = int(np.isfinite(cast_to(coords, np.float32)).all(axis=1).sum())
    eps, tau, alpha_deg, info = result
    assert isinstance(eps, float) and isinstance(tau, int) and isinstance(alpha_deg, float)
    assert isinstance(info, dict)
    if n == 0:
        assert list(info) == ["sample_size_used", "tau0", "base_spacing", "estimate_seconds"]
    else:
        assert list(info) == ["sample_size_used", "tau0", "base_spacing", "estimate_seconds", "seed"]
        assert eps >= float(np.float32(1e-4)) and tau >= 3
        assert 1 <= info["sample_size_used"] <= n


@SETTINGS
@given(coords=arrays(), sample_size=st.integers(0, 400), seed=st.integers(0, 2**32 - 1))
def test_estimate_parameters_any_array(coords, sample_size, seed):
    snap = snapshot(coords)
    try:
        with np.errstate(over="ignore", invalid="ignore"):  # NumPy's own cast warnings
            result = sarvel.estimate_parameters(coords, sample_size=sample_size, seed=seed)
    except RuntimeError as e:
        assert str(e) == "coords must be a (N,3) float array"
        assert coords.ndim != 2 or coords.shape[1] != 3
    except (TypeError, ValueError):
        # Objects NumPy cannot cast to float32.
        assert coords.dtype == object
    else:
        assert coords.ndim == 2 and coords.shape[1] == 3
        _check_estimate(result, coords)
    assert_unchanged(snap)


@SETTINGS
@given(coords=point_arrays(), seed=st.integers(0, 3))
def test_estimate_parameters_special_values_repeat(coords, seed):
    snap = snapshot(coords)
    a = sarvel.estimate_parameters(coords, sample_size=200, seed=seed)
    b = sarvel.estimate_parameters(coords, sample_size=200, seed=seed)
    _check_estimate(a, coords)
    assert a[:3] == b[:3]
    assert_unchanged(snap)


@SETTINGS
@given(total=progress_totals())
def test_progress_reset_any_value(total):
    check_progress_reset(sarvel.Progress(), total)


@SETTINGS
@given(sample_size=st.one_of(st.integers(-(2**65), 2**65), st.floats(), st.none(), st.text(max_size=2)),
       seed=st.one_of(st.integers(-(2**33), 2**33), st.floats(), st.booleans(), st.none()))
def test_estimate_parameters_any_sample_size_and_seed(sample_size, seed):
    coords = np.random.default_rng(2).uniform(0, 1, (150, 3)).astype(np.float32)
    ok_size = isinstance(sample_size, int) and 0 <= sample_size < 2**64
    ok_seed = isinstance(seed, int) and 0 <= seed < 2**32
    try:
        result = sarvel.estimate_parameters(coords, sample_size=sample_size, seed=seed)
    except TypeError:
        assert not (ok_size and ok_seed)
    else:
        assert ok_size and ok_seed
        _check_estimate(result, coords)
        assert result[3]["seed"] == int(seed)


# --- SeededGrower and segment_planar_regions -------------------------------

import pytest  # noqa: E402

from adversarial import foreign_progress, param_dicts  # noqa: E402

GROWTH_KEYS = ["epsilon", "refit_multiplier", "epsilon_multiplier", "epsilon_multiplier_average",
               "search_radius_approx", "tau", "first_refit", "alpha_deg", "confidence", "max_dist_from_cent",
               "oriented_normals", "perform_cca", "enable_seed_gating", "seed_min_neighbors",
               "seed_planarity_min", "seed_scattering_max", "failrate_window", "failrate_threshold",
               "local_reassign_enabled", "global_reassign_enabled", "refine_unassigned"]
CHUNK_KEYS = ["enabled", "mode", "target_points_per_chunk", "chunk_x", "chunk_y", "chunk_z", "overlap_factor"]
MERGE_KEYS = ["enabled", "angle_deg", "distance_factor"]
SEGMENT_KEYS = ["num_points", "num_chunks", "num_regions_pre_merge", "num_regions_post_merge", "num_unassigned",
                "elapsed_seconds", "cancelled"]
CAST = "Unable to cast Python instance of type "
NORMALS_ERRORS = {"normal_mode must be 'compute' or 'use_provided'", "normal_mode='use_provided' requires normals",
                  "normals must be a (N,3) float array", "normals must have the same number of rows as coords"}


def bounded(params):
    """Growth values that keep one call short: a window of at most 200 attempts per chunk."""
    out = dict(params)
    if not isinstance(out.get("failrate_window"), int) or not 0 <= out["failrate_window"] <= 200:
        out["failrate_window"] = 50
    return out


def check_members(members, info, n, seed):
    assert members.dtype == np.int32 and members.ndim == 1
    assert list(info) == ["seed_index", "num_points", "accepted"] and info["seed_index"] == seed
    assert info["num_points"] == len(members) and info["accepted"] is (len(members) > 0)
    assert np.all(np.diff(members) > 0) and np.all((members >= 0) & (members < n))


@fuzz_settings(40)
@given(
    coords=point_arrays(max_rows=200),
    normals=st.one_of(st.none(), point_arrays(max_rows=200), arrays(max_rows=30)),
    mode=st.sampled_from(["compute", "use_provided", "use_existing", "other"]),
    params=param_dicts(GROWTH_KEYS),
    seeds=st.lists(st.integers(-3, 260), max_size=4),
)
def test_seeded_grower_any_input(coords, normals, mode, params, seeds):
    snap = snapshot(coords, normals)
    try:
        with np.errstate(over="ignore", invalid="ignore"):
            g = sarvel.SeededGrower(coords, normals, normal_mode=mode, params=bounded(params))
    except RuntimeError as e:
        assert str(e) in NORMALS_ERRORS or str(e).startswith(CAST), e
    except (TypeError, ValueError):
        assert normals is not None and normals.dtype == object
    else:
        n = len(coords)
        for seed in seeds:
            try:
                members, info = g.grow(seed)
            except RuntimeError as e:
                assert str(e) == "seed_index out of range" and seed >= n
            except TypeError:
                assert seed < 0
            else:
                check_members(members, info, n, seed)
                again = g.grow(seed)  # the grower is repeatable
                np.testing.assert_array_equal(members, again[0])
    assert_unchanged(snap)


@fuzz_settings(25)
@given(
    coords=point_arrays(max_rows=300),
    params=param_dicts(GROWTH_KEYS),
    chunking=param_dicts(CHUNK_KEYS),
    merge=param_dicts(MERGE_KEYS),
)
def test_segment_any_parameters(coords, params, chunking, merge):
    snap = snapshot(coords)
    if isinstance(chunking.get("target_points_per_chunk"), int) and chunking["target_points_per_chunk"] < 20:
        chunking["target_points_per_chunk"] = 20  # at most a few dozen worker threads per call
    for key in ("chunk_x", "chunk_y", "chunk_z"):
        if isinstance(chunking.get(key), int) and 8 < chunking[key] < 2**40:
            chunking[key] = 8
    try:
        with np.errstate(over="ignore", invalid="ignore"):
            labels, info = sarvel.segment_planar_regions(coords, params=bounded(params), chunking=chunking,
                                                         merge=merge, progress=sarvel.Progress())
    except RuntimeError as e:
        assert str(e).startswith(CAST), e
    else:
        n = len(coords)
        assert labels.dtype == np.int32 and labels.shape == (n,)
        assert list(info) == SEGMENT_KEYS and info["num_points"] == n and info["cancelled"] is False
        assert labels.min(initial=-1) >= -1
        assert info["num_unassigned"] == np.count_nonzero(labels == -1)
        assert info["num_chunks"] >= 1
    assert_unchanged(snap)


@pytest.mark.parametrize("foreign", foreign_progress("sarvel"), ids=lambda o: type(o).__name__)
def test_segment_refuses_progress_of_another_module(foreign):
    with pytest.raises(TypeError):
        sarvel.segment_planar_regions(np.zeros((5, 3), np.float32), progress=foreign)


@pytest.mark.parametrize(
    "scale, params",
    [
        (1e30, {"epsilon": 1e-30}),  # huge coordinates against a tiny epsilon
        (1e-30, {"epsilon": 1e30}),  # every point a neighbour of every other
        (1.0, {"epsilon": np.inf, "alpha_deg": np.nan, "tau": 2**62}),
    ],
)
def test_extreme_scales_finish(scale, params):
    rng = np.random.default_rng(8)
    pts = np.r_[np.c_[rng.uniform(0, 1, (1200, 2)), np.zeros(1200)], rng.uniform(0, 1, (300, 3))]
    with np.errstate(over="ignore"):
        pts = (pts * scale).astype(np.float32)
    params = {**params, "failrate_window": 40}
    labels, info = sarvel.segment_planar_regions(pts, params=params)
    assert labels.shape == (len(pts),) and info["num_unassigned"] == np.count_nonzero(labels == -1)
    g = sarvel.SeededGrower(pts, params=params)
    check_members(*g.grow(0), len(pts), 0)
