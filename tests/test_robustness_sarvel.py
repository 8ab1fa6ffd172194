"""Adversarial input for sarvel: every call returns its documented result or
raises one of its documented exceptions, and never writes the caller's arrays."""

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import sarvel
from adversarial import arrays, assert_unchanged, point_arrays, snapshot

SETTINGS = settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def _check_estimate(result, n):
    eps, tau, alpha_deg, info = result
    assert isinstance(eps, float) and isinstance(tau, int) and isinstance(alpha_deg, float)
    assert isinstance(info, dict)
    if n == 0:
        assert list(info) == ["sample_size_used", "tau0", "base_spacing", "estimate_seconds"]
    else:
        assert list(info) == ["sample_size_used", "tau0", "base_spacing", "estimate_seconds", "seed"]
        assert eps >= float(np.float32(1e-4)) and tau >= 3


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
        _check_estimate(result, coords.shape[0])
    assert_unchanged(snap)


@SETTINGS
@given(coords=point_arrays(), seed=st.integers(0, 3))
def test_estimate_parameters_special_values_repeat(coords, seed):
    snap = snapshot(coords)
    a = sarvel.estimate_parameters(coords, sample_size=200, seed=seed)
    b = sarvel.estimate_parameters(coords, sample_size=200, seed=seed)
    _check_estimate(a, len(coords))
    assert a[:3] == b[:3]
    assert_unchanged(snap)


@SETTINGS
@given(total=st.one_of(st.integers(-(2**64), 2**64), st.floats(), st.text(max_size=2), st.none()))
def test_progress_reset_any_value(total):
    p = sarvel.Progress()
    try:
        p.reset(total)
    except TypeError:
        assert not isinstance(total, int) or not (-(2**63) <= total < 2**63)
        assert p.total() == 0
    else:
        assert isinstance(total, int) and p.total() == total and p.done() == 0 and not p.cancelled()
