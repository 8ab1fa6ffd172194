// Provided normals on real Python objects in the embedded interpreter: the
// order of the refusals, and NumPy's own error when it cannot convert.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "common/py_arrays.hpp"

namespace py = pybind11;
using namespace cloudseg;

namespace {

// The text of the runtime error a load raised, or "" when it did not raise.
std::string runtime_error_of(const py::object& normals, std::size_t rows) {
    PointCloud cloud;
    try {
        load_provided_normals(normals, rows, cloud);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(ProvidedNormals, RefusalsInOrder) {
    EXPECT_EQ(runtime_error_of(py::none(), 2), "normal_mode='use_provided' requires normals");
    EXPECT_EQ(runtime_error_of(py::eval("[[0.0, 0.0, 1.0, 0.0]]"), 1), "normals must be a (N,3) float array");
    EXPECT_EQ(runtime_error_of(py::eval("[[0.0, 0.0, 1.0]]"), 2),
              "normals must have the same number of rows as coords");
}

TEST(ProvidedNormals, NestedListIsConvertedAndCopiedUnchanged) {
    PointCloud cloud;
    load_provided_normals(py::eval("[[0, 0, 2], [0.5, 0.5, 0]]"), 2, cloud);
    ASSERT_EQ(cloud.normals.size(), 2u);
    EXPECT_EQ(cloud.normals[0], (Vec3f{0.0f, 0.0f, 2.0f}));
    EXPECT_EQ(cloud.normals[1], (Vec3f{0.5f, 0.5f, 0.0f}));
}

TEST(ProvidedNormals, NumpysConversionErrorPassesUnchanged) {
    PointCloud cloud;
    try {
        load_provided_normals(py::eval("[['a', 'b', 'c']]"), 1, cloud);
        FAIL() << "no exception";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_ValueError)) << e.what();
        EXPECT_NE(std::string(e.what()).find("could not convert string to float"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(cloud.normals.empty());
}
