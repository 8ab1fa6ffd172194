"""Plane extraction results of tolmic.segment_planes: planes found on
synthetic clouds, repeatability, and agreement with a plain step-by-step
implementation of the extraction written with NumPy."""

import math

import numpy as np
import pytest

import clouds
import tolmic

F32 = np.float32


# ------------------------------------------------------------- reference


class Draws:
    """Positions in [0, n - 1]: the low bits of one 32-bit Mersenne Twister
    output (seeded like std::mt19937), retried while too large."""

    def __init__(self, seed):
        self.gen = np.random.MT19937()
        self.gen._legacy_seeding(seed)
        self.buf, self.pos = np.empty(0, np.uint64), 0

    def output(self):
        if self.pos == len(self.buf):
            self.buf, self.pos = self.gen.random_raw(4096), 0
        self.pos += 1
        return int(self.buf[self.pos - 1])

    def position(self, n):
        mask = (1 << (n - 1).bit_length()) - 1
        while True:
            v = self.output() & mask
            if v < n:
                return v


def reference_bound(s, n, log_p):
    if s < 3 or s > n:
        return math.inf
    w = s / n
    q = (w * w) * w
    if q <= 0:
        return math.inf
    if q >= 1:
        return 1
    l = math.log1p(-q)
    if not (math.isfinite(l) and l < 0):
        return math.inf
    k = log_p / l
    if math.isnan(k) or math.isinf(k) or k < 1:
        return 1
    return math.ceil(k)


def reference_component(pts, members, bound):
    """Largest connected part by brute-force float32 distances; the first
    of equal-sized parts (in member order) wins. Returns a set."""
    member_set = set(int(i) for i in members)
    visited, best = set(), set()
    for s in members:
        s = int(s)
        if s in visited:
            continue
        visited.add(s)
        comp, queue = {s}, [s]
        while queue:
            q = queue.pop()
            d = pts - pts[q]
            near = np.flatnonzero(((d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]) < F32(bound))
            for r in near:
                r = int(r)
                if r in member_set and r not in visited:
                    visited.add(r)
                    comp.add(r)
                    queue.append(r)
        if len(comp) > len(best):
            best = comp
    return best


def reference_extraction(pts, nrm, epsilon, min_points, threshold_deg, cluster_epsilon, probability, max_it, seed):
    """Labels and plane sizes of the extraction, one plain step at a time
    (provided normals; parameters given already in their clamped range)."""
    draws = Draws(seed)
    eps = F32(epsilon)
    cos_t = F32(math.cos(float(F32(threshold_deg) * F32(0.017453292))))
    radius = F32(cluster_epsilon) if cluster_epsilon > 0 else eps
    log_p = math.log(float(F32(probability)))
    labels = np.full(len(pts), -1, np.int32)
    active = np.arange(len(pts))
    sizes = []
    while len(active) >= min_points:
        n = len(active)
        ap, an = pts[active], nrm[active]
        bound, best, it = max_it, np.empty(0, np.int64), 0
        while True:
            if it >= bound and len(best) >= min_points:
                break
            it += 1
            u = [draws.position(n) for _ in range(3)]
            i0, i1, i2 = (int(active[k]) for k in u)
            if not (i0 == i1 or i2 == i0 or i2 == i1):
                p0, p1, p2 = pts[i0], pts[i1], pts[i2]
                a, b = p1 - p0, p2 - p0
                c = np.array([a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]], F32)
                norm = np.sqrt((c[1] * c[1] + c[2] * c[2]) + c[0] * c[0])
                if not (F32(1e-8) > norm):
                    m = c / norm
                    ok = all(
                        not (cos_t > abs((m[0] * nrm[i][0] + m[1] * nrm[i][1]) + m[2] * nrm[i][2]))
                        for i in (i0, i1, i2)
                    )
                    if ok:
                        sbar = ((p0 + p1) + p2) / F32(3)
                        h = (m[0] * sbar[0] + m[1] * sbar[1]) + m[2] * sbar[2]
                        dist = np.abs(((m[0] * ap[:, 0] + m[1] * ap[:, 1]) + m[2] * ap[:, 2]) - h)
                        agree = np.abs((m[0] * an[:, 0] + m[1] * an[:, 1]) + m[2] * an[:, 2])
                        inl = ~(dist > eps) & ~(cos_t > agree)
                        if inl.sum() > len(best):
                            best = active[inl]
                            bound = min(reference_bound(len(best), n, log_p), max_it)
            if it == max_it:
                break
        if len(best) < min_points:
            break
        comp = reference_component(pts, best, radius)
        if len(comp) < min_points:
            break
        labels[sorted(comp)] = len(sizes)
        sizes.append(len(comp))
        active = active[labels[active] < 0]
    return labels, sizes


