"""Plain NumPy references for subsampling.spatial_subsample_mask: the float32
pass over the shifted cell grid, the greedy pass in float64 by brute force,
and which of the two a cloud gets."""

import numpy as np

from voxel_reference import cells_of, squared_distances

FLOAT32_SPAN = 2.0**14  # the float32 pass serves clouds of at most this many distances per axis


def takes_float32_pass(pts, min_distance):
    """Whether finite rows pts (float32) get the float32 pass: a distance of
    2^-50 to 2^50 and an extent of at most 2^14 distances on every axis."""
    d = float(np.float32(min_distance))
    if not (2.0**-50 <= d <= 2.0**50):
        return False
    p = np.asarray(pts, np.float64)
    return len(p) == 0 or bool(np.all(p.max(axis=0) - p.min(axis=0) <= FLOAT32_SPAN * d))


def float32_grid_mask(pts, min_distance):
    """The greedy pass over the cell grid, written plainly: a kept row clears the
    candidates in the cells of its box [cell(s - d), cell(s + d)] within d (inclusive),
    with s the rows shifted to their per-axis minimum, all in float32."""
    n = len(pts)
    d = np.float32(min_distance)
    keep = np.zeros(n, bool)
    if n == 0:
        return keep
    if np.isinf(d):
        keep[0] = True
        return keep
    with np.errstate(over="ignore", invalid="ignore"):
        lo = pts[0].copy()
        for i in range(1, n):
            lo = np.where(pts[i] < lo, pts[i], lo)
        s = (pts - lo).astype(np.float32)
        inv = np.float32(1.0) / d
        r2 = d * d
        cells = cells_of(s, inv)
        candidate = np.ones(n, bool)
        for j in range(n):
            if not candidate[j]:
                continue
            keep[j] = True
            box_lo = cells_of((s[j] - d)[None, :], inv)[0]
            box_hi = cells_of((s[j] + d)[None, :], inv)[0]
            if np.any(box_lo > box_hi):
                continue
            inside = np.all((cells >= box_lo) & (cells <= box_hi), axis=1)
            hit = inside & candidate & (squared_distances(s, s[j]) <= r2)
            hit[j] = False
            candidate[hit] = False
    return keep


def squared_distances64(points, q):
    """(dx*dx + dy*dy) + dz*dz in float64 from the float32 values, per row."""
    d = np.asarray(points, np.float32).astype(np.float64) - np.asarray(q, np.float32).astype(np.float64)
    return (d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]


def float64_greedy_mask(pts, min_distance):
    """The greedy pass by brute force in the rows' own coordinates: a row is kept
    unless an earlier kept row lies within the distance, squared distances in
    float64 from the float32 values against the float32 distance squared in float64."""
    d = float(np.float32(min_distance))
    return greedy_mask(np.asarray(pts, np.float32), d * d, squared_distances64)


def greedy_mask(points, r2, squared_distances_to):
    """The greedy pass by brute force: a row is kept unless an earlier kept row
    has squared_distances_to(rows, row) <= r2."""
    candidate = np.ones(len(points), bool)
    keep = np.zeros(len(points), bool)
    for j in range(len(points)):
        if candidate[j]:
            keep[j] = True
            candidate &= ~(squared_distances_to(points, points[j]) <= r2)
    return keep


def finite_mask(pts, min_distance):
    """The mask of a cloud of finite float32 rows."""
    if np.isinf(np.float32(min_distance)) or takes_float32_pass(pts, min_distance):
        return float32_grid_mask(pts, min_distance)
    return float64_greedy_mask(pts, min_distance)


def reference_mask(coords, min_distance):
    """Rows with a non-finite coordinate are kept; the finite rows get the mask of
    the finite rows alone."""
    with np.errstate(invalid="ignore", over="ignore"):
        pts = np.asarray(coords).astype(np.float32)
    finite = np.isfinite(pts).all(axis=1)
    keep = np.ones(len(pts), bool)
    keep[finite] = finite_mask(pts[finite], min_distance)
    return keep
