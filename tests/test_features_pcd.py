"""features.compute_pcd_features: values, degenerate cases, checks, progress and cancel."""

import threading
import time

import numpy as np
import pytest

import features
import sarvel
from voxel_reference import radius_rows

ZERO_ROW = ([0.0, 0.0, 0.0], [1.0, 0.0, 0.0])


def index_for(pts, voxel_size):
    return features.compute_voxel_hash(pts, np.float32(1.0) / np.float32(voxel_size))


def uniform_cloud(rng, n, neighbours=40):
    """n points in the unit cube and the radius that gives about `neighbours` each."""
    pts = rng.uniform(0, 1, size=(n, 3)).astype(np.float32)
    return pts, float((neighbours / (n * 4 / 3 * np.pi)) ** (1 / 3))


def test_worked_four_point_line():
    pts = np.array([[0, 0, 0], [1, 0, 0], [2, 0, 0], [3, 0, 0]], np.float32)
    h = features.compute_voxel_hash(pts, 1.0)
    values, vectors = features.compute_pcd_features(1.5, 1.0, pts, h)
    assert values.dtype == vectors.dtype == np.float32
    assert values.shape == vectors.shape == (4, 3)
    assert values.flags.c_contiguous and vectors.flags.c_contiguous
    assert values.tolist() == [[0, 0, 1], [0, 0, 2], [0, 0, 2], [0, 0, 1]]
    assert vectors.tolist() == [[0, 1, 0]] * 4


@pytest.mark.parametrize("radius, voxel_size", [(0.3, 0.3), (0.2, 0.05), (0.12, 0.5)])
def test_agrees_with_numpy_eigh(rng, radius, voxel_size):
    pts = np.r_[
        rng.uniform(0, 1, size=(1500, 3)),
        # A noisy plane, so that some scatters are strongly anisotropic.
        np.c_[rng.uniform(0, 1, size=(500, 2)), rng.normal(0.5, 0.002, size=500)],
    ].astype(np.float32)
    h = index_for(pts, voxel_size)
    values, vectors = features.compute_pcd_features(radius, voxel_size, pts, h)
    for i in rng.choice(len(pts), 150, replace=False):
        d = pts[radius_rows(pts, pts[i], radius, voxel_size)].astype(np.float64) - pts[i]
        scatter = d.T @ d
        ref_values, ref_vectors = np.linalg.eigh(scatter)
        scale = max(ref_values[2], 1e-12)
        np.testing.assert_allclose(values[i], ref_values, rtol=1e-4, atol=2e-6 * scale)
        v = vectors[i].astype(np.float64)
        assert abs(np.linalg.norm(v) - 1.0) < 1e-5
        assert np.linalg.norm(scatter @ v - values[i][0] * v) <= 1e-4 * scale
        if ref_values[1] - ref_values[0] > 1e-2 * scale:
            assert abs(v @ ref_vectors[:, 0]) > 0.9999


def test_repeatable(rng):
    pts, r = uniform_cloud(rng, 3000)
    h = index_for(pts, r)
    a = features.compute_pcd_features(r, r, pts, h)
    b = features.compute_pcd_features(r, r, pts, index_for(pts, r), None)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize("radius, voxel_size", [(0.0, 1.0), (-1.0, 1.0), (1.0, 0.0), (1.0, -2.0)])
def test_non_positive_radius_or_voxel_size_gives_zero_scatter(radius, voxel_size):
    pts = np.array([[0, 0, 0], [0.1, 0, 0], [0, 0.1, 0.1]], np.float32)
    h = features.compute_voxel_hash(pts, 1.0)
    values, vectors = features.compute_pcd_features(radius, voxel_size, pts, h)
    assert values.tolist() == [ZERO_ROW[0]] * 3
    assert vectors.tolist() == [ZERO_ROW[1]] * 3


def test_isolated_and_coincident_points_give_zero_scatter():
    pts = np.array([[0, 0, 0], [5, 5, 5], [5, 5, 5], [0.1, 0, 0]], np.float32)
    h = features.compute_voxel_hash(pts, 4.0)
    values, vectors = features.compute_pcd_features(0.25, 0.25, pts, h)
    for i in (1, 2):  # only a twin at the same position
        assert (values[i].tolist(), vectors[i].tolist()) == ZERO_ROW
    assert values[0].tolist() == pytest.approx([0, 0, 0.01])
    # An empty index: every row is the zero-scatter result.
    values, vectors = features.compute_pcd_features(1.0, 1.0, pts, features.VoxelHash())
    assert values.tolist() == [ZERO_ROW[0]] * 4 and vectors.tolist() == [ZERO_ROW[1]] * 4


def test_empty_cloud():
    p = features.Progress()
    p.reset(9)
    p.request_cancel()
    empty = np.zeros((0, 3), np.float32)
    values, vectors = features.compute_pcd_features(1.0, 1.0, empty, features.compute_voxel_hash(empty, 1.0), p)
    assert values.shape == vectors.shape == (0, 3)
    assert (p.done(), p.total(), p.cancelled()) == (0, 0, False)


@pytest.mark.parametrize("bad", [np.zeros((4, 2)), np.zeros(3), np.zeros((1, 3, 3))])
def test_shape_error_leaves_progress_untouched(bad):
    p = features.Progress()
    p.reset(7)
    p.request_cancel()
    with pytest.raises(RuntimeError, match=r"^positive_coords must be a \(N,3\) float array$"):
        features.compute_pcd_features(1.0, 1.0, bad, features.VoxelHash(), p)
    assert (p.done(), p.total(), p.cancelled()) == (0, 7, True)


