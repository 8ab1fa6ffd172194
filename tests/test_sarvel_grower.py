"""sarvel.SeededGrower: construction, grow results, argument handling and
the release of the interpreter lock."""

import threading

import numpy as np
import pytest

import clouds
import sarvel
from lock_check import ticks_during

UP = (0.0, 0.0, 1.0)
# Growth that only the tests' own geometry limits: no gating, no refit, no
# split, small regions allowed.
LOOSE = {"epsilon": 0.01, "enable_seed_gating": False, "first_refit": 10**6, "perform_cca": False, "tau": 3}


def grower(points, normals=None, **params):
    points = np.asarray(points, dtype=np.float32)
    if normals is None:
        normals = np.tile(np.float32(UP), (len(points), 1))
    return sarvel.SeededGrower(points, np.asarray(normals, np.float32), normal_mode="use_provided",
                               params={**LOOSE, **params})


def cluster(k, spacing=0.02):
    """k points on a small square grid in z = 0, all within reach of each other."""
    side = int(np.ceil(np.sqrt(k)))
    return clouds.grid_plane(spacing, side, side)[:k]


def test_registered_between_progress_and_estimate_parameters():
    names = [n for n in vars(sarvel) if not n.startswith("__")]
    assert names.index("Progress") < names.index("SeededGrower") < names.index("estimate_parameters")
    assert sarvel.SeededGrower.__doc__ is None
    assert sarvel.SeededGrower.grow.__doc__.strip().startswith("grow(self: sarvel.SeededGrower, seed_index")
    assert "normals: object = None, *, normal_mode: str = 'compute', params: dict = {}" in (
        sarvel.SeededGrower.__init__.__doc__)


@pytest.mark.parametrize("normal_mode", ["compute", "use_provided"])
def test_empty_cloud_constructs_and_every_seed_is_out_of_range(normal_mode):
    g = sarvel.SeededGrower(np.zeros((0, 3), np.float32), np.zeros((0, 3), np.float32), normal_mode=normal_mode)
    for seed in (0, 1, 2**64 - 1):
        with pytest.raises(RuntimeError, match="^seed_index out of range$"):
            g.grow(seed)


def test_seed_range():
    pts = cluster(9)
    g = grower(pts)
    members, info = g.grow(8)
    assert info == {"seed_index": 8, "num_points": 9, "accepted": True}
    with pytest.raises(RuntimeError, match="seed_index out of range"):
        g.grow(9)


def test_seed_failing_gating_returns_an_empty_result():
    pts = np.vstack([cluster(30), [[5.0, 5.0, 5.0]]])
    g = sarvel.SeededGrower(pts)
    members, info = g.grow(30)
    assert members.dtype == np.int32 and members.shape == (0,)
    assert list(info.items()) == [("seed_index", 30), ("num_points", 0), ("accepted", False)]


@pytest.mark.parametrize("size, tau, accepted", [(12, 12, True), (12, 13, False), (3, 3, True), (3, 4, False)])
def test_tau_boundary(size, tau, accepted):
    members, info = grower(cluster(size), tau=tau).grow(0)
    assert info["accepted"] is accepted
    assert len(members) == (size if accepted else 0) == info["num_points"]


def test_members_are_ascending_contain_the_seed_and_repeat(rng):
    pts, _ = clouds.box_faces(rng, 1500, noise=0.002)
    g = sarvel.SeededGrower(pts)
    for seed in rng.choice(len(pts), 8, replace=False):
        members, info = g.grow(int(seed))
        again, info2 = g.grow(int(seed))
        np.testing.assert_array_equal(members, again)
        assert info == info2
        if info["accepted"]:
            assert seed in members
            assert np.all(np.diff(members) > 0)
            assert members.dtype == np.int32 and members.ndim == 1


@pytest.mark.parametrize("size", [(1.0, 1.0, 1.0), (4.0, 3.0, 2.5)])
def test_default_parameters_grow_each_box_face_as_one_region(rng, size):
    n = 3000 if size[0] == 1.0 else 12000
    pts, face = clouds.box_faces(rng, n, size=size)
    g = sarvel.SeededGrower(pts)
    centre = np.asarray(size) / 2
    for f in range(6):
        own = np.flatnonzero(face == f)
        mid = pts[own].mean(axis=0)
        seed = own[np.argmin(np.linalg.norm(pts[own] - mid, axis=1))]
        members, info = g.grow(int(seed))
        assert info["accepted"]
        inside = np.isin(members, own)
        # Most of the face, and nothing of another face but points at its
        # rim, within the plane-distance tolerance (3 x epsilon) of the face.
        assert inside.sum() >= 0.75 * len(own)
        axis = np.argmax(np.abs(pts[own] - mid).std(axis=0) < 1e-6)
        foreign = pts[members[~inside]]
        dist = np.abs(np.abs(foreign[:, axis]) - centre[axis])
        assert np.all(dist <= 0.09 + 1e-6)
        assert (~inside).sum() <= 0.05 * len(members)


