// The `labels` argument of merge_planar_regions. An array of a bool, integer,
// float, complex, datetime64, timedelta64 or object dtype is taken as it is
// and converted to int32 value by value: a value that int32 cannot hold
// exactly is refused, where NumPy's forced cast would wrap, truncate or drop
// it without a word (or, for an object item, fail with no row named). A
// complex value must have a zero imaginary part; a datetime64 or timedelta64
// value is its count of units, which the cast takes as it is (NaT refused);
// an object item must be a number equal to an int32 value. Anything else
// (strings, for one) goes through the forced cast to int32 as before, and is
// refused where that cast fails. The Python signature stays that of an int32
// array.
#pragma once

#include <charconv>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/py_arrays.hpp"

namespace quendle {

using Int32LabelArray = pybind11::array_t<int32_t, cloudseg::kArgumentFlags>;

// The caller's array, unconverted when its dtype is one that is checked value by value.
struct LabelArray {
    pybind11::array array;
};

namespace label_detail {

inline bool exact_kind(char kind) {
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c' || kind == 'm' || kind == 'M' ||
           kind == 'O';
}

[[noreturn]] inline void refuse(std::size_t row, const std::string& text) {
    throw std::runtime_error("labels must hold int32 values; row " + std::to_string(row) + " holds " + text);
}

template <class T>
std::string value_text(T v) {
    if constexpr (std::is_floating_point_v<T>) {
        char buf[64];
        const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);  // shortest round trip
        return std::string(buf, r.ptr);
    } else if constexpr (std::is_signed_v<T>) {
        return std::to_string(static_cast<long long>(v));
    } else {
        return std::to_string(static_cast<unsigned long long>(v));
    }
}

// A float16 value, held exactly by the float it was widened to, in the
// shortest text that reads back as that float16 (0.1 and not float32's
// 0.099975586), laid out as value_text lays out a float; every NaN is "nan",
// as NumPy writes it.
inline std::string half_value_text(float v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v) || v == 0.0f) return value_text(v);
    const double a = std::fabs(static_cast<double>(v));
    int e = 0;
    std::frexp(a, &e);  // a lies in [2^(e-1), 2^e)
    // float16 keeps 10 fraction bits, and its subnormals are steps of 2^-24.
    const double ulp = std::ldexp(1.0, e - 11 > -24 ? e - 11 : -24);
    // Just below a normal power of two the steps are half as wide.
    const bool power_of_two = a == std::ldexp(1.0, e - 1) && e - 1 > -14;
    const double lo = a - (power_of_two ? ulp / 4 : ulp / 2);
    const double hi = a + ulp / 2;
    // Rounding to nearest sends a tie to the even significand.
    const bool even = std::fmod(a / ulp, 2.0) == 0.0;
    const auto reads_back = [&](double x) { return (x > lo && x < hi) || (even && (x == lo || x == hi)); };
    // For each count of digits, the nearest digits of `a` and the two
    // beside them (the interval is lopsided at a power of two); the closest
    // that reads back wins. float16 never needs more than 5 digits.
    for (int precision = 0; precision < 17; ++precision) {
        char buf[64];
        const std::to_chars_result r =
            std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, precision);
        const std::string nearest(buf, r.ptr);  // "d.ddde-XX"
        const std::size_t mark = nearest.find('e');
        std::string digits;
        for (std::size_t i = 0; i < mark; ++i) {
            if (nearest[i] != '.') digits += nearest[i];
        }
        const long long m = std::stoll(digits);
        const std::string scale = "e" + std::to_string(std::stoi(nearest.substr(mark + 1)) - precision);
        bool found = false;
        double best = 0.0;
        for (const long long candidate : {m, m - 1, m + 1}) {
            const std::string text = std::to_string(candidate) + scale;
            double x = 0.0;
            std::from_chars(text.data(), text.data() + text.size(), x);
            if (reads_back(x) && (!found || std::fabs(x - a) < std::fabs(best - a))) {
                best = x;
                found = true;
            }
        }
        if (found) return value_text(v < 0.0f ? -best : best);
    }
    return value_text(v);
}

