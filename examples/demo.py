"""Demo: builds a synthetic indoor scene and runs the library on it."""

import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from scene import indoor_scene  # noqa: E402

import numpy as np  # noqa: E402

import features  # noqa: E402
import quendle  # noqa: E402
import sarvel  # noqa: E402
import subsampling  # noqa: E402
import tolmic  # noqa: E402


def thin(cloud, min_distance=0.015):
    print(f"\n== subsampling.spatial_subsample_mask (min_distance {min_distance} m)")
    t0 = time.perf_counter()
    keep = subsampling.spatial_subsample_mask(cloud, min_distance)
    print(f"   {keep.sum():,} of {len(cloud):,} points remain ({keep.mean():.0%})")
    print(f"   ({time.perf_counter() - t0:.3f} s)")
    return cloud[keep]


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
        # Rounded first (and + 0.0) so that tiny values print as +0.000.
        a, b, c, d = (round(v, 3) + 0.0 for v in (*plane["normal"], plane["d"]))
        print(f"   {k:3d}: {a:+.3f} x {b:+.3f} y {c:+.3f} z {d:+.3f} = 0   ({plane['size']:,} points)")
    if info["num_planes"] > 12:
        print(f"   ... and {info['num_planes'] - 12} smaller planes")
    return labels


def show_features(cloud, radius=0.08):
    print(f"\n== features: voxel hash and eigen features (radius {radius} m)")
    t0 = time.perf_counter()
    voxel_size = np.float32(radius)
    index = features.compute_voxel_hash(cloud, np.float32(1.0) / voxel_size)
    print(f"   voxel hash: {len(index):,} occupied cells of {radius} m")
    rows = features.get_neighbor_inds_radius(radius, cloud[0], voxel_size, index, cloud)
    print(f"   point 0 has {len(rows)} neighbours within {radius} m")
    progress = features.Progress()
    values, vectors = features.compute_pcd_features(radius, voxel_size, cloud, index, progress)
    # Planarity (l1 - l0) / l2 of the ascending eigenvalues: near 1 on a surface.
    with np.errstate(invalid="ignore", divide="ignore"):
        planarity = np.where(values[:, 2] > 0, (values[:, 1] - values[:, 0]) / values[:, 2], 0.0)
    print(f"   computed {progress.done():,} of {progress.total():,} points")
    print(f"   planarity of points 0-4: {' '.join(f'{p:.2f}' for p in planarity[:5])}")
    print(f"   median planarity {np.median(planarity):.2f}; {np.mean(planarity > 0.5):.0%} of points above 0.5")
    print(f"   ({time.perf_counter() - t0:.3f} s)")


SURFACES = ("floor", "wall y=0", "wall y=4", "wall x=0", "wall x=6")


def split_labelling(cloud):
    """Labels the floor and the four walls of the demo room, each cut into
    1 m tiles, so that every surface starts out split into many regions.
    Boxes and clutter stay unlabelled (-1). Returns (labels, surface index)."""
    x, y, z = cloud.T
    near = 0.012
    surface = np.select([abs(z) < near, abs(y) < near, abs(y - 4) < near, abs(x) < near, abs(x - 6) < near],
                        range(len(SURFACES)), -1)
    # 1 m cells of the room; the clip keeps each surface's noisy points in
    # the cells of the surface itself.
    cell = np.floor(np.clip(cloud, 0.0, (5.999, 3.999, 2.499))).astype(np.int64)
    key = ((surface * 10 + cell[:, 0]) * 10 + cell[:, 1]) * 10 + cell[:, 2]
    labels = np.full(len(cloud), -1, np.int32)
    labels[surface >= 0] = np.unique(key[surface >= 0], return_inverse=True)[1]
    return labels, surface


def show_merge(cloud):
    labels, surface = split_labelling(cloud)
    print(f"\n== quendle.merge_planar_regions on {len(cloud):,} points, floor and walls cut into 1 m tiles")
    progress = quendle.Progress()
    merged, info = quendle.merge_planar_regions(cloud, labels, {"neighbor_radius": 0.05}, progress)
    print(f"   regions before: {info['num_input_regions']}  after: {info['num_output_regions']}"
          f"  (progress: {progress.done()}/{progress.total()} {progress.stage()!r})")
    for k, name in enumerate(SURFACES):
        on = surface == k
        print(f"   {name:9s}: {len(np.unique(labels[on])):2d} tiles -> {len(np.unique(merged[on]))} region(s)")
    for key in ("num_planar_regions", "num_adjacency_pairs", "num_merge_candidates"):
        print(f"   info[{key!r}] = {info[key]}")
    print(f"   ({info['elapsed_seconds']:.3f} s)")


def main():
    cloud = indoor_scene(200_000, seed=7)
    lo, hi = cloud.min(axis=0), cloud.max(axis=0)
    print(f"scene: {len(cloud):,} points, bounding box {lo.round(2)} .. {hi.round(2)}")
    cloud = thin(cloud)
    show_estimate(cloud)
    show_tolmic(cloud)
    show_features(cloud)
    show_merge(cloud)


if __name__ == "__main__":
    main()
