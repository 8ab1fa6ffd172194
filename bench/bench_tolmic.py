"""tolmic.segment_planes against Open3D's PointCloud.segment_plane, looped:
remove the inliers and repeat, once per plane, with the same distance
threshold, iteration budget and success probability. Both run on one thread.

Prints the time per extracted plane and both plane sets' normals.
"""

import numpy as np

import common


def ours(points, params):
    import tolmic

    def run():
        with common.quiet_stdout():
            return tolmic.segment_planes(points, params=params)

    return run


def open3d_loop(points, n_planes, threshold, iterations, probability):
    import open3d as o3d

    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points.astype(np.float64)))

    def run():
        o3d.utility.random.seed(0)
        rest, planes = cloud, []
        for _ in range(n_planes):
            model, inliers = rest.segment_plane(distance_threshold=threshold, ransac_n=3,
                                                num_iterations=iterations, probability=probability)
            planes.append((np.asarray(model, float), len(inliers)))
            rest = rest.select_by_index(inliers, invert=True)
        return planes

    return run


def show_normals(ours_planes, peer_planes, truth):
    """One row per true plane: the matching normal (largest |dot|) of each set
    and its angle to the truth."""
    def match(normals, n):
        if len(normals) == 0:
            return None, float("nan")
        dots = np.abs(normals @ n)
        k = int(np.argmax(dots))
        return normals[k], float(np.degrees(np.arccos(min(dots[k], 1.0))))

    ours_n = np.array([p["normal"] for p in ours_planes]) if ours_planes else np.zeros((0, 3))
    peer_n = np.array([m[:3] / np.linalg.norm(m[:3]) for m, _ in peer_planes])
    common.info("plane normals (matched to the true planes by the largest |dot|; angle to the truth):")
    common.info(f"{'true':>22}  {'tolmic':>22} {'deg':>6}  {'open3d':>22} {'deg':>6}")
    worst = 0.0
    for n in truth:
        a, da = match(ours_n, n)
        b, db = match(peer_n, n)
        worst = max(worst, da, db)

        def f(v):
            return "(none)".rjust(22) if v is None else "(" + ", ".join(f"{x:+.3f}" for x in v) + ")"

        common.info(f"{f(n)}  {f(a)} {da:6.2f}  {f(b)} {db:6.2f}")
    common.info(f"largest angle to a true normal: {worst:.2f} deg")


def main():
    p = common.parser(__doc__, seed=11)
    p.add_argument("--n", type=int, default=1_000_000, help="points in the ten-plane cloud")
    p.add_argument("--epsilon", type=float, default=0.005, help="inlier distance (also tolmic's squared search bound)")
    p.add_argument("--iterations", type=int, default=5000, help="RANSAC iteration budget per plane")
    p.add_argument("--probability", type=float, default=0.01, help="accepted chance of missing the best sample")
    args = p.parse_args()
    cpu = common.pin_to_one_cpu()
    common.header("tolmic.segment_planes vs Open3D segment_plane (looped)", args, cpu)

    n_planes = 10
    points, _, truth = common.ten_planes_scene(args.n, seed=args.seed)
    common.info(f"cloud: ten square patches 5.0 m .. 3.2 m a side, noise 0.002 m, clutter 2 %, N={len(points):,}")
    # min_points well above what the leftover noise slabs and the clutter can
    # gather (about 10 000 points at 1 M) and below the smallest real plane
    # (about 55 000), so that tolmic stops after the ten real planes, as the
    # looped peer does.
    params = {"epsilon": args.epsilon, "min_points": max(100, args.n // 50), "max_iterations_per_plane": args.iterations,
              "probability": args.probability, "seed": 0}
    common.info(f"tolmic params: {params}")
    common.info(f"open3d: distance_threshold={args.epsilon}, ransac_n=3, num_iterations={args.iterations}, "
                f"probability={1 - args.probability}, {n_planes} planes")

    t_ours, t_whole, found, planes = None, None, 0, []
    if not args.peer_only:
        t_ours, runs_ours, (_, res) = common.time_runs(ours(points, params), args.runs)
        t_whole = t_ours
        found, planes = res["num_planes"], res["planes"]
        common.info(f"tolmic runs {[round(t, 3) for t in runs_ours]} s, planes found {found}, "
                    f"unassigned {res['num_unassigned']:,}, sizes {[pl['size'] for pl in planes]}")
        t_ours /= max(found, 1)
    t_peer, runs_peer, peer_planes = common.time_runs(
        open3d_loop(points, n_planes, args.epsilon, args.iterations, 1 - args.probability), args.runs)
    common.info(f"open3d runs {[round(t, 3) for t in runs_peer]} s, inliers {[c for _, c in peer_planes]}")
    show_normals(planes, peer_planes, truth)
    common.report("tolmic.segment_planes vs open3d.segment_plane x10", f"N={len(points):,}, planes {found} / {n_planes}",
                  t_ours, t_peer / n_planes, "open3d", what="time per plane",
                  single_threaded=True, note="goal <= 0.5")
    common.report("tolmic.segment_planes vs open3d.segment_plane x10", f"N={len(points):,}, planes {found} / {n_planes}",
                  t_whole, t_peer, "open3d", what="whole run", single_threaded=True,
                  note="normals, extraction and the last, failing search included")
    common.finish(args)


if __name__ == "__main__":
    main()
