#!/usr/bin/env bash
# Idempotent set-up for the benchmarks: the peers go into a virtual
# environment of their own, `.venv-bench`, never into the package's
# dependencies. It holds the development requirements, the Python peers
# (open3d, jakteristics, scipy) and this project built from the work tree.
# Debian packages: libusb (open3d loads it), CloudCompare (run headless as an
# outside program) and the PCL headers for the small region-growing program
# in bench/native, which is built here too, beside the radius-search floor.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

source scripts/lib.sh
# A lock that no longer matches bench/requirements.txt (or the development
# requirements it takes in) stops the set-up before anything is installed.
check_lock_inputs bench/requirements.txt bench/requirements.lock .venv-bench
apt_ensure libusb-1.0-0 cloudcompare libpcl-dev libeigen3-dev libnanoflann-dev g++
venv=.venv-bench
# The development tools and the peers, at the versions and hashes of the
# benchmark's lock (bench/requirements.lock, refreshed by scripts/lock.sh).
install_locked "$venv" bench/requirements.lock

echo "[bench-setup] building the modules into $venv"
timed "[bench-setup] built the modules" build_modules "$venv/bin/python"

echo "[bench-setup] building the native peers"
cmake_bin="$root/$venv/bin/cmake"
native_peers() {
  "$cmake_bin" -S bench/native -B build/bench-native -G Ninja -DCMAKE_MAKE_PROGRAM="$root/$venv/bin/ninja" \
    -DCMAKE_BUILD_TYPE=Release -DCLOUDSEG_SOURCE_DIR="$root/src" >/dev/null &&
  "$cmake_bin" --build build/bench-native -j 4 >/dev/null
}
timed "[bench-setup] built the native peers" native_peers
echo "[bench-setup] ready: $venv, build/bench-native"
