"""What quendle.merge_planar_regions merges, and how it numbers the result."""

import importlib

import numpy as np
import pytest

import clouds
import quendle


def grid(x0, nx, ny, h=0.1, y0=0.0, z=0.0):
    """An nx x ny grid of spacing h in the plane z, lower corner (x0, y0)."""
    xs, ys = np.meshgrid(x0 + np.arange(nx) * h, y0 + np.arange(ny) * h, indexing="ij")
    return np.c_[xs.ravel(), ys.ravel(), np.full(nx * ny, z)].astype(np.float32)


def merge(pts, labels, **params):
    return quendle.merge_planar_regions(pts, labels, params)


def same_partition(a, b):
    """Whether two labellings group the points alike (negatives as one class)."""
    a, b = np.asarray(a), np.asarray(b)
    if not np.array_equal(a < 0, b < 0):
        return False
    pairs = set(zip(a[a >= 0].tolist(), b[b >= 0].tolist()))
    return len(pairs) == len({p[0] for p in pairs}) == len({p[1] for p in pairs})


# --- numbering ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "params, expected",
    [
        ({}, [0, 0, 1, 1, -1]),  # two-point regions are below min_region_size
        ({"min_region_size": 1, "min_contact_points": 1, "neighbor_radius": 0.015}, [0, 0, 0, 0, -1]),
    ],
)
def test_groups_are_numbered_by_their_first_point(params, expected):
    pts = np.zeros((5, 3), np.float32)
    pts[:, 0] = np.arange(5) * 0.01  # a line; 5 and 2 touch between points 1 and 2
    out, info = quendle.merge_planar_regions(pts, np.array([5, 5, 2, 2, -3]), params)
    assert out.tolist() == expected
    assert out.dtype == np.int32
    assert info["num_input_regions"] == 2
    assert info["num_output_regions"] == max(expected) + 1


def test_numbering_ignores_label_values_and_the_contact_map_order(rng):
    """Renaming the input labels (any values, any order) gives the same output."""
    pts, face = clouds.box_faces(rng, 1200, noise=0.002)
    tile = (pts[:, 0] > 0).astype(int) + 2 * (pts[:, 1] > 0)
    labels = face * 4 + tile
    out, info = merge(pts, labels)
    assert info["num_output_regions"] == 6
    values = rng.permutation(np.arange(24)) * 7919 + 3
    out2, info2 = merge(pts, values[labels])
    assert np.array_equal(out, out2)
    assert info2 == {**info, "elapsed_seconds": info2["elapsed_seconds"]}
    # Point order changes the numbering, not the groups.
    perm = rng.permutation(len(pts))
    out3, _ = merge(pts[perm], labels[perm])
    assert same_partition(out3, out[perm])
    assert out3[0] == 0


# --- contacts ------------------------------------------------------------------------


def two_grids_with_bridges(k):
    """Two coplanar 10x10 grids 0.1 apart; k points of the second are moved
    to 0.04 from the first, each making one close point pair (count 2k)."""
    a = grid(0.0, 10, 10)
    b = grid(1.0, 10, 10)
    b[:k, 0] = 0.94
    return np.r_[a, b], np.r_[np.zeros(100, np.int32), np.ones(100, np.int32)]


@pytest.mark.parametrize(
    "k, min_contact_points, merged",
    [
        (2, 5, False),  # count 4 at the default
        (3, 5, True),  # count 6
        (2, 4, True),
        (3, 6, True),
        (3, 7, False),
    ],
)
def test_contact_count_is_twice_the_close_point_pairs(k, min_contact_points, merged):
    pts, labels = two_grids_with_bridges(k)
    out, info = merge(pts, labels, min_contact_points=min_contact_points)
    assert info["num_adjacency_pairs"] == 1
    assert info["num_merge_candidates"] == int(merged)
    assert info["num_output_regions"] == (1 if merged else 2)


def test_regions_do_not_touch_through_unlabelled_points():
    # A gap of 0.2 bridged only by unlabelled points.
    a, b, gap = grid(0.0, 10, 10), grid(1.1, 10, 10), grid(1.0, 1, 10)
    pts = np.r_[a, gap, b]
    labels = np.r_[np.zeros(100), -np.ones(10), np.ones(100)].astype(np.int32)
    out, info = merge(pts, labels, neighbor_radius=0.15)
    assert info["num_adjacency_pairs"] == 0
    assert out.tolist() == [0] * 100 + [-1] * 10 + [1] * 100


