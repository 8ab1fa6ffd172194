"""The growth parameters read from `params`, observed through SeededGrower:
the 19 keys and their read order, the cast errors, the defaults and the
clamps that a grow call can show."""

import math

import numpy as np
import pytest

import clouds
import sarvel

KEYS = [
    "epsilon", "refit_multiplier", "epsilon_multiplier", "epsilon_multiplier_average", "search_radius_approx",
    "tau", "first_refit", "alpha_deg", "confidence", "max_dist_from_cent", "oriented_normals", "verbose",
    "perform_cca", "enable_seed_gating", "seed_min_neighbors", "seed_planarity_min", "seed_scattering_max",
    "failrate_window", "failrate_threshold",
]
CAST = r"^Unable to cast Python instance of type <class '{}'>"
UP = np.float32([0.0, 0.0, 1.0])
# Only the geometry of each test limits the growth.
LOOSE = {"epsilon": 0.01, "enable_seed_gating": False, "first_refit": 10**6, "perform_cca": False, "tau": 3}


def grow(points, seed=0, normals=None, **params):
    """Members grown from `seed` with provided normals (default: all up)."""
    points = np.asarray(points, np.float32)
    if normals is None:
        normals = np.tile(UP, (len(points), 1))
    g = sarvel.SeededGrower(points, np.asarray(normals, np.float32), normal_mode="use_provided",
                            params={**LOOSE, **params})
    return set(g.grow(seed)[0].tolist())


def tilted(deg):
    a = math.radians(deg)
    return np.float32([math.sin(a), 0.0, math.cos(a)])


def cross(a=0.05):
    """A seed at the origin and four points at distance a along +-x and +-y:
    a scatter of diag(2a^2, 2a^2, 0), planarity 1 and scattering 0."""
    return np.float32([[0, 0, 0], [a, 0, 0], [-a, 0, 0], [0, a, 0], [0, -a, 0]])


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("bad", ["0.1", [1.0], {}])
def test_every_key_refuses_a_value_of_the_wrong_kind(key, bad):
    with pytest.raises(RuntimeError, match=CAST.format(type(bad).__name__)):
        sarvel.SeededGrower(np.zeros((3, 3), np.float32), params={key: bad})


@pytest.mark.parametrize("i", range(len(KEYS)))
def test_keys_are_read_in_order(i):
    # Key i holds a str, every later key a list: the str is read first.
    params = {KEYS[i]: "bad"}
    params.update({k: [0] for k in KEYS[i + 1:]})
    with pytest.raises(RuntimeError, match=CAST.format("str")):
        sarvel.SeededGrower(np.zeros((3, 3), np.float32), params=params)


@pytest.mark.parametrize("key, value", [("tau", 80.0), ("tau", -1), ("seed_min_neighbors", 2**64),
                                        ("failrate_window", 3.0), ("first_refit", -5)])
def test_counts_refuse_floats_and_out_of_range_ints(key, value):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        sarvel.SeededGrower(np.zeros((3, 3), np.float32), params={key: value})


def test_accepted_value_kinds_and_ignored_keys():
    params = {"epsilon": 1, "tau": True, "verbose": 1, "oriented_normals": 0.0, "perform_cca": None,
              "first_refit": np.uint16(7), "alpha_deg": np.float64(20), "confidence": True,
              "enable_seed_gating": 0, "alpha": "ignored", "Epsilon": "ignored", "unknown": object()}
    # Three points 0.9 apart: only the int epsilon 1 (a search radius of 1),
    # tau True (stored as 3) and the falsy gating switch let them grow
    # together; the defaults would grow nothing from this seed.
    pts = np.float32([[0, 0, 0], [0.9, 0, 0], [0, 0.9, 0]])
    normals = np.tile(UP, (3, 1))
    grower = sarvel.SeededGrower(pts, normals, normal_mode="use_provided", params=params)
    assert grower.grow(0)[0].tolist() == [0, 1, 2]
    assert sarvel.SeededGrower(pts, normals, normal_mode="use_provided").grow(0)[0].tolist() == []


def test_defaults_need_eighty_points():
    # A dense flat patch: with every default (tau 80) 80 points make a
    # region and 79 do not, whether params is omitted or empty.
    patch = clouds.grid_plane(0.02, 8, 10)
    for params in (None, {}):
        kw = {} if params is None else {"params": params}
        assert len(sarvel.SeededGrower(patch, **kw).grow(44)[0]) == 80
        assert len(sarvel.SeededGrower(patch[:79], **kw).grow(44)[0]) == 0


