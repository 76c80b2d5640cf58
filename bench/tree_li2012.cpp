// Throughput of the Li et al. 2012 point segmentation with default settings,
// on one worker and on every worker this process may use, in one run: on
// MixedConifer (height-normalised), on each bcts tile, on bcts_1 and 2
// together and on the four tiles together (heights from a 1 m DTM of the
// cloud's ground returns, built outside the timing). It prints the time and
// CPU time per point of each cloud, the speed-up of the workers and whether
// both runs gave the same labels, and at the end how the time per point of
// the merged tiles compares with the tiles one by one (1.0 is flat). A second
// run per cloud uses the 0.5 m optimisation voxel. On a busy machine the
// workers get fewer cores than asked for: the cores they kept busy are
// printed, and the speed-up that the share of the work left on the calling
// thread allows on idle cores.
// Usage: bench_tree_li2012 [folder holding MixedConifer.laz and bcts/]
// Run it under taskset to choose the workers; the load average is printed.

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "bench_data.h"
#include "bench_points.h"
#include "canopy/tree_li2012.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/point_cloud.h"
#include "runtime/worker_pool.h"
#include "terrain/dtm_interpolation.h"

namespace {

using tarvik::bench::load_average;
using tarvik::bench::load_points_in_one_frame;

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Timed {
    std::vector<std::uint32_t> labels;
    double seconds = 0.0;
    double cpu_seconds = 0.0;    // of the whole process, every thread
    double caller_seconds = 0.0; // CPU of the calling thread: the part no worker shares
};

double thread_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double process_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

Timed segment(const std::vector<tarvik::LiPoint>& input, const std::vector<std::uint8_t>& classes, float voxel,
              int workers)
{
    tarvik::TreeSegParams params = tarvik::tree_seg_params_from(tarvik::Li2012Params{});
    params.optimization_voxel = voxel;
    tarvik::Li2012Layout layout;
    layout.workers = workers;
    Timed out;
    const auto start = Clock::now();
    const double cpu_start = process_cpu_seconds();
    const double caller_start = thread_cpu_seconds();
    out.labels = tarvik::segment_trees_li2012_with_layout(params, input, &classes, {}, layout);
    out.caller_seconds = thread_cpu_seconds() - caller_start;
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.cpu_seconds = process_cpu_seconds() - cpu_start;
    return out;
}

// Microseconds per point on one worker (wall and CPU) and on all, for the
// growth line.
struct PerPoint {
    double one = 0.0;
    double one_cpu = 0.0;
    double all = 0.0;
};

// The speed-up the workers allow on idle cores when `serial` of the one-worker
// CPU time stays on the calling thread.
double amdahl(double serial, int workers)
{
    serial = std::clamp(serial, 0.0, 1.0);
    return 1.0 / (serial + (1.0 - serial) / static_cast<double>(std::max(workers, 1)));
}

PerPoint measure(const std::string& label, const std::vector<tarvik::Point>& points, bool normalised, int workers)
{
    tarvik::DTMGrid dtm;
    if (!normalised) {
        std::vector<std::uint8_t> ground(points.size());
        for (std::size_t i = 0; i < ground.size(); ++i) ground[i] = points[i].classification == 2;
        tarvik::DTMParams params;
        params.resolution = 1.0f;
        dtm = tarvik::build_dtm(points, ground, params, {});
        if (!dtm.usable()) {
            std::fprintf(stderr, "%s: no terrain could be built\n", label.c_str());
            return {};
        }
    }
    const std::vector<tarvik::LiPoint> input = tarvik::li2012_points(points, dtm, normalised);
    std::vector<std::uint8_t> classes;
    classes.reserve(points.size());
    for (const tarvik::Point& p : points) classes.push_back(p.classification);

    PerPoint per_point;
    for (const float voxel : {0.0f, 0.5f}) {
        const Timed one = segment(input, classes, voxel, 1);
        const Timed all = segment(input, classes, voxel, workers);
        std::set<std::uint32_t> trees(all.labels.begin(), all.labels.end());
        trees.erase(0);
        const double n = static_cast<double>(input.size());
        std::printf("%-16s voxel %.1f m %8zu points %5zu trees | 1 worker %6.3f s, %5.2f us/point, CPU %5.2f us/point | "
                    "%d workers %6.3f s, %5.2f us/point, %4.1f cores busy | speed-up %5.2fx, on idle cores at most "
                    "%4.1fx | same labels: %s\n",
                    label.c_str(), static_cast<double>(voxel), input.size(), trees.size(), one.seconds,
                    1e6 * one.seconds / n, 1e6 * one.cpu_seconds / n, workers, all.seconds, 1e6 * all.seconds / n,
                    all.cpu_seconds / std::max(all.seconds, 1e-9), one.seconds / std::max(all.seconds, 1e-9),
                    amdahl(all.caller_seconds / std::max(one.cpu_seconds, 1e-9), workers),
                    one.labels == all.labels ? "yes" : "NO");
        if (voxel == 0.0f) per_point = {1e6 * one.seconds / n, 1e6 * one.cpu_seconds / n, 1e6 * all.seconds / n};
    }
    return per_point;
}

} // namespace

int main(int argc, char** argv)
{
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : tarvik::bench::shared_data_dir();
    const int workers = tarvik::worker_count();
    std::printf("workers %d, load average %s\n", workers, load_average().c_str());
    std::vector<tarvik::Point> mixed;
    if (load_points_in_one_frame({folder / "MixedConifer.laz"}, mixed)) measure("MixedConifer", mixed, true, workers);

    const fs::path bcts = folder / "bcts";
    const auto tiles = [&](int count) {
        std::vector<fs::path> paths;
        for (int k = 1; k <= count; ++k) paths.push_back(bcts / ("bcts_" + std::to_string(k) + ".laz"));
        return paths;
    };
    // Each tile alone, then tiles together: the four tiles merged hold the
    // same points as the four alone, so their time against the sum of the
    // tiles' times shows how the time grows with the size of the cloud.
    double tiles_one = 0.0, tiles_one_cpu = 0.0, tiles_all = 0.0;
    int tiles_measured = 0;
    for (int k = 1; k <= 4; ++k) {
        std::vector<tarvik::Point> points;
        if (!load_points_in_one_frame({bcts / ("bcts_" + std::to_string(k) + ".laz")}, points)) continue;
        const PerPoint p = measure("bcts_" + std::to_string(k), points, false, workers);
        tiles_one += p.one * static_cast<double>(points.size());
        tiles_one_cpu += p.one_cpu * static_cast<double>(points.size());
        tiles_all += p.all * static_cast<double>(points.size());
        ++tiles_measured;
    }
    PerPoint merged;
    std::size_t merged_points = 0;
    for (const int count : {2, 4}) {
        std::vector<tarvik::Point> points;
        if (!load_points_in_one_frame(tiles(count), points)) continue;
        const PerPoint p = measure(count == 2 ? "bcts_1+2" : "bcts_1..4 merged", points, false, workers);
        if (count == 4) {
            merged = p;
            merged_points = points.size();
        }
    }
    if (tiles_measured == 4 && merged.one > 0.0) {
        const double n = static_cast<double>(merged_points);
        std::printf("time per point, four tiles merged / the four tiles one by one: %.2f on 1 worker (CPU time %.2f), "
                    "%.2f on %d workers (flat 1.0; n log n from a tile to four about 1.1)\n",
                    merged.one * n / tiles_one, merged.one_cpu * n / tiles_one_cpu, merged.all * n / tiles_all,
                    workers);
    }
    std::printf("load average at the end %s\n", load_average().c_str());
    return 0;
}
