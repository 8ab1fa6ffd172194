// Voxel connected components: adjacency, clamping, degenerate inputs and
// grids far beyond 32-bit cell indices and 64-bit folded ids.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "sarvel/voxel_components.hpp"

using namespace sarvel;
using cloudseg::Vec3f;

namespace {

IndexSet all_of(const std::vector<Vec3f>& pts) {
    IndexSet s;
    for (std::size_t i = 0; i < pts.size(); ++i) s.insert(i);
    return s;
}

// Component number of every point; checks that the components partition
// `n` indices without empty parts.
std::vector<int> labels_of(const std::vector<IndexSet>& comps, std::size_t n) {
    std::vector<int> label(n, -1);
    for (std::size_t c = 0; c < comps.size(); ++c) {
        EXPECT_FALSE(comps[c].empty());
        for (uint64_t i : comps[c]) {
            EXPECT_LT(i, n);
            EXPECT_EQ(label[i], -1) << "point " << i << " in two components";
            label[i] = static_cast<int>(c);
        }
    }
    for (std::size_t i = 0; i < n; ++i) EXPECT_NE(label[i], -1) << "point " << i << " missing";
    return label;
}

float edge(float radius) { return static_cast<float>(static_cast<double>(radius) * 1.1547); }

}  // namespace

TEST(VoxelComponents, EmptyAndSingleInputs) {
    const std::vector<Vec3f> pts = {{1, 2, 3}};
    EXPECT_TRUE(voxel_connected_components(pts, IndexSet(), 0.1f).empty());
    const auto comps = voxel_connected_components(pts, all_of(pts), 0.1f);
    ASSERT_EQ(comps.size(), 1u);
    EXPECT_TRUE(comps[0].contains(0));
}

TEST(VoxelComponents, SpacingAlongOneAxis) {
    const float r = 0.05f;
    const float s = edge(r);
    for (int axis = 0; axis < 3; ++axis) {
        for (float offset : {0.0f, 0.37f, -12.3f}) {
            std::vector<Vec3f> near = {{offset, offset, offset}, {offset, offset, offset}};
            near[1][axis] += 0.9f * s;
            EXPECT_EQ(voxel_connected_components(near, all_of(near), r).size(), 1u) << axis << " " << offset;
            std::vector<Vec3f> far = {{offset, offset, offset}, {offset, offset, offset}};
            far[1][axis] += 2.5f * s;
            EXPECT_EQ(voxel_connected_components(far, all_of(far), r).size(), 2u) << axis << " " << offset;
        }
    }
}

TEST(VoxelComponents, CornerContactJoins) {
    const float r = 0.1f;
    const float s = edge(r);
    // The box starts 0.001 below the first point: these points sit in the
    // diagonal neighbour cells (0,0,0) and (1,1,1), about 1.7 s apart.
    const std::vector<Vec3f> pts = {{0, 0, 0}, {1.5f * s, 1.5f * s, 1.5f * s}};
    EXPECT_EQ(voxel_connected_components(pts, all_of(pts), r).size(), 1u);
    // Two cells apart on one axis only: separate.
    const std::vector<Vec3f> apart = {{0, 0, 0}, {2.2f * s, 1.5f * s, 1.5f * s}};
    EXPECT_EQ(voxel_connected_components(apart, all_of(apart), r).size(), 2u);
}

TEST(VoxelComponents, ChainsJoinAndOnlyTheGivenIndicesCount) {
    const float r = 0.1f;
    const float s = edge(r);
    std::vector<Vec3f> pts;
    for (int i = 0; i < 10; ++i) pts.push_back({0.8f * s * static_cast<float>(i), 0, 0});
    EXPECT_EQ(voxel_connected_components(pts, all_of(pts), r).size(), 1u);
    // Without points 4 to 6 the chain breaks in two; indices stay global.
    IndexSet some = all_of(pts);
    for (uint64_t i : {4u, 5u, 6u}) some.erase(i);
    auto comps = voxel_connected_components(pts, some, r);
    ASSERT_EQ(comps.size(), 2u);
    if (comps[0].contains(7)) std::swap(comps[0], comps[1]);
    EXPECT_EQ(std::set<uint64_t>(comps[0].begin(), comps[0].end()), (std::set<uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ(std::set<uint64_t>(comps[1].begin(), comps[1].end()), (std::set<uint64_t>{7, 8, 9}));
}

// Independent bounds: points within 0.99 s on every axis share a component,
// and a component never spans points that no chain of steps below 2 s per
// axis connects.
TEST(VoxelComponents, AgreesWithDistanceBoundsOnRandomClouds) {
    // The large offsets make the box padding of 0.001 vanish in float32
    // rounding, so the largest coordinates reach the edge of the grid.
    std::mt19937 gen(11);
    for (int trial = 0; trial < 30; ++trial) {
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        const float offset = trial < 10 ? 0.0f : (trial < 20 ? 1000.0f : 131072.0f);
        const float r = 0.02f + 0.01f * static_cast<float>(trial % 5);
        const float s = edge(r);
        std::vector<Vec3f> pts(300);
        for (auto& p : pts) p = {offset + u(gen), offset + u(gen), offset + 0.2f * u(gen)};
        const auto comps = voxel_connected_components(pts, all_of(pts), r);
        const auto label = labels_of(comps, pts.size());
        const std::size_t n = pts.size();
        std::vector<std::size_t> parent(n);
        std::iota(parent.begin(), parent.end(), 0);
        auto root = [&](std::size_t i) {
            while (parent[i] != i) i = parent[i] = parent[parent[i]];
            return i;
        };
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) {
                float cheb = 0.0f;
                for (int a = 0; a < 3; ++a) cheb = std::max(cheb, std::fabs(pts[i][a] - pts[j][a]));
                if (cheb < 0.99f * s) {
                    EXPECT_EQ(label[i], label[j]);
                }
                if (cheb < 2.0f * s * 1.0001f) parent[root(i)] = root(j);
            }
        }
        std::map<int, std::size_t> graph_root_of_label;
        for (std::size_t i = 0; i < n; ++i) {
            auto it = graph_root_of_label.emplace(label[i], root(i)).first;
            EXPECT_EQ(it->second, root(i)) << "component joins unconnected points";
        }
    }
}

