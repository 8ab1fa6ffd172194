"""sarvel.segment_planar_regions: stage lines, info dictionary, settings,
chunking and reconciliation, progress reporting and error handling."""

import re
import threading
import time

import numpy as np
import pytest

import clouds
import sarvel
from lock_check import ticks_during

KEYS = ["num_points", "num_chunks", "num_regions_pre_merge", "num_regions_post_merge", "num_unassigned",
        "elapsed_seconds", "cancelled"]
STATUS_KEYS = ["chunk", "attempts", "regions", "remaining", "fail_rate", "fail_threshold", "phase"]
STAGE1 = "[sarvel] Stage 1/6: normals will be computed inside chunk workers..."


def lines(capfd):
    return capfd.readouterr().out.splitlines()


def stage3_counts(out):
    return sorted(int(m.group(1)) for m in (re.match(r"\[sarvel\] Stage 3/6: segmented chunks (\d+)/", s)
                                            for s in out) if m)


PER_FACE = 6000


@pytest.fixture(scope="module")
def box():
    """A 2 m box, 6000 points per face, and the face of every point."""
    return clouds.box_faces(np.random.default_rng(3), PER_FACE, size=(2.0, 2.0, 2.0))


def assert_one_region_per_face(pts, face, labels):
    """Each face is one region: its dominant label holds most of it, no other
    label a sizeable part, and every inner tile of a 6 x 6 division of the
    face (chunk borders cross them) is the dominant label's. The rim goes
    partly to the neighbouring faces, within the plane-distance tolerance."""
    dominant = []
    for f in range(6):
        own = face == f
        values, counts = np.unique(labels[own], return_counts=True)
        order = np.argsort(-counts)
        assert counts[order[0]] >= 0.85 * own.sum(), (f, values, counts)
        assert len(counts) == 1 or counts[order[1]] <= 0.05 * own.sum(), (f, values, counts)
        label = values[order[0]]
        dominant.append(label)
        p = pts[own]
        u, v = [a for a in range(3) if np.ptp(p[:, a]) > 1.0]
        tiles = np.minimum(((p[:, [u, v]] + 1.0) / (2.0 / 6)).astype(int), 5)
        for i in range(1, 5):
            for j in range(1, 5):
                in_tile = (tiles[:, 0] == i) & (tiles[:, 1] == j)
                assert np.mean(labels[own][in_tile] == label) >= 0.95, (f, i, j)
    assert len(set(dominant)) == 6


def test_registered_last_with_its_signature():
    names = [n for n in vars(sarvel) if not n.startswith("__")]
    assert names == ["_SarvelProgress", "Progress", "SeededGrower", "estimate_parameters", "segment_planar_regions"]
    doc = sarvel.segment_planar_regions.__doc__
    assert ("normals: object = None, *, normal_mode: str = 'compute', params: dict = {}, chunking: dict = {}, "
            "merge: dict = {}, progress: sarvel._SarvelProgress") in doc
    assert doc.rstrip().endswith("= None) -> tuple")


def test_empty_cloud(capfd):
    p = sarvel.Progress()
    labels, info = sarvel.segment_planar_regions(np.zeros((0, 3), np.float32), progress=p)
    assert labels.dtype == np.int32 and labels.shape == (0,)
    assert list(info) == KEYS
    assert {k: info[k] for k in KEYS[:5]} == {"num_points": 0, "num_chunks": 1, "num_regions_pre_merge": 0,
                                              "num_regions_post_merge": 0, "num_unassigned": 0}
    assert isinstance(info["elapsed_seconds"], float) and info["cancelled"] is False
    assert (p.done(), p.total()) == (5, 5)
    assert p.chunk_statuses() == [{"chunk": 0, "attempts": 0, "regions": 0, "remaining": 0, "fail_rate": 0.0,
                                   "fail_threshold": pytest.approx(0.9), "phase": 2}]
    out = lines(capfd)
    assert out[:6] == [
        STAGE1,
        "[sarvel] Stage 2/6: chunking prepared with 0 chunk(s)",
        "[sarvel] Stage 3/6: segmented chunks 1/1",
        "[sarvel] Stage 4/6: reconciliation enabled",
        "[sarvel] Stage 5/6: global leftover reassignment enabled",
        f"[sarvel] Stage 6/6: done in {info['elapsed_seconds']:g}s",
    ]
    assert len(out) == 6


