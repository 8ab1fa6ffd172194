"""Non-finite rows against the same cloud without them: the five calls that
search a KD-tree (SeededGrower construction, estimate_parameters,
segment_planes, segment_planar_regions, merge_planar_regions) on a 1 M-point
room scene, clean, with one NaN row, and with 1 % of the rows non-finite
(NaN, +inf and -inf on one to three axes), each against the same cloud
without its non-finite rows. A row with a non-finite coordinate is found by
no search, so both sides do the same work on the finite rows (tolmic's and
the merge's labels and the grower's members from the first finite row are
checked to agree on them; estimate_parameters samples other rows on each
side, and segment_planar_regions draws nondeterministic seeds, so theirs are
printed, not compared), and the non-finite rows
must cost no more than finite ones: each ratio should stay at or below 1.2.
Runs of the clouds are interleaved and the medians compared; the script
exits non-zero when a ratio exceeds the limit. No peer is needed (runs with
.venv too).
"""

import common  # noqa: I001 - first: sets the thread variables before NumPy loads

import numpy as np

from bench_quendle import tiled_labels

LIMIT = 1.2


def with_one_nan(points):
    out = points.copy()
    out[len(out) // 2] = np.nan
    return out


def with_share_non_finite(points, share, seed):
    """`share` of the rows, chosen at random, get NaN, +inf or -inf on one to
    three axes, in equal parts."""
    rng = np.random.default_rng(seed)
    out = points.copy()
    rows = rng.choice(len(out), size=int(len(out) * share), replace=False)
    values = np.array([np.nan, np.inf, -np.inf], np.float32)
    for r in rows:
        axes = rng.random(3) < 0.4
        axes[rng.integers(3)] = True
        out[r, axes] = values[rng.integers(3, size=int(axes.sum()))]
    return out


def calls(grow_params, tolmic_params):
    """name -> function of (points, labels) returning a summary of its result
    and what is compared between the two sides (None: not compared)."""
    import quendle
    import sarvel
    import tolmic

    def grower(points, _):
        g = sarvel.SeededGrower(points, params=grow_params)
        return f"{len(points):,} rows", g  # grown from after the timing

    def estimate(points, _):
        eps, tau, alpha, info = sarvel.estimate_parameters(points, seed=0)
        return f"epsilon {eps:.6g}, tau {tau}, base_spacing {info['base_spacing']:.5g}", None

    def planes(points, _):
        with common.quiet_stdout():
            out, info = tolmic.segment_planes(points, params=tolmic_params)
        return f"{info['num_planes']} planes, sizes {[p['size'] for p in info['planes']]}", out

    def regions(points, _):
        with common.quiet_stdout():
            out, info = sarvel.segment_planar_regions(points, params=grow_params)
        return (f"{info['num_chunks']} chunks, {info['num_regions_post_merge']} regions, "
                f"{info['num_unassigned']:,} unassigned"), None

    def merge(points, labels):
        out, info = quendle.merge_planar_regions(points, labels, {"neighbor_radius": 0.03})
        return (f"regions {info['num_input_regions']} -> {info['num_output_regions']}, "
                f"pairs {info['num_adjacency_pairs']}"), out

    return {
        "sarvel.SeededGrower (construction)": grower,
        "sarvel.estimate_parameters": estimate,
        "tolmic.segment_planes": planes,
        "sarvel.segment_planar_regions": regions,
        "quendle.merge_planar_regions": merge,
    }


def main():
    p = common.parser(__doc__)
    p.add_argument("--n", type=int, default=1_000_000, help="points in the room scene")
    p.add_argument("--share", type=float, default=0.01, help="share of non-finite rows in the third cloud")
    p.add_argument("--only", default="", help="run only the calls whose name contains this text")
    args = p.parse_args()
    common.header("non-finite rows: the same calls with and without them", args)

    import sarvel

    clean, surface = common.room_scene(args.n, seed=args.seed)
    epsilon, tau, alpha_deg, _ = sarvel.estimate_parameters(clean, sample_size=50_000, seed=0)
    grow_params = {"epsilon": epsilon, "tau": tau, "alpha_deg": alpha_deg}
    tolmic_params = {"epsilon": 0.005, "min_points": max(100, args.n // 50), "max_iterations_per_plane": 2000,
                     "seed": 0}
    common.info(f"cloud: room scene, N={args.n:,}; growth params {grow_params}; tolmic params {tolmic_params}")
    all_labels = tiled_labels(clean, surface)
    # Each cloud with non-finite rows, and the same cloud without them.
    pairs = {}
    for what, bad in (("one NaN row", with_one_nan(clean)),
                      (f"{args.share:.0%} non-finite rows", with_share_non_finite(clean, args.share, args.seed))):
        keep = np.isfinite(bad).all(axis=1)
        pairs[what] = (bad, np.ascontiguousarray(bad[keep]), keep)
        common.info(f"{what}: {np.count_nonzero(~keep):,} rows")
    for name, fn in calls(grow_params, tolmic_params).items():
        if args.only not in name:
            continue
        for what, (bad, alone, keep) in pairs.items():
            # The merge's labels: non-finite rows unlabelled, as a segmentation
            # leaves them (a region's plane is taken over all its members).
            side_labels = {"with": np.where(keep, all_labels, -1).astype(np.int32), "without": all_labels[keep]}
            times = {"with": [], "without": []}
            result = {}
            with common.group(f"{name}, {what}"):
                for run in range(args.runs):  # interleaved, the side that goes first alternating
                    sides = (("without", alone), ("with", bad))
                    for side, pts in (sides if run % 2 == 0 else sides[::-1]):
                        _, runs, result[side] = common.time_runs(lambda: fn(pts, side_labels[side]), 1)
                        times[side].extend(runs)
            for side in ("without", "with"):
                common.info(f"{name}, {what}, {side} them: runs {[round(t, 3) for t in times[side]]} s; "
                            f"{result[side][0]}")
            out_with, out_without = result["with"][1], result["without"][1]
            if isinstance(out_with, np.ndarray):
                same = np.array_equal(out_with[keep], out_without) and (out_with[~keep] == -1).all()
                common.check(f"{name}, {what}", same, "labels of the finite rows equal on both sides (exact)")
            elif out_with is not None:
                rows = np.flatnonzero(keep)
                grown_with = out_with.grow(int(rows[0]))[0]
                grown_without = rows[out_without.grow(0)[0]]
                common.check(f"{name}, {what}", np.array_equal(grown_with, grown_without),
                             f"grow() from the first finite row: {len(grown_with):,} and "
                             f"{len(grown_without):,} members, equal rows (exact)")
            ratio = common.report(name, f"N={args.n:,}", float(np.median(times["with"])),
                                  float(np.median(times["without"])), "without them", what=what,
                                  threads="the same calls on both sides", note=f"limit {LIMIT}")
            common.check(f"{name}, {what}", ratio <= LIMIT, f"ratio {ratio:.3f} (limit {LIMIT})")
    common.finish(args)


if __name__ == "__main__":
    main()
