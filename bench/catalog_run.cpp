// Points per second through a whole Catalog run as the desktop runs it
// (ground, DTM, normalised copies, tile rasters, the final DTM mosaic written
// as GeoTIFF) over a folder of tiles (default: the four bcts tiles), with one
// tile at a time, two at a time and every hardware thread's worth of tiles
// at once, the latter two with and without the read-ahead of the tiles'
// points. Each
// setting runs into a fresh output folder, so nothing comes from a cache.
// Usage: bench_catalog_run [folder] [repeats]
// Prints one line per run and the median speed-ups; asserts nothing.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_data.h"
#include "catalog/catalog_dtm_mosaic.h"
#include "catalog/catalog_pipeline.h"
#include "cli/cli_point_cloud.h"
#include "runtime/worker_pool.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvik;

struct Setting {
    const char* name;
    int workers;
    int readAhead;
};

// Seconds of one whole run, and its core points; negative on failure.
double runOnce(const fs::path& input, const Setting& s, int index, std::uint64_t& points)
{
    CatalogTerrainPipelineOptions o;
    o.apply_command_line_defaults();
    o.input_dir = input;
    o.products = "terrain";
    o.buffer = 25.0;
    o.workers = s.workers;
    o.build_index = false;
    o.keep_dtm_tiles = true;
    const fs::path out = fs::temp_directory_path() /
                         ("tarvik_bench_catalog_run_" + std::to_string(::getpid()) + "_" + std::to_string(index));
    o.output_dir = out;
    o.cache_dir = out / "cache";

    const auto start = std::chrono::steady_clock::now();
    double seconds = -1.0;
    {
        CatalogPipelineRun run;
        run.options = o;
        run.read_ahead_workers = s.readAhead;
        std::string error;
        if (!prepare_catalog_pipeline(run, error)) {
            std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        } else {
            run_catalog_pipeline_tiles(run);
            points = 0;
            bool ok = true;
            for (std::size_t t = 0; t < run.results.size(); ++t) {
                if (!run.results[t].ok) {
                    std::fprintf(stderr, "ERROR: %s: %s\n", run.inputs[t].filename().c_str(),
                                 run.results[t].error.c_str());
                    ok = false;
                }
                points += run.results[t].core_points;
            }
            MosaicGrid mosaic;
            if (ok && merge_catalog_pipeline_dtm(run, mosaic, error) &&
                write_merged_mosaic_geotiff(out / "final_DTM.tif", mosaic, run.transform, error,
                                            cli_source_crs(run.inputs)))
                seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            else if (ok)
                std::fprintf(stderr, "ERROR: final DTM: %s\n", error.c_str());
        }
    }
    std::error_code ec;
    fs::remove_all(out, ec);
    return seconds;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const fs::path input = argc > 1 ? fs::path(argv[1]) : bench::shared_data_dir() / "bcts";
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    if (!fs::is_directory(input)) {
        std::fprintf(stderr, "ERROR: no folder %s\n", input.c_str());
        return 1;
    }
    const int all = std::max(1, hardware_thread_count());
    // Two at a time leaves tiles waiting for a worker, which is where the
    // read-ahead can help; with every thread all tiles of a small folder start
    // at once.
    const Setting settings[] = {
        {"1 tile at a time", 1, 0},
        {"2 at a time, no read-ahead", 2, 0},
        {"2 at a time, read-ahead", 2, 2},
        {"all threads, no read-ahead", all, 0},
        {"all threads, read-ahead", all, std::min(all, 8)},
    };
    std::vector<std::vector<double>> rates(std::size(settings));
    int index = 0;
    // Interleaved, so that a change of machine load touches every setting.
    for (int r = 0; r < repeats; ++r) {
        for (std::size_t i = 0; i < std::size(settings); ++i) {
            std::uint64_t points = 0;
            const double seconds = runOnce(input, settings[i], index++, points);
            if (seconds <= 0.0)
                return 1;
            rates[i].push_back(points / seconds);
            std::printf("%-28s workers %2d read-ahead %d: %llu points in %.2f s = %.3f Mpts/s\n", settings[i].name,
                        settings[i].workers, settings[i].readAhead, static_cast<unsigned long long>(points), seconds,
                        points / seconds / 1e6);
            std::fflush(stdout);
        }
    }
    const double one = median(rates[0]);
    for (std::size_t i = 0; i < std::size(settings); ++i)
        std::printf("median %-28s %.3f Mpts/s, speed-up %.2f\n", settings[i].name, median(rates[i]) / 1e6,
                    median(rates[i]) / one);
    return 0;
}