def strips(n_strips, nx=10, ny=10):
    """One grid cut into n_strips vertical strips; neighbours touch, others do not."""
    pts = grid(0.0, nx * n_strips, ny)
    return pts, (np.arange(len(pts)) // (nx * ny)).astype(np.int32)


def test_chain_of_regions_becomes_one():
    pts, labels = strips(3)
    out, info = merge(pts, labels[::-1].copy() * 10, neighbor_radius=0.15)
    assert info["num_adjacency_pairs"] == 2  # A-B and B-C, not A-C
    assert info["num_merge_candidates"] == 2
    assert info["num_output_regions"] == 1
    assert (out == 0).all()


def test_three_mutually_touching_regions():
    pts = grid(0.0, 20, 20)
    labels = np.where(pts[:, 0] < 0.95, 0, np.where(pts[:, 1] < 0.95, 1, 2)).astype(np.int32)
    out, info = merge(pts, labels, neighbor_radius=0.15)
    assert info["num_adjacency_pairs"] == 3
    assert info["num_merge_candidates"] == 3
    assert (out == 0).all()


# --- the pair tests -------------------------------------------------------------------


def offset_planes(dz):
    a, b = grid(0.0, 10, 10), grid(1.0, 10, 10, z=dz)
    return np.r_[a, b], np.r_[np.zeros(100), np.ones(100)].astype(np.int32)


def hinged_planes(deg):
    """A flat grid and a second one hinged on its edge, tilted by deg."""
    a = grid(0.0, 10, 10)
    s = 0.05 + np.arange(10) * 0.1
    ss, ys = np.meshgrid(s, np.arange(10) * 0.1, indexing="ij")
    t = np.radians(deg)
    b = np.c_[0.95 + ss.ravel() * np.cos(t), ys.ravel(), ss.ravel() * np.sin(t)].astype(np.float32)
    return np.r_[a, b], np.r_[np.zeros(100), np.ones(100)].astype(np.int32)


def flipped_copy(deg):
    """Two halves of one plane through the origin, tilted by deg about y."""
    pts = grid(-1.0, 20, 10)
    t = np.radians(deg)
    x = pts[:, 0].astype(np.float64)
    pts = np.c_[x * np.cos(t), pts[:, 1], x * np.sin(t)].astype(np.float32)
    return pts, (pts[:, 0] > 0).astype(np.int32)


@pytest.mark.parametrize(
    "scene, params, merged",
    [
        (offset_planes(0.04), {}, False),  # centroid 0.04 off the other plane
        (offset_planes(0.04), {"plane_distance_threshold": 0.05}, True),
        (offset_planes(0.02), {}, True),
        (hinged_planes(20), {"plane_distance_threshold": 1.0}, False),  # angle 20 > 10
        (hinged_planes(20), {"plane_distance_threshold": 1.0, "normal_angle_deg": 25}, True),
        (hinged_planes(20), {"normal_angle_deg": 25}, False),  # the distance test still rejects
        (hinged_planes(5), {"plane_distance_threshold": 1.0}, True),
        (hinged_planes(20), {"plane_distance_threshold": 1.0, "normal_angle_deg": float("nan")}, True),
        (flipped_copy(37), {}, True),
    ],
    ids=["offset", "offset-loose", "offset-small", "hinge", "hinge-loose", "hinge-angle-only",
         "hinge-small", "hinge-nan-angle", "tilted-plane"],
)
def test_angle_and_distance_tests(scene, params, merged):
    pts, labels = scene
    out, info = merge(pts, labels, neighbor_radius=0.15, **params)
    assert info["num_planar_regions"] == 2
    assert info["num_adjacency_pairs"] == 1  # touching, whether merged or not
    assert info["num_merge_candidates"] == int(merged)
    assert len(np.unique(out)) == (1 if merged else 2)


def coincident_region():
    return np.tile([[0.5, -0.1, 0.0]], (30, 1))


def small_region():
    return grid(0.3, 5, 2, y0=-0.2)  # 10 points, coplanar with the rest


def region_with_a_nan_point():
    r = grid(0.3, 5, 6, y0=-0.6)
    r[-1] = np.nan
    return r


def region_with_a_huge_point():
    r = grid(0.3, 5, 6, y0=-0.6)
    r[-1] = [3e38, 3e38, 0.0]  # finite, but the coordinate sums overflow
    return r


@pytest.mark.parametrize(
    "extra, params, merged",
    [
        (small_region(), {}, False),  # 10 points < min_region_size 20
        (small_region(), {"min_region_size": 10}, True),
        (coincident_region(), {}, False),  # planarity 0
        (coincident_region(), {"planarity_threshold": 0.0}, False),  # planar now, but its normal is arbitrary
        (region_with_a_huge_point(), {}, False),  # invalid geometry
        (region_with_a_nan_point(), {}, True),  # the plane of its 29 finite points
    ],
    ids=["small", "small-allowed", "coincident", "coincident-threshold-0", "invalid", "nan-member"],
)
def test_small_or_non_planar_regions_keep_their_own_label(extra, params, merged):
    # Regions 0 and 1 are two halves of one plane; region 2 touches region 0.
    base = grid(0.0, 20, 10)
    labels = np.r_[(base[:, 0] > 0.95).astype(np.int32), np.full(len(extra), 2, np.int32)]
    pts = np.r_[base, extra].astype(np.float32)
    out, info = merge(pts, labels, neighbor_radius=0.15, **params)
    assert info["num_adjacency_pairs"] >= 2
    assert (out[:200] == 0).all()  # the two halves merge in every case
    extra_labels = np.unique(out[200:])
    assert extra_labels.tolist() == ([0] if merged else [1])


def test_nan_planarity_threshold_counts_no_planar_region_but_still_merges():
    pts, labels = strips(2)
    out, info = merge(pts, labels, neighbor_radius=0.15, planarity_threshold=float("nan"))
    assert info["num_planar_regions"] == 0
    assert info["num_merge_candidates"] == 1
    assert (out == 0).all()


# --- labels ---------------------------------------------------------------------------


def test_negative_labels_come_out_minus_one():
    pts, labels = strips(2)
    labels[::7] = -7
    labels[3::11] = -2**31
    out, info = merge(pts, labels, neighbor_radius=0.15)
    assert info["num_input_regions"] == 2
    assert set(out[labels < 0].tolist()) == {-1}
    assert (out[labels >= 0] == 0).all()


def test_all_labels_negative():
    pts, _ = strips(2)
    out, info = merge(pts, np.full(len(pts), -4))
    assert (out == -1).all()
    assert [info[k] for k in ("num_input_regions", "num_planar_regions", "num_adjacency_pairs",
                              "num_merge_candidates", "num_output_regions")] == [0, 0, 0, 0, 0]
    assert info["num_points"] == len(pts)


def test_empty_input():
    out, info = quendle.merge_planar_regions(np.zeros((0, 3)), np.zeros(0, np.int32))
    assert out.shape == (0,) and out.dtype == np.int32
    assert info["cancelled"] is False
    assert all(info[k] == 0 for k in info if k not in ("elapsed_seconds", "cancelled"))
    assert info["elapsed_seconds"] >= 0.0


def test_column_labels_give_a_flat_result():
    pts, labels = strips(2)
    out, _ = merge(pts, labels.reshape(-1, 1), neighbor_radius=0.15)
    assert out.shape == (len(pts),)
    assert (out == 0).all()


def test_non_finite_points_hide_no_contacts():
    pts, labels = strips(3)
    labels[labels == 2] = 5
    bad = pts.copy()
    bad[[0, 250]] = np.nan  # inside regions 0 and 5
    bad[[120]] = [np.inf, 0.0, 0.0]
    out, info = merge(bad, labels, neighbor_radius=0.15)
    assert info["num_adjacency_pairs"] == 2
    # Each region's plane is that of its finite points: all three merge, and
    # the non-finite points keep their region's group.
    assert info["num_planar_regions"] == 3 and info["num_merge_candidates"] == 2
    assert (out == 0).all()
    extra = np.r_[bad, [[np.nan, np.nan, np.nan]]]
    out, info = merge(extra, np.r_[labels, -1], neighbor_radius=0.15)
    assert info["num_adjacency_pairs"] == 2
    # An unlabelled NaN point alone leaves the valid regions mergeable.
    out, info = merge(np.r_[pts, [[np.nan] * 3]], np.r_[labels, -1], neighbor_radius=0.15)
    assert info["num_merge_candidates"] == 2 and (out[:-1] == 0).all() and out[-1] == -1


def test_a_nan_point_in_one_half_of_a_plane_spoils_nothing():
    # A 200-point plane in two touching halves merges into one group, also
    # with a NaN point labelled with the first half; the NaN point joins it.
    pts, labels = strips(2)
    assert merge(pts, labels, neighbor_radius=0.15)[1]["num_output_regions"] == 1
    out, info = merge(np.r_[pts, [[np.nan, 0.5, 0.0]]], np.r_[labels, 0], neighbor_radius=0.15)
    assert info["num_planar_regions"] == 2 and info["num_merge_candidates"] == 1
    assert info["num_output_regions"] == 1
    assert (out == 0).all()


def insert_rows(pts, labels, rng, k, labelled_from):
    """pts and labels with k non-finite rows put in at random places, each
    labelled with a label drawn from labelled_from; also the mask of the old rows."""
    bad = rng.choice(np.array([np.nan, np.inf, -np.inf, 0.5], np.float32), size=(k, 3))
    bad[np.isfinite(bad).all(axis=1), 0] = np.nan
    at = np.sort(rng.choice(len(pts) + k, size=k, replace=False))
    keep = np.ones(len(pts) + k, bool)
    keep[at] = False
    all_pts = np.empty((len(pts) + k, 3), np.float32)
    all_labels = np.empty(len(pts) + k, np.int32)
    all_pts[keep], all_pts[~keep] = pts, bad
    all_labels[keep], all_labels[~keep] = labels, rng.choice(labelled_from, size=k)
    return all_pts, all_labels, keep


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("params", [{}, {"neighbor_radius": 0.08, "min_contact_points": 40}])
def test_non_finite_points_in_random_regions_change_nothing(seed, params):
    rng = np.random.default_rng(seed)
    pts, labels = tiled_scene(rng)
    ref, ref_info = merge(pts, labels, **params)
    assert ref_info["num_merge_candidates"] > 0
    regions = np.unique(labels[labels >= 0])
    bad_pts, bad_labels, keep = insert_rows(pts, labels, rng, 30, np.r_[regions, -1])
    out, info = merge(bad_pts, bad_labels, **params)
    assert np.array_equal(out[keep], ref)
    # A non-finite point takes the group of its region's finite points.
    group = {lab: ref[labels == lab][0] for lab in regions}
    assert out[~keep].tolist() == [group[lab] if lab >= 0 else -1 for lab in bad_labels[~keep]]
    del info["elapsed_seconds"], ref_info["elapsed_seconds"]
    assert info == {**ref_info, "num_points": len(bad_pts)}


def test_a_region_of_non_finite_points_only_is_a_group_of_its_own():
    # Region 9 has no finite point: it is not planar and touches nothing, and
    # its group is numbered after the others although its points come first.
    pts, labels = strips(3)
    bad = np.array([[np.nan, 0, 0], [0, np.inf, 0], [0, 0, -np.inf]], np.float32)
    all_pts = np.r_[bad[:2], pts[:150], bad[2:], pts[150:]]
    all_labels = np.r_[[9, 9], labels[:150], [9], labels[150:]].astype(np.int32)
    keep = np.isfinite(all_pts).all(axis=1)
    for params in ({"neighbor_radius": 0.15}, {"neighbor_radius": 0.15, "normal_angle_deg": 0.0, "min_region_size": 101}):
        ref, ref_info = merge(pts, labels, **params)
        out, info = merge(all_pts, all_labels, **params)
        assert np.array_equal(out[keep], ref)
        assert (out[~keep] == ref_info["num_output_regions"]).all()
        assert info["num_output_regions"] == ref_info["num_output_regions"] + 1
        assert info["num_input_regions"] == ref_info["num_input_regions"] + 1
        assert info["num_planar_regions"] == ref_info["num_planar_regions"]
    # Planar for any threshold? No: it has no finite point to count.
    _, info = merge(bad, np.full(3, 4, np.int32), min_region_size=1, planarity_threshold=0.0)
    assert (info["num_input_regions"], info["num_planar_regions"], info["num_output_regions"]) == (1, 0, 1)


# --- against an independent reference ---------------------------------------------------


def reference_merge(pts, labels, neighbor_radius=0.05, min_contact_points=5, planarity_threshold=0.6,
                    normal_angle_deg=10.0, plane_distance_threshold=0.03, min_region_size=20):
    """Brute-force contacts in float32, geometry with numpy.linalg.eigh."""
    regions = sorted({int(v) for v in labels if v >= 0})
    geo = {}
    for r in regions:
        p = pts[labels == r].astype(np.float64)
        c = p.mean(axis=0)
        w, v = np.linalg.eigh((p - c).T @ (p - c) / len(p))
        s = w.sum()
        planarity = 1 - w[0] / s if s > 1e-8 and 1 - w[0] / s > 0 else 0.0
        geo[r] = (len(p), c, v[:, 0], planarity)
    r2 = np.float32(neighbor_radius) * np.float32(neighbor_radius)
    d = pts[:, None, :] - pts[None, :, :]
    d2 = (d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]) + d[..., 2] * d[..., 2]
    close = (d2 < r2) & (labels[:, None] >= 0) & (labels[None, :] >= 0) & (labels[:, None] != labels[None, :])
    i, j = np.nonzero(close)
    pairs = {}
    for a, b in zip(np.minimum(labels[i], labels[j]).tolist(), np.maximum(labels[i], labels[j]).tolist()):
        pairs[(a, b)] = pairs.get((a, b), 0) + 1
    parent = {r: r for r in regions}

    def find(x):
        while parent[x] != x:
            x = parent[x]
        return x

    def planar(g):
        return g[0] >= min_region_size and g[3] >= planarity_threshold

    candidates = 0
    for (a, b), count in pairs.items():
        ga, gb = geo[a], geo[b]
        if count < min_contact_points or not (planar(ga) and planar(gb)):
            continue
        angle = np.degrees(np.arccos(min(abs(ga[2] @ gb[2]), 1.0)))
        dist = max(abs(ga[2] @ (gb[1] - ga[1])), abs(gb[2] @ (ga[1] - gb[1])))
        if angle > normal_angle_deg or dist > plane_distance_threshold:
            continue
        candidates += 1
        parent[find(a)] = find(b)
    new, out = {}, []
    for v in labels.tolist():
        if v < 0:
            out.append(-1)
        else:
            out.append(new.setdefault(find(v), len(new)))
    planar_count = sum(planar(g) for g in geo.values())
    return np.array(out), len(pairs), candidates, planar_count


