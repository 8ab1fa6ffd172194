// Python binding of the sarvel module.
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/class_guards.hpp"
#include "common/initialised_caster.hpp"
#include "common/normal_mode.hpp"
#include "common/progress_binding.hpp"
#include "common/py_arrays.hpp"
#include "sarvel/estimate.hpp"
#include "sarvel/parse_params.hpp"
#include "sarvel/progress.hpp"
#include "sarvel/seeded_grower.hpp"
#include "sarvel/segmentation.hpp"

CLOUDSEG_REQUIRE_INITIALISED(sarvel::ProgressState)
CLOUDSEG_REQUIRE_INITIALISED(sarvel::SeededGrowerSession)

namespace py = pybind11;

namespace sarvel {
namespace {

// Per-chunk statistics as a list of dicts. Never waits: when a worker or the
// driver holds the mutex, the list is empty and the caller polls again. The
// statistics are copied out under the mutex and the list is built after it
// is released, so a long list never holds up the workers.
py::list chunk_statuses(ProgressState& s) {
    py::list out;
    std::vector<int64_t> attempts, regions, remaining;
    std::vector<double> fail_rate, fail_threshold;
    std::vector<uint8_t> phase;
    {
        std::unique_lock<std::mutex> lock(s.mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return out;
        attempts = s.attempts_;
        regions = s.regions_;
        remaining = s.remaining_;
        fail_rate = s.fail_rate_;
        fail_threshold = s.fail_threshold_;
        phase = s.phase_;
    }
    const py::str keys[] = {"chunk", "attempts", "regions", "remaining", "fail_rate", "fail_threshold", "phase"};
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        py::dict d;
        d[keys[0]] = py::int_(i);
        d[keys[1]] = py::int_(attempts[i]);
        d[keys[2]] = py::int_(regions[i]);
        d[keys[3]] = py::int_(remaining[i]);
        d[keys[4]] = py::float_(fail_rate[i]);
        d[keys[5]] = py::float_(fail_threshold[i]);
        d[keys[6]] = py::int_(static_cast<int>(phase[i]));
        out.append(d);
    }
    return out;
}

// Runs wholly with the interpreter lock held.
py::tuple estimate_parameters(const cloudseg::FloatArray& coords, uint64_t sample_size, uint32_t seed) {
    cloudseg::PointCloud cloud;
    cloudseg::load_points(coords, cloud, cloudseg::kMaxIndexedRows);
    const std::optional<EstimateResult> estimate = estimate_growth_parameters(cloud, sample_size, seed);
    if (!estimate) {  // no finite row: the empty cloud's result
        py::dict info;
        info["sample_size_used"] = py::int_(0);
        info["tau0"] = py::int_(0);
        info["base_spacing"] = py::float_(0.0);
        info["estimate_seconds"] = py::float_(0.0);
        return py::make_tuple(py::float_(static_cast<double>(0.03f)), py::int_(80), py::float_(29.0), info);
    }
    const EstimateResult& r = *estimate;
    py::dict info;
    info["sample_size_used"] = py::int_(r.sample_size_used);
    info["tau0"] = py::float_(static_cast<double>(r.tau0));
    info["base_spacing"] = py::float_(static_cast<double>(r.base_spacing));
    info["estimate_seconds"] = py::float_(r.estimate_seconds);
    info["seed"] = py::int_(seed);
    return py::make_tuple(py::float_(static_cast<double>(r.epsilon)), py::int_(r.tau),
                          py::float_(static_cast<double>(r.alpha_deg)), info);
}

// SeededGrower.__init__: copies the points, reads the parameters, takes or
// estimates the normals and builds the tree. The lock is released only
// around the normal estimates.
std::unique_ptr<SeededGrowerSession> make_seeded_grower_session(const cloudseg::FloatArray& coords,
                                                                const py::object& normals,
                                                                const std::string& normal_mode,
                                                                const py::dict& params) {
    auto session = std::make_unique<SeededGrowerSession>();
    cloudseg::load_points(coords, session->cloud, cloudseg::kMaxLabelledRows);
    session->params = parse_sarvel_params(&params);
    const cloudseg::NormalMode mode = cloudseg::parse_normal_mode(normal_mode);
    if (mode == cloudseg::NormalMode::use_provided) {
        cloudseg::load_provided_normals(normals, session->cloud.points.size(), session->cloud);
    }
    session->build_tree();
    if (mode == cloudseg::NormalMode::compute) {
        py::gil_scoped_release release;
        session->estimate_normals();
    }
    return session;
}

// SeededGrower.grow: (members as ascending int32, info).
py::tuple grow(const SeededGrowerSession& session, uint64_t seed_index) {
    if (seed_index >= session.cloud.points.size()) throw std::runtime_error("seed_index out of range");
    std::vector<uint64_t> members;
    {
        py::gil_scoped_release release;
        members = session.grow_members(seed_index);
    }
    py::array_t<int32_t> out(static_cast<py::ssize_t>(members.size()));
    int32_t* dst = out.mutable_data();
    for (std::size_t i = 0; i < members.size(); ++i) dst[i] = static_cast<int32_t>(members[i]);
    py::dict info;
    info["seed_index"] = py::int_(seed_index);
    info["num_points"] = py::int_(members.size());
    info["accepted"] = py::bool_(!members.empty());
    return py::make_tuple(out, info);
}

// The settings of the driver itself, read after the growth parameters: the
// chunking keys, the merge keys, then the two reassignment flags.
SegmentationSettings read_segmentation_settings(const py::dict& params, const py::dict& chunking,
                                                const py::dict& merge) {
    using namespace cloudseg;
    SegmentationSettings s;
    ChunkingConfig& c = s.chunking;
    c.enabled = dict_get_bool(&chunking, "enabled", true);
    if (dict_contains(chunking, "mode")) c.mode = dict_get<std::string>(&chunking, "mode", "auto");
    auto at_least_one = [](uint64_t v) { return v == 0 ? uint64_t{1} : v; };
    c.target_points_per_chunk = at_least_one(dict_get_size(&chunking, "target_points_per_chunk", 250000));
    c.chunk_x = at_least_one(dict_get_size(&chunking, "chunk_x", 1));
    c.chunk_y = at_least_one(dict_get_size(&chunking, "chunk_y", 1));
    c.chunk_z = at_least_one(dict_get_size(&chunking, "chunk_z", 1));
    c.overlap_factor = at_least(dict_get_float(&chunking, "overlap_factor", 3.0f), 2.5f);

    MergeConfig& m = s.merge;
    m.enabled = dict_get_bool(&merge, "enabled", true);
    m.angle_deg = clamp_keep_nan(dict_get_float(&merge, "angle_deg", 5.0f), 0.0f, 90.0f);
    m.distance_factor = dict_get_float(&merge, "distance_factor", 3.0f);

    s.local_reassign = dict_get_bool(&params, "local_reassign_enabled", true);
    s.global_reassign = dict_contains(params, "global_reassign_enabled")
                            ? dict_get_bool(&params, "global_reassign_enabled", true)
                            : dict_get_bool(&params, "refine_unassigned", true);
    return s;
}

// segment_planar_regions: checks and settings with the lock held, the KD-tree,
// then stages 1 to 5 with the lock released, and the result.
py::tuple segment_planar_regions_impl(const cloudseg::FloatArray& coords, const py::object& normals,
                                      const std::string& normal_mode, const py::dict& params,
                                      const py::dict& chunking, const py::dict& merge, ProgressState* progress) {
    cloudseg::PointCloud cloud;
    cloudseg::load_points(coords, cloud, cloudseg::kMaxLabelledRows);
    const std::size_t n = cloud.points.size();
    const SarvelParams sp = parse_sarvel_params(&params);
    const SegmentationSettings settings = read_segmentation_settings(params, chunking, merge);
    const std::unique_ptr<cloudseg::KDTree> tree = cloudseg::make_kdtree(cloud);
    std::vector<int32_t> labels(n, -1);
    const auto start = std::chrono::steady_clock::now();
    const cloudseg::NormalMode mode = cloudseg::parse_normal_mode(normal_mode);
    const bool compute = mode == cloudseg::NormalMode::compute;

    SegmentationCounts counts;
    {
        if (!compute) {
            std::cout << "[sarvel] Stage 1/6: using provided normals...\n" << std::flush;
            cloudseg::load_provided_normals(normals, n, cloud);
        }
        py::gil_scoped_release release;
        if (compute) std::cout << "[sarvel] Stage 1/6: normals will be computed inside chunk workers...\n" << std::flush;
        counts = run_segmentation(cloud, *tree, sp, settings, compute, progress, labels);
    }

    py::dict info;
    py::array_t<int32_t> out(static_cast<py::ssize_t>(n));
    std::copy(labels.begin(), labels.end(), out.mutable_data());
    const auto end = std::chrono::steady_clock::now();
    const double seconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e9;
    info["num_points"] = py::int_(n);
    info["num_chunks"] = py::int_(counts.num_chunks);
    info["num_regions_pre_merge"] = py::int_(counts.num_regions_pre_merge);
    info["num_regions_post_merge"] = py::int_(counts.num_regions_post_merge);
    info["num_unassigned"] = py::int_(counts.num_unassigned);
    info["elapsed_seconds"] = py::float_(seconds);
    info["cancelled"] = py::bool_(progress != nullptr && progress->cancelled());
    std::cout << "[sarvel] Stage 6/6: done in " << seconds << "s\n" << std::flush;
    return py::make_tuple(out, info);
}

void define_sarvel_module(py::module_& m) {
    m.doc() = "Planar sarvel module";

    auto progress = cloudseg::bind_progress_head<ProgressState>(m, "_SarvelProgress");
    progress.def("chunk_statuses", &chunk_statuses);
    m.attr("Progress") = progress;

    auto grower = py::class_<SeededGrowerSession, std::unique_ptr<SeededGrowerSession>>(
                      m, "SeededGrower", py::metaclass(cloudseg::bound_class_type(m)))
        .def(py::init(&make_seeded_grower_session), py::arg("coords"), py::arg("normals") = py::none(),
             py::kw_only(), py::arg("normal_mode") = "compute", py::arg("params") = py::dict())
        .def("grow", &grow, py::arg("seed_index"));
    cloudseg::guard_bound_class(grower);

    m.def("estimate_parameters", &estimate_parameters, py::arg("coords"), py::kw_only(),
          py::arg("sample_size") = uint64_t{50000}, py::arg("seed") = uint32_t{0});

    m.def("segment_planar_regions", &segment_planar_regions_impl, py::arg("coords"), py::arg("normals") = py::none(),
          py::kw_only(), py::arg("normal_mode") = "compute", py::arg("params") = py::dict(),
          py::arg("chunking") = py::dict(), py::arg("merge") = py::dict(), py::arg("progress") = py::none());
}

}  // namespace
}  // namespace sarvel

PYBIND11_MODULE(sarvel, m, py::multiple_interpreters::not_supported()) { sarvel::define_sarvel_module(m); }
