"""tolmic's Python face: the module, its progress class, argument conversion,
input checks and parameter reading of segment_planes."""

import numpy as np
import pytest

import clouds
import tolmic

CAST_ERROR = "Unable to cast Python instance of type "


def flat_patch(rng, n=300):
    """A noise-free unit square in z = 0 with exact normals."""
    pts = clouds.plane_patch(rng, n)
    nrm = np.tile(np.float32([0, 0, 1]), (n, 1))
    return pts, nrm


def run(coords, normals=None, **kwargs):
    return tolmic.segment_planes(coords, normals, **kwargs)


# ---------------------------------------------------------------- module


def test_module_surface():
    assert tolmic.__doc__ == "Plane-only RANSAC segmentation"
    assert tolmic.Progress is tolmic._TolmicProgress
    methods = [k for k, v in vars(tolmic._TolmicProgress).items() if callable(v) and not k.startswith("_")]
    assert methods == [
        "reset",
        "request_cancel",
        "cancelled",
        "done",
        "total",
        "stage",
        "planes_found",
        "active_points_remaining",
        "current_best_support",
    ]
    assert "__init__" in vars(tolmic._TolmicProgress)


def test_new_progress_object():
    p = tolmic.Progress()
    assert p.stage() == "Idle"
    assert (p.done(), p.total(), p.planes_found(), p.active_points_remaining(), p.current_best_support()) == (
        0,
        0,
        0,
        0,
        0,
    )
    assert p.cancelled() is False


def test_progress_reset():
    p = tolmic.Progress()
    p.request_cancel()
    assert p.cancelled() is True
    p.reset(5)
    assert (p.cancelled(), p.done(), p.total(), p.active_points_remaining(), p.stage()) == (False, 0, 5, 5, "Idle")
    p.reset(-1)
    assert p.total() == -1 and p.active_points_remaining() == -1
    p.reset(2**63 - 1)
    assert p.total() == 2**63 - 1
    for bad in (2**63, -(2**63) - 1, 1.5, "3", None):
        with pytest.raises(TypeError):
            p.reset(bad)
    assert p.total() == 2**63 - 1


# ------------------------------------------------------------- arguments


def test_empty_cloud_result(capfd):
    labels, info = tolmic.segment_planes(np.zeros((0, 3), np.float32))
    assert labels.dtype == np.int32 and labels.shape == (0,)
    assert info == {
        "num_points": 0,
        "num_planes": 0,
        "num_unassigned": 0,
        "elapsed_seconds": info["elapsed_seconds"],
        "cancelled": False,
        "planes": [],
    }
    assert list(info) == ["num_points", "num_planes", "num_unassigned", "elapsed_seconds", "cancelled", "planes"]
    assert isinstance(info["elapsed_seconds"], float) and info["elapsed_seconds"] >= 0.0
    out = capfd.readouterr().out.splitlines()
    assert out[0] == "[tolmic] Computing normals..."
    assert out[1].startswith("[tolmic] Done in ") and out[1].endswith("s")
    assert len(out) == 2


def test_log_lines_of_provided_mode(rng, capfd):
    pts, nrm = flat_patch(rng)
    run(pts, nrm, normal_mode="use_provided")
    out = capfd.readouterr().out.splitlines()
    assert out[0] == "[tolmic] Using provided normals..."
    assert out[1].startswith("[tolmic] Done in ")
    float(out[1][len("[tolmic] Done in ") : -1])  # a plain number before the "s"


@pytest.mark.parametrize(
    "call",
    [
        lambda c: tolmic.segment_planes(c, None, "compute"),
        lambda c: tolmic.segment_planes(c, None, normal_mode="compute", params=None),
        lambda c: tolmic.segment_planes(c, params=[("epsilon", 0.1)]),
        lambda c: tolmic.segment_planes(c, progress=object()),
        lambda c: tolmic.segment_planes(c, normal_mode=3),
        lambda c: tolmic.segment_planes(c, seed=1),
        lambda c: tolmic.segment_planes(),
    ],
    ids=["positional-normal_mode", "params-None", "params-list", "progress-object", "normal_mode-int", "unknown-kw", "no-coords"],
)
def test_argument_refusals(call):
    with pytest.raises(TypeError):
        call(np.zeros((4, 3), np.float32))


def test_progress_of_another_module_is_refused():
    sarvel = pytest.importorskip("sarvel")
    with pytest.raises(TypeError):
        tolmic.segment_planes(np.zeros((4, 3), np.float32), progress=sarvel.Progress())


