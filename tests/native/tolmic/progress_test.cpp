// What a report writes into the progress object and what it answers.
#include <string>

#include <gtest/gtest.h>

#include "tolmic/progress.hpp"

using namespace tolmic;

namespace {

// Distinct nonzero counts let each copied field be checked on its own.
TolmicRuntime snapshot(const char* stage, bool finished) {
    TolmicRuntime r;
    r.stage = stage;
    r.planes_found = 2;
    r.active_points_remaining = 40;
    r.current_best_support = 17;
    r.done = 60;
    r.finished = finished;
    return r;
}

}  // namespace

// reset clears the stage to "Idle", the counters to zero and the cancel flag, and sets both total
// and remaining to its argument, even -1.
TEST(TolmicProgress, ResetSetsRemainingToTheTotal) {
    ProgressState p;
    EXPECT_EQ(p.stage(), "Idle");
    p.request_cancel();
    p.stage_ = "x";
    p.planes_found_ = 3;
    p.current_best_support_ = 9;
    p.reset(-1);
    EXPECT_EQ(p.stage(), "Idle");
    EXPECT_EQ(p.total(), -1);
    EXPECT_EQ(p.active_points_remaining(), -1);
    EXPECT_EQ(p.planes_found(), 0);
    EXPECT_EQ(p.current_best_support(), 0);
    EXPECT_EQ(p.done(), 0);
    EXPECT_FALSE(p.cancelled());
}

TEST(TolmicProgress, BridgeCopiesTheSnapshotAndAnswersTheFlag) {
    // With no state, the bridge answers true, so the run continues.
    EXPECT_TRUE(progress_bridge(nullptr, snapshot("s", false)));

    ProgressState p;
    p.reset(100);
    EXPECT_TRUE(progress_bridge(&p, snapshot("Searching plane 3...", false)));
    EXPECT_EQ(p.stage(), "Searching plane 3...");
    EXPECT_EQ(p.planes_found(), 2);
    EXPECT_EQ(p.active_points_remaining(), 40);
    EXPECT_EQ(p.current_best_support(), 17);
    EXPECT_EQ(p.done(), 60);

    // After a cancel request the snapshot is still copied, then false is answered.
    p.request_cancel();
    EXPECT_FALSE(progress_bridge(&p, snapshot("planes=3 | remaining=40", false)));
    EXPECT_EQ(p.stage(), "planes=3 | remaining=40");  // written before the answer
    EXPECT_EQ(p.done(), 60);
}

// A finished report raises done from the snapshot's 60 to the total, 100.
TEST(TolmicProgress, FinishedReportCompletesTheRun) {
    ProgressState p;
    p.reset(100);
    EXPECT_TRUE(progress_bridge(&p, snapshot("Done", true)));
    EXPECT_EQ(p.done(), 100);
    EXPECT_EQ(p.total(), 100);
}

// The normals stage sets only the stage and the remaining count, leaves the counters at zero and
// keeps the cancel flag.
TEST(TolmicProgress, NormalsStageNeitherCompletesNorReadsTheFlag) {
    ProgressState p;
    p.reset(8);
    p.request_cancel();
    write_normals_stage(p, "Computing normals...", 8);
    EXPECT_EQ(p.stage(), "Computing normals...");
    EXPECT_EQ(p.done(), 0);
    EXPECT_EQ(p.active_points_remaining(), 8);
    EXPECT_EQ(p.planes_found(), 0);
    EXPECT_EQ(p.current_best_support(), 0);
    EXPECT_TRUE(p.cancelled());
}
