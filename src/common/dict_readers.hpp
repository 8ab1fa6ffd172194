// Parameter-dictionary readers: the value under `key` converted to the
// field's type, or `def` when there is no dictionary or no such key. A value
// that does not convert raises the binding's cast error. Callers clamp.
#pragma once

#include <cstdint>

#include <pybind11/pybind11.h>

namespace cloudseg {

// Whether `key` is in the dictionary, through the dict's own table (a
// subclass's __contains__ is not called).
inline bool dict_contains(const pybind11::dict& d, const pybind11::str& key) {
    const int present = PyDict_Contains(d.ptr(), key.ptr());
    if (present < 0) throw pybind11::error_already_set();
    return present == 1;
}

inline bool dict_contains(const pybind11::dict& d, const char* key) { return dict_contains(d, pybind11::str(key)); }

template <typename T>
T dict_get(const pybind11::dict* d, const char* key, T def) {
    namespace py = pybind11;
    if (d == nullptr) return def;
    py::str k(key);
    // Item access through the object: a subclass's __getitem__ is honoured.
    if (!dict_contains(*d, k)) return def;
    py::object value = (*d)[k];
    return py::cast<T>(value);
}

inline bool dict_get_bool(const pybind11::dict* d, const char* key, bool def) { return dict_get<bool>(d, key, def); }

inline uint64_t dict_get_size(const pybind11::dict* d, const char* key, uint64_t def) {
    return dict_get<uint64_t>(d, key, def);
}

// Read as a double and rounded to float32 (IEEE rounding: magnitudes beyond
// the float32 range become infinities).
inline float dict_get_float(const pybind11::dict* d, const char* key, float def) {
    return static_cast<float>(dict_get<double>(d, key, static_cast<double>(def)));
}

inline int32_t dict_get_int(const pybind11::dict* d, const char* key, int32_t def) {
    return dict_get<int32_t>(d, key, def);
}

}  // namespace cloudseg
