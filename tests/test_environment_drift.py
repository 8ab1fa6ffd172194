"""An environment made from a lock is trusted only while it holds what the
lock names: one removed, upgraded or added by hand makes the set-up remove
it and make it anew, with a line saying why. With nothing changed it is
kept as it is, and the set-up says nothing about it."""

import re
import shutil
import subprocess

import pytest

from script_tree import ENV, ROOT, lib_call, scripts_only

pytestmark = scripts_only

LOCK = ROOT / "requirements-dev.lock"


def lock_of(names):
    """The blocks of the dev lock that pin `names` (pin, hashes, provenance)."""
    blocks = re.findall(r"^\S.*\n(?:[ \t].*\n)*", LOCK.read_text(), re.M)
    chosen = [b for b in blocks if b.split("==")[0] in names]
    assert len(chosen) == len(names)
    return "".join(chosen)


def pip(venv, *args):
    subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "-q", "--disable-pip-version-check", *args],
                   check=True, capture_output=True, env=ENV, timeout=300)


def installed(venv):
    out = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "list", "--format=freeze",
                          "--disable-pip-version-check"], check=True, capture_output=True, text=True, env=ENV)
    return {line.split("==")[0].lower(): line.split("==")[1] for line in out.stdout.split()}


def without_pip(dists):
    assert "pip" in dists
    return {k: v for k, v in dists.items() if k != "pip"}


@pytest.fixture(scope="module")
def small_lock(tmp_path_factory):
    """Two small pure-Python packages of the dev lock, at its versions and
    hashes; pip, which making an environment puts in, is not among them."""
    lock = tmp_path_factory.mktemp("lock") / "small.lock"
    lock.write_text(lock_of(["iniconfig", "pluggy"]))
    return lock


@pytest.fixture(scope="module")
def made(small_lock, tmp_path_factory):
    """An environment the set-up made from the small lock, and what it said."""
    venv = tmp_path_factory.mktemp("made") / "venv"
    run = lib_call('install_locked "$1" "$2"', venv, small_lock)
    assert run.returncode == 0, run.stdout + run.stderr
    return venv, run.stdout


@pytest.fixture
def venv(made, tmp_path):
    """A copy of the made environment, for one test to change."""
    copy = tmp_path / "venv"
    shutil.copytree(made[0], copy, symlinks=True)
    return copy


def test_the_set_up_says_how_many_packages_it_installs_where_and_how_long_it_took(made, small_lock):
    venv, said = made
    lines = said.splitlines()
    assert f"[setup] installing 2 locked packages from {small_lock} into {venv}" in lines
    assert re.fullmatch(r"\[setup\] installed them in \d+ s", lines[-1]), said
    assert without_pip(installed(venv)) == {"iniconfig": "2.3.1", "pluggy": "1.7.0"}


@pytest.mark.parametrize("change, why", [
    (lambda venv: pip(venv, "uninstall", "-y", "iniconfig"), "iniconfig 2.3.1 missing"),
    (lambda venv: pip(venv, "install", "--no-deps", "pluggy==1.6.0"), "pluggy 1.6.0 instead of 1.7.0"),
    (lambda venv: pip(venv, "install", "--no-deps", "sortedcontainers==2.4.0"), "sortedcontainers 2.4.0 not in the lock"),
    (lambda venv: pip(venv, "uninstall", "-y", "iniconfig", "pluggy"), "iniconfig 2.3.1 missing; pluggy 1.7.0 missing"),
    (lambda venv: (venv / "bin" / "python").unlink(), "it has no interpreter"),
], ids=["missing", "other-version", "extra", "two-missing", "no-interpreter"])
def test_a_change_is_found_and_said(venv, small_lock, change, why):
    change(venv)
    drift = lib_call('env_drift "$1" "$2"', venv, small_lock)
    assert (drift.returncode, drift.stdout) == (3, why + "\n")


def test_a_changed_environment_is_made_anew(venv, small_lock):
    pip(venv, "install", "--no-deps", "pluggy==1.6.0")
    run = lib_call('install_locked "$1" "$2"', venv, small_lock)
    assert run.returncode == 0, run.stdout + run.stderr
    said = run.stdout.splitlines()
    assert said[0] == f"[setup] {venv} differs from {small_lock} (pluggy 1.6.0 instead of 1.7.0): making {venv} anew"
    assert f"[setup] installing 2 locked packages from {small_lock} into {venv}" in said
    assert lib_call('env_drift "$1" "$2"', venv, small_lock).returncode == 0
    assert without_pip(installed(venv)) == {"iniconfig": "2.3.1", "pluggy": "1.7.0"}


def test_an_unchanged_environment_is_kept_without_a_word(venv, small_lock):
    """pip is in it and not in the lock: that is no change."""
    (venv / "kept").touch()
    run = lib_call('install_locked "$1" "$2"', venv, small_lock)
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")
    assert (venv / "kept").exists()


def test_the_project_environment_holds_its_lock_and_the_project_alone():
    """The set-up's own .venv: the project's distribution, which the set-up
    builds into it, is not taken for a change."""
    drift = lib_call('env_drift "$1" "$2"', ROOT / ".venv", LOCK)
    assert (drift.returncode, drift.stdout.strip()) == (0, "")
    assert "cloudseg" in installed(ROOT / ".venv")