def test_index_from_a_longer_array_is_refused(rng):
    pts = rng.uniform(0, 1, size=(300, 3)).astype(np.float32)
    h = index_for(pts, 0.2)
    p = features.Progress()
    p.reset(7)
    with pytest.raises(RuntimeError, match="^voxel_hash holds rows beyond the end of positive_coords$"):
        features.compute_pcd_features(0.2, 0.2, pts[:200], h, p)
    assert (p.done(), p.total()) == (0, 7)


@pytest.mark.parametrize("bad_index", [None, object()])
def test_voxel_hash_must_be_given(bad_index):
    pts = np.zeros((2, 3), np.float32)
    with pytest.raises(TypeError):
        features.compute_pcd_features(1.0, 1.0, pts, bad_index)


def test_foreign_progress_object_is_refused():
    pts = np.zeros((2, 3), np.float32)
    h = features.compute_voxel_hash(pts, 1.0)
    foreign = sarvel.Progress()
    with pytest.raises(TypeError):
        features.compute_pcd_features(1.0, 1.0, pts, h, foreign)
    assert foreign.total() == 0


def test_keywords_in_any_order():
    pts = np.array([[0, 0, 0], [1, 0, 0]], np.float32)
    h = features.compute_voxel_hash(pts, 1.0)
    p = features.Progress()
    values, _ = features.compute_pcd_features(
        progress=p, voxel_hash=h, positive_coords=pts, voxel_size=1.0, radius=1.5
    )
    assert values.tolist() == [[0, 0, 1], [0, 0, 1]]
    assert (p.done(), p.total()) == (2, 2)


def run_polled(fn, progress, on_poll=None):
    """Runs fn on a thread while polling `progress`; returns (result, values seen)."""
    box, seen = {}, []
    t = threading.Thread(target=lambda: box.setdefault("out", fn()))
    t.start()
    while t.is_alive():
        seen.append(progress.done())
        if on_poll:
            on_poll(seen[-1])
        time.sleep(0)
    t.join()
    return box["out"], seen


def test_progress_advances_in_steps_of_64(rng):
    pts, r = uniform_cloud(rng, 130)
    h = index_for(pts, r)
    p = features.Progress()
    p.request_cancel()  # cleared by the run's reset
    _, seen = run_polled(lambda: features.compute_pcd_features(r, r, pts, h, p), p)
    assert set(seen) <= {0, 64, 128, 130}
    assert (p.done(), p.total(), p.cancelled()) == (130, 130, False)

    pts, r = uniform_cloud(rng, 40_000)
    h = index_for(pts, r)
    _, seen = run_polled(lambda: features.compute_pcd_features(r, r, pts, h, p), p)
    assert seen == sorted(seen)
    assert all(v % 64 == 0 for v in seen if v != len(pts))
    assert any(0 < v < len(pts) for v in seen), "no intermediate value observed"
    assert (p.done(), p.total()) == (len(pts), len(pts))


def test_cancel_mid_run_returns_full_arrays(rng):
    pts, r = uniform_cloud(rng, 200_000)
    h = index_for(pts, r)
    p = features.Progress()

    def cancel_once_started(done):
        if done >= 64 and not p.cancelled():
            p.request_cancel()

    (values, vectors), _ = run_polled(lambda: features.compute_pcd_features(r, r, pts, h, p), p, cancel_once_started)
    assert values.shape == vectors.shape == (len(pts), 3)
    done = p.done()
    assert p.cancelled() and 64 <= done < p.total() == len(pts)
    # Computed rows form the prefix [0, done): each has a unit eigenvector. The skipped
    # rows after it are zero in both arrays.
    np.testing.assert_allclose(np.linalg.norm(vectors[:done], axis=1), 1.0, atol=1e-5)
    assert not values[done:].any() and not vectors[done:].any()
    # Computed rows hold the real features of their points.
    for i in np.linspace(0, done - 1, 10).astype(int):
        d = pts[radius_rows(pts, pts[i], r, r)].astype(np.float64) - pts[i]
        np.testing.assert_allclose(values[i], np.linalg.eigvalsh(d.T @ d), rtol=1e-4, atol=1e-9)


def test_many_nan_rows_are_answered_without_scanning_each_other(rng):
    # Organised scans mark missing returns with NaN. All NaN rows share one cell;
    # each of their queries finds nothing, and must not test every other NaN row.
    finite = rng.uniform(0, 1, size=(500, 3)).astype(np.float32)
    pts = np.r_[finite, np.full((300_000, 3), np.nan, np.float32)]
    pts[-1000:, :2] = 0.5  # rows with only z missing share cells too
    h = index_for(pts, 0.1)
    box = {}
    t = threading.Thread(target=lambda: box.setdefault("out", features.compute_pcd_features(0.1, 0.1, pts, h)),
                         daemon=True)
    t.start()
    t.join(30)
    assert not t.is_alive(), "compute_pcd_features did not return"
    values, vectors = box["out"]
    assert not values[500:].any() and (vectors[500:] == [1, 0, 0]).all()
    ref_values, _ = features.compute_pcd_features(0.1, 0.1, finite, index_for(finite, 0.1))
    np.testing.assert_array_equal(values[:500], ref_values)
