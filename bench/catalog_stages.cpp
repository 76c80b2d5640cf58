// Parallel tile stages over the four bcts tiles (2,834,350 points): a plan of
// 100 m tiles with a 10 m buffer through Ground -> DTM -> normalisation -> CHM.
// Prints points per second with one worker and with all workers, a second pass
// that reuses every stage file, the peak resident memory of the process, and
// how far the DTM cells of the tile cores, put side by side, lie from a DTM of
// the whole merged collection away from its outer edge.
//
// Usage: bench_catalog_stages [--workers N] [--no-whole] [--buffer B] [--ground-method M] [--classes-as-ground]
//   --workers N          only one pass with N workers (for a peak-memory
//                        measurement of the pass, e.g. under /usr/bin/time -v)
//   --no-whole           skip the whole-collection DTM comparison
//   --buffer B           the tile buffer in metres (default 10)
//   --ground-method M    the ground node's method choice (default 0)
//   --classes-as-ground  take the files' class 2 as the ground mask instead of
//                        a ground filter: any remaining DTM difference then
//                        comes from the tiling itself

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>

#include "bench_data.h"
#include "catalog/catalog_plan.h"
#include "catalog/parallel_stages.h"
#include "catalog/stage_files.h"
#include "catalog/streaming_project_catalog.h"
#include "pointcloud/point_cloud.h"
#include "pointcloud/spatial_las_reader.h"
#include "runtime/worker_pool.h"
#include "workflow/shared_terrain_engine.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvik;
using Clock = std::chrono::steady_clock;

constexpr double kShiftX = -885000.0;
constexpr double kShiftY = -629000.0;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

long peak_kib()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

WorkflowNode node(std::uint32_t id, WorkflowTaskType type, const char* name)
{
    WorkflowNode n;
    n.id = id;
    n.type = type;
    n.name = name;
    return n;
}

struct Setup {
    CatalogParallelStages::Config config;
    std::uint64_t points = 0;
    double min_x = 0, min_y = 0, max_x = 0, max_y = 0; // data extent, local frame
    double plan_x = 0, plan_y = 0, tile = 100.0;        // south-west corner of the plan, tile side
    int ground_method = 0;
    double buffer = 10.0;
};

