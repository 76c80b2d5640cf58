// The whole terrain chain of the console program over a collection: ground,
// DTM and height normalisation of the four bcts tiles through catalog-pipeline
// (products terrain), as whole runs of the program, next to its floor: decoding
// the same tiles and writing them again as one LAZ file (merge). It prints the
// median wall time and peak resident memory of both, the stage sums of the
// last run, each tile's stages and how much of the workers' time went idle
// (waiting, start-up, the serial merge of the DTM tiles).
//
// With --baseline <other TarvikCLI> the two programs run in turn (A B A B ...)
// and the ratio of their wall times is taken pair by pair; the products of the
// two (normalised LAZ files and the merged DTM) are compared byte for byte, and
// the bench exits with 3 when they differ.
//
// After the runs, the floor the ground filter leaves (default method only):
// every Catalog tile's points (its source and the buffer from its
// neighbours) go through the filter's engines one at a time on this thread,
// each engine timed alone. An engine's densification is serial (each
// candidate meets the TIN every earlier insertion left) and every engine of a
// tile runs on one thread, so a tile's ground takes at least its largest
// engine, and with the run's tiles at a time (threads / 4) in claim order the
// ground alone takes at least the printed lane, however many idle cores
// there are.
//
// Usage: bench_catalog_chain [--cli path] [--baseline path] [--runs N]
//                            [--ground-method M] [--workers N] [--memory-budget-mb B]
//                            [--buffer M] (the floor's buffer; default the run's own)
// The tiles are copied (with their .lax sidecars) to a temporary folder, which
// is removed afterwards.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_data.h"
#include "bench_process.h"
#include "catalog/catalog_tile_scheduler.h"
#include "pointcloud/las/las_reader.h"
#include "runtime/worker_pool.h"
#include "terrain/ground_params.h"
#include "terrain/ptd_densifier.h"
#include "terrain/ptd_fronts.h"
#include "terrain/ptd_tiles.h"
#include "terrain/ground_processor.h"
#include "terrain/terrain_interpolator.h"

namespace fs = std::filesystem;
using tarvik::bench::median;
using tarvik::bench::ProcessTimes;
using tarvik::bench::run_process;

namespace {

// One tile's row of the run's manifest.
struct TileStages {
    std::string file;
    double core_points = 0, buffer_points = 0;
    double read = 0, ground = 0, terrain = 0, dtm = 0, write = 0, cache = 0;
    double busy() const { return read + ground + terrain + dtm + write + cache; }
};

std::vector<std::string> split(const std::string& line, char by)
{
    std::vector<std::string> out;
    std::stringstream in(line);
    for (std::string piece; std::getline(in, piece, by);)
        out.push_back(piece);
    return out;
}

std::vector<TileStages> read_manifest(const fs::path& path)
{
    std::vector<TileStages> tiles;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        const std::vector<std::string> f = split(line, ',');
        if (f.size() < 17)
            continue;
        TileStages t;
        t.file = f[0];
        t.core_points = std::atof(f[4].c_str());
        t.buffer_points = std::atof(f[5].c_str());
        t.read = std::atof(f[10].c_str()) + std::atof(f[11].c_str());
        t.ground = std::atof(f[12].c_str());
        t.terrain = std::atof(f[13].c_str());
        t.dtm = std::atof(f[14].c_str());
        t.write = std::atof(f[15].c_str());
        t.cache = std::atof(f[16].c_str());
        tiles.push_back(t);
    }
    return tiles;
}

// The value after "key=" on the program's result line, or -1.
double result_value(const fs::path& log, const std::string& key)
{
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("CATALOG_PIPELINE_OK", 0) != 0)
            continue;
        const std::size_t at = line.find(" " + key + "=");
        if (at != std::string::npos)
            return std::atof(line.c_str() + at + key.size() + 2);
    }
    return -1.0;
}

std::string file_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The products of a run: the merged DTM and every normalised tile, by name.
std::vector<fs::path> products(const fs::path& out)
{
    std::vector<fs::path> files = {"Tarvik_FINAL_MERGED_DTM.tif"};
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out / "normalized", ec))
        files.push_back(fs::path("normalized") / e.path().filename());
    std::sort(files.begin() + 1, files.end());
    return files;
}

