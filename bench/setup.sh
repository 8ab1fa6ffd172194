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

apt_packages=(libusb-1.0-0 cloudcompare libpcl-dev libeigen3-dev libnanoflann-dev g++)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "[bench-setup] installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# CPython 3.12, found the way scripts/setup.sh finds it: python3.12 when it
# runs, else the newest 3.12 under pyenv.
find_python312() {
  if python3.12 -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1; then
    command -v python3.12
    return
  fi
  local root="${PYENV_ROOT:-$HOME/.pyenv}"
  local best
  best=$(ls -d "$root"/versions/3.12.* 2>/dev/null | grep -E '/3\.12\.[0-9]+$' | sort -V | tail -n 1 || true)
  if [ -n "$best" ] && "$best/bin/python3.12" -c 'pass' >/dev/null 2>&1; then
    echo "$best/bin/python3.12"
    return
  fi
  echo "no CPython 3.12 found (python3.12 or pyenv)" >&2
  return 1
}

venv=.venv-bench
if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
  py=$(find_python312)
  echo "[bench-setup] creating $venv with $py"
  rm -rf "$venv"
  "$py" -m venv "$venv"
fi

pip=("$venv/bin/python" -m pip install -q --disable-pip-version-check)
stamp="$venv/.peers-installed"
if [ ! -f "$stamp" ] || [ requirements-dev.txt -nt "$stamp" ] || [ bench/setup.sh -nt "$stamp" ]; then
  "${pip[@]}" --upgrade pip
  "${pip[@]}" -r requirements-dev.txt
  "${pip[@]}" open3d jakteristics scipy
  touch "$stamp"
fi

echo "[bench-setup] building the modules into $venv"
"${pip[@]}" --no-build-isolation --no-deps .

echo "[bench-setup] building the native peers"
cmake_bin="$root/$venv/bin/cmake"
"$cmake_bin" -S bench/native -B build/bench-native -G Ninja -DCMAKE_MAKE_PROGRAM="$root/$venv/bin/ninja" \
  -DCMAKE_BUILD_TYPE=Release -DCLOUDSEG_SOURCE_DIR="$root/src" >/dev/null
"$cmake_bin" --build build/bench-native -j 4 >/dev/null
echo "[bench-setup] ready: $venv, build/bench-native"
