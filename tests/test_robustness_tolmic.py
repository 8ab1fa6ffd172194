"""Adversarial input for tolmic: every call returns a well-formed result or
raises one of its documented exceptions, and never writes the caller's arrays."""

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tolmic
from adversarial import arrays, assert_unchanged, param_dicts, point_arrays, snapshot

SETTINGS = settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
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