bool make_setup(const std::vector<fs::path>& sources, const fs::path& cache, Setup& setup)
{
    StreamingProjectCatalog catalog;
    PointCloudLoadTransform transform;
    transform.shift_x = kShiftX;
    transform.shift_y = kShiftY;
    std::string error;
    if (!catalog.open(sources, transform, error)) {
        std::fprintf(stderr, "catalog: %s\n", error.c_str());
        return false;
    }
    CatalogPlanOptions options;
    options.tile_size = 100.0;
    options.buffer = setup.buffer;
    options.auto_tile_size = false;
    CatalogPlan plan;
    if (!plan.build(catalog, options, error)) {
        std::fprintf(stderr, "plan: %s\n", error.c_str());
        return false;
    }
    CatalogParallelStages::Config& c = setup.config;
    c.sourcePaths = sources;
    setup.plan_x = plan.tiles.empty() ? 0.0 : plan.tiles.front().min_x;
    setup.plan_y = plan.tiles.empty() ? 0.0 : plan.tiles.front().min_y;
    setup.tile = plan.tile_size;
    c.nodes = {node(1, WorkflowTaskType::GroundFiltering, "Ground"), node(2, WorkflowTaskType::Dtm, "DTM"),
               node(3, WorkflowTaskType::HeightNormalization, "Normalize"), node(4, WorkflowTaskType::Chm, "CHM")};
    c.nodes[0].method = setup.ground_method;
    c.planCols = plan.cols;
    c.planRows = plan.rows;
    c.loadTransform = catalog.transform;
    c.worldOffsetX = -kShiftX;
    c.worldOffsetY = -kShiftY;
    c.dtmParams.align_origin_x = kShiftX;
    c.dtmParams.align_origin_y = kShiftY;
    setup.min_x = catalog.source_bounds.min_x + kShiftX;
    setup.min_y = catalog.source_bounds.min_y + kShiftY;
    setup.max_x = catalog.source_bounds.max_x + kShiftX;
    setup.max_y = catalog.source_bounds.max_y + kShiftY;
    for (const CatalogPlanTile& p : plan.tiles) {
        if (p.points == 0)
            continue;
        CatalogParallelTile t;
        t.id = p.id;
        t.col = static_cast<std::int32_t>(p.col);
        t.row = static_cast<std::int32_t>(p.row);
        t.lastCol = t.col == plan.cols - 1;
        t.lastRow = t.row == plan.rows - 1;
        t.coreMinX = p.min_x;
        t.coreMinY = p.min_y;
        t.coreMaxX = p.max_x;
        t.coreMaxY = p.max_y;
        t.estimatedPoints = p.points;
        t.request.min_x = p.min_x - plan.buffer - kShiftX;
        t.request.min_y = p.min_y - plan.buffer - kShiftY;
        t.request.max_x = p.max_x + plan.buffer - kShiftX;
        t.request.max_y = p.max_y + plan.buffer - kShiftY;
        t.request.attribute_bits = 31;
        t.request.transform = true;
        t.request.shift_x = kShiftX;
        t.request.shift_y = kShiftY;
        t.cacheFolder = cache / ("tile_" + std::to_string(t.id));
        t.signature = "bcts tile " + std::to_string(t.id);
        c.tiles.push_back(t);
    }
    std::stable_sort(c.tiles.begin(), c.tiles.end(), [](const CatalogParallelTile& a, const CatalogParallelTile& b) {
        return a.estimatedPoints > b.estimatedPoints;
    });
    setup.points = catalog.total_points;
    std::printf("plan: %d x %d tiles of %.0f m, buffer %.0f m, %zu with points, %llu points\n", plan.cols, plan.rows,
                plan.tile_size, plan.buffer, c.tiles.size(), static_cast<unsigned long long>(setup.points));
    return true;
}

struct Pass {
    double seconds = 0.0;
    std::uint64_t done = 0;
    std::uint64_t cached_entries = 0; // summary entries marked " (cached)"
    std::uint64_t entries = 0;        // completed (tile, node) stages
};

