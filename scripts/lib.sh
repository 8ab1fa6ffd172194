# Shell helpers shared by scripts/setup.sh and bench/setup.sh (sourced).

# Installs the Debian packages among "$@" that are missing.
apt_ensure() {
  local missing=() p
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  echo "[setup] installing ${missing[*]}"
  local sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
}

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

# Creates the virtual environment $1 with CPython 3.12 unless it has one.
ensure_venv312() {
  local venv=$1 py
  if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
    py=$(find_python312)
    echo "[setup] creating $venv with $py"
    rm -rf "$venv"
    "$py" -m venv "$venv"
  fi
}
