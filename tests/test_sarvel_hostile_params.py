"""Non-finite and huge values under every numeric key of segment_planar_regions
(growth, chunk overlap and merge keys) and SeededGrower: each call ends, in a
fresh interpreter with a time limit, both where regions grow and where every
growth fails, so that only the failure-rate rule or the end of all change
ends the attempts."""

import math
import os

import pytest

from isolated import run_isolated

FLOAT_KEYS = [
    ("params", k) for k in (
        "epsilon", "refit_multiplier", "epsilon_multiplier", "epsilon_multiplier_average", "search_radius_approx",
        "alpha_deg", "confidence", "max_dist_from_cent", "seed_planarity_min", "seed_scattering_max",
        "failrate_threshold")
] + [("chunking", "overlap_factor"), ("merge", "angle_deg"), ("merge", "distance_factor")]
SIZE_KEYS = [("params", k) for k in ("tau", "first_refit", "seed_min_neighbors", "failrate_window")]

CASES = [(d, k, v) for d, k in FLOAT_KEYS for v in (math.nan, math.inf, -math.inf, 1e30)]
CASES += [(d, k, v) for d, k in SIZE_KEYS for v in (2**63, 2**64 - 1)]


@pytest.mark.parametrize("where,key,value", CASES, ids=[f"{k}={v!r}" for _, k, v in CASES])
def test_hostile_value_ends(where, key, value):
    literal = f"float({str(value)!r})" if isinstance(value, float) else repr(value)
    out = run_isolated(f"""
        import numpy as np
        import sarvel
        rng = np.random.default_rng(0)
        floor = np.c_[rng.uniform(0, 1, (300, 2)), rng.normal(0, 1e-4, 300)]
        wall = np.c_[rng.normal(1, 1e-4, 300), rng.uniform(0, 1, (300, 2))]
        pts = np.concatenate([floor, wall]).astype(np.float32)
        dicts = {{"params": {{"epsilon": 0.1, "tau": 20}}, "chunking": {{"mode": "explicit", "chunk_x": 2}},
                 "merge": {{}}}}
        dicts[{where!r}][{key!r}] = {literal}
        # Regions grow; then no growth gets past its seed nor reaches tau, so
        # every seed returns and the attempts end by the failure rate or once
        # every seed has failed.
        for failing in ({{}}, {{"tau": 2**40, "alpha_deg": 0.0, "enable_seed_gating": False}}):
            p = {{**dicts["params"], **{{k: v for k, v in failing.items() if k != {key!r}}}}}
            labels, info = sarvel.segment_planar_regions(pts, params=p, chunking=dicts["chunking"],
                                                         merge=dicts["merge"])
            assert labels.shape == (600,) and info["num_chunks"] == 2
        if {where!r} == "params":
            sarvel.SeededGrower(pts, params=dicts["params"]).grow(0)
        print("ENDED")
    """, timeout=120)
    assert out.strip().splitlines()[-1] == "ENDED"


# Every growth fails and keeps nothing, so nothing can change once each seed
# has failed: a 3000-point plane with tau above its size (no growth is
# tried), and a line of 1000 points, gate off, whose growths keep no region.
# With the largest windows a chunk then records the rest of its window's
# failures at once, after some n log n draws, instead of running through
# them, and reports exactly one window of attempts (as many as int64 holds).
HUGE_WINDOW_SCENES = {
    "plane": (
        "pts = np.c_[np.random.default_rng(0).uniform(-0.5, 0.5, (3000, 2)), np.zeros(3000)].astype(np.float32)\n"
        "kwargs = dict(params={'epsilon': 0.002, 'tau': 5000})\n"),
    "line": (
        "pts = np.zeros((1000, 3), np.float32)\n"
        "pts[:, 0] = 0.05 * np.arange(1000)\n"
        "kwargs = dict(normals=np.tile(np.float32([0, 0, 1]), (1000, 1)), normal_mode='use_provided',\n"
        "              params={'epsilon': 0.01, 'enable_seed_gating': False, 'first_refit': 10**9})\n"),
}

HUGE_WINDOW_RUN = """
kwargs["params"].update(failrate_window=WINDOW, global_reassign_enabled=False)
progress = sarvel.Progress()
labels, info = sarvel.segment_planar_regions(pts, progress=progress, **kwargs)
(status,) = progress.chunk_statuses()
n = len(pts)
assert (labels == -1).all() and info["num_unassigned"] == n, info
assert status["phase"] == 2 and status["regions"] == 0 and status["fail_rate"] == 1.0, status
assert status["attempts"] == min(WINDOW, 2**63 - 1) and 0 < status["remaining"] <= n, status
print("ENDED")
"""

# The line takes about 1.5 s on the normal build and 5 s on the sanitizer
# build of an idle 2-core machine; the limits leave room for a loaded one.
HUGE_WINDOW_SECONDS = 120 if os.environ.get("CLOUDSEG_EXPECT_BUILD") == "sanitize" else 30


@pytest.mark.parametrize("window", [2**62, 2**63, 2**64 - 1])
@pytest.mark.parametrize("scene", HUGE_WINDOW_SCENES)
def test_huge_window_ends_once_no_attempt_can_change_anything(scene, window):
    code = "import numpy as np\nimport sarvel\n" + HUGE_WINDOW_SCENES[scene] + HUGE_WINDOW_RUN
    out = run_isolated(code.replace("WINDOW", str(window)), timeout=HUGE_WINDOW_SECONDS)
    assert out.strip().splitlines()[-1] == "ENDED"