def tiled_scene(rng):
    """Box faces cut into tiles, a tilted patch, a small patch and clutter."""
    pts, face = clouds.box_faces(rng, 350, noise=0.002)
    tile = (pts[:, 0] > 0.1).astype(int) + 2 * (pts[:, 1] > -0.2) + 4 * (pts[:, 2] > 0.15)
    labels = face * 8 + tile
    tilt = clouds.plane_patch(rng, 200, (0.5, 0.0, 0.9), (0.8, 0.0, 0.6), (0.0, 1.0, 0.0), (0.6, 0.6), 0.002)
    small = clouds.plane_patch(rng, 12, (0.0, 0.0, 0.53), size=(0.1, 0.1))
    clutter = rng.uniform(-0.6, 0.6, size=(60, 3)).astype(np.float32)
    pts = np.r_[pts, tilt, small, clutter].astype(np.float32)
    labels = np.r_[labels, np.full(200, 100), np.full(12, 101), np.full(60, -1)]
    perm = rng.permutation(len(pts))
    return pts[perm], labels[perm].astype(np.int32)


@pytest.mark.parametrize(
    "params",
    [{}, {"neighbor_radius": 0.08, "min_contact_points": 40}, {"normal_angle_deg": 45, "plane_distance_threshold": 0.2,
                                                               "min_region_size": 10}],
)
def test_matches_a_brute_force_reference(rng, params):
    pts, labels = tiled_scene(rng)
    expected, n_pairs, n_candidates, n_planar = reference_merge(pts, labels, **params)
    out, info = merge(pts, labels, **params)
    assert np.array_equal(out, expected)
    assert info["num_adjacency_pairs"] == n_pairs
    assert info["num_merge_candidates"] == n_candidates
    assert info["num_planar_regions"] == n_planar
    assert info["num_output_regions"] == expected.max() + 1
    assert info["num_input_regions"] == len(np.unique(labels[labels >= 0]))


