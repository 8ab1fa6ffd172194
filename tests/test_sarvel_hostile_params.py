"""Non-finite and huge values under every numeric key of segment_planar_regions
(growth, chunk overlap and merge keys) and SeededGrower: each call ends, in a
fresh interpreter with a time limit, both where regions grow and where every
growth fails and only the failure-rate rule ends the attempts."""

import math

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
        # every seed returns and only the failure rate ends the attempts.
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
