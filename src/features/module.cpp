// Python binding of the features module.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include "common/class_guards.hpp"
#include "common/initialised_caster.hpp"
#include "common/progress_binding.hpp"
#include "common/py_arrays.hpp"
#include "common/voxel_hash.hpp"
#include "features/pcd_features.hpp"
#include "features/progress.hpp"

// Exposes point-cloud feature routines to Python: building a voxel-hash index over an (N,3) float
// array, radius neighbour queries against it, and per-point eigen decomposition of each
// neighbourhood's scatter. The VoxelHash that compute_voxel_hash returns holds row numbers, not
// coordinates, so each later call takes it together with a coordinate array and checks the two fit
// before searching. Heavy work runs with the GIL released; Python arrays are made and filled
// before or after that section. An optional Progress object counts finished rows and can cancel
// compute_pcd_features.
CLOUDSEG_REQUIRE_INITIALISED(features::ProgressState)
CLOUDSEG_REQUIRE_INITIALISED(features::VoxelHashIndex)

namespace py = pybind11;

namespace features {
namespace {

// PointRows points straight into the numpy buffer, so the array must outlive every use of the
// view; here each array is an argument of the running call.
PointRows rows_of(const cloudseg::FloatArray& coords) {
    return PointRows{coords.data(), static_cast<std::size_t>(coords.shape(0))};
}

// An index stores row numbers only; one built from a longer array would make
// the search read past the end of this one.
void require_index_fits(const VoxelHashIndex& index, const PointRows& points) {
    if (!index.fits(points.count)) {
        throw std::runtime_error("voxel_hash holds rows beyond the end of positive_coords");
    }
}

// Hashes the cell that (x, y, z) falls in for the inverse cell size inv_s.
uint64_t voxel_key(float x, float y, float z, float inv_s) {
    return VoxelKeyHash::hash(voxel_key_of(x, y, z, inv_s));
}

std::unique_ptr<VoxelHashIndex> compute_voxel_hash(const cloudseg::FloatArray& positive_coords, float inv_s) {
    cloudseg::require_n_by_3(positive_coords, "positive_coords", cloudseg::kMaxIndexedRows);
    const PointRows points = rows_of(positive_coords);
    VoxelHashIndex index;
    {
        // The build reads only the raw buffer, so other Python threads may run meanwhile.
        py::gil_scoped_release release;
        index = VoxelHashIndex::build(points, inv_s);
    }
    // The index is moved to the heap because the bound class uses a unique_ptr holder, which hands
    // ownership to the Python object.
    return std::make_unique<VoxelHashIndex>(std::move(index));
}

py::array_t<uint32_t> get_neighbor_inds_radius(float radius, const cloudseg::FloatArray& query, float voxel_size,
                                               const VoxelHashIndex& voxel_hash,
                                               const cloudseg::FloatArray& positive_coords) {
    // A single point is accepted in either shape; (2,3) or (3,1) is rejected.
    const bool flat = query.ndim() == 1 && query.shape(0) == 3;
    const bool row = query.ndim() == 2 && query.shape(0) == 1 && query.shape(1) == 3;
    if (!flat && !row) throw std::runtime_error("query must be a (3,) or (1,3) float array");
    cloudseg::require_n_by_3(positive_coords, "positive_coords", cloudseg::kMaxIndexedRows);
    const PointRows points = rows_of(positive_coords);
    require_index_fits(voxel_hash, points);
    // The three floats are read before the GIL is released.
    const float q[3] = {query.data()[0], query.data()[1], query.data()[2]};

    std::vector<uint32_t> found;
    {
        py::gil_scoped_release release;
        neighbor_inds_radius(voxel_hash, points, q, radius, voxel_size, found);
    }
    // The result array is created only after the GIL is back, since allocating a Python object
    // needs it.
    py::array_t<uint32_t> out(static_cast<py::ssize_t>(found.size()));
    std::copy(found.begin(), found.end(), out.mutable_data());
    return out;
}

py::typing::Tuple<py::array, py::array> compute_pcd_features_impl(float radius, float voxel_size,
                                                                  const cloudseg::FloatArray& positive_coords,
                                                                  const VoxelHashIndex& voxel_hash,
                                                                  ProgressState* progress) {
    cloudseg::require_n_by_3(positive_coords, "positive_coords", cloudseg::kMaxIndexedRows);
    const PointRows points = rows_of(positive_coords);
    require_index_fits(voxel_hash, points);

    // The output is two (n,3) float arrays; for n = 1000 each holds 3000 floats.
    const auto n = static_cast<py::ssize_t>(points.count);
    // Zero-filled, so rows skipped after a cancel hold a defined value.
    py::array_t<float> eigenvalues({n, py::ssize_t{3}});
    py::array_t<float> eigenvectors({n, py::ssize_t{3}});
    float* values = eigenvalues.mutable_data();
    float* vectors = eigenvectors.mutable_data();
    std::fill(values, values + 3 * n, 0.0f);
    std::fill(vectors, vectors + 3 * n, 0.0f);
    {
        py::gil_scoped_release release;
        compute_pcd_features(voxel_hash, points, radius, voxel_size, progress, values, vectors);
    }
    // Per row, the eigenvalues come in Eigen's ascending order, and the vector row is the
    // eigenvector of the smallest one.
    return py::make_tuple(std::move(eigenvalues), std::move(eigenvectors));
}

void define_features_module(py::module_& m) {
    m.doc() = "Point cloud feature utilities";

    auto voxel_hash = py::class_<VoxelHashIndex, std::unique_ptr<VoxelHashIndex>>(
                          m, "VoxelHash", py::metaclass(cloudseg::bound_class_type(m)))
        .def(py::init<>())
        .def("__len__", [](const VoxelHashIndex& self) { return self.size(); });
    cloudseg::guard_bound_class(voxel_hash);

    // The progress type is registered under a private name and also published as Progress.
    auto progress = cloudseg::bind_progress_head<ProgressState>(m, "_FeaturesProgress");
    m.attr("Progress") = progress;

    m.def("voxel_key", &voxel_key, py::arg("x"), py::arg("y"), py::arg("z"), py::arg("inv_s"));
    m.def("compute_voxel_hash", &compute_voxel_hash, py::arg("positive_coords"), py::arg("inv_s"));
    m.def("get_neighbor_inds_radius", &get_neighbor_inds_radius, py::arg("radius"), py::arg("query"),
          py::arg("voxel_size"), py::arg("voxel_hash"), py::arg("positive_coords"));
    m.def("compute_pcd_features", &compute_pcd_features_impl, py::arg("radius"), py::arg("voxel_size"),
          py::arg("positive_coords"), py::arg("voxel_hash"), py::arg("progress") = py::none());
}

}  // namespace
}  // namespace features

// The module declares itself unsupported in sub-interpreters.
PYBIND11_MODULE(features, m, py::multiple_interpreters::not_supported()) { features::define_features_module(m); }
