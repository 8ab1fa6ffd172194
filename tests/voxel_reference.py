"""Plain-Python/NumPy references for the voxel grid: cell index, key hash and
brute-force radius neighbours, all with the float32 rounding the modules use."""

import math

import numpy as np

M64 = (1 << 64) - 1
INVALID_CELL = -(1 << 63)


def f32(v):
    return float(np.float32(v))


def cell(c, inv):
    """Cell index of one coordinate: float32 inputs, product in double, floor."""
    p = f32(c) * f32(inv)
    if not math.isfinite(p):
        return INVALID_CELL
    f = math.floor(p)
    return f if -(1 << 63) <= f < (1 << 63) else INVALID_CELL


def splitmix64_mix(v):
    z = (v + 0x9E3779B97F4A7C15) & M64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def key_hash(ix, iy, iz):
    return (
        splitmix64_mix(ix & M64)
        ^ ((splitmix64_mix(iy & M64) << 1) & M64)
        ^ ((splitmix64_mix(iz & M64) << 2) & M64)
    )


def cells_of(points, inv):
    """Cell indices of every coordinate of a float32 array, by the rule of `cell`."""
    with np.errstate(invalid="ignore", over="ignore"):
        f = np.floor(np.asarray(points, dtype=np.float32).astype(np.float64) * f32(inv))
    ok = np.isfinite(f) & (f >= -(2.0**63)) & (f < 2.0**63)
    out = np.full(f.shape, INVALID_CELL, dtype=np.int64)
    out[ok] = f[ok].astype(np.int64)
    return out


def squared_distances(points, q):
    """(dx*dx + dy*dy) + dz*dz in float32, per row."""
    d = points.astype(np.float32) - np.asarray(q, dtype=np.float32)
    return (d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]


def radius_rows(points, q, r, voxel_size):
    """Rows within r of q (inclusive), in cell order (x, y, z) then by row."""
    r = np.float32(r)
    rows = np.flatnonzero(squared_distances(points, q) <= r * r)
    c = cells_of(points[rows], np.float32(1.0) / np.float32(voxel_size))
    order = np.lexsort((rows, c[:, 2], c[:, 1], c[:, 0]))
    return rows[order].astype(np.uint32)
