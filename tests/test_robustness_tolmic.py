"""Adversarial input for tolmic: every call returns a well-formed result or
raises one of its documented exceptions, and never writes the caller's arrays."""

import numpy as np
from hypothesis import given
from hypothesis import strategies as st

import tolmic
from adversarial import arrays, assert_unchanged, param_dicts, point_arrays, fuzz_settings, snapshot

SETTINGS = fuzz_settings(60)  # scaled by CLOUDSEG_FUZZ_SCALE
# max_iterations_per_plane is left out: a huge value on a cloud whose every
# sample is degenerate runs that many silent iterations.
KEYS = ["epsilon", "min_points", "normal_threshold_deg", "cluster_epsilon", "probability", "seed"]
CAST_ERROR = "Unable to cast Python instance of type "


def check_result(labels, info, n):
    assert labels.dtype == np.int32 and labels.shape == (n,)
    assert list(info) == ["num_points", "num_planes", "num_unassigned", "elapsed_seconds", "cancelled", "planes"]
    assert info["num_points"] == n and info["cancelled"] is False
    assert info["num_planes"] == len(info["planes"])
    assert labels.min(initial=-1) >= -1 and labels.max(initial=-1) < info["num_planes"]
    for k, plane in enumerate(info["planes"]):
        assert plane["size"] == np.count_nonzero(labels == k) >= 3
    assert info["num_unassigned"] == np.count_nonzero(labels == -1) == n - sum(p["size"] for p in info["planes"])


@SETTINGS
@given(coords=arrays(max_rows=150))
def test_any_array_as_coords(coords):
    snap = snapshot(coords)
    try:
        with np.errstate(over="ignore", invalid="ignore"):  # NumPy's own cast warnings
            labels, info = tolmic.segment_planes(coords, params={"min_points": 10})
    except RuntimeError as e:
        assert str(e) == "coords must be a (N,3) float array"
        assert coords.ndim != 2 or coords.shape[1] != 3
    except (TypeError, ValueError):
        assert coords.dtype == object  # objects NumPy cannot cast to float32
    else:
        assert coords.ndim == 2 and coords.shape[1] == 3
        check_result(labels, info, coords.shape[0])
    assert_unchanged(snap)


@SETTINGS
@given(
    coords=point_arrays(max_rows=200),
    provided=st.booleans(),
    normal_scale=st.sampled_from([1.0, 0.0, -3.0, np.nan, np.inf]),
    params=param_dicts(KEYS),
)
def test_special_values_and_any_parameters(coords, provided, normal_scale, params):
    n = coords.shape[0]
    normals = None
    if provided:
        normals = np.tile(np.float32([0.0, 0.0, 1.0]), (n, 1))
        with np.errstate(invalid="ignore"):  # 0 * inf
            normals[::3] *= np.float32(normal_scale)
    snap = snapshot(coords, normals)
    mode = "use_provided" if provided else "compute"
    params = {**params, "max_iterations_per_plane": 200}
    try:
        a = tolmic.segment_planes(coords, normals, normal_mode=mode, params=params)
    except RuntimeError as e:
        assert str(e).startswith(CAST_ERROR)
    else:
        check_result(*a, n)
        b = tolmic.segment_planes(coords, normals, normal_mode=mode, params=params)
        assert np.array_equal(a[0], b[0])
        assert repr(a[1]["planes"]) == repr(b[1]["planes"])  # repr: NaN == NaN
    assert_unchanged(snap)


# --- normals, modes and progress objects that do not fit --------------------

import pytest  # noqa: E402

from adversarial import foreign_progress, fuzz_settings  # noqa: E402

MODES = ["compute", "use_provided", "use_existing", "Compute", "", "use provided", "compute\x00"]


@fuzz_settings(60)
@given(
    coords=point_arrays(max_rows=120),
    normals=st.one_of(st.none(), arrays(max_rows=130)),
    mode=st.sampled_from(MODES),
)
def test_any_normals_and_mode(coords, normals, mode):
    n = coords.shape[0]
    if normals is not None and normals.ndim == 2 and normals.shape[1] == 3 and n and normals.shape[0] > n:
        normals = normals[:n]  # make a matching row count likely as well
    snap = snapshot(coords, normals)
    provided = mode in ("use_provided", "use_existing")
    try:
        with np.errstate(over="ignore", invalid="ignore"):
            labels, info = tolmic.segment_planes(coords, normals, normal_mode=mode,
                                                 params={"max_iterations_per_plane": 200})
    except RuntimeError as e:
        if mode not in ("compute", "use_provided", "use_existing"):
            assert str(e) == "normal_mode must be 'compute' or 'use_provided'"
        elif normals is None:
            assert str(e) == "normal_mode='use_provided' requires normals"
        elif not (normals.ndim == 2 and normals.shape[1] == 3):
            assert str(e) == "normals must be a (N,3) float array"
        else:
            assert str(e) == "normals must have the same number of rows as coords" and normals.shape[0] != n
        assert mode != "compute"
    except (TypeError, ValueError):
        assert provided and normals.dtype == object
    else:
        assert mode == "compute" or (normals.ndim == 2 and normals.shape == (n, 3))
        check_result(labels, info, n)
    assert_unchanged(snap)


@pytest.mark.parametrize("foreign", foreign_progress("tolmic"), ids=lambda o: type(o).__name__)
def test_progress_of_another_module_is_refused(foreign):
    with pytest.raises(TypeError):
        tolmic.segment_planes(np.zeros((5, 3), np.float32), progress=foreign)


@pytest.mark.parametrize(
    "scale, params",
    [
        (1e30, {"epsilon": 1e-30, "cluster_epsilon": 1e-30}),  # huge coordinates, tiny radii
        (1e-30, {"epsilon": 1e30, "cluster_epsilon": 1e30}),  # every point a neighbour of every other
        (1.0, {"epsilon": np.inf, "cluster_epsilon": np.inf, "probability": np.nan}),
        (1e38, {"epsilon": 1e38, "normal_threshold_deg": -1e30}),
    ],
)
def test_extreme_scales_finish(scale, params):
    rng = np.random.default_rng(4)
    pts = np.r_[np.c_[rng.uniform(0, 1, (1500, 2)), np.zeros(1500)], rng.uniform(0, 1, (500, 3))]
    with np.errstate(over="ignore"):
        pts = (pts * scale).astype(np.float32)
    labels, info = tolmic.segment_planes(pts, params={**params, "max_iterations_per_plane": 300, "seed": 3})
    check_result(labels, info, len(pts))


class RaisingDict(dict):
    def __getitem__(self, key):
        raise ValueError("no " + key)


@pytest.mark.parametrize("params, error", [(RaisingDict(seed=1), ValueError), (RaisingDict(epsilon=1), ValueError),
                                           (RaisingDict(other=1), None)])
def test_dict_subclass_whose_item_access_raises(params, error):
    pts = np.zeros((6, 3), np.float32)
    progress = tolmic.Progress()
    if error is None:
        check_result(*tolmic.segment_planes(pts, params=params, progress=progress), 6)
    else:
        with pytest.raises(error):
            tolmic.segment_planes(pts, params=params, progress=progress)
        assert progress.total() == 0  # parameter errors come before the reset