// A radius of 1e-6 over a box of a kilometre: billions of cells per axis
// and a cell count far beyond 2^64. Nothing may crash and no two points
// that are far apart may share a component.
TEST(VoxelComponents, HugeGridsKeepFarPointsApart) {
    const float r = 1e-6f;
    const float s = edge(r);
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> u(0.0f, 1000.0f);
    std::vector<Vec3f> pts;
    for (int i = 0; i < 2000; ++i) pts.push_back({u(gen), u(gen), u(gen)});
    pts.push_back({0, 0, 0});
    pts.push_back({0.9f * s, 0, 0});
    pts.push_back({0.9f * s, 0.9f * s, 0.9f * s});
    pts.push_back({1000.0f, 1000.0f, 1000.0f});
    pts.push_back({1000.0f, 1000.0f, 1000.0f});
    const auto comps = voxel_connected_components(pts, all_of(pts), r);
    const auto label = labels_of(comps, pts.size());
    const std::size_t base = 2000;
    EXPECT_EQ(label[base], label[base + 1]);
    EXPECT_EQ(label[base + 1], label[base + 2]);
    EXPECT_EQ(label[base + 3], label[base + 4]);
    EXPECT_NE(label[base], label[base + 3]);
    // The random points are at least millimetres apart: one component each.
    std::set<int> random_labels(label.begin(), label.begin() + base);
    EXPECT_EQ(random_labels.size(), base);
    EXPECT_EQ(comps.size(), base + 2);
}

TEST(VoxelComponents, ExtremeMagnitudesAndNonFiniteCoordinatesDoNotCrash) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float big = std::numeric_limits<float>::max();
    const std::vector<std::vector<Vec3f>> clouds = {
        {{-big, 0, 0}, {big, 0, 0}, {0, 0, 0}},
        {{0, 0, 0}, {inf, 0, 0}, {0.01f, 0, 0}},
        {{nan, 0, 0}, {0, 0, 0}, {0.01f, 0, 0}},
        {{0, 0, 0}, {nan, nan, nan}, {-inf, inf, nan}},
    };
    for (float r : {1e-6f, 0.1f, 3e38f}) {
        for (const auto& pts : clouds) {
            const auto comps = voxel_connected_components(pts, all_of(pts), r);
            labels_of(comps, pts.size());
        }
    }
    // Far apart finite extremes stay apart.
    const auto comps = voxel_connected_components(clouds[0], all_of(clouds[0]), 0.1f);
    EXPECT_EQ(comps.size(), 3u);
}

TEST(VoxelComponents, NonFinitePointsStayAloneAndLeaveTheFiniteComponents) {
    // Twenty points 1 apart on a line, radius 0.4 (cells 0.46): one
    // component each. A non-finite point anywhere (also first, where the
    // box starts) is a component of its own, and the finite points keep
    // theirs.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const Vec3f bad : {Vec3f{nan, 0, 0}, Vec3f{0, inf, 0}, Vec3f{-inf, nan, 0}}) {
        for (std::size_t row : {0u, 10u, 19u}) {
            std::vector<Vec3f> pts;
            for (int i = 0; i < 20; ++i) pts.push_back({static_cast<float>(i), 0, 0});
            pts[row] = bad;
            const auto comps = voxel_connected_components(pts, all_of(pts), 0.4f);
            labels_of(comps, pts.size());
            EXPECT_EQ(comps.size(), 20u);
        }
    }
    // Finite points in reach of each other stay one component around a
    // non-finite point, which joins none of them.
    std::vector<Vec3f> dense;
    for (int i = 0; i < 30; ++i) dense.push_back({0.01f * static_cast<float>(i), 0, 0});
    dense[0] = {nan, nan, nan};
    dense[15] = {inf, 0, 0};
    const auto comps = voxel_connected_components(dense, all_of(dense), 0.1f);
    const auto label = labels_of(comps, dense.size());
    EXPECT_EQ(comps.size(), 3u);
    for (std::size_t i = 1; i < dense.size(); ++i) {
        if (i != 15) {
            EXPECT_EQ(label[i], label[1]);
        }
    }
    EXPECT_NE(label[0], label[1]);
    EXPECT_NE(label[15], label[1]);
    EXPECT_NE(label[0], label[15]);
}
