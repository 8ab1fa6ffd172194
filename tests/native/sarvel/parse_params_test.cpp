// Refused values and the read order of the growth parameters (defaults and
// clamps: params_test.cpp).
#include <string>

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "sarvel/parse_params.hpp"

namespace py = pybind11;
using sarvel::parse_sarvel_params;
using sarvel::SarvelParams;

namespace {

// Evaluates the Python literal and casts the result to a dict before parsing.
SarvelParams parse(const char* dict_expr) {
    py::dict d = py::eval(dict_expr);
    return parse_sarvel_params(&d);
}

}  // namespace

class Refused : public ::testing::TestWithParam<const char*> {};

TEST_P(Refused, RaisesTheCastError) {
    try {
        parse(GetParam());
        FAIL() << GetParam();
    } catch (const py::cast_error& e) {
        // rfind with position 0 tests that the message begins with the prefix; FAIL above names
        // the dict when nothing was raised.
        EXPECT_EQ(std::string(e.what()).rfind("Unable to cast Python instance of type ", 0), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Refused,
                         ::testing::Values("{'tau': 80.0}", "{'tau': -1}", "{'epsilon': '0.1'}",
                                           "{'verbose': 'yes'}", "{'confidence': 'high'}",
                                           "{'failrate_window': 2**64}"));

TEST(ParseSarvelParams, FirstWrongKeyInReadOrderRaises) {
    // "epsilon" is read before "verbose": its error is the one raised.
    try {
        parse("{'verbose': [1], 'epsilon': 'x'}");
        FAIL();
    } catch (const py::cast_error& e) {
        EXPECT_NE(std::string(e.what()).find("<class 'str'>"), std::string::npos) << e.what();
    }
    try {
        // tau is read before failrate_threshold, so the float 1.5 for tau raises first and the
        // message names float, not str.
        parse("{'failrate_threshold': 'x', 'tau': 1.5}");
        FAIL();
    } catch (const py::cast_error& e) {
        EXPECT_NE(std::string(e.what()).find("<class 'float'>"), std::string::npos) << e.what();
    }
}
