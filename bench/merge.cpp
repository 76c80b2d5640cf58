// merge of the four bcts tiles (LAZ) into one LAS file, in this process, on one
// worker and on every worker this process may use, in one run: wall and CPU
// time, the cores the workers kept busy, the speed-up on idle cores that the
// work left on the calling thread allows, points per CPU second, and whether
// both outputs are the same to the byte. The outputs go to a temporary folder.
// Usage: bench_merge [runs per figure, default 2]
// Run it under taskset to choose the workers.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_data.h"
#include "pointcloud/las_header_cache.h"
#include "pointcloud/las_merge.h"
#include "runtime/worker_pool.h"

namespace {

using tarvik::bench::load_average;
using tarvik::bench::cpu_seconds;

namespace fs = std::filesystem;

struct Timed : tarvik::bench::RunCost {
    bool ok = false;
};

// The fastest of `runs` merges on `workers` workers (each figure its own least).
Timed merge_timed(const std::vector<fs::path>& inputs, const fs::path& output, int workers, int runs)
{
    Timed best;
    for (int k = 0; k < runs; ++k) {
        tarvik::thread_worker_override = workers;
        std::string error;
        bool ok = false;
        const auto cost = tarvik::bench::run_cost([&] { ok = tarvik::merge_las_files(inputs, output, error); });
        tarvik::thread_worker_override = 0;
        if (!ok) {
            std::printf("merge failed: %s\n", error.c_str());
            return {};
        }
        tarvik::bench::keep_least(best, cost, k == 0);
        best.ok = true;
    }
    return best;
}

std::string file_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    std::vector<fs::path> inputs;
    for (int k = 1; k <= 4; ++k) {
        inputs.push_back(tarvik::bench::shared_data_dir() / "bcts" / ("bcts_" + std::to_string(k) + ".laz"));
        if (!fs::exists(inputs.back())) {
            std::printf("%s is missing\n", inputs.back().string().c_str());
            return 1;
        }
    }
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path() / ("bench_merge_" + std::to_string(::getpid()));
    fs::create_directories(dir, ec);
    const int workers = tarvik::worker_count();
    std::printf("workers %d, runs per figure %d (the least kept), load average %s\n", workers, runs,
                load_average().c_str());
    const Timed one = merge_timed(inputs, dir / "one.las", 1, runs);
    const Timed all = merge_timed(inputs, dir / "all.las", workers, runs);
    if (one.ok && all.ok) {
        tarvik::LasHeaderInfo header;
        std::string error;
        const double points =
            tarvik::read_las_header_cached(dir / "all.las", header, error) ? static_cast<double>(header.point_count) : 0.0;
        const double serial = std::clamp(all.caller / std::max(one.cpu, 1e-9), 0.0, 1.0);
        const double bound = 1.0 / (serial + (1.0 - serial) / static_cast<double>(workers));
        std::printf("merge of 4 LAZ tiles to LAS, %.0f points | 1 worker %6.3f s, CPU %6.3f s = %.2f M points/CPU-s | "
                    "%d workers %6.3f s, CPU %6.3f s, %4.1f cores busy, calling thread %5.3f s | wall 1/%d %5.2fx, on "
                    "idle cores at most %4.1fx | same file: %s\n",
                    points, one.seconds, one.cpu, 1e-6 * points / std::max(one.cpu, 1e-9), workers, all.seconds,
                    all.cpu, all.cpu / std::max(all.seconds, 1e-9), all.caller, workers,
                    one.seconds / std::max(all.seconds, 1e-9), bound,
                    file_bytes(dir / "one.las") == file_bytes(dir / "all.las") ? "yes" : "NO");
    }
    fs::remove_all(dir, ec);
    std::printf("load average at the end %s\n", load_average().c_str());
    return one.ok && all.ok ? 0 : 1;
}