@pytest.mark.parametrize("tau, size, accepted", [
    (0, 3, True), (1, 3, True), (2, 3, True), (3, 3, True), (True, 3, True),
    (2, 2, False), (4, 3, False), (4, 4, True),
])
def test_tau_is_at_least_three(tau, size, accepted):
    pts = clouds.grid_plane(0.02, 2, 2)[:size]
    assert grow(pts, tau=tau) == (set(range(size)) if accepted else set())


@pytest.mark.parametrize("eps", [0, -5, float("nan"), 1e-7, 1e-6])
def test_epsilon_is_at_least_1e6(eps):
    # A bound of 1e-6 reaches 0.001: it chains points 0.0008 apart, not
    # points 0.0011 apart.
    near = np.float32([[0.0008 * i, 0, 0] for i in range(10)])
    far = near * np.float32(1.375)
    assert grow(near, epsilon=eps) == set(range(10))
    assert grow(far, epsilon=eps) == set()
    assert grow(far, epsilon=2e-6) == set(range(10))


def test_an_int_epsilon_is_taken_as_a_float():
    line = np.float32([[0.8 * i, 0, 0] for i in range(10)])
    assert grow(line, epsilon=1) == grow(line, epsilon=1.0) == set(range(10))


@pytest.mark.parametrize("em", [0, -1, float("nan"), 0.001])
def test_epsilon_multiplier_is_at_least_0001(em):
    # Plane-distance limit 0.001 x 0.01 = 1e-5: 5e-6 off the seed's plane
    # joins, 2e-5 does not.
    pts = np.float32([[0, 0, 0], [0.01, 0, 5e-6], [0, 0.01, 5e-6], [0.01, 0.01, 2e-5]])
    assert grow(pts, epsilon_multiplier=em) == {0, 1, 2}


@pytest.mark.parametrize("alpha_deg, tilt, joins", [(27, 26, True), (27, 28, False), (10, 9, True),
                                                    (10, 11, False), (90, 89, True)])
def test_alpha_deg_is_the_normal_tolerance(alpha_deg, tilt, joins):
    pts = clouds.grid_plane(0.02, 3, 3)
    normals = np.tile(tilted(tilt), (9, 1))
    normals[4] = UP
    params = {} if alpha_deg == 27 else {"alpha_deg": alpha_deg}
    assert grow(pts, 4, normals, **params) == (set(range(9)) if joins else set())


@pytest.mark.parametrize("mdfc", [0, -1, float("nan"), 0.001])
def test_max_dist_from_cent_is_at_least_0001(mdfc):
    # Within 0.001 of the seed the threshold stays below 1; from there on
    # nothing passes the strict normal test.
    pts = np.float32([[0, 0, 0], [0.0005, 0, 0], [0, 0.0005, 0], [0.002, 0, 0]])
    assert grow(pts, max_dist_from_cent=mdfc) == {0, 1, 2}


@pytest.mark.parametrize("oriented, joins", [(False, True), (True, False), (None, True)])
def test_oriented_normals_refuses_reversed_normals(oriented, joins):
    pts = clouds.grid_plane(0.02, 3, 3)
    normals = -np.tile(UP, (9, 1))
    normals[4] = UP
    params = {} if oriented is None else {"oriented_normals": oriented}
    assert grow(pts, 4, normals, **params) == (set(range(9)) if joins else set())


def test_perform_cca_is_on_by_default():
    # Points 0.05 apart: the searches chain them, the voxels (edge 0.0115)
    # split them into single points.
    line = np.float32([[0.05 * i, 0, 0] for i in range(8)])
    params = dict(LOOSE)
    del params["perform_cca"]
    g = sarvel.SeededGrower(line, np.tile(UP, (8, 1)), normal_mode="use_provided", params=params)
    assert len(g.grow(0)[0]) == 0
    assert grow(line, perform_cca=False) == set(range(8))


def test_seed_gating_is_on_by_default():
    pts = clouds.grid_plane(0.02, 2, 3)  # six points, fewer than 10 neighbours
    params = dict(LOOSE)
    del params["enable_seed_gating"]
    g = sarvel.SeededGrower(pts, np.tile(UP, (6, 1)), normal_mode="use_provided", params=params)
    assert len(g.grow(0)[0]) == 0
    assert grow(pts) == set(range(6))