def test_accepted_argument_forms(rng, capfd):
    pts, nrm = flat_patch(rng)

    class Params(dict):
        pass

    base = run(pts, nrm, normal_mode="use_provided", params={"seed": 3})
    for kwargs in (
        {"normal_mode": b"use_provided", "params": Params(seed=3)},
        {"normal_mode": "use_existing", "params": {"seed": 3}, "progress": None},
    ):
        labels, info = run(pts, nrm, **kwargs)
        assert np.array_equal(labels, base[0])
        assert info["planes"] == base[1]["planes"]


def test_coords_conversion_leaves_the_input_alone(rng):
    pts, nrm = flat_patch(rng)
    ref_labels, ref_info = run(pts, nrm, normal_mode="use_provided")
    as64 = pts.astype(np.float64)
    fortran = np.asfortranarray(pts)
    strided = np.repeat(pts, 2, axis=0)[::2]
    nested = pts.tolist()
    for coords in (as64, fortran, strided, nested):
        before = np.array(coords, copy=True)
        labels, info = run(coords, nrm.tolist(), normal_mode="use_provided")
        assert np.array_equal(labels, ref_labels)
        assert info["planes"] == ref_info["planes"]
        assert np.array_equal(np.asarray(coords), before)


# ---------------------------------------------------------- input checks


@pytest.mark.parametrize("shape", [(5, 4), (5,), (5, 3, 1), (3, 2)])
def test_coords_shape(shape):
    with pytest.raises(RuntimeError, match=r"^coords must be a \(N,3\) float array$"):
        tolmic.segment_planes(np.zeros(shape, np.float32))


@pytest.mark.parametrize(
    "mode, normals, error, message",
    [
        ("Compute", None, RuntimeError, r"^normal_mode must be 'compute' or 'use_provided'$"),
        (" compute", None, RuntimeError, r"^normal_mode must be 'compute' or 'use_provided'$"),
        ("", None, RuntimeError, r"^normal_mode must be 'compute' or 'use_provided'$"),
        ("use_provided", None, RuntimeError, r"^normal_mode='use_provided' requires normals$"),
        ("use_existing", None, RuntimeError, r"^normal_mode='use_provided' requires normals$"),
        ("use_provided", [["a", "b", "c"]] * 6, ValueError, "could not convert"),
        ("use_provided", np.zeros((6, 2)), RuntimeError, r"^normals must be a \(N,3\) float array$"),
        ("use_provided", np.zeros(18), RuntimeError, r"^normals must be a \(N,3\) float array$"),
        ("use_provided", np.zeros((5, 3)), RuntimeError, r"^normals must have the same number of rows as coords$"),
    ],
)
def test_normal_mode_errors_come_after_the_progress_reset(mode, normals, error, message):
    p = tolmic.Progress()
    p.reset(99)
    p.request_cancel()
    with pytest.raises(error, match=message):
        tolmic.segment_planes(np.zeros((6, 3), np.float32), normals, normal_mode=mode, progress=p)
    assert (p.stage(), p.total(), p.done(), p.cancelled(), p.active_points_remaining()) == ("Idle", 6, 0, False, 6)


@pytest.mark.parametrize(
    "coords, params",
    [(np.zeros((6, 4), np.float32), {}), (np.zeros((6, 3), np.float32), {"min_points": "x"})],
    ids=["shape", "params"],
)
def test_early_errors_leave_the_progress_alone(coords, params, capfd):
    p = tolmic.Progress()
    p.reset(99)
    p.request_cancel()
    with pytest.raises(RuntimeError):
        tolmic.segment_planes(coords, params=params, progress=p)
    assert (p.total(), p.cancelled()) == (99, True)
    assert capfd.readouterr().out == ""


def test_compute_mode_ignores_normals(rng):
    pts, _ = flat_patch(rng)
    base = run(pts)
    for junk in ("not normals", np.zeros((2, 7)), object()):
        labels, info = run(pts, junk)
        assert np.array_equal(labels, base[0])


# ------------------------------------------------------------- parameters


@pytest.mark.parametrize(
    "key, value, type_name",
    [
        ("epsilon", "0.1", "str"),
        ("min_points", 80.0, "float"),
        ("min_points", -1, "int"),
        ("normal_threshold_deg", [25], "list"),
        ("cluster_epsilon", None, "NoneType"),
        ("probability", "0.5", "str"),
        ("max_iterations_per_plane", -5, "int"),
        ("max_iterations_per_plane", 1.0, "float"),
        ("seed", 2**32, "int"),
        ("seed", -1, "int"),
        ("seed", 1.5, "float"),
        ("seed", "1", "str"),
    ],
)
def test_parameter_cast_errors(key, value, type_name):
    with pytest.raises(RuntimeError) as e:
        tolmic.segment_planes(np.zeros((4, 3), np.float32), params={key: value})
    assert str(e.value).startswith(f"{CAST_ERROR}<class '{type_name}'>")


