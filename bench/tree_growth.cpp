// How the tree-detection methods grow with the cloud and use the cores, in one
// run: li2012, silva2016, dalponte2016 and ams3d with their console defaults on
// heights above a 1 m DTM of the ground returns (built outside the timing).
//
// Two families of clouds:
//  - the bcts tiles as they come: bcts_1 (0.53 M points), bcts_1+2 (1.36 M)
//    and the four tiles merged (2.83 M). The tiles differ in density (bcts_1 is
//    the sparse one), so their time per point mixes size and density;
//  - bcts_1 copied side by side 1, 3 and 5 times (0.53, 1.59 and 2.66 M points),
//    60 m apart so the copies never meet: the same stand at every size, so the
//    time per point shows the size alone (flat = linear).
// For every cloud and method it prints CPU seconds per point on one worker and
// on every worker this process may use, the wall-time ratio of the two, the
// cores the workers kept busy, the speed-up on idle cores that the share of the
// work left on the calling thread allows, and whether both runs gave every
// point the same tree. At the end, per family, the
// exponent k of a least-squares fit time = a * points^k of the one-worker CPU
// time (1.0 = linear; n log n over this range is about 1.05).
//
// For silva2016 and dalponte2016 it then runs the whole console tool on
// bcts_2 as it comes (decoding the LAZ, the CHM, the method, the labelled LAZ
// copy) in this process on one worker and on every worker, with the same
// figures and whether both copies are the same to the byte.
//
// On a busy machine the workers get fewer cores than asked for; the CPU times
// and ratios of one run stay comparable, the wall times do not.
// Usage: bench_tree_growth [folder holding bcts/] [methods, comma-separated] [runs per figure, default 2]
// Run it under taskset to choose the workers.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_data.h"
#include "bench_points.h"
#include "canopy/chm_engine.h"
#include "canopy/tree_ams3d.h"
#include "canopy/tree_dalponte2016.h"
#include "canopy/tree_li2012.h"
#include "canopy/tree_silva2016.h"
#include "cli/trees_tool.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/point_cloud.h"
#include "runtime/worker_pool.h"
#include "terrain/dtm_interpolation.h"

namespace {

using tarvik::bench::load_average;
using tarvik::bench::cpu_seconds;
using tarvik::bench::load_points_in_one_frame;

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The cloud with z replaced by the height above a 1 m DTM of its ground
// returns; points where the DTM has no value are dropped.
std::vector<tarvik::Point> normalised(const std::vector<tarvik::Point>& points)
{
    std::vector<std::uint8_t> ground(points.size());
    for (std::size_t i = 0; i < ground.size(); ++i) ground[i] = points[i].classification == 2;
    tarvik::DTMParams params;
    params.resolution = 1.0f;
    const tarvik::DTMGrid dtm = tarvik::build_dtm(points, ground, params, {});
    std::vector<tarvik::Point> out;
    if (!dtm.usable()) return out;
    const std::vector<tarvik::LiPoint> heights = tarvik::li2012_points(points, dtm, false);
    out.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!(heights[i].height > -1000.0f)) continue;
        tarvik::Point p = points[i];
        p.z = heights[i].height;
        out.push_back(p);
    }
    return out;
}

// `copies` of the cloud side by side along x, `gap` metres apart.
std::vector<tarvik::Point> side_by_side(const std::vector<tarvik::Point>& points, int copies, double gap)
{
    float min_x = points.front().x, max_x = min_x;
    for (const tarvik::Point& p : points) {
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
    }
    const double step = std::ceil(static_cast<double>(max_x - min_x) + gap);
    std::vector<tarvik::Point> out;
    out.reserve(points.size() * static_cast<std::size_t>(copies));
    for (int k = 0; k < copies; ++k)
        for (tarvik::Point p : points) {
            p.x = static_cast<float>(static_cast<double>(p.x) + step * k);
            out.push_back(p);
        }
    return out;
}

// One method: the tree label of every point of a run on normalised points.
using Labels = std::vector<std::uint32_t>;
using Method = std::function<Labels(const std::vector<tarvik::Point>&)>;

Labels as_labels(const std::vector<std::int32_t>& labels)
{
    Labels out(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) out[i] = labels[i] > 0 ? static_cast<std::uint32_t>(labels[i]) : 0;
    return out;
}

std::size_t distinct_trees(const Labels& labels)
{
    std::uint32_t top = 0;
    for (const std::uint32_t label : labels) top = std::max(top, label);
    std::vector<std::uint8_t> seen(static_cast<std::size_t>(top) + 1, 0);
    for (const std::uint32_t label : labels) seen[label] = 1;
    std::size_t count = 0;
    for (std::size_t t = 1; t < seen.size(); ++t) count += seen[t];
    return count;
}

