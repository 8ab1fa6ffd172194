// PCL's region growing on a cloud given as a raw float32 file: normals from a
// radius neighbourhood, then pcl::RegionGrowing (one thread) with a k-nearest
// neighbourhood over the points whose normal is defined. The normals come
// from pcl::NormalEstimation on one thread, or with the last argument "omp"
// from pcl::NormalEstimationOMP on every core (its default thread count);
// everything else is the same.
//
// usage: pcl_region_growing points.f32 normal_radius k smoothness_deg curvature min_cluster runs [omp]
// prints one line per run: normals_s=... growing_s=... total_s=... clusters=... assigned=... threads=...
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include <pcl/features/normal_3d.h>
#include <pcl/features/normal_3d_omp.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <pcl/search/kdtree.h>
#include <pcl/segmentation/region_growing.h>

#include <omp.h>

#include "io.hpp"

template <class Estimator>
void estimate_normals(Estimator& ne, const pcl::PointCloud<pcl::PointXYZ>::Ptr& cloud,
                      const pcl::search::KdTree<pcl::PointXYZ>::Ptr& tree, double radius,
                      pcl::PointCloud<pcl::Normal>& normals) {
    ne.setInputCloud(cloud);
    ne.setSearchMethod(tree);
    ne.setRadiusSearch(radius);
    ne.compute(normals);
}

int main(int argc, char** argv) {
    const bool omp = argc == 9 && std::strcmp(argv[8], "omp") == 0;
    if (argc != 8 && !omp) {
        std::fprintf(stderr, "usage: %s points.f32 normal_radius k smoothness_deg curvature min_cluster runs [omp]\n",
                     argv[0]);
        return 2;
    }
    try {
        const std::vector<float> raw = read_raw<float>(argv[1], 3);
        const double normal_radius = std::atof(argv[2]);
        const int k = std::atoi(argv[3]);
        const double smoothness_deg = std::atof(argv[4]);
        const double curvature = std::atof(argv[5]);
        const int min_cluster = std::atoi(argv[6]);
        const int runs = std::atoi(argv[7]);
        const std::size_t n = raw.size() / 3;
        using clock = std::chrono::steady_clock;
        for (int r = 0; r < runs; ++r) {
            const auto t0 = clock::now();
            pcl::PointCloud<pcl::PointXYZ>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZ>);
            cloud->resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                (*cloud)[i].x = raw[3 * i];
                (*cloud)[i].y = raw[3 * i + 1];
                (*cloud)[i].z = raw[3 * i + 2];
            }
            pcl::search::KdTree<pcl::PointXYZ>::Ptr tree(new pcl::search::KdTree<pcl::PointXYZ>);
            tree->setInputCloud(cloud);
            pcl::PointCloud<pcl::Normal>::Ptr normals(new pcl::PointCloud<pcl::Normal>);
            unsigned threads = 1;
            if (omp) {
                pcl::NormalEstimationOMP<pcl::PointXYZ, pcl::Normal> ne;  // 0 threads (default): every core
                estimate_normals(ne, cloud, tree, normal_radius, *normals);
                threads = static_cast<unsigned>(omp_get_num_procs());
            } else {
                pcl::NormalEstimation<pcl::PointXYZ, pcl::Normal> ne;
                estimate_normals(ne, cloud, tree, normal_radius, *normals);
            }
            // Points whose ball held fewer than three points get NaN normals;
            // they would pass every smoothness test and join unrelated
            // surfaces, so they are left out of the growth, as usual with PCL.
            pcl::IndicesPtr valid(new pcl::Indices);
            valid->reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                const pcl::Normal& nr = (*normals)[i];
                if (std::isfinite(nr.normal_x) && std::isfinite(nr.normal_y) && std::isfinite(nr.normal_z) &&
                    std::isfinite(nr.curvature)) {
                    valid->push_back(static_cast<int>(i));
                }
            }
            const auto t1 = clock::now();

            pcl::RegionGrowing<pcl::PointXYZ, pcl::Normal> rg;
            rg.setMinClusterSize(min_cluster);
            rg.setMaxClusterSize(static_cast<int>(n) + 1);
            rg.setSearchMethod(tree);
            rg.setNumberOfNeighbours(k);
            rg.setInputCloud(cloud);
            rg.setIndices(valid);
            rg.setInputNormals(normals);
            rg.setSmoothnessThreshold(static_cast<float>(smoothness_deg / 180.0 * M_PI));
            rg.setCurvatureThreshold(static_cast<float>(curvature));
            std::vector<pcl::PointIndices> clusters;
            rg.extract(clusters);
            const auto t2 = clock::now();
            std::size_t assigned = 0;
            for (const auto& c : clusters) assigned += c.indices.size();
            std::printf("normals_s=%.6f growing_s=%.6f total_s=%.6f clusters=%zu assigned=%zu threads=%u\n",
                        std::chrono::duration<double>(t1 - t0).count(),
                        std::chrono::duration<double>(t2 - t1).count(),
                        std::chrono::duration<double>(t2 - t0).count(), clusters.size(), assigned, threads);
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pcl_region_growing: %s\n", e.what());
        return 1;
    }
    return 0;
}