// Byte-exact comparison of two runs' products; prints each difference.
bool same_products(const fs::path& a, const fs::path& b)
{
    const std::vector<fs::path> fa = products(a), fb = products(b);
    bool same = fa == fb;
    if (!same)
        std::printf("product lists differ (%zu and %zu files)\n", fa.size(), fb.size());
    for (const fs::path& f : fa) {
        if (!fs::exists(a / f) || !fs::exists(b / f) || file_bytes(a / f) != file_bytes(b / f)) {
            std::printf("DIFFERENT: %s\n", f.string().c_str());
            same = false;
        }
    }
    return same;
}

double thread_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Source {
    std::string name;
    double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    std::vector<tarvik::TerrainWorkPoint> points; // in the collection's frame
    std::vector<std::uint8_t> last_or_single;     // 1 for a last or single return
};

// One engine of a Catalog tile's ground: the points it sees and its time
// alone on this thread.
struct EngineTime {
    std::uint64_t seen = 0;
    double cpu = 0, wall = 0;
};

// The filter's engines of one Catalog tile, as its tiled run lays them out.
std::vector<EngineTime> time_engines(const std::vector<tarvik::TerrainWorkPoint>& points,
                                     const tarvik::GroundParams& params)
{
    tarvik::PtdTilePlan plan;
    std::vector<EngineTime> engines;
    if (!tarvik::plan_ptd_tiles(points, params, plan))
        return engines;
    const auto tiles = static_cast<std::size_t>(plan.tile_count());
    std::vector<std::vector<std::uint32_t>> lists(tiles);
    for (std::size_t j = 0; j < points.size(); ++j) {
        const tarvik::PtdTilePlan::Cover cover = plan.engines_seeing(points[j].x, points[j].y);
        for (std::int32_t r = cover.row_lo; r <= cover.row_hi; ++r)
            for (std::int32_t c = cover.col_lo; c <= cover.col_hi; ++c)
                lists[static_cast<std::size_t>(c) + static_cast<std::size_t>(plan.columns) * r].push_back(
                    static_cast<std::uint32_t>(j));
    }
    for (std::size_t t = 0; t < tiles; ++t) {
        if (lists[t].empty())
            continue;
        EngineTime e;
        e.seen = lists[t].size();
        const auto wall0 = std::chrono::steady_clock::now();
        const double cpu0 = thread_cpu_seconds();
        tarvik::ProgressiveTinDensifier engine(tarvik::ptd_settings_from(params, 1, false),
                                               plan.engine_extent(static_cast<std::int32_t>(t)));
        for (std::size_t i = 0; i < lists[t].size(); ++i) {
            const tarvik::TerrainWorkPoint& p = points[lists[t][i]];
            engine.add_point(p.x, p.y, p.z, static_cast<std::int32_t>(i));
        }
        engine.run();
        e.cpu = thread_cpu_seconds() - cpu0;
        e.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        engines.push_back(e);
    }
    return engines;
}

// How long a tile's ground takes on `workers` idle cores when its engines,
// claimed in plan order, may start only while those in flight see at most
// `budget` points between them (or none is in flight).
double ground_on_idle_cores(const std::vector<EngineTime>& engines, int workers, std::uint64_t budget)
{
    struct Running {
        double end;
        std::uint64_t seen;
    };
    std::vector<Running> running;
    std::vector<std::size_t> waiting;
    std::size_t next = 0;
    int free = std::max(workers, 1);
    std::uint64_t in_flight = 0;
    double now = 0;
    for (;;) {
        for (; free > 0 && next < engines.size(); --free)
            waiting.push_back(next++);
        for (auto it = waiting.begin(); it != waiting.end();) {
            const EngineTime& e = engines[*it];
            if (in_flight == 0 || in_flight + e.seen <= budget) {
                running.push_back({now + e.cpu, e.seen});
                in_flight += e.seen;
                it = waiting.erase(it);
            } else {
                ++it;
            }
        }
        if (running.empty())
            return now;
        auto first = std::min_element(running.begin(), running.end(),
                                      [](const Running& a, const Running& b) { return a.end < b.end; });
        now = first->end;
        in_flight -= first->seen;
        running.erase(first);
        ++free;
    }
}