def test_box_faces_one_region_each_in_one_chunk(box, capfd):
    pts, face = box
    labels, info = sarvel.segment_planar_regions(pts)
    assert info["num_points"] == len(pts) and info["num_chunks"] == 1
    assert info["num_unassigned"] == 0 and labels.min() >= 0
    assert_one_region_per_face(pts, face, labels)
    out = lines(capfd)
    assert out[0] == STAGE1 and out[1] == "[sarvel] Stage 2/6: chunking prepared with 1 chunk(s)"


@pytest.mark.parametrize("chunking", [
    {"mode": "explicit", "chunk_x": 2, "chunk_y": 2, "chunk_z": 2},
    {"mode": "explicit", "chunk_x": 3, "chunk_y": 2},
    {"target_points_per_chunk": PER_FACE},
])
def test_reconciliation_joins_faces_across_chunks(box, chunking):
    pts, face = box
    labels, info = sarvel.segment_planar_regions(pts, chunking=chunking)
    assert info["num_chunks"] >= 4
    assert info["num_regions_pre_merge"] > info["num_regions_post_merge"]
    assert info["num_unassigned"] == 0 and labels.min() >= 0
    assert_one_region_per_face(pts, face, labels)


@pytest.mark.parametrize("target, chunks", [(None, 1), (9000, 2), (6000, 4), (2250, 8)])
def test_automatic_grid_over_a_cube(rng, target, chunks):
    # 18,000 points filling a cube: every cell of the grid holds points.
    pts = rng.uniform(0, 1, (18000, 3)).astype(np.float32)
    chunking = {} if target is None else {"target_points_per_chunk": target}
    params = {"failrate_window": 8, "failrate_threshold": 0.5}
    _, info = sarvel.segment_planar_regions(pts, params=params, chunking=chunking)
    assert info["num_chunks"] == chunks


def line_cloud(n=200, spacing=1.0):
    return np.float32([[spacing * i, 0, 0] for i in range(n)])


# Isolated points: every seed is rejected at once, which keeps these runs short.
SPARSE = {"failrate_window": 8}


@pytest.mark.parametrize("chunking, chunks, suffix", [
    ({"mode": "explicit", "chunk_x": 3}, 3, ""),
    ({"mode": "Explicit", "chunk_x": 3}, 1, ""),
    ({"mode": "auto", "chunk_x": 3}, 1, ""),
    ({"enabled": False, "mode": "explicit", "chunk_x": 3}, 1, " (chunking disabled)"),
    ({"mode": "explicit", "chunk_x": 0, "chunk_y": 0}, 1, ""),
])
def test_chunking_settings(capfd, chunking, chunks, suffix):
    _, info = sarvel.segment_planar_regions(line_cloud(), params=SPARSE, chunking=chunking)
    assert info["num_chunks"] == chunks
    assert f"[sarvel] Stage 2/6: chunking prepared with {chunks} chunk(s){suffix}" in lines(capfd)


@pytest.mark.parametrize("n", [4, 25])
def test_stage3_lines_for_selected_chunks(capfd, n):
    _, info = sarvel.segment_planar_regions(line_cloud(), params=SPARSE,
                                            chunking={"mode": "explicit", "chunk_x": n})
    assert info["num_chunks"] == n
    expect = [1, 2, 3, 4] if n == 4 else [1] + list(range(2, 25, 2)) + [25]
    assert stage3_counts(lines(capfd)) == expect


