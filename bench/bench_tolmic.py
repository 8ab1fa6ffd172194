"""tolmic.segment_planes against Open3D's PointCloud.segment_plane, looped:
remove the inliers and repeat, once per plane, with the same distance
threshold, iteration budget and success probability.

Two peer lines: Open3D pinned to one core, as tolmic runs (its TBB pool is
sized from the CPU mask), and Open3D at its default thread count (a child
process on every core), which is what a user gets. Both plane sets are
checked to agree: the same number of planes, and every normal within 0.1
degree of its match in the other set, up to sign.
"""

import common  # noqa: I001 - first: sets the thread variables before NumPy loads

import numpy as np

ANGLE_TOL_DEG = 0.1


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


def unit(v):
    v = np.asarray(v, float)
    return v / np.linalg.norm(v)


def angle_deg(a, b):
    """Angle between two lines (normals up to sign), from the cross and dot
    products: exact near zero, where arccos of the dot product is not."""
    return float(np.degrees(np.arctan2(np.linalg.norm(np.cross(a, b)), abs(float(a @ b)))))


def match_planes(ours_n, peer_n):
    """Pairs every normal of ours with the peer normal closest to it (up to
    sign), each peer normal used once, best pairs first. Returns a list of
    (ours index, peer index, angle in degrees)."""
    pairs = sorted((angle_deg(a, b), i, j) for i, a in enumerate(ours_n) for j, b in enumerate(peer_n))
    used_i, used_j, out = set(), set(), []
    for ang, i, j in pairs:
        if i not in used_i and j not in used_j:
            used_i.add(i)
            used_j.add(j)
            out.append((i, j, ang))
    return sorted(out)


def check_planes(label, ours_planes, peer_planes, truth):
    ours_n = [unit(p["normal"]) for p in ours_planes]
    peer_n = [unit(m[:3]) for m, _ in peer_planes]
    common.check(f"tolmic vs {label}: plane count", len(ours_n) == len(peer_n),
                 f"tolmic {len(ours_n)} planes, {label} {len(peer_n)}")
    pairs = match_planes(ours_n, peer_n)
    common.info(f"plane normals, tolmic matched to {label} by the smallest angle (up to sign), "
                "with each one's angle to the nearest true normal:")
    common.info(f"{'tolmic':>26} {'truth deg':>9}  {label:>26} {'truth deg':>9}  {'between':>8}")

    def f(v):
        return "(" + ", ".join(f"{x:+.4f}" for x in v) + ")"

    def to_truth(v):
        return min(angle_deg(v, t) for t in truth)

    for i, j, ang in pairs:
        common.info(f"{f(ours_n[i]):>26} {to_truth(ours_n[i]):9.3f}  {f(peer_n[j]):>26} {to_truth(peer_n[j]):9.3f}  "
                    f"{ang:8.4f}")
    worst = max((ang for _, _, ang in pairs), default=float("nan"))
    common.check(f"tolmic vs {label}: normals", len(pairs) == len(ours_n) == len(peer_n) and worst <= ANGLE_TOL_DEG,
                 f"largest angle between matched normals {worst:.4f} deg (tolerance {ANGLE_TOL_DEG} deg, up to sign)")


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
    sizes = f"N={len(points):,}"
    name = "tolmic.segment_planes vs open3d.segment_plane x10"
    peer_args = (points, n_planes, args.epsilon, args.iterations, 1 - args.probability)

    t_ours, found, planes = None, 0, []
    if not args.peer_only:
        with common.group("tolmic, one core"):
            t_ours, runs_ours, (_, res) = common.time_runs(ours(points, params), args.runs)
        found, planes = res["num_planes"], res["planes"]
        common.info(f"tolmic runs {[round(t, 3) for t in runs_ours]} s, planes found {found}, "
                    f"unassigned {res['num_unassigned']:,}, sizes {[pl['size'] for pl in planes]}")
    per_plane = None if t_ours is None else t_ours / max(found, 1)

    for label, threads, goal in (
        ("open3d one core", common.ONE_CORE, "goal <= 0.5"),
        ("open3d default threads", common.peer_default_threads(), "no goal set"),
    ):
        with common.group(label):
            t_peer, runs_peer, peer_planes = common.time_peer(threads == common.ONE_CORE, open3d_loop, peer_args,
                                                              args.runs)
        common.info(f"{label}: runs {[round(t, 3) for t in runs_peer]} s, inliers {[c for _, c in peer_planes]}")
        if not args.peer_only:
            check_planes(label, planes, peer_planes, truth)
        common.report(name, f"{sizes}, planes {found} / {len(peer_planes)}", per_plane, t_peer / n_planes, label,
                      what="time per plane", threads=threads, note=goal)
        common.report(name, f"{sizes}, planes {found} / {len(peer_planes)}", t_ours, t_peer, label,
                      what="whole run", threads=threads,
                      note="tolmic's normals, extraction and last, failing search included")
    common.finish(args)


if __name__ == "__main__":
    main()