tarvik::HeightGrid tool_chm(const std::vector<tarvik::Point>& points, const tarvik::TreeCliOptions& options)
{
    tarvik::ChmParams params;
    params.method = 1;
    params.method_id = "p2r-subcircle";
    params.resolution = options.chm_resolution;
    params.subcircle_radius = options.chm_subcircle;
    return tarvik::run_chm(points, true, params, {});
}

Method method_named(const std::string& name)
{
    static const tarvik::TreeCliOptions defaults;
    if (name == "li2012")
        return [](const std::vector<tarvik::Point>& points) {
            std::vector<tarvik::LiPoint> input(points.size());
            std::vector<std::uint8_t> classes(points.size());
            for (std::size_t i = 0; i < points.size(); ++i) {
                input[i] = {points[i].x, points[i].y, points[i].z};
                classes[i] = points[i].classification;
            }
            return tarvik::segment_trees_li2012(tarvik::tree_seg_params_from(defaults.li2012), input, &classes, {});
        };
    if (name == "silva2016")
        return [](const std::vector<tarvik::Point>& points) {
            const tarvik::HeightGrid chm = tool_chm(points, defaults);
            return as_labels(
                tarvik::segment_trees_silva2016(points, chm, tarvik::DTMGrid{}, true, defaults.silva2016, {}).labels);
        };
    if (name == "dalponte2016")
        return [](const std::vector<tarvik::Point>& points) {
            const tarvik::HeightGrid chm = tool_chm(points, defaults);
            return as_labels(
                tarvik::segment_trees_dalponte2016(points, chm, tarvik::DTMGrid{}, true, defaults.dalponte2016, {})
                    .labels);
        };
    if (name == "ams3d")
        return [](const std::vector<tarvik::Point>& points) {
            return as_labels(tarvik::segment_trees_ams3d(points, tarvik::DTMGrid{}, true, defaults.ams3d, {}).labels);
        };
    return {};
}

struct Timed : tarvik::bench::RunCost {
    Labels labels;
};

// The fastest of `repeats` runs (each figure its own least); the labels are
// the first run's.
Timed timed(const Method& method, const std::vector<tarvik::Point>& points, int workers, int repeats)
{
    tarvik::thread_worker_override = workers;
    Timed best;
    for (int k = 0; k < repeats; ++k) {
        Labels labels;
        const auto cost = tarvik::bench::run_cost([&] { labels = method(points); });
        tarvik::bench::keep_least(best, cost, k == 0);
        if (k == 0)
            best.labels = std::move(labels);
    }
    tarvik::thread_worker_override = 0;
    return best;
}

struct Cloud {
    std::string name;
    std::vector<tarvik::Point> points;
};

// Least-squares slope of log(cpu) against log(points).
double growth_exponent(const std::vector<std::pair<double, double>>& samples)
{
    if (samples.size() < 2) return 0.0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& [n, t] : samples) {
        const double x = std::log(n), y = std::log(std::max(t, 1e-9));
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double m = static_cast<double>(samples.size());
    return (m * sxy - sx * sy) / std::max(m * sxx - sx * sx, 1e-12);
}

} // namespace

