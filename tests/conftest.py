import importlib
import os
import pathlib

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODULES = ("sarvel", "tolmic", "quendle", "features", "subsampling")


@pytest.fixture(scope="session", autouse=True)
def _tested_build_is_the_expected_one():
    """The sanitizer run must test the sanitizer build, not the venv's."""
    expect = os.environ.get("CLOUDSEG_EXPECT_BUILD")
    for name in MODULES:
        try:
            mod = importlib.import_module(name)
        except ImportError:
            continue
        path = pathlib.Path(mod.__file__).resolve()
        if expect == "sanitize":
            assert (ROOT / "build" / "asan-site") in path.parents, path
        elif expect == "normal":
            assert (ROOT / "build" / "asan-site") not in path.parents, path


@pytest.fixture
def rng():
    return np.random.default_rng(12345)
