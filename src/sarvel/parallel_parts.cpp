#include "sarvel/parallel_parts.hpp"

#include <exception>
#include <thread>
#include <vector>

namespace sarvel {

std::size_t core_count() {
    const std::size_t cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

std::size_t parts_for(std::size_t items, std::size_t min_items) {
    const std::size_t cores = core_count();
    const std::size_t by_size = min_items > 0 ? items / min_items : items;
    std::size_t parts = cores < by_size ? cores : by_size;
    return parts > 0 ? parts : 1;
}

void run_parts(std::size_t parts, const std::function<void(std::size_t)>& work) {
    if (parts == 0) return;
    std::vector<std::exception_ptr> errors(parts);
    auto guarded = [&work, &errors](std::size_t part) {
        try {
            work(part);
        } catch (...) {
            errors[part] = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(parts - 1);
    std::size_t own_from = parts;  // parts from here on run on the calling thread
    for (std::size_t part = 1; part < parts; ++part) {
        try {
            helpers.emplace_back(guarded, part);
        } catch (...) {
            own_from = part;
            break;
        }
    }
    guarded(0);
    for (std::size_t part = own_from; part < parts; ++part) guarded(part);
    for (std::thread& t : helpers) t.join();
    for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

}  // namespace sarvel
