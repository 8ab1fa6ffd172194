// The head that every progress object starts with: a done counter, a total
// and a cancel flag. All three are atomics accessed without a lock, so a
// polling Python thread never waits for a running computation.
#pragma once

#include <atomic>
#include <cstdint>

namespace cloudseg {

struct ProgressHead {
    std::atomic<int64_t> done_{0};
    std::atomic<int64_t> total_{0};
    std::atomic<bool> cancelled_{false};

    // Three plain atomic stores, in this order, without any lock.
    void reset_head(int64_t total) {
        done_.store(0, std::memory_order_relaxed);
        total_.store(total, std::memory_order_relaxed);
        cancelled_.store(false, std::memory_order_relaxed);
    }
    void request_cancel() { cancelled_.store(true, std::memory_order_relaxed); }
    bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }
    int64_t done() const { return done_.load(std::memory_order_relaxed); }
    int64_t total() const { return total_.load(std::memory_order_relaxed); }

    void set_done(int64_t v) { done_.store(v, std::memory_order_relaxed); }
    void add_done(int64_t v) { done_.fetch_add(v, std::memory_order_relaxed); }
    // done = total, as one load of the total and one store of done.
    void complete() { done_.store(total_.load(std::memory_order_relaxed), std::memory_order_relaxed); }
};

}  // namespace cloudseg
