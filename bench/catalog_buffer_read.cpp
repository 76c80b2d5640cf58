// What a buffer point costs in a Catalog run next to a core point. First
// the floor: each source of the folder (default: the four bcts tiles) read
// whole on its own, as a tile's core read reads it. Then whole terrain runs
// (ground, DTM, normalised copies) with each source read once for every tile
// that needs it (shared) and with every tile reading its sources itself
// (own reads), in turn. Per run it prints the read time of the cores and of
// the buffers summed over the tiles, per point, and the buffer's cost over
// the floor: (all reads - floor) / buffer points, beside the floor's cost of
// a core point. The two settings' normalised tiles are compared byte for
// byte (exit 3 when they differ).
//
// Before the runs, the reads alone (one tile at a time, no ground): each
// tile's reads on their own and through the shared passes, in wall and CPU
// time per point.
//
// Usage: bench_catalog_buffer_read [folder] [tiles at a time] [runs, 0: the reads alone]
// The tiles are copied to a temporary folder, removed afterwards.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_data.h"
#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_shared_reads.h"
#include "catalog/catalog_tile_support.h"
#include "pointcloud/las_header_cache.h"
#include "pointcloud/spatial_las_reader.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvik;
using Clock = std::chrono::steady_clock;

double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

std::string file_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct RunFigures {
    double core_ms = 0, buffer_ms = 0, wall_s = 0, cpu_s = 0;
    double core_points = 0, buffer_points = 0;
    bool ok = false;
};

RunFigures run_once(const fs::path& tiles, const fs::path& out, int workers, bool shared)
{
    CatalogTerrainPipelineOptions o;
    o.apply_command_line_defaults();
    o.input_dir = tiles;
    o.products = "terrain";
    // The buffer the console tool gives the default ground filter.
    o.buffer = catalog_ground_buffer(o);
    o.workers = workers;
    o.build_index = false;
    o.terrain_cache = false;
    o.output_dir = out;
    o.cache_dir = out / "cache";
    RunFigures f;
    CatalogPipelineRun run;
    run.options = o;
    run.share_source_reads = shared;
    std::string error;
    const double cpu0 = cpu_seconds();
    const Clock::time_point start = Clock::now();
    if (!prepare_catalog_pipeline(run, error)) {
        std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        return f;
    }
    run_catalog_pipeline_tiles(run);
    f.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    f.cpu_s = cpu_seconds() - cpu0;
    f.ok = true;
    for (std::size_t t = 0; t < run.results.size(); ++t) {
        const CatalogPipelineTileResult& r = run.results[t];
        if (!r.ok) {
            std::fprintf(stderr, "ERROR: %s: %s\n", run.inputs[t].filename().c_str(), r.error.c_str());
            f.ok = false;
        }
        f.core_ms += r.core_read_ms;
        f.buffer_ms += r.neighbor_read_ms;
        f.core_points += static_cast<double>(r.core_points);
        f.buffer_points += static_cast<double>(r.buffer_points);
    }
    return f;
}

struct ReadFigures {
    double core_wall = 0, core_cpu = 0, buffer_wall = 0, buffer_cpu = 0;
    double core_points = 0, buffer_points = 0;
};

