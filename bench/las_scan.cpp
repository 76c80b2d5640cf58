// The console tools that scan a cloud for a count or a grid (las-rect-count
// over the whole extent, las-info --spatial-grid), on the four bcts tiles
// merged into one LAZ file and on a plain LAS copy of it: points per CPU
// second of the whole process beside the LAZ codec's own decode rate on one
// core (the floor), and the peak memory per point, with and without the
// program's base (las-info without a grid).
// Usage: bench_las_scan [path to TarvikCLI] [grid cells per side, default 2]

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_data.h"
#include "bench_process.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/laz/laz_stream.h"
#include "runtime/number_text.h"

namespace fs = std::filesystem;
using tarvik::bench::run_process;

namespace {

double thread_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Points the codec decodes per CPU second on this thread (one worker runs on
// the calling thread), or a negative number when the file cannot be decoded.
double codec_floor(const fs::path& laz)
{
    tarvik::las::LasReader reader;
    if (!reader.open_reader(laz) || !reader.is_compressed())
        return -1.0;
    const tarvik::las::LazStreamInfo info = reader.records_info();
    reader.close_reader();
    std::vector<std::uint8_t> records;
    std::string error;
    const double start = thread_cpu_seconds();
    if (!tarvik::laz::decode_laz_records(info, records, &error, 1))
        return -1.0;
    return static_cast<double>(info.point_count) / (thread_cpu_seconds() - start);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string program = argc > 1 && argv[1][0] != 0 ? argv[1] : TARVIK_CLI_PATH;
    const std::string grid = argc > 2 ? argv[2] : "2";
    std::string list;
    if (!tarvik::bench::bcts_input_list(list))
        return 1;
    const fs::path folder = fs::temp_directory_path() / ("tarvik_bench_las_scan_" + std::to_string(getpid()));
    fs::create_directories(folder);
    const std::string merged = (folder / "merged.laz").string();
    const std::string plain = (folder / "merged.las").string();
    if (run_process({program, "--tool", "merge", "--input", list, "--output", merged}).code != 0 ||
        run_process({program, "--tool", "merge", "--input", merged, "--output", plain}).code != 0) {
        std::printf("could not merge the tiles\n");
        return 1;
    }
    tarvik::las::LasReader reader;
    if (!reader.open_reader(merged))
        return 1;
    const tarvik::las::LasHeader header = reader.header();
    const double points = static_cast<double>(reader.point_count());
    reader.close_reader();
    const double floor = codec_floor(merged);
    std::printf("%.0f points; LAZ codec floor %.2f M points per CPU second (one core)\n", points, floor / 1e6);
    // Slightly beyond the header's box, so every point counts.
    const std::vector<std::string> box = {
        "--minx", tarvik::format_number(header.min_x - 1.0), "--miny", tarvik::format_number(header.min_y - 1.0),
        "--maxx", tarvik::format_number(header.max_x + 1.0), "--maxy", tarvik::format_number(header.max_y + 1.0)};

    std::printf("%-8s %-22s %8s %10s %12s %9s %11s %13s\n", "file", "tool", "wall s", "CPU s", "M pts/CPU s",
                "of floor", "B/point", "B/point-base");
    for (const std::string& input : {merged, plain}) {
        const char* kind = input == merged ? "LAZ" : "LAS";
        const tarvik::bench::ProcessTimes base = run_process({program, "--tool", "las-info", "--input", input});
        std::vector<std::string> count = {program, "--tool", "las-rect-count", "--input", input};
        count.insert(count.end(), box.begin(), box.end());
        const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
            {"las-rect-count", count},
            {"las-info --spatial-grid " + grid,
             {program, "--tool", "las-info", "--input", input, "--spatial-grid", grid}},
        };
        for (const auto& [label, args] : runs) {
            const tarvik::bench::ProcessTimes t = run_process(args);
            if (t.code != 0) {
                std::printf("%-8s %-22s failed with exit code %d\n", kind, label.c_str(), t.code);
                continue;
            }
            const double rate = points / t.cpu;
            std::printf("%-8s %-22s %8.2f %10.2f %12.2f %8.0f%% %11.1f %13.1f\n", kind, label.c_str(), t.wall, t.cpu,
                        rate / 1e6, floor > 0 ? 100.0 * rate / floor : 0.0, t.peak_bytes / points,
                        (t.peak_bytes - base.peak_bytes) / points);
        }
    }
    std::printf("goal: at least 80%% of the floor per CPU second, at most 16 bytes per point\n");
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
