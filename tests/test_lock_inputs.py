"""A lock is trusted only while it matches what it is compiled from: where
requirements-dev.txt (or bench/requirements.txt) names a package that the
lock lacks, or a range that excludes the locked version, the set-up stops
before it installs anything, with one line per package. The comparison
follows the packaging standards' rules for versions, ranges and markers,
which the checker writes out itself since it runs before any environment
exists."""

import sys

import pytest

from script_tree import ENV, ROOT, copy_tree, lib_call, no_installs, run_script, scripts_only

pytestmark = scripts_only

sys.path.insert(0, str(ROOT / "scripts"))
import check_lock  # noqa: E402


@pytest.mark.parametrize("version, wanted, holds", [
    ("9.2.0", ">=8", True),
    ("9.2.0", ">=99", False),
    ("2.5.5", ">=1.26,<2", False),
    ("1.26.4", ">=1.26,<2", True),
    ("3.1.9", ">=3.1,<3.2", True),
    ("3.2.0", ">=3.1,<3.2", False),
    ("3.2.0", "<=3.2", True),
    # Trailing zeros do not count; a local label counts only where the range names one.
    ("1.0", "==1.0.0", True),
    ("1.0.1", "==1.0", False),
    ("1.0+cpu.1", "==1.0", True),
    ("1.0+cpu.1", "==1.0+gpu", False),
    ("1.0", "!=1.0.0", False),
    # Prefix matches pad the version with zeros, and compare numbers, not text.
    ("1.1.5", "==1.1.*", True),
    ("1.10", "==1.1.*", False),
    ("1", "==1.0.*", True),
    ("1.1.post2", "!=1.1.*", False),
    # A pre-release of the bound is below it, but < refuses it; likewise > and a post release.
    ("2.0rc1", "<2.0", False),
    ("2.0.dev1", "<2.0", False),
    ("2.0rc1", "<2.0rc2", True),
    ("1.9", "<2.0", True),
    ("1.0.post1", ">1.0", False),
    ("1.0.post2", ">1.0.post1", True),
    ("1.0.1", ">1.0", True),
    # Pre-releases, dev releases and post releases in their order.
    ("1.0.dev1", "<1.0a1", True),
    ("1.0a1", "<1.0b1", True),
    ("1.0rc1", ">=1.0b2", True),
    ("1.0", ">1.0rc1", True),
    ("1.0.post1.dev1", "<=1.0.post1", True),
    ("1.0.post1.dev1", ">=1.0.post0", True),
    # Compatible releases.
    ("1.4.5", "~=1.4.2", True),
    ("1.5.0", "~=1.4.2", False),
    ("1.9", "~=1.4", True),
    ("2.0", "~=1.4", False),
    # Epochs outrank releases; other spellings read as their normal form.
    ("1!1.0", ">=2.0", True),
    ("2024.1", "<1!0", True),
    ("1.0-1", "==1.0.post1", True),
    ("1.0RC1", "==1.0rc1", True),
    ("1.0alpha2", "==1.0a2", True),
    ("v2.1", "==2.1", True),
    ("0.4.6", "===0.4.6", True),
    ("0.4.6", "===0.4.6.0", False),
    ("4.5.1", "", True),
])
def test_version_ranges(version, wanted, holds):
    clauses = check_lock.parse_range(wanted)
    assert all(check_lock.matches(check_lock.Version(version), op, v) for op, v in clauses) is holds


LINUX = {"sys_platform": "linux", "platform_machine": "x86_64", "python_version": "3.12",
         "python_full_version": "3.12.1", "implementation_name": "cpython", "os_name": "posix"}


@pytest.mark.parametrize("marker, holds", [
    ("sys_platform == 'win32'", False),
    ("sys_platform != 'emscripten' and sys_platform != 'win32'", True),
    ("python_full_version < '3.15'", True),
    ("python_full_version >= '3.12.4'", False),
    ("python_version > '3.9'", True),  # as versions: 3.12 is above 3.9, though not as text
    ("(sys_platform == 'win32' or platform_machine == 'x86_64') and implementation_name == \"cpython\"", True),
    ("sys_platform == 'win32' or platform_machine == 'x86_64' and os_name == 'nt'", False),
    ("'linux' in sys_platform", True),
    ("'lin' not in sys_platform", False),
])
def test_markers(marker, holds):
    assert check_lock.evaluate_marker(marker, LINUX) is holds


