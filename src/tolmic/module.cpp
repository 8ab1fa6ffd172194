// Python binding of the tolmic module.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/dict_readers.hpp"
#include "common/initialised_caster.hpp"
#include "common/kdtree.hpp"
#include "common/normal_mode.hpp"
#include "common/progress_binding.hpp"
#include "common/py_arrays.hpp"
#include "tolmic/extract_planes.hpp"
#include "tolmic/params.hpp"
#include "tolmic/point_normal.hpp"
#include "tolmic/progress.hpp"

CLOUDSEG_REQUIRE_INITIALISED(tolmic::ProgressState)

namespace py = pybind11;

namespace tolmic {
namespace {

// The seven keys in their order, then the clamps. The first value that does
// not convert raises the binding's cast error.
TolmicParams read_tolmic_params(const py::dict& params) {
    using namespace cloudseg;
    // Each read passes the field's own default back as the fallback, so a missing key keeps the
    // TolmicParamsRead value; for example, no "epsilon" leaves 0.03.
    TolmicParamsRead r;
    r.epsilon = dict_get_float(&params, "epsilon", r.epsilon);
    r.min_points = dict_get_size(&params, "min_points", r.min_points);
    r.normal_threshold_deg = dict_get_float(&params, "normal_threshold_deg", r.normal_threshold_deg);
    r.cluster_epsilon = dict_get_float(&params, "cluster_epsilon", r.cluster_epsilon);
    r.probability = dict_get_float(&params, "probability", r.probability);
    r.max_iterations_per_plane = dict_get_size(&params, "max_iterations_per_plane", r.max_iterations_per_plane);
    // The seed is read with the generic dict_get<uint32_t>, the only key that goes into a 32-bit
    // field.
    r.seed = dict_get<uint32_t>(&params, "seed", r.seed);
    // Clamps run only after all seven reads, so a value that fails to convert raises before any
    // clamp is applied.
    return clamp_tolmic_params(r);
}

// Writes only to std::cout and flushes each line; it touches no Python object, so it is also
// called with the interpreter lock released.
void log_line(const std::string& text) { std::cout << "[tolmic] " << text << std::endl; }

// Coordinates are widened to double for Python floats; size is the member count only, and the
// member indices are not returned here.
py::dict plane_dict(const DetectedPlane& p) {
    py::dict d;
    d["centroid"] = py::make_tuple(static_cast<double>(p.centroid[0]), static_cast<double>(p.centroid[1]),
                                   static_cast<double>(p.centroid[2]));
    d["normal"] = py::make_tuple(static_cast<double>(p.normal[0]), static_cast<double>(p.normal[1]),
                                 static_cast<double>(p.normal[2]));
    d["d"] = py::float_(static_cast<double>(p.d));
    d["size"] = py::int_(p.indices.size());
    return d;
}

// Loads and checks the inputs with the interpreter lock held, releases the lock for normal
// estimation and extraction, then builds the (labels, info) tuple with the lock held again.
py::tuple segment_planes_impl(const cloudseg::FloatArray& coords, const py::object& normals,
                              const std::string& normal_mode, const py::dict& params, ProgressState* progress) {
    cloudseg::PointCloud cloud;
    // kMaxLabelledRows is 2147483647, the largest int32, the same type as the labels returned
    // below.
    cloudseg::load_points(coords, cloud, cloudseg::kMaxLabelledRows);
    const std::size_t n = cloud.points.size();

    TolmicParams p = read_tolmic_params(params);
    if (progress != nullptr) progress->reset(static_cast<int64_t>(n));
    // The mode string is parsed after the progress reset, so a bad normal_mode raises with
    // progress already reset, while parameter errors raise before the reset.
    const cloudseg::NormalMode mode = cloudseg::parse_normal_mode(normal_mode);
    // In compute mode the normals argument is not read at all.
    if (mode == cloudseg::NormalMode::use_provided) cloudseg::load_provided_normals(normals, n, cloud);

    const auto tree = cloudseg::make_kdtree(cloud);
    // Timing starts after loading and tree construction, so elapsed_seconds leaves both out.
    const auto start = std::chrono::steady_clock::now();

    PlaneSearchResult result;
    {
        // No Python object is touched in this block, and the progress object has its own mutex, so
        // Python threads can poll it while the run goes on.
        py::gil_scoped_release release;
        // Floored here, so a zero, negative or NaN epsilon becomes 1e-6 for both normal estimation
        // and extraction.
        p.epsilon = floor_epsilon(p.epsilon);
        const char* stage =
            mode == cloudseg::NormalMode::compute ? "Computing normals..." : "Using provided normals...";
        log_line(stage);
        if (progress != nullptr) write_normals_stage(*progress, stage, n);
        if (mode == cloudseg::NormalMode::compute) estimate_normals(cloud, *tree, p.epsilon);

        // Both callbacks capture the pointer and may find it null; the bridge then answers true
        // and stop_requested answers false.
        const ReportFn report_progress = [&progress](const TolmicRuntime& r) { return progress_bridge(progress, r); };
        const StopFn stop_requested = [&progress] { return progress != nullptr && progress->cancelled(); };
        result = extract_planes(cloud, *tree, p, report_progress, stop_requested);
    }

    py::array_t<int32_t> labels(static_cast<py::ssize_t>(n));
    // The labels are copied raw as n int32 values; the n != 0 guard skips memcpy on an empty
    // cloud.
    if (n != 0) std::memcpy(labels.mutable_data(), result.labels.data(), n * sizeof(int32_t));
    std::size_t unassigned = 0;
    for (int32_t l : result.labels) unassigned += l < 0 ? 1 : 0;
    const auto end = std::chrono::steady_clock::now();
    const double elapsed =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e9;

    // A cancel flag set after extraction returned still marks the run as cancelled.
    const bool cancelled = result.cancelled || (progress != nullptr && progress->cancelled());
    py::list planes;
    for (const DetectedPlane& plane : result.planes) planes.append(plane_dict(plane));
    py::dict info;
    info["num_points"] = py::int_(n);
    info["num_planes"] = py::int_(result.planes.size());
    info["num_unassigned"] = py::int_(unassigned);
    info["elapsed_seconds"] = py::float_(elapsed);
    info["cancelled"] = py::bool_(cancelled);
    info["planes"] = planes;

    std::cout << "[tolmic] Done in " << elapsed << "s" << std::endl;
    return py::make_tuple(labels, info);
}

void define_tolmic_module(py::module_& m) {
    m.doc() = "Plane-only RANSAC segmentation";

    auto progress = cloudseg::bind_progress_head<ProgressState>(m, "_TolmicProgress");
    // Taken by reference: a member pointer would take `self` as a pointer,
    // which None loads as null.
    progress.def("stage", [](ProgressState& self) { return self.stage(); })
        .def("planes_found", [](ProgressState& self) { return self.planes_found(); })
        .def("active_points_remaining", [](ProgressState& self) { return self.active_points_remaining(); })
        .def("current_best_support", [](ProgressState& self) { return self.current_best_support(); });
    m.attr("Progress") = progress;

    // coords and normals may be passed by position; normal_mode, params and progress are
    // keyword-only.
    m.def("segment_planes", &segment_planes_impl, py::arg("coords"), py::arg("normals") = py::none(),
          py::kw_only(), py::arg("normal_mode") = "compute", py::arg("params") = py::dict(),
          py::arg("progress") = py::none());
}

}  // namespace
}  // namespace tolmic

PYBIND11_MODULE(tolmic, m, py::multiple_interpreters::not_supported()) { tolmic::define_tolmic_module(m); }
