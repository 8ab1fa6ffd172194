// The `labels` argument of merge_planar_regions. An array of a bool, integer
// or float dtype is taken as it is and converted to int32 value by value: a
// value that int32 cannot hold exactly (out of range, not integral, NaN,
// infinite) is refused, where NumPy's forced cast would wrap or truncate it
// without a word. Anything else goes through the forced cast to int32 as
// before, and is refused where that cast fails; an object array that the
// cast takes is then checked through its float64 conversion (exact for every
// int32 value). The Python signature stays that of an int32 array.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace quendle {

using Int32LabelArray = pybind11::array_t<int32_t, pybind11::array::c_style | pybind11::array::forcecast>;

// The caller's array, unconverted when its dtype is bool, integer or float.
struct LabelArray {
    pybind11::array array;
};

namespace label_detail {

inline bool exact_kind(char kind) { return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f'; }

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

// The n values of a (N,) or (N,1) array, as T in native order (NumPy's cast
// between two dtypes of one kind and size changes no value), into int32.
template <class T>
std::vector<int32_t> exact_labels(const pybind11::array& labels, std::size_t n) {
    const pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast> values(labels);
    const T* v = values.data();
    std::vector<int32_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!fits_int32(v[i])) {
            throw std::runtime_error("labels must hold int32 values; row " + std::to_string(i) + " holds " +
                                     value_text(v[i]));
        }
        out[i] = static_cast<int32_t>(v[i]);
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
        if (size == 2 || size == 4) return exact_labels<float>(labels, n);  // half widens exactly
        if (size == 8) return exact_labels<double>(labels, n);
        if (size == sizeof(long double)) return exact_labels<long double>(labels, n);
    }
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
        array arr = isinstance<array>(src) ? reinterpret_borrow<array>(src) : array::ensure(src);
        if (arr && quendle::label_detail::exact_kind(arr.dtype().kind())) {
            value.array = std::move(arr);
            return true;
        }
        value.array = quendle::Int32LabelArray::ensure(src);
        if (!value.array) return false;  // refused as before
        if (arr && arr.dtype().kind() == 'O') {
            // Checked through float64, which holds every int32 value exactly.
            array as_double = array_t<double, array::forcecast>::ensure(arr);
            if (as_double) value.array = std::move(as_double);
        }
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11
