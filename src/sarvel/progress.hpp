// sarvel's progress object: the common head plus per-chunk statistics
// guarded by a mutex. Workers record into it; Python polls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/progress_head.hpp"

namespace sarvel {

struct ProgressState : cloudseg::ProgressHead {
    std::mutex mutex_;
    std::vector<int64_t> attempts_;
    std::vector<int64_t> regions_;
    std::vector<int64_t> remaining_;
    std::vector<double> fail_rate_;
    std::vector<double> fail_threshold_;
    std::vector<uint8_t> phase_;

    // Head first, lock-free; then the slots are emptied (storage kept).
    void reset(int64_t total) {
        reset_head(total);
        std::lock_guard<std::mutex> lock(mutex_);
        attempts_.clear();
        regions_.clear();
        remaining_.clear();
        fail_rate_.clear();
        fail_threshold_.clear();
        phase_.clear();
    }

    void size_chunk_slots(std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        attempts_.assign(n, 0);
        regions_.assign(n, 0);
        remaining_.assign(n, 0);
        fail_rate_.assign(n, 0.0);
        fail_threshold_.assign(n, 0.9);
        phase_.assign(n, 0);
    }

    // Ignored when `c` has no slot (a reset from Python emptied them).
    void record_chunk_status(std::size_t c, int64_t attempts, int64_t regions, int64_t remaining, float fail_rate,
                             float fail_threshold, bool final_report) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (c >= attempts_.size()) return;
        attempts_[c] = attempts;
        regions_[c] = regions;
        remaining_[c] = remaining;
        fail_rate_[c] = static_cast<double>(fail_rate);
        fail_threshold_[c] = static_cast<double>(fail_threshold);
        if (final_report) phase_[c] = 1;
    }

    void finish_chunk(std::size_t c) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (c < phase_.size()) phase_[c] = 2;
        }
        add_done(1);
    }

    void advance() { add_done(1); }
};

}  // namespace sarvel
