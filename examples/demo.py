"""Demo: builds a synthetic indoor scene and runs the library on it."""

import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from scene import indoor_scene  # noqa: E402

import sarvel  # noqa: E402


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


def main():
    cloud = indoor_scene(200_000, seed=7)
    lo, hi = cloud.min(axis=0), cloud.max(axis=0)
    print(f"scene: {len(cloud):,} points, bounding box {lo.round(2)} .. {hi.round(2)}")
    show_estimate(cloud)


if __name__ == "__main__":
    main()
