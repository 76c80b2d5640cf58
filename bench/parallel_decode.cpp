// Whole-file decoding as the tools load a cloud, on 1, 2, 4 and 8 workers:
// the four bcts tiles merged into one LAZ file, and the four tiles one after
// the other. On 8 idle cores the merged file should decode at least 5 times
// as fast as on one; a busy machine shows less (the load average is printed).
// Usage: bench_parallel_decode [path to TarvikCLI] [runs]

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_data.h"
#include "bench_process.h"
#include "pointcloud/point_cloud.h"
#include "runtime/worker_pool.h"

namespace fs = std::filesystem;

namespace {

using tarvik::bench::load_average;

// Median wall seconds of loading every file once per run; -1 on a failure.
double load_seconds(const std::vector<fs::path>& files, int runs)
{
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (const fs::path& file : files) {
            tarvik::PointCloud cloud;
            tarvik::PointCloudLoadTransform transform;
            std::string error;
            if (!cloud.load(file, UINT64_MAX, transform, error)) {
                std::printf("%s: %s\n", file.string().c_str(), error.c_str());
                return -1.0;
            }
        }
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return tarvik::bench::median(times);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string program = argc > 1 && argv[1][0] != 0 ? argv[1] : TARVIK_CLI_PATH;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const fs::path folder_in = tarvik::bench::shared_data_dir() / "bcts";
    std::vector<fs::path> tiles;
    std::string list;
    for (int k = 1; k <= 4; ++k) {
        tiles.push_back(folder_in / ("bcts_" + std::to_string(k) + ".laz"));
        if (!fs::exists(tiles.back())) {
            std::printf("%s is missing\n", tiles.back().string().c_str());
            return 1;
        }
        list += (list.empty() ? "" : ",") + tiles.back().string();
    }
    const fs::path folder = fs::temp_directory_path() / ("tarvik_bench_decode_" + std::to_string(getpid()));
    fs::create_directories(folder);
    const fs::path merged = folder / "merged.laz";
    if (tarvik::bench::run_process({program, "--tool", "merge", "--input", list, "--output", merged.string()}).code != 0) {
        std::printf("could not merge the tiles\n");
        return 1;
    }
    std::printf("load average %s; %d hardware threads\n", load_average().c_str(), tarvik::hardware_thread_count());
    std::printf("%-8s %14s %9s %14s %9s\n", "workers", "merged s", "speed-up", "four tiles s", "speed-up");
    load_seconds({merged}, 1); // warm the file cache
    double merged_one = 0.0, tiles_one = 0.0;
    for (const int workers : {1, 2, 4, 8}) {
        tarvik::thread_worker_override = workers;
        const double m = load_seconds({merged}, runs);
        const double t = load_seconds(tiles, runs);
        if (m < 0.0 || t < 0.0)
            return 1;
        if (workers == 1) {
            merged_one = m;
            tiles_one = t;
        }
        std::printf("%-8d %14.3f %8.2fx %14.3f %8.2fx\n", workers, m, merged_one / m, t, tiles_one / t);
    }
    std::printf("floor: 5.00x at 8 workers on idle cores (merged file)\n");
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