// Prints the ground's floor of the four tiles (see the top of the file).
void print_ground_floor(const fs::path& tiles, double buffer, int tiles_at_once, double floor_s)
{
    std::vector<Source> sources;
    double box[4] = {1e300, 1e300, -1e300, -1e300};
    std::vector<tarvik::las::LasReader> readers(4);
    for (int k = 1; k <= 4; ++k) {
        tarvik::las::LasReader& reader = readers[static_cast<std::size_t>(k - 1)];
        const fs::path path = tiles / ("bcts_" + std::to_string(k) + ".laz");
        if (!reader.open_reader(path)) {
            std::printf("%s: %s\n", path.string().c_str(), reader.get_error().c_str());
            return;
        }
        const tarvik::las::LasHeader& h = reader.header();
        Source s;
        s.name = path.filename().string();
        s.min_x = h.min_x, s.min_y = h.min_y, s.max_x = h.max_x, s.max_y = h.max_y;
        box[0] = std::min(box[0], h.min_x), box[1] = std::min(box[1], h.min_y);
        box[2] = std::max(box[2], h.max_x), box[3] = std::max(box[3], h.max_y);
        sources.push_back(s);
    }
    const double cx = std::round((box[0] + box[2]) * 0.5), cy = std::round((box[1] + box[3]) * 0.5);
    std::uint64_t records = 0;
    for (std::size_t k = 0; k < sources.size(); ++k) {
        const tarvik::las::LasHeader& h = readers[k].header();
        while (readers[k].read_point()) {
            const tarvik::las::LasPoint& lp = readers[k].point();
            const bool extended = h.point_data_format >= 6;
            sources[k].last_or_single.push_back(
                tarvik::hidden_return(extended ? lp.extended_return_number : lp.return_number & 7,
                                      extended ? lp.extended_number_of_returns : lp.number_of_returns & 7)
                    ? 0
                    : 1);
            sources[k].points.push_back({static_cast<float>(lp.x * h.scale_x + h.offset_x - cx),
                                         static_cast<float>(lp.y * h.scale_y + h.offset_y - cy),
                                         static_cast<float>(lp.z * h.scale_z + h.offset_z)});
        }
        records += sources[k].points.size();
    }
    tarvik::GroundParams params;
    params.algorithm = 0;
    // The run's buffer: the filter's reach and the terrain's outer edge.
    if (!(buffer > 0.0))
        buffer = std::max(25.0, tarvik::ground_filter_reach(params) + tarvik::kTerrainOuterEdge);
    tarvik::place_ground_grids(params, -cx, -cy, 1.0);
    tarvik::place_ground_collection(params, box[0], box[1], box[2], box[3], records, -cx, -cy, 1.0);

    std::printf("\nthe ground's floor: each Catalog tile's filter engines alone on one core (buffer %.0f m)\n",
                buffer);
    std::printf("%-12s %9s %9s %s\n", "tile", "points", "largest", "engines: points seen, CPU s (wall s)");
    std::vector<tarvik::CatalogRect> extents;
    std::vector<double> largest, held, side_by_side;
    const int threads_per_tile = std::max(tarvik::hardware_thread_count() / std::max(tiles_at_once, 1), 1);
    double engines_cpu = 0;
    for (const Source& s : sources) {
        extents.push_back({s.min_x, s.min_y, s.max_x, s.max_y});
        const double x0 = s.min_x - buffer - cx, x1 = s.max_x + buffer - cx;
        const double y0 = s.min_y - buffer - cy, y1 = s.max_y + buffer - cy;
        // The core first, in its own order, then the neighbours' points in
        // the window, as the tile reads them; the filter sees the last and
        // single returns.
        std::vector<tarvik::TerrainWorkPoint> points;
        for (const Source* n : {&s, static_cast<const Source*>(nullptr)})
            for (const Source& m : sources) {
                if ((n && &m != n) || (!n && &m == &s))
                    continue;
                for (std::size_t i = 0; i < m.points.size(); ++i) {
                    const tarvik::TerrainWorkPoint& p = m.points[i];
                    if ((!params.last_and_single_returns_only || m.last_or_single[i]) && p.x >= x0 && p.x <= x1 &&
                        p.y >= y0 && p.y <= y1)
                        points.push_back(p);
                }
            }
        const std::vector<EngineTime> engines = time_engines(points, params);
        double most = 0;
        std::string line;
        for (const EngineTime& e : engines) {
            most = std::max(most, e.cpu);
            engines_cpu += e.cpu;
            char text[96];
            std::snprintf(text, sizeof text, "  %llu, %.2f (%.2f)", static_cast<unsigned long long>(e.seen), e.cpu,
                          e.wall);
            line += text;
        }
        largest.push_back(most);
        // Before: the engines in flight held to two thirds of the tile's
        // points; now they run as the tile's threads allow.
        held.push_back(ground_on_idle_cores(engines, threads_per_tile, points.size() / 3 * 2));
        side_by_side.push_back(ground_on_idle_cores(engines, threads_per_tile, ~std::uint64_t{0} / 4));
        std::printf("%-12s %9zu %9.2f%s\n", s.name.c_str(), points.size(), most, line.c_str());
    }
    // The run's claim order; a tile's ground takes at least its largest
    // engine, and a worker takes the next tile when it is free.
    const std::vector<std::uint64_t> order =
        tarvik::catalog_tile_order(extents, tarvik::CatalogRect{box[0], box[1], box[2], box[3]});
    const auto lane_of = [&](const std::vector<double>& ground) {
        std::vector<double> free_at(static_cast<std::size_t>(std::max(tiles_at_once, 1)), 0.0);
        for (const std::uint64_t t : order)
            *std::min_element(free_at.begin(), free_at.end()) += ground[static_cast<std::size_t>(t)];
        return *std::max_element(free_at.begin(), free_at.end());
    };
    const double lane = lane_of(largest);
    const double biggest = *std::max_element(largest.begin(), largest.end());
    std::printf("engines' CPU in all %.2f s; the largest engine %.2f s\n", engines_cpu, biggest);
    std::printf("ground lane on idle cores, %d tiles at a time of %d threads, in claim order: engines held to two "
                "thirds of a tile's points %.2f s; side by side %.2f s; the floor (each tile its largest engine) "
                "%.2f s\n",
                tiles_at_once, threads_per_tile, lane_of(held), lane_of(side_by_side), lane);
    std::printf("goal: under 3 s and at most 2.5 x the floor (%.2f s here): the ground lane's floor alone is %.2fx "
                "the floor, the largest engine alone %.2fx\n",
                2.5 * floor_s, lane / floor_s, biggest / floor_s);
}

