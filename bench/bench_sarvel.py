"""sarvel.segment_planar_regions with automatic chunks (worker threads)
against itself with chunking disabled (one chunk, one worker), and against
PCL's region growing (normal estimation plus pcl::RegionGrowing, a small C++
program in bench/native reading the same cloud from a file), on room scenes
of 1 M and 4 M points; and the construction of sarvel.SeededGrower on 1 M
points, pinned to one core against all cores.

PCL gets two lines: normals by pcl::NormalEstimation on one thread, and by
pcl::NormalEstimationOMP on every core (its region growing is one thread in
both). The growth parameters come from sarvel.estimate_parameters on the
cloud; PCL gets the same neighbourhood for its normals (radius
sqrt(epsilon)) and the same minimum region size; its neighbour-to-neighbour
angle is 3 degrees with 30 nearest neighbours and no curvature limit (PCL's
customary settings; the estimated alpha_deg is a tolerance against the
region's plane, not between neighbours, and merges the whole room into one
region in PCL). PCL therefore computes another segmentation than sarvel:
the script prints both side by side and checks only that PCL's two builds
found the same clusters.
"""

import common  # noqa: I001 - first: sets the thread variables before NumPy loads

import numpy as np

PCL_NEIGHBOURS = 30
PCL_SMOOTHNESS_DEG = 3.0
PCL_CURVATURE = 1.0
GROWER_SEEDS = (0, 1)


def pcl_run(points, radius, tau, runs, omp):
    with common.scratch_dir() as d:
        path = d / "cloud.f32"
        common.write_f32(points, path)
        rows = common.run_native("pcl_region_growing", path, radius, PCL_NEIGHBOURS, PCL_SMOOTHNESS_DEG, PCL_CURVATURE,
                                 tau, runs, *(["omp"] if omp else []), env=common.user_env() if omp else None)
    return float(np.median([r["total_s"] for r in rows])), rows


def runs_note(runs, default_runs):
    return f"{runs} run{'s' if runs != 1 else ''}" + (" (fewer: the slowest line)" if runs < default_runs else "")


def grower_line(points, args):
    """SeededGrower construction (normal estimates at the default epsilon and
    the KD-tree) pinned to one core against every core; the two objects must
    grow the same members."""
    import sarvel

    cpu = common.idlest_cpu()
    with common.group("SeededGrower, one core"), common.affinity({cpu}):
        t_one, runs_one, g_one = common.time_runs(lambda: sarvel.SeededGrower(points), args.grower_runs)
    with common.group("SeededGrower, all cores"), common.unpinned():
        t_all, runs_all, g_all = common.time_runs(lambda: sarvel.SeededGrower(points), args.grower_runs)
    common.info(f"SeededGrower construction: pinned to CPU {cpu} {[round(t, 2) for t in runs_one]} s, "
                f"all {len(common.ALL_CPUS)} cores {[round(t, 2) for t in runs_all]} s")
    with common.unpinned():
        same = []
        for s in GROWER_SEEDS:
            a, b = g_one.grow(s)[0], g_all.grow(s)[0]
            same.append(np.array_equal(a, b))
            common.info(f"grow({s}): {len(a):,} members (one-core object), {len(b):,} (all-core object)")
    common.check("SeededGrower one core vs all cores", all(same),
                 f"grow() members identical for seeds {list(GROWER_SEEDS)} (tolerance: none)")
    common.report("sarvel.SeededGrower construction, all cores vs pinned to one core", f"N={len(points):,}",
                  t_all, t_one, "one core", what="wall time, default epsilon (normals + KD-tree)",
                  threads=f"ours on {len(common.ALL_CPUS)} cores vs ours on one",
                  note=f"speed-up {t_one / t_all:.2f}x; {runs_note(args.grower_runs, args.runs)} each; no goal set")


