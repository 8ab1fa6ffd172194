"""Every Python example of the README runs as written: each block on its
own, pasted line by line into a fresh interactive interpreter started at
the repository root, as a user would after the set-up."""

import pathlib
import re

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
