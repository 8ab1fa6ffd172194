"""Array arguments that are misaligned views (made at an odd offset into a
buffer) give exactly what their aligned copies give, in every module. The
sanitizer build stops at a misaligned read, so there this also shows that
no such view is read in place."""

import numpy as np
import pytest

import clouds
import features
import quendle
import sarvel
import subsampling
import tolmic


def misaligned(a):
    """A C-ordered copy of `a` one byte into a buffer: NumPy marks it unaligned."""
    a = np.ascontiguousarray(a)
    out = np.frombuffer(bytearray(a.nbytes + 1), dtype=a.dtype, offset=1, count=a.size).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned and out.flags.c_contiguous
    return out


FLOOR = clouds.grid_plane(0.02, 20, 20)  # 400 points
NOISY = clouds.plane_patch(np.random.default_rng(2), 600, noise=0.002)
UP = np.tile(np.float32([0, 0, 1]), (len(FLOOR), 1))
HALVES = (np.arange(len(FLOOR)) >= 200).astype(np.int32)
SHIFTED = NOISY - NOISY.min(axis=0)  # the positive coordinates the voxel index takes


def grow(pts, normals):
    g = sarvel.SeededGrower(pts, normals, normal_mode="use_provided", params={"tau": 20})
    return g.grow(210)[0].tolist()


def estimate(pts):
    eps, tau, alpha, info = sarvel.estimate_parameters(pts, sample_size=200, seed=1)
    del info["estimate_seconds"]
    return eps, tau, alpha, info


def planes(pts, normals):
    labels, info = tolmic.segment_planes(pts, normals, normal_mode="use_provided",
                                         params={"epsilon": 0.004, "min_points": 50, "seed": 3})
    return labels.tolist(), [p["size"] for p in info["planes"]]


def merge(pts, labels):
    out, info = quendle.merge_planar_regions(pts, labels, {"neighbor_radius": 0.05})
    return out.tolist(), info["num_output_regions"]


def neighbours(shifted, query):
    index = features.compute_voxel_hash(shifted, 1 / 0.05)
    return features.get_neighbor_inds_radius(0.05, query, 0.05, index, shifted).tolist()


def eigen(shifted):
    values, vectors = features.compute_pcd_features(0.05, 0.05, shifted, features.compute_voxel_hash(shifted, 20.0))
    return values.tolist(), vectors.tolist()


def thin(pts):
    return subsampling.spatial_subsample_mask(pts, 0.03).tolist()


# Each case: a function of its array arguments, and those arguments; the
# misaligned run gives one argument after another as a misaligned view.
CASES = {
    "estimate_parameters": (estimate, [NOISY]),
    "seeded_grower": (grow, [FLOOR, UP]),
    "segment_planes": (planes, [FLOOR, UP]),
    "merge_planar_regions": (merge, [FLOOR, HALVES]),
    "merge_int64_labels": (merge, [FLOOR, HALVES.astype(np.int64)]),
    "merge_complex_labels": (merge, [FLOOR, HALVES.astype(np.complex128)]),
    "merge_duration_labels": (merge, [FLOOR, HALVES.astype("m8[s]")]),
    "neighbor_query": (neighbours, [SHIFTED, SHIFTED[300]]),
    "pcd_features": (eigen, [SHIFTED]),
    "subsample_mask": (thin, [NOISY]),
}


@pytest.mark.parametrize("case", CASES)
def test_misaligned_arguments_give_what_aligned_ones_give(case):
    run, args = CASES[case]
    expected = run(*args)
    for k in range(len(args)):
        assert run(*[misaligned(a) if i == k else a for i, a in enumerate(args)]) == expected, k
    assert run(*[misaligned(a) for a in args]) == expected


def test_misaligned_coords_segment_the_cloud():
    pts, _ = clouds.box_faces(np.random.default_rng(3), 1500, size=(1.0, 1.0, 1.0))
    labels, info = sarvel.segment_planar_regions(misaligned(pts), misaligned(np.zeros_like(pts)),
                                                 normal_mode="compute")
    assert labels.shape == (len(pts),) and info["num_points"] == len(pts)
    assert info["num_regions_post_merge"] >= 6
