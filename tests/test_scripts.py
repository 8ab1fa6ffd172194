"""The shell scripts' own handling: each stops cleanly where CPython 3.12 is
missing, and the stress run's --sanitize counts wherever it stands among
the arguments."""

import os
import shutil

import pytest

from script_tree import ENV, copy_tree, lib_call, no_installs, run_script, scripts_only, stub_commands

pytestmark = scripts_only

NO_PYTHON = "no CPython 3.12 found (python3.12 or pyenv)"


@pytest.fixture
def without_python312(tmp_path):
    """An environment in which neither PATH nor pyenv holds a CPython 3.12,
    and any Debian install is recorded instead of made."""
    folders = [d for d in ENV["PATH"].split(os.pathsep)
               if d and ".pyenv" not in d and not os.path.exists(os.path.join(d, "python3.12"))]
    path = os.pathsep.join([str(no_installs(tmp_path)), *folders])
    assert shutil.which("python3.12", path=path) is None
    (tmp_path / "home").mkdir()
    return {**ENV, "PATH": path, "HOME": str(tmp_path / "home"), "PYENV_ROOT": str(tmp_path / "no-pyenv")}


@pytest.mark.parametrize("script, args", [
    ("scripts/setup.sh", []),
    ("scripts/demo.sh", []),
    ("scripts/test.sh", []),
    ("scripts/lock.sh", []),
    ("scripts/stress.sh", []),
    ("scripts/stress.sh", ["-k", "x", "--sanitize"]),
    ("scripts/tsan.sh", []),
    ("bench/setup.sh", []),
    ("bench/run_all.sh", []),
], ids=lambda v: " ".join(v) if isinstance(v, list) else v)
def test_every_script_stops_cleanly_without_cpython_312(tmp_path, without_python312, script, args):
    tree = copy_tree(tmp_path / "tree")
    run = run_script(tree, script, *args, env=without_python312)
    assert run.returncode == 1, run.stdout + run.stderr
    assert run.stderr.splitlines() == [NO_PYTHON], run.stderr
    assert not (tmp_path / "installed").exists(), (tmp_path / "installed").read_text()
    assert not any(tree.glob(".venv*"))


def test_the_finder_takes_the_newest_312_under_pyenv(tmp_path, without_python312):
    """The scripts' finder, on which every stop above rests, still finds a
    3.12 under pyenv there: the newest by version, not by text, and no 3.13."""
    real = lib_call("find_python312").stdout.strip()
    root = tmp_path / "no-pyenv" / "versions"
    for version in ["3.12.3", "3.12.10", "3.13.0"]:
        stub_commands(root / version / "bin", ["python3.12"], f'exec "{real}" "$@"\n')
    run = lib_call("find_python312", env=without_python312)
    assert (run.returncode, run.stdout.strip()) == (0, str(root / "3.12.10" / "bin" / "python3.12")), run.stderr


# The stress run in a copy whose environment is a stand-in interpreter that
# records how it is called: what was built, and what pytest was given.
RECORDER = 'echo "${CLOUDSEG_EXPECT_BUILD:-} ${PYTHONPATH:-}|$*" >> "$(dirname "$0")/../../calls"\n'


@pytest.fixture
def stress_tree(tmp_path):
    tree = copy_tree(tmp_path / "tree")
    stub_commands(tree / ".venv" / "bin", ["python"], RECORDER)
    assert lib_call('sha256sum < "$1" | cut -d" " -f1 > "$2"', tree / "requirements-dev.lock",
                    tree / ".venv" / ".lock-sha256", cwd=tree).returncode == 0
    return tree


@pytest.mark.parametrize("args, sanitize, passed_on", [
    (["-k", "x"], False, ["-k", "x"]),
    (["--sanitize", "-k", "x"], True, ["-k", "x"]),
    (["-k", "x", "--sanitize"], True, ["-k", "x"]),
    (["-x", "--sanitize", "-k", "y"], True, ["-x", "-k", "y"]),
    (["--sanitize"], True, []),
])
def test_stress_takes_sanitize_wherever_it_stands(stress_tree, args, sanitize, passed_on):
    run = run_script(stress_tree, "scripts/stress.sh", *args)
    assert run.returncode == 0, run.stdout + run.stderr
    calls = (stress_tree / "calls").read_text().splitlines()
    builds = [c for c in calls if "-m pip install" in c]
    (pytest_call,) = [c for c in calls if "-m pytest" in c]
    assert len(builds) == 1 and ("CLOUDSEG_SANITIZE=ON" in builds[0]) is sanitize, builds
    where, argv = pytest_call.split("|")
    assert where == (f"sanitize {stress_tree}/build/asan-site" if sanitize else "normal "), where
    tests = argv.split().index("tests/test_leaks.py")
    assert argv.split()[tests + 1:] == passed_on


@pytest.mark.parametrize("stamp, lock, made", [
    ("matching", True, True),
    ("other", True, False),
    (None, True, False),
    (None, False, False),  # a missing lock and a missing stamp are no match
])
def test_made_from_lock(tmp_path, stamp, lock, made):
    (tmp_path / "venv").mkdir()
    if lock:
        (tmp_path / "x.lock").write_text("numpy==2.5.5\n")
    if stamp:
        digest = lib_call('sha256sum < "$1"', tmp_path / "x.lock").stdout.split()[0] if stamp == "matching" else "0" * 64
        (tmp_path / "venv" / ".lock-sha256").write_text(digest + "\n")
    run = lib_call('made_from_lock "$1" "$2"', tmp_path / "venv", tmp_path / "x.lock")
    assert (run.returncode == 0) is made
