"""sarvel.segment_planar_regions with very fine chunk grids: the chunk workers
run on at most one thread per core whatever the chunk count, and grids whose
bookkeeping would be too large are refused at once."""

import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import clouds
import sarvel
from isolated import run_isolated
from thread_watch import most_threads_during

CORES = len(os.sched_getaffinity(0))

# Run in a child process: the cloud is a plane (x, y uniform in [0, 1), z
# noise 1e-4) with the default parameters.
CHILD = textwrap.dedent("""
    import resource, sys
    import numpy as np
    import sarvel
    n, chunking = int(sys.argv[1]), eval(sys.argv[2])
    rng = np.random.default_rng(0)
    pts = np.column_stack([rng.uniform(0, 1, n), rng.uniform(0, 1, n), rng.normal(0, 1e-4, n)]).astype(np.float32)
    try:
        sarvel.segment_planar_regions(pts, chunking=chunking)
        print("OUTCOME ran")
    except RuntimeError as e:
        print("OUTCOME", e)
    print("MAXRSS", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
""")

# Each call ends within 10 s; the sanitizer build runs about three times slower.
SECONDS = 30 if os.environ.get("CLOUDSEG_EXPECT_BUILD") == "sanitize" else 10
RSS_KIB = 1 << 20  # 1 GB
THREADS = 4 * CORES + 16


def watch(proc):
    """Polls the child's resident memory and thread count and kills it when
    either runs away (a grid that starts a thread per chunk or bins without
    a limit takes tens of thousands of threads or gigabytes): returns the
    reason, or None."""
    deadline = time.monotonic() + SECONDS
    while proc.poll() is None:
        if time.monotonic() > deadline:
            proc.kill()
            return f"still running after {SECONDS} s"
        try:
            with open(f"/proc/{proc.pid}/status") as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
            rss = int(status["VmRSS"].split()[0])
            threads = int(status["Threads"])
        except (OSError, KeyError, ValueError):
            rss = threads = 0
        if rss > RSS_KIB or threads > THREADS:
            proc.kill()
            return f"{rss} KiB resident, {threads} threads"
        time.sleep(0.01)
    return None


@pytest.mark.parametrize("n, chunking", [
    (1500, {"mode": "explicit", "chunk_x": 10**5}),
    (1500, {"mode": "explicit", "chunk_x": 10**4}),
    (1500, {"mode": "explicit", "chunk_x": 1000, "chunk_y": 1000}),
    (1500, {"mode": "explicit", "chunk_x": 10**6}),
    (200000, {"target_points_per_chunk": 1}),
])
def test_fine_grids_are_refused_quickly_and_cheaply(n, chunking):
    proc = subprocess.Popen([sys.executable, "-c", CHILD, str(n), repr(chunking)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    killed = watch(proc)
    out, err = proc.communicate()
    assert killed is None, killed
    assert proc.returncode == 0, err
    lines = out.splitlines()
    outcome = [s for s in lines if s.startswith("OUTCOME ")]
    assert outcome and outcome[0].startswith("OUTCOME chunk grid too large: "), out[-2000:]
    assert outcome[0].endswith("; use fewer chunks")
    assert not any("Stage 2/6" in s for s in lines)
    rss = [int(s.split()[1]) for s in lines if s.startswith("MAXRSS")]
    assert rss and rss[0] < RSS_KIB


# Runs in a child process: 600 000 points of a 10 m square with 2 mm of noise,
# cut into 50 x 50 chunks of 20 cm whose margins are 9 cm (the default
# parameters): each point lies in about 3.6 chunks.
ORDINARY = """
    import resource
    import numpy as np
    import sarvel
    rng = np.random.default_rng(0)
    n = 600000
    c = np.c_[rng.uniform(0, 10, (n, 2)), rng.normal(0, 0.002, n)].astype(np.float32)
    labels, info = sarvel.segment_planar_regions(c, chunking={"mode": "explicit", "chunk_x": 50, "chunk_y": 50})
    print("RESULT", info["num_chunks"], info["num_unassigned"], np.bincount(labels[labels >= 0]).max(),
          resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


@pytest.mark.timeout(900)
def test_an_ordinary_grid_over_a_large_cloud_runs():
    # 10 s and 320 MB on the normal build on 8 cores, 28 s on 2; 50 s on the
    # sanitizer build on 8 cores, 180 s on 2. The limits leave room for a
    # loaded 2-core machine. ThreadSanitizer's shadow memory takes the
    # resident size to about 1.8 GB, so its build has a bound of its own.
    build = os.environ.get("CLOUDSEG_EXPECT_BUILD")
    out = run_isolated(ORDINARY, timeout=840 if build in ("sanitize", "tsan") else 240)
    result = [s for s in out.splitlines() if s.startswith("RESULT ")]
    assert result, out[-2000:]
    chunks, unassigned, largest, rss = map(int, result[0].split()[1:])
    assert chunks == 2500 and unassigned == 0
    assert largest >= 0.99 * 600000  # one plane across every chunk
    assert rss < (4 * RSS_KIB if build == "tsan" else RSS_KIB)


def scattered(rng, n):
    """Points on a plane, far apart compared with a tiny epsilon: a fine
    grid then has about one chunk per point."""
    return np.column_stack([rng.uniform(0, 1, n), rng.uniform(0, 1, n), np.zeros(n)]).astype(np.float32)


@pytest.mark.parametrize("n, chunking, least", [
    (20000, {"mode": "explicit", "chunk_x": 100, "chunk_y": 100}, 8000),  # most of the 10000 cells hold points
    (200, {"mode": "explicit", "chunk_x": 2}, 2),
])
def test_worker_threads_never_outnumber_the_cores_or_the_chunks(rng, n, chunking, least):
    pts = scattered(rng, n)
    progress = sarvel.Progress()
    extra, (labels, info) = most_threads_during(lambda: sarvel.segment_planar_regions(
        pts, params={"epsilon": 1e-4, "failrate_window": 8}, chunking=chunking, progress=progress))
    chunks = info["num_chunks"]
    assert least <= chunks <= 10000
    assert extra <= min(CORES, chunks)
    if chunks > 1000:  # long enough for the poller to see the workers
        assert extra >= 1
    assert labels.shape == (n,) and info["num_unassigned"] == 0
    assert progress.done() == progress.total() == chunks + 4
    statuses = progress.chunk_statuses()
    assert [d["chunk"] for d in statuses] == list(range(chunks))
    assert all(d["phase"] == 2 for d in statuses)


def test_box_on_a_grid_still_gives_one_region_per_face(rng):
    # A normal grid: every face is one region after the chunks' regions are
    # reconciled, and every chunk reports its statistics.
    pts, face = clouds.box_faces(rng, 3000, size=(2.0, 2.0, 2.0))
    progress = sarvel.Progress()
    extra, (labels, info) = most_threads_during(lambda: sarvel.segment_planar_regions(
        pts, chunking={"mode": "explicit", "chunk_x": 3, "chunk_y": 3, "chunk_z": 2}, progress=progress))
    assert extra <= min(CORES, info["num_chunks"])
    assert info["num_chunks"] == 18 and info["num_unassigned"] == 0
    assert info["num_regions_pre_merge"] > info["num_regions_post_merge"]
    for f in range(6):
        values, counts = np.unique(labels[face == f], return_counts=True)
        assert counts.max() >= 0.85 * (face == f).sum(), (f, values, counts)
    statuses = progress.chunk_statuses()
    assert len(statuses) == 18 and all(d["phase"] == 2 and d["attempts"] > 0 for d in statuses)