// A part of a complex number as Python writes it: the shortest digits that
// read back, positional unless the decimal exponent is below -4 or at least
// 16, and no ".0" ("100000", "0.5", "1e+16", "1.5e-05", "nan", "-inf").
template <class T>
std::string complex_part_text(T v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[128];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string sci(buf, r.ptr);  // "-1.2345e+05": shortest digits
    const std::size_t e = sci.find('e');
    const int exponent = std::stoi(sci.substr(e + 1));
    if (exponent < -4 || exponent >= 16) return sci;
    const bool negative = sci[0] == '-';
    std::string digits;
    for (std::size_t i = negative ? 1 : 0; i < e; ++i) {
        if (sci[i] != '.') digits += sci[i];
    }
    std::string text;
    if (exponent < 0) {
        text = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
        const auto whole = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            text = digits + std::string(whole - digits.size(), '0');
        } else {
            text = digits.substr(0, whole) + "." + digits.substr(whole);
        }
    }
    return negative ? "-" + text : text;
}

// A complex number in the form Python gives it: "(1+1j)", "(100000+0j)",
// "(-0+1j)", and "1j" when the real part is +0.
template <class T>
std::string value_text(const std::complex<T>& v) {
    const std::string im = complex_part_text(v.imag()) + "j";
    if (v.real() == T(0) && !std::signbit(v.real())) return im;
    return "(" + complex_part_text(v.real()) + (im[0] == '-' ? "" : "+") + im + ")";
}

// True when int32 holds v exactly; NaN fails every comparison.
template <class T>
bool fits_int32(T v) {
    if constexpr (std::is_floating_point_v<T>) {
        using W = std::conditional_t<std::is_same_v<T, long double>, long double, double>;  // exact widening
        const W w = static_cast<W>(v);
        // In range first, so that the conversion below is defined.
        return w >= W(-2147483648.0) && w <= W(2147483647.0) && static_cast<W>(static_cast<int32_t>(w)) == w;
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<int64_t>(v) >= std::numeric_limits<int32_t>::min() &&
               static_cast<int64_t>(v) <= std::numeric_limits<int32_t>::max();
    } else {
        return static_cast<uint64_t>(v) <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    }
}

// A complex value holds an int32 value when its imaginary part is zero (not
// NaN) and int32 holds its real part.
template <class T>
bool fits_int32(const std::complex<T>& v) {
    return v.imag() == T(0) && fits_int32(v.real());
}

// When int32 holds v exactly: true, with its value in out.
template <class T>
bool take(const T& v, int32_t& out) {
    if (!fits_int32(v)) return false;
    if constexpr (std::is_arithmetic_v<T>) {
        out = static_cast<int32_t>(v);
    } else {
        out = static_cast<int32_t>(v.real());
    }
    return true;
}

// The n values of a (N,) or (N,1) array, as T in native order (NumPy's cast
// between two dtypes of one kind and size changes no value), into int32; a
// refusal names its value by text(value).
template <class T, class Text>
std::vector<int32_t> exact_labels(const pybind11::array& labels, std::size_t n, Text text) {
    const pybind11::array_t<T, cloudseg::kArgumentFlags> values(labels);
    const T* v = values.data();
    std::vector<int32_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!take(v[i], out[i])) refuse(i, text(v[i]));
    }
    return out;
}

template <class T>
std::vector<int32_t> exact_labels(const pybind11::array& labels, std::size_t n) {
    return exact_labels<T>(labels, n, [](const T& v) { return value_text(v); });
}

// datetime64 and timedelta64 of any unit: the forced cast takes the int64
// count of units, and NaT is the smallest int64, outside int32.
inline std::vector<int32_t> count_labels(const pybind11::array& labels, std::size_t n) {
    return exact_labels<int64_t>(labels, n, [](int64_t c) {
        return c == std::numeric_limits<int64_t>::min() ? std::string("NaT") : value_text(c);
    });
}

// An error raised while an object item is tried as a number means the item
// holds no int32 value; an interruption (KeyboardInterrupt, SystemExit) and
// memory exhaustion go on.
inline bool not_a_number() {
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) {
        throw pybind11::error_already_set();
    }
    PyErr_Clear();
    return false;
}