Pass run_pass(CatalogParallelStages::Config config, int workers, bool reuse)
{
    config.tilesAtOnce = std::max(1, std::min<int>(workers, static_cast<int>(config.tiles.size())));
    config.threadsPerTile = std::max(1, default_worker_count() / config.tilesAtOnce);
    config.reuseCachedStages = reuse;
    Pass pass;
    const auto start = Clock::now();
    CatalogParallelStages stages;
    stages.start(config);
    auto print_lines = [&] {
        for (const std::string& line : stages.takeLogLines()) {
            std::printf("  %s\n", line.c_str());
            for (std::size_t p = line.find(" (cached)"); p != std::string::npos; p = line.find(" (cached)", p + 1))
                ++pass.cached_entries;
        }
    };
    while (!stages.allWorkersFinished()) {
        print_lines();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stages.join();
    print_lines();
    pass.seconds = seconds_since(start);
    for (std::uint64_t i = 0; i < stages.tileCount(); ++i)
        pass.done += stages.tileState(i) == 2 ? 1 : 0;
    pass.entries = stages.completedStages().size();
    return pass;
}

std::map<fs::path, fs::file_time_type> file_times(const fs::path& root)
{
    std::map<fs::path, fs::file_time_type> times;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            times[e.path()] = e.last_write_time();
    return times;
}

using Cell = std::pair<long long, long long>;

void collect(const DTMGrid& g, double min_x, double min_y, double max_x, double max_y, std::map<Cell, float>& out)
{
    for (std::int32_t r = 0; r < g.rows; ++r)
        for (std::int32_t c = 0; c < g.cols; ++c) {
            const std::size_t i = static_cast<std::size_t>(r) * g.cols + c;
            if (i >= g.valid.size() || !g.valid[i])
                continue;
            const double cx = g.origin_x + (c + 0.5) * g.cell_size, cy = g.origin_y + (r + 0.5) * g.cell_size;
            if (cx >= min_x && cx < max_x && cy >= min_y && cy < max_y)
                out[{std::llround(cx / g.cell_size - 0.5), std::llround(cy / g.cell_size - 0.5)}] = g.values[i];
        }
}

void compare_with_whole(const Setup& setup)
{
    const CatalogParallelStages::Config& c = setup.config;
    std::map<Cell, float> mosaic;
    for (const CatalogParallelTile& t : c.tiles) {
        DTMGrid dtm;
        if (read_stage_grid(catalog_stage_file(t.cacheFolder, catalog_stage_key(t.nodeKeys, t.signature, 2), kStageDtm),
                            dtm))
            collect(dtm, t.coreMinX, t.coreMinY, t.coreMaxX, t.coreMaxY, mosaic);
    }
    const auto start = Clock::now();
    std::vector<Point> points;
    SpatialReadRequest all;
    all.min_x = all.min_y = -1e12;
    all.max_x = all.max_y = 1e12;
    all.attribute_bits = 31;
    all.transform = true;
    all.shift_x = kShiftX;
    all.shift_y = kShiftY;
    for (std::size_t s = 0; s < c.sourcePaths.size(); ++s) {
        SpatialLasReader reader;
        std::string error;
        std::vector<Point> part;
        if (!reader.open(c.sourcePaths[s], nullptr, error) || !reader.read_rect_replace(all, part, error)) {
            std::fprintf(stderr, "whole read: %s\n", error.c_str());
            return;
        }
        for (Point& p : part)
            p.source_index = static_cast<std::uint32_t>(s);
        points.insert(points.end(), part.begin(), part.end());
    }
    remove_overlap_duplicates(points, c.sourcePaths.size(), 1.0, nullptr);
    SharedEngineState state;
    SharedTerrainSettings settings;
    settings.dtm_params = c.dtmParams;
    settings.anchor_x = c.dtmParams.align_origin_x;
    settings.anchor_y = c.dtmParams.align_origin_y;
    std::string error;
    for (std::size_t k = 0; k < 2; ++k)
        if (!run_shared_terrain_node(c.nodes[k], points, state, settings, error, {})) {
            std::fprintf(stderr, "whole DTM: %s\n", error.c_str());
            return;
        }
    std::map<Cell, float> whole;
    const double inner = 10.0;
    collect(state.dtm, setup.min_x + inner, setup.min_y + inner, setup.max_x - inner, setup.max_y - inner, whole);
    // Cells within 5 m of a tile border, where a seam would show, and the rest.
    std::vector<double> d, near_border, inside;
    const double cell = state.dtm.cell_size;
    for (const auto& [key, z] : whole) {
        const auto it = mosaic.find(key);
        if (it == mosaic.end())
            continue;
        const double diff = std::fabs(it->second - z);
        d.push_back(diff);
        const double fx = std::fmod((key.first + 0.5) * cell - setup.plan_x, setup.tile);
        const double fy = std::fmod((key.second + 0.5) * cell - setup.plan_y, setup.tile);
        const double border = std::min({fx, setup.tile - fx, fy, setup.tile - fy});
        (border < 5.0 ? near_border : inside).push_back(diff);
    }
    auto p95 = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() * 95 / 100];
    };
    if (d.empty()) {
        std::printf("whole-collection DTM: no common cells\n");
        return;
    }
    std::sort(d.begin(), d.end());
    std::printf("whole-collection DTM (%zu points, %.1f s): %zu of %zu inner cells compared; |difference| "
                "median %.3f m, p95 %.3f m, p99 %.3f m, max %.3f m\n",
                points.size(), seconds_since(start), d.size(), whole.size(), d[d.size() / 2], d[d.size() * 95 / 100],
                d[d.size() * 99 / 100], d.back());
    const std::size_t near_count = near_border.size(), inside_count = inside.size();
    std::printf("  p95 within 5 m of a tile border %.3f m (%zu cells), farther %.3f m (%zu cells)\n", p95(near_border),
                near_count, p95(inside), inside_count);
}

} // namespace