# --- round trips ------------------------------------------------------------------------


def floor_and_wall(rng):
    """A 2 m x 2 m floor and a 2 m x 1 m wall along its x = 0 edge."""
    floor = clouds.plane_patch(rng, 4000, (1.0, 1.0, 0.0), size=(2.0, 2.0), noise=0.001)
    wall = clouds.plane_patch(rng, 2000, (0.0, 1.0, 0.5), (0.0, 1.0, 0.0), (0.0, 0.0, 1.0), (2.0, 1.0), 0.001)
    return np.r_[floor, wall].astype(np.float32)


def test_round_trip_of_a_plane_split_by_construction(rng):
    pts = floor_and_wall(rng)
    floor = np.arange(len(pts)) < 4000
    labels = np.where(floor, np.where(pts[:, 0] < 1.0, 3, 8), 1).astype(np.int32)
    clutter = rng.uniform((0, 0, 0), (2, 2, 1), size=(100, 3)).astype(np.float32)
    pts, labels = np.r_[pts, clutter], np.r_[labels, np.full(100, -1, np.int32)]
    out, info = merge(pts, labels)
    assert info["num_input_regions"] == 3
    assert info["num_output_regions"] == 2
    assert len(np.unique(out[:4000])) == 1
    assert len(np.unique(out[4000:6000])) == 1
    assert out[0] != out[4000]
    assert (out[6000:] == -1).all()


