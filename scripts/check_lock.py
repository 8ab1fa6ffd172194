"""Checks a lock against what it is compiled from, and an environment
against its lock, reading files alone (no registry). It runs before any
environment exists, on the bare CPython 3.12, so it depends on nothing
outside the standard library: versions, ranges and markers are compared
by the rules of the packaging standards (PEP 440, PEP 508) written out here.

  check_lock.py inputs REQUIREMENTS LOCK
      One line per package that REQUIREMENTS (and the files it takes in
      with -r) names and LOCK lacks, or whose range excludes its locked
      version.
  check_lock.py environment LOCK PYPROJECT
      Run by the environment's interpreter: how its installed
      distributions differ from those LOCK names for it (one missing, one
      at another version, one more), on one line.
      The project's own distribution (named in PYPROJECT) and the
      installers that making an environment puts in (pip, setuptools) are
      not counted as more when LOCK does not name them.
  check_lock.py count LOCK
      How many of LOCK's packages apply to this interpreter.
"""

import os
import re
import sys

# --- versions and ranges --------------------------------------------------

VERSION = re.compile(r"""
    v?
    (?:(?P<epoch>\d+)!)?
    (?P<release>\d+(?:\.\d+)*)
    (?:[-_.]?(?P<pre_l>alpha|beta|preview|pre|rc|a|b|c)[-_.]?(?P<pre_n>\d+)?)?
    (?:-(?P<post_implicit>\d+)|[-_.]?(?P<post_l>post|rev|r)[-_.]?(?P<post_n>\d+)?)?
    (?:[-_.]?(?P<dev_l>dev)[-_.]?(?P<dev_n>\d+)?)?
    (?:\+(?P<local>[a-z0-9]+(?:[-_.][a-z0-9]+)*))?
""", re.X)
PRE_LABEL = {"a": "a", "alpha": "a", "b": "b", "beta": "b", "rc": "rc", "c": "rc", "pre": "rc", "preview": "rc"}


class Version:
    def __init__(self, text):
        m = VERSION.fullmatch(text.strip().lower())
        if not m:
            raise ValueError(f"not a version: {text!r}")
        self.text = text.strip()
        self.epoch = int(m["epoch"] or 0)
        self.release = tuple(int(n) for n in m["release"].split("."))
        self.pre = (PRE_LABEL[m["pre_l"]], int(m["pre_n"] or 0)) if m["pre_l"] else None
        if m["post_implicit"] is not None:
            self.post = int(m["post_implicit"])
        else:
            self.post = int(m["post_n"] or 0) if m["post_l"] else None
        self.dev = int(m["dev_n"] or 0) if m["dev_l"] else None
        self.local = tuple(int(p) if p.isdigit() else p for p in re.split(r"[-_.]", m["local"])) \
            if m["local"] else None

    def is_prerelease(self):
        return self.pre is not None or self.dev is not None

    def base(self):
        """Epoch and release, trailing zeros dropped (1.0 == 1.0.0)."""
        release = list(self.release)
        while len(release) > 1 and release[-1] == 0:
            release.pop()
        return self.epoch, tuple(release)

    def key(self, with_local=True):
        """The sort key: a dev release alone comes before the release's
        pre-releases, a release without a pre-release after them, a post
        release after the release, and a dev release before what it
        develops; a local label sorts after none, numbers after words."""
        if self.pre is None and self.post is None and self.dev is not None:
            pre = (-1,)
        else:
            pre = (1,) if self.pre is None else (0, self.pre)
        post = (-1,) if self.post is None else (0, self.post)
        dev = (1,) if self.dev is None else (0, self.dev)
        local = (-1,)
        if with_local and self.local is not None:
            local = (0, tuple((1, p) if isinstance(p, int) else (0, p) for p in self.local))
        return (*self.base(), pre, post, dev, local)


def prefix_matches(v, prefix):
    """v == prefix.*: v's release, padded with zeros, starts with prefix's."""
    p = Version(prefix)
    if p.pre or p.post is not None or p.dev is not None or p.local:
        raise ValueError(f"a prefix match takes a release alone: {prefix}.*")
    n = len(p.release)
    return v.epoch == p.epoch and (v.release + (0,) * n)[:n] == p.release


