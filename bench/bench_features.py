"""features.compute_pcd_features against jakteristics.compute_features
(eigenvalues and eigenvectors) and against SciPy's cKDTree.query_ball_point
with numpy.linalg.eigh, over all points of a room scene at a radius that
holds about 30 neighbours; features.get_neighbor_inds_radius against
cKDTree.query_ball_point, one query per call and in one batched call; and the
time per point of compute_pcd_features at 1 M, 4 M and 10 M points.

features runs on one core (single-threaded by design). Every peer gets two
lines: pinned to the same core (num_threads=1, workers=1), and at its default
thread count in a child process on every core (num_threads left at -1,
workers=-1), which is what a user gets.

Each feature timing runs from the coordinates: index or tree build included
(the builds are also reported apart). Agreement is checked: the SciPy path
forms the same scatter, so its eigenvalues must match ours; jakteristics
decomposes another matrix (the covariance about the neighbours' centroid,
divided by k-1), so only the direction of the smallest eigenvector is
compared; the neighbour sets must equal cKDTree's for every query.
"""

import common  # noqa: I001 - first: sets the thread variables before NumPy loads

import numpy as np

JAK_FEATURES = ["eigenvalue1", "eigenvalue2", "eigenvalue3", "eigenvector1x", "eigenvector1y", "eigenvector1z",
                "eigenvector2x", "eigenvector2y", "eigenvector2z", "eigenvector3x", "eigenvector3y", "eigenvector3z"]
EIGENVALUE_TOL = 1e-5
JAK_DOT_MIN = 0.99


def scipy_features(points, radius, workers=1, batch=50_000):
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
        balls = tree.query_ball_point(q, radius, return_sorted=False, workers=workers)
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


def scipy_run(points, radius, workers):
    return lambda: scipy_features(points, radius, workers)


def jak_run(points64, radius, num_threads):
    import jakteristics

    kw = {} if num_threads is None else {"num_threads": num_threads}
    return lambda: jakteristics.compute_features(points64, radius, feature_names=JAK_FEATURES, **kw)


def batched_run(points64, queries64, radius, workers):
    """One cKDTree.query_ball_point call over all queries; the tree is built
    before the timing."""
    from scipy.spatial import cKDTree

    tree = cKDTree(points64)
    return lambda: tree.query_ball_point(queries64, radius, workers=workers)


def ours_features(features, points, radius, voxel):
    inv = np.float32(1.0) / np.float32(voxel)

    def run():
        h = features.compute_voxel_hash(points, inv)
        return features.compute_pcd_features(radius, voxel, points, h)

    return run


def room(n, seed, neighbours):
    """The room scene shifted to positive coordinates and the radius that
    holds about `neighbours` points in it."""
    points, _ = common.room_scene(n, seed=seed)
    points = np.ascontiguousarray(points - points.min(axis=0), dtype=np.float32)
    return points, np.float32(common.radius_for_neighbours(points, neighbours))


def check_eigenvalues(label, values, peer_values):
    """Relative difference per row: |ours - scipy| over the row's largest
    scipy eigenvalue (in magnitude), the largest over all rows and columns."""
    scale = np.maximum(np.abs(peer_values).max(axis=1, keepdims=True), np.float32(1e-30))
    err = float(np.max(np.abs(values.astype(np.float64) - peer_values) / scale))
    common.check(f"eigenvalues vs {label}", err <= EIGENVALUE_TOL,
                 f"largest |ours - scipy| / (row's largest scipy eigenvalue) {err:.2e} (tolerance {EIGENVALUE_TOL:g})")


