// Python binding of the sarvel module.
#include <cstdint>
#include <mutex>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/progress_binding.hpp"
#include "common/py_arrays.hpp"
#include "sarvel/estimate.hpp"
#include "sarvel/progress.hpp"

namespace py = pybind11;

namespace sarvel {
namespace {

// Per-chunk statistics as a list of dicts. Never waits: when a worker or the
// driver holds the mutex, the list is empty and the caller polls again.
py::list chunk_statuses(ProgressState& s) {
    py::list out;
    std::unique_lock<std::mutex> lock(s.mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return out;
    for (std::size_t i = 0; i < s.attempts_.size(); ++i) {
        py::dict d;
        d["chunk"] = py::int_(i);
        d["attempts"] = py::int_(s.attempts_[i]);
        d["regions"] = py::int_(s.regions_[i]);
        d["remaining"] = py::int_(s.remaining_[i]);
        d["fail_rate"] = py::float_(s.fail_rate_[i]);
        d["fail_threshold"] = py::float_(s.fail_threshold_[i]);
        d["phase"] = py::int_(static_cast<int>(s.phase_[i]));
        out.append(d);
    }
    return out;
}

// Runs wholly with the interpreter lock held.
py::tuple estimate_parameters(const cloudseg::FloatArray& coords, uint64_t sample_size, uint32_t seed) {
    cloudseg::PointCloud cloud;
    cloudseg::load_points(coords, cloud);
    if (cloud.points.empty()) {
        py::dict info;
        info["sample_size_used"] = py::int_(0);
        info["tau0"] = py::int_(0);
        info["base_spacing"] = py::float_(0.0);
        info["estimate_seconds"] = py::float_(0.0);
        return py::make_tuple(py::float_(static_cast<double>(0.03f)), py::int_(80), py::float_(29.0), info);
    }
    const EstimateResult r = estimate_growth_parameters(cloud, sample_size, seed);
    py::dict info;
    info["sample_size_used"] = py::int_(r.sample_size_used);
    info["tau0"] = py::float_(static_cast<double>(r.tau0));
    info["base_spacing"] = py::float_(static_cast<double>(r.base_spacing));
    info["estimate_seconds"] = py::float_(r.estimate_seconds);
    info["seed"] = py::int_(seed);
    return py::make_tuple(py::float_(static_cast<double>(r.epsilon)), py::int_(r.tau),
                          py::float_(static_cast<double>(r.alpha_deg)), info);
}

void define_sarvel_module(py::module_& m) {
    m.doc() = "Planar sarvel module";

    auto progress = cloudseg::bind_progress_head<ProgressState>(m, "_SarvelProgress");
    progress.def("chunk_statuses", &chunk_statuses);
    m.attr("Progress") = progress;

    m.def("estimate_parameters", &estimate_parameters, py::arg("coords"), py::kw_only(),
          py::arg("sample_size") = uint64_t{50000}, py::arg("seed") = uint32_t{0});
}

}  // namespace
}  // namespace sarvel

PYBIND11_MODULE(sarvel, m, py::multiple_interpreters::not_supported()) { sarvel::define_sarvel_module(m); }
