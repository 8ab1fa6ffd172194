"""sarvel.segment_planar_regions with automatic chunks (worker threads)
against itself with chunking disabled (one chunk, one worker), and against
PCL's region growing (normal estimation plus pcl::RegionGrowing, one thread,
a small C++ program in bench/native reading the same cloud from a file), on
room scenes of 1 M and 4 M points.

The growth parameters come from sarvel.estimate_parameters on the cloud; PCL
gets the same neighbourhood for its normals (radius sqrt(epsilon)) and the
same minimum region size; its neighbour-to-neighbour angle is 3 degrees with
30 nearest neighbours and no curvature limit (PCL's customary settings; the
estimated alpha_deg is a tolerance against the region's plane, not between
neighbours, and merges the whole room into one region in PCL).
"""

import numpy as np

import common

PCL_NEIGHBOURS = 30
PCL_SMOOTHNESS_DEG = 3.0
PCL_CURVATURE = 1.0


def pcl_run(points, radius, tau, runs):
    with common.scratch_dir() as d:
        path = d / "cloud.f32"
        common.write_f32(points, path)
        rows = common.run_native("pcl_region_growing", path, radius, PCL_NEIGHBOURS, PCL_SMOOTHNESS_DEG, PCL_CURVATURE,
                                 tau, runs)
    total = float(np.median([r["total_s"] for r in rows]))
    return total, rows[-1]


def main():
    p = common.parser(__doc__)
    p.add_argument("--sizes", type=lambda s: [int(x) for x in s.split(",")], default=[1_000_000, 4_000_000],
                   help="comma-separated cloud sizes")
    p.add_argument("--no-pcl", action="store_true", help="skip PCL")
    p.add_argument("--disabled-runs", type=int, help="repetitions with chunking disabled (default: --runs); at 4 M "
                   "points one run takes several minutes")
    p.add_argument("--pcl-runs", type=int, help="repetitions of the PCL program (default: --runs); at 4 M points "
                   "one run takes about ten minutes on one core")
    args = p.parse_args()
    common.header("sarvel.segment_planar_regions: automatic chunks vs chunking disabled vs PCL region growing", args)
    import sarvel

    for n in args.sizes:
        points, _ = common.room_scene(n, seed=args.seed)
        epsilon, tau, alpha_deg, _ = sarvel.estimate_parameters(points, sample_size=50_000, seed=0)
        params = {"epsilon": epsilon, "tau": tau, "alpha_deg": alpha_deg}
        sizes = f"N={n:,}"
        common.info(f"cloud: room scene (examples/scene.py layout), N={n:,}; estimated epsilon={epsilon:.6g} "
                    f"(ball radius {epsilon ** 0.5:.4g}), tau={tau}, alpha_deg={alpha_deg:.3f}")

        t_auto = t_off = None
        if not args.peer_only:
            def segment(chunking):
                def run():
                    with common.quiet_stdout():
                        return sarvel.segment_planar_regions(points, params=params, chunking=chunking)
                return run

            t_auto, runs, (labels, res) = common.time_runs(segment({}), args.runs)
            common.info(f"sarvel auto chunks: runs {[round(t, 3) for t in runs]} s, chunks {res['num_chunks']}, "
                        f"regions {res['num_regions_post_merge']}, unassigned {res['num_unassigned']:,}")
            t_off, runs, (labels, res_off) = common.time_runs(segment({"enabled": False}),
                                                              args.disabled_runs or args.runs)
            common.info(f"sarvel chunking disabled: runs {[round(t, 3) for t in runs]} s, "
                        f"regions {res_off['num_regions_post_merge']}, unassigned {res_off['num_unassigned']:,}")
            common.report("sarvel auto chunks vs chunking disabled", sizes, t_auto, t_off, "disabled",
                          what="wall time", note=f"speed-up {t_off / t_auto:.2f}x; {res['num_chunks']} chunks "
                          f"on {common.os.cpu_count()} cores; goal >= 5x at 4 M")
        if not args.no_pcl:
            t_pcl, last = pcl_run(points, epsilon ** 0.5, tau, args.pcl_runs or args.runs)
            common.info(f"PCL: normals {last['normals_s']:.3f} s + growing {last['growing_s']:.3f} s (last run), "
                        f"clusters {int(last['clusters'])}, assigned {int(last['assigned']):,} "
                        f"(normals radius {epsilon ** 0.5:.4g}, k={PCL_NEIGHBOURS}, smoothness {PCL_SMOOTHNESS_DEG} deg, "
                        f"curvature <= {PCL_CURVATURE})")
            common.report("sarvel auto chunks vs PCL region growing", sizes, t_auto, t_pcl, "PCL", what="wall time",
                          note=f"PCL single-threaded ({args.pcl_runs or args.runs} runs), sarvel on its worker "
                          "threads; goal <= 1.0")
            if t_off is not None:
                common.report("sarvel chunking disabled vs PCL region growing", sizes, t_off, t_pcl, "PCL",
                              what="wall time", note="PCL single-threaded; sarvel one worker")
    common.finish(args)


if __name__ == "__main__":
    main()
