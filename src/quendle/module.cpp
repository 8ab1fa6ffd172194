// Python binding of the quendle module.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/dict_readers.hpp"
#include "common/initialised_caster.hpp"
#include "common/point_cloud.hpp"
#include "common/progress_binding.hpp"
#include "common/py_arrays.hpp"
#include "quendle/label_array.hpp"
#include "quendle/merge_params.hpp"
#include "quendle/merge_planar_regions.hpp"
#include "quendle/progress.hpp"

CLOUDSEG_REQUIRE_INITIALISED(quendle::QuendleProgressState)

namespace py = pybind11;

namespace quendle {
namespace {

using IntArray = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;

// Keys read in this order; each value is clamped as it is read. NaN floats
// fall to the lower bound where the comparison is "not above", and stay NaN
// where it is a plain range clamp.
MergeParams read_merge_params(const py::dict& params) {
    MergeParams p;
    const py::dict* d = &params;
    const float radius = cloudseg::dict_get_float(d, "neighbor_radius", 0.05f);
    p.neighbor_radius = radius > 1e-6f ? radius : 1e-6f;

    const int32_t contacts = cloudseg::dict_get_int(d, "min_contact_points", 5);
    p.min_contact_points = contacts < 1 ? 1 : contacts;

    float planarity = cloudseg::dict_get_float(d, "planarity_threshold", 0.6f);
    if (planarity < 0.0f) planarity = 0.0f;
    else if (planarity > 1.0f) planarity = 1.0f;
    p.planarity_threshold = planarity;

    float angle = cloudseg::dict_get_float(d, "normal_angle_deg", 10.0f);
    if (angle < 0.0f) angle = 0.0f;
    else if (angle > 90.0f) angle = 90.0f;
    p.normal_angle_deg = angle;

    const float distance = cloudseg::dict_get_float(d, "plane_distance_threshold", 0.03f);
    p.plane_distance_threshold = distance > 0.0f ? distance : 0.0f;

    const int32_t size = cloudseg::dict_get_int(d, "min_region_size", 20);
    p.min_region_size = size < 1 ? 1 : size;
    return p;
}

py::tuple merge_planar_regions(const cloudseg::FloatArray& coords, const LabelArray& label_arg, const py::dict& params,
                               const py::object& progress) {
    const py::array& labels = label_arg.array;
    cloudseg::require_n_by_3(coords, "coords", cloudseg::kMaxLabelledRows);
    if (!(labels.ndim() == 1 || (labels.ndim() == 2 && labels.shape(1) == 1))) {
        throw std::runtime_error("labels must be a (N,) or (N,1) int array");
    }
    if (labels.shape(0) != coords.shape(0)) {
        throw std::runtime_error("labels length must match coords row count");
    }

    // The rows are copied as checked, before anything of the caller's runs:
    // an object label's conversion, a parameter value's or the progress
    // object's cast may reshape, resize or free `coords`.
    const std::size_t n = static_cast<std::size_t>(coords.shape(0));
    cloudseg::PointCloud cloud;
    cloudseg::copy_rows(coords.data(), n, cloud.points);
    std::vector<int32_t> input_labels = int32_labels(labels, n);

    const MergeParams p = read_merge_params(params);
    // Any object is accepted by the signature; only this module's progress
    // class casts (after the parameters, so their errors come first).
    QuendleProgressState* state = progress.is_none() ? nullptr : progress.cast<QuendleProgressState*>();

    MergeResult r;
    {
        py::gil_scoped_release release;
        r = merge_planar_regions_impl(cloud.points, input_labels, p, state);
    }

    IntArray out(static_cast<py::ssize_t>(n));
    if (n > 0) std::memcpy(out.mutable_data(), r.labels.data(), n * sizeof(int32_t));
    py::dict info;
    info["num_points"] = py::int_(r.num_points);
    info["num_input_regions"] = py::int_(r.num_input_regions);
    info["num_planar_regions"] = py::int_(r.num_planar_regions);
    info["num_adjacency_pairs"] = py::int_(r.num_adjacency_pairs);
    info["num_merge_candidates"] = py::int_(r.num_merge_candidates);
    info["num_output_regions"] = py::int_(r.num_output_regions);
    info["elapsed_seconds"] = py::float_(r.elapsed_seconds);
    info["cancelled"] = py::bool_(r.cancelled);
    return py::make_tuple(out, info);
}

void define_quendle_module(py::module_& m) {
    m.doc() = "Planar quendle for instance fields";

    auto progress = cloudseg::bind_progress_head<QuendleProgressState>(m, "_QuendleProgress");
    progress.def("stage", [](QuendleProgressState& self) { return self.stage(); });
    m.attr("Progress") = progress;

    m.def("merge_planar_regions", &merge_planar_regions, py::arg("coords"), py::arg("labels"),
          py::arg("params") = py::dict(), py::arg("progress") = py::none());
}

}  // namespace
}  // namespace quendle

PYBIND11_MODULE(quendle, m, py::multiple_interpreters::not_supported()) { quendle::define_quendle_module(m); }