def _segment_planes(pts):
    return importlib.import_module("tolmic").segment_planes(pts)[0]


def _segment_planar_regions(pts):
    return importlib.import_module("sarvel").segment_planar_regions(pts)[0]


def _segmenter_or_skip(module, function):
    try:
        mod = importlib.import_module(module)
    except ImportError:
        pytest.skip(f"{module} is not built in this tree, so there is no {module}.{function} to take labels from")
    if not hasattr(mod, function):
        pytest.skip(f"{module}.{function} is not built in this tree")


@pytest.mark.parametrize(
    "module, function, segment",
    [("tolmic", "segment_planes", _segment_planes), ("sarvel", "segment_planar_regions", _segment_planar_regions)],
    ids=["tolmic", "sarvel"],
)
def test_round_trip_of_segmenter_labels_with_a_split_plane(rng, module, function, segment):
    _segmenter_or_skip(module, function)
    pts = floor_and_wall(rng)
    labels = np.asarray(segment(pts), dtype=np.int32)
    on_floor = (np.arange(len(pts)) < 4000) & (pts[:, 0] > 0.1)
    floor_label = np.bincount(labels[on_floor & (labels >= 0)]).argmax()
    wall_label = np.bincount(labels[(np.arange(len(pts)) >= 4000) & (pts[:, 2] > 0.1) & (labels >= 0)]).argmax()
    assert floor_label != wall_label

    split = labels.copy()
    split[(labels == floor_label) & (pts[:, 0] > 1.0)] = labels.max() + 1
    out, info = merge(pts, split)
    assert info["num_input_regions"] == len(np.unique(labels[labels >= 0])) + 1
    assert len(np.unique(out[labels == floor_label])) == 1
    assert out[labels == floor_label][0] != out[labels == wall_label][0]
    # No segmenter region is cut apart, and unlabelled points stay unlabelled.
    for v in np.unique(labels[labels >= 0]):
        assert len(np.unique(out[labels == v])) == 1
    assert np.array_equal(out < 0, labels < 0)
    assert info["num_output_regions"] <= len(np.unique(labels[labels >= 0]))
