/*
 * Implements the progress object's reset and locked getters, and copies extraction snapshots into
 * it; done goes through the head, while the four search fields are written together under one
 * lock.
 */
#include "tolmic/progress.hpp"

namespace tolmic {

void ProgressState::reset(int64_t total) {
    reset_head(total);
    // reset_head runs before the lock is taken, so a reader can meet the new head beside the old
    // stage fields.
    std::lock_guard<std::mutex> lock(mutex_);
    stage_ = "Idle";
    planes_found_ = 0;
    active_points_remaining_ = static_cast<std::size_t>(total);
    current_best_support_ = 0;
}

std::string ProgressState::stage() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stage_;
}

int64_t ProgressState::planes_found() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int64_t>(planes_found_);
}

int64_t ProgressState::active_points_remaining() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int64_t>(active_points_remaining_);
}

int64_t ProgressState::current_best_support() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int64_t>(current_best_support_);
}

namespace {

// `done` outside the lock, then the four guarded fields together.
void copy_snapshot(ProgressState& p, const TolmicRuntime& r) {
    p.set_done(static_cast<int64_t>(r.done));
    std::lock_guard<std::mutex> lock(p.mutex_);
    p.stage_ = r.stage;
    p.planes_found_ = r.planes_found;
    p.active_points_remaining_ = r.active_points_remaining;
    p.current_best_support_ = r.current_best_support;
}

}  // namespace

bool progress_bridge(ProgressState* progress, const TolmicRuntime& r) {
    if (progress == nullptr) return true;
    copy_snapshot(*progress, r);
    // The head is completed only on the report that has finished set.
    if (r.finished) progress->complete();
    // The flag is read after the copy, so a cancel set during the copy stops the run at this
    // report.
    return !progress->cancelled();
}

void write_normals_stage(ProgressState& progress, const char* stage, std::size_t n_points) {
    // A default snapshot: done 0, no planes, best 0, finished false.
    TolmicRuntime r;
    r.stage = stage;
    r.active_points_remaining = n_points;
    copy_snapshot(progress, r);
}

}  // namespace tolmic
