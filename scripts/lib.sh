# Shell helpers shared by the scripts under scripts/ and bench/ (sourced).

# The checker of a lock against its inputs and of an environment against
# its lock; it reads files alone and needs the standard library only.
check_lock_py="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/check_lock.py"
pyproject_toml="$(dirname "$check_lock_py")/../pyproject.toml"

# Runs "$@", then says how long it took: "$1 in N s".
timed() {
  local said=$1 start=$SECONDS
  shift
  "$@" || return
  echo "$said in $((SECONDS - start)) s"
}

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
    py=$(find_python312) || return
    echo "[setup] creating $venv with $py"
    rm -rf "$venv"
    "$py" -m venv "$venv" || return
  fi
}

# True when the environment (or build) $1 was made from the lock $2 as it is now.
made_from_lock() {
  local have want
  want=$(sha256sum < "$2") || return
  have=$(cat "$1/.lock-sha256" 2>/dev/null) || return
  [ "$have" = "${want%% *}" ]
}

# Stops when the lock $2 no longer matches $1, the file people edit: a
# package that $1 (or a file it takes in with -r) names and the lock lacks,
# or a range that the locked version is outside of, each said on a line of
# its own. It reads the two files alone, with the standard library of
# CPython 3.12, so it runs before anything is installed: with the
# interpreter of the environment $3 where that is one, else with the one
# find_python312 finds (which takes longer, where a pyenv shim answers).
check_lock_inputs() {
  local py
  if [ -n "${3:-}" ] && "$3/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1; then
    py="$3/bin/python"
  else
    py=$(find_python312) || return
  fi
  "$py" -I "$check_lock_py" inputs "$1" "$2"
}

# Says how the distributions installed in the environment $1 differ from
# those the lock $2 names for it (one missing, one at another version, one
# more) and returns 3 when they differ; 0 when they are the same, 2 when
# the lock cannot be read (said on the error output).
env_drift() {
  local out rc=0
  if [ ! -x "$1/bin/python" ]; then
    echo "it has no interpreter"
    return 3
  fi
  out=$("$1/bin/python" -I "$check_lock_py" environment "$2" "$pyproject_toml") || rc=$?
  case $rc in
    0 | 3) echo "$out"; return "$rc" ;;
    2) return 2 ;;
    *) echo "its interpreter cannot list them"; return 3 ;;
  esac
}

# True when the environment $1 can be used as it is: the lock $3 matches
# its input $2, and $1 was made from it and holds what it names, no more.
env_ready() {
  check_lock_inputs "$2" "$3" "$1" 2>/dev/null && made_from_lock "$1" "$3" && env_drift "$1" "$3" >/dev/null 2>&1
}

# Installs what the lock $2 names into the environment of the interpreter $1,
# wheels only, each at its version and hash. A source archive would be built
# with tools fetched at whatever versions are newest, with no hash checked,
# so none is taken: a hash that matches no wheel fails the install, and so
# does a package with no wheel for the machine (each locked package has one
# for CPython 3.12 on x86-64 Linux).
pip_install_locked() {
  "$1" -m pip install -q --disable-pip-version-check --require-hashes --only-binary :all: -r "$2"
}

# Makes the virtual environment $1 hold exactly what the lock $2 names, at
# its versions and hashes. It records the lock's digest only once the
# install has succeeded; an environment made from another lock, with no
# record (one whose install failed), or whose distributions have changed
# since (one removed, upgraded or added by hand) is removed and made anew.
# A failed step returns non-zero at once, also where the caller does not
# run under set -e.
install_locked() {
  local venv=$1 lock=$2 stamp="$1/.lock-sha256" want why rc=0 count
  want=$(sha256sum "$lock" | cut -d' ' -f1) || return
  if [ -d "$venv" ] && ! made_from_lock "$venv" "$lock"; then
    if [ -f "$stamp" ]; then
      echo "[setup] $venv was made from another lock: making $venv anew from $lock"
    else
      echo "[setup] $venv has no stamp: making $venv anew from $lock"
    fi
    rm -rf "$venv"
  elif [ -d "$venv" ]; then
    why=$(env_drift "$venv" "$lock") || rc=$?
    if [ "$rc" -eq 3 ]; then
      echo "[setup] $venv differs from $lock ($why): making $venv anew"
      rm -rf "$venv"
    elif [ "$rc" -ne 0 ]; then
      return "$rc"
    fi
  fi
  ensure_venv312 "$venv" || return
  if [ ! -f "$stamp" ]; then
    count=$("$venv/bin/python" -I "$check_lock_py" count "$lock") || return
    echo "[setup] installing $count locked packages from $lock into $venv"
    timed "[setup] installed them" pip_install_locked "$venv/bin/python" "$lock" || return
    echo "$want" > "$stamp"
  fi
}

# Builds the modules from the work tree and installs them with the
# interpreter $1 (further arguments go to pip, after the set-up's own). The
# build folder is kept, so only what changed since the last build is
# compiled again.
build_modules() {
  local py=$1
  shift
  "$py" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps "$@" .
}

# The AddressSanitizer + UndefinedBehaviorSanitizer build of the modules,
# made anew in the folder $2 with the interpreter $1, compiled incrementally
# in build/asan.
build_sanitized() {
  rm -rf "$2"
  build_modules "$1" --target "$2" -C build-dir=build/asan -C cmake.define.CLOUDSEG_SANITIZE=ON
}

# One line with the versions of the tools a run uses ($1: its interpreter).
print_versions() {
  "$1" -c 'import sys, numpy, pybind11, hypothesis
print(f"[versions] Python {sys.version.split()[0]}, NumPy {numpy.__version__}, "
      f"pybind11 {pybind11.__version__}, Hypothesis {hypothesis.__version__}")'
}
