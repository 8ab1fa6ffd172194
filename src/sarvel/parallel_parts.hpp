// Splits a read-only pass of the driver over the cores: the parts of the
// work run on helper threads and the calling thread, and the caller goes on
// once every part is done.
#pragma once

#include <cstddef>
#include <functional>

namespace sarvel {

// The number of cores the process may use: the CPUs in its affinity mask,
// else the machine's hardware thread count, and at least 1.
std::size_t core_count();

// How many parts a pass over `items` items is worth splitting into: one
// part per core, but none smaller than `min_items`, and at least one.
std::size_t parts_for(std::size_t items, std::size_t min_items);

// Runs work(part) for every part in [0, parts) and returns when all are
// done. Part 0 runs on the calling thread, each other part on a helper
// thread; when a helper cannot be started, the calling thread runs that part
// and the rest itself. The exception of the lowest failing part, if any, is
// raised again after all parts have finished.
void run_parts(std::size_t parts, const std::function<void(std::size_t)>& work);

}  // namespace sarvel