// The reads of a Catalog run alone, one tile at a time: each tile's own
// source whole and its neighbours' strips within the buffered window, either
// each read on its own or through one shared pass per source.
bool tile_reads(const std::vector<fs::path>& sources, double buffer, bool shared, ReadFigures& f)
{
    const std::size_t n = sources.size();
    std::vector<SpatialLasReader> readers(n);
    std::vector<LasHeaderInfo> info(n);
    for (std::size_t s = 0; s < n; ++s) {
        std::string error;
        if (!readers[s].open(sources[s], nullptr, error) || !read_las_header_cached(sources[s], info[s], error)) {
            std::printf("%s: %s\n", sources[s].c_str(), error.c_str());
            return false;
        }
    }
    const auto meets = [&](std::size_t tile, std::size_t s) {
        const LasHeaderInfo& a = info[tile];
        const LasHeaderInfo& b = info[s];
        return b.min_x <= a.max_x + buffer && b.max_x >= a.min_x - buffer && b.min_y <= a.max_y + buffer &&
               b.max_y >= a.min_y - buffer;
    };
    const auto request = [&](std::size_t tile, std::size_t s) {
        CatalogSourceRequest r;
        r.tile = tile;
        r.options.transform = true;
        r.options.shift_x = -info[0].min_x;
        r.options.shift_y = -info[0].min_y;
        r.options.shift_z = -info[0].min_z;
        if (s == tile) {
            r.options.clip = false;
            r.options.use_index = false;
            r.reserve = info[s].point_count;
        }
        r.options.min_x = info[tile].min_x - (s == tile ? 0.0 : buffer);
        r.options.min_y = info[tile].min_y - (s == tile ? 0.0 : buffer);
        r.options.max_x = info[tile].max_x + (s == tile ? 0.0 : buffer);
        r.options.max_y = info[tile].max_y + (s == tile ? 0.0 : buffer);
        return r;
    };
    CatalogMemoryGate gate(0);
    CatalogSharedReads passes(n, &gate, 0, [&](std::uint64_t s) {
        std::vector<CatalogSourceRequest> out;
        for (std::size_t tile = 0; tile < n; ++tile)
            if (meets(tile, s))
                out.push_back(request(tile, s));
        return out;
    });
    for (std::size_t tile = 0; tile < n; ++tile)
        for (std::size_t s = 0; s < n; ++s) {
            if (s != tile && !meets(tile, s))
                continue;
            const double cpu0 = cpu_seconds();
            const Clock::time_point start = Clock::now();
            const CatalogSourceRequest r = request(tile, s);
            CatalogSourceRecords records;
            std::string error;
            if (!(shared && passes.take(readers[s], s, r, records)) &&
                !readers[s].read_rect_xyz(r.options, records.xyz, error)) {
                std::printf("%s: %s\n", sources[s].c_str(), error.c_str());
                return false;
            }
            const double wall = std::chrono::duration<double>(Clock::now() - start).count();
            const double cpu = cpu_seconds() - cpu0;
            (s == tile ? f.core_wall : f.buffer_wall) += wall;
            (s == tile ? f.core_cpu : f.buffer_cpu) += cpu;
            (s == tile ? f.core_points : f.buffer_points) += static_cast<double>(records.xyz.size());
        }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const fs::path input = argc > 1 ? fs::path(argv[1]) : bench::shared_data_dir() / "bcts";
    const int workers = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    const int runs = argc > 3 ? std::max(0, std::atoi(argv[3])) : 2; // 0: the reads alone
    const fs::path folder = fs::temp_directory_path() / ("tarvik_bench_buffer_read_" + std::to_string(getpid()));
    const fs::path tiles = folder / "tiles";
    fs::create_directories(tiles);
    std::error_code ec;
    std::vector<fs::path> sources;
    for (const auto& e : fs::directory_iterator(input, ec)) {
        const std::string ext = e.path().extension().string();
        if (ext != ".laz" && ext != ".las" && ext != ".lax")
            continue;
        fs::copy_file(e.path(), tiles / e.path().filename());
        fs::permissions(tiles / e.path().filename(), fs::perms::owner_write, fs::perm_options::add);
        if (ext != ".lax")
            sources.push_back(tiles / e.path().filename());
    }
    std::sort(sources.begin(), sources.end());
    if (sources.size() < 2) {
        std::printf("need two or more tiles in %s\n", input.c_str());
        return 1;
    }

    // The floor: every source read whole, in file order, as a core read.
    double floor_ms = 0, floor_points = 0;
    for (int pass = 0; pass < 2; ++pass) { // the first warms the file cache
        floor_ms = floor_points = 0;
        for (const fs::path& source : sources) {
            SpatialLasReader reader;
            std::string error;
            if (!reader.open(source, nullptr, error)) {
                std::printf("%s: %s\n", source.c_str(), error.c_str());
                return 1;
            }
            LaxRectangleReadOptions o;
            o.clip = false;
            o.use_index = false;
            o.transform = true;
            std::vector<TerrainWorkPoint> xyz;
            const Clock::time_point start = Clock::now();
            if (!reader.read_rect_xyz(o, xyz, error)) {
                std::printf("%s: %s\n", source.c_str(), error.c_str());
                return 1;
            }
            floor_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            floor_points += static_cast<double>(xyz.size());
        }
    }
    const double floor_us = 1000.0 * floor_ms / floor_points;
    std::printf("%zu tiles, %d at a time; floor: every source read whole once: %.0f ms, %.3f us per core point\n",
                sources.size(), workers, floor_ms, floor_us);
    // The reads alone, in CPU seconds as well as wall time.
    CatalogTerrainPipelineOptions defaults;
    defaults.apply_command_line_defaults();
    const double buffer = catalog_ground_buffer(defaults);
    ReadFigures own, shared;
    if (!tile_reads(sources, buffer, false, own) || !tile_reads(sources, buffer, true, shared))
        return 1;
    std::printf("\nreads alone, one tile at a time, buffer %.0f m: %.0f core and %.0f buffer points\n", buffer,
                own.core_points, own.buffer_points);
    std::printf("%-8s %10s %10s %12s %12s %14s %9s\n", "reads", "core us", "core CPU us", "buffer us",
                "buffer CPU us", "all CPU s", "buf/core");
    for (const auto& [name, f] : {std::pair<const char*, const ReadFigures&>{"own", own}, {"shared", shared}}) {
        // A buffer point's cost: what the reads took beyond reading every core point once (own reads).
        const double buffer_cpu_us = 1e6 * (f.core_cpu + f.buffer_cpu - own.core_cpu) / f.buffer_points;
        const double buffer_us = 1e6 * (f.core_wall + f.buffer_wall - own.core_wall) / f.buffer_points;
        const double core_cpu_us = 1e6 * own.core_cpu / own.core_points;
        std::printf("%-8s %10.3f %10.3f %12.3f %12.3f %14.2f %9.2f\n", name, 1e6 * own.core_wall / own.core_points,
                    core_cpu_us, buffer_us, buffer_cpu_us, f.core_cpu + f.buffer_cpu, buffer_cpu_us / core_cpu_us);
    }
    std::printf("\nwhole terrain runs:\n");
    std::printf("%-10s %8s %8s %9s %9s %9s %9s %11s %8s %7s\n", "reads", "wall s", "CPU s", "core ms", "buffer ms",
                "core us", "buffer us", "buf-floor us", "x floor", "buf pts");

    int status = 0;
    for (int r = 0; r < runs && status == 0; ++r) {
        for (const bool shared : {false, true}) {
            const fs::path out = folder / (shared ? "out_shared" : "out_own");
            fs::remove_all(out, ec);
            const RunFigures f = run_once(tiles, out, workers, shared);
            if (!f.ok) {
                status = 1;
                break;
            }
            const double over_floor = 1000.0 * (f.core_ms + f.buffer_ms - floor_ms) / f.buffer_points;
            std::printf("%-10s %8.2f %8.2f %9.0f %9.0f %9.3f %9.3f %11.3f %8.2f %7.0f\n", shared ? "shared" : "own",
                        f.wall_s, f.cpu_s, f.core_ms, f.buffer_ms, 1000.0 * f.core_ms / f.core_points,
                        1000.0 * f.buffer_ms / f.buffer_points, over_floor, over_floor / floor_us, f.buffer_points);
            std::fflush(stdout);
        }
    }
    if (status == 0 && runs > 0) {
        bool same = true;
        for (const fs::path& source : sources) {
            const fs::path name = fs::path("normalized") / (source.stem().string() + "_normalized.laz");
            const fs::path a = folder / "out_own" / name, b = folder / "out_shared" / name;
            if (!fs::exists(a) || file_bytes(a) != file_bytes(b)) {
                std::printf("DIFFERENT: %s\n", name.c_str());
                same = false;
            }
        }
        std::printf("normalised tiles, shared against own reads: %s\n", same ? "identical" : "DIFFERENT");
        status = same ? 0 : 3;
    }
    fs::remove_all(folder, ec);
    return status;
}
