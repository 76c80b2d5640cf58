// Start-up time of the console program: the median wall time of a run that
// does no work (no arguments: the overview), next to its 0.05 s floor, and
// for scale a run that names a file's CRS (which loads GDAL and PROJ).
// Usage: bench_startup [path to TarvikCLI] [runs]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_data.h"
#include "bench_process.h"

namespace {

double median_of(const std::vector<std::string>& args, int runs)
{
    std::vector<double> times;
    tarvik::bench::run_process(args); // warm the file cache
    for (int k = 0; k < runs; ++k)
        times.push_back(tarvik::bench::run_process(args).wall);
    return tarvik::bench::median(times);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string program = argc > 1 && argv[1][0] != 0 ? argv[1] : TARVIK_CLI_PATH;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;
    const double bare = median_of({program}, runs);
    std::printf("start-up, no work:       %.3f s median of %d runs (floor 0.050 s)\n", bare, runs);
    const std::filesystem::path sample = tarvik::bench::shared_data_dir() / "bcts" / "bcts_1.laz";
    if (std::filesystem::exists(sample)) {
        const double info = median_of({program, "--tool", "las-info", "--input", sample.string()}, runs);
        std::printf("las-info naming a CRS:   %.3f s median of %d runs (loads GDAL and PROJ)\n", info, runs);
    }
    return 0;
}