# --------------------------------------------------------------- clouds


def patches_scene(rng, noise=0.004):
    """Four well separated patches of different orientation and size, and
    scattered clutter; returns points, per-point patch id (-1 clutter) and
    the patch normals."""
    layout = [
        (600, (0, 0, 0), (1, 0, 0), (0, 1, 0), (1.5, 1.5)),
        (450, (4, 0, 0), (0, 1, 0), (0, 0, 1), (1.2, 1.2)),
        (350, (0, 4, 1), (1, 0, 0), (0, 0.6, 0.8), (1.0, 1.0)),
        (250, (4, 4, 2), (0.8, 0.6, 0), (0, 0, 1), (0.8, 0.8)),
    ]
    pts, ids, normals = [], [], []
    for k, (n, c, u, v, size) in enumerate(layout):
        pts.append(clouds.plane_patch(rng, n, c, u, v, size, noise))
        ids.append(np.full(n, k))
        w = np.cross(u, v)
        normals.append(w / np.linalg.norm(w))
    pts.append(rng.uniform(-1, 5, size=(80, 3)).astype(F32))
    ids.append(np.full(80, -1))
    return np.concatenate(pts), np.concatenate(ids), np.array(normals)


PARAMS = {"epsilon": 0.02, "min_points": 100, "seed": 11}


def test_finds_each_patch_with_its_plane(rng):
    pts, ids, normals = patches_scene(rng)
    labels, info = tolmic.segment_planes(pts, params=PARAMS)
    assert info["num_points"] == len(pts)
    assert info["num_planes"] == 4
    assert info["cancelled"] is False
    sizes = [p["size"] for p in info["planes"]]
    assert info["num_unassigned"] == len(pts) - sum(sizes) == np.count_nonzero(labels < 0)
    found = set()
    for k, plane in enumerate(info["planes"]):
        assert list(plane) == ["centroid", "normal", "d", "size"]
        assert plane["size"] == np.count_nonzero(labels == k)
        nrm, cen = np.array(plane["normal"]), np.array(plane["centroid"])
        assert abs(np.linalg.norm(nrm) - 1) < 1e-6
        assert abs(nrm @ cen + plane["d"]) < 1e-5
        np.testing.assert_allclose(cen, pts[labels == k].astype(np.float64).mean(axis=0), atol=1e-5)
        # The plane is one patch, almost all of it, with its orientation.
        patch = np.bincount(ids[labels == k] + 1, minlength=5)[1:].argmax()
        found.add(patch)
        assert np.count_nonzero(ids[labels == k] == patch) >= 0.98 * plane["size"]
        assert plane["size"] >= 0.9 * np.count_nonzero(ids == patch)
        assert abs(abs(nrm @ normals[patch]) - 1) < 1e-3
    assert found == {0, 1, 2, 3}
    assert set(np.unique(labels)) == {-1, 0, 1, 2, 3}


def test_same_inputs_and_seed_repeat_exactly(rng):
    pts, _, _ = patches_scene(rng)
    runs = [tolmic.segment_planes(pts, params=PARAMS) for _ in range(2)]
    assert np.array_equal(runs[0][0], runs[1][0])
    for key in ("num_planes", "num_unassigned", "planes"):
        assert runs[0][1][key] == runs[1][1][key]
    other = tolmic.segment_planes(pts, params={**PARAMS, "seed": 12})
    assert other[1]["planes"] != runs[0][1]["planes"]


def reference_scene(rng):
    """Small, so the step-by-step reference stays quick; exact normals."""
    a = clouds.plane_patch(rng, 120, noise=0.004)
    b = clouds.plane_patch(rng, 90, center=(2, 0, 0), u=(0, 1, 0), v=(0, 0, 1), noise=0.004)
    c = clouds.plane_patch(rng, 70, center=(0, 2, 0.5), u=(1, 0, 0), v=(0, 0.6, 0.8), noise=0.004)
    clutter = rng.uniform(-1, 3, size=(40, 3)).astype(F32)
    pts = np.concatenate([a, b, c, clutter])
    nrm = np.concatenate(
        [
            np.tile(F32([0, 0, 1]), (120, 1)),
            np.tile(F32([-1, 0, 0]), (90, 1)),
            np.tile(F32([0, -0.8, 0.6]), (70, 1)),
            rng.normal(size=(40, 3)).astype(F32),
        ]
    )
    # Shuffle so that planes do not come in index order.
    order = rng.permutation(len(pts))
    return pts[order], nrm[order]


