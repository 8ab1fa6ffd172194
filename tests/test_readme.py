"""Every Python example of the README runs as written: each block on its
own, pasted line by line into a fresh interactive interpreter started at
the repository root, as a user would after the set-up. The demo, the
README's first command, runs end to end and prints what each module
found."""

import pathlib
import re
import subprocess
import sys

import pytest

from isolated import run_isolated

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text()
FENCE = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)


def python_blocks():
    """(id, code) per Python block, the id naming the section it is in."""
    blocks, seen = [], {}
    for match in FENCE.finditer(README):
        headings = re.findall(r"^## (.+)$", README[:match.start()], re.M)
        section = re.sub(r"\W+", "-", headings[-1] if headings else "top").strip("-")
        seen[section] = seen.get(section, 0) + 1
        blocks.append((f"{section}-{seen[section]}", match.group(1)))
    return blocks


BLOCKS = python_blocks()

# The interactive console, as the interpreter's own prompt reads a paste:
# a blank line ends an indented block, and an error ends the paste with a
# non-zero exit (where the prompt would go on to the next line).
PASTE = """
import code, sys

class Paste(code.InteractiveConsole):
    def showsyntaxerror(self, filename=None, **kwargs):
        super().showsyntaxerror(filename, **kwargs)
        sys.exit(1)

    def showtraceback(self):
        super().showtraceback()
        sys.exit(1)

console = Paste()
for line in BLOCK.splitlines() + [""]:
    console.push(line)
"""


def test_every_python_block_is_found():
    assert BLOCKS, "no Python block in README.md"
    assert len(BLOCKS) == README.count("```python"), "a Python block that the pattern does not take"


@pytest.mark.parametrize("code", [code for _, code in BLOCKS], ids=[name for name, _ in BLOCKS])
def test_python_block_runs_on_its_own(code):
    run_isolated(f"BLOCK = {code!r}\n" + PASTE, timeout=240, cwd=ROOT)


# ------------------------------------------------------------- the demo

DEMO_POINTS = 40_000  # the demo's scene at a fifth of its size, so the run takes seconds


@pytest.fixture(scope="module")
def demo():
    """What the README's first command prints, on the demo's smaller scene."""
    try:
        run = subprocess.run([sys.executable, "examples/demo.py", "--points", str(DEMO_POINTS)], cwd=ROOT,
                             capture_output=True, text=True, timeout=900)
    except subprocess.TimeoutExpired:
        raise AssertionError("the demo still ran after 900 s") from None
    assert run.returncode == 0, f"exit status {run.returncode}\n{run.stdout[-3000:]}\n{run.stderr[-3000:]}"
    assert run.stderr == ""
    return run.stdout


def section(out, title):
    """The lines of the demo's section headed `== title`."""
    match = re.search(rf"^== {re.escape(title)}.*\n((?:(?!== ).*\n)*)", out, re.M)
    assert match, f"no section {title!r} in\n{out}"
    return match.group(0)


def number(text, pattern):
    match = re.search(pattern, text)
    assert match, f"{pattern!r} not in\n{text}"
    return float(match.group(1).replace(",", ""))


def test_demo_runs_every_module_in_order(demo):
    titles = re.findall(r"^== (\S+)", demo, re.M)
    assert titles == ["subsampling.spatial_subsample_mask", "sarvel.estimate_parameters", "sarvel.SeededGrower:",
                      "tolmic.segment_planes", "features:", "quendle.merge_planar_regions",
                      "sarvel.segment_planar_regions"]
    assert demo.startswith(f"scene: {DEMO_POINTS:,} points")


def test_demo_thins_and_estimates(demo):
    kept = number(section(demo, "subsampling"), rf"([\d,]+) of {DEMO_POINTS:,} points remain")
    assert 0 < kept < DEMO_POINTS
    # Every later step on the thinned cloud runs on the points that remain.
    for title in ("sarvel.estimate_parameters", "tolmic.segment_planes", "quendle.merge_planar_regions"):
        assert f"on {int(kept):,} points" in section(demo, title).splitlines()[0]
    estimate = section(demo, "sarvel.estimate_parameters")
    assert number(estimate, r"epsilon\s+= (\S+)") > 0
    assert number(estimate, r"tau\s+= (\d+)") >= 1
    assert 0 < number(estimate, r"alpha_deg = (\S+)") < 90


def test_demo_grows_the_floor_from_a_seed(demo):
    grower = section(demo, "sarvel.SeededGrower")
    assert "accepted=True" in grower
    assert number(grower, r"([\d,]+) points, accepted") > 1000
    assert number(grower, r"([\d.]+)% of them within 1 cm of the floor") >= 90


def test_demo_finds_the_floor_and_walls_as_the_largest_planes(demo):
    planes = section(demo, "tolmic.segment_planes")
    assert "(progress: 'Done')" in planes
    assert number(planes, r"(\d+) planes") >= 5
    found = set()
    for a, b, c, d in re.findall(r"^\s+\d+: (\S+) x (\S+) y (\S+) z (\S+) = 0", planes, re.M)[:5]:
        normal = [abs(float(v)) for v in (a, b, c)]
        found.add(("xyz"[normal.index(max(normal))], round(abs(float(d)))))
    assert found == {("z", 0), ("y", 0), ("y", 4), ("x", 0), ("x", 6)}


def test_demo_computes_features_for_every_point(demo):
    out = section(demo, "features")
    kept = number(section(demo, "subsampling"), r"([\d,]+) of [\d,]+ points remain")
    assert f"computed {int(kept):,} of {int(kept):,} points" in out
    assert number(out, r"voxel hash: ([\d,]+) occupied cells") > 0
    assert 0 <= number(out, r"median planarity (\S+);") <= 1


def test_demo_merges_each_surfaces_tiles_into_one_region(demo):
    out = section(demo, "quendle.merge_planar_regions")
    assert "regions before: 84  after: 5  (progress: 4/4 'Done')" in out
    surfaces = re.findall(r"^\s+(floor|wall \S+)\s*: +(\d+) tiles -> (\d+) region", out, re.M)
    assert [(name, int(n)) for name, _, n in surfaces] == [
        ("floor", 1), ("wall y=0", 1), ("wall y=4", 1), ("wall x=0", 1), ("wall x=6", 1)]
    assert sum(int(t) for _, t, _ in surfaces) == 84


def test_demo_segments_the_larger_scene(demo):
    out = section(demo, "sarvel.segment_planar_regions")
    assert f"on {5 * DEMO_POINTS:,} points" in out.splitlines()[0]
    post = number(out, r"(\d+) regions after merging")
    pre = number(out, r"after merging (\d+) from")
    assert 5 <= post <= pre
    assert "; 0 points unassigned" in out
    largest = [int(n.replace(",", "")) for n in re.search(r"largest regions: (.*) points", out).group(1).split(", ")]
    # The floor and the four walls hold most of the room.
    assert largest == sorted(largest, reverse=True) and sum(largest[:5]) > 0.5 * 5 * DEMO_POINTS