// A complex item that is no Python complex (a NumPy complex scalar, say):
// false when its imaginary part is not zero; else its real part, which is
// then tried in its place (int() of the item itself would drop the
// imaginary part with a warning). Any other item is returned as it is.
inline bool real_part(pybind11::object& item) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(item.ptr()));
    if (!PyObject_HasAttrString(type, "__complex__")) return true;
    const Py_complex c = PyComplex_AsCComplex(item.ptr());
    if (c.real == -1.0 && PyErr_Occurred()) return not_a_number();
    if (c.imag != 0.0) return false;
    PyObject* real = PyObject_GetAttrString(item.ptr(), "real");
    if (real == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return not_a_number();
        PyErr_Clear();  // no real part to try: the item itself is tried
        return true;
    }
    item = pybind11::reinterpret_steal<pybind11::object>(real);
    return true;
}

// The value of a NumPy long double complex scalar, which a double complex
// would round (an imaginary part of 1e-4000 to zero, for one).
inline std::complex<long double> clongdouble_value(PyObject* item) {
    using Scalar = pybind11::array_t<std::complex<long double>, cloudseg::kArgumentFlags>;
    const Scalar held(pybind11::reinterpret_borrow<pybind11::object>(item));
    return *held.data();
}

// True, with the value in out, when the object item is a number equal to an
// int32 value: an int or bool in range, a float or complex as in a float or
// complex array (a NumPy long double complex as in a clongdouble array), or
// anything whose int() exists, is in range and compares equal to it (NumPy
// scalars, for one). `clongdouble` is NumPy's long double complex type.
inline bool object_int32(PyObject* item, PyTypeObject* clongdouble, int32_t& out) {
    if (item == nullptr) return false;  // an unset item reads as None
    if (PyLong_Check(item)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
        return overflow == 0 && take(v, out);
    }
    if (PyFloat_Check(item)) return take(PyFloat_AS_DOUBLE(item), out);
    if (PyComplex_Check(item)) {
        return take(std::complex<double>(PyComplex_RealAsDouble(item), PyComplex_ImagAsDouble(item)), out);
    }
    if (PyObject_TypeCheck(item, clongdouble)) return take(clongdouble_value(item), out);
    auto number = pybind11::reinterpret_borrow<pybind11::object>(item);
    if (!real_part(number)) return false;
    PyObject* whole = PyNumber_Long(number.ptr());
    if (whole == nullptr) return not_a_number();
    const auto whole_held = pybind11::reinterpret_steal<pybind11::object>(whole);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(whole, &overflow);
    int32_t value = 0;
    if (overflow != 0 || !take(v, value)) return false;
    const int equal = PyObject_RichCompareBool(number.ptr(), whole, Py_EQ);
    if (equal < 0) return not_a_number();
    if (equal == 0) return false;
    out = value;
    return true;
}

// An item's text: a float or complex as in a float64 or complex128 array,
// anything else as its repr, or its type's name when its repr fails or
// cannot be written as UTF-8 (a lone surrogate, say).
inline std::string object_text(PyObject* item) {
    if (item == nullptr) return "None";
    if (PyFloat_Check(item)) return value_text(PyFloat_AS_DOUBLE(item));
    if (PyComplex_Check(item)) {
        return value_text(std::complex<double>(PyComplex_RealAsDouble(item), PyComplex_ImagAsDouble(item)));
    }
    const auto repr = pybind11::reinterpret_steal<pybind11::object>(PyObject_Repr(item));
    Py_ssize_t size = 0;
    const char* utf8 = repr ? PyUnicode_AsUTF8AndSize(repr.ptr(), &size) : nullptr;
    if (utf8 == nullptr) {
        not_a_number();  // clears an ordinary error, raises the others
        return "<" + std::string(Py_TYPE(item)->tp_name) + " object>";
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

// The items of a (N,) or (N,1) object array. An item's int(), == or repr may
// run Python code that changes the array, even its shape, so every item is
// taken out and held before any of them is tried.
inline std::vector<int32_t> object_labels(const pybind11::array& labels, std::size_t n) {
    std::vector<pybind11::object> items(n);
    const char* base = static_cast<const char*>(labels.data());
    const pybind11::ssize_t stride = labels.strides(0);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* raw;
        std::memcpy(&raw, base + static_cast<pybind11::ssize_t>(i) * stride, sizeof raw);
        items[i] = pybind11::reinterpret_borrow<pybind11::object>(raw);
    }
    const pybind11::object clongdouble = pybind11::dtype::of<std::complex<long double>>().attr("type");
    auto* clongdouble_type = reinterpret_cast<PyTypeObject*>(clongdouble.ptr());
    std::vector<int32_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!object_int32(items[i].ptr(), clongdouble_type, out[i])) refuse(i, object_text(items[i].ptr()));
    }
    return out;
}

}  // namespace label_detail

