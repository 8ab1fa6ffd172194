"""sarvel's thread pools under a restricted CPU affinity mask: the grower's
normal estimate and the segmentation's passes start no more threads than
the process may use cores. Each case runs in a child process whose mask is
set before sarvel is imported."""

import json
import os

import pytest

from isolated import run_isolated

ALLOWED = sorted(os.sched_getaffinity(0))

CHILD = """
import json, os, sys
os.sched_setaffinity(0, {cpus})
import numpy as np
import sarvel
sys.path.insert(0, {tests!r})
from thread_watch import most_threads_during


# A 1 cm grid of 450 x 450 points in the plane z = 0, searched within 1 cm.
xs, ys = np.meshgrid(np.arange(450) * 0.01, np.arange(450) * 0.01, indexing="ij")
pts = np.c_[xs.ravel(), ys.ravel(), np.zeros(xs.size)].astype(np.float32)
params = {{"epsilon": 1e-4}}
grower_extra, _ = most_threads_during(lambda: sarvel.SeededGrower(pts, params=params))
segment_extra, (labels, info) = most_threads_during(lambda: sarvel.segment_planar_regions(
    pts, params=params, chunking={{"mode": "explicit", "chunk_x": 4, "chunk_y": 4}}))
print(json.dumps({{"mask": sorted(os.sched_getaffinity(0)), "grower": grower_extra, "segment": segment_extra,
                  "chunks": info["num_chunks"]}}))
"""


@pytest.mark.parametrize("cores", [1, 2])
def test_pools_use_only_the_cores_of_the_affinity_mask(cores):
    if len(ALLOWED) <= cores:
        pytest.skip(f"the process may use only {len(ALLOWED)} cores")
    cpus = ALLOWED[:cores]
    out = run_isolated(CHILD.format(cpus=cpus, tests=os.path.dirname(__file__)), timeout=300)
    seen = json.loads(out.strip().splitlines()[-1])
    assert seen["mask"] == cpus and seen["chunks"] == 16
    # The grower's normals: the calling thread and one helper per other core.
    assert seen["grower"] == cores - 1
    # The segmentation: one chunk worker per core (the binning and the
    # reassignment passes start fewer).
    assert seen["segment"] == cores