def test_merge_disabled_keeps_the_pre_merge_count(box, capfd):
    pts, _ = box
    chunking = {"mode": "explicit", "chunk_x": 2, "chunk_y": 2}
    _, info = sarvel.segment_planar_regions(pts, chunking=chunking, merge={"enabled": False})
    assert info["num_regions_post_merge"] == info["num_regions_pre_merge"]
    assert "[sarvel] Stage 4/6: reconciliation disabled" in lines(capfd)


@pytest.mark.parametrize("params, enabled", [
    ({}, True),
    ({"global_reassign_enabled": False}, False),
    ({"refine_unassigned": False}, False),
    ({"refine_unassigned": False, "global_reassign_enabled": True}, True),
    ({"refine_unassigned": True, "global_reassign_enabled": False}, False),
])
def test_global_reassignment_switch(capfd, params, enabled):
    # Points too far apart to grow anything: only the global step labels them.
    _, info = sarvel.segment_planar_regions(line_cloud(50), params={**SPARSE, **params})
    assert f"[sarvel] Stage 5/6: global leftover reassignment {'enabled' if enabled else 'disabled'}" in lines(capfd)
    assert info["num_unassigned"] == (0 if enabled else 50)


def test_global_reassignment_labels_every_point(rng):
    pts, _ = clouds.box_faces(rng, 1500, noise=0.004)
    noise = rng.uniform(-1, 1, (300, 3)).astype(np.float32)
    labels, info = sarvel.segment_planar_regions(np.vstack([pts, noise]))
    assert info["num_unassigned"] == 0 and labels.min() >= 0
    # Leftover labels may lie beyond the regions.
    assert labels.max() >= info["num_regions_post_merge"] - 1


def test_use_provided_without_normals_fails_after_the_stage1_line(capfd):
    with pytest.raises(RuntimeError, match="^normal_mode='use_provided' requires normals$"):
        sarvel.segment_planar_regions(line_cloud(5), normal_mode="use_provided")
    assert lines(capfd) == ["[sarvel] Stage 1/6: using provided normals..."]


def test_provided_normals_are_used(box, capfd):
    pts, face = box
    normals = np.eye(3, dtype=np.float32)[[2, 2, 0, 0, 1, 1]][face]
    labels, info = sarvel.segment_planar_regions(pts, normals, normal_mode="use_existing",
                                                 chunking={"mode": "explicit", "chunk_x": 2})
    assert lines(capfd)[0] == "[sarvel] Stage 1/6: using provided normals..."
    assert_one_region_per_face(pts, face, labels)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"normal_mode": "Compute"}, RuntimeError, r"^normal_mode must be 'compute' or 'use_provided'$"),
    ({"normal_mode": ""}, RuntimeError, r"^normal_mode must be 'compute' or 'use_provided'$"),
    ({"normal_mode": "nope", "params": {"tau": "x"}}, RuntimeError, r"^Unable to cast Python instance of type"),
    ({"chunking": {"mode": 3}}, RuntimeError, r"^Unable to cast Python instance of type <class 'int'>"),
    ({"chunking": {"overlap_factor": "x"}, "merge": {"angle_deg": []}}, RuntimeError, r"<class 'str'>"),
    ({"merge": {"distance_factor": "x"}, "params": {"local_reassign_enabled": []}}, RuntimeError, r"<class 'str'>"),
    ({"params": {"global_reassign_enabled": "x"}}, RuntimeError, r"<class 'str'>"),
    ({"params": {"refine_unassigned": "x"}}, RuntimeError, r"<class 'str'>"),
    ({"normals": np.zeros((5, 2)), "normal_mode": "use_provided"}, RuntimeError,
     r"^normals must be a \(N,3\) float array$"),
    ({"normals": np.zeros((4, 3)), "normal_mode": "use_provided"}, RuntimeError,
     r"^normals must have the same number of rows as coords$"),
    ({"params": None}, TypeError, None),
    ({"merge": []}, TypeError, None),
    ({"progress": object()}, TypeError, None),
    ({"normal_mode": 1}, TypeError, None),
])
def test_input_errors(capfd, kwargs, error, message):
    kwargs = dict(kwargs)
    normals = kwargs.pop("normals", None)
    with pytest.raises(error, match=message):
        sarvel.segment_planar_regions(line_cloud(5), normals, **kwargs)
    out = lines(capfd)
    assert not any("Stage 2/6" in s for s in out)
    if error is TypeError or "normal_mode" not in kwargs or kwargs["normal_mode"] != "use_provided":
        assert out == []


