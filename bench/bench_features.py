"""features.compute_pcd_features against jakteristics.compute_features
(eigenvalues and eigenvectors, num_threads=1) and against SciPy's
cKDTree.query_ball_point with numpy.linalg.eigh, over all points of a room
scene at a radius that holds about 30 neighbours; and
features.get_neighbor_inds_radius against cKDTree.query_ball_point, one query
per call. Everything runs on one core.

Each feature timing runs from the coordinates: index or tree build included
(the builds are also reported apart).
"""

import numpy as np

import common

JAK_FEATURES = ["eigenvalue1", "eigenvalue2", "eigenvalue3", "eigenvector1x", "eigenvector1y", "eigenvector1z",
                "eigenvector2x", "eigenvector2y", "eigenvector2z", "eigenvector3x", "eigenvector3y", "eigenvector3z"]


def scipy_features(points, radius, batch=50_000):
    """Per point: the scatter of its radius neighbours about the point itself
    (as features computes it), decomposed by numpy.linalg.eigh, in batches."""
    from itertools import chain

    from scipy.spatial import cKDTree

    tree = cKDTree(points)
    n = len(points)
    values = np.empty((n, 3), np.float32)
    vectors = np.empty((n, 3), np.float32)
    for lo in range(0, n, batch):
        q = points[lo:lo + batch]
        balls = tree.query_ball_point(q, radius, return_sorted=False)
        counts = np.fromiter(map(len, balls), dtype=np.int64, count=len(balls))
        idx = np.fromiter(chain.from_iterable(balls), dtype=np.int64, count=int(counts.sum()))
        owner = np.repeat(np.arange(len(q)), counts)
        d = points[idx] - q[owner]
        outer = d[:, :, None] * d[:, None, :]
        starts = np.concatenate(([0], np.cumsum(counts)[:-1]))
        scatter = np.add.reduceat(outer, starts, axis=0)
        w, v = np.linalg.eigh(scatter)
        values[lo:lo + batch] = w
        vectors[lo:lo + batch] = v[:, :, 0]
    return values, vectors


def main():
    p = common.parser(__doc__)
    p.add_argument("--n", type=int, default=1_000_000, help="points in the room scene")
    p.add_argument("--queries", type=int, default=100_000, help="single radius queries")
    p.add_argument("--neighbours", type=int, default=30, help="aimed-at neighbours per ball")
    args = p.parse_args()
    cpu = common.pin_to_one_cpu()
    common.header("features vs jakteristics and SciPy", args, cpu)

    import jakteristics
    from scipy.spatial import cKDTree

    points, _ = common.room_scene(args.n, seed=args.seed)
    points = np.ascontiguousarray(points - points.min(axis=0), dtype=np.float32)  # positive coordinates
    radius = np.float32(common.radius_for_neighbours(points, args.neighbours))
    voxel = radius
    inv = np.float32(1.0) / np.float32(voxel)
    common.info(f"cloud: room scene (examples/scene.py layout), N={len(points):,}; radius {float(radius):.5f} m "
                f"(about {args.neighbours} neighbours), voxel size = radius")
    points64 = points.astype(np.float64)
    sizes = f"N={len(points):,}, r={float(radius):.4f}"

    ours = None
    if not args.peer_only:
        import features

        t_hash, _, vh = common.time_runs(lambda: features.compute_voxel_hash(points, inv), args.runs)

        def ours_run():
            h = features.compute_voxel_hash(points, inv)
            return features.compute_pcd_features(radius, voxel, points, h)

        ours, runs, (values, vectors) = common.time_runs(ours_run, args.runs)
        common.info(f"features: voxel hash build {common.fmt_seconds(t_hash)} ({len(vh):,} cells), "
                    f"runs {[round(t, 3) for t in runs]} s")

    t_tree, _, _ = common.time_runs(lambda: cKDTree(points64), args.runs)
    common.info(f"cKDTree build (float64, as both peers use it) {common.fmt_seconds(t_tree)}")

    t_jak, runs, jak = common.time_runs(
        lambda: jakteristics.compute_features(points64, float(radius), num_threads=1, feature_names=JAK_FEATURES),
        args.runs)
    common.info(f"jakteristics runs {[round(t, 3) for t in runs]} s")
    common.report("features.compute_pcd_features vs jakteristics.compute_features", sizes, ours, t_jak,
                  "jakteristics", what="all points, build included", single_threaded=True, note="goal <= 0.5")

    t_sci, runs, (sv, svec) = common.time_runs(lambda: scipy_features(points, float(radius)), args.runs)
    common.info(f"scipy path runs {[round(t, 3) for t in runs]} s")
    common.report("features.compute_pcd_features vs cKDTree.query_ball_point + numpy.linalg.eigh", sizes, ours,
                  t_sci, "scipy", what="all points, build included", single_threaded=True, note="goal <= 0.2")
    if ours is not None:
        # Same scatter as features computes: eigenvalues must agree closely.
        scale = np.maximum(np.abs(sv).max(axis=1, keepdims=True), 1e-12)
        err = float(np.max(np.abs(values - sv) / scale))
        common.info(f"largest eigenvalue difference to the scipy path, relative to the row's largest: {err:.2e}")

    # Single queries, one call each.
    rng = np.random.default_rng(args.seed + 1)
    rows = rng.choice(len(points), size=args.queries, replace=True)
    q32 = [np.ascontiguousarray(points[i]) for i in rows]
    q64 = [points64[i] for i in rows]
    tree = cKDTree(points64)
    r64 = float(radius)

    def peer_queries():
        return sum(len(tree.query_ball_point(q, r64)) for q in q64)

    t_peer, _, peer_found = common.time_runs(peer_queries, args.runs)
    t_ours_q = None
    if not args.peer_only:
        import features

        vh = features.compute_voxel_hash(points, inv)
        get = features.get_neighbor_inds_radius

        def ours_queries():
            return sum(len(get(radius, q, voxel, vh, points)) for q in q32)

        t_ours_q, _, ours_found = common.time_runs(ours_queries, args.runs)
        common.info(f"neighbours found: features {ours_found:,}, cKDTree {peer_found:,} "
                    f"(mean {ours_found / args.queries:.1f} per query)")
        common.info(f"index build apart: voxel hash {common.fmt_seconds(t_hash)}, cKDTree {common.fmt_seconds(t_tree)}")
        t_ours_q /= args.queries
    common.report("features.get_neighbor_inds_radius vs cKDTree.query_ball_point", f"{sizes}, {args.queries:,} queries",
                  t_ours_q, t_peer / args.queries, "cKDTree", what="per query, index build apart",
                  single_threaded=True, note="goal <= 1.0")
    common.finish(args)


if __name__ == "__main__":
    main()
