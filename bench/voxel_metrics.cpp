// Voxel metric throughput: occupied voxels per second at 1 m over the bcts
// sample tiles, for the accumulation pass alone, with PCA, and through the
// accumulator cache and the CSV. Prints numbers only; asserts nothing.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_data.h"
#include "metrics/voxel_accumulation.h"
#include "metrics/voxel_cache.h"
#include "metrics/voxel_csv.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/point_cloud.h"

namespace fs = std::filesystem;
using namespace tarvik;
using tarvik::bench::shared_data_dir;

namespace {

// Reads the steady clock, so a change of system time during a run cannot distort an interval.
double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// Every tile is decoded into memory before the first measurement, so reading LAZ stays out of all
// the figures. Absent tiles end the run with 0, since there is nothing to measure, while a tile
// that is present but unreadable ends it with 1.
int main()
{
    const fs::path dir = shared_data_dir() / "bcts";
    std::vector<fs::path> tiles;
    for (int i = 1; i <= 4; ++i) {
        const fs::path path = dir / ("bcts_" + std::to_string(i) + ".laz");
        // A partial set is accepted: the run goes on with whichever tiles exist, and the printed
        // tile count tells how many that was.
        if (fs::exists(path))
            tiles.push_back(path);
    }
    if (tiles.empty()) {
        std::printf("bcts tiles not found under %s; nothing to measure\n", dir.string().c_str());
        return 0;
    }
    std::string error;
    LasFileInfo info;
    if (!inspect_las_file(tiles.front(), info, error)) {
        std::printf("cannot read %s: %s\n", tiles.front().string().c_str(), error.c_str());
        return 1;
    }
    // One local frame for every tile, so the tiles share one voxel grid.
    PointCloudLoadTransform transform;
    // The shift comes from the first tile alone and is a whole number: a min_x of 1234.7 gives
    // -1234.
    transform.shift_x = -std::floor(info.min_x);
    transform.shift_y = -std::floor(info.min_y);
    std::vector<std::vector<Point>> clouds;
    for (const fs::path& path : tiles) {
        PointCloud cloud;
        if (!cloud.load(path, UINT64_MAX, transform, error)) {
            std::printf("cannot load %s: %s\n", path.string().c_str(), error.c_str());
            return 1;
        }
        // The cloud is dropped at the end of this pass, so its points are moved out rather than
        // copied.
        clouds.push_back(std::move(cloud.points));
    }

    // The process id keeps runs going on at the same time out of each other's folder.
    const fs::path scratch = fs::temp_directory_path() / ("tarvik_bench_voxels_" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    struct Variant {
        const char* name;
        const char* settings;
    };
    const Variant variants[] = {
        {"base metrics", R"j({"xy":1,"z":1})j"},
        {"with PCA", R"j({"xy":1,"z":1,"pca":true})j"},
        {"with percentiles", R"j({"xy":1,"z":1,"groups":["Elevation percentiles"]})j"},
    };
    for (const Variant& variant : variants) {
        const VoxelMetricSettings settings = parse_voxel_metric_settings(variant.settings);
        std::uint64_t points = 0;
        std::uint64_t voxels = 0;
        // Seconds add up over the tiles, so each rate is total voxels over total time, not a mean
        // of tile rates: 100 voxels in 1 s and 100 in 4 s give 40 per second, not 62.5.
        double accumulate = 0.0;
        double cache = 0.0;
        double csv = 0.0;
        for (std::size_t t = 0; t < clouds.size(); ++t) {
            auto start = std::chrono::steady_clock::now();
            const VoxelAccumulatorMap map = compute_voxel_metrics(clouds[t], transform, settings);
            accumulate += seconds_since(start);
            points += clouds[t].size();
            // Each tile has its own map, so a voxel that holds points of two tiles counts once in
            // each.
            voxels += map.size();
            // The clock restarts before each stage, which keeps the stages apart and the counting
            // above out of them.
            start = std::chrono::steady_clock::now();
            if (!write_voxel_accumulator_cache(scratch / ("tile" + std::to_string(t) + ".vxc"), map, error))
                std::printf("cache write failed: %s\n", error.c_str());
            cache += seconds_since(start);
            start = std::chrono::steady_clock::now();
            write_voxel_metrics_csv(scratch / ("tile" + std::to_string(t) + ".csv"), map, settings);
            csv += seconds_since(start);
        }
        std::printf("%-18s %zu tiles, %llu points, %llu voxels at 1 m: accumulate %.0f voxels/s (%.0f points/s), "
                    "cache write %.0f voxels/s, CSV %.0f voxels/s\n",
                    variant.name, clouds.size(), static_cast<unsigned long long>(points),
                    static_cast<unsigned long long>(voxels), voxels / accumulate, points / accumulate,
                    voxels / cache, voxels / csv);
    }
    // With an error code the cleanup does not throw on a file system error, so a finished run
    // still returns 0.
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return 0;
}