GATED = {"enable_seed_gating": True, "seed_planarity_min": 0.0}


@pytest.mark.parametrize("smn, passes", [(0, False), (1, False), (2, False), (3, False)])
def test_seed_min_neighbors_is_at_least_three_at_a_line_end(smn, passes):
    # Points 0.06 apart on a line: the end point finds itself and one
    # neighbour (2 < 3), an inner point finds three.
    line = np.float32([[0.06 * i, 0, 0] for i in range(6)])
    assert grow(line, 0, **GATED, seed_min_neighbors=smn) == (set(range(6)) if passes else set())
    assert grow(line, 2, **GATED, seed_min_neighbors=smn) == set(range(6))


@pytest.mark.parametrize("smn, passes", [(5, True), (6, False)])
def test_seed_min_neighbors_counts_the_seed(smn, passes):
    assert grow(cross(), **GATED, seed_min_neighbors=smn) == (set(range(5)) if passes else set())


@pytest.mark.parametrize("spm, passes", [(5.0, True), (1.0, True), (float("nan"), False)])
def test_seed_planarity_min_is_clamped_to_one(spm, passes):
    # The cross has planarity exactly 1.
    params = {"enable_seed_gating": True, "seed_min_neighbors": 3, "seed_planarity_min": spm}
    assert grow(cross(), **params) == (set(range(5)) if passes else set())


@pytest.mark.parametrize("spm, passes", [(-1.0, True), (0.0, True), (0.01, False)])
def test_seed_planarity_min_is_clamped_to_zero(spm, passes):
    # Collinear neighbours: planarity 0.
    line = np.float32([[0.03 * i, 0, 0] for i in range(5)])
    params = {"enable_seed_gating": True, "seed_min_neighbors": 3, "seed_planarity_min": spm}
    assert grow(line, 2, **params) == (set(range(5)) if passes else set())


@pytest.mark.parametrize("ssm, passes", [(-1.0, True), (0.0, True), (float("nan"), False)])
def test_seed_scattering_max_is_clamped_to_zero(ssm, passes):
    # The cross has scattering exactly 0.
    params = {"enable_seed_gating": True, "seed_min_neighbors": 3, "seed_scattering_max": ssm}
    assert grow(cross(), **params) == (set(range(5)) if passes else set())


@pytest.mark.parametrize("ssm, passes", [(1.0, True), (5.0, True), (0.99, False)])
def test_seed_scattering_max_is_clamped_to_one(ssm, passes):
    # Six points at +-a on every axis around the seed: scattering exactly 1.
    a = 0.05
    pts = np.vstack([cross(a), [[0, 0, a], [0, 0, -a]]]).astype(np.float32)
    params = {"enable_seed_gating": True, "seed_min_neighbors": 3, "seed_planarity_min": 0.0,
              "seed_scattering_max": ssm}
    # The two points off the plane z = 0 are 0.05 from it, beyond 3 x 0.01.
    assert grow(pts, **params) == (set(range(5)) if passes else set())


def test_coincident_neighbourhood_passes_only_with_zero_planarity():
    pts = np.zeros((12, 3), np.float32)
    gated = {"enable_seed_gating": True}
    assert grow(pts, **gated) == set()  # planarity 0 < 0.2
    assert grow(pts, **gated, seed_planarity_min=0.0) == set(range(12))


@pytest.mark.parametrize("first_refit, refit_after_first_level", [
    (0, True), (1, True), (4, True), (10, True), (11, False), (None, True)])
def test_first_refit(first_refit, refit_after_first_level):
    # The seed's normal is tilted 20 degrees, the ring's 10; point 9's 30
    # degrees. All fit the seed's plane; the refit plane z = 0 (all points lie
    # in it) no longer takes point 9. The first level brings in all ten.
    ring = [[0.03 * math.cos(k * math.pi / 4), 0.03 * math.sin(k * math.pi / 4), 0] for k in range(8)]
    pts = np.float32([[0, 0, 0]] + ring + [[0, 0.015, 0]])
    normals = np.vstack([tilted(20)] + [tilted(10)] * 8 + [tilted(30)])
    params = dict(LOOSE)
    if first_refit is None:
        del params["first_refit"]  # the default, 4
    else:
        params["first_refit"] = first_refit
    g = sarvel.SeededGrower(pts, normals, normal_mode="use_provided", params=params)
    got = set(g.grow(0)[0].tolist())
    assert got == (set(range(9)) if refit_after_first_level else set(range(10)))
