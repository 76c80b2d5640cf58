// Speed of the AMT v2 and CSF ground filters on real samples, loaded and
// classified as the ground tool does, next to their floor: PTD on the same
// cloud. With --masks FOLDER the masks are written there on the first run and
// compared on every later run, so a speed change can be shown to leave every
// classification byte for byte as it was (build the old and the new code, run
// both against one folder).
// Usage: bench_ground_methods [--masks FOLDER] [--only METHOD[,METHOD...]] [--sample NAME]
// (methods amt, csf, ptd; samples Topography, MixedConifer, autzen_trim, bcts_1,
// merged: the four bcts tiles merged into one file in a temporary folder)
// Each sample's line for PTD gives the default method's time over PTD's; the
// goal is at most 1.00 on every sample.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "bench_data.h"
#include "cli/ground_tool.h"
#include "pointcloud/las_merge.h"
#include "pointcloud/point_cloud.h"
#include "terrain/ground_processor.h"

namespace {

using Clock = std::chrono::steady_clock;

// Stands for the four bcts tiles merged into one file.
constexpr const char* kMerged = "merged.laz";

struct Run {
    const char* method;
    std::int32_t algorithm;
    const char* sample;
};

// AMT, the default method, next to PTD on every sample (hilly terrain with
// lakes, a flat forest plot, a town in feet, a steep forested tile), and CSF on
// the steep tile. The masks of both AMT and PTD are checked by --masks.
const Run kRuns[] = {
    {"amt", 7, "Topography.laz"},  {"ptd", 0, "Topography.laz"},  {"amt", 7, "MixedConifer.laz"},
    {"ptd", 0, "MixedConifer.laz"}, {"amt", 7, "autzen_trim.laz"}, {"ptd", 0, "autzen_trim.laz"},
    {"amt", 7, "bcts/bcts_1.laz"}, {"csf", 2, "bcts/bcts_1.laz"}, {"ptd", 0, "bcts/bcts_1.laz"},
    {"amt", 7, kMerged},           {"ptd", 0, kMerged},
};

std::string mask_file_name(const Run& run)
{
    std::string name = std::string(run.method) + "_" + std::filesystem::path(run.sample).stem().string() + ".mask";
    return name;
}

// "written", "identical" or "DIFFERS at N points".
std::string check_mask(const std::filesystem::path& folder, const Run& run, const std::vector<std::uint8_t>& mask)
{
    const std::filesystem::path path = folder / mask_file_name(run);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(mask.data()), static_cast<std::streamsize>(mask.size()));
        return out ? "written" : "could not be written";
    }
    const std::vector<char> old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (old.size() != mask.size())
        return "DIFFERS in length";
    std::size_t differ = 0;
    for (std::size_t i = 0; i < mask.size(); ++i)
        differ += (old[i] != 0) != (mask[i] != 0);
    return differ == 0 ? "identical" : "DIFFERS at " + std::to_string(differ) + " points";
}

double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

} // namespace

int main(int argc, char** argv)
{
    std::filesystem::path masks;
    std::string only, sample;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--masks") == 0)
            masks = argv[i + 1];
        else if (std::strcmp(argv[i], "--only") == 0)
            only = argv[i + 1];
        else if (std::strcmp(argv[i], "--sample") == 0)
            sample = argv[i + 1];
    }
    if (!masks.empty())
        std::filesystem::create_directories(masks);
    const std::filesystem::path data = tarvik::bench::shared_data_dir();
    // The merged tiles are made once, when a run asks for them, and removed
    // when the program ends, also after a failure.
    struct TemporaryFolder {
        std::filesystem::path path;
        ~TemporaryFolder()
        {
            std::error_code ignored;
            if (!path.empty())
                std::filesystem::remove_all(path, ignored);
        }
    } merged;
    std::filesystem::path& merged_dir = merged.path;
    auto sample_path = [&](const Run& run, std::string& error) -> std::filesystem::path {
        if (std::string(run.sample) != kMerged)
            return data / run.sample;
        if (merged_dir.empty()) {
            merged_dir = std::filesystem::temp_directory_path() /
                         ("bench_ground_methods_" + std::to_string(static_cast<long long>(::getpid())));
            std::filesystem::create_directories(merged_dir);
            std::vector<std::filesystem::path> tiles;
            for (int k = 1; k <= 4; ++k)
                tiles.push_back(data / "bcts" / ("bcts_" + std::to_string(k) + ".laz"));
            if (!tarvik::merge_las_files(tiles, merged_dir / kMerged, error))
                return {};
        }
        return merged_dir / kMerged;
    };
    std::printf("%-5s %-18s %9s %9s %9s %10s  %s\n", "method", "sample", "points", "wall s", "CPU s", "ground",
                "mask");
    double amt_wall = 0.0, ptd_wall = 0.0, ptd_cpu = 0.0;
    for (const Run& run : kRuns) {
        if (!only.empty() && ("," + only + ",").find("," + std::string(run.method) + ",") == std::string::npos)
            continue;
        if (!sample.empty() && std::filesystem::path(run.sample).stem() != sample)
            continue;
        tarvik::PointCloud cloud;
        tarvik::PointCloudLoadTransform transform;
        std::string error;
        const std::filesystem::path path = sample_path(run, error);
        if (path.empty() || !tarvik::load_cli_point_cloud(path, cloud, transform, error)) {
            std::fprintf(stderr, "%s: %s\n", run.sample, error.c_str());
            return 1;
        }
        tarvik::GroundParams params;
        params.algorithm = run.algorithm;
        tarvik::apply_input_units(path, params); // as the ground tool does for clouds in feet
        const double cpu0 = cpu_seconds();
        const auto t0 = Clock::now();
        const tarvik::GroundResult r = tarvik::GroundProcessor().classify(cloud.points, params, {});
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = cpu_seconds() - cpu0;
        std::string versus;
        if (run.algorithm == 7)
            amt_wall = wall;
        if (run.algorithm == 0) {
            ptd_wall = wall;
            ptd_cpu = cpu;
            if (amt_wall > 0.0)
                versus = "  (amt / ptd " + std::to_string(amt_wall / wall).substr(0, 4) + ")";
        }
        const std::string verdict = masks.empty() ? "-" : check_mask(masks, run, r.mask);
        std::printf("%-5s %-18s %9zu %9.2f %9.2f %10llu  %s%s\n", run.method,
                    std::filesystem::path(run.sample).stem().string().c_str(), cloud.points.size(), wall, cpu,
                    static_cast<unsigned long long>(r.ground_count), verdict.c_str(), versus.c_str());
        std::fflush(stdout);
    }
    if (ptd_wall > 0.0)
        std::printf("floor: PTD on the last sample %.2f s wall, %.2f s CPU; the default method should not be slower\n",
                    ptd_wall, ptd_cpu);
    return 0;
}
