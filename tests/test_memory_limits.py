"""Under an address-space limit (RLIMIT_AS, as batch schedulers set one), the
entry points that start threads give their result or raise MemoryError (or
say that no worker thread could start); they never end the process. Where
memory runs out moves with the core count, so each runs in a child process
at budgets from nothing to enough in small steps. Normal build only: the
sanitizer reserves far more address space than such limits leave."""

import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

pytestmark = pytest.mark.skipif(
    os.environ.get("CLOUDSEG_EXPECT_BUILD") == "sanitize" or "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer build needs more address space than the limits leave",
)

# The budget is counted from what the child uses once its cloud is made.
CHILD = r"""
import resource, sys
import numpy as np
import sarvel

entry, budget = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(0)
n = 200_000
pts = np.c_[rng.random((n, 2)) * 4.5, rng.normal(0, 2e-3, n)].astype(np.float32)
params = {"epsilon": 0.01 if entry == "segment_planar_regions" else 0.0005, "tau": 50}
with open("/proc/self/statm") as f:
    in_use = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (in_use + budget, in_use + budget))
try:
    if entry == "segment_planar_regions":
        sarvel.segment_planar_regions(pts, params=params)
    else:
        sarvel.SeededGrower(pts, params=params)  # estimates the normals on helper threads
    print("result")
except MemoryError:
    print("MemoryError")
except RuntimeError as e:
    print("RuntimeError", e)
"""

MB = 1_000_000
NO_THREAD = "RuntimeError could not start a chunk worker thread"


def run_child(entry, budget):
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1"}
    done = subprocess.run([sys.executable, "-c", CHILD, entry, str(budget)], capture_output=True, text=True,
                          timeout=600, env=env)
    lines = done.stdout.splitlines()
    return done.returncode, lines[-1] if lines else "", done.stderr[-300:]


@pytest.mark.parametrize("entry, step", [("segment_planar_regions", 4 * MB), ("seeded_grower", 4 * MB)])
def test_threaded_entry_points_end_normally_at_every_memory_limit(entry, step):
    budgets = list(range(0, 120 * MB + 1, step))
    with ThreadPoolExecutor(max_workers=4) as pool:
        outcomes = dict(zip(budgets, pool.map(lambda b: run_child(entry, b), budgets)))
    # Past the scan, doubling budgets until one is enough.
    budget = budgets[-1]
    while not any(out == "result" for _, out, _ in outcomes.values()) and budget < 8000 * MB:
        budget *= 2
        outcomes[budget] = run_child(entry, budget)
    for budget, (code, out, err) in outcomes.items():
        assert code == 0 and (out in ("result", "MemoryError") or out.startswith(NO_THREAD)), (budget, code, out, err)
    seen = [out for _, out, _ in outcomes.values()]
    assert "MemoryError" in seen and "result" in seen, seen
