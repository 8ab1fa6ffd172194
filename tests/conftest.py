import importlib
import os
import pathlib

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODULES = ("sarvel", "tolmic", "quendle", "features", "subsampling")


@pytest.fixture(scope="session", autouse=True)
def _tested_build_is_the_expected_one():
    """A sanitizer run must test its own build, not the venv's."""
    expect = os.environ.get("CLOUDSEG_EXPECT_BUILD")
    sites = {"sanitize": ROOT / "build" / "asan-site", "tsan": ROOT / "build" / "tsan-site"}
    for name in MODULES:
        try:
            mod = importlib.import_module(name)
        except ImportError:
            continue
        path = pathlib.Path(mod.__file__).resolve()
        if expect in sites:
            assert sites[expect] in path.parents, path
        elif expect == "normal":
            assert not any(site in path.parents for site in sites.values()), path


@pytest.fixture
def rng():
    return np.random.default_rng(12345)
