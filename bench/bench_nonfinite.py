"""Non-finite rows against the same cloud without them: the five calls that
search a KD-tree (SeededGrower construction, estimate_parameters,
segment_planes, segment_planar_regions, merge_planar_regions) on a 1 M-point
room scene, clean, with one NaN row, and with 1 % of the rows non-finite
(NaN, +inf and -inf on one to three axes). A row with a non-finite
coordinate is found by no search, so it must cost no more than a finite one:
each ratio to the clean cloud should stay at or below 1.2. Runs of the three
clouds are interleaved and the medians compared; the script exits non-zero
when a ratio exceeds the limit. No peer is needed (runs with .venv too).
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
        return f"grow(0) {len(g.grow(0)[0]):,} members"

    def estimate(points):
        eps, tau, alpha, info = sarvel.estimate_parameters(points, seed=0)
        return f"epsilon {eps:.6g}, tau {tau}, base_spacing {info['base_spacing']:.5g}"

    def planes(points):
        with common.quiet_stdout():
            _, info = tolmic.segment_planes(points, params=tolmic_params)
        return f"{info['num_planes']} planes, sizes {[p['size'] for p in info['planes']]}"

    def regions(points):
        with common.quiet_stdout():
            out, info = sarvel.segment_planar_regions(points, params=grow_params)
        return (f"{info['num_chunks']} chunks, {info['num_regions_post_merge']} regions, "
                f"{info['num_unassigned']:,} unassigned")

    def merge(points):
        out, info = quendle.merge_planar_regions(points, labels, {"neighbor_radius": 0.03})
        return f"regions {info['num_input_regions']} -> {info['num_output_regions']}, pairs {info['num_adjacency_pairs']}"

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
    args = p.parse_args()
    common.header("non-finite rows: the same calls with and without them", args)
    load = os.getloadavg()
    common.info(f"load average before: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} cores")

    import sarvel

    clean, surface = common.room_scene(args.n, seed=args.seed)
    clouds = {
        "clean": clean,
        "one NaN row": with_one_nan(clean),
        f"{args.share:.0%} non-finite rows": with_share_non_finite(clean, args.share, args.seed),
    }
    epsilon, tau, alpha_deg, _ = sarvel.estimate_parameters(clean, sample_size=50_000, seed=0)
    grow_params = {"epsilon": epsilon, "tau": tau, "alpha_deg": alpha_deg}
    tolmic_params = {"epsilon": 0.005, "min_points": max(100, args.n // 50), "max_iterations_per_plane": 2000,
                     "seed": 0}
    common.info(f"cloud: room scene, N={args.n:,}; growth params {grow_params}; tolmic params {tolmic_params}")
    labels = tiled_labels(clean, surface)

    failed = False
    for name, fn in calls(labels, grow_params, tolmic_params).items():
        times = {k: [] for k in clouds}
        summary = {}
        for _ in range(args.runs):  # interleaved: one run of each cloud per round
            for k, pts in clouds.items():
                med, _, summary[k] = common.time_runs(lambda: fn(pts), 1)
                times[k].append(med)
        base = float(np.median(times["clean"]))
        for k in clouds:
            common.info(f"{name}, {k}: runs {[round(t, 3) for t in times[k]]} s; {summary[k]}")
        for k in list(clouds)[1:]:
            ratio = common.report(name, f"N={args.n:,}", float(np.median(times[k])), base, "clean",
                                  what=k, note=f"limit {LIMIT}")
            failed |= ratio > LIMIT
    load = os.getloadavg()
    common.info(f"load average after: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    common.finish(args)
    if failed:
        print(f"[bench] a ratio exceeds {LIMIT}", flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
