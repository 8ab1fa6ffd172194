"""quendle.merge_planar_regions on labelled room scenes of 0.25 M, 1 M and
4 M points, against its floor: one KD-tree build over all points plus one
radius search per labelled point, measured apart by a small C++ program in
bench/native that uses the project's own KD-tree. Both run on one core.

Labels: every surface of the room is cut into 0.5 m tiles, one label per
tile (clutter unlabelled), so that the merge has many touching coplanar
pairs to join. The contact radius holds about 30 points at every size, so
the work per point stays the same and the time per labelled point should
stay flat as N grows.

The floor and the merge are timed interleaved (floor, merge, floor, merge,
...), so that a swing of the machine's load falls on both sides; the line
shows the median of each. The floor computes no merge, so there is no output
to compare with it; the check is that every timed merge gave the same
labels.
"""

import common  # noqa: I001 - first: sets the thread variables before NumPy loads

import numpy as np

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
    p.add_argument("--sizes", type=common.int_list,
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
        floor_rows, ours_times, first = [], [], None
        with common.scratch_dir() as d, common.group(f"floor and quendle interleaved, N={n:,}"):
            common.write_f32(points, d / "p.f32")
            common.write_i32(labels, d / "l.i32")
            for _ in range(args.runs):
                floor_rows += common.run_native("radius_floor", d / "p.f32", d / "l.i32", np.float32(radius), 1)
                if args.peer_only:
                    continue
                import quendle

                t, _, (out, res) = common.time_runs(lambda: quendle.merge_planar_regions(points, labels, params), 1)
                ours_times.append(t)
                if first is None:
                    first = out
                elif not np.array_equal(out, first):
                    first = False
        floor = float(np.median([r["build_s"] + r["search_s"] for r in floor_rows]))
        common.info(f"floor: KD-tree build {np.median([r['build_s'] for r in floor_rows]):.3f} s + searches "
                    f"{np.median([r['search_s'] for r in floor_rows]):.3f} s, {int(floor_rows[-1]['neighbours']):,} "
                    f"neighbours, runs {[round(r['build_s'] + r['search_s'], 3) for r in floor_rows]} s")
        ours = None
        if ours_times:
            ours = float(np.median(ours_times))
            per_point[n] = ours / labelled
            common.info(f"quendle runs {[round(t, 3) for t in ours_times]} s (core {res['elapsed_seconds']:.3f} s), "
                        f"regions {res['num_input_regions']} -> {res['num_output_regions']}, "
                        f"pairs {res['num_adjacency_pairs']}, candidates {res['num_merge_candidates']}")
            common.check("quendle repeatable", first is not False,
                         f"the {len(ours_times)} timed merges gave the same labels (tolerance: none)")
            ours /= labelled
        common.report("quendle.merge_planar_regions vs KD-tree build + one radius search per point",
                      f"N={n:,}, {labelled:,} labelled", ours, floor / labelled, "floor", what="time per labelled point",
                      threads=common.ONE_CORE, note="goal <= 1.5; interleaved, median of each")
    if len(per_point) >= 2:
        common.scaling("quendle.merge_planar_regions (per labelled point)", per_point, min(per_point),
                       f"{args.runs} runs each")
    common.finish(args)


if __name__ == "__main__":
    main()
