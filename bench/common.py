"""Shared pieces of the benchmarks: synthetic clouds, timing, agreement
checks and report lines.

Importing this module (before NumPy) pins the thread pools of NumPy's BLAS
and of OpenMP peers to one thread, unless the caller has set them already:
the modules that are single-threaded by design are compared with
single-threaded peers. `sarvel` starts its own threads and is not affected.
Peers at their default thread count run in a child process started by
`time_in_child`, unpinned and with the caller's own environment.
"""

import os

_THREAD_VARS = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")
_CHILD_MARK = "CLOUDSEG_BENCH_PEER_DEFAULT"
_USER_THREAD_ENV = {v: os.environ.get(v) for v in _THREAD_VARS}
if os.environ.get(_CHILD_MARK) != "1":
    for _var in _THREAD_VARS:
        os.environ.setdefault(_var, "1")

import argparse  # noqa: E402
import contextlib  # noqa: E402
import multiprocessing  # noqa: E402
import pathlib  # noqa: E402
import platform  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import traceback  # noqa: E402

import numpy as np  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))

from scene import ROOM_SIZE, rect_patch, room_surfaces  # noqa: E402
NATIVE_DIR = ROOT / "build" / "bench-native"


# ----------------------------------------------------------------------------
# Clouds


def _spread(rng, n, surfaces, areas, clutter, box_lo, box_hi, noise):
    """Points over `surfaces` in proportion to `areas`, plus a fraction
    `clutter` of uniform outliers in the box; returns (points, surface id),
    shuffled together, id -1 for outliers."""
    n_out = int(n * clutter)
    counts = np.floor(areas / areas.sum() * (n - n_out)).astype(int)
    counts[0] += n - n_out - counts.sum()
    parts = [rect_patch(rng, c, o, u, v, noise) for c, (o, u, v) in zip(counts, surfaces)]
    parts.append(rng.uniform(box_lo, box_hi, size=(n_out, 3)))
    ids = np.concatenate([np.full(c, k, np.int32) for k, c in enumerate(counts)] + [np.full(n_out, -1, np.int32)])
    pts = np.concatenate(parts)
    order = rng.permutation(n)
    return pts[order].astype(np.float32), ids[order]


def room_scene(n_points, seed=7, noise=0.003, clutter=0.02):
    """The demo's indoor scene (examples/scene.py): a 6 m x 4 m x 2.5 m room
    with floor, four walls and three boxes, noise along each surface normal
    and a fraction of uniform clutter. Returns (float32 (n,3) points,
    int32 surface id per point, -1 for clutter)."""
    rng = np.random.default_rng(seed)
    L, W, H = ROOM_SIZE
    surfaces = room_surfaces()
    areas = np.array([np.linalg.norm(np.cross(u, v)) for _, u, v in surfaces])
    return _spread(rng, n_points, surfaces, areas, clutter, (0, 0, 0), (L, W, H), noise)


# Ten directions, no two parallel: the normals of the ten-plane scene.
_TEN_NORMALS = np.array(
    [
        (0, 0, 1), (1, 0, 0), (0, 1, 0), (1, 1, 0), (1, 0, 1),
        (0, 1, 1), (1, 1, 1), (1, -1, 0), (1, 0, -1), (0, 1, -1),
    ],
    float,
)


def ten_planes_scene(n_points, seed=11, noise=0.002, clutter=0.02):
    """Ten square patches, 5.0 m down to 3.2 m a side (so the larger is always
    the better plane), each with its own orientation, centred 10 m apart on a
    5 x 2 grid so that no two touch, plus uniform clutter over the whole box.
    Returns (float32 points, int32 patch id, -1 for clutter, float (10,3) unit
    normals in patch order)."""
    rng = np.random.default_rng(seed)
    surfaces, normals = [], []
    for k, nrm in enumerate(_TEN_NORMALS):
        nrm = nrm / np.linalg.norm(nrm)
        a = np.array([1.0, 0, 0]) if abs(nrm[0]) < 0.9 else np.array([0, 1.0, 0])
        u = np.cross(nrm, a)
        u /= np.linalg.norm(u)
        v = np.cross(nrm, u)
        side = 5.0 - 0.2 * k
        centre = np.array([10.0 * (k % 5), 10.0 * (k // 5), 0.0])
        surfaces.append((centre - 0.5 * side * (u + v), side * u, side * v))
        normals.append(nrm)
    areas = np.array([np.linalg.norm(np.cross(u, v)) for _, u, v in surfaces])
    pts, ids = _spread(rng, n_points, surfaces, areas, clutter, (-4, -4, -4), (44, 14, 4), noise)
    return pts, ids, np.array(normals)


def radius_for_neighbours(points, k=30, sample=4000, seed=0):
    """The radius whose ball holds about `k` points (the point itself
    included), taken as the median distance to the k-th nearest point over a
    random sample of the cloud."""
    from scipy.spatial import cKDTree

    rng = np.random.default_rng(seed)
    idx = rng.choice(len(points), size=min(sample, len(points)), replace=False)
    tree = cKDTree(points)
    d, _ = tree.query(points[idx], k=k)
    return float(np.median(d[:, -1]))


def write_f32(points, path):
    """Raw float32 rows for the native programs in bench/native."""
    np.ascontiguousarray(points, dtype="<f4").tofile(path)


def write_i32(labels, path):
    np.ascontiguousarray(labels, dtype="<i4").tofile(path)


def write_ply(points, path):
    """Binary little-endian PLY with float x, y, z (for CloudCompare)."""
    pts = np.ascontiguousarray(points, dtype="<f4")
    header = (
        "ply\nformat binary_little_endian 1.0\n"
        f"element vertex {len(pts)}\n"
        "property float x\nproperty float y\nproperty float z\nend_header\n"
    )
    with open(path, "wb") as f:
        f.write(header.encode("ascii"))
        f.write(pts.tobytes())


@contextlib.contextmanager
def scratch_dir():
    with tempfile.TemporaryDirectory(prefix="cloudseg-bench-") as d:
        yield pathlib.Path(d)


# ----------------------------------------------------------------------------
# Timing


def _cpu_idle_ticks():
    ticks = {}
    with open("/proc/stat") as f:
        for line in f:
            name, *vals = line.split()
            if name.startswith("cpu") and name != "cpu":
                ticks[int(name[3:])] = int(vals[3]) + int(vals[4])  # idle + iowait
    return ticks


ALL_CPUS = frozenset(os.sched_getaffinity(0))


def pin_to_one_cpu():
    """Pins this process, and every thread and child process it starts from
    now on, to the CPU that was idlest over the last half second. Peers that
    start thread pools of their own (open3d uses TBB, which ignores
    OMP_NUM_THREADS) size them from this mask, so they run on one core, as
    the single-threaded modules do. Returns the CPU number."""
    cpu = idlest_cpu()
    os.sched_setaffinity(0, {cpu})
    return cpu


def idlest_cpu():
    """The CPU that was idlest over the last half second."""
    a = _cpu_idle_ticks()
    time.sleep(0.5)
    b = _cpu_idle_ticks()
    return max(sorted(ALL_CPUS), key=lambda c: b.get(c, 0) - a.get(c, 0))


@contextlib.contextmanager
def affinity(cpus):
    """Runs the block with the calling thread (and every thread or process
    it starts meanwhile) on `cpus`; restores the previous mask after."""
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, saved)


def unpinned():
    """Every CPU of the machine for the block (see `affinity`): child
    processes started in it are not pinned from birth."""
    return affinity(ALL_CPUS)


def user_env():
    """The environment as the caller had it, without the one-thread settings
    this module makes."""
    env = dict(os.environ)
    for var, value in _USER_THREAD_ENV.items():
        if value is None:
            env.pop(var, None)
        else:
            env[var] = value
    return env


def _child_main(conn, factory, args, runs):
    try:
        conn.send(("ok", time_runs(factory(*args), runs)))
    except BaseException:  # noqa: BLE001 - handed to the parent
        conn.send(("error", traceback.format_exc()))
    finally:
        conn.close()


def time_in_child(factory, args, runs):
    """Times `factory(*args)()` `runs` times in a fresh Python process on
    every CPU with the caller's own environment, so that a peer sizes its
    thread pools as it does for a user (Open3D's TBB pool and OpenMP read the
    CPU mask once, when they start). `factory` is a module-level function
    that returns the callable; only the calls are timed. Returns what
    `time_runs` returns."""
    ctx = multiprocessing.get_context("spawn")
    parent, child = ctx.Pipe(duplex=False)
    saved_env = dict(os.environ)
    os.environ.clear()
    os.environ.update(user_env())
    os.environ[_CHILD_MARK] = "1"
    try:
        with unpinned():
            proc = ctx.Process(target=_child_main, args=(child, factory, args, runs))
            proc.start()
    finally:
        os.environ.clear()
        os.environ.update(saved_env)
    child.close()
    try:
        status, payload = parent.recv()
    except EOFError:
        status, payload = "error", "the child process died without a result"
    proc.join()
    if status != "ok":
        raise RuntimeError(f"peer run in a child process failed:\n{payload}")
    return payload


def time_peer(on_one_core, factory, args, runs):
    """Times `factory(*args)()` `runs` times: in this process (pinned to our
    core) when `on_one_core`, else at the peer's default thread count in a
    child process (see `time_in_child`). Returns what `time_runs` returns."""
    if on_one_core:
        return time_runs(factory(*args), runs)
    return time_in_child(factory, args, runs)


def time_runs(fn, runs=3):
    """Calls fn() `runs` times; returns (median seconds, list of seconds,
    result of the last call)."""
    times, result = [], None
    for _ in range(runs):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), times, result


@contextlib.contextmanager
def quiet_stdout():
    """Sends the process's standard output (file descriptor 1) to /dev/null:
    the segmentation functions write their progress lines there directly."""
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        with open(os.devnull, "w") as null:
            os.dup2(null.fileno(), 1)
        yield
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(saved)


def run_native(program, *args, env=None):
    """Runs a program from build/bench-native (with `env`, or this process's
    environment); returns its output lines parsed as dicts of key=value
    floats."""
    exe = NATIVE_DIR / program
    if not exe.exists():
        raise FileNotFoundError(f"{exe} is missing: run bash bench/setup.sh")
    out = subprocess.run([str(exe), *map(str, args)], check=True, capture_output=True, text=True,
                         env=env).stdout
    rows = []
    for line in out.splitlines():
        rows.append({k: float(v) for k, v in (item.split("=", 1) for item in line.split())})
    return rows


# ----------------------------------------------------------------------------
# Reporting

_MARKDOWN_ROWS = []
_FAILED_CHECKS = []
ONE_CORE = "both on one core"


def peer_default_threads(ours="ours one thread"):
    """The threads note of a line whose peer runs at its default thread
    count."""
    return f"peer at its default thread count ({len(ALL_CPUS)} cores), {ours}"


def fmt_seconds(s):
    if s >= 1.0:
        return f"{s:.3f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.2f} ms"
    return f"{s * 1e6:.2f} us"


def load_average():
    return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())


