"""tolmic.segment_planes against Open3D's PointCloud.segment_plane, looped:
remove the inliers and repeat, once per plane, with the same distance
threshold, iteration budget and success probability.

Two peer lines: Open3D pinned to one core, as tolmic runs (its TBB pool is
sized from the CPU mask), and Open3D at its default thread count (a child
process on every core), which is what a user gets. Both plane sets are
checked to agree: the same number of planes, each lying on one of the
scene's patches (more than half of the patch's points within the inlier
distance of it; a plane of another patch or of none holds almost none of
them), and the two sets on the same patches. The normals of each patch are
printed with the angle between them, up to sign.
"""

import common  # noqa: I001 - first: sets the thread variables before NumPy loads

import numpy as np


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


def patch_of(normal, d, points, ids, within):
    """The patch this plane (normal . x + d = 0) lies on: the one with more
    than half of its points within `within` of it, or None."""
    scale = np.linalg.norm(normal)
    near = np.abs(points @ (np.asarray(normal, float) / scale) + d / scale) <= within
    sizes = np.bincount(ids[ids >= 0], minlength=10)
    held = np.bincount(ids[near & (ids >= 0)], minlength=10)
    best = int(np.argmax(held / sizes))
    return best if held[best] > sizes[best] / 2 else None


def check_planes(label, ours_planes, peer_planes, truth, points, ids, within):
    """The two sides did the same work when they kept the same number of
    planes and their planes lie on the same patches, each on one. The
    normals of each patch are printed beside their angles to the truth."""
    ours = [(unit(p["normal"]), float(p["d"])) for p in ours_planes]
    peer = [(unit(m[:3]), float(m[3]) / np.linalg.norm(m[:3])) for m, _ in peer_planes]
    common.check(f"tolmic vs {label}: plane count", len(ours) == len(peer),
                 f"tolmic {len(ours)} planes, {label} {len(peer)}")
    points64 = points.astype(np.float64)
    ours_patch = [patch_of(n, d, points64, ids, within) for n, d in ours]
    peer_patch = [patch_of(n, d, points64, ids, within) for n, d in peer]

    def one_each(found):
        return None not in found and len(set(found)) == len(found)

    common.check(f"tolmic vs {label}: patches",
                 one_each(ours_patch) and one_each(peer_patch) and set(ours_patch) == set(peer_patch),
                 f"tolmic's planes lie on patches {ours_patch}, {label}'s on {peer_patch} (a plane lies on the "
                 f"patch with more than half of its points within {within} m of it)")
    pairs = [(i, peer_patch.index(k)) for i, k in enumerate(ours_patch) if k is not None and k in peer_patch]
    common.info(f"plane normals of each patch, tolmic's and {label}'s, with each one's angle to the patch's "
                "true normal:")
    common.info(f"{'patch':>5} {'tolmic':>26} {'truth deg':>9}  {label:>26} {'truth deg':>9}  {'between':>8}")

    def f(v):
        return "(" + ", ".join(f"{x:+.4f}" for x in v) + ")"

    for i, j in pairs:
        k = ours_patch[i]
        common.info(f"{k:5d} {f(ours[i][0]):>26} {angle_deg(ours[i][0], truth[k]):9.3f}  {f(peer[j][0]):>26} "
                    f"{angle_deg(peer[j][0], truth[k]):9.3f}  {angle_deg(ours[i][0], peer[j][0]):8.4f}")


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
    points, ids, truth = common.ten_planes_scene(args.n, seed=args.seed)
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
            check_planes(label, planes, peer_planes, truth, points, ids, args.epsilon)
        common.report(name, f"{sizes}, planes {found} / {len(peer_planes)}", per_plane, t_peer / n_planes, label,
                      what="time per plane", threads=threads, note=goal)
        common.report(name, f"{sizes}, planes {found} / {len(peer_planes)}", t_ours, t_peer, label,
                      what="whole run", threads=threads,
                      note="tolmic's normals, extraction and last, failing search included")
    common.finish(args)


if __name__ == "__main__":
    main()
