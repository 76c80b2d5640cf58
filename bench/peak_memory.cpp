// Peak resident memory of the console tools that read a whole cloud, on the
// four bcts tiles merged into one LAZ file, per point of the file, next to the
// 64 bytes per point they should stay within.
// Usage: bench_peak_memory [path to TarvikCLI]

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_data.h"
#include "bench_process.h"
#include "pointcloud/las/las_reader.h"

namespace fs = std::filesystem;
using tarvik::bench::run_process;

int main(int argc, char** argv)
{
    const std::string program = argc > 1 && argv[1][0] != 0 ? argv[1] : TARVIK_CLI_PATH;
    std::string list;
    if (!tarvik::bench::bcts_input_list(list))
        return 1;
    const fs::path folder = fs::temp_directory_path() / ("tarvik_bench_memory_" + std::to_string(getpid()));
    fs::create_directories(folder);
    const std::string merged = (folder / "merged.laz").string();
    if (run_process({program, "--tool", "merge", "--input", list, "--output", merged}).code != 0) {
        std::printf("could not merge the tiles\n");
        return 1;
    }
    tarvik::las::LasReader reader;
    if (!reader.open_reader(merged))
        return 1;
    const double points = static_cast<double>(reader.point_count());
    reader.close_reader();

    const std::vector<std::pair<const char*, std::vector<std::string>>> runs = {
        {"ground (amt)", {program, "--tool", "ground", "--input", merged, "--output", (folder / "g.laz").string()}},
        {"ground (pmf)", {program, "--tool", "ground", "--input", merged, "--output", (folder / "p.laz").string(),
                          "--method", "pmf"}},
        {"ground (ptd)", {program, "--tool", "ground", "--input", merged, "--output", (folder / "t.laz").string(),
                          "--method", "ptd"}},
        {"ground (csf)", {program, "--tool", "ground", "--input", merged, "--output", (folder / "c.laz").string(),
                          "--method", "csf"}},
        {"ground (mcc)", {program, "--tool", "ground", "--input", merged, "--output", (folder / "m.laz").string(),
                          "--method", "mcc"}},
        {"ground (smrf)", {program, "--tool", "ground", "--input", merged, "--output", (folder / "s.laz").string(),
                           "--method", "smrf"}},
        {"dtm", {program, "--tool", "dtm", "--input", merged, "--output", (folder / "d.tif").string()}},
        {"normalize", {program, "--tool", "normalize", "--input", merged, "--output", (folder / "n.laz").string()}},
        {"terrain-pipeline", {program, "--tool", "terrain-pipeline", "--input", merged, "--output-dir",
                              (folder / "tp").string()}},
        {"chm (p2r)", {program, "--tool", "chm", "--input", merged, "--output", (folder / "chm.tif").string()}},
    };
    std::printf("%.0f points\n%-17s %10s %14s %8s\n", points, "tool", "peak MiB", "bytes/point", "floor");
    for (const auto& [label, args] : runs) {
        const tarvik::bench::ProcessTimes t = run_process(args);
        if (t.code != 0) {
            std::printf("%-17s failed with exit code %d\n", label, t.code);
            continue;
        }
        std::printf("%-17s %10.1f %14.1f %8d\n", label, t.peak_bytes / 1048576.0, t.peak_bytes / points, 64);
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
