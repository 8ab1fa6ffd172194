"""Non-finite rows against the same cloud without them: the five calls that
search a KD-tree (SeededGrower construction, estimate_parameters,
segment_planes, segment_planar_regions, merge_planar_regions) on a 1 M-point
room scene, clean, with one NaN row, and with 1 % of the rows non-finite
(NaN, +inf and -inf on one to three axes), each against the same cloud
without its non-finite rows. A row with a non-finite coordinate is found by
no search, so both sides do the same work on the finite rows (tolmic's and
the merge's results are checked to agree on them), and the non-finite rows
must cost no more than finite ones: each ratio should stay at or below 1.2.
Runs of the clouds are interleaved and the medians compared; the script
exits non-zero when a ratio exceeds the limit. No peer is needed (runs with
.venv too).
"""

import os
import sys

import numpy as np

import common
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


def calls(labels, grow_params, tolmic_params):
    """name -> (function of the points returning a summary of its result)."""
    import quendle
    import sarvel
    import tolmic

    def grower(points):
        g = sarvel.SeededGrower(points, params=grow_params)
        return f"grow(0) {len(g.grow(0)[0]):,} members", None

    def estimate(points):
        eps, tau, alpha, info = sarvel.estimate_parameters(points, seed=0)
        return f"epsilon {eps:.6g}, tau {tau}, base_spacing {info['base_spacing']:.5g}", None

    def planes(points):
        with common.quiet_stdout():
            out, info = tolmic.segment_planes(points, params=tolmic_params)
        return f"{info['num_planes']} planes, sizes {[p['size'] for p in info['planes']]}", out

    def regions(points):
        with common.quiet_stdout():
            out, info = sarvel.segment_planar_regions(points, params=grow_params)
        return (f"{info['num_chunks']} chunks, {info['num_regions_post_merge']} regions, "
                f"{info['num_unassigned']:,} unassigned"), None

    def merge(points):
        # Non-finite rows unlabelled, as a segmentation leaves them: a
        # region's plane is taken over all its members.
        lab = labels[points.shape[0]] if points.shape[0] in labels else labels["all"]
        lab = np.where(np.isfinite(points).all(axis=1), lab, -1).astype(np.int32)
        out, info = quendle.merge_planar_regions(points, lab, {"neighbor_radius": 0.03})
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
    load = os.getloadavg()
    common.info(f"load average before: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} cores")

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
    labels = {"all": all_labels}
    for bad, alone, keep in pairs.values():
        labels[alone.shape[0]] = all_labels[keep]

    failed = False
    for name, fn in calls(labels, grow_params, tolmic_params).items():
        if args.only not in name:
            continue
        for what, (bad, alone, keep) in pairs.items():
            times = {"with": [], "without": []}
            result = {}
            for _ in range(args.runs):  # interleaved: one run of each side per round
                for side, pts in (("without", alone), ("with", bad)):
                    _, runs, result[side] = common.time_runs(lambda: fn(pts), 1)
                    times[side].extend(runs)
            for side in ("without", "with"):
                common.info(f"{name}, {what}, {side} them: runs {[round(t, 3) for t in times[side]]} s; "
                            f"{result[side][0]}")
            out_with, out_without = result["with"][1], result["without"][1]
            if out_with is not None:
                same = np.array_equal(out_with[keep], out_without) and (out_with[~keep] == -1).all()
                common.info(f"labels of the finite rows the same on both sides: {same}")
                failed |= not same
            ratio = common.report(name, f"N={args.n:,}", float(np.median(times["with"])),
                                  float(np.median(times["without"])), "without them", what=what,
                                  note=f"limit {LIMIT}")
            failed |= ratio > LIMIT
    load = os.getloadavg()
    common.info(f"load average after: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    common.finish(args)
    if failed:
        print(f"[bench] a ratio exceeds {LIMIT}", flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
