// Raw little-endian buffers written by bench/common.py: float32 rows of
// x, y, z (`.f32`) and int32 labels (`.i32`); the row count is the file size
// divided by the row size.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

template <class T>
std::vector<T> read_raw(const std::string& path, std::size_t values_per_row) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw std::runtime_error("cannot open " + path);
    std::fseek(f, 0, SEEK_END);
    long bytes = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    const std::size_t row = sizeof(T) * values_per_row;
    if (bytes < 0 || static_cast<std::size_t>(bytes) % row != 0) {
        std::fclose(f);
        throw std::runtime_error(path + ": size is not a whole number of rows");
    }
    std::vector<T> out(static_cast<std::size_t>(bytes) / sizeof(T));
    const std::size_t got = out.empty() ? 0 : std::fread(out.data(), sizeof(T), out.size(), f);
    std::fclose(f);
    if (got != out.size()) throw std::runtime_error("short read from " + path);
    return out;
}