def main():
    p = common.parser(__doc__)
    p.add_argument("--sizes", type=common.int_list, default=[1_000_000, 4_000_000], help="comma-separated cloud sizes")
    p.add_argument("--pcl-sizes", type=common.int_list, default=[1_000_000],
                   help="sizes at which PCL runs too (at 4 M one single-threaded PCL run takes about 13 minutes)")
    p.add_argument("--no-pcl", action="store_true", help="skip PCL")
    p.add_argument("--disabled-runs", type=int, default=1, help="repetitions with chunking disabled (at 4 M points "
                   "one run takes about 500 s)")
    p.add_argument("--pcl-runs", type=int, default=1, help="repetitions of the single-threaded PCL program (about "
                   "70 s per run at 1 M); the OpenMP build runs --runs times")
    p.add_argument("--grower-size", type=int, default=1_000_000, help="points for the SeededGrower line (0: skip)")
    p.add_argument("--grower-runs", type=int, default=1, help="repetitions of each SeededGrower construction")
    args = p.parse_args()
    common.header("sarvel.segment_planar_regions: automatic chunks vs chunking disabled vs PCL region growing", args)
    import sarvel

    cores = len(common.ALL_CPUS)
    for n in args.sizes:
        points, _ = common.room_scene(n, seed=args.seed)
        epsilon, tau, alpha_deg, _ = sarvel.estimate_parameters(points, sample_size=50_000, seed=0)
        params = {"epsilon": epsilon, "tau": tau, "alpha_deg": alpha_deg}
        sizes = f"N={n:,}"
        common.info(f"cloud: room scene (examples/scene.py layout), N={n:,}; estimated epsilon={epsilon:.6g} "
                    f"(ball radius {epsilon ** 0.5:.4g}), tau={tau}, alpha_deg={alpha_deg:.3f}")

        t_auto = t_off = res = res_off = None
        if not args.peer_only:
            def segment(chunking):
                def run():
                    with common.quiet_stdout():
                        return sarvel.segment_planar_regions(points, params=params, chunking=chunking)
                return run

            with common.group(f"sarvel auto chunks, N={n:,}"):
                t_auto, runs, (_, res) = common.time_runs(segment({}), args.runs)
            common.info(f"sarvel auto chunks: runs {[round(t, 3) for t in runs]} s, chunks {res['num_chunks']}, "
                        f"regions {res['num_regions_post_merge']}, unassigned {res['num_unassigned']:,}")
            with common.group(f"sarvel chunking disabled, N={n:,}"):
                t_off, runs, (_, res_off) = common.time_runs(segment({"enabled": False}), args.disabled_runs)
            common.info(f"sarvel chunking disabled: runs {[round(t, 3) for t in runs]} s, "
                        f"regions {res_off['num_regions_post_merge']}, unassigned {res_off['num_unassigned']:,} "
                        "(the chunk grid changes the segmentation by design: region counts differ, not checked)")
            common.report("sarvel auto chunks vs chunking disabled", sizes, t_auto, t_off, "disabled",
                          what="wall time", threads=f"{res['num_chunks']} chunks on {cores} cores vs one worker",
                          note=f"speed-up {t_off / t_auto:.2f}x; auto {runs_note(args.runs, args.runs)}, disabled "
                          f"{runs_note(args.disabled_runs, args.runs)}; goal >= 5x at 4 M")
        if args.no_pcl:
            continue
        if n not in args.pcl_sizes:
            common.info(f"PCL skipped at N={n:,} (not in --pcl-sizes)")
            continue
        radius = epsilon ** 0.5
        common.info(f"PCL: normals radius {radius:.4g}, k={PCL_NEIGHBOURS}, smoothness {PCL_SMOOTHNESS_DEG} deg, "
                    f"curvature <= {PCL_CURVATURE}, min cluster {tau}")
        with common.group(f"PCL NormalEstimation one thread, N={n:,}"):
            t_pcl, rows = pcl_run(points, radius, tau, args.pcl_runs, omp=False)
        with common.group(f"PCL NormalEstimationOMP every core, N={n:,}"):
            t_omp, rows_omp = pcl_run(points, radius, tau, args.runs, omp=True)
        for label, r in (("PCL one thread", rows), ("PCL OMP", rows_omp)):
            common.info(f"{label}: runs {[round(x['total_s'], 3) for x in r]} s; last run normals {r[-1]['normals_s']:.3f}"
                        f" s + growing {r[-1]['growing_s']:.3f} s, clusters {int(r[-1]['clusters'])}, assigned "
                        f"{int(r[-1]['assigned']):,}, normal threads {int(r[-1]['threads'])}")
        a, b = rows[-1], rows_omp[-1]
        common.check("PCL one thread vs PCL OMP", a["clusters"] == b["clusters"] and a["assigned"] == b["assigned"],
                     f"clusters {int(a['clusters'])} / {int(b['clusters'])}, assigned {int(a['assigned']):,} / "
                     f"{int(b['assigned']):,} (tolerance: none)")
        if res is not None:
            common.info(f"different segmentations, side by side (not a check): PCL {int(a['clusters'])} clusters "
                        f"holding {int(a['assigned']):,} points (growth by a {PCL_SMOOTHNESS_DEG} degree "
                        f"neighbour-to-neighbour normal test); sarvel {res['num_regions_post_merge']} regions holding "
                        f"{n - res['num_unassigned']:,} points (auto chunks), {res_off['num_regions_post_merge']} "
                        f"holding {n - res_off['num_unassigned']:,} (chunking disabled), planar regions grown "
                        "against a fitted plane")
        pcl_runs = runs_note(args.pcl_runs, args.runs)
        common.report("sarvel auto chunks vs PCL region growing", sizes, t_auto, t_pcl, "PCL one thread",
                      what="wall time", threads=f"sarvel on its worker threads, PCL one thread ({pcl_runs})",
                      note="different segmentations; goal <= 1.0")
        common.report("sarvel auto chunks vs PCL region growing (NormalEstimationOMP)", sizes, t_auto, t_omp,
                      "PCL OMP", what="wall time",
                      threads=f"sarvel on its worker threads, PCL normals on {cores} cores and growing on one",
                      note="different segmentations; no goal set")
        if t_off is not None:
            common.report("sarvel chunking disabled vs PCL region growing", sizes, t_off, t_pcl, "PCL one thread",
                          what="wall time", threads="sarvel one worker, PCL one thread",
                          note="different segmentations; no goal set")
        del points
    if args.grower_size and not args.peer_only:
        points, _ = common.room_scene(args.grower_size, seed=args.seed)
        common.info(f"cloud: room scene, N={len(points):,}; SeededGrower with default params (epsilon 0.03)")
        grower_line(points, args)
    common.finish(args)


if __name__ == "__main__":
    main()
