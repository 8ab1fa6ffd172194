// Defaults, clamps and read order of the growth parameters.
#include <cmath>
#include <string>

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "sarvel/parse_params.hpp"

namespace py = pybind11;
using sarvel::parse_sarvel_params;
using sarvel::SarvelParams;

namespace {

SarvelParams parse(const char* dict_expr) {
    py::dict d = py::eval(dict_expr);
    return parse_sarvel_params(&d);
}

}  // namespace

TEST(ParseSarvelParams, EmptyDictGivesTheDefaults) {
    const SarvelParams p = parse("{}");
    EXPECT_EQ(p.epsilon, 0.03f);
    EXPECT_EQ(p.refit_multiplier, 2.0f);
    EXPECT_EQ(p.epsilon_multiplier, 3.0f);
    EXPECT_EQ(p.epsilon_multiplier_average, 1.5f);
    EXPECT_EQ(p.search_radius_approx, 0.0f);
    EXPECT_EQ(p.tau, 80u);
    EXPECT_EQ(p.first_refit, 4u);
    const float alpha = (27.0f * 3.1415927f) / 180.0f;
    EXPECT_EQ(p.alpha, alpha);
    EXPECT_EQ(p.confidence, 0.99f);
    EXPECT_EQ(p.max_dist_from_cent, 50.0f);
    EXPECT_FALSE(p.oriented_normals);
    EXPECT_FALSE(p.verbose);
    EXPECT_TRUE(p.perform_cca);
    EXPECT_TRUE(p.enable_seed_gating);
    EXPECT_EQ(p.seed_min_neighbors, 10u);
    EXPECT_EQ(p.seed_planarity_min, 0.2f);
    EXPECT_EQ(p.seed_scattering_max, 0.35f);
    EXPECT_EQ(p.failrate_window, 64u);
    EXPECT_EQ(p.failrate_threshold, 0.9f);
    // No dictionary at all reads the same defaults.
    const SarvelParams q = parse_sarvel_params(nullptr);
    EXPECT_EQ(q.alpha, alpha);
    EXPECT_EQ(q.tau, 80u);
}

struct ClampCase {
    const char* dict;
    float SarvelParams::*ffield;
    uint64_t SarvelParams::*ufield;
    double expected;  // NaN: the field must be NaN
};

class Clamps : public ::testing::TestWithParam<ClampCase> {};

TEST_P(Clamps, StoredValue) {
    const ClampCase& c = GetParam();
    const SarvelParams p = parse(c.dict);
    if (c.ffield) {
        const float got = p.*(c.ffield);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got)) << c.dict;
        } else {
            EXPECT_EQ(got, static_cast<float>(c.expected)) << c.dict;
        }
    } else {
        EXPECT_EQ(p.*(c.ufield), static_cast<uint64_t>(c.expected)) << c.dict;
    }
}

using P = SarvelParams;
const double kNaN = std::nan("");

INSTANTIATE_TEST_SUITE_P(
    Table, Clamps,
    ::testing::Values(
        ClampCase{"{'tau': 2}", nullptr, &P::tau, 3}, ClampCase{"{'tau': 0}", nullptr, &P::tau, 3},
        ClampCase{"{'tau': 4}", nullptr, &P::tau, 4}, ClampCase{"{'tau': True}", nullptr, &P::tau, 3},
        ClampCase{"{'failrate_window': 4}", nullptr, &P::failrate_window, 8},
        ClampCase{"{'failrate_window': 9}", nullptr, &P::failrate_window, 9},
        ClampCase{"{'seed_min_neighbors': 0}", nullptr, &P::seed_min_neighbors, 3},
        ClampCase{"{'first_refit': 0}", nullptr, &P::first_refit, 0},
        ClampCase{"{'epsilon': 0}", &P::epsilon, nullptr, 1e-6f},
        ClampCase{"{'epsilon': -5}", &P::epsilon, nullptr, 1e-6f},
        ClampCase{"{'epsilon': float('nan')}", &P::epsilon, nullptr, 1e-6f},
        ClampCase{"{'epsilon': 1}", &P::epsilon, nullptr, 1.0},
        ClampCase{"{'epsilon_multiplier': 0}", &P::epsilon_multiplier, nullptr, 0.001f},
        ClampCase{"{'max_dist_from_cent': float('nan')}", &P::max_dist_from_cent, nullptr, 0.001f},
        ClampCase{"{'failrate_threshold': 1.0}", &P::failrate_threshold, nullptr, 0.999f},
        ClampCase{"{'failrate_threshold': 0.2}", &P::failrate_threshold, nullptr, 0.5},
        ClampCase{"{'failrate_threshold': float('nan')}", &P::failrate_threshold, nullptr, kNaN},
        ClampCase{"{'seed_planarity_min': -1}", &P::seed_planarity_min, nullptr, 0.0},
        ClampCase{"{'seed_scattering_max': 7}", &P::seed_scattering_max, nullptr, 1.0},
        ClampCase{"{'seed_scattering_max': float('nan')}", &P::seed_scattering_max, nullptr, kNaN},
        // Stored as read: no clamp, and no clamp ties two keys together.
        ClampCase{"{'refit_multiplier': -3}", &P::refit_multiplier, nullptr, -3.0},
        ClampCase{"{'search_radius_approx': -0.5}", &P::search_radius_approx, nullptr, -0.5},
        ClampCase{"{'epsilon_multiplier_average': 9, 'epsilon_multiplier': 2}", &P::epsilon_multiplier_average,
                  nullptr, 9.0},
        ClampCase{"{'alpha_deg': 90}", &P::alpha, nullptr, (90.0f * 3.1415927f) / 180.0f},
        // Misspelled keys are ignored.
        ClampCase{"{'alpha': 90, 'Epsilon': 5}", &P::epsilon, nullptr, 0.03f},
        ClampCase{"{'alpha': 90}", &P::alpha, nullptr, (27.0f * 3.1415927f) / 180.0f}));

struct BoolCase {
    const char* dict;
    bool expected;
};

class Bools : public ::testing::TestWithParam<BoolCase> {};

TEST_P(Bools, TruthValues) { EXPECT_EQ(parse(GetParam().dict).verbose, GetParam().expected) << GetParam().dict; }

INSTANTIATE_TEST_SUITE_P(Table, Bools,
                         ::testing::Values(BoolCase{"{'verbose': 1}", true}, BoolCase{"{'verbose': 0.0}", false},
                                           BoolCase{"{'verbose': None}", false},
                                           BoolCase{"{'verbose': True}", true}));

class Refused : public ::testing::TestWithParam<const char*> {};

TEST_P(Refused, RaisesTheCastError) {
    try {
        parse(GetParam());
        FAIL() << GetParam();
    } catch (const py::cast_error& e) {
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
        parse("{'failrate_threshold': 'x', 'tau': 1.5}");
        FAIL();
    } catch (const py::cast_error& e) {
        EXPECT_NE(std::string(e.what()).find("<class 'float'>"), std::string::npos) << e.what();
    }
}
