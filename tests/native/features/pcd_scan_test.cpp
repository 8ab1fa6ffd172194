// compute_pcd_features does not always run the plain cell-by-cell scan: it
// looks the candidates of balls whose cell range cannot be represented up in
// a finer index, and reads ordinary neighbourhoods from a copy of the rows in
// cell order, found through each row's own cell. Every row's result
// must stay bit for bit what the plain scan gives.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "features/pcd_features.hpp"
#include "common/voxel_hash.hpp"

using namespace features;
using namespace cloudseg;

namespace {

// The plain computation: the scan query of every row, the scatter about the
// row in the query's order, the iterative solver.
void reference(const VoxelHashIndex& index, const PointRows& points, float r, float s, std::vector<float>& values,
               std::vector<float>& vectors) {
    values.assign(3 * points.count, 0.0f);
    vectors.assign(3 * points.count, 0.0f);
    std::vector<uint32_t> rows;
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
    for (std::size_t i = 0; i < points.count; ++i) {
        const float* q = points[i];
        neighbor_inds_radius(index, points, q, r, s, rows);
        float sxx = 0, sxy = 0, sxz = 0, syy = 0, syz = 0, szz = 0;
        for (const uint32_t k : rows) {
            const float dx = points[k][0] - q[0], dy = points[k][1] - q[1], dz = points[k][2] - q[2];
            sxx += dx * dx;
            sxy += dx * dy;
            sxz += dx * dz;
            syy += dy * dy;
            syz += dy * dz;
            szz += dz * dz;
        }
        Eigen::Matrix3f m;
        m << sxx, sxy, sxz, sxy, syy, syz, sxz, syz, szz;
        solver.compute(m, Eigen::ComputeEigenvectors);
        for (int a = 0; a < 3; ++a) {
            values[3 * i + a] = solver.eigenvalues()[a];
            vectors[3 * i + a] = solver.eigenvectors().col(0)[a];
        }
    }
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct Case {
    const char* name;
    float scale;    // coordinates uniform in [0, scale)
    float inv_s;    // the index's inverse cell size
    float radius;
    float voxel_size;
    float offset = 0.0f;  // added to every coordinate
    int rows = 600;       // before the copies
};

class PlainScan : public ::testing::TestWithParam<Case> {};

TEST_P(PlainScan, SameBits) {
    const Case& c = GetParam();
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> data;
    for (int i = 0; i < c.rows; ++i) {
        for (int a = 0; a < 3; ++a) data.push_back(c.offset + u(gen) * c.scale);
    }
    // Exact copies, near copies and a few non-finite rows in among them.
    for (int i = 0; i < 200; ++i) {
        const std::size_t j = 3 * (gen() % static_cast<unsigned>(c.rows));
        const float d = (i % 2) ? 0.0f : c.radius * 0.5f;
        data.insert(data.end(), {data[j] + d, data[j + 1], std::nextafter(data[j + 2], INFINITY)});
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    data.insert(data.end(), {nan, 0.0f, 0.0f, INFINITY, 1.0f, 1.0f, 0.5f, -INFINITY, 0.5f});
    const PointRows points{data.data(), data.size() / 3};
    const VoxelHashIndex index = VoxelHashIndex::build(points, c.inv_s);

    std::vector<float> want_values, want_vectors;
    reference(index, points, c.radius, c.voxel_size, want_values, want_vectors);
    std::vector<float> values(3 * points.count), vectors(3 * points.count);
    compute_pcd_features(index, points, c.radius, c.voxel_size, nullptr, values.data(), vectors.data());
    EXPECT_TRUE(same_bits(values, want_values));
    EXPECT_TRUE(same_bits(vectors, want_vectors));
}

INSTANTIATE_TEST_SUITE_P(
    Clouds, PlainScan,
    ::testing::Values(
        // 1/voxel_size is infinite in float32: every row sits in the saturated cell.
        Case{"infinite_inverse", 1.0f, INFINITY, 0.1f, 1e-40f},
        Case{"infinite_inverse_tiny_radius", 1e-30f, INFINITY, 3e-31f, 1e-40f},
        // Products beyond int64 on every axis.
        Case{"huge_coordinates", 1e20f, 1.0f / 0.01f, 0.02f, 0.01f},
        Case{"huge_coordinates_wide_radius", 1e20f, 100.0f, 1e14f, 0.01f},
        // Radii of 2^63 cells or more: every row is within the radius of every row.
        Case{"radius_beyond_the_cell_range", 1.0f, 10.0f, 1e18f, 0.1f},
        // Rows on both sides of the end of the int64 cell range.
        Case{"rows_at_the_end_of_the_cell_range", 1.5e14f, 1.0f, 2e12f, 1.0f, 9.2233e18f},
        // An index built with another cell size than the query's.
        Case{"mismatched_cell_size", 1e20f, 1e-3f, 0.05f, 1e-30f},
        // Ordinary clouds never take the finer index.
        Case{"ordinary", 1.0f, 10.0f, 0.1f, 0.1f},
        // Several rows per cell: balls within one cell of their own are read
        // from the cell-ordered copy, wider ones take the scan.
        Case{"dense_radius_equals_cell", 1.0f, 4.0f, 0.25f, 0.25f},
        Case{"dense_radius_below_cell", 1.0f, 4.0f, 0.1f, 0.25f},
        Case{"dense_radius_above_cell", 1.0f, 4.0f, 0.4f, 0.25f},
        Case{"dense_negative_coordinates", -2.0f, 2.0f, 0.5f, 0.5f},
        // Many rows in random order, more than one block of them: each block
        // is walked in cell order, reading the copy ahead of use.
        Case{"dense_many_rows", 6.0f, 4.0f, 0.25f, 0.25f, 0.0f, 140000},
        // Query cells that the index, built with another size, does not hold.
        Case{"dense_mismatched_cell_size", 1.0f, 4.0f, 0.3f, 0.3f}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
