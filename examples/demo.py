"""Demo: builds a synthetic indoor scene and runs the library on it."""

import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from scene import indoor_scene  # noqa: E402

import sarvel  # noqa: E402
import tolmic  # noqa: E402


def show_estimate(cloud):
    print(f"\n== sarvel.estimate_parameters on {len(cloud):,} points")
    t0 = time.perf_counter()
    epsilon, tau, alpha_deg, info = sarvel.estimate_parameters(cloud, sample_size=20_000, seed=1)
    print(f"   epsilon   = {epsilon:.6g}  (radius-search bound; ball radius {epsilon ** 0.5:.4g})")
    print(f"   tau       = {tau}  (minimum region size)")
    print(f"   alpha_deg = {alpha_deg:.4f}  (normal-angle tolerance)")
    for key, value in info.items():
        print(f"   info[{key!r}] = {value!r}")
    print(f"   ({time.perf_counter() - t0:.3f} s)")
    return epsilon, tau, alpha_deg


def show_tolmic(cloud):
    print(f"\n== tolmic.segment_planes on {len(cloud):,} points")
    progress = tolmic.Progress()
    params = {"epsilon": 0.01, "min_points": 400, "seed": 0}
    labels, info = tolmic.segment_planes(cloud, params=params, progress=progress)
    print(f"   {info['num_planes']} planes, {info['num_unassigned']:,} points unassigned, "
          f"{info['elapsed_seconds']:.2f} s (progress: {progress.stage()!r})")
    print("   plane equations  a x + b y + c z + d = 0:")
    for k, plane in enumerate(info["planes"][:12]):
        a, b, c = plane["normal"]
        print(f"   {k:3d}: {a:+.3f} x {b:+.3f} y {c:+.3f} z {plane['d']:+.3f} = 0   ({plane['size']:,} points)")
    if info["num_planes"] > 12:
        print(f"   ... and {info['num_planes'] - 12} smaller planes")
    return labels


def main():
    cloud = indoor_scene(200_000, seed=7)
    lo, hi = cloud.min(axis=0), cloud.max(axis=0)
    print(f"scene: {len(cloud):,} points, bounding box {lo.round(2)} .. {hi.round(2)}")
    show_estimate(cloud)
    show_tolmic(cloud)


if __name__ == "__main__":
    main()
