// Throughput of Grid Metrics at 20 m with the default metric groups, on one
// worker and on every worker.
// Usage: bench_grid_metrics [file.laz ...]. Without files it reads the four
// bcts tiles from $TARVIK_SHARED_DATA/bcts or ../shared/data/bcts.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "metrics/grid_metrics.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/point_cloud.h"
#include "runtime/worker_pool.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Folders are tried in order and the first one holding at least one tile wins, so tiles from two
// folders never mix. A partial set counts: with only bcts_2 and bcts_3 present, those two are
// returned.
std::vector<fs::path> default_sources()
{
    std::vector<fs::path> folders;
    if (const char* env = std::getenv("TARVIK_SHARED_DATA"))
        folders.emplace_back(fs::path(env) / "bcts");
    folders.emplace_back(fs::path("..") / "shared" / "data" / "bcts");
    folders.emplace_back(fs::path("/work/shared/data/bcts"));
    for (const fs::path& folder : folders) {
        std::vector<fs::path> files;
        for (int i = 1; i <= 4; ++i) {
            const fs::path file = folder / ("bcts_" + std::to_string(i) + ".laz");
            if (fs::exists(file))
                files.push_back(file);
        }
        if (!files.empty())
            return files;
    }
    // Empty when no folder has a tile; main then stops with exit code 1.
    return {};
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<fs::path> sources;
    for (int i = 1; i < argc; ++i)
        sources.emplace_back(argv[i]);
    if (sources.empty())
        sources = default_sources();
    if (sources.empty()) {
        std::fprintf(stderr, "No input files: pass LAS/LAZ files or set TARVIK_SHARED_DATA.\n");
        return 1;
    }
    std::string error;
    tarvik::LasFileInfo info;
    // Only the first file's header is read here, because its minimum corner sets the frame for the
    // whole cloud.
    if (!tarvik::inspect_las_file(sources.front(), info, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    tarvik::PointCloudLoadTransform transform;
    // Whole units keep the shift exact: a minimum of 885100.37 gives -885100, leaving small
    // coordinates that a float holds finely.
    transform.shift_x = -std::floor(info.min_x);
    transform.shift_y = -std::floor(info.min_y);
    tarvik::PointCloud cloud;
    // Loaded once, before the timed loop, so both passes measure the same points and reading stays
    // out of the rate.
    if (!cloud.load_many(sources, UINT64_MAX, transform, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const double n = static_cast<double>(cloud.points.size());

    tarvik::GridMetricsParams params;
    params.grid_size = 20.0f;
    params.use_height_above_ground = false; // the tiles hold elevations
    // Limits this wide keep ordinary elevations from being cut as if they were heights.
    params.minimum_height = -1e6;
    params.maximum_height = 1e6;
    // Must follow the load transform, so that cell edges are tied to source coordinates and not to
    // the shifted frame.
    params.align_origin_x = transform.shift_x * transform.scale;
    params.align_origin_y = transform.shift_y * transform.scale;

    // The list is built before the first override is set. With a default of one worker, the same
    // setting runs twice.
    for (int workers : {1, tarvik::default_worker_count()}) {
        tarvik::thread_worker_override = workers;
        std::vector<std::string> messages;
        const auto start = Clock::now();
        const tarvik::GridMetricsResult result = tarvik::compute_grid_metrics(
            cloud.points, params, nullptr, {}, messages, {}, nullptr, nullptr, false, &transform);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("grid metrics 20 m, %d worker(s): %.0f points, %zu cells, %.3f s, %.2f M points/s\n", workers, n,
                    result.cells.size(), seconds, n / seconds / 1e6);
    }
    // Zero clears the process-wide override left by the last pass.
    tarvik::thread_worker_override = 0;
    return 0;
}
