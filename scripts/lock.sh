#!/usr/bin/env bash
# Refreshes the locks from what people edit: requirements-dev.lock from
# requirements-dev.txt, and bench/requirements.lock from bench/requirements.txt
# (held to the versions of the first). Every release is taken anew, the newest
# the ranges allow, with the hashes of all its files, for CPython 3.12 on any
# platform. The compiler, uv, comes at the version and hashes of
# scripts/lock-tool.lock into a throwaway environment.
# After a refresh, `bash scripts/test.sh` and `bash scripts/stress.sh` must
# pass on it before the new lock is committed.
# Extra arguments go to uv pip compile (for example --upgrade-package hypothesis
# to move one tool alone; the default, with none, moves everything).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

py=$(find_python312) || exit 1
tool=$(mktemp -d)
trap 'rm -rf "$tool"' EXIT
"$py" -m venv "$tool"
pip_install_locked "$tool/bin/python" scripts/lock-tool.lock

upgrade=(--upgrade)
[ "$#" -gt 0 ] && upgrade=("$@")
compile=("$tool/bin/uv" pip compile -q --universal --python-version 3.12 --generate-hashes
         --custom-compile-command "bash scripts/lock.sh")
"${compile[@]}" "${upgrade[@]}" requirements-dev.txt -o requirements-dev.lock
"${compile[@]}" "${upgrade[@]}" -c requirements-dev.lock bench/requirements.txt -o bench/requirements.lock
echo "[lock] requirements-dev.lock and bench/requirements.lock written; run scripts/test.sh and scripts/stress.sh before committing them"
