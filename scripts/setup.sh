#!/usr/bin/env bash
# Idempotent set-up on a fresh machine: system packages, the project's
# virtual environment with CPython 3.12, and the built modules.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/lib.sh
apt_ensure libeigen3-dev libnanoflann-dev libgtest-dev g++
ensure_venv312 .venv

stamp=.venv/.requirements-installed
if [ ! -f "$stamp" ] || [ requirements-dev.txt -nt "$stamp" ]; then
  .venv/bin/python -m pip install -q --disable-pip-version-check --upgrade pip
  .venv/bin/python -m pip install -q --disable-pip-version-check -r requirements-dev.txt
  touch "$stamp"
fi

echo "[setup] building the modules"
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps .
