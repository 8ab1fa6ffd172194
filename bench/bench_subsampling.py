"""subsampling.spatial_subsample_mask against CloudCompare's spatial
subsampling (command line, headless) and against a greedy pass over a SciPy
cKDTree, on room scenes of 1 M, 4 M and 10 M points, with the time per point
at each size.

subsampling runs on one core (single-threaded by design). CloudCompare gets
two lines: pinned to the same core, and unpinned (its default, every core).
The SciPy pass is sequential by nature (one ball query per kept point, each
depending on the ones before), so it has one line, on one core.

CloudCompare's own time is the wall time of a run that loads the cloud and
subsamples it, minus that of a run that only loads it (both medians, the two
runs interleaved). Agreement is checked: the SciPy pass keeps exactly our
mask; CloudCompare's kept count is within 5 % of ours (it subsamples over an
octree, not in input order).
"""

import common  # noqa: I001 - first: sets the thread variables before NumPy loads

import re
import shutil
import subprocess
import time

import numpy as np

CC_KEPT_TOL = 0.05


def cloudcompare_exe():
    return shutil.which("CloudCompare") or shutil.which("cloudcompare")


def cloudcompare(exe, ply, spacing, runs):
    """Returns (median subsampling seconds, kept count, median load-only
    seconds)."""
    env = {"QT_QPA_PLATFORM": "offscreen", "PATH": "/usr/bin:/bin", "HOME": "/tmp"}
    base = [exe, "-SILENT", "-AUTO_SAVE", "OFF", "-O", str(ply)]

    def timed(cmd):
        t0 = time.perf_counter()
        out = subprocess.run(cmd, capture_output=True, text=True, env=env, check=True).stdout
        return time.perf_counter() - t0, out

    full, load, kept = [], [], None
    for _ in range(runs):
        t, _ = timed(base)
        load.append(t)
        t, out = timed(base + ["-SS", "SPATIAL", repr(float(spacing))])
        full.append(t)
        m = re.search(r"Result: (\d+) points", out)
        kept = int(m.group(1)) if m else None
    t_load, t_full = float(np.median(load)), float(np.median(full))
    return t_full - t_load, kept, t_load


def scipy_greedy(points, spacing):
    """Keeps a point unless an earlier kept point lies within `spacing`
    (inclusive), in input order: one ball query per kept point."""
    from scipy.spatial import cKDTree

    tree = cKDTree(points)
    candidate = np.ones(len(points), bool)
    keep = np.zeros(len(points), bool)
    query = tree.query_ball_point
    for j in range(len(points)):
        if candidate[j]:
            keep[j] = True
            candidate[query(points[j], spacing)] = False
    return keep


def check_cc(label, kept_ours, kept_cc):
    if kept_cc is None:
        common.check(f"kept count vs {label}", False, "CloudCompare's log holds no kept count")
        return
    rel = abs(kept_cc - kept_ours) / max(kept_ours, 1)
    common.check(f"kept count vs {label}", rel <= CC_KEPT_TOL,
                 f"ours {kept_ours:,}, CloudCompare {kept_cc:,}, difference {rel * 100:.2f} % "
                 f"(tolerance {CC_KEPT_TOL * 100:g} %)")


def main():
    p = common.parser(__doc__)
    p.add_argument("--sizes", type=common.int_list,
                   default=[1_000_000, 4_000_000, 10_000_000], help="comma-separated cloud sizes")
    p.add_argument("--spacing", type=float, default=0.05, help="minimum distance between kept points (m)")
    p.add_argument("--no-scipy", action="store_true", help="skip the SciPy pass")
    args = p.parse_args()
    cpu = common.pin_to_one_cpu()
    common.header("subsampling.spatial_subsample_mask vs CloudCompare and a SciPy greedy pass", args, cpu)
    exe = cloudcompare_exe()
    if exe is None:
        common.info("CloudCompare not found: comparing with the SciPy pass only")
    per_point = {}
    for n in args.sizes:
        points, _ = common.room_scene(n, seed=args.seed)
        sizes = f"N={n:,}, spacing {args.spacing}"
        common.info(f"cloud: room scene (examples/scene.py layout), N={n:,}")
        ours, kept_ours, mask = None, None, None
        if not args.peer_only:
            import subsampling

            with common.group(f"subsampling, N={n:,}"):
                ours, runs, mask = common.time_runs(lambda: subsampling.spatial_subsample_mask(points, args.spacing),
                                                    args.runs)
            kept_ours = int(mask.sum())
            per_point[n] = ours / n
            common.info(f"subsampling runs {[round(t, 3) for t in runs]} s, kept {kept_ours:,}")
        if exe is not None:
            with common.scratch_dir() as d:
                ply = d / "cloud.ply"
                common.write_ply(points, ply)
                for label, threads, goal in (("CloudCompare one core", common.ONE_CORE, "goal <= 0.5"),
                                             ("CloudCompare default threads", common.peer_default_threads(),
                                              "no goal set")):
                    with common.group(f"{label}, N={n:,}"):
                        if threads == common.ONE_CORE:
                            t_cc, kept_cc, t_load = cloudcompare(exe, ply, args.spacing, args.runs)
                        else:
                            with common.unpinned():
                                t_cc, kept_cc, t_load = cloudcompare(exe, ply, args.spacing, args.runs)
                    kept_text = "not in its log" if kept_cc is None else f"{kept_cc:,}"
                    common.info(f"{label}: load-only {t_load:.3f} s (subtracted), kept {kept_text}")
                    if kept_ours is not None:
                        check_cc(label, kept_ours, kept_cc)
                    if t_cc < 0.02:
                        common.info(f"{label}: subsampling time ({t_cc * 1e3:.1f} ms) below what the subtraction "
                                    f"resolves at N={n:,}; no comparison line")
                        continue
                    common.report("subsampling.spatial_subsample_mask vs CloudCompare -SS SPATIAL", sizes, ours, t_cc,
                                  label, what="time", threads=threads,
                                  note=f"kept ours {'-' if kept_ours is None else f'{kept_ours:,}'} / "
                                  f"CloudCompare {kept_text}; {goal}")
        if not args.no_scipy:
            with common.group(f"scipy greedy pass, N={n:,}"):
                t_sp, _, keep = common.time_runs(lambda: scipy_greedy(points.astype(np.float64), args.spacing),
                                                 args.runs)
            kept_sp = int(keep.sum())
            if mask is not None:
                differ = int(np.count_nonzero(mask != keep))
                common.check("mask vs scipy greedy pass", differ == 0,
                             f"ours keeps {kept_ours:,}, scipy {kept_sp:,}, masks differ in {differ:,} rows "
                             "(tolerance: none)")
            common.report("subsampling.spatial_subsample_mask vs cKDTree greedy pass", sizes, ours, t_sp, "scipy",
                          what="time", threads=common.ONE_CORE + " (the pass is sequential by nature)",
                          note=f"kept scipy {kept_sp:,}; goal <= 0.5")
        del points, mask
    if per_point:
        ref = 1_000_000 if 1_000_000 in per_point else min(per_point)
        common.scaling("subsampling.spatial_subsample_mask", per_point, ref, f"{args.runs} runs each")
    common.finish(args)


if __name__ == "__main__":
    main()
