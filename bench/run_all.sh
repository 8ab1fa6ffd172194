#!/usr/bin/env bash
# The benchmarks against peers: sets up .venv-bench (peers included), then
# runs every script whose module is built, and skips the others with a line
# saying so. Arguments are passed on to every script (for example --runs 5).
# Takes tens of minutes on 8 cores; never part of the test command.
set -uo pipefail
cd "$(dirname "$0")/.."
bash bench/setup.sh || exit 1
py=.venv-bench/bin/python

# NumPy's OpenBLAS runs its generic kernels when these are set; the SciPy
# peer paths are measured with the kernels it picks by itself.
unset OPENBLAS_CORETYPE OPENBLAS_L2_SIZE

status=0
run() {  # $1: script, $2: Python expression that must hold for it to run
  local script=$1 check=$2
  if ! "$py" -c "$check" >/dev/null 2>&1; then
    echo "[bench] skipping bench/$script: its module is not built yet ($check fails)"
    return
  fi
  echo
  "$py" "bench/$script" "${@:3}" || { echo "[bench] bench/$script failed"; status=1; }
}

run bench_tolmic.py "import tolmic; tolmic.segment_planes" "$@"
run bench_features.py "import features; features.compute_pcd_features" "$@"
run bench_subsampling.py "import subsampling; subsampling.spatial_subsample_mask" "$@"
run bench_sarvel.py "import sarvel; sarvel.segment_planar_regions" "$@"
run bench_quendle.py "import quendle; quendle.merge_planar_regions" "$@"
run bench_nonfinite.py "import sarvel, tolmic, quendle; sarvel.SeededGrower" "$@"
exit $status
