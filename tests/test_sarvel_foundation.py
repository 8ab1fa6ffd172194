"""sarvel's import checks, binding surface, progress object and estimate_parameters."""

import glob
import importlib
import math
import os
import pathlib
import subprocess
import sys
import threading

import numpy as np
import pytest

import clouds
import sarvel

PYENV_ROOT = pathlib.Path(os.environ.get("PYENV_ROOT", pathlib.Path.home() / ".pyenv"))


def _newest_python(minor):
    found = sorted(
        glob.glob(str(PYENV_ROOT / "versions" / f"3.{minor}.*" / "bin" / f"python3.{minor}")),
        key=lambda p: [int(x) for x in pathlib.Path(p).parent.parent.name.split(".")],
    )
    return found[-1] if found else None


# ---------------------------------------------------------------- import


@pytest.mark.parametrize("minor", [11, 13])
def test_other_interpreters_refuse_the_module(minor):
    exe = _newest_python(minor)
    if exe is None:
        pytest.skip(f"no CPython 3.{minor} under {PYENV_ROOT}")
    # Other interpreters do not look for a cpython-312 file name, so the file
    # is loaded by path; lazy binding lets the entry run its version check.
    code = (
        "import importlib.machinery, importlib.util, os, sys\n"
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        f"path = {sarvel.__file__!r}\n"
        "loader = importlib.machinery.ExtensionFileLoader('sarvel', path)\n"
        "found = importlib.util.spec_from_file_location('sarvel', path, loader=loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(found)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "else:\n"
        "    print('imported')\n"
    )
    out = subprocess.run([exe, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    version = subprocess.run([exe, "-c", "import sys; print(sys.version)"], capture_output=True, text=True).stdout
    expected = (
        "Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {version.strip()}."
    )
    assert out.stdout.strip() == expected


def test_sub_interpreters_are_refused():
    si = pytest.importorskip("_xxsubinterpreters")
    interp = si.create()
    try:
        with pytest.raises(Exception, match="does not support loading in subinterpreters"):
            si.run_string(interp, "import sarvel")
    finally:
        si.destroy(interp)


def test_reimport_returns_the_same_module():
    progress_cls = sarvel.Progress
    del sys.modules["sarvel"]
    again = importlib.import_module("sarvel")
    assert again is sarvel
    assert again.Progress is progress_cls


def test_module_surface():
    assert sarvel.__doc__ == "Planar sarvel module"
    assert sarvel.Progress is sarvel._SarvelProgress
    public = [k for k in vars(sarvel) if not k.startswith("__")]
    # Registration order; SeededGrower and segment_planar_regions join it
    # (after Progress, and last) once they exist.
    expected = ["_SarvelProgress", "Progress", "SeededGrower", "estimate_parameters", "segment_planar_regions"]
    assert public == [k for k in expected if hasattr(sarvel, k)]
    methods = ["reset", "request_cancel", "cancelled", "done", "total", "chunk_statuses"]
    own = [k for k in vars(sarvel._SarvelProgress) if not k.startswith("_")]
    assert own == methods


def test_signatures():
    doc = sarvel.estimate_parameters.__doc__
    assert doc.startswith("estimate_parameters(coords: ")
    assert ", *, sample_size: " in doc and "= 50000, seed: " in doc and "= 0) -> tuple" in doc
    assert doc.strip().count("\n") == 0  # the generated signature line only
    assert "-> list" in sarvel._SarvelProgress.chunk_statuses.__doc__
    assert "-> bool" in sarvel._SarvelProgress.cancelled.__doc__
    assert "-> int" in sarvel._SarvelProgress.done.__doc__


# ---------------------------------------------------------------- progress


def test_new_progress_object():
    p = sarvel.Progress()
    assert (p.done(), p.total(), p.cancelled(), p.chunk_statuses()) == (0, 0, False, [])


def test_reset_clears_a_cancel():
    p = sarvel._SarvelProgress()
    p.request_cancel()
    assert p.cancelled() is True
    p.reset(5)
    assert (p.done(), p.total(), p.cancelled(), p.chunk_statuses()) == (0, 5, False, [])


@pytest.mark.parametrize("total", [-1, 0, 2**63 - 1, -(2**63), True, np.int64(7)])
def test_reset_accepts_signed_64_bit(total):
    p = sarvel.Progress()
    p.reset(total)
    assert p.total() == int(total)
    assert p.done() == 0


@pytest.mark.parametrize("total", [2**63, -(2**63) - 1, 1.5, 2.5, 3.0, "5", None])
def test_reset_refuses_other_values(total):
    p = sarvel.Progress()
    p.reset(9)
    with pytest.raises(TypeError):
        p.reset(total)
    assert p.total() == 9


def test_progress_methods_never_wait():
    # Many pollers at once on one object; each call returns promptly.
    p = sarvel.Progress()
    errors = []

    def poll():
        try:
            for _ in range(2000):
                p.done(), p.total(), p.cancelled(), p.chunk_statuses()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=poll) for _ in range(4)]
    for t in threads:
        t.start()
    for i in range(2000):
        p.reset(i)
        p.request_cancel()
    for t in threads:
        t.join(timeout=30)
    assert not errors and not any(t.is_alive() for t in threads)