int main(int argc, char** argv)
{
    int only_workers = 0;
    bool whole = true;
    bool classes_as_ground = false;
    Setup setup;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--workers") == 0 && i + 1 < argc)
            only_workers = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--no-whole") == 0)
            whole = false;
        else if (std::strcmp(argv[i], "--ground-method") == 0 && i + 1 < argc)
            setup.ground_method = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--buffer") == 0 && i + 1 < argc)
            setup.buffer = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--classes-as-ground") == 0)
            classes_as_ground = true;
    }
    if (classes_as_ground)
        set_shared_ground_classifier([](const std::vector<Point>& pts, const GroundParams&, GroundProgressCallback) {
            GroundResult r;
            for (const Point& p : pts)
                r.mask.push_back(p.classification == 2 ? 1 : 0);
            return r;
        });
    const fs::path data = bench::shared_data_dir() / "bcts";
    const fs::path dir = fs::temp_directory_path() / ("tarvik_bench_catalog_stages_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<fs::path> sources;
    for (int k = 1; k <= 4; ++k) {
        const std::string name = "bcts_" + std::to_string(k);
        if (!fs::exists(data / (name + ".laz"))) {
            std::fprintf(stderr, "bcts samples not found in %s\n", data.c_str());
            return 1;
        }
        // The samples stay where they are; the run sees them through links.
        fs::create_symlink(data / (name + ".laz"), dir / (name + ".laz"));
        fs::create_symlink(data / (name + ".lax"), dir / (name + ".lax"));
        sources.push_back(dir / (name + ".laz"));
    }
    if (!make_setup(sources, dir / "cache", setup))
        return 1;
    const int all = hardware_thread_count();
    const std::vector<int> worker_runs = only_workers ? std::vector<int>{only_workers} : std::vector<int>{1, all};
    int status = 0;
    for (int workers : worker_runs) {
        fs::remove_all(dir / "cache");
        for (CatalogParallelTile& t : setup.config.tiles)
            t.cacheFolder = dir / "cache" / ("tile_" + std::to_string(t.id));
        const Pass pass = run_pass(setup.config, workers, false);
        const int at_once = std::max(1, std::min<int>(workers, static_cast<int>(setup.config.tiles.size())));
        std::printf("%d worker(s) of %d threads: %llu of %zu tiles done, %llu stages, %.2f s, %.0f points/s\n",
                    at_once, std::max(1, default_worker_count() / at_once),
                    static_cast<unsigned long long>(pass.done), setup.config.tiles.size(),
                    static_cast<unsigned long long>(pass.entries), pass.seconds, setup.points / pass.seconds);
        status |= pass.done == setup.config.tiles.size() ? 0 : 2;
    }
    std::printf("peak resident memory after the passes: %.1f MiB\n", peak_kib() / 1024.0);
    if (!only_workers) {
        const auto before = file_times(dir / "cache");
        const Pass again = run_pass(setup.config, all, true);
        const bool untouched = file_times(dir / "cache") == before;
        std::printf("reuse pass: %llu tiles done, %llu stages, %llu of them from the cache, %.2f s, stage files %s\n",
                    static_cast<unsigned long long>(again.done), static_cast<unsigned long long>(again.entries),
                    static_cast<unsigned long long>(again.cached_entries), again.seconds,
                    untouched ? "unchanged" : "REWRITTEN");
        status |= untouched && again.cached_entries == again.entries ? 0 : 4;
    }
    if (whole)
        compare_with_whole(setup);
    fs::remove_all(dir);
    return status;
}