def test_first_bad_key_in_read_order_raises():
    params = {"seed": 1.5, "probability": "p", "min_points": 2.5}
    with pytest.raises(RuntimeError, match=f"^{CAST_ERROR}<class 'float'>"):
        tolmic.segment_planes(np.zeros((4, 3), np.float32), params=params)
    params = {"seed": 1.5, "probability": "p"}
    with pytest.raises(RuntimeError, match=f"^{CAST_ERROR}<class 'str'>"):
        tolmic.segment_planes(np.zeros((4, 3), np.float32), params=params)


def test_unknown_and_misspelt_keys_are_ignored(rng):
    pts, nrm = flat_patch(rng)
    base = run(pts, nrm, normal_mode="use_provided")
    other = run(pts, nrm, normal_mode="use_provided", params={"Epsilon": "x", "min_point": [], "verbose": True})
    assert np.array_equal(base[0], other[0])


def three_points():
    pts = np.float32([[0, 0, 0], [1, 0, 0], [0, 1, 0]])
    return pts, np.tile(np.float32([0, 0, 1]), (3, 1))


@pytest.mark.parametrize("min_points, planes", [(0, 1), (1, 1), (2, 1), (3, 1), (4, 0), (True, 1)])
def test_min_points_floor(min_points, planes):
    pts, nrm = three_points()
    labels, info = run(pts, nrm, normal_mode="use_provided", params={"min_points": min_points, "epsilon": 4.0})
    assert info["num_planes"] == planes
    assert info["num_unassigned"] == 3 - 3 * planes


def scene_for_params(rng):
    """Two noisy patches and clutter: results depend on every parameter."""
    a = clouds.plane_patch(rng, 400, noise=0.005)
    b = clouds.plane_patch(rng, 300, center=(3, 0, 0), u=(0, 1, 0), v=(0, 0, 1), noise=0.005)
    c = rng.uniform(-1, 4, size=(100, 3)).astype(np.float32)
    return np.concatenate([a, b, c])


@pytest.mark.parametrize(
    "given, clamped",
    [
        ({"max_iterations_per_plane": 0, "probability": 1e-6}, {"max_iterations_per_plane": 100, "probability": 1e-6}),
        ({"max_iterations_per_plane": 37, "probability": 1e-6}, {"max_iterations_per_plane": 100, "probability": 1e-6}),
        ({"probability": 0.0}, {"probability": 1e-6}),
        ({"probability": -3}, {"probability": 1e-6}),
        ({"probability": 1.0}, {"probability": 0.999999}),
        ({"normal_threshold_deg": 120}, {"normal_threshold_deg": 90}),
        ({"epsilon": 0.0}, {"epsilon": 1e-6}),
        ({"epsilon": -1.0}, {"epsilon": float("nan")}),
        ({"cluster_epsilon": 0.0}, {"cluster_epsilon": -5.0}),
        ({"seed": True}, {"seed": 1}),
        ({"seed": np.uint16(7)}, {"seed": 7}),
        ({"min_points": np.int64(40)}, {"min_points": 40}),
    ],
)
def test_clamped_values_act_like_their_clamp(rng, given, clamped):
    pts = scene_for_params(rng)
    base = {"epsilon": 0.01, "min_points": 50, "seed": 5, "probability": 0.2}
    a_labels, a = run(pts, params={**base, **given})
    b_labels, b = run(pts, params={**base, **clamped})
    assert np.array_equal(a_labels, b_labels)
    assert a["planes"] == b["planes"]


def test_largest_seed_is_accepted(rng):
    pts, nrm = flat_patch(rng)
    labels, info = run(pts, nrm, normal_mode="use_provided", params={"seed": 2**32 - 1})
    assert info["num_planes"] == 1


def test_normal_threshold_edges(rng):
    pts, nrm = flat_patch(rng)
    sideways = np.tile(np.float32([1, 0, 0]), (len(pts), 1))
    tilted = np.tile(np.float32([0, np.sin(0.02), np.cos(0.02)]), (len(pts), 1))

    def planes(normals, deg):
        return run(pts, normals, normal_mode="use_provided", params={"normal_threshold_deg": deg})[1]["num_planes"]

    # A NaN threshold fails no normal test; a 0-degree one (from -5) only
    # passes normals exactly along the sample normal.
    assert planes(sideways, 25.0) == 0
    assert planes(sideways, float("nan")) == 1
    assert planes(nrm, -5.0) == 1
    assert planes(tilted, -5.0) == 0
    assert planes(tilted, 25.0) == 1
