"""Watching and stopping a running segment_planes from another thread."""

import pathlib
import re
import sys
import threading
import time

import numpy as np
import pytest

import clouds
import tolmic
from isolated import run_isolated

F32 = np.float32
STAGE_FORMS = re.compile(
    r"Idle|Computing normals\.\.\.|Using provided normals\.\.\.|Searching plane [1-9][0-9]*\.\.\."
    r"|planes=[1-9][0-9]* \| remaining=(0|[1-9][0-9]*)|Done"
)


@pytest.fixture(scope="module")
def dense_patch():
    """Many neighbours per point: the normals stage takes a while."""
    return clouds.plane_patch(np.random.default_rng(3), 40000, noise=0.001)


DENSE_PARAMS = {"epsilon": 0.003, "max_iterations_per_plane": 100}


@pytest.fixture(scope="module")
def slow_search_scene():
    """Three patches in heavy clutter: each plane search runs its full
    iteration budget over a long active list. Provided normals."""
    rng = np.random.default_rng(4)
    patches = [clouds.plane_patch(rng, 15000, center=(3 * k, 0, 0), noise=0.002) for k in range(3)]
    clutter = rng.uniform(-1, 8, size=(120000, 3)).astype(F32)
    pts = np.concatenate(patches + [clutter])
    nrm = np.concatenate([np.tile(F32([0, 0, 1]), (45000, 1)), rng.normal(size=(120000, 3)).astype(F32)])
    return pts, nrm


SEARCH_PARAMS = {"epsilon": 0.01, "probability": 1e-6, "seed": 1}


def run_search(scene, progress=None):
    pts, nrm = scene
    return tolmic.segment_planes(pts, nrm, normal_mode="use_provided", params=SEARCH_PARAMS, progress=progress)


class Canceller(threading.Thread):
    """Polls the progress object and requests a cancel once `when` holds;
    use it as a context around the run."""

    def __init__(self, progress, when):
        super().__init__(daemon=True)
        self.progress, self.when = progress, when
        self.fired, self.stop = threading.Event(), threading.Event()

    def run(self):
        while not self.stop.is_set():
            if self.when(self.progress):
                self.progress.request_cancel()
                self.fired.set()
                return

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.join()


def check_stopped(progress, labels, info, full_labels):
    """The state a cancelled run leaves: the planes taken so far, and the
    progress object as the cancelling report left it."""
    n = len(labels)
    k = info["num_planes"]
    assert info["cancelled"] is True
    assert progress.cancelled() is True
    assert progress.planes_found() == k
    assert progress.total() == n
    stage = progress.stage()
    if stage == "Done":  # the run ended before sending another report
        assert progress.done() == n
        assert np.array_equal(labels, full_labels)
        return stage
    assert stage in (f"Searching plane {k + 1}...", f"planes={k} | remaining={info['num_unassigned']}")
    assert progress.done() == n - info["num_unassigned"]
    assert np.array_equal(labels, np.where(full_labels < k, full_labels, -1))
    assert sum(p["size"] for p in info["planes"]) == n - info["num_unassigned"]
    return stage


def test_cancel_before_the_call_is_cleared(rng):
    pts = clouds.plane_patch(rng, 500)
    p = tolmic.Progress()
    p.request_cancel()
    labels, info = tolmic.segment_planes(pts, progress=p)
    assert info["cancelled"] is False
    assert info["num_planes"] == 1
    assert (p.stage(), p.cancelled(), p.done(), p.total()) == ("Done", False, 500, 500)


def test_cancel_during_normals_stops_at_the_first_report(dense_patch):
    p = tolmic.Progress()
    with Canceller(p, lambda q: q.stage() == "Computing normals...") as canceller:
        labels, info = tolmic.segment_planes(dense_patch, params=DENSE_PARAMS, progress=p)
    assert canceller.fired.is_set()
    assert info["cancelled"] is True
    assert info["num_planes"] == 0 and info["planes"] == []
    assert info["num_unassigned"] == len(dense_patch) and np.all(labels == -1)
    assert p.stage() == "Searching plane 1..."
    assert (p.planes_found(), p.done(), p.current_best_support()) == (0, 0, 0)
    assert p.active_points_remaining() == len(dense_patch)


def test_cancel_during_a_later_search_keeps_the_planes_taken(slow_search_scene):
    full_labels, full = run_search(slow_search_scene)
    assert full["num_planes"] == 3

    p = tolmic.Progress()
    with Canceller(p, lambda q: q.planes_found() >= 1) as canceller:
        labels, info = run_search(slow_search_scene, p)
    assert canceller.fired.is_set()
    check_stopped(p, labels, info, full_labels)
    # Stopped in the second search, or at the report of plane 2.
    assert info["num_planes"] in (1, 2)
    assert info["planes"] == full["planes"][: info["num_planes"]]