def check_jak_vectors(label, vectors, jak):
    """jakteristics' eigenvector3 belongs to its smallest eigenvalue; rows it
    leaves undefined (NaN, too few neighbours) are left out."""
    v = jak[:, 9:12]
    ok_rows = np.all(np.isfinite(v), axis=1)
    dots = np.abs(np.sum(vectors[ok_rows].astype(np.float64) * v[ok_rows], axis=1))
    med = float(np.median(dots)) if len(dots) else float("nan")
    common.info(f"{label}: |dot| of the smallest eigenvectors over {int(ok_rows.sum()):,} rows "
                f"({int((~ok_rows).sum()):,} undefined left out): median {med:.5f}, 5th percentile "
                f"{float(np.percentile(dots, 5)) if len(dots) else float('nan'):.4f}")
    common.check(f"smallest eigenvector vs {label}", med >= JAK_DOT_MIN,
                 f"median |dot| with ours {med:.5f} (threshold >= {JAK_DOT_MIN}); it decomposes the covariance "
                 "about the neighbours' centroid / (k-1), ours the scatter about the point, undivided")


def check_sets(label, ours_sets, peer_sets):
    bad = [i for i, (a, b) in enumerate(zip(ours_sets, peer_sets)) if not np.array_equal(np.sort(a), np.sort(b))]
    detail = f"{len(ours_sets):,} queries, {len(bad):,} whose neighbour set differs"
    if bad:
        i = bad[0]
        a, b = set(np.asarray(ours_sets[i]).tolist()), set(np.asarray(peer_sets[i]).tolist())
        detail += f" (first: query {i}, only ours {sorted(a - b)[:5]}, only {label} {sorted(b - a)[:5]})"
    common.check(f"neighbour sets vs {label}", len(ours_sets) == len(peer_sets) and not bad, detail)


