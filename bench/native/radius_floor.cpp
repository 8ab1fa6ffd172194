// The floor under a labelled-region merge: one KD-tree build over all points
// plus one radius search (sorted results, squared bound r*r) around every
// labelled point, with the project's own KD-tree type and parameters.
//
// usage: radius_floor points.f32 labels.i32 radius runs
// prints one line per run: build_s=... search_s=... neighbours=...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common/kdtree.hpp"
#include "common/point_cloud.hpp"
#include "io.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s points.f32 labels.i32 radius runs\n", argv[0]);
        return 2;
    }
    try {
        const std::vector<float> raw = read_raw<float>(argv[1], 3);
        const std::vector<int32_t> labels = read_raw<int32_t>(argv[2], 1);
        const float radius = std::strtof(argv[3], nullptr);
        const int runs = std::atoi(argv[4]);
        const std::size_t n = raw.size() / 3;
        if (labels.size() != n) throw std::runtime_error("labels and points differ in length");
        const float bound = radius * radius;
        using clock = std::chrono::steady_clock;
        for (int r = 0; r < runs; ++r) {
            const auto t0 = clock::now();
            cloudseg::PointCloud cloud;
            cloudseg::copy_rows(raw.data(), n, cloud.points);
            auto tree = cloudseg::make_kdtree(cloud);
            const auto t1 = clock::now();
            cloudseg::Neighbors found;
            std::size_t total = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (labels[i] < 0) continue;
                cloudseg::radius_search(*tree, cloud.points[i].data(), bound, 0.0f, true, found);
                total += found.size();
            }
            const auto t2 = clock::now();
            std::printf("build_s=%.6f search_s=%.6f neighbours=%zu\n",
                        std::chrono::duration<double>(t1 - t0).count(),
                        std::chrono::duration<double>(t2 - t1).count(), total);
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "radius_floor: %s\n", e.what());
        return 1;
    }
    return 0;
}