@pytest.mark.parametrize(
    "seed, params",
    [
        (0, {}),
        (1, {"probability": 1e-6}),
        (2**32 - 1, {"cluster_epsilon": 0.05, "normal_threshold_deg": 10.0}),
        (99, {"probability": 0.5, "min_points": 25}),
    ],
)
def test_agrees_with_the_plain_algorithm(rng, seed, params):
    pts, nrm = reference_scene(rng)
    p = {
        "epsilon": 0.02,
        "min_points": 30,
        "normal_threshold_deg": 25.0,
        "cluster_epsilon": -1.0,
        "probability": 0.01,
        "max_iterations_per_plane": 200,
        "seed": seed,
        **params,
    }
    labels, info = tolmic.segment_planes(pts, nrm, normal_mode="use_provided", params=p)
    ref_labels, ref_sizes = reference_extraction(
        pts,
        nrm,
        p["epsilon"],
        p["min_points"],
        p["normal_threshold_deg"],
        p["cluster_epsilon"],
        p["probability"],
        p["max_iterations_per_plane"],
        seed,
    )
    assert len(ref_sizes) >= 2
    assert np.array_equal(labels, ref_labels)
    assert [pl["size"] for pl in info["planes"]] == ref_sizes


def test_provided_normals_are_used_as_given(rng):
    pts = clouds.plane_patch(rng, 300)
    unit = np.tile(F32([0, 0, 1]), (300, 1))
    assert tolmic.segment_planes(pts, unit, normal_mode="use_provided")[1]["num_planes"] == 1
    # Half-length normals: |m . n| = 0.5, below cos(25 deg); not normalised.
    half = unit * F32(0.5)
    labels, info = tolmic.segment_planes(pts, half, normal_mode="use_provided")
    assert info["num_planes"] == 0 and np.all(labels == -1)


def test_progress_after_a_full_run(rng):
    pts, _, _ = patches_scene(rng)
    p = tolmic.Progress()
    labels, info = tolmic.segment_planes(pts, params=PARAMS, progress=p)
    assert info["cancelled"] is False
    assert p.stage() == "Done"
    assert p.done() == p.total() == len(pts)
    assert p.planes_found() == info["num_planes"]
    assert p.active_points_remaining() == info["num_unassigned"]
    assert p.current_best_support() == 0
    assert p.cancelled() is False
    # The object serves the next run, which resets it itself.
    few = pts[:50]
    labels, info = tolmic.segment_planes(few, params=PARAMS, progress=p)
    assert info["num_planes"] == 0
    assert (p.stage(), p.done(), p.total(), p.active_points_remaining()) == ("Done", 50, 50, 50)


def test_results_do_not_depend_on_the_progress_object(rng):
    pts, _, _ = patches_scene(rng)
    a = tolmic.segment_planes(pts, params=PARAMS)
    b = tolmic.segment_planes(pts, params=PARAMS, progress=tolmic.Progress())
    assert np.array_equal(a[0], b[0])
    assert a[1]["planes"] == b[1]["planes"]


def test_box_faces_each_become_a_plane(rng):
    pts, face = clouds.box_faces(rng, 800, size=(2, 2, 2), noise=0.003)
    labels, info = tolmic.segment_planes(pts, params={"epsilon": 0.02, "seed": 4})
    assert info["num_planes"] == 6
    # Points along an edge may go to either face's plane.
    majority = [np.bincount(face[labels == k], minlength=6).argmax() for k in range(6)]
    assert sorted(majority) == list(range(6))
    for k in range(6):
        assert np.count_nonzero(face[labels == k] == majority[k]) >= 0.97 * np.count_nonzero(labels == k)


@pytest.mark.parametrize(
    "pts",
    [
        np.zeros((500, 3), F32),
        np.c_[np.zeros(500), np.zeros(500), np.linspace(0, 1, 500)].astype(F32),
    ],
    ids=["identical", "on-axis"],
)
def test_degenerate_clouds_give_no_plane(pts):
    p = tolmic.Progress()
    labels, info = tolmic.segment_planes(pts, progress=p)
    assert info["num_planes"] == 0 and np.all(labels == -1)
    assert p.stage() == "Done" and p.done() == 500


def test_non_finite_coordinates_do_not_break_the_run(rng):
    pts = clouds.plane_patch(rng, 400)
    pts[::37] = np.nan
    pts[5] = np.inf
    labels, info = tolmic.segment_planes(pts, params={"seed": 2})
    assert labels.shape == (400,)
    assert info["num_unassigned"] == 400 - sum(p["size"] for p in info["planes"])
    for k, plane in enumerate(info["planes"]):
        assert plane["size"] == np.count_nonzero(labels == k)
