// tolmic's progress object: the common head plus a stage text and three
// counters of the plane search, all four behind one mutex. The extraction
// reports through a callback that copies a TolmicRuntime snapshot into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/progress_head.hpp"

namespace tolmic {

struct ProgressState : cloudseg::ProgressHead {
    std::mutex mutex_;
    std::string stage_ = "Idle";
    std::size_t planes_found_ = 0;
    std::size_t active_points_remaining_ = 0;
    std::size_t current_best_support_ = 0;

    // Head first, lock-free; then the guarded fields. The remaining count
    // takes the same 64-bit value as the total.
    void reset(int64_t total);

    std::string stage();
    int64_t planes_found();
    int64_t active_points_remaining();
    int64_t current_best_support();
};

// One report of the running extraction.
struct TolmicRuntime {
    std::string stage;
    std::size_t planes_found = 0;
    std::size_t active_points_remaining = 0;
    std::size_t current_best_support = 0;
    std::size_t done = 0;
    bool finished = false;
};

// The extraction's report callback: false means stop.
using ReportFn = std::function<bool(const TolmicRuntime&)>;

// Reads whether a stop was asked for, without reporting anything.
using StopFn = std::function<bool()>;

// Copies `r` into `progress` (nothing when it is null) and answers whether
// the run may go on: true without a progress object, else the negation of
// the cancel flag read after the copy.
bool progress_bridge(ProgressState* progress, const TolmicRuntime& r);

// The normals-stage write: as a report with done 0, no planes, `n_points`
// remaining and best 0, but never completes the run nor reads the flag.
void write_normals_stage(ProgressState& progress, const char* stage, std::size_t n_points);

}  // namespace tolmic
