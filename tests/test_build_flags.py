"""The build under test was compiled as its script says: at its stated
optimisation level (the last -O on each compile line is the one that
counts), with its sanitizer, and never with contracted floating point."""

import os
import pathlib
import shlex
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = os.environ.get("CLOUDSEG_EXPECT_BUILD")

# Build kind: (build folder, optimisation level, sanitizer flag or None).
BUILDS = {
    "normal": (next(iter(sorted((ROOT / "build").glob("cp312-*"))), None), "-O3", None),
    "sanitize": (ROOT / "build" / "asan", "-O1", "-fsanitize=address,undefined"),
    "tsan": (ROOT / "build" / "tsan", "-O1", "-fsanitize=thread"),
}

pytestmark = pytest.mark.skipif(BUILD not in BUILDS, reason="only a run of the test or tsan command names its build")


def compile_lines(folder):
    """The compiler's arguments for each of the project's sources in the build folder."""
    ninja = pathlib.Path(sys.executable).parent / "ninja"
    out = subprocess.run([str(ninja), "-C", str(folder), "-t", "commands"], check=True, capture_output=True,
                         text=True).stdout
    lines = [shlex.split(line) for line in out.splitlines()]
    return [args for args in lines if "-c" in args and any(a.endswith(".cpp") and "/src/" in a for a in args)]


def test_the_build_is_compiled_as_stated():
    folder, level, sanitizer = BUILDS[BUILD]
    assert folder is not None and folder.is_dir(), folder
    lines = compile_lines(folder)
    assert lines, f"no compile line in {folder}"
    for args in lines:
        source = next(a for a in args if a.endswith(".cpp"))
        assert [a for a in args if a.startswith("-O")][-1] == level, (source, args)
        assert "-ffp-contract=off" in args and "-DNDEBUG" in args, (source, args)
        if sanitizer:
            assert sanitizer in args, (source, args)
        else:
            assert not any(a.startswith("-fsanitize") for a in args), (source, args)
