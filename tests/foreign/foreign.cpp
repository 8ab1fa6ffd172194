// A module of another library made with the binding library at its default
// identity, as installed wheels are: one class holding native state.
#include <numeric>
#include <vector>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

struct Counter {
    std::vector<double> values = std::vector<double>(64, 1.0);
    int calls = 0;
    double sum() {
        ++calls;
        return std::accumulate(values.begin(), values.end(), 0.0);
    }
};

}  // namespace

PYBIND11_MODULE(foreign, m) {
    m.attr("internals_id") = PYBIND11_INTERNALS_ID;
    py::class_<Counter>(m, "Counter").def(py::init<>()).def("sum", &Counter::sum).def_readonly("calls", &Counter::calls);
}