def matches(v, op, bound):
    """Whether the version v lies in the range `op bound` (one clause)."""
    if op == "===":
        return v.text.lower() == bound.lower()
    if op in ("==", "!=") and bound.endswith(".*"):
        return prefix_matches(v, bound[:-2]) == (op == "==")
    w = Version(bound)
    if op in ("==", "!="):
        # A local label of v counts only where the range names one.
        return (v.key(w.local is not None) == w.key()) == (op == "==")
    have, want = v.key(False), w.key(False)
    if op == "<=":
        return have <= want
    if op == ">=":
        return have >= want
    if op == "<":  # never a pre-release of the bound itself, unless the bound is one
        return have < want and not (v.is_prerelease() and not w.is_prerelease() and v.base() == w.base())
    if op == ">":  # never a post release of the bound itself, unless the bound is one
        return have > want and not (v.post is not None and w.post is None and v.base() == w.base())
    if op == "~=":
        if len(w.release) < 2:
            raise ValueError(f"~= needs two release numbers: ~={bound}")
        prefix = f"{w.epoch}!" + ".".join(map(str, w.release[:-1]))
        return have >= want and prefix_matches(v, prefix)
    raise ValueError(f"unknown comparison {op!r}")


CLAUSE = re.compile(r"\s*(~=|===|==|!=|<=|>=|<|>)\s*([^\s,;]+)\s*")


def parse_range(text):
    """[(op, version), ...] of a comma-separated range; [] for any version."""
    text = text.strip()
    if text.startswith("(") and text.endswith(")"):
        text = text[1:-1]
    if not text.strip():
        return []
    clauses = []
    for part in text.split(","):
        m = CLAUSE.fullmatch(part)
        if not m:
            raise ValueError(f"not a version range: {text!r}")
        clauses.append((m[1], m[2]))
    return clauses


# --- requirement files and locks -------------------------------------------

def normalise(name):
    return re.sub(r"[-_.]+", "-", name).lower()


REQUIREMENT = re.compile(r"(?P<name>[A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?)\s*(?:\[[^\]]*\])?\s*(?P<rest>.*)")


def logical_lines(path):
    """(line number, text) of a requirements file: continuations joined,
    comments and per-line options (--hash=...) cut off."""
    with open(path, encoding="utf-8") as f:
        raw = f.read().splitlines()
    out, held, start = [], "", 0
    for number, line in enumerate(raw, 1):
        if not held:
            start = number
        line = re.sub(r"(^|\s)#.*", "", line)
        if line.rstrip().endswith("\\"):
            held += line.rstrip()[:-1] + " "
            continue
        line = (held + line).strip()
        held = ""
        if line:
            out.append((start, line))
    return out


def read_requirements(path, seen=None):
    """[(file, name, range text, clauses)] of a requirements file, the files
    it takes in with -r included (their paths relative to it). Markers are
    not read: the lock is compiled for every platform, so it names every
    package whatever its marker. Other options (-c, --index-url, ...) name
    no requirement and are passed over."""
    seen = set() if seen is None else seen
    path = os.path.normpath(path)
    if path in seen:
        return []
    seen.add(path)
    found = []
    for number, line in logical_lines(path):
        include = re.fullmatch(r"(?:-r|--requirement)(?:\s*=\s*|\s*)(\S+)", line)
        if include:
            found += read_requirements(os.path.join(os.path.dirname(path), include[1]), seen)
            continue
        if line.startswith("-"):
            continue
        line = re.split(r"\s--", line, maxsplit=1)[0]
        m = REQUIREMENT.fullmatch(line)
        if not m:
            raise ValueError(f"{path}:{number}: not a requirement: {line}")
        rest = m["rest"].split(";", 1)[0]
        if rest.lstrip().startswith("@"):
            found.append((path, m["name"], "", []))  # a direct reference: only its presence is checked
            continue
        clauses = parse_range(rest)
        found.append((path, m["name"], ",".join(op + v for op, v in clauses), clauses))
    return found


LOCKED = re.compile(r"(?P<name>[A-Za-z0-9][A-Za-z0-9._-]*)(?:\[[^\]]*\])?==(?P<version>[^\s;\\]+)"
                    r"\s*(?:;\s*(?P<marker>[^\\]*?))?\s*\\?\s*")


def read_lock(path):
    """{normalised name: [(version, marker or None)]} of a lock's pins."""
    pins = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = LOCKED.fullmatch(line.rstrip("\n"))
            if m:
                pins.setdefault(normalise(m["name"]), []).append((m["version"], m["marker"] or None))
    return pins


def check_inputs(requirements, lock):
    """The lines that say where the lock no longer matches its inputs."""
    pins = read_lock(lock)
    faults = []
    for source, name, text, clauses in read_requirements(requirements):
        locked = pins.get(normalise(name))
        if not locked:
            faults.append(f"{source} names {name}{text or ' (any version)'}, which {lock} lacks")
            continue
        for version, _ in locked:
            v = Version(version)
            if not all(matches(v, op, bound) for op, bound in clauses):
                faults.append(f"{source} asks for {name}{text}; {lock} locks {name} {version}")
    return [f"[setup] {fault}: run bash scripts/lock.sh" for fault in faults]


# --- markers -----------------------------------------------------------------

