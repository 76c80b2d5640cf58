// Peak resident memory of the console tools that read a whole cloud, on the
// four bcts tiles merged into one LAZ file, per point of the file, next to the
// 64 bytes per point they should stay within; then that of a Catalog run of
// the four tiles as the desktop runs its default TarvikFlow chain (ground,
// DTM, normalised copies, pit-free CHM along the collection's outline, trees,
// stage and terrain caches), every tile at once, per point of the tiles.
// Usage: bench_peak_memory [path to TarvikCLI]

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_data.h"
#include "bench_process.h"
#include "catalog/catalog_pipeline.h"
#include "pointcloud/las/las_reader.h"
#include "runtime/platform.h"

namespace fs = std::filesystem;
using tarvik::bench::run_process;

namespace {

constexpr const char* kCatalogMode = "--catalog-run";

// The Catalog run of the tiles in `input` into `output`, in this process (the
// parent measures its peak); 0 when every tile ended well.
int catalogRun(const fs::path& input, const fs::path& output)
{
    tarvik::CatalogPipelineRun run;
    tarvik::CatalogTerrainPipelineOptions& o = run.options;
    o.apply_command_line_defaults();
    o.input_dir = input;
    o.output_dir = output / "out";
    o.cache_dir = output / "cache";
    o.stage_dir = output / "stages";
    o.products = "terrain";
    o.chm = true;
    o.chm_params.method_id = "pitfree";
    o.trees = true;
    o.terrain_cache = true;
    o.build_index = false;
    o.keep_buffered_grids = true;
    o.workers = 4;
    std::string error;
    if (!tarvik::prepare_catalog_pipeline(run, error)) {
        std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        return 1;
    }
    tarvik::run_catalog_pipeline_tiles(run);
    tarvik::rebuild_catalog_chm_outline(run);
    for (std::size_t t = 0; t < run.results.size(); ++t)
        if (!run.results[t].ok) {
            std::fprintf(stderr, "ERROR: %s: %s\n", run.inputs[t].filename().c_str(), run.results[t].error.c_str());
            return 1;
        }
    return run.results.empty() ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == kCatalogMode) {
        // As both programs set it at start.
        tarvik::return_large_blocks_to_system();
        return catalogRun(argv[2], argv[3]);
    }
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

    // The Catalog run, on copies of the tiles (the run writes indexes beside them).
    fs::create_directories(folder / "tiles");
    double tile_points = 0.0;
    for (int k = 1; k <= 4; ++k) {
        const std::string name = "bcts_" + std::to_string(k) + ".laz";
        fs::copy_file(tarvik::bench::shared_data_dir() / "bcts" / name, folder / "tiles" / name);
        if (reader.open_reader(folder / "tiles" / name)) {
            tile_points += static_cast<double>(reader.point_count());
            reader.close_reader();
        }
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const tarvik::bench::ProcessTimes catalog =
        run_process({self, kCatalogMode, (folder / "tiles").string(), (folder / "run").string()});
    if (catalog.code != 0)
        std::printf("%-17s failed with exit code %d\n", "catalog + trees", catalog.code);
    else
        std::printf("%-17s %10.1f %14.1f   (%.0f points of the tiles)\n", "catalog + trees",
                    catalog.peak_bytes / 1048576.0, catalog.peak_bytes / tile_points, tile_points);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
