"""Demo: builds a synthetic indoor scene and runs the library on it."""

import pathlib
import sys
import threading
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
    cloud = indoor_scene(200_000, seed=7)
    lo, hi = cloud.min(axis=0), cloud.max(axis=0)
    print(f"scene: {len(cloud):,} points, bounding box {lo.round(2)} .. {hi.round(2)}")
    show_estimate(cloud)
    show_seeded_grower(cloud)
    show_segmentation(1_000_000)


if __name__ == "__main__":
    main()
