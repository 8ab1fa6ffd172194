"""A synthetic indoor-like scene: floor, walls, a few boxes and some clutter."""

import numpy as np


def rect_patch(rng, n, origin, u, v, noise):
    """n points on the parallelogram origin + s*u + t*v, with Gaussian noise
    of `noise` metres along its normal."""
    s = rng.uniform(0.0, 1.0, size=(n, 2))
    u, v = np.asarray(u, float), np.asarray(v, float)
    pts = np.asarray(origin, float) + s[:, :1] * u + s[:, 1:] * v
    w = np.cross(u, v)
    w /= np.linalg.norm(w)
    return pts + rng.normal(0.0, noise, size=(n, 1)) * w


ROOM_SIZE = (6.0, 4.0, 2.5)


def room_surfaces():
    """The room's rectangles as (origin, u, v): floor, four walls, and the
    top and four sides of three boxes."""
    L, W, H = ROOM_SIZE
    surfaces = [
        ((0, 0, 0), (L, 0, 0), (0, W, 0)),  # floor
        ((0, 0, 0), (L, 0, 0), (0, 0, H)),  # walls
        ((0, W, 0), (L, 0, 0), (0, 0, H)),
        ((0, 0, 0), (0, W, 0), (0, 0, H)),
        ((L, 0, 0), (0, W, 0), (0, 0, H)),
    ]
    for bx, by, bs, bh in ((1.0, 1.0, 0.8, 0.6), (3.5, 2.2, 1.0, 0.9), (4.8, 0.6, 0.6, 0.4)):
        surfaces += [
            ((bx, by, bh), (bs, 0, 0), (0, bs, 0)),  # top
            ((bx, by, 0), (bs, 0, 0), (0, 0, bh)),
            ((bx, by + bs, 0), (bs, 0, 0), (0, 0, bh)),
            ((bx, by, 0), (0, bs, 0), (0, 0, bh)),
            ((bx + bs, by, 0), (0, bs, 0), (0, 0, bh)),
        ]
    return surfaces


def indoor_scene(n_points=200_000, seed=7, noise=0.003, clutter=0.02):
    """Returns an (n, 3) float32 cloud of a 6 m x 4 m x 2.5 m room.

    Points are spread over the surfaces in proportion to their area;
    `clutter` is the fraction of uniformly scattered outliers.
    """
    rng = np.random.default_rng(seed)
    L, W, H = ROOM_SIZE
    surfaces = room_surfaces()
    areas = np.array([np.linalg.norm(np.cross(u, v)) for _, u, v in surfaces])
    n_out = int(n_points * clutter)
    counts = np.floor(areas / areas.sum() * (n_points - n_out)).astype(int)
    counts[0] += n_points - n_out - counts.sum()
    parts = [rect_patch(rng, c, o, u, v, noise) for c, (o, u, v) in zip(counts, surfaces)]
    parts.append(rng.uniform((0, 0, 0), (L, W, H), size=(n_out, 3)))
    pts = np.concatenate(parts)
    rng.shuffle(pts)
    return pts.astype(np.float32)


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