# ---------------------------------------------------------------- estimate_parameters

EMPTY_RESULT = (
    0.029999999329447746,
    80,
    29.0,
    {"sample_size_used": 0, "tau0": 0, "base_spacing": 0.0, "estimate_seconds": 0.0},
)


def test_empty_cloud_result():
    result = sarvel.estimate_parameters(np.zeros((0, 3), np.float32))
    assert result == EMPTY_RESULT
    info = result[3]
    assert list(info) == list(EMPTY_RESULT[3])
    assert type(info["tau0"]) is int and type(info["sample_size_used"]) is int


@pytest.mark.parametrize("shape", [(10, 2), (10,), (10, 3, 1), (10, 4), (0,), (0, 2)])
def test_shape_is_checked(shape):
    with pytest.raises(RuntimeError, match=r"^coords must be a \(N,3\) float array$"):
        sarvel.estimate_parameters(np.zeros(shape, np.float32))


@pytest.mark.parametrize(
    "kwargs",
    [{"sample_size": -5}, {"sample_size": 1.0}, {"seed": 2**32}, {"seed": -1}, {"seed": 0.5}, {"sample_size": "9"}],
)
def test_refused_arguments(kwargs):
    with pytest.raises(TypeError):
        sarvel.estimate_parameters(np.zeros((4, 3), np.float32), **kwargs)


def test_keyword_only_and_unknown_arguments():
    pts = np.zeros((4, 3), np.float32)
    with pytest.raises(TypeError):
        sarvel.estimate_parameters(pts, 100)
    with pytest.raises(TypeError):
        sarvel.estimate_parameters(pts, samples=100)
    with pytest.raises(TypeError):
        sarvel.estimate_parameters()
    assert sarvel.estimate_parameters(coords=pts, seed=2**32 - 1)[3]["seed"] == 2**32 - 1


@pytest.fixture(scope="module")
def room():
    rng = np.random.default_rng(3)
    pts, _ = clouds.box_faces(rng, 1500, size=(2.0, 1.5, 1.0), noise=0.002)
    return pts


def test_repeats_exactly_for_the_same_seed(room):
    a = sarvel.estimate_parameters(room, sample_size=500, seed=11)
    b = sarvel.estimate_parameters(room, sample_size=500, seed=11)
    assert a[:3] == b[:3]
    drop = lambda info: {k: v for k, v in info.items() if k != "estimate_seconds"}  # noqa: E731
    assert drop(a[3]) == drop(b[3])
    assert list(a[3]) == ["sample_size_used", "tau0", "base_spacing", "estimate_seconds", "seed"]
    assert a[3]["sample_size_used"] == 500 and a[3]["seed"] == 11
    assert isinstance(a[3]["estimate_seconds"], float) and a[3]["estimate_seconds"] >= 0.0


def test_sample_depends_on_the_seed(room):
    results = {sarvel.estimate_parameters(room, sample_size=50, seed=s)[3]["base_spacing"] for s in range(6)}
    assert len(results) > 1


def test_full_sample_does_not_depend_on_the_seed(room):
    n = len(room)
    results = {sarvel.estimate_parameters(room, sample_size=n + s, seed=s)[:3] for s in (0, 1, 99)}
    assert len(results) == 1
    assert sarvel.estimate_parameters(room, sample_size=n, seed=5)[3]["sample_size_used"] == n


def test_sample_size_zero_uses_one_point(room):
    assert sarvel.estimate_parameters(room, sample_size=0)[3]["sample_size_used"] == 1


def test_float64_input_equals_its_float32_rounding(room):
    noisy = room.astype(np.float64) + 1e-9
    a = sarvel.estimate_parameters(noisy, sample_size=300, seed=2)
    b = sarvel.estimate_parameters(noisy.astype(np.float32), sample_size=300, seed=2)
    assert a[:3] == b[:3]


def test_inputs_are_not_written(room):
    fortran = np.asfortranarray(room.astype(np.float64))
    before = fortran.copy()
    sarvel.estimate_parameters(fortran, sample_size=200)
    sarvel.estimate_parameters(room.tolist()[:50])
    np.testing.assert_array_equal(fortran, before)


# Results recorded before non-finite rows were left out of the sample: on
# finite clouds every value must stay bit for bit the same. Columns: epsilon,
# tau, alpha_deg, sample_size_used, tau0, base_spacing (floats in hex).
RECORDED = [
    ("room", 500, 11, "0x1.afe01cp-5", 134, "0x1.d02a82p+4", 500, "0x1.0bp+7", "0x1.afe01cp-5"),
    ("room", 50000, 0, "0x1.b33f7ap-5", 133, "0x1.cf47c6p+4", 9000, "0x1.0ap+7", "0x1.b33f7ap-5"),
    ("grid", 1000, 3, "0x1.cf68e6p-7", 437, "0x1.cf47c6p+4", 1000, "0x1.b5p+8", "0x1.cf68e6p-7"),
    ("grid", 50000, 0, "0x1.cf68e6p-7", 437, "0x1.cf47c6p+4", 10000, "0x1.b5p+8", "0x1.cf68e6p-7"),
    ("blob", 700, 2**32 - 1, "0x1.79515ep+1", 997, "0x1.cf662ap+4", 700, "0x1.f24p+9", "0x1.2ddab2p-2"),
    ("few", 5, 1, "0x1.333334p-4", 7, "0x1.cf47c6p+4", 5, "0x1.cp+2", "0x1.99999ap-5"),
]


