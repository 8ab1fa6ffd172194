// The merge core's own checks and its use of the progress object.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendle/merge_planar_regions.hpp"

using cloudseg::Vec3f;
using namespace quendle;

namespace {

// Points lie 0.01 apart along x, so a neighbour radius of 0.015 links each point only to the ones
// beside it.
std::vector<Vec3f> row(int n) {
    std::vector<Vec3f> pts;
    for (int i = 0; i < n; ++i) pts.push_back({0.01f * static_cast<float>(i), 0.0f, 0.0f});
    return pts;
}

}  // namespace

// Three points but two labels. The length check must throw before reset or stage entry, so the
// total 7, the cancel flag and the stage "Idle" all survive.
TEST(MergeCore, LengthMismatchThrowsBeforeTheProgressIsTouched) {
    QuendleProgressState p;
    p.reset(7);
    p.request_cancel();
    try {
        merge_planar_regions_impl(row(3), {0, 0}, MergeParams{}, &p);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "labels length does not match point count");
    }
    EXPECT_EQ(p.total(), 7);
    EXPECT_TRUE(p.cancelled());
    EXPECT_EQ(p.stage(), "Idle");
}

TEST(MergeCore, RunsWithoutAProgressObject) {
    MergeParams params;
    params.min_region_size = 1;
    params.min_contact_points = 1;
    params.neighbor_radius = 0.015f;
    // Labels 5 and 2 touch at points 1 and 2, 0.01 apart, and become region 0. The negative label
    // comes out as -1, and a null progress pointer is accepted.
    const MergeResult r = merge_planar_regions_impl(row(5), {5, 5, 2, 2, -3}, params, nullptr);
    EXPECT_EQ(r.labels, (std::vector<int32_t>{0, 0, 0, 0, -1}));
    EXPECT_EQ(r.num_points, 5);
    EXPECT_EQ(r.num_output_regions, 1);
    EXPECT_FALSE(r.cancelled);
}

TEST(MergeCore, EnterStageStoresNumberAndText) {
    QuendleProgressState p;
    // `enter_stage` sets `done` to the stage number; `reset` returns `done` to 0 and the stage to
    // "Idle".
    p.enter_stage(2, "Merging compatible planar regions...");
    EXPECT_EQ(p.done(), 2);
    EXPECT_EQ(p.stage(), "Merging compatible planar regions...");
    p.reset(10);
    EXPECT_EQ(p.done(), 0);
    EXPECT_EQ(p.stage(), "Idle");
}