@contextlib.contextmanager
def group(name):
    """Prints the load average (1, 5 and 15 minutes) before and after a
    measurement group."""
    print(f"  [{name}] start: {load_average()}", flush=True)
    yield
    print(f"  [{name}] end: {load_average()}", flush=True)


def report(comparison, sizes, ours, peer, peer_name, *, what="", threads="", note=""):
    """Prints one comparison line: sizes, both medians, ours/peer, and on how
    many threads each side ran. `ours` None (a --peer-only run) prints the
    peer's median alone."""
    ratio = None if ours is None else (ours / peer if peer > 0 else float("inf"))
    parts = [comparison, sizes]
    if what:
        parts.append(what)
    parts.append("ours (not run)" if ours is None else f"ours {fmt_seconds(ours)}")
    parts.append(f"{peer_name} {fmt_seconds(peer)}")
    parts.append("ours/peer -" if ratio is None else f"ours/peer {ratio:.3f}")
    if threads:
        parts.append(threads)
    if note:
        parts.append(note)
    print(" | ".join(parts), flush=True)
    _MARKDOWN_ROWS.append((comparison, sizes, what, "-" if ours is None else fmt_seconds(ours),
                           f"{peer_name}: {fmt_seconds(peer)}", "-" if ratio is None else f"{ratio:.3f}",
                           threads, note))
    return ratio


