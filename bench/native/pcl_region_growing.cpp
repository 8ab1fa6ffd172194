// PCL's region growing on a cloud given as a raw float32 file, on one thread:
// normals from a radius neighbourhood (pcl::NormalEstimation, not the OpenMP
// variant), then pcl::RegionGrowing with a k-nearest neighbourhood over the
// points whose normal is defined.
//
// usage: pcl_region_growing points.f32 normal_radius k smoothness_deg curvature min_cluster runs
// prints one line per run: normals_s=... growing_s=... total_s=... clusters=... assigned=...
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include <pcl/features/normal_3d.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <pcl/search/kdtree.h>
#include <pcl/segmentation/region_growing.h>

#include "io.hpp"

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s points.f32 normal_radius k smoothness_deg curvature min_cluster runs\n",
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
            pcl::NormalEstimation<pcl::PointXYZ, pcl::Normal> ne;
            ne.setInputCloud(cloud);
            ne.setSearchMethod(tree);
            ne.setRadiusSearch(normal_radius);
            ne.compute(*normals);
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
            std::printf("normals_s=%.6f growing_s=%.6f total_s=%.6f clusters=%zu assigned=%zu\n",
                        std::chrono::duration<double>(t1 - t0).count(),
                        std::chrono::duration<double>(t2 - t1).count(),
                        std::chrono::duration<double>(t2 - t0).count(), clusters.size(), assigned);
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pcl_region_growing: %s\n", e.what());
        return 1;
    }
    return 0;
}
