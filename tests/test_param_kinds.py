"""What each kind of parameter-dictionary key accepts, as the README states
it: boolean, integer, float and string keys, observed through what the
value does."""

import fractions
import re

import numpy as np
import pytest

import clouds
import quendle
import sarvel
import tolmic

UP = np.float32([0.0, 0.0, 1.0])
CAST = "^Unable to cast Python instance of type"
REFUSED = "refused"
LOOSE = {"epsilon": 0.01, "enable_seed_gating": False, "first_refit": 10**6, "perform_cca": False, "tau": 3}


class Truthy:
    def __bool__(self):
        return True


class Unanswered:
    def __bool__(self):
        raise ValueError("no truth value")


def members(points, **params):
    """Members grown from point 0 with all normals up."""
    points = np.asarray(points, np.float32)
    g = sarvel.SeededGrower(points, np.tile(UP, (len(points), 1)), normal_mode="use_provided",
                            params={**LOOSE, **params})
    return len(g.grow(0)[0])


def outcome(read):
    """What read() returns, or REFUSED when it raises the cast error."""
    try:
        return read()
    except RuntimeError as e:
        assert re.match(CAST, str(e)), e
        return REFUSED


# Points 0.05 apart on a line: the searches chain them, the voxel components
# split them, so perform_cca True grows nothing and False grows all eight.
LINE = np.float32([[0.05 * i, 0, 0] for i in range(8)])


@pytest.mark.parametrize("value, truth", [
    (True, True), (False, False), (None, False), (0, False), (1, True), (0.0, False), (1.5, True),
    (float("nan"), True), (np.bool_(False), False), (np.float32(2.0), True), (np.int64(0), False),
    (Truthy(), True), ("yes", REFUSED), ("", REFUSED), (b"1", REFUSED), ([1], REFUSED), ((), REFUSED),
    ({}, REFUSED), (Unanswered(), REFUSED),
])
def test_boolean_keys_take_numeric_truth_values_and_none(value, truth):
    got = outcome(lambda: members(LINE, perform_cca=value))
    assert got == (REFUSED if truth == REFUSED else (0 if truth else 8))


# Three points: they grow into a region when tau, clamped to at least 3, is
# at most 3.
THREE = clouds.grid_plane(0.02, 2, 2)[:3]


@pytest.mark.parametrize("tau, grows", [
    (3, True), (4, False), (True, True), (np.int64(4), False), (np.uint8(3), True),
    (np.float32(3.9), True), (np.float32(4.0), False), (fractions.Fraction(7, 2), True),
    (30.0, REFUSED), (3.0, REFUSED), (np.float64(3.0), REFUSED), (-1, REFUSED), (2**64, REFUSED),
    ("3", REFUSED), (None, REFUSED),
])
def test_integer_keys_take_ints_and_refuse_python_floats(tau, grows):
    got = outcome(lambda: members(THREE, tau=tau))
    assert got == (REFUSED if grows == REFUSED else (3 if grows else 0))


@pytest.mark.parametrize("read, value, ok", [
    # Each key's own range: quendle's counts are signed 32-bit, tolmic's
    # seed unsigned 32-bit.
    ("quendle", -1, True), ("quendle", 2**31 - 1, True), ("quendle", 2**31, False),
    ("tolmic", 2**32 - 1, True), ("tolmic", 2**32, False), ("tolmic", -1, False),
])
def test_integer_keys_refuse_ints_outside_their_range(read, value, ok):
    pts = np.zeros((3, 3), np.float32)
    call = {
        "quendle": lambda: quendle.merge_planar_regions(pts, np.zeros(3, np.int32), {"min_contact_points": value}),
        "tolmic": lambda: tolmic.segment_planes(pts, params={"seed": value}),
    }[read]
    assert (outcome(call) != REFUSED) == ok


# Points 0.8 apart: a squared bound of 1 chains them; with 0.5 the seed
# finds no neighbour and nothing grows.
SPREAD = np.float32([[0.8 * i, 0, 0] for i in range(5)])


@pytest.mark.parametrize("epsilon, joins", [
    (1, True), (1.0, True), (True, True), (np.float32(1.0), True), (np.int16(1), True),
    (fractions.Fraction(1), True), (0.5, False), (1e300, True),
    ("1", REFUSED), (None, REFUSED), (1 + 0j, REFUSED), (10**400, REFUSED),
])
def test_float_keys_take_ints_and_floats(epsilon, joins):
    got = outcome(lambda: members(SPREAD, epsilon=epsilon))
    assert got == (REFUSED if joins == REFUSED else (5 if joins else 0))


@pytest.mark.parametrize("mode, chunks", [
    ("explicit", 2), (b"explicit", 2), ("auto", 1), (1, REFUSED), (None, REFUSED), (["explicit"], REFUSED),
])
def test_string_keys_take_str(mode, chunks):
    pts = np.c_[np.random.default_rng(0).uniform(0, 1, (500, 2)), np.zeros(500)].astype(np.float32)
    got = outcome(lambda: sarvel.segment_planar_regions(pts, chunking={"mode": mode, "chunk_x": 2})[1]["num_chunks"])
    assert got == chunks