@pytest.mark.parametrize("marker", ["platform_colour == 'red'", "sys_platform ==", "(sys_platform == 'linux'"])
def test_a_marker_it_cannot_read_is_an_error(marker):
    with pytest.raises(ValueError):
        check_lock.evaluate_marker(marker, LINUX)


def test_requirement_files_are_read_as_pip_reads_them(tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "base.txt").write_text("Scikit_Build.Core >= 1.2 ; python_version >= '3.8'  # the backend\n"
                                       "--index-url https://example.invalid/simple\n")
    (tmp_path / "sub" / "req.txt").write_text(
        "# comment\n"
        "-r ../base.txt\n"
        "-c ../constraints.txt\n"
        "pybind11[global]>=3.1,<3.2\n"
        "numpy \\\n"
        "    >=1.26\n"
        "ninja --hash=sha256:00\n"
        "pip@ https://example.invalid/pip.whl\n")
    found = [(name, text) for _, name, text, _ in check_lock.read_requirements(tmp_path / "sub" / "req.txt")]
    assert found == [("Scikit_Build.Core", ">=1.2"), ("pybind11", ">=3.1,<3.2"), ("numpy", ">=1.26"),
                     ("ninja", ""), ("pip", "")]


@pytest.mark.parametrize("requirements, lock", [
    ("requirements-dev.txt", "requirements-dev.lock"),
    ("bench/requirements.txt", "bench/requirements.lock"),
])
def test_todays_locks_match_their_inputs(requirements, lock):
    run = lib_call('check_lock_inputs "$1" "$2"', requirements, lock)
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")


def edit_dev(text):
    return text.replace("pytest>=8", "pytest>=99").replace("numpy>=1.26", "numpy>=1.26,<2") + "requests\n"


def edit_dev_ranges(text):
    return text.replace("numpy>=1.26", "numpy>=1.26,<2")


def edit_bench(text):
    return text.replace("open3d", "open3d>=99") + "trimesh>=4\n"


def locked(name, lock="requirements-dev.lock"):
    (version, _), = check_lock.read_lock(ROOT / lock)[name]
    return version


DEV = "requirements-dev.txt"
BENCH = "bench/requirements.txt"
HINT = ": run bash scripts/lock.sh"


@pytest.mark.parametrize("script, edited, edit, says", [
    ("scripts/setup.sh", DEV, edit_dev, [
        f"requirements-dev.txt asks for numpy>=1.26,<2; requirements-dev.lock locks numpy {locked('numpy')}",
        f"requirements-dev.txt asks for pytest>=99; requirements-dev.lock locks pytest {locked('pytest')}",
        "requirements-dev.txt names requests (any version), which requirements-dev.lock lacks",
    ]),
    ("bench/setup.sh", BENCH, edit_bench, [
        f"bench/requirements.txt asks for open3d>=99; bench/requirements.lock locks open3d "
        f"{locked('open3d', 'bench/requirements.lock')}",
        "bench/requirements.txt names trimesh>=4, which bench/requirements.lock lacks",
    ]),
    # The benchmark's input takes in the development requirements.
    ("bench/setup.sh", DEV, edit_dev_ranges, [
        f"requirements-dev.txt asks for numpy>=1.26,<2; bench/requirements.lock locks numpy {locked('numpy')}",
    ]),
], ids=["dev", "bench", "bench-via-dev"])
def test_a_lock_that_no_longer_matches_stops_the_set_up_before_any_install(tmp_path, script, edited, edit, says):
    tree = copy_tree(tmp_path / "tree")
    (tree / edited).write_text(edit((tree / edited).read_text()))
    run = run_script(tree, script, env={**ENV, "PATH": f"{no_installs(tmp_path)}:{ENV['PATH']}"})
    assert run.returncode != 0
    assert run.stderr.splitlines() == [f"[setup] {line}{HINT}" for line in says], run.stderr
    assert run.stdout == ""
    assert not (tmp_path / "installed").exists(), (tmp_path / "installed").read_text()
    assert not any(tree.glob(".venv*"))
