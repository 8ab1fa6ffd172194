"""Runs the project's shell scripts in a copy of the files they read, so a
test can change an input, or take a tool away, without touching the work
tree or its environment."""

import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

# The scripts themselves do not depend on the build under test.
scripts_only = pytest.mark.skipif(os.environ.get("CLOUDSEG_EXPECT_BUILD") in ("sanitize", "tsan"),
                                  reason="checks the set-up's scripts, which no build changes")

# Outside the sanitizer runs' preloads and module path: these are the scripts' runs.
ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH")}

# What a script needs before it installs anything.
SCRIPT_FILES = ["scripts", "bench/setup.sh", "bench/run_all.sh", "bench/requirements.txt",
                "bench/requirements.lock", "requirements-dev.txt", "requirements-dev.lock", "pyproject.toml"]


def copy_tree(dest, files=SCRIPT_FILES):
    """Copies `files` (paths relative to the repository root) into `dest`."""
    for name in files:
        src, dst = ROOT / name, dest / name
        dst.parent.mkdir(parents=True, exist_ok=True)
        if src.is_dir():
            shutil.copytree(src, dst, ignore=shutil.ignore_patterns("__pycache__"))
        else:
            shutil.copy2(src, dst)
    return dest


def stub_commands(folder, names, script):
    """Puts an executable `script` under each of `names` into `folder`."""
    folder.mkdir(parents=True, exist_ok=True)
    for name in names:
        path = folder / name
        path.write_text("#!/usr/bin/env bash\n" + script)
        path.chmod(0o755)
    return folder


def no_installs(tmp_path):
    """A folder for the front of PATH whose apt-get, sudo and dpkg record that
    they were called in `tmp_path/installed` and fail, so a script that
    would install a Debian package is seen to try."""
    return stub_commands(tmp_path / "no-installs", ["apt-get", "sudo", "dpkg"],
                         f'echo "$0 $*" >> "{tmp_path}/installed"\nexit 1\n')


def run_script(tree, script, *args, env=None, timeout=120):
    return subprocess.run(["bash", str(tree / script), *args], cwd=tree, capture_output=True, text=True,
                          env=ENV if env is None else env, timeout=timeout)


def lib_call(code, *args, cwd=ROOT, env=None, timeout=600):
    """Runs `code` in a shell that has sourced scripts/lib.sh, with $1... set to `args`."""
    return subprocess.run(["bash", "-c", f"source scripts/lib.sh && {code}", "lib", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, env=ENV if env is None else env, timeout=timeout)