def test_argument_forms():
    with pytest.raises(TypeError):
        sarvel.segment_planar_regions(line_cloud(5), None, "compute")
    with pytest.raises(RuntimeError, match=r"^coords must be a \(N,3\) float array$"):
        sarvel.segment_planar_regions(np.zeros((5, 2), np.float32), normal_mode="bad")
    labels, info = sarvel.segment_planar_regions(line_cloud(5).tolist(), "ignored", normal_mode=b"compute",
                                                 params={**SPARSE}, progress=None)
    assert labels.shape == (5,) and info["cancelled"] is False


def test_growth_parameters_reach_the_workers(capfd):
    # The stored failrate_threshold shows in the statistics, the clamped
    # window in the attempt count: each isolated seed is rejected at once,
    # so the chunk stops after exactly one window of attempts.
    p = sarvel.Progress()
    for params, attempts, threshold in [({"failrate_window": 4, "failrate_threshold": 1.0}, 8, 0.999),
                                        ({"failrate_window": 20, "failrate_threshold": 0.2}, 20, 0.5)]:
        sarvel.segment_planar_regions(line_cloud(100), params=params, progress=p)
        (status,) = p.chunk_statuses()
        assert status["attempts"] == attempts
        assert status["fail_threshold"] == pytest.approx(threshold, abs=1e-7)
        assert status["fail_rate"] == 1.0 and status["regions"] == 0
        assert status["remaining"] == 100 - attempts
    # Verbose: one line per grown attempt (no gating, so every seed grows).
    capfd.readouterr()
    sarvel.segment_planar_regions(line_cloud(100), params={"verbose": True, "enable_seed_gating": False,
                                                           "failrate_window": 8})
    attempt_lines = [s for s in lines(capfd) if s.startswith("Region attempts: ")]
    assert len(attempt_lines) == 8
    assert attempt_lines[-1] == "Region attempts: failed=8\trolling_fail_rate=1/0.9\tregions=0\tremaining=100"
    assert attempt_lines[0] == "Region attempts: failed=1\trolling_fail_rate=1/0.9\tregions=0\tremaining=100"


def test_a_window_beyond_65536_is_taken_as_given():
    # 100,010 isolated points: each seed is rejected at once, so a window of
    # 100,000 stops the chunk after exactly that many attempts.
    pts = line_cloud(100_010)
    p = sarvel.Progress()
    sarvel.segment_planar_regions(pts, params={"failrate_window": 100_000, "global_reassign_enabled": False},
                                  chunking={"enabled": False}, progress=p)
    (status,) = p.chunk_statuses()
    assert status["attempts"] == 100_000 and status["remaining"] == 10 and status["fail_rate"] == 1.0


@pytest.mark.parametrize("window", [8, 64, 200])
def test_seeds_that_cannot_reach_tau_stop_after_exactly_one_window(window, capfd):
    # 12 points on a 2 cm grid, fewer than tau: the seeds that pass the gate
    # grow no region, so every attempt fails and the chunk stops after
    # exactly one window of them, at rate 1, whatever it skips.
    grid = np.stack(np.meshgrid(np.arange(3), np.arange(4)), -1).reshape(-1, 2) * 0.02
    pts = np.c_[grid, np.zeros(12)].astype(np.float32)
    p = sarvel.Progress()
    params = {"seed_min_neighbors": 3, "failrate_window": window, "global_reassign_enabled": False}
    labels, _ = sarvel.segment_planar_regions(pts, params=params, progress=p)
    (status,) = p.chunk_statuses()
    assert (labels == -1).all()
    assert status["attempts"] == window and status["fail_rate"] == 1.0 and status["regions"] == 0, status
    assert 0 < status["remaining"] <= 12 and status["phase"] == 2
    # Verbose: a line for every attempt but those the gate rejected (each
    # takes its seed out for good), in order.
    capfd.readouterr()
    sarvel.segment_planar_regions(pts, params={**params, "verbose": True}, progress=p)
    (status,) = p.chunk_statuses()
    attempt_lines = [s for s in lines(capfd) if s.startswith("Region attempts: ")]
    parsed = [re.fullmatch(r"Region attempts: failed=(\d+)\trolling_fail_rate=1/0.9\tregions=0\tremaining=(\d+)", s)
              for s in attempt_lines]
    assert all(parsed), attempt_lines
    failed = [int(m.group(1)) for m in parsed]
    assert status["attempts"] == window
    assert len(failed) == window - (12 - status["remaining"])
    assert failed == sorted(set(failed)) and failed[-1] <= window
    assert int(parsed[-1].group(2)) >= status["remaining"]