def test_perform_cca_keeps_only_the_seeds_component():
    # Two clusters 0.05 apart: the searches (reach 0.1) join them, the
    # voxels (edge 0.0115) do not.
    a = cluster(16, spacing=0.005)
    b = a + np.float32([0.07, 0.0, 0.0])
    pts = np.vstack([a, b])
    members, _ = grower(pts, perform_cca=False).grow(0)
    assert len(members) == 32
    members, _ = grower(pts, perform_cca=True).grow(0)
    np.testing.assert_array_equal(members, np.arange(16))
    members, _ = grower(pts, perform_cca=True).grow(20)
    np.testing.assert_array_equal(members, np.arange(16, 32))


@pytest.mark.parametrize("normals", ["not an array", np.zeros((3, 2)), None, np.zeros((1, 3))])
def test_compute_mode_ignores_normals(rng, normals):
    pts = clouds.plane_patch(rng, 400, size=(0.6, 0.6))
    expect = sarvel.SeededGrower(pts).grow(0)
    got = sarvel.SeededGrower(pts, normals, normal_mode="compute").grow(0)
    np.testing.assert_array_equal(got[0], expect[0])
    assert expect[1]["accepted"]


def test_provided_normals_are_used_unnormalised():
    # Neighbour normals tilted 60 degrees from the seed's: rejected when unit
    # length (cos 60 < cos 27), accepted when scaled by 2 (dot 2 > 1).
    pts = cluster(9)
    tilted = np.float32([np.sin(np.pi / 3), 0.0, np.cos(np.pi / 3)])
    normals = np.tile(tilted, (9, 1))
    normals[0] = UP
    assert grower(pts, normals).grow(0)[1]["accepted"] is False
    assert len(grower(pts, 2 * normals).grow(0)[0]) == 9
    # Halved normals: the dot products shrink below any threshold.
    assert grower(pts, np.tile(np.float32(UP) * 0.5, (9, 1))).grow(0)[1]["accepted"] is False
    # Zero-length normals never pass the normal test.
    assert grower(pts, np.zeros((9, 3), np.float32)).grow(0)[1]["accepted"] is False


def test_use_existing_is_use_provided_and_nested_lists_convert():
    pts = cluster(9)
    normals = [list(UP)] * 9
    a = sarvel.SeededGrower(pts, normals, normal_mode="use_existing", params=LOOSE).grow(4)
    b = sarvel.SeededGrower(pts.tolist(), normals, normal_mode=b"use_provided", params=LOOSE).grow(4)
    np.testing.assert_array_equal(a[0], b[0])
    assert a[1]["num_points"] == 9


def test_inputs_of_other_types_are_converted_and_left_unchanged(rng):
    pts64 = clouds.plane_patch(rng, 300, size=(0.5, 0.5)).astype(np.float64)
    fortran = np.asfortranarray(pts64.astype(np.float32))
    before = pts64.copy()
    a = sarvel.SeededGrower(pts64).grow(3)
    b = sarvel.SeededGrower(fortran).grow(3)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(pts64, before)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((np.zeros((4, 2)),), {}, RuntimeError, r"^coords must be a \(N,3\) float array$"),
        ((np.zeros(6),), {}, RuntimeError, r"^coords must be a \(N,3\) float array$"),
        ((np.zeros((4, 3)),), {"params": {"tau": "x"}, "normal_mode": "nope"}, RuntimeError,
         r"^Unable to cast Python instance of type <class 'str'>"),
        ((np.zeros((4, 3)),), {"normal_mode": "Compute"}, RuntimeError,
         r"^normal_mode must be 'compute' or 'use_provided'$"),
        ((np.zeros((4, 3)),), {"normal_mode": "use_provided"}, RuntimeError,
         r"^normal_mode='use_provided' requires normals$"),
        ((np.zeros((4, 3)), np.zeros((4, 2))), {"normal_mode": "use_existing"}, RuntimeError,
         r"^normals must be a \(N,3\) float array$"),
        ((np.zeros((4, 3)), np.zeros((3, 3))), {"normal_mode": "use_provided"}, RuntimeError,
         r"^normals must have the same number of rows as coords$"),
        ((np.zeros((4, 3)), [["a", "b", "c"]] * 4), {"normal_mode": "use_provided"}, ValueError, "could not convert"),
        ((np.zeros((4, 3)), None, "compute"), {}, TypeError, None),
        ((np.zeros((4, 3)),), {"params": None}, TypeError, None),
        ((np.zeros((4, 3)),), {"normal_mode": 3}, TypeError, None),
        ((np.zeros((4, 3)),), {"nonsense": 3}, TypeError, None),
        (("not numbers",), {}, TypeError, None),
    ],
)
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        sarvel.SeededGrower(*args, **kwargs)


