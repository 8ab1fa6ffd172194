"""Leaks: every entry point, on its success and its error paths, is called a few
thousand times; resident memory must stop growing. Skipped on the sanitizer
build, whose quarantine keeps freed memory resident on purpose."""

import gc
import os

import numpy as np
import pytest

import features
import quendle
import sarvel
import subsampling
import tolmic

pytestmark = pytest.mark.skipif(
    os.environ.get("CLOUDSEG_EXPECT_BUILD") == "sanitize" or not os.path.exists("/proc/self/statm"),
    reason="ASan's quarantine grows resident memory; needs /proc",
)

BATCHES = 6
CALLS_PER_BATCH = int(os.environ.get("CLOUDSEG_LEAK_CALLS", "500"))
# After the first two batches (allocator warm-up) the other four may add this much in all:
# a leak of 128 bytes a call shows.
ALLOWED_GROWTH = 256 << 10
PAGE = os.sysconf("SC_PAGE_SIZE") if hasattr(os, "sysconf") else 4096


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def raises(fn, exc):
    def call():
        try:
            fn()
        except exc:
            return
        raise AssertionError("expected " + exc.__name__)
    return call


rng = np.random.default_rng(11)
PTS = np.r_[rng.uniform(0, 1, (400, 3)), np.c_[rng.uniform(0, 1, (400, 2)), np.zeros(400)]].astype(np.float32)
PTS64F = np.asfortranarray(PTS.astype(np.float64))  # forces a converted copy on every call
LABELS = (np.arange(len(PTS)) * 6 // len(PTS)).astype(np.int64)
INDEX = features.compute_voxel_hash(PTS, 10.0)
BAD = np.zeros((5, 2), np.float32)
SMALL_GROWER = sarvel.SeededGrower(PTS[:50])


def _features_cancelled():
    p = features.Progress()
    p.request_cancel()
    features.compute_pcd_features(0.1, 0.1, PTS, INDEX, p)


def _quendle_merge():
    quendle.merge_planar_regions(PTS64F, LABELS, {"neighbor_radius": 0.05}, quendle.Progress())


ENTRY_POINTS = {
    "sarvel.estimate_parameters": lambda: sarvel.estimate_parameters(PTS64F[::4], sample_size=100, seed=1),
    "sarvel.estimate_parameters error": raises(lambda: sarvel.estimate_parameters(BAD), RuntimeError),
    "sarvel.SeededGrower": lambda: [sarvel.SeededGrower(PTS64F[::4], params={"tau": 5}).grow(i) for i in (0, 7)],
    "sarvel.SeededGrower errors": lambda: (
        raises(lambda: SMALL_GROWER.grow(10**6), RuntimeError)(),
        raises(lambda: sarvel.SeededGrower(PTS, normal_mode="use_provided"), RuntimeError)(),
        raises(lambda: sarvel.SeededGrower(PTS, params={"tau": "x"}), RuntimeError)(),
    ),
    "sarvel.segment_planar_regions": lambda: sarvel.segment_planar_regions(
        PTS64F[::2], params={"failrate_window": 10}, chunking={"target_points_per_chunk": 200},
        progress=sarvel.Progress()),
    "sarvel.segment_planar_regions errors": lambda: (
        raises(lambda: sarvel.segment_planar_regions(PTS, normal_mode="use_provided"), RuntimeError)(),
        raises(lambda: sarvel.segment_planar_regions(PTS, progress=features.Progress()), TypeError)(),
    ),
    "sarvel.Progress": lambda: (sarvel.Progress().reset(7), sarvel.Progress().chunk_statuses()),
    "quendle.merge_planar_regions": _quendle_merge,
    "quendle.merge_planar_regions errors": lambda: (
        raises(lambda: quendle.merge_planar_regions(PTS, LABELS[:-1]), RuntimeError)(),
        raises(lambda: quendle.merge_planar_regions(PTS, LABELS, {"min_region_size": 2.5}), RuntimeError)(),
        raises(lambda: quendle.merge_planar_regions(PTS, LABELS, {}, 42), RuntimeError)(),
        raises(lambda: quendle.merge_planar_regions(PTS, LABELS, None), TypeError)(),
    ),
    "quendle.Progress": lambda: quendle.Progress().stage(),
    "features.voxel_key": lambda: [features.voxel_key(float(i), 2.0, -3.0, 0.5) for i in range(20)],
    "features.compute_voxel_hash": lambda: len(features.compute_voxel_hash(PTS64F, 10.0)),
    "features.get_neighbor_inds_radius": lambda: features.get_neighbor_inds_radius(0.2, PTS[3], 0.1, INDEX, PTS64F),
    "features.compute_pcd_features": lambda: features.compute_pcd_features(0.1, 0.1, PTS64F, INDEX,
                                                                           features.Progress()),
    "features.compute_pcd_features cancelled": _features_cancelled,
    "features errors": lambda: (
        raises(lambda: features.compute_voxel_hash(BAD, 1.0), RuntimeError)(),
        raises(lambda: features.get_neighbor_inds_radius(0.1, BAD, 0.1, INDEX, PTS), RuntimeError)(),
        raises(lambda: features.compute_pcd_features(0.1, 0.1, PTS[:10], INDEX), RuntimeError)(),
        raises(lambda: features.compute_pcd_features(0.1, 0.1, PTS, None), TypeError)(),
    ),
    "features.VoxelHash": lambda: len(features.VoxelHash()),
    "tolmic.segment_planes": lambda: tolmic.segment_planes(PTS64F, params={"max_iterations_per_plane": 100},
                                                           progress=tolmic.Progress()),
    "tolmic.segment_planes provided normals": lambda: tolmic.segment_planes(
        PTS, PTS64F, normal_mode="use_existing", params={"max_iterations_per_plane": 100}),
    "tolmic errors": lambda: (
        raises(lambda: tolmic.segment_planes(BAD), RuntimeError)(),
        raises(lambda: tolmic.segment_planes(PTS, normal_mode="use_provided"), RuntimeError)(),
        raises(lambda: tolmic.segment_planes(PTS, PTS[:5], normal_mode="use_provided"), RuntimeError)(),
        raises(lambda: tolmic.segment_planes(PTS, params={"seed": -1}), RuntimeError)(),
        raises(lambda: tolmic.segment_planes(PTS, progress=quendle.Progress()), TypeError)(),
    ),
    "tolmic.Progress": lambda: (tolmic.Progress().stage(), tolmic.Progress().planes_found()),
    "subsampling.spatial_subsample_mask": lambda: subsampling.spatial_subsample_mask(PTS64F, 0.05),
    "subsampling.spatial_subsample_mask saturated": lambda: subsampling.spatial_subsample_mask(PTS * 1e30, 1e-6),
    "subsampling errors": lambda: (
        raises(lambda: subsampling.spatial_subsample_mask(PTS, 0.0), RuntimeError)(),
        raises(lambda: subsampling.spatial_subsample_mask(BAD, 1.0), RuntimeError)(),
        raises(lambda: subsampling.spatial_subsample_mask("x", 1.0), TypeError)(),
    ),
}


def growth_over_batches(call):
    marks = []
    for _ in range(BATCHES):
        for _ in range(CALLS_PER_BATCH):
            call()
        gc.collect()
        marks.append(resident_bytes())
    return marks


@pytest.mark.parametrize("name", list(ENTRY_POINTS))
def test_resident_memory_stops_growing(name, capsys):
    marks = growth_over_batches(ENTRY_POINTS[name])
    growth = marks[-1] - marks[1]
    with capsys.disabled():
        if os.environ.get("CLOUDSEG_LEAK_REPORT"):
            print(f"\n[leaks] {name}: {BATCHES * CALLS_PER_BATCH} calls, "
                  f"growth after warm-up {growth / 1024:.0f} KiB")
    assert growth <= ALLOWED_GROWTH, [m // 1024 for m in marks]
