"""The set-up's locked install takes wheels only: a lock whose hash for a
wheel has changed is refused, with pip's message, and leaves no stamp that
a later run would take as the environment being made from it. Without the
wheels-only rule pip took the package's source archive instead, whose hash
still matched, and built it with unchecked tools."""

import hashlib
import re
import subprocess
import sys

import pytest

from script_tree import ENV, ROOT, lib_call, scripts_only

LOCK = ROOT / "requirements-dev.lock"

pytestmark = scripts_only


def locked_version(name):
    return re.search(rf"^{re.escape(name)}==(\S+)", LOCK.read_text(), re.M).group(1)


def wheel_sha256(name, folder):
    """The hash of the wheel pip picks for `name` at its locked version."""
    subprocess.run([sys.executable, "-m", "pip", "download", "-q", "--disable-pip-version-check", "--no-deps",
                    "--only-binary", ":all:", f"{name}=={locked_version(name)}", "-d", str(folder)],
                   check=True, capture_output=True, env=ENV)
    (wheel,) = folder.glob("*.whl")
    return hashlib.sha256(wheel.read_bytes()).hexdigest()


@pytest.fixture(scope="module")
def lock_with_wrong_wheel_hash(tmp_path_factory):
    """A copy of the dev lock in which pytest's wheel hash has one digit
    changed; the hash of its source archive stays as it is."""
    folder = tmp_path_factory.mktemp("lock")
    good = wheel_sha256("pytest", folder / "wheel")
    text = LOCK.read_text()
    assert text.count(f"--hash=sha256:{good}") == 1
    bad = good[:-1] + ("0" if good[-1] != "0" else "1")
    lock = folder / "requirements-dev.lock"
    lock.write_text(text.replace(good, bad))
    return lock


def install_locked(venv, lock):
    """Runs the set-up's install_locked as the set-up does, in a shell of its own."""
    return lib_call('install_locked "$1" "$2"', venv, lock)


def make_unstamped(venv):
    venv.mkdir()


def make_other_lock(venv):
    venv.mkdir()
    (venv / ".lock-sha256").write_text("0" * 64 + "\n")


@pytest.mark.parametrize("before, says", [
    (make_unstamped, "has no stamp: making"),
    (make_other_lock, "was made from another lock: making"),
], ids=["no-stamp", "other-lock"])
def test_a_wrong_wheel_hash_is_refused_and_leaves_no_stamp(tmp_path, lock_with_wrong_wheel_hash, before, says):
    venv = tmp_path / "venv"
    before(venv)
    run = install_locked(venv, lock_with_wrong_wheel_hash)
    assert run.returncode != 0, run.stdout + run.stderr
    assert says in run.stdout
    assert "DO NOT MATCH THE HASHES" in run.stderr and "pytest==" in run.stderr, run.stderr
    assert not (venv / ".lock-sha256").exists()
    assert lib_call('made_from_lock "$1" "$2"', venv, lock_with_wrong_wheel_hash).returncode != 0
    # Nothing was built from a source archive in the attempt.
    assert not list((venv / "lib").glob("python3.12/site-packages/pytest*"))
