"""Demo: builds a synthetic indoor scene and runs the library on it."""

import argparse
import pathlib
import sys
import threading
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from scene import SURFACES, indoor_scene, split_labelling  # noqa: E402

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


def follow(progress, stop):
    """Polls the progress object from a second thread; never blocks the run."""
    last = None
    while not stop.wait(1.0):
        chunks = progress.chunk_statuses()  # empty while a worker is writing it
        if not chunks:
            continue
        phases = "".join(".-#"[c["phase"]] for c in chunks)  # running, absorbing, done
        attempts = sum(c["attempts"] for c in chunks)
        regions = sum(c["regions"] for c in chunks)
        line = f"   progress {progress.done()}/{progress.total()}  chunks [{phases}]  " \
               f"attempts {attempts}  regions {regions}"
        if line != last:
            print(line, flush=True)
            last = line


def show_segmentation(n_points):
    cloud = indoor_scene(n_points, seed=11)
    print(f"\n== sarvel.segment_planar_regions on {len(cloud):,} points (default parameters)", flush=True)
    progress = sarvel.Progress()
    stop = threading.Event()
    poller = threading.Thread(target=follow, args=(progress, stop))
    poller.start()
    try:
        labels, info = sarvel.segment_planar_regions(cloud, progress=progress)
    finally:
        stop.set()
        poller.join()
    sizes = np.bincount(labels[labels >= 0])
    big = np.sort(sizes)[::-1]
    print(f"   {info['num_regions_post_merge']} regions after merging {info['num_regions_pre_merge']} "
          f"from {info['num_chunks']} chunks; {info['num_unassigned']} points unassigned")
    print(f"   largest regions: {', '.join(f'{n:,}' for n in big[:6])} points")
    print(f"   {info['elapsed_seconds']:.2f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--points", type=int, default=200_000,
                        help="points of the scene (default 200000); the whole-cloud segmentation "
                             "runs on a scene of five times as many")
    n_points = parser.parse_args().points
    cloud = indoor_scene(n_points, seed=7)
    lo, hi = cloud.min(axis=0), cloud.max(axis=0)
    print(f"scene: {len(cloud):,} points, bounding box {lo.round(2)} .. {hi.round(2)}")
    cloud = thin(cloud)
    show_estimate(cloud)
    show_seeded_grower(cloud)
    show_tolmic(cloud)
    show_features(cloud)
    show_merge(cloud)
    show_segmentation(5 * n_points)


if __name__ == "__main__":
    main()