def main():
    p = common.parser(__doc__)
    p.add_argument("--n", type=int, default=1_000_000, help="points in the room scene")
    p.add_argument("--queries", type=int, default=100_000, help="single radius queries")
    p.add_argument("--neighbours", type=int, default=30, help="aimed-at neighbours per ball")
    p.add_argument("--scaling-sizes", type=common.int_list, default=[4_000_000, 10_000_000],
                   help="further cloud sizes for the time per point of compute_pcd_features (empty: none)")
    p.add_argument("--scaling-runs", type=int, default=1, help="repetitions at the further sizes (one run at 10 M "
                   "points takes about a minute)")
    args = p.parse_args()
    cpu = common.pin_to_one_cpu()
    common.header("features vs jakteristics and SciPy", args, cpu)

    from scipy.spatial import cKDTree

    points, radius = room(args.n, args.seed, args.neighbours)
    voxel = radius
    inv = np.float32(1.0) / np.float32(voxel)
    common.info(f"cloud: room scene (examples/scene.py layout), N={len(points):,}; radius {float(radius):.5f} m "
                f"(about {args.neighbours} neighbours), voxel size = radius")
    points64 = points.astype(np.float64)
    r64 = float(radius)
    sizes = f"N={len(points):,}, r={float(radius):.4f}"
    default = common.peer_default_threads()

    ours = values = vectors = None
    per_point = {}
    if not args.peer_only:
        import features

        with common.group("features, one core"):
            t_hash, _, vh = common.time_runs(lambda: features.compute_voxel_hash(points, inv), args.runs)
            ours, runs, (values, vectors) = common.time_runs(ours_features(features, points, radius, voxel), args.runs)
        per_point[len(points)] = ours / len(points)
        common.info(f"features: voxel hash build {common.fmt_seconds(t_hash)} ({len(vh):,} cells), "
                    f"runs {[round(t, 3) for t in runs]} s")

    t_tree, _, _ = common.time_runs(lambda: cKDTree(points64), args.runs)
    common.info(f"cKDTree build (float64, as both peers use it) {common.fmt_seconds(t_tree)}")

    name = "features.compute_pcd_features vs jakteristics.compute_features"
    what = "all points, build included; jakteristics: covariance about the neighbours' centroid / (k-1)"
    for label, threads, num_threads, goal in (("jakteristics num_threads=1", common.ONE_CORE, 1, "goal <= 0.5"),
                                              ("jakteristics default threads", default, None, "no goal set")):
        with common.group(label):
            t_jak, runs, jak = common.time_peer(threads == common.ONE_CORE, jak_run, (points64, r64, num_threads),
                                                args.runs)
        common.info(f"{label}: runs {[round(t, 3) for t in runs]} s")
        if values is not None:
            check_jak_vectors(label, vectors, jak)
        common.report(name, sizes, ours, t_jak, label, what=what, threads=threads, note=goal)
        del jak

    name = "features.compute_pcd_features vs cKDTree.query_ball_point + numpy.linalg.eigh"
    for label, threads, workers, goal in (("scipy workers=1", common.ONE_CORE, 1, "goal <= 0.2"),
                                          ("scipy workers=-1", default, -1, "no goal set")):
        with common.group(label):
            t_sci, runs, (sv, _) = common.time_peer(threads == common.ONE_CORE, scipy_run, (points, r64, workers),
                                                    args.runs)
        common.info(f"{label} path: runs {[round(t, 3) for t in runs]} s")
        if values is not None:
            check_eigenvalues(label, values, sv)
        common.report(name, sizes, ours, t_sci, label, what="all points, build included; same scatter as ours",
                      threads=threads, note=goal)

    # Radius queries: one call per query on both sides, then cKDTree's batched
    # call over the same queries.
    rng = np.random.default_rng(args.seed + 1)
    rows = rng.choice(len(points), size=args.queries, replace=True)
    q32 = [np.ascontiguousarray(points[i]) for i in rows]
    queries64 = points64[rows]
    q64 = list(queries64)
    tree = cKDTree(points64)
    qsizes = f"{sizes}, {args.queries:,} queries"

    with common.group("cKDTree, one query per call"):
        t_peer, _, peer_found = common.time_runs(lambda: sum(len(tree.query_ball_point(q, r64)) for q in q64),
                                                 args.runs)
    t_ours_q = ours_sets = None
    if not args.peer_only:
        get = features.get_neighbor_inds_radius
        with common.group("features, one query per call"):
            t_ours_q, _, ours_sets = common.time_runs(lambda: [get(radius, q, voxel, vh, points) for q in q32],
                                                      args.runs)
        ours_found = sum(map(len, ours_sets))
        common.info(f"neighbours found: features {ours_found:,}, cKDTree {peer_found:,} "
                    f"(mean {ours_found / args.queries:.1f} per query)")
        common.info(f"index build apart: voxel hash {common.fmt_seconds(t_hash)}, cKDTree {common.fmt_seconds(t_tree)}")
        t_ours_q /= args.queries
    common.report("features.get_neighbor_inds_radius vs cKDTree.query_ball_point", qsizes, t_ours_q,
                  t_peer / args.queries, "cKDTree one query per call", what="per query, index build apart",
                  threads=common.ONE_CORE, note="goal <= 1.0")
    for label, threads, workers in (("cKDTree batched workers=1", common.ONE_CORE, 1),
                                    ("cKDTree batched workers=-1", default, -1)):
        with common.group(label):
            t_b, _, balls = common.time_peer(threads == common.ONE_CORE, batched_run,
                                             (points64, queries64, r64, workers), args.runs)
        if ours_sets is not None:
            check_sets(label, ours_sets, balls)
        common.report("features.get_neighbor_inds_radius (one call per query) vs one batched "
                      "cKDTree.query_ball_point", qsizes, t_ours_q, t_b / args.queries, label,
                      what="per query, index build apart", threads=threads, note="no goal set")

    # Time per point of compute_pcd_features as N grows, the radius holding
    # the same number of neighbours at every size.
    if not args.peer_only and args.scaling_sizes:
        del tree, q32, q64, ours_sets, balls, sv, values, vectors
        for n in args.scaling_sizes:
            pts, r = room(n, args.seed, args.neighbours)
            with common.group(f"features scaling, N={n:,}"):
                t, runs, _ = common.time_runs(ours_features(features, pts, r, r), args.scaling_runs)
            per_point[n] = t / n
            common.info(f"features N={n:,}, r={float(r):.5f}: runs {[round(x, 3) for x in runs]} s")
            del pts
        common.scaling("features.compute_pcd_features (voxel hash build included)", per_point, len(points),
                       f"{args.runs} runs at N={len(points):,}, {args.scaling_runs} at the larger sizes")
    common.finish(args)


if __name__ == "__main__":
    main()