def marker_environment():
    import platform

    iv = sys.implementation.version
    implementation_version = f"{iv.major}.{iv.minor}.{iv.micro}"
    if iv.releaselevel != "final":
        implementation_version += f"{iv.releaselevel[0]}{iv.serial}"
    return {
        "os_name": os.name,
        "sys_platform": sys.platform,
        "platform_machine": platform.machine(),
        "platform_release": platform.release(),
        "platform_system": platform.system(),
        "platform_version": platform.version(),
        "platform_python_implementation": platform.python_implementation(),
        "implementation_name": sys.implementation.name,
        "implementation_version": implementation_version,
        "python_version": ".".join(platform.python_version_tuple()[:2]),
        "python_full_version": platform.python_version(),
        "extra": "",
    }


MARKER_TOKEN = re.compile(r"\s*(\(|\)|'[^']*'|\"[^\"]*\"|===|==|!=|<=|>=|~=|<|>|not\s+in\b|in\b|and\b|or\b"
                          r"|[A-Za-z_][A-Za-z0-9_.]*)\s*")


def evaluate_marker(text, env):
    """Whether the marker `text` holds in the environment `env`."""
    tokens, pos = [], 0
    while pos < len(text):
        m = MARKER_TOKEN.match(text, pos)
        if not m or m.end() == pos:
            raise ValueError(f"cannot read the marker {text!r}")
        tokens.append(re.sub(r"\s+", " ", m[1]))
        pos = m.end()
    tokens.append(None)
    at = 0

    def take():
        nonlocal at
        at += 1
        return tokens[at - 1]

    def value(token):
        if token and token[0] in "'\"":
            return token[1:-1]
        if token in env:
            return env[token]
        raise ValueError(f"unknown marker variable {token!r} in {text!r}")

    def compare():
        if tokens[at] == "(":
            take()
            result = either()
            if take() != ")":
                raise ValueError(f"unbalanced marker {text!r}")
            return result
        lhs, op, rhs = value(take()), take(), value(take())
        if op in ("in", "not in"):
            return (lhs in rhs) == (op == "in")
        try:
            return matches(Version(lhs), op, rhs)
        except ValueError:
            pass
        strings = {"==": lhs == rhs, "!=": lhs != rhs, "===": lhs == rhs,
                   "<": lhs < rhs, "<=": lhs <= rhs, ">": lhs > rhs, ">=": lhs >= rhs}
        if op not in strings:
            raise ValueError(f"cannot compare {lhs!r} {op} {rhs!r}")
        return strings[op]

    def both():
        result = compare()
        while tokens[at] == "and":
            take()
            result = compare() and result
        return result

    def either():
        result = both()
        while tokens[at] == "or":
            take()
            result = both() or result
        return result

    result = either()
    if tokens[at] is not None:
        raise ValueError(f"cannot read the marker {text!r}")
    return result


def wanted(lock):
    """{name: version} of the lock's pins whose marker holds here."""
    env = marker_environment()
    return {name: version for name, pins in read_lock(lock).items()
            for version, marker in pins if marker is None or evaluate_marker(marker, env)}


def check_environment(lock, pyproject):
    """How this interpreter's installed distributions differ from what the
    lock names for it (empty when they do not)."""
    import tomllib
    from importlib import metadata

    with open(pyproject, "rb") as f:
        own = normalise(tomllib.load(f)["project"]["name"])
    want = wanted(lock)
    have = {}
    for dist in metadata.distributions():
        name = dist.metadata["Name"]
        have.setdefault(normalise(name) if name else "(a distribution without a name)", []).append(dist.version)
    faults = []
    for name, version in sorted(want.items()):
        versions = have.get(name)
        if not versions:
            faults.append(f"{name} {version} missing")
        elif any(Version(v).key() != Version(version).key() for v in versions):
            faults.append(f"{name} {' and '.join(versions)} instead of {version}")
    for name, versions in sorted(have.items()):
        if name not in want and name not in (own, "pip", "setuptools"):
            faults.append(f"{name} {' and '.join(versions)} not in the lock")
    return faults


def main(argv):
    """Exit 0: nothing differs; 3: something differs (said on the output);
    2: a file this cannot read (said on the error output)."""
    mode, args = argv[0], argv[1:]
    try:
        if mode == "inputs":
            faults = check_inputs(*args)
            for line in faults:
                print(line, file=sys.stderr)
        elif mode == "environment":
            faults = check_environment(*args)
            if faults:
                print("; ".join(faults))
        elif mode == "count":
            print(len(wanted(*args)))
            faults = []
        else:
            raise ValueError(f"unknown mode {mode!r}")
    except (ValueError, OSError, KeyError) as e:
        print(f"[setup] cannot check the lock: {e}", file=sys.stderr)
        return 2
    return 3 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