int main(int argc, char** argv)
{
    // Idle OpenMP threads sleep instead of spinning, so CPU time is work.
    setenv("OMP_WAIT_POLICY", "PASSIVE", 0);
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : tarvik::bench::shared_data_dir();
    std::vector<std::string> methods = {"li2012", "silva2016", "dalponte2016", "ams3d"};
    if (argc > 2) {
        methods.clear();
        std::stringstream list(argv[2]);
        for (std::string word; std::getline(list, word, ',');)
            if (!word.empty()) methods.push_back(word);
    }
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
    const int workers = tarvik::worker_count();
    std::printf("workers %d, runs per figure %d (the least kept), load average %s\n", workers, repeats,
                load_average().c_str());

    const fs::path bcts = folder / "bcts";
    std::vector<std::vector<Cloud>> families(2);
    for (const int count : {1, 2, 4}) {
        std::vector<fs::path> paths;
        for (int k = 1; k <= count; ++k) paths.push_back(bcts / ("bcts_" + std::to_string(k) + ".laz"));
        std::vector<tarvik::Point> points;
        if (!load_points_in_one_frame(paths, points)) return 1;
        Cloud cloud{count == 1 ? "bcts_1" : count == 2 ? "bcts_1+2" : "bcts_1..4", normalised(points)};
        if (cloud.points.empty()) {
            std::fprintf(stderr, "%s: no terrain could be built\n", cloud.name.c_str());
            return 1;
        }
        if (count == 1)
            for (const int copies : {1, 3, 5})
                families[1].push_back({"bcts_1 x" + std::to_string(copies), side_by_side(cloud.points, copies, 60.0)});
        families[0].push_back(std::move(cloud));
    }

    for (const std::string& name : methods) {
        const Method method = method_named(name);
        if (!method) {
            std::fprintf(stderr, "unknown method %s\n", name.c_str());
            return 1;
        }
        for (const std::vector<Cloud>& family : families) {
            std::vector<std::pair<double, double>> one_cpu, all_cpu;
            for (const Cloud& cloud : family) {
                const Timed one = timed(method, cloud.points, 1, repeats);
                const Timed all = timed(method, cloud.points, workers, repeats);
                const double n = static_cast<double>(cloud.points.size());
                const double serial = std::clamp(all.caller / std::max(one.cpu, 1e-9), 0.0, 1.0);
                const double bound = 1.0 / (serial + (1.0 - serial) / static_cast<double>(workers));
                std::printf("%-12s %-10s %8zu points %5zu trees | 1 worker CPU %7.3f s = %5.2f us/point | %d workers "
                            "CPU %7.3f s = %5.2f us/point, wall %6.3f s, %4.1f cores busy | wall 1/%d %5.2fx, on idle "
                            "cores at most %4.1fx | same trees: %s\n",
                            name.c_str(), cloud.name.c_str(), cloud.points.size(), distinct_trees(all.labels), one.cpu,
                            1e6 * one.cpu / n, workers, all.cpu, 1e6 * all.cpu / n, all.seconds,
                            all.cpu / std::max(all.seconds, 1e-9), workers,
                            one.seconds / std::max(all.seconds, 1e-9), bound, one.labels == all.labels ? "yes" : "NO");
                std::fflush(stdout);
                one_cpu.emplace_back(n, one.cpu);
                all_cpu.emplace_back(n, all.cpu);
            }
            std::printf("%-12s %-10s growth of CPU time: points^%.2f on 1 worker, points^%.2f on %d workers\n",
                        name.c_str(), family.front().name.c_str(), growth_exponent(one_cpu),
                        growth_exponent(all_cpu), workers);
            std::fflush(stdout);
        }
    }
    // The whole tool, where its reading and writing of LAZ count too.
    const fs::path scratch = fs::temp_directory_path() / ("bench_tree_growth_" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    for (const std::string& name : methods) {
        if (name != "silva2016" && name != "dalponte2016") continue;
        tarvik::TreeCliOptions options;
        options.method = name;
        options.input = bcts / "bcts_2.laz";
        const auto tool_run = [&](int run_workers, const fs::path& output) {
            tarvik::thread_worker_override = run_workers;
            options.output = output;
            tarvik::bench::RunCost best;
            for (int k = 0; k < repeats; ++k) {
                int code = 1;
                const auto cost = tarvik::bench::run_cost([&] { code = tarvik::run_tree_cli(options); });
                if (code != 0) std::fprintf(stderr, "the trees tool failed on %s\n", options.input.string().c_str());
                tarvik::bench::keep_least(best, cost, k == 0);
            }
            tarvik::thread_worker_override = 0;
            return best;
        };
        const tarvik::bench::RunCost one = tool_run(1, scratch / "one.laz");
        const tarvik::bench::RunCost all = tool_run(workers, scratch / "all.laz");
        const auto bytes = [](const fs::path& path) {
            std::ifstream in(path, std::ios::binary);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
        const std::string copy_one = bytes(scratch / "one.laz");
        const double serial = std::clamp(all.caller / std::max(one.cpu, 1e-9), 0.0, 1.0);
        const double bound = 1.0 / (serial + (1.0 - serial) / static_cast<double>(workers));
        std::printf("%-12s trees tool on bcts_2.laz | 1 worker CPU %7.3f s, wall %6.3f s | %d workers CPU %7.3f s, "
                    "wall %6.3f s, calling thread %6.3f s, %4.1f cores busy | on idle cores at most %4.1fx | same "
                    "copy: %s\n",
                    name.c_str(), one.cpu, one.seconds, workers, all.cpu, all.seconds, all.caller,
                    all.cpu / std::max(all.seconds, 1e-9), bound,
                    !copy_one.empty() && copy_one == bytes(scratch / "all.laz") ? "yes" : "NO");
        std::fflush(stdout);
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    std::printf("load average at the end %s\n", load_average().c_str());
    return 0;
}
