// Conversions and refusals of the parameter-dictionary readers, on real
// Python objects in the embedded interpreter.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "common/dict_readers.hpp"

namespace py = pybind11;
using namespace cloudseg;

namespace {

// Builds a one-key dictionary whose value is the result of evaluating python_expr in the embedded
// interpreter.
py::dict one(const char* key, const char* python_expr) {
    py::dict d;
    d[key] = py::eval(python_expr);
    return d;
}

// The message of the cast error a read raised, or "" when it did not raise.
template <typename F>
std::string cast_error_of(F&& read) {
    try {
        read();
    } catch (const py::cast_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// A null dictionary and an absent key both give the fallback; keys must match exactly, so
// "Epsilon" does not count as "epsilon".
TEST(DictReaders, MissingDictionaryOrKeyGivesTheDefault) {
    EXPECT_EQ(dict_get_size(nullptr, "tau", 80), 80u);
    py::dict d;
    d["Epsilon"] = 5.0;
    EXPECT_EQ(dict_get_float(&d, "epsilon", 0.03f), 0.03f);
    EXPECT_TRUE(dict_get_bool(&d, "perform_cca", true));
    EXPECT_EQ(dict_get_int(&d, "min_region_size", -7), -7);
}

// value is checked only when ok is true.
struct SizeCase {
    const char* expr;
    bool ok;
    uint64_t value;
};

class SizeReader : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SizeReader, TakesIntsAndRefusesFloats) {
    py::dict d = one("k", GetParam().expr);
    if (GetParam().ok) {
        EXPECT_EQ(dict_get_size(&d, "k", 0), GetParam().value) << GetParam().expr;
    } else {
        EXPECT_THROW(dict_get_size(&d, "k", 0), py::cast_error) << GetParam().expr;
    }
}

// Accepted: ints from 0 to 2**64 - 1, and True as 1. Refused: floats even when integral,
// negatives, 2**64, strings, None and lists.
INSTANTIATE_TEST_SUITE_P(Values, SizeReader,
                         ::testing::Values(SizeCase{"80", true, 80}, SizeCase{"True", true, 1},
                                           SizeCase{"0", true, 0}, SizeCase{"2**64 - 1", true, UINT64_MAX},
                                           SizeCase{"80.0", false, 0}, SizeCase{"-1", false, 0},
                                           SizeCase{"2**64", false, 0}, SizeCase{"'80'", false, 0},
                                           SizeCase{"None", false, 0}, SizeCase{"[80]", false, 0}));

struct FloatCase {
    const char* expr;
    bool ok;
    float value;
};

class FloatReader : public ::testing::TestWithParam<FloatCase> {};

// Values are rounded to float32: 0.1 gives 0.1f, and numbers beyond the float32 range give
// infinity.
TEST_P(FloatReader, ConvertsNumbersRoundingToFloat32) {
    py::dict d = one("k", GetParam().expr);
    if (!GetParam().ok) {
        EXPECT_THROW(dict_get_float(&d, "k", 0.0f), py::cast_error) << GetParam().expr;
        return;
    }
    const float got = dict_get_float(&d, "k", 0.0f);
    // NaN never equals itself, so it is checked with isnan.
    if (std::isnan(GetParam().value)) {
        EXPECT_TRUE(std::isnan(got));
    } else {
        EXPECT_EQ(got, GetParam().value) << GetParam().expr;
    }
}

const float kInf = std::numeric_limits<float>::infinity();

// 1e300 and 2**1000 overflow float32 to signed infinity, while 10**400 is refused; strings and
// None are refused as well.
INSTANTIATE_TEST_SUITE_P(
    Values, FloatReader,
    ::testing::Values(FloatCase{"0.1", true, 0.1f}, FloatCase{"1", true, 1.0f}, FloatCase{"True", true, 1.0f},
                      FloatCase{"1e300", true, kInf}, FloatCase{"-1e300", true, -kInf},
                      FloatCase{"float('nan')", true, std::numeric_limits<float>::quiet_NaN()},
                      FloatCase{"2**1000", true, kInf}, FloatCase{"'0.1'", false, 0.0f},
                      FloatCase{"10**400", false, 0.0f}, FloatCase{"None", false, 0.0f}));

struct BoolCase {
    const char* expr;
    bool ok;
    bool value;
};

class BoolReader : public ::testing::TestWithParam<BoolCase> {};

TEST_P(BoolReader, TruthOfNumbersOnly) {
    py::dict d = one("k", GetParam().expr);
    if (GetParam().ok) {
        // The fallback is the opposite of the expected value, so a reader that returned the
        // fallback would fail.
        EXPECT_EQ(dict_get_bool(&d, "k", !GetParam().value), GetParam().value) << GetParam().expr;
    } else {
        EXPECT_THROW(dict_get_bool(&d, "k", false), py::cast_error) << GetParam().expr;
    }
}

// Numbers and None convert by their truth, with None giving false; strings, lists and dicts are
// refused even though Python gives them a truth value.
INSTANTIATE_TEST_SUITE_P(Values, BoolReader,
                         ::testing::Values(BoolCase{"True", true, true}, BoolCase{"False", true, false},
                                           BoolCase{"None", true, false}, BoolCase{"1", true, true},
                                           BoolCase{"0.0", true, false}, BoolCase{"2.5", true, true},
                                           BoolCase{"'yes'", false, false}, BoolCase{"[]", false, false},
                                           BoolCase{"{}", false, false}));

// The int reader takes the int32 range only: -2**31 is accepted, while 2**31 and the integral
// float 3.0 are refused.
TEST(DictReaders, Int32RangeOnly) {
    py::dict ok = one("k", "-2**31");
    EXPECT_EQ(dict_get_int(&ok, "k", 0), INT32_MIN);
    py::dict big = one("k", "2**31");
    EXPECT_THROW(dict_get_int(&big, "k", 0), py::cast_error);
    py::dict f = one("k", "3.0");
    EXPECT_THROW(dict_get_int(&f, "k", 0), py::cast_error);
}

TEST(DictReaders, CastErrorNamesTheValueTypeNotTheKey) {
    py::dict d = one("epsilon", "'0.1'");
    const std::string msg = cast_error_of([&] { dict_get_float(&d, "epsilon", 0.0f); });
    // rfind from position 0 returning 0 is a starts-with test.
    EXPECT_EQ(msg.rfind("Unable to cast Python instance of type <class 'str'>", 0), 0u) << msg;
    EXPECT_EQ(msg.find("epsilon"), std::string::npos) << msg;
}

// A dict subclass whose __getitem__ always answers 7 and whose __contains__ always answers true:
// whether a key is present follows the stored table, and its value follows the override.
TEST(DictReaders, SubclassItemAccessIsUsedMembershipIsNot) {
    py::exec(R"(
class Weird(dict):
    def __getitem__(self, k):
        return 7
    def __contains__(self, k):
        return True
)");
    py::object weird_cls = py::globals()["Weird"];
    py::dict w = weird_cls();
    // Stored through dict's own __setitem__, which Weird does not override, so the key is really
    // in the table.
    w["tau"] = 1;
    // Present in the table: read through the overridden __getitem__.
    EXPECT_EQ(dict_get_size(&w, "tau", 0), 7u);
    // Absent from the table: the overridden __contains__ is not consulted.
    EXPECT_EQ(dict_get_size(&w, "first_refit", 4), 4u);
}

TEST(DictReaders, NumpyScalarsConvertThroughTheNumberProtocol) {
    py::module_::import("builtins");
    try {
        py::module_::import("numpy");
    } catch (const py::error_already_set&) {
        // Without numpy the test is skipped rather than failed.
        GTEST_SKIP() << "numpy is not importable in the embedded interpreter";
    }
    // A numpy int64 reads as a size, and a numpy float32 zero reads as false.
    py::dict d = one("k", "__import__('numpy').int64(12)");
    EXPECT_EQ(dict_get_size(&d, "k", 0), 12u);
    py::dict b = one("k", "__import__('numpy').float32(0.0)");
    EXPECT_FALSE(dict_get_bool(&b, "k", true));
}