struct Side {
    std::string program;
    std::vector<double> wall, peak;
    fs::path out, log;
};

} // namespace

int main(int argc, char** argv)
{
    std::string program = TARVIK_CLI_PATH, baseline, method, workers, budget;
    int runs = 5;
    double buffer = 0.0; // the run's own
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--cli")
            program = argv[i + 1];
        else if (option == "--baseline")
            baseline = argv[i + 1];
        else if (option == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--ground-method")
            method = argv[i + 1];
        else if (option == "--workers")
            workers = argv[i + 1];
        else if (option == "--memory-budget-mb")
            budget = argv[i + 1];
        else if (option == "--buffer")
            buffer = std::atof(argv[i + 1]);
    }
    const fs::path data = tarvik::bench::shared_data_dir() / "bcts";
    const fs::path folder = fs::temp_directory_path() / ("tarvik_bench_chain_" + std::to_string(getpid()));
    const fs::path tiles = folder / "tiles";
    fs::create_directories(tiles);
    std::string list;
    for (int k = 1; k <= 4; ++k) {
        for (const char* ext : {".laz", ".lax"}) {
            const fs::path source = data / ("bcts_" + std::to_string(k) + ext);
            if (!fs::exists(source)) {
                std::printf("%s is missing\n", source.string().c_str());
                return 1;
            }
            fs::copy_file(source, tiles / source.filename());
            fs::permissions(tiles / source.filename(), fs::perms::owner_write, fs::perm_options::add);
        }
        list += (list.empty() ? "" : ",") + (tiles / ("bcts_" + std::to_string(k) + ".laz")).string();
    }

    std::vector<Side> sides = {{program, {}, {}, folder / "out_a", folder / "log_a.txt"}};
    if (!baseline.empty())
        sides.push_back({baseline, {}, {}, folder / "out_b", folder / "log_b.txt"});
    auto chain = [&](const Side& side) {
        std::vector<std::string> args = {side.program, "--tool", "catalog-pipeline", "--input-dir", tiles.string(),
                                         "--output-dir", side.out.string(), "--products", "terrain"};
        for (const auto& [name, value] : {std::pair<const char*, std::string>{"--ground-method", method},
                                          {"--workers", workers}, {"--memory-budget-mb", budget}})
            if (!value.empty()) {
                args.push_back(name);
                args.push_back(value);
            }
        return args;
    };
    const std::vector<std::string> floor_args = {program, "--tool", "merge", "--input", list, "--output",
                                                 (folder / "floor.laz").string()};
    std::vector<double> floor_wall, floor_peak;

    int status = 0;
    for (int r = -1; r < runs && status == 0; ++r) { // run -1 warms the file cache
        for (Side& side : sides) {
            fs::remove_all(side.out);
            const ProcessTimes t = run_process(chain(side), side.log.string());
            if (t.code != 0) {
                std::printf("%s failed with exit code %d (see %s)\n", side.program.c_str(), t.code,
                            side.log.c_str());
                status = 1;
                break;
            }
            if (r >= 0) {
                side.wall.push_back(t.wall);
                side.peak.push_back(t.peak_bytes);
            }
        }
        const ProcessTimes f = run_process(floor_args);
        if (f.code != 0) {
            std::printf("the floor (merge) failed with exit code %d\n", f.code);
            status = 1;
        } else if (r >= 0) {
            floor_wall.push_back(f.wall);
            floor_peak.push_back(f.peak_bytes);
        }
    }
    if (status != 0)
        return status;

    const std::vector<TileStages> stages = read_manifest(sides[0].out / "catalog_pipeline_manifest.csv");
    double points = 0;
    for (const TileStages& t : stages)
        points += t.core_points;
    const double floor_s = median(floor_wall);
    std::printf("%.0f points in %zu tiles; medians of %d runs\n", points, stages.size(), runs);
    std::printf("%-26s %8s %10s %10s %8s\n", "run", "wall s", "x floor", "peak MiB", "B/point");
    std::printf("%-26s %8.3f %10s %10.1f %8.1f\n", "floor: decode + write LAZ", floor_s, "floor",
                median(floor_peak) / 1048576.0, median(floor_peak) / points);
    for (const Side& side : sides)
        std::printf("%-26s %8.3f %10.2f %10.1f %8.1f\n", &side == &sides[0] ? "chain (this program)" : "chain (baseline)",
                    median(side.wall), median(side.wall) / floor_s, median(side.peak) / 1048576.0,
                    median(side.peak) / points);
    if (sides.size() == 2) {
        std::vector<double> ratios;
        for (std::size_t r = 0; r < sides[0].wall.size(); ++r)
            ratios.push_back(sides[0].wall[r] / sides[1].wall[r]);
        std::printf("wall time this / baseline, median of pairs: %.3f\n", median(ratios));
    }

    // Where the last run's time went.
    const double total_ms = 1000.0 * result_value(sides[0].log, "total");
    const double active = result_value(sides[0].log, "workers");
    std::printf("\nlast run: %.0f ms in the program, %.0f workers\n", total_ms, active);
    std::printf("%-12s %9s %9s %9s %9s %9s %9s %9s\n", "tile", "read", "ground", "terrain", "dtm", "write", "cache",
                "busy");
    TileStages sum;
    sum.file = "sum";
    for (const TileStages& t : stages) {
        std::printf("%-12s %9.0f %9.0f %9.0f %9.0f %9.0f %9.0f %9.0f\n", t.file.c_str(), t.read, t.ground,
                    t.terrain, t.dtm, t.write, t.cache, t.busy());
        sum.read += t.read;
        sum.ground += t.ground;
        sum.terrain += t.terrain;
        sum.dtm += t.dtm;
        sum.write += t.write;
        sum.cache += t.cache;
    }
    std::printf("%-12s %9.0f %9.0f %9.0f %9.0f %9.0f %9.0f %9.0f\n", "sum", sum.read, sum.ground, sum.terrain,
                sum.dtm, sum.write, sum.cache, sum.busy());
    if (total_ms > 0 && active > 0) {
        const double capacity = total_ms * active;
        std::printf("worker time %.0f ms (%.0f workers x the run): busy %.0f ms (%.0f %%), idle %.0f ms (%.0f %%)\n",
                    capacity, active, sum.busy(), 100.0 * sum.busy() / capacity, capacity - sum.busy(),
                    100.0 * (capacity - sum.busy()) / capacity);
    }
    if (sides.size() == 2) {
        const bool same = same_products(sides[0].out, sides[1].out);
        std::printf("products (merged DTM, normalised tiles) of this program and the baseline: %s\n",
                    same ? "identical" : "DIFFERENT");
        status = same ? 0 : 3;
    }
    if (method.empty() || method == "ptd") {
        // The tiles at a time of a run with no workers given: threads / 4, 1 to 4.
        const int at_once = !workers.empty() ? std::max(std::atoi(workers.c_str()), 1)
                                              : std::clamp(tarvik::hardware_thread_count() / 4, 1, 4);
        print_ground_floor(tiles, buffer, at_once, floor_s);
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return status;
}
