#!/usr/bin/env bash
# Larger robustness run, not part of the test command: many more hypothesis
# examples, drawn anew on every run, more runs per thread in the concurrency
# tests and more calls in the leak test, on the normal build (and on the
# sanitizer build with --sanitize), each first built from the sources as they
# are; only what changed is compiled again. Extra arguments go to pytest.
#   CLOUDSEG_FUZZ_SCALE  multiplies every hypothesis example count (default 25)
#   CLOUDSEG_STRESS_RUNS runs per thread in tests/test_concurrency.py (default 40)
#   CLOUDSEG_LEAK_CALLS  calls per batch in tests/test_leaks.py (default 2000)
# Recorded on an 8-core machine: the default run took 6 min 46 s (30,375
# passing hypothesis cases, 6 threads x 40 runs per module, 12,000 calls per
# leak entry with 0 KiB growth after warm-up); --sanitize with
# CLOUDSEG_FUZZ_SCALE=10 CLOUDSEG_STRESS_RUNS=15 took 4 min 30 s with no report.
# With nothing changed since the last build, the build step took 2 s on the
# normal build and 3 s on the sanitizer build (8 cores); one changed binding
# file, 15 s.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
py="$root/.venv/bin/python"
source scripts/lib.sh

# --sanitize, wherever it stands; every other argument goes to pytest.
sanitize=0
pytest_args=()
for arg in "$@"; do
  if [ "$arg" = "--sanitize" ]; then
    sanitize=1
  else
    pytest_args+=("$arg")
  fi
done

# The set-up runs, building the modules too, when the environment is not
# ready (none, one of another lock or changed since, or a lock that no
# longer matches its input). Otherwise the build that the run tests is
# brought up to date: the normal one by the set-up's build step, the
# sanitizer one by the test command's.
if ! env_ready .venv requirements-dev.txt requirements-dev.lock; then
  bash scripts/setup.sh
elif [ "$sanitize" -eq 0 ]; then
  echo "[stress] building the modules"
  build_modules "$py"
fi
asan_site="$root/build/asan-site"
if [ "$sanitize" -eq 1 ]; then
  echo "[stress] building the sanitizer build"
  build_sanitized "$py" "$asan_site"
fi
print_versions "$py"

export CLOUDSEG_FUZZ_SCALE="${CLOUDSEG_FUZZ_SCALE:-25}"
export CLOUDSEG_STRESS_RUNS="${CLOUDSEG_STRESS_RUNS:-40}"
export CLOUDSEG_LEAK_CALLS="${CLOUDSEG_LEAK_CALLS:-2000}"
export CLOUDSEG_LEAK_REPORT=1
export CLOUDSEG_FRESH_EXAMPLES=1  # the test command replays the same examples; this run draws new ones
tests=(tests/test_robustness_*.py tests/test_concurrency.py tests/test_leaks.py)
args=(-q -p no:cacheprovider --timeout=3600 --hypothesis-show-statistics "${tests[@]}" "${pytest_args[@]}")

if [ "$sanitize" -eq 0 ]; then
  echo "== stress run, normal build (examples x$CLOUDSEG_FUZZ_SCALE, $CLOUDSEG_STRESS_RUNS runs per thread)"
  CLOUDSEG_EXPECT_BUILD=normal "$py" -m pytest "${args[@]}"
else
  echo "== stress run, sanitizer build (examples x$CLOUDSEG_FUZZ_SCALE, $CLOUDSEG_STRESS_RUNS runs per thread)"
  libasan=$(g++ -print-file-name=libasan.so)
  libubsan=$(g++ -print-file-name=libubsan.so)
  LD_PRELOAD="$libasan $libubsan" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  PYTHONPATH="$asan_site" CLOUDSEG_EXPECT_BUILD=sanitize \
    "$py" -m pytest "${args[@]}"
fi