def test_grow_argument_conversion():
    g = grower(cluster(9))
    for bad in (-1, 1.0, "1", None, 2**64):
        with pytest.raises(TypeError):
            g.grow(bad)
    assert g.grow(True)[1]["seed_index"] == 1
    assert g.grow(np.int64(2))[1]["seed_index"] == 2
    assert g.grow(seed_index=3)[1]["seed_index"] == 3


def test_params_dict_subclass_and_shared_default():
    class Params(dict):
        pass

    pts = cluster(9)
    a = sarvel.SeededGrower(pts, params=Params(LOOSE)).grow(0)
    assert a[1]["num_points"] == 9
    # An omitted params and an empty dict give the same defaults.
    big = clouds.grid_plane(0.02, 12, 12)
    np.testing.assert_array_equal(sarvel.SeededGrower(big).grow(70)[0],
                                  sarvel.SeededGrower(big, params={}).grow(70)[0])


def test_grow_from_several_threads_matches(rng):
    pts, _ = clouds.box_faces(rng, 2000)
    g = sarvel.SeededGrower(pts)
    seeds = [int(s) for s in rng.choice(len(pts), 6, replace=False)]
    expect = {s: g.grow(s)[0] for s in seeds}
    results = {}

    def run(s):
        results[s] = g.grow(s)[0]

    threads = [threading.Thread(target=run, args=(s,)) for s in seeds]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for s in seeds:
        np.testing.assert_array_equal(results[s], expect[s])


def test_interpreter_lock_is_released_while_estimating_normals_and_growing():
    # About 160 neighbours per point, so that the normals take a while on every core.
    pts = clouds.grid_plane(0.004, 400, 400)  # 160,000 points
    inside, seconds, g = ticks_during(lambda: sarvel.SeededGrower(pts, params={"epsilon": 0.0008, "perform_cca": False}))
    assert seconds > 0.05 and inside >= 3, (inside, seconds)
    inside, seconds, (members, _) = ticks_during(lambda: g.grow(80200))
    assert len(members) == len(pts)
    assert seconds > 0.05 and inside >= 3, (inside, seconds)


def point_normals(pts, epsilon):
    """The grower's normal estimate, computed apart: brute-force neighbours
    (float32 squared distance strictly below epsilon, summed x, y, z as the
    tree does), the scatter about the point in double, its smallest
    eigenvector; (0, 0, 1) below three neighbours."""
    eps = np.float32(epsilon)
    out = np.tile(np.float32(UP), (len(pts), 1))
    for start in range(0, len(pts), 512):
        d = pts[None, :, :] - pts[start:start + 512, None, :]
        sq = d * d
        near = (sq[..., 0] + sq[..., 1]) + sq[..., 2] < eps
        for row in range(len(near)):
            diff = d[row][near[row]].astype(np.float64)
            if len(diff) >= 3:
                out[start + row] = np.linalg.eigh(diff.T @ diff)[1][:, 0]
    return out


def test_computed_normals_grow_as_the_same_normals_provided(rng):
    # Enough points for every core to estimate a share, a few loose points
    # with no neighbour, and seeds on faces, edges and the loose points.
    pts, _ = clouds.box_faces(rng, 1200, noise=0.004)
    pts = np.vstack([pts, rng.uniform(3.0, 4.0, size=(5, 3)).astype(np.float32)])
    computed = sarvel.SeededGrower(pts)
    provided = sarvel.SeededGrower(pts, point_normals(pts, 0.03), normal_mode="use_provided")
    seeds = [*rng.choice(len(pts) - 5, 12, replace=False), len(pts) - 1]
    accepted = 0
    for seed in seeds:
        members, info = computed.grow(int(seed))
        expected, expected_info = provided.grow(int(seed))
        np.testing.assert_array_equal(members, expected)
        assert info == expected_info
        accepted += info["accepted"]
    assert accepted >= 6