def test_progress_after_a_run(box):
    pts, _ = box
    p = sarvel.Progress()
    p.request_cancel()  # cleared by the run's reset
    _, info = sarvel.segment_planar_regions(pts, chunking={"mode": "explicit", "chunk_x": 3}, progress=p)
    n = info["num_chunks"]
    assert info["cancelled"] is False and not p.cancelled()
    assert p.done() == p.total() == n + 4
    statuses = p.chunk_statuses()
    assert [s["chunk"] for s in statuses] == list(range(n))
    for s in statuses:
        assert list(s) == STATUS_KEYS and s["phase"] == 2 and s["attempts"] > 0
        assert s["fail_threshold"] == pytest.approx(0.9)
        assert all(type(s[k]) is int for k in ("chunk", "attempts", "regions", "remaining", "phase"))


def test_polling_thread_sees_progress_and_is_never_blocked(rng):
    pts, _ = clouds.box_faces(rng, 12000, size=(2.0, 2.0, 2.0), noise=0.003)
    p = sarvel.Progress()
    result, seen, slowest = {}, [], [0.0]

    def run():
        result["r"] = sarvel.segment_planar_regions(pts, chunking={"target_points_per_chunk": 9000}, progress=p)

    worker = threading.Thread(target=run)
    worker.start()
    while worker.is_alive():
        t0 = time.perf_counter()
        snapshot = (p.done(), p.total(), p.chunk_statuses())
        slowest[0] = max(slowest[0], time.perf_counter() - t0)
        seen.append(snapshot)
        time.sleep(0.002)
    worker.join()
    _, info = result["r"]
    n = info["num_chunks"]
    assert n == 8
    assert p.done() == p.total() == n + 4
    # Polls ran during the run and saw it under way.
    running = [s for s in seen if s[1] == n + 4 and s[0] < n + 4]
    assert running, seen[:3]
    assert any(len(s[2]) == n and any(c["phase"] < 2 for c in s[2]) for s in running)
    assert slowest[0] < 0.5


def test_cancel_during_the_run_is_only_reported(rng):
    pts, face = clouds.box_faces(rng, 4000, size=(2.0, 2.0, 2.0))
    p = sarvel.Progress()
    result = {}
    worker = threading.Thread(target=lambda: result.update(
        r=sarvel.segment_planar_regions(pts, chunking={"target_points_per_chunk": 6000}, progress=p)))
    worker.start()
    # Wait until the run has reset the object and sized its chunk slots: the
    # reset stores the total before it clears the cancel flag, so a cancel
    # sent as soon as the total shows could still be cleared.
    sized = False
    while worker.is_alive() and not sized:
        sized = bool(p.chunk_statuses())
        time.sleep(0.001)
    p.request_cancel()
    worker.join()
    labels, info = result["r"]
    if not sized:
        pytest.skip("the run ended before its reset was seen")
    assert info["cancelled"] is True
    assert p.done() == p.total() == info["num_chunks"] + 4
    assert info["num_unassigned"] == 0
    assert np.unique(labels[face == 0], return_counts=True)[1].max() >= 0.9 * 4000