def check(name, ok, detail):
    """Prints one agreement check; a failed one is listed again at the end
    and makes the script exit non-zero (see `finish`)."""
    print(f"  check {name}: {detail}: {'ok' if ok else 'FAILED'}", flush=True)
    if not ok:
        _FAILED_CHECKS.append(f"{name}: {detail}")
    return ok


def scaling(label, per_point, ref_n, runs_note=""):
    """One line per size: time per point and its ratio to the time per point
    at `ref_n`. `per_point` maps N to seconds per point."""
    ref = per_point.get(ref_n)
    for n in sorted(per_point):
        ratio = "-" if ref is None else f"{per_point[n] / ref:.2f}"
        parts = [f"scaling {label}", f"N={n:,}", f"{per_point[n] * 1e9:.1f} ns per point",
                 f"per-point ratio to N={ref_n:,} {ratio} (1.00 is linear)"]
        if runs_note:
            parts.append(runs_note)
        print(" | ".join(parts), flush=True)


def info(text):
    print(f"  {text}", flush=True)


def machine_line():
    model = platform.processor() or "unknown CPU"
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
        fields = dict(line.split(":", 1) for line in out.splitlines() if ":" in line)
        model = fields.get("Model name", model).strip()
    except (OSError, subprocess.CalledProcessError):
        pass
    return f"{model}, {os.cpu_count()} cores, Python {platform.python_version()}, {platform.machine()}"


def int_list(text):
    """A comma-separated list of integers (empty items ignored), as the
    --sizes options take it."""
    return [int(x) for x in text.split(",") if x]


def parser(description, **defaults):
    """Command-line options shared by every script: --runs, --seed and a
    --markdown file that receives the table rows."""
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--runs", type=int, default=defaults.get("runs", 3), help="repetitions per measurement (median)")
    p.add_argument("--seed", type=int, default=defaults.get("seed", 7), help="seed of the synthetic cloud")
    p.add_argument("--markdown", type=pathlib.Path, help="append the result rows, as a Markdown table, to this file")
    p.add_argument("--peer-only", action="store_true", help="run the peers only (the module is not built yet)")
    return p


def header(title, args, pinned_cpu=None):
    print(f"== {title}", flush=True)
    print(f"  machine: {machine_line()}", flush=True)
    print(f"  {load_average()} at the start", flush=True)
    if pinned_cpu is not None:
        print(f"  both sides pinned to CPU {pinned_cpu} (one core) unless a line says the peer runs at its "
              "default thread count (then unpinned, on every core)", flush=True)
    print(f"  runs per measurement: {args.runs} (median), cloud seed: {args.seed}", flush=True)


def finish(args):
    """Writes the Markdown rows if asked, then exits non-zero when an
    agreement check failed."""
    if args.markdown and _MARKDOWN_ROWS:
        with open(args.markdown, "a") as f:
            f.write("| comparison | sizes | measure | ours | peer | ours/peer | threads | note |\n")
            f.write("|---|---|---|---|---|---|---|---|\n")
            for row in _MARKDOWN_ROWS:
                f.write("| " + " | ".join(row) + " |\n")
            f.write("\n")
    print(f"  {load_average()} at the end", flush=True)
    if _FAILED_CHECKS:
        print(f"  {len(_FAILED_CHECKS)} agreement check(s) failed:", flush=True)
        for line in _FAILED_CHECKS:
            print(f"    {line}", flush=True)
        sys.exit(1)
