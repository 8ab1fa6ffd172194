"""Small deterministic synthetic clouds for the tests."""

import numpy as np


def plane_patch(rng, n, center=(0.0, 0.0, 0.0), u=(1.0, 0.0, 0.0), v=(0.0, 1.0, 0.0), size=(1.0, 1.0), noise=0.0):
    """n points uniformly on a rectangle spanned by u and v around center."""
    center, u, v = (np.asarray(a, dtype=np.float64) for a in (center, u, v))
    s = rng.uniform(-0.5, 0.5, size=(n, 2)) * np.asarray(size)
    pts = center + s[:, :1] * u + s[:, 1:] * v
    if noise:
        w = np.cross(u, v)
        w /= np.linalg.norm(w)
        pts += rng.normal(0.0, noise, size=(n, 1)) * w
    return pts.astype(np.float32)


def grid_plane(h, nx, ny, z=0.0):
    """A regular square grid of spacing h in the plane z."""
    xs, ys = np.meshgrid(np.arange(nx) * h, np.arange(ny) * h, indexing="ij")
    return np.c_[xs.ravel(), ys.ravel(), np.full(nx * ny, z)].astype(np.float32)


def box_faces(rng, n_per_face, size=(1.0, 1.0, 1.0), center=(0.0, 0.0, 0.0), noise=0.0):
    """The six faces of an axis-aligned box; returns (points, face index per point)."""
    sx, sy, sz = size
    c = np.asarray(center, dtype=np.float64)
    ex, ey, ez = np.eye(3)
    faces = [
        (c + ez * sz / 2, ex, ey, (sx, sy)),
        (c - ez * sz / 2, ex, ey, (sx, sy)),
        (c + ex * sx / 2, ey, ez, (sy, sz)),
        (c - ex * sx / 2, ey, ez, (sy, sz)),
        (c + ey * sy / 2, ex, ez, (sx, sz)),
        (c - ey * sy / 2, ex, ez, (sx, sz)),
    ]
    pts, ids = [], []
    for k, (fc, u, v, sz2) in enumerate(faces):
        pts.append(plane_patch(rng, n_per_face, fc, u, v, sz2, noise))
        ids.append(np.full(n_per_face, k))
    return np.concatenate(pts), np.concatenate(ids)