def test_interpreter_lock_is_released(rng):
    pts, _ = clouds.box_faces(rng, 6000)
    inside, seconds, _ = ticks_during(lambda: sarvel.segment_planar_regions(pts))
    assert seconds > 0.05
    assert inside >= 3


@pytest.mark.parametrize("chunking, message", [
    ({"mode": "explicit", "chunk_x": 2**32, "chunk_y": 2**32}, "does not fit in 64 bits"),
    ({"mode": "explicit", "chunk_x": 2**63, "chunk_z": 3}, "does not fit in 64 bits"),
    ({"mode": "explicit", "chunk_x": 2**40}, "chunk grid too large"),
])
def test_oversized_chunk_grids_raise(capfd, chunking, message):
    with pytest.raises(RuntimeError, match=message):
        sarvel.segment_planar_regions(line_cloud(10, 0.1), chunking=chunking)
    assert not any("Stage 2/6" in s for s in lines(capfd))


def test_non_finite_coordinates_do_not_crash(rng):
    pts, _ = clouds.box_faces(rng, 800)
    bad = np.float32([[np.nan, 0, 0], [np.inf, 1, 1], [-np.inf, np.nan, 2], [0, 0, np.inf]])
    cloud = np.vstack([pts, bad])
    for chunking in ({}, {"mode": "explicit", "chunk_x": 2, "chunk_y": 2}, {"target_points_per_chunk": 1000}):
        labels, info = sarvel.segment_planar_regions(cloud, chunking=chunking)
        assert labels.shape == (len(cloud),) and info["num_points"] == len(cloud)


def with_non_finite_rows(pts, per_point):
    """`pts` with `per_point` rows of NaN or infinite coordinates before each
    point; returns the cloud and the mask of its finite rows."""
    bad = np.float32([[np.nan, 0, 0], [np.inf, 1, 1], [-np.inf, np.nan, 2], [0, 0, -np.inf]])
    rows = len(pts) * (per_point + 1)
    finite = np.zeros(rows, bool)
    finite[per_point::per_point + 1] = True
    cloud = bad[np.arange(rows) % len(bad)]
    cloud[finite] = pts
    return cloud, finite


@pytest.mark.parametrize("target", [1000, 3000])
def test_many_non_finite_rows_leave_the_automatic_grid_of_the_finite_rows(rng, capfd, target):
    # 4800 finite points among 9600 non-finite rows: the chunk count is that
    # of the finite points alone, and the non-finite rows stay unassigned.
    pts, _ = clouds.box_faces(rng, 800)
    cloud, finite = with_non_finite_rows(pts, 2)
    params = {"global_reassign_enabled": False}
    chunking = {"target_points_per_chunk": target}
    _, ref = sarvel.segment_planar_regions(pts, params=params, chunking=chunking)
    capfd.readouterr()
    labels, info = sarvel.segment_planar_regions(cloud, params=params, chunking=chunking)
    assert ref["num_chunks"] > 1 and info["num_chunks"] == ref["num_chunks"]
    assert f"[sarvel] Stage 2/6: chunking prepared with {ref['num_chunks']} chunk(s)" in lines(capfd)
    assert (labels[~finite] == -1).all()
    assert info["num_unassigned"] == np.count_nonzero(labels == -1) >= np.count_nonzero(~finite)


def test_a_cloud_of_non_finite_rows_only_runs_one_empty_chunk(capfd):
    cloud = np.float32([[np.nan, 0, 0], [np.inf, 1, 1], [-np.inf, np.nan, 2]] * 100)
    labels, info = sarvel.segment_planar_regions(cloud, params={"global_reassign_enabled": False},
                                                 chunking={"mode": "explicit", "chunk_x": 4})
    assert "[sarvel] Stage 2/6: chunking prepared with 0 chunk(s)" in lines(capfd)
    assert info["num_chunks"] == 1 and info["num_regions_pre_merge"] == 0
    assert (labels == -1).all() and info["num_unassigned"] == 300
