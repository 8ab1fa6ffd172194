#!/usr/bin/env bash
# Sets everything up, then runs the whole test suite twice: on the normal
# build and on an AddressSanitizer + UndefinedBehaviorSanitizer build.
# Native (GoogleTest) tests run in both configurations as well.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/lib.sh

root=$(pwd)
py="$root/.venv/bin/python"
print_versions "$py"
pybind11_dir=$("$py" -c 'import pybind11; print(pybind11.get_cmake_dir())')
cmake_bin="$root/.venv/bin/cmake"
jobs=$(nproc 2>/dev/null || echo 2)

native_tests() {  # $1: build dir, $2: ON/OFF sanitizers
  "$cmake_bin" -S . -B "$1" -G Ninja -DCMAKE_MAKE_PROGRAM="$root/.venv/bin/ninja" \
    -DCLOUDSEG_NATIVE_TESTS=ON -DCLOUDSEG_MODULES=OFF -DCLOUDSEG_SANITIZE="$2" \
    -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$pybind11_dir" >/dev/null
  "$cmake_bin" --build "$1" -j "$jobs"
  (cd "$1" && "$root/.venv/bin/ctest" --output-on-failure -j "$jobs")
}

echo "== normal build: pytest"
CLOUDSEG_EXPECT_BUILD=normal "$py" -m pytest -q "$@"
echo "== normal build: native tests"
native_tests build/native OFF

echo "== sanitizer build"
asan_site="$root/build/asan-site"
build_sanitized "$py" "$asan_site"
libasan=$(g++ -print-file-name=libasan.so)
libubsan=$(g++ -print-file-name=libubsan.so)
echo "== sanitizer build: pytest"
# The interpreter is not instrumented: the runtimes are preloaded, leak
# detection is off (the interpreter keeps memory until exit), every error is fatal.
LD_PRELOAD="$libasan $libubsan" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
PYTHONPATH="$asan_site" CLOUDSEG_EXPECT_BUILD=sanitize \
  "$py" -m pytest -q -p no:cacheprovider "$@"
echo "== sanitizer build: native tests"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 native_tests build/native-asan ON
echo "== all tests passed"
