"""Code of the caller's that runs during a call (an object label's int(), a
parameter value's float(), index() or bool(), an item of an object array
that NumPy casts, a number argument's float()) may reshape the coordinate
array, shrink it or grow it in place, which moves or frees its buffer, or
resize the very object array being cast. Every call gives the result for the array as it was checked, or the
error that array gives, and never reads past it; the sanitizer build stops
at any such read in the modules."""

import numpy as np
import pytest

import clouds
import features
import quendle
import sarvel
import subsampling
import tolmic

FLOOR = clouds.grid_plane(0.05, 20, 20)  # 400 points, all coordinates >= 0
N = len(FLOOR)
UP = np.tile(np.float32([0, 0, 1]), (N, 1))
HALVES = (np.arange(N) >= N // 2).astype(np.int32)
INDEX = features.compute_voxel_hash(FLOOR, 20.0)  # over FLOOR's rows
# Every seed grows the whole floor, so the randomly seeded runs repeat.
WHOLE_FLOOR = {"enable_seed_gating": False, "tau": 5, "epsilon": 0.06}

# Each changes the array in place; a resize moves or frees its buffer.
MUTATIONS = {
    "reshape": lambda a: setattr(a, "shape", (a.size,)),
    "shrink": lambda a: a.resize((N // 3, 3), refcheck=False),
    "grow": lambda a: a.resize((4 * N, 3), refcheck=False),
}


class Number:
    """A number that runs `act` the first time Python converts it."""

    def __init__(self, value, act):
        self.value, self.act = value, act

    def _run(self):
        act, self.act = self.act, None
        if act is not None:
            act()

    def __float__(self):
        self._run()
        return float(self.value)

    def __index__(self):
        self._run()
        return int(self.value)

    __int__ = __index__

    def __bool__(self):
        self._run()
        return bool(self.value)

    def __eq__(self, other):
        return self.value == other

    __hash__ = None


class ProgressStandIn:
    """Passes every attribute of a real progress object on, after running
    `act` at the first lookup."""

    def __init__(self, real, act):
        vars(self).update(real=real, act=act)

    def __getattr__(self, name):
        act, vars(self)["act"] = vars(self)["act"], None
        if act is not None:
            act()
        return getattr(vars(self)["real"], name)


def without_time(info):
    return {k: v for k, v in info.items() if k not in ("elapsed_seconds", "estimate_seconds")}


def objects(values, hook):
    """An object array of `values` whose first item is hooked."""
    out = np.array(values, dtype=object)
    out.flat[0] = hook(out.flat[0])
    return out


# Each case: when the caller's code runs ("body": after the call checked and
# copied the array; "arguments": while the arguments convert, before any
# check), and the call, made with `hook(value)` for the value that runs it.
def merge(pts, labels=HALVES, radius=0.06):
    progress = quendle.Progress()
    out, info = quendle.merge_planar_regions(pts, labels, {"neighbor_radius": radius}, progress)
    return out.tolist(), without_time(info), progress.stage()


def normal_mode(normals):
    return "compute" if normals is None else "use_provided"


def segment(pts, normals=None, params=None, chunking=None):
    labels, info = sarvel.segment_planar_regions(pts, normals, normal_mode=normal_mode(normals), params=params or WHOLE_FLOOR,
                                                 chunking=chunking or {})
    return labels.tolist(), without_time(info)


def grower(pts, normals=None, params=None, seed=210):
    g = sarvel.SeededGrower(pts, normals, normal_mode=normal_mode(normals), params=params or WHOLE_FLOOR)
    members, info = g.grow(seed)
    return members.tolist(), info


def estimate(pts, sample_size):
    eps, tau, alpha, info = sarvel.estimate_parameters(pts, sample_size=sample_size, seed=1)
    return eps, tau, alpha, without_time(info)


def planes(pts, normals=None, params=None):
    labels, info = tolmic.segment_planes(pts, normals, normal_mode=normal_mode(normals),
                                         params=params or {"epsilon": 0.01, "min_points": 50, "seed": 3})
    return labels.tolist(), without_time(info)


CASES = {
    "merge_object_label": ("body", lambda pts, hook: merge(pts, labels=objects(HALVES.tolist(), hook))),
    "merge_parameter": ("body", lambda pts, hook: merge(pts, radius=hook(0.06))),
    "segment_parameter": ("body", lambda pts, hook: segment(pts, params={**WHOLE_FLOOR, "epsilon": hook(0.06)})),
    "segment_chunking": ("body", lambda pts, hook: segment(pts, chunking={"enabled": hook(True)})),
    "segment_object_normals": ("body", lambda pts, hook: segment(pts, normals=objects(UP.tolist(), hook))),
    "grower_parameter": ("body", lambda pts, hook: grower(pts, params={**WHOLE_FLOOR, "tau": hook(5)})),
    "grower_object_normals": ("body", lambda pts, hook: grower(pts, normals=objects(UP.tolist(), hook))),
    "grow_seed_index": ("body", lambda pts, hook: grower(pts, seed=hook(210))),
    "estimate_sample_size": ("arguments", lambda pts, hook: estimate(pts, hook(200))),
    "planes_parameter": ("body", lambda pts, hook: planes(pts, params={"epsilon": 0.01, "min_points": hook(50)})),
    "planes_object_normals": ("body", lambda pts, hook: planes(pts, normals=objects(UP.tolist(), hook))),
    "voxel_hash_inv_s": ("arguments", lambda pts, hook: len(features.compute_voxel_hash(pts, hook(20.0)))),
    "neighbors_radius": ("arguments", lambda pts, hook: features.get_neighbor_inds_radius(
        hook(0.06), FLOOR[210], 0.05, INDEX, pts).tolist()),
    "neighbors_object_query": ("arguments", lambda pts, hook: features.get_neighbor_inds_radius(
        0.06, objects(FLOOR[210].tolist(), hook), 0.05, INDEX, pts).tolist()),
    "pcd_features_voxel_size": ("arguments", lambda pts, hook: [a.tolist() for a in features.compute_pcd_features(
        0.06, hook(0.05), pts, INDEX)]),
    "subsample_min_distance": ("arguments", lambda pts, hook: subsampling.spatial_subsample_mask(
        pts, hook(0.07)).tolist()),
}


def outcome(call):
    try:
        return "result", call()
    except (RuntimeError, TypeError) as e:
        return type(e).__name__, str(e)


def plain(value):
    return value


@pytest.mark.filterwarnings("ignore:Setting the shape:DeprecationWarning")  # as callers still do
@pytest.mark.parametrize("mutation", MUTATIONS)
@pytest.mark.parametrize("case", CASES)
def test_caller_code_that_changes_coords_during_a_call(case, mutation):
    when, call = CASES[case]
    pts = FLOOR.copy()  # owns its buffer, so that it can be resized
    hooks = []

    def hook(value):
        act = lambda: MUTATIONS[mutation](pts)  # noqa: E731
        made = Number(value, act)
        hooks.append(made)
        return made

    got = outcome(lambda: call(pts, hook))
    assert hooks and all(vars(h)["act"] is None for h in hooks)  # each hook ran
    assert pts.shape != FLOOR.shape  # the caller's code did run and change the array
    # The array as the call checked it: as it was before the code ran, or
    # as the code left it when the code ran before the check.
    checked = FLOOR.copy() if when == "body" else pts.copy()
    assert got == outcome(lambda: call(checked, plain))
    if when == "body":
        assert got[0] == "result"


def test_a_progress_stand_in_is_refused_before_any_of_its_code_runs():
    # Only a quendle.Progress (or an instance of a subclass) is taken, by
    # its type: the stand-in's attribute lookup never runs.
    pts = FLOOR.copy()
    stand_in = ProgressStandIn(quendle.Progress(), lambda: MUTATIONS["shrink"](pts))
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class '.*ProgressStandIn'>"):
        quendle.merge_planar_regions(pts, HALVES, {"neighbor_radius": 0.06}, stand_in)
    assert vars(stand_in)["act"] is not None and np.array_equal(pts, FLOOR)


def self_shrinking(values):
    """`values` as an object array of Python floats whose first item, when
    converted, shrinks the array to its first row, freeing the other items."""
    arr = np.array(values, dtype=np.float32).astype(object)
    arr.flat[0] = Number(arr.flat[0], lambda: arr.resize((1,) + arr.shape[1:], refcheck=False))
    return arr


# Each case: the float32 values of one array argument, and the call with
# that argument (every other argument plain).
SELF_CASES = {
    "estimate_coords": (FLOOR, lambda a: estimate(a, 200)),
    "segment_coords": (FLOOR, segment),
    "segment_normals": (UP, lambda a: segment(FLOOR, normals=a)),
    "grower_coords": (FLOOR, grower),
    "grower_normals": (UP, lambda a: grower(FLOOR, normals=a)),
    "planes_coords": (FLOOR, planes),
    "planes_normals": (UP, lambda a: planes(FLOOR, normals=a)),
    "merge_coords": (FLOOR, merge),
    "voxel_hash_coords": (FLOOR, lambda a: len(features.compute_voxel_hash(a, 20.0))),
    "neighbors_query": (FLOOR[210], lambda a: features.get_neighbor_inds_radius(0.06, a, 0.05, INDEX, FLOOR).tolist()),
    "neighbors_coords": (FLOOR, lambda a: features.get_neighbor_inds_radius(0.06, FLOOR[210], 0.05, INDEX, a).tolist()),
    "pcd_features_coords": (FLOOR, lambda a: [v.tolist() for v in features.compute_pcd_features(0.06, 0.05, a, INDEX)]),
    "subsample_coords": (FLOOR, lambda a: subsampling.spatial_subsample_mask(a, 0.07).tolist()),
}


@pytest.mark.parametrize("case", SELF_CASES)
def test_an_object_array_that_shrinks_itself_while_it_is_cast(case):
    values, call = SELF_CASES[case]
    arr = self_shrinking(values)
    got = outcome(lambda: call(arr))
    assert arr.shape[0] == 1  # the item's conversion did shrink it
    # The cast read the items as they were passed.
    assert got == outcome(lambda: call(values))
    assert got[0] == "result"
