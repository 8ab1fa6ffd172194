#!/usr/bin/env bash
# Idempotent set-up on a fresh machine: system packages, the project's
# virtual environment with CPython 3.12, and the built modules.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/lib.sh
# A lock that no longer matches requirements-dev.txt stops the set-up
# before anything is installed.
check_lock_inputs requirements-dev.txt requirements-dev.lock .venv
apt_ensure libeigen3-dev libnanoflann-dev libgtest-dev g++
# The tools come from the lock alone, as wheels at its versions and hashes.
# The environment records the lock it was made from; a changed lock, or a
# changed environment, makes it anew, so it holds what the lock names alone.
install_locked .venv requirements-dev.lock

echo "[setup] building the modules"
timed "[setup] built the modules" build_modules .venv/bin/python
