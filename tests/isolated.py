"""Runs a snippet in a fresh interpreter with a time limit, so that a hang
or an abort fails the one test instead of stopping the whole run."""

import subprocess
import sys
import textwrap


def run_isolated(code, timeout=60.0, cwd=None):
    """Runs `code` with this interpreter and environment (the sanitizer run's
    preloads and module path included), in the folder `cwd` (default: this
    process's); returns its standard output. Fails the test when the snippet
    exits non-zero or outlives `timeout` seconds."""
    try:
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                             timeout=timeout, cwd=cwd)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"still running after {timeout} s") from None
    assert out.returncode == 0, f"exit status {out.returncode}\n{out.stdout[-2000:]}\n{out.stderr[-4000:]}"
    return out.stdout
