// Splits a pass over the cores: the shares of the work run on helper threads
// and the calling thread, and the caller goes on once every share is done.
// The shares read the shared inputs and each writes only what no other share
// touches: its own bins or search results, or the chunks or blocks of the
// grower's normals it claims from an atomic counter that the shares of the
// pass share (with, for the normals, a flag that stops them after a failure).
#pragma once

#include <cstddef>
#include <functional>

namespace sarvel {

// The number of cores the process may use: the CPUs in its affinity mask,
// else the machine's hardware thread count, and at least 1.
std::size_t core_count();

// How many shares a pass over `items` items is worth splitting into: one
// share per core, but none smaller than `min_items`, and at least one.
std::size_t shares_for(std::size_t items, std::size_t min_items);

// Runs work(share) for every share in [0, shares) and returns when all are
// done. The first share (0) runs on the calling thread, each other on a helper
// thread; when a helper cannot be started, the calling thread runs that share
// and the rest itself. A helper that finds memory already exhausted at its
// start fails its share with std::bad_alloc (thread_start.hpp). The
// exception of the lowest failing share, if any, is raised again after all
// shares have finished.
void run_shares(std::size_t shares, const std::function<void(std::size_t)>& work);

}  // namespace sarvel
