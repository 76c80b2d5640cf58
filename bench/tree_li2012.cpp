// Throughput of the Li et al. 2012 point segmentation with default settings:
// on MixedConifer (height-normalised) and on each bcts tile (heights from a
// 1 m DTM of the tile's ground returns, which is built outside the timing).
// A second run per cloud uses the 0.5 m optimisation voxel.
// Usage: bench_tree_li2012 [folder holding MixedConifer.laz and bcts/]

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "canopy/tree_li2012.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/point_cloud.h"
#include "terrain/dtm_interpolation.h"

namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path default_folder()
{
    if (const char* shared = std::getenv("TARVIK_SHARED_DATA")) return shared;
    return std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "shared" / "data";
}

bool load(const std::filesystem::path& path, tarvik::PointCloud& cloud)
{
    std::string error;
    tarvik::LasFileInfo info;
    if (!tarvik::inspect_las_file(path, info, error)) {
        std::fprintf(stderr, "%s: %s\n", path.string().c_str(), error.c_str());
        return false;
    }
    tarvik::PointCloudLoadTransform transform;
    transform.shift_x = -std::floor(info.min_x);
    transform.shift_y = -std::floor(info.min_y);
    if (!cloud.load(path, UINT64_MAX, transform, error)) {
        std::fprintf(stderr, "%s: %s\n", path.string().c_str(), error.c_str());
        return false;
    }
    return true;
}

void measure(const std::string& label, const tarvik::PointCloud& cloud, bool normalised)
{
    tarvik::DTMGrid dtm;
    if (!normalised) {
        std::vector<std::uint8_t> ground(cloud.points.size());
        for (std::size_t i = 0; i < ground.size(); ++i) ground[i] = cloud.points[i].classification == 2;
        tarvik::DTMParams params;
        params.resolution = 1.0f;
        dtm = tarvik::build_dtm(cloud.points, ground, params, {});
        if (!dtm.usable()) {
            std::fprintf(stderr, "%s: no terrain could be built\n", label.c_str());
            return;
        }
    }
    const std::vector<tarvik::LiPoint> input = tarvik::li2012_points(cloud.points, dtm, normalised);
    std::vector<std::uint8_t> classes;
    classes.reserve(cloud.points.size());
    for (const tarvik::Point& p : cloud.points) classes.push_back(p.classification);

    for (const float voxel : {0.0f, 0.5f}) {
        tarvik::TreeSegParams params = tarvik::tree_seg_params_from(tarvik::Li2012Params{});
        params.optimization_voxel = voxel;
        const auto start = Clock::now();
        const std::vector<std::uint32_t> labels = tarvik::segment_trees_li2012(params, input, &classes, {});
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::set<std::uint32_t> trees(labels.begin(), labels.end());
        trees.erase(0);
        std::printf("%-14s voxel %.1f m  %9zu points  %6zu trees  %7.3f s  %12.0f points/s\n", label.c_str(),
                    static_cast<double>(voxel), input.size(), trees.size(), seconds,
                    static_cast<double>(input.size()) / std::max(seconds, 1e-9));
    }
}

} // namespace

int main(int argc, char** argv)
{
    const std::filesystem::path folder = argc > 1 ? std::filesystem::path(argv[1]) : default_folder();
    tarvik::PointCloud mixed;
    if (load(folder / "MixedConifer.laz", mixed)) measure("MixedConifer", mixed, true);
    for (int k = 1; k <= 4; ++k) {
        tarvik::PointCloud tile;
        const std::string name = "bcts_" + std::to_string(k);
        if (load(folder / "bcts" / (name + ".laz"), tile)) measure(name, tile, false);
    }
    return 0;
}
