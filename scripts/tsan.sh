#!/usr/bin/env bash
# ThreadSanitizer over the threaded tests, not part of the test command: the
# modules are built with -fsanitize=thread into build/tsan-site and the
# concurrency tests (plus the threaded progress tests of each module) run
# with the TSan runtime preloaded into the uninstrumented interpreter.
# Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
py="$root/.venv/bin/python"
source scripts/lib.sh
# The set-up runs when the environment is not ready (none, one of another
# lock or changed since, or a lock that no longer matches its input).
env_ready .venv requirements-dev.txt requirements-dev.lock || bash scripts/setup.sh
print_versions "$py"

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-4}"
site="$root/build/tsan-site"
rm -rf "$site"
# A build type of its own, whose flags are these alone: under Release its
# -O3 would come after them on every compile line. NDEBUG stays defined, as
# in the other builds, so the binding library's messages are the release ones.
flags="-fsanitize=thread -g -O1 -fno-omit-frame-pointer -DNDEBUG"
"$py" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
  --target "$site" -C build-dir=build/tsan -C cmake.build-type=TSan \
  -C "cmake.define.CMAKE_CXX_FLAGS_TSAN=$flags" \
  -C "cmake.define.CMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread" \
  -C "cmake.define.CMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread" .

tests=(tests/test_concurrency.py tests/test_build_flags.py)
for f in tests/test_quendle.py tests/test_features_pcd.py tests/test_tolmic*.py tests/test_sarvel*.py; do
  [ -e "$f" ] && tests+=("$f")
done
echo "== ThreadSanitizer: ${tests[*]}"
# One report is the runtime's, not ours, and is suppressed. A thread that
# exits detached (as every Python thread of CPython 3.12 does) trims glibc's
# cache of thread stacks and frees there, in _dl_deallocate_tls, the dynamic
# TLS of a finished worker that another thread joined. glibc orders the two
# under a lock of its own that ThreadSanitizer does not see, so it takes the
# free for a race with the worker's allocation of that TLS. A small program
# outside the project (a library loaded with dlopen whose thread_local of a
# non-trivial type is used by std::thread workers, started and joined by
# detached threads) gets the same report under the same runtime.
mkdir -p build
suppressions="$root/build/tsan-suppressions.txt"
echo "race:_dl_deallocate_tls" > "$suppressions"
# Reports go to files, since pytest holds the error output of a running
# test, and a report that ends the process would be lost with it.
reports="$root/build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
# halt_on_error: the first data race fails the run. The interpreter itself is
# not instrumented, so only races in (or reported through) the modules show.
libtsan=$(g++ -print-file-name=libtsan.so)
status=0
LD_PRELOAD="$libtsan" \
TSAN_OPTIONS="suppressions=$suppressions:log_path=$reports/report:halt_on_error=1:exitcode=66:second_deadlock_stack=1:report_signal_unsafe=0" \
PYTHONPATH="$site" CLOUDSEG_EXPECT_BUILD=tsan \
  "$py" -m pytest -q -p no:cacheprovider --timeout=1800 "${tests[@]}" "$@" || status=$?
for report in "$reports"/report.*; do
  [ -e "$report" ] || continue
  echo "== ThreadSanitizer report ($report)" >&2
  cat "$report" >&2
done
exit "$status"
