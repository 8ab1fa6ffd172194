"""Concurrency under load: several Python threads run each module's long call at
once while others poll and cancel progress objects. No deadlock, no crash, and
every run that was not cancelled gives exactly the result of a lone run."""

import os
import threading

import numpy as np
import pytest

import features
import quendle
import sarvel
import subsampling
import tolmic

# CLOUDSEG_STRESS_RUNS raises the number of runs per thread (scripts/stress.sh).
RUNS = max(1, int(os.environ.get("CLOUDSEG_STRESS_RUNS", "3")))
THREADS = 6
JOIN_SECONDS = 240


def scene(n=12_000, seed=3):
    """Two noisy planes and a scatter of loose points."""
    rng = np.random.default_rng(seed)
    a = np.c_[rng.uniform(0, 4, (n // 2, 2)), rng.normal(0, 0.004, n // 2)]
    b = np.c_[rng.uniform(0, 4, n // 3), rng.normal(2, 0.004, n // 3), rng.uniform(0, 2, n // 3)]
    c = rng.uniform(0, 4, (n - len(a) - len(b), 3))
    return np.r_[a, b, c].astype(np.float32)


def run_threads(workers, pollers=()):
    """Starts every callable at once, pollers until the workers are done; re-raises the first error."""
    errors = []
    stop = threading.Event()
    barrier = threading.Barrier(len(workers) + len(pollers))

    def guard(fn, is_poller):
        try:
            barrier.wait(timeout=60)
            if is_poller:
                while not stop.is_set():
                    fn()
            else:
                fn()
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=guard, args=(w, False)) for w in workers]
    polls = [threading.Thread(target=guard, args=(p, True)) for p in pollers]
    for t in threads + polls:
        t.start()
    for t in threads:
        t.join(JOIN_SECONDS)
    stop.set()
    for t in polls:
        t.join(JOIN_SECONDS)
    assert not any(t.is_alive() for t in threads + polls), "a thread did not finish: deadlock or hang"
    if errors:
        raise errors[0]


def poller(progress_objects, extra=None):
    def poll():
        for p in progress_objects:
            d, t, c = p.done(), p.total(), p.cancelled()
            assert isinstance(d, int) and isinstance(t, int) and isinstance(c, bool)
            if extra:
                extra(p)
    return poll


def test_features_under_load():
    pts = scene()
    inv = np.float32(1) / np.float32(0.05)
    index = features.compute_voxel_hash(pts, inv)
    lone_values, lone_vectors = features.compute_pcd_features(0.06, 0.05, pts, index)
    lone_found = features.get_neighbor_inds_radius(0.2, pts[17], 0.05, index, pts)
    own = [features.Progress() for _ in range(THREADS)]
    results = []

    def worker(k):
        def go():
            for run in range(RUNS):
                if k % 3 == 2 and run % 2 == 1:
                    # A fresh index built concurrently is the same index.
                    idx = features.compute_voxel_hash(pts, inv)
                    assert len(idx) == len(index)
                else:
                    idx = index
                values, vectors = features.compute_pcd_features(0.06, 0.05, pts, idx, own[k])
                found = features.get_neighbor_inds_radius(0.2, pts[17], 0.05, idx, pts)
                results.append((own[k].cancelled(), own[k].done(), values, vectors, found))
        return go

    def cancel_some():
        # Threads 0 and 3 are asked to stop whenever they are past their first rows.
        for k in (0, 3):
            if own[k].done() > 0:
                own[k].request_cancel()

    run_threads([worker(k) for k in range(THREADS)], [poller(own), cancel_some])
    assert len(results) == THREADS * RUNS
    stopped = 0
    for cancelled, done, values, vectors, found in results:
        np.testing.assert_array_equal(found, lone_found)
        # A stop that arrives after the last row leaves a complete run.
        if not cancelled or done == len(pts):
            np.testing.assert_array_equal(values, lone_values)
            np.testing.assert_array_equal(vectors, lone_vectors)
            assert done == len(pts)
        else:
            # Rows computed before the stop are exact; skipped rows stay zero.
            stopped += 1
            computed = np.any(vectors != 0, axis=1)
            assert done == int(np.count_nonzero(computed)) < len(pts)
            np.testing.assert_array_equal(values[computed], lone_values[computed])
            np.testing.assert_array_equal(vectors[computed], lone_vectors[computed])
            assert not np.any(values[~computed])
    assert stopped > 0  # the cancels did reach running calls


def test_quendle_under_load():
    pts = scene(30_000)
    labels = (np.arange(len(pts)) * 40 // len(pts)).astype(np.int32)  # 40 tiles to merge
    params = {"neighbor_radius": 0.08, "min_contact_points": 3}
    lone, lone_info = quendle.merge_planar_regions(pts, labels, params)
    own = [quendle.Progress() for _ in range(THREADS)]
    results = []

    def worker(k):
        def go():
            for _ in range(RUNS):
                out, info = quendle.merge_planar_regions(pts, labels, params, own[k])
                results.append((out, info))
        return go

    def cancel_some():
        for k in (1, 4):
            if own[k].done() >= 1:
                own[k].request_cancel()

    run_threads([worker(k) for k in range(THREADS)], [poller(own, lambda p: p.stage()), cancel_some])
    assert len(results) == THREADS * RUNS
    assert any(info["cancelled"] for _, info in results)  # the cancels did reach running calls
    for out, info in results:
        if info["cancelled"]:
            np.testing.assert_array_equal(out, labels)
        else:
            np.testing.assert_array_equal(out, lone)
            assert {k: v for k, v in info.items() if k != "elapsed_seconds"} == {
                k: v for k, v in lone_info.items() if k != "elapsed_seconds"}


def test_subsampling_and_estimation_under_load():
    """estimate_parameters holds the lock throughout; it runs beside the released subsampling pass."""
    pts = scene(60_000)
    lone_mask = subsampling.spatial_subsample_mask(pts, 0.01)
    small = pts[::6]
    lone_est = sarvel.estimate_parameters(small, sample_size=3000, seed=5)
    results = []

    def worker(k):
        def go():
            for _ in range(RUNS):
                if k % 2:
                    results.append(("mask", subsampling.spatial_subsample_mask(pts, 0.01)))
                else:
                    results.append(("est", sarvel.estimate_parameters(small, sample_size=3000, seed=5)))
        return go

    progress = [sarvel.Progress() for _ in range(2)]

    def poke():
        for p in progress:
            p.reset(5)
            p.request_cancel()
            assert p.chunk_statuses() == []

    run_threads([worker(k) for k in range(THREADS)], [poller(progress), poke])
    assert len(results) == THREADS * RUNS
    for kind, r in results:
        if kind == "mask":
            np.testing.assert_array_equal(r, lone_mask)
        else:
            assert r[:3] == lone_est[:3] and r[3]["sample_size_used"] == lone_est[3]["sample_size_used"]


def test_one_progress_object_shared_by_several_calls():
    """Misuse, but it must not crash: calls of one module share a progress object."""
    pts = scene(6000)
    index = features.compute_voxel_hash(pts, np.float32(1) / np.float32(0.05))
    lone = features.compute_pcd_features(0.06, 0.05, pts, index)
    labels = (np.arange(len(pts)) * 12 // len(pts)).astype(np.int32)
    lone_labels = quendle.merge_planar_regions(pts, labels, {"neighbor_radius": 0.08})[0]
    fp, qp = features.Progress(), quendle.Progress()
    outputs = []

    def worker(k):
        def go():
            for _ in range(RUNS):
                if k % 2:
                    outputs.append(("f", features.compute_pcd_features(0.06, 0.05, pts, index, fp)))
                else:
                    outputs.append(("q", quendle.merge_planar_regions(pts, labels, {"neighbor_radius": 0.08}, qp)))
        return go

    run_threads([worker(k) for k in range(THREADS)], [poller([fp, qp], lambda p: getattr(p, "stage", str)())])
    assert len(outputs) == THREADS * RUNS
    for kind, out in outputs:
        if kind == "f":
            np.testing.assert_array_equal(out[0], lone[0])
        else:
            np.testing.assert_array_equal(out[0], lone_labels)


def test_tolmic_under_load():
    pts = scene(8000)
    params = {"seed": 9, "epsilon": 0.03, "max_iterations_per_plane": 400}
    lone_labels, lone_info = tolmic.segment_planes(pts, params=params)
    assert lone_info["num_planes"] >= 2
    own = [tolmic.Progress() for _ in range(THREADS)]
    results = []

    seen_stop = threading.Event()

    def worker(k):
        def go():
            run = 0
            # The cancelled threads go on past RUNS (at most 40 runs) until a cancel
            # has landed mid-run, which on a fast, idle machine can take a few runs.
            while run < RUNS or (k in (0, 2) and not seen_stop.is_set() and run < 40):
                if k == 5 and run % 2:
                    # Provided normals, taken from a lone run's own normals, go the same way.
                    out = tolmic.segment_planes(pts, NORMALS, normal_mode="use_provided", params=params,
                                                progress=own[k])
                    results.append(("provided", out))
                else:
                    out = tolmic.segment_planes(pts, params=params, progress=own[k])
                    results.append(("compute", out))
                    if out[1]["cancelled"] and out[1]["num_planes"] < lone_info["num_planes"]:
                        seen_stop.set()
                run += 1
        return go

    def extra(p):
        assert isinstance(p.stage(), str)
        assert p.planes_found() >= 0 and p.active_points_remaining() >= 0 and p.current_best_support() >= 0

    def cancel_some():
        for k in (0, 2):
            if own[k].stage().startswith("Searching"):  # answered at the run's next report
                own[k].request_cancel()

    NORMALS = np.tile(np.float32([0, 0, 1]), (len(pts), 1))
    lone_provided = tolmic.segment_planes(pts, NORMALS, normal_mode="use_provided", params=params)
    run_threads([worker(k) for k in range(THREADS)], [poller(own, extra), cancel_some])
    assert len(results) >= THREADS * RUNS
    stopped = 0
    for kind, (labels, info) in results:
        ref_labels, ref_info = (lone_labels, lone_info) if kind == "compute" else lone_provided
        if not info["cancelled"] or info["num_planes"] == ref_info["num_planes"]:
            np.testing.assert_array_equal(labels, ref_labels)
            assert repr(info["planes"]) == repr(ref_info["planes"])
        else:
            # Stopped after plane k: the planes so far are the lone run's first k planes.
            stopped += 1
            k = info["num_planes"]
            assert repr(info["planes"]) == repr(ref_info["planes"][:k])
            np.testing.assert_array_equal(labels, np.where(ref_labels < k, ref_labels, -1))
    assert stopped > 0  # the cancels did reach running calls


def test_sarvel_grower_and_segmentation_under_load():
    """One grower shared by several threads gives the lone run's regions; whole-cloud
    segmentations (worker threads of their own) run beside them while others poll and cancel."""
    pts = scene(6000)
    params = {"failrate_window": 60, "epsilon": 0.15}
    grower = sarvel.SeededGrower(pts, params=params)
    seeds = [0, 17, 2500, 4100, 5999]
    lone = {s: grower.grow(s) for s in seeds}
    CHUNKING = {"target_points_per_chunk": 1500}
    chunks = sarvel.segment_planar_regions(pts, params=params, chunking=CHUNKING)[1]["num_chunks"]
    assert chunks > 1
    own = [sarvel.Progress() for _ in range(THREADS)]
    segments = []

    def worker(k):
        def go():
            for run in range(RUNS):
                if k % 2:
                    for s in seeds:
                        members, info = grower.grow(s)
                        np.testing.assert_array_equal(members, lone[s][0])
                        assert info == lone[s][1]
                else:
                    segments.append(sarvel.segment_planar_regions(pts, params=params, chunking=CHUNKING,
                                                                  progress=own[k]))
        return go

    def statuses(p):
        for d in p.chunk_statuses():
            assert 0 <= d["chunk"] < chunks and d["attempts"] >= 0

    def cancel_some():
        if own[2].done() > 0:
            own[2].request_cancel()  # sarvel runs to the end and reports the request

    run_threads([worker(k) for k in range(THREADS)], [poller(own, statuses), cancel_some])
    assert len(segments) == (THREADS // 2) * RUNS
    for labels, info in segments:
        assert labels.shape == (len(pts),) and info["num_chunks"] == chunks
        assert info["num_unassigned"] == np.count_nonzero(labels == -1)
        assert info["num_regions_post_merge"] >= 2
