// The CHM tool against its floor, as whole runs of the console program on the
// four bcts tiles merged into one LAZ file: the floor is decoding the same
// points and writing them as .las (merge); p2r at 0.5 m should take at most
// 1.2 times that, pit-free at most 3 times. The tiles hold elevations, so all
// five pit-free layers take the same points; the same run on heights above
// ground (the file normalised first), where every layer differs, is shown too.
// Runs alternate, medians are shown.
// Usage: bench_chm_stream [path to TarvikCLI] [runs]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_data.h"
#include "bench_process.h"

namespace fs = std::filesystem;
using tarvik::bench::median;
using tarvik::bench::run_process;

int main(int argc, char** argv)
{
    const std::string program = argc > 1 && argv[1][0] != 0 ? argv[1] : TARVIK_CLI_PATH;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::string list;
    if (!tarvik::bench::bcts_input_list(list))
        return 1;
    const fs::path folder = fs::temp_directory_path() / ("tarvik_bench_chm_" + std::to_string(getpid()));
    fs::create_directories(folder);
    const std::string merged = (folder / "merged.laz").string();
    if (run_process({program, "--tool", "merge", "--input", list, "--output", merged}).code != 0) {
        std::printf("could not merge the tiles\n");
        return 1;
    }
    const std::string heights = (folder / "heights.laz").string();
    if (run_process({program, "--tool", "normalize", "--input", merged, "--output", heights}).code != 0) {
        std::printf("could not normalise the merged tiles\n");
        return 1;
    }

    struct Step {
        const char* label;
        std::vector<std::string> args;
        double goal; // times the floor; 0 for the floor itself
        std::vector<double> wall, cpu;
    };
    std::vector<Step> steps = {
        {"decode + write .las", {program, "--tool", "merge", "--input", merged, "--output", (folder / "m.las").string()}, 0.0, {}, {}},
        {"chm p2r 0.5 m", {program, "--tool", "chm", "--input", merged, "--output", (folder / "p2r.tif").string(),
                           "--method", "p2r", "--resolution", "0.5"}, 1.2, {}, {}},
        {"chm pitfree 0.5 m", {program, "--tool", "chm", "--input", merged, "--output", (folder / "pf.tif").string(),
                               "--method", "pitfree", "--resolution", "0.5"}, 3.0, {}, {}},
        {"pitfree on heights", {program, "--tool", "chm", "--input", heights, "--output", (folder / "ph.tif").string(),
                                "--method", "pitfree", "--resolution", "0.5"}, 3.0, {}, {}},
    };
    for (Step& step : steps)
        run_process(step.args); // warm the file cache
    for (int r = 0; r < runs; ++r)
        for (Step& step : steps) {
            const tarvik::bench::ProcessTimes t = run_process(step.args);
            if (t.code != 0) {
                std::printf("%s failed with exit code %d\n", step.label, t.code);
                return 1;
            }
            step.wall.push_back(t.wall);
            step.cpu.push_back(t.cpu);
        }
    const double floor_wall = median(steps[0].wall), floor_cpu = median(steps[0].cpu);
    std::printf("%-20s %8s %8s %10s %8s\n", "step", "wall s", "CPU s", "x floor", "goal");
    for (const Step& step : steps) {
        const double wall = median(step.wall), cpu = median(step.cpu);
        if (step.goal == 0.0)
            std::printf("%-20s %8.3f %8.3f %10s %8s\n", step.label, wall, cpu, "floor", "");
        else
            std::printf("%-20s %8.3f %8.3f %5.2f wall %5.2f CPU  <= %.1f\n", step.label, wall, cpu,
                        wall / floor_wall, cpu / floor_cpu, step.goal);
    }
    std::printf("medians of %d alternating runs\n", runs);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
