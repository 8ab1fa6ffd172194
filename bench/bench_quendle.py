"""quendle.merge_planar_regions on labelled room scenes of 0.25 M, 1 M and
4 M points, against its floor: one KD-tree build over all points plus one
radius search per labelled point, measured apart by a small C++ program in
bench/native that uses the project's own KD-tree. Both run on one core.

Labels: every surface of the room is cut into 0.5 m tiles, one label per
tile (clutter unlabelled), so that the merge has many touching coplanar
pairs to join. The contact radius holds about 30 points at every size, so
the work per point stays the same and the time per labelled point should
stay flat as N grows.
"""

import numpy as np

import common

TILE = 0.5


def tiled_labels(points, surface):
    """One compact label per (surface, 0.5 m tile); -1 where surface is -1."""
    cells = np.floor(points / TILE).astype(np.int64)
    key = ((surface.astype(np.int64) * 64 + cells[:, 0]) * 64 + cells[:, 1]) * 64 + cells[:, 2]
    labels = np.full(len(points), -1, np.int32)
    on = surface >= 0
    _, inverse = np.unique(key[on], return_inverse=True)
    labels[on] = inverse.astype(np.int32)
    return labels


def main():
    p = common.parser(__doc__)
    p.add_argument("--sizes", type=lambda s: [int(x) for x in s.split(",")],
                   default=[250_000, 1_000_000, 4_000_000], help="comma-separated cloud sizes")
    p.add_argument("--neighbours", type=int, default=30, help="aimed-at points per contact ball")
    args = p.parse_args()
    cpu = common.pin_to_one_cpu()
    common.header("quendle.merge_planar_regions vs its KD-tree-plus-searches floor", args, cpu)
    per_point = {}
    for n in args.sizes:
        points, surface = common.room_scene(n, seed=args.seed)
        labels = tiled_labels(points, surface)
        labelled = int(np.count_nonzero(labels >= 0))
        radius = common.radius_for_neighbours(points, args.neighbours)
        params = {"neighbor_radius": radius}
        common.info(f"cloud: room scene (examples/scene.py layout), N={n:,}, {labelled:,} labelled points in "
                    f"{labels.max() + 1} tiles; neighbor_radius {radius:.5f} m (about {args.neighbours} points)")
        with common.scratch_dir() as d:
            common.write_f32(points, d / "p.f32")
            common.write_i32(labels, d / "l.i32")
            rows = common.run_native("radius_floor", d / "p.f32", d / "l.i32", np.float32(radius), args.runs)
        floor = float(np.median([r["build_s"] + r["search_s"] for r in rows]))
        common.info(f"floor: KD-tree build {np.median([r['build_s'] for r in rows]):.3f} s + searches "
                    f"{np.median([r['search_s'] for r in rows]):.3f} s, {int(rows[-1]['neighbours']):,} neighbours")
        ours = None
        if not args.peer_only:
            import quendle

            ours, runs, (out, res) = common.time_runs(
                lambda: quendle.merge_planar_regions(points, labels, params), args.runs)
            per_point[n] = ours / labelled
            common.info(f"quendle runs {[round(t, 3) for t in runs]} s (core {res['elapsed_seconds']:.3f} s), "
                        f"regions {res['num_input_regions']} -> {res['num_output_regions']}, "
                        f"pairs {res['num_adjacency_pairs']}, candidates {res['num_merge_candidates']}")
            ours /= labelled
        common.report("quendle.merge_planar_regions vs KD-tree build + one radius search per point",
                      f"N={n:,}, {labelled:,} labelled", ours, floor / labelled, "floor", what="time per labelled point",
                      single_threaded=True, note="goal <= 1.5")
    if len(per_point) >= 2:
        lo, hi = min(per_point), max(per_point)
        common.info(f"growth: time per labelled point at N={hi:,} / at N={lo:,} = {per_point[hi] / per_point[lo]:.2f} "
                    f"(1.00 is linear)")
    common.finish(args)


if __name__ == "__main__":
    main()
