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

# True when the environment (or build) $1 was made from the lock $2 as it is now.
made_from_lock() {
  [ "$(cat "$1/.lock-sha256" 2>/dev/null)" = "$(sha256sum "$2" | cut -d' ' -f1)" ]
}

# Makes the virtual environment $1 hold exactly what the lock $2 names, at
# its versions and hashes. It records the lock's digest; an environment made
# from another lock (or from none) is removed and made anew.
install_locked() {
  local venv=$1 lock=$2 stamp="$1/.lock-sha256" want
  want=$(sha256sum "$lock" | cut -d' ' -f1)
  if [ -d "$venv" ] && ! made_from_lock "$venv" "$lock"; then
    echo "[setup] $lock differs from what $venv was made from: making $venv anew"
    rm -rf "$venv"
  fi
  ensure_venv312 "$venv"
  if [ ! -f "$stamp" ]; then
    echo "[setup] installing $lock into $venv"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --require-hashes -r "$lock"
    echo "$want" > "$stamp"
  fi
}

# One line with the versions of the tools a run uses ($1: its interpreter).
print_versions() {
  "$1" -c 'import sys, numpy, pybind11, hypothesis
print(f"[versions] Python {sys.version.split()[0]}, NumPy {numpy.__version__}, "
      f"pybind11 {pybind11.__version__}, Hypothesis {hypothesis.__version__}")'
}
