// The first step of every thread that sarvel starts. glibc gives a thread
// its block of a loaded library's thread-local data on first use, from
// malloc, and ends the process ("cannot allocate memory for thread-local
// data") when malloc has nothing to give. The C++ runtime's block is first
// used by a thread's first throw, which on a worker is mostly the
// std::bad_alloc of memory that has just run out. Using it at the start
// moves that moment to where a failure can still be reported.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <exception>
#include <new>

namespace sarvel {

// Makes the calling thread ready to throw. False, with nothing used, when
// small allocations already fail: the thread must then report running out
// of memory without throwing (with an exception made by the thread that
// started it).
inline bool prepare_thread_for_exceptions() {
    // Small chunks this thread frees wait in its own malloc cache, where the
    // runtime's block (a few dozen bytes) is then taken from, and no other
    // thread can take them first.
    constexpr std::size_t kChunks = 16;
    void* chunks[kChunks] = {};
    bool allocated = true;
    for (std::size_t i = 0; i < kChunks && allocated; ++i) {
        chunks[i] = std::malloc(16 * (i + 1));
        allocated = chunks[i] != nullptr;
    }
    for (void* c : chunks) std::free(c);
    if (!allocated) return false;
    // Reads the runtime's per-thread exception data. The function is
    // declared pure: kept only because its result is stored.
    volatile int uncaught = std::uncaught_exceptions();
    static_cast<void>(uncaught);
    return true;
}

// What a thread that cannot get ready reports; made by the starting thread.
inline std::exception_ptr out_of_memory_error() { return std::make_exception_ptr(std::bad_alloc()); }

}  // namespace sarvel