@pytest.mark.parametrize("cloud, sample_size, seed, eps, tau, alpha_deg, used, tau0, spacing", RECORDED)
def test_finite_clouds_give_the_recorded_results(room, cloud, sample_size, seed, eps, tau, alpha_deg, used, tau0,
                                                 spacing):
    pts = {
        "room": room,
        "grid": clouds.grid_plane(0.01, 100, 100),
        "blob": np.random.default_rng(7).normal(0, 1, (3000, 3)).astype(np.float32),
        "few": np.arange(21, dtype=np.float32).reshape(7, 3) * 0.01,
    }[cloud]
    got = sarvel.estimate_parameters(pts, sample_size=sample_size, seed=seed)
    info = got[3]
    assert got[:3] == (float.fromhex(eps), tau, float.fromhex(alpha_deg))
    assert (info["sample_size_used"], info["tau0"], info["base_spacing"]) == (used, float.fromhex(tau0),
                                                                            float.fromhex(spacing))


def _f32(x):
    return float(np.float32(x))


@pytest.mark.parametrize("n", [1, 3, 5])
def test_fewer_than_six_points(n):
    # No rung can pass the planarity test: epsilon is the last rung, 10 x 0.05.
    pts = np.arange(3 * n, dtype=np.float32).reshape(n, 3) * 0.01
    eps, tau, alpha_deg, info = sarvel.estimate_parameters(pts)
    assert info["base_spacing"] == _f32(0.05)
    assert eps == _f32(np.float32(10.0) * np.float32(0.05))
    assert tau == max(3, round(info["tau0"]))


def test_fewer_than_eight_points_use_the_fallback_spacing():
    pts = clouds.grid_plane(0.01, 7, 1)  # seven points on a line
    info = sarvel.estimate_parameters(pts)[3]
    assert info["base_spacing"] == _f32(0.05)


def test_identical_points():
    n = 40
    pts = np.full((n, 3), 1.25, np.float32)
    eps, tau, alpha_deg, info = sarvel.estimate_parameters(pts)
    assert info["base_spacing"] == _f32(0.05)
    assert eps == _f32(0.5)
    assert info["tau0"] == float(n) and tau == n


def test_square_grid_spacing():
    h = 0.02
    pts = clouds.grid_plane(h, 60, 60)
    eps, tau, alpha_deg, info = sarvel.estimate_parameters(pts, sample_size=3600)
    # The point, its four edge and three of its four diagonal neighbours.
    assert info["base_spacing"] == pytest.approx(h * math.sqrt(2), rel=1e-5)
    # A plane is planar at the first rung that holds six points.
    assert eps in {_f32(np.float32(m) * np.float32(info["base_spacing"])) for m in (1.0, 1.5, 2.0, 3.0)}


def _expected_alpha(tau, tau0):
    x = np.float32(np.float32(tau) / np.float32(max(tau0, 1.0))) * np.float32(-0.125) + np.float32(1.0)
    angle = np.float32(math.acos(float(x)))  # correctly rounded, as the C library's acosf
    return float(np.float32(np.float32(angle * np.float32(180.0)) / np.float32(3.1415927)))


def test_tau_and_angle_follow_tau0(room):
    for seed in range(4):
        eps, tau, alpha_deg, info = sarvel.estimate_parameters(room, sample_size=400, seed=seed)
        tau0 = info["tau0"]
        assert isinstance(tau0, float) and tau0 >= 3.0
        assert tau == math.floor(tau0 + 0.5)
        assert alpha_deg == _expected_alpha(tau, tau0)
        assert 26.77 < alpha_deg < 31.01


def test_whole_and_half_tau0_angles():
    # 40 identical points: tau0 = 40 exactly, so x = 0.875.
    alpha = sarvel.estimate_parameters(np.zeros((40, 3), np.float32))[2]
    assert alpha == pytest.approx(28.955, abs=1e-3)
    # tau0 = 3.5 gives tau 4: the rule itself, as no cloud yields exactly 3.5 on demand.
    assert _expected_alpha(4, 3.5) == pytest.approx(31.003, abs=1e-3)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_coordinates_do_not_crash(room, bad):
    pts = room.copy()
    pts[::7, 1] = bad
    eps, tau, alpha_deg, info = sarvel.estimate_parameters(pts, sample_size=300)
    assert isinstance(eps, float) and isinstance(tau, int)
    all_bad = np.full((20, 3), bad, np.float32)
    eps, tau, alpha_deg, info = sarvel.estimate_parameters(all_bad)
    assert info["sample_size_used"] == 0 and isinstance(info["base_spacing"], float)
    assert eps >= _f32(1e-4)
