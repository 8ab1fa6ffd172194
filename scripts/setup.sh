#!/usr/bin/env bash
# Idempotent set-up on a fresh machine: system packages, the project's
# virtual environment with CPython 3.12, and the built modules.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(libeigen3-dev libnanoflann-dev libgtest-dev g++)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "[setup] installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# CPython 3.12: python3.12 when it runs, else the newest 3.12 under pyenv.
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

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
  py=$(find_python312)
  echo "[setup] creating .venv with $py"
  rm -rf .venv
  "$py" -m venv .venv
fi

stamp=.venv/.requirements-installed
if [ ! -f "$stamp" ] || [ requirements-dev.txt -nt "$stamp" ]; then
  .venv/bin/python -m pip install -q --disable-pip-version-check --upgrade pip
  .venv/bin/python -m pip install -q --disable-pip-version-check -r requirements-dev.txt
  touch "$stamp"
fi

echo "[setup] building the modules"
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps .
