"""Demo: builds a synthetic indoor scene and runs the library on it."""

import pathlib
import sys
import time

import numpy as np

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


def show_seeded_grower(cloud):
    print("\n== sarvel.SeededGrower: one region from a seed on the floor")
    t0 = time.perf_counter()
    grower = sarvel.SeededGrower(cloud)  # estimates normals, builds a KD-tree
    t1 = time.perf_counter()
    # The floor lies in z = 0; take the point nearest the middle of the room.
    floor = np.flatnonzero(np.abs(cloud[:, 2]) < 0.01)
    mid = floor[np.argmin(np.linalg.norm(cloud[floor, :2] - (2.5, 3.0), axis=1))]
    members, info = grower.grow(int(mid))
    t2 = time.perf_counter()
    on_floor = np.mean(np.abs(cloud[members, 2]) < 0.01)
    print(f"   seed {info['seed_index']}: {info['num_points']:,} points, accepted={info['accepted']}")
    print(f"   {on_floor:.1%} of them within 1 cm of the floor plane z = 0")
    print(f"   ({t1 - t0:.3f} s to build, {t2 - t1:.3f} s to grow)")


def main():
    cloud = indoor_scene(200_000, seed=7)
    lo, hi = cloud.min(axis=0), cloud.max(axis=0)
    print(f"scene: {len(cloud):,} points, bounding box {lo.round(2)} .. {hi.round(2)}")
    show_estimate(cloud)
    show_seeded_grower(cloud)


if __name__ == "__main__":
    main()
