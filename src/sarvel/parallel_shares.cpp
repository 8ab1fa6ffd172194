#include "sarvel/parallel_shares.hpp"

#include <sched.h>

#include <cerrno>
#include <exception>
#include <thread>
#include <vector>

#include "sarvel/thread_start.hpp"

namespace sarvel {

namespace {

// The CPUs in the calling thread's affinity mask (which the threads it
// starts inherit), or 0 when the mask cannot be read. The set grows until it
// holds every CPU the kernel knows of, so machines with more CPUs than the
// fixed-size cpu_set_t covers are counted in full.
std::size_t affinity_cpu_count() {
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 22); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return 0;
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        const int rc = sched_getaffinity(0, bytes, set);
        const int error = errno;
        const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return static_cast<std::size_t>(count);
        if (error != EINVAL) return 0;  // EINVAL: the set is smaller than the kernel's mask
    }
    return 0;
}

}  // namespace

std::size_t core_count() {
    std::size_t cores = affinity_cpu_count();
    if (cores == 0) cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

std::size_t shares_for(std::size_t items, std::size_t min_items) {
    const std::size_t cores = core_count();
    const std::size_t by_size = min_items > 0 ? items / min_items : items;
    std::size_t shares = cores < by_size ? cores : by_size;
    return shares > 0 ? shares : 1;
}

void run_shares(std::size_t shares, const std::function<void(std::size_t)>& work) {
    if (shares == 0) return;
    std::vector<std::exception_ptr> errors(shares);
    auto guarded = [&work, &errors](std::size_t share) {
        try {
            work(share);
        } catch (...) {
            errors[share] = std::current_exception();
        }
    };
    const std::exception_ptr out_of_memory = out_of_memory_error();
    auto helper = [&guarded, &errors, &out_of_memory](std::size_t share) {
        if (!prepare_thread_for_exceptions()) {
            errors[share] = out_of_memory;
            return;
        }
        guarded(share);
    };
    std::vector<std::thread> helpers;
    helpers.reserve(shares - 1);
    std::size_t own_from = shares;  // shares from here on run on the calling thread
    for (std::size_t share = 1; share < shares; ++share) {
        try {
            helpers.emplace_back(helper, share);
        } catch (...) {
            own_from = share;
            break;
        }
    }
    guarded(0);
    for (std::size_t share = own_from; share < shares; ++share) guarded(share);
    for (std::thread& t : helpers) t.join();
    for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

}  // namespace sarvel