def test_cancel_after_the_last_report_still_shows_in_the_result(rng):
    """A cancel that lands once the run has sent "Done" but before the
    result is built: every plane is there, and the result says cancelled."""
    pts = np.concatenate([clouds.plane_patch(rng, 4000), clouds.plane_patch(rng, 4000, center=(3, 0, 0))])
    full_labels, full = tolmic.segment_planes(pts)
    p = tolmic.Progress()
    spinning = threading.Event()

    def cancel_at_done():
        # Holds the interpreter lock while it spins, so the run cannot take
        # it back to build its result before the cancel is requested.
        spinning.set()
        while p.stage() != "Done":
            pass
        p.request_cancel()

    old = sys.getswitchinterval()
    sys.setswitchinterval(1.0)
    try:
        t = threading.Thread(target=cancel_at_done, daemon=True)
        t.start()
        spinning.wait()
        labels, info = tolmic.segment_planes(pts, progress=p)
        t.join()
    finally:
        sys.setswitchinterval(old)
    assert info["cancelled"] is True
    assert np.array_equal(labels, full_labels)
    assert info["planes"] == full["planes"]
    assert (p.stage(), p.done(), p.total(), p.cancelled()) == ("Done", len(pts), len(pts), True)


def test_polling_sees_a_consistent_run(slow_search_scene):
    pts, _ = slow_search_scene
    p = tolmic.Progress()
    seen = []
    stop = threading.Event()

    def poll():
        while not stop.is_set():
            seen.append((p.stage(), p.planes_found(), p.done(), p.total()))
            time.sleep(0.001)

    poller = threading.Thread(target=poll, daemon=True)
    poller.start()
    labels, info = run_search(slow_search_scene, p)
    stop.set()
    poller.join()
    assert info["cancelled"] is False
    assert len(seen) > 10
    stages = [s[0] for s in seen]
    assert all(STAGE_FORMS.fullmatch(s) for s in stages)
    assert any(s.startswith("Searching plane ") for s in stages)
    planes = [s[1] for s in seen]
    done = [s[2] for s in seen]
    assert planes == sorted(planes) and done == sorted(done)
    assert max(planes) <= info["num_planes"]
    # The fresh object's total, then the run's own.
    assert all(s[3] in (0, len(pts)) for s in seen)


# Clouds on which (nearly) every sample is degenerate, so the search sends no
# report; the third takes one plane first and then searches the copies.
DEGENERATE_SCENES = {
    "identical": "np.zeros((300, 3), F32)",
    "collinear": "np.c_[np.linspace(0, 1, 300), np.zeros(300), np.zeros(300)].astype(F32)",
    "plane_then_copies": "np.concatenate([clouds.grid_plane(0.02, 20, 15), np.tile(F32([0, 0, 5]), (300, 1))])",
}


@pytest.mark.parametrize("scene,planes", [("identical", 0), ("collinear", 0), ("plane_then_copies", 1)])
def test_cancel_stops_a_run_of_rejected_samples(scene, planes):
    # With an unbounded iteration budget only the cancel flag can end the
    # search; it is read between samples, without a report.
    out = run_isolated(f"""
        import sys, threading, time
        import numpy as np
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        import clouds, tolmic
        F32 = np.float32
        pts = {DEGENERATE_SCENES[scene]}
        nrm = np.tile(F32([0, 0, 1]), (len(pts), 1))
        p, box = tolmic.Progress(), {{}}
        run = lambda: box.update(r=tolmic.segment_planes(pts, nrm, normal_mode="use_provided",
                                                         params={{"max_iterations_per_plane": 2**63}}, progress=p))
        t = threading.Thread(target=run, daemon=True)
        t.start()
        while p.planes_found() < {planes} or not p.stage().startswith(("Searching", "planes=")):
            time.sleep(0.01)
        time.sleep(0.3)
        p.request_cancel()
        t.join(20)
        if t.is_alive():
            print("RUNNING")
            sys.stdout.flush()
            import os; os._exit(0)
        labels, info = box["r"]
        print("RESULT", info["cancelled"], info["num_planes"], int((labels >= 0).sum()))
    """, timeout=60)
    last = out.strip().splitlines()[-1]
    assert last == f"RESULT True {planes} {300 * planes}"