// The n labels as int32, or a RuntimeError naming the first row whose value
// int32 cannot hold. `labels` has passed the shape and length checks.
inline std::vector<int32_t> int32_labels(const pybind11::array& labels, std::size_t n) {
    using namespace label_detail;
    const pybind11::dtype dt = labels.dtype();
    const char kind = dt.kind();
    const auto size = static_cast<std::size_t>(dt.itemsize());
    if (kind == 'b') return exact_labels<bool>(labels, n);
    if (kind == 'i') {
        if (size == 1) return exact_labels<int8_t>(labels, n);
        if (size == 2) return exact_labels<int16_t>(labels, n);
        if (size == 8) return exact_labels<int64_t>(labels, n);
    }
    if (kind == 'u') {
        if (size == 1) return exact_labels<uint8_t>(labels, n);
        if (size == 2) return exact_labels<uint16_t>(labels, n);
        if (size == 4) return exact_labels<uint32_t>(labels, n);
        if (size == 8) return exact_labels<uint64_t>(labels, n);
    }
    if (kind == 'f') {
        if (size == 2) return exact_labels<float>(labels, n, half_value_text);  // half widens exactly
        if (size == 4) return exact_labels<float>(labels, n);
        if (size == 8) return exact_labels<double>(labels, n);
        if (size == sizeof(long double)) return exact_labels<long double>(labels, n);
    }
    if (kind == 'c') {
        if (size == 8) return exact_labels<std::complex<float>>(labels, n);
        if (size == 16) return exact_labels<std::complex<double>>(labels, n);
        if (size == sizeof(std::complex<long double>)) return exact_labels<std::complex<long double>>(labels, n);
    }
    if (kind == 'm' || kind == 'M') return count_labels(labels, n);
    if (kind == 'O') return object_labels(labels, n);
    // int32 itself, and whatever the argument conversion already cast to it.
    const Int32LabelArray values(labels);
    return std::vector<int32_t>(values.data(), values.data() + n);
}

}  // namespace quendle

namespace pybind11 {
namespace detail {

template <>
struct type_caster<quendle::LabelArray> {
    PYBIND11_TYPE_CASTER(quendle::LabelArray, make_caster<quendle::Int32LabelArray>::name);

    bool load(handle src, bool convert) {
        if (!convert && !quendle::Int32LabelArray::check_(src)) return false;
        // An array of an exactly checked dtype is taken as it is, whatever
        // its dimensions, so the shape checks come first. Any other object
        // NumPy makes only a 0-d object array of (None, a dict, ...) takes
        // the forced cast, which refuses it as an argument that does not
        // convert.
        const bool given_array = isinstance<array>(src);
        array arr = given_array ? reinterpret_borrow<array>(src) : array::ensure(src);
        if (arr && quendle::label_detail::exact_kind(arr.dtype().kind()) &&
            (given_array || !(arr.ndim() == 0 && arr.dtype().kind() == 'O'))) {
            value.array = std::move(arr);
            return true;
        }
        value.array = quendle::Int32LabelArray::ensure(src);
        return static_cast<bool>(value.array);  // refused as before where the cast fails
    }
};

}  // namespace detail
}  // namespace pybind11
