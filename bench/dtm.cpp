// DTM throughput: cells per second for the TIN and KNN-IDW methods at 0.5 m on
// the bcts sample tiles (or a synthetic cloud when they are absent or cannot
// be read). Then the DTM step on the four tiles together (reading them, then
// the 0.5 m TIN) on one worker and on every worker this process may use, in
// one run: wall and CPU time of each part, the cores the workers kept busy,
// the speed-up on idle cores that the work left on the calling thread allows,
// and whether both runs gave the same raster to the byte. Prints numbers only;
// asserts nothing. Run it under taskset to choose the workers.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_data.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/point_cloud.h"
#include "runtime/worker_pool.h"
#include "terrain/dtm_interpolation.h"
#include "terrain/dtm_methods.h"

namespace fs = std::filesystem;
using namespace tarvik;
using tarvik::bench::shared_data_dir;

namespace {

using tarvik::bench::cpu_seconds;

struct Tile {
    std::string name;
    std::vector<Point> points;
    std::vector<std::uint8_t> mask;
};

bool load_tile(const fs::path& path, Tile& tile, std::string& error)
{
    LasFileInfo info;
    if (!inspect_las_file(path, info, error))
        return false;
    PointCloudLoadTransform transform;
    // A local frame near the origin keeps float coordinates at millimetres.
    transform.shift_x = -std::floor(info.min_x);
    transform.shift_y = -std::floor(info.min_y);
    PointCloud cloud;
    if (!cloud.load(path, UINT64_MAX, transform, error))
        return false;
    tile.name = path.filename().string();
    tile.points = std::move(cloud.points);
    tile.mask.resize(tile.points.size());
    for (std::size_t i = 0; i < tile.points.size(); ++i)
        tile.mask[i] = tile.points[i].classification == 2 ? 1 : 0;
    return true;
}

Tile synthetic_tile()
{
    Tile t;
    t.name = "synthetic 400 m x 400 m, 8 pts/m2";
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    const auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
    };
    for (int i = 0; i < 400 * 400 * 8; ++i) {
        Point p;
        p.x = static_cast<float>(next() * 400.0);
        p.y = static_cast<float>(next() * 400.0);
        const double ground = 300.0 + 0.1 * p.x + 5.0 * std::sin(p.y / 30.0);
        const bool is_ground = next() < 0.35;
        p.z = static_cast<float>(ground + (is_ground ? 0.0 : next() * 25.0));
        t.points.push_back(p);
        t.mask.push_back(is_ground ? 1 : 0);
    }
    return t;
}

struct Timed {
    double seconds = 0.0;
    double cpu = 0.0;    // every thread of the process
    double caller = 0.0; // the calling thread: the part no worker shares
};

template <class Body>
Timed timed(int workers, Body&& body)
{
    thread_worker_override = workers;
    Timed out;
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double caller0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    body();
    out.caller = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - caller0;
    out.cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    thread_worker_override = 0;
    return out;
}

void print_pair(const char* part, const Timed& one, const Timed& all, int workers, const char* same)
{
    const double serial = std::clamp(all.caller / std::max(one.cpu, 1e-9), 0.0, 1.0);
    const double bound = 1.0 / (serial + (1.0 - serial) / static_cast<double>(workers));
    std::printf("  %-22s 1 worker %6.3f s (CPU %6.3f s) | %d workers %6.3f s (CPU %6.3f s, %4.1f cores busy, calling "
                "thread %5.3f s) | wall 1/%d %5.2fx, on idle cores at most %4.1fx%s%s\n",
                part, one.seconds, one.cpu, workers, all.seconds, all.cpu, all.cpu / std::max(all.seconds, 1e-9),
                all.caller, workers, one.seconds / std::max(all.seconds, 1e-9), bound, same[0] ? " | same raster: " : "",
                same);
}

// The DTM step on the tiles as one cloud, on one worker and on all.
void run_step(const std::vector<fs::path>& paths)
{
    const int workers = worker_count();
    std::vector<Point> points[2];
    std::vector<std::uint8_t> mask[2];
    DTMGrid grid[2];
    Timed read[2], build[2];
    for (int k = 0; k < 2; ++k) {
        const int w = k == 0 ? 1 : workers;
        // Only the reading is timed; joining the tiles into one cloud is not
        // part of the step.
        std::vector<PointCloud> clouds(paths.size());
        bool loaded = true;
        read[k] = timed(w, [&] {
            LasFileInfo info;
            std::string error;
            if (!inspect_las_file(paths.front(), info, error)) {
                loaded = false;
                return;
            }
            PointCloudLoadTransform transform;
            transform.shift_x = -std::floor(info.min_x);
            transform.shift_y = -std::floor(info.min_y);
            for (std::size_t t = 0; t < paths.size() && loaded; ++t)
                if (!clouds[t].load(paths[t], UINT64_MAX, transform, error)) {
                    std::printf("%s: %s\n", paths[t].filename().c_str(), error.c_str());
                    loaded = false;
                }
        });
        if (!loaded)
            return;
        for (const PointCloud& cloud : clouds)
            points[k].insert(points[k].end(), cloud.points.begin(), cloud.points.end());
        mask[k].resize(points[k].size());
        for (std::size_t i = 0; i < points[k].size(); ++i)
            mask[k][i] = points[k][i].classification == 2 ? 1 : 0;
        DTMParams p;
        p.method = 4;
        p.resolution = 0.5f;
        p.threads = k == 0 ? 1 : 0;
        build[k] = timed(w, [&] { grid[k] = build_dtm(points[k], mask[k], p, {}); });
    }
    const bool same = grid[0].cols == grid[1].cols && grid[0].rows == grid[1].rows &&
                      grid[0].valid == grid[1].valid && grid[0].values.size() == grid[1].values.size() &&
                      std::equal(grid[0].values.begin(), grid[0].values.end(), grid[1].values.begin(),
                                 [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; });
    std::printf("DTM step, %zu tiles together, %zu points, TIN 0.5 m, %d x %d cells:\n", paths.size(),
                points[1].size(), grid[1].cols, grid[1].rows);
    print_pair("read", read[0], read[1], workers, "");
    print_pair("TIN raster", build[0], build[1], workers, same ? "yes" : "NO");
    const Timed total0{read[0].seconds + build[0].seconds, read[0].cpu + build[0].cpu, read[0].caller + build[0].caller};
    const Timed total1{read[1].seconds + build[1].seconds, read[1].cpu + build[1].cpu, read[1].caller + build[1].caller};
    print_pair("read + TIN raster", total0, total1, workers, "");
}

void run(const Tile& tile, int method)
{
    DTMParams p;
    p.method = method;
    p.resolution = 0.5f;
    const auto start = std::chrono::steady_clock::now();
    const DTMGrid g = build_dtm(tile.points, tile.mask, p, {});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cells = static_cast<double>(g.cols) * static_cast<double>(g.rows);
    std::size_t valid = 0;
    for (const std::uint8_t v : g.valid)
        valid += v;
    std::printf("%-28s %-16s %6d x %-6d %10zu valid  %8.3f s  %12.0f cells/s\n", tile.name.c_str(),
                dtm_method_name(method), g.cols, g.rows, valid, seconds, seconds > 0 ? cells / seconds : 0.0);
}

} // namespace

int main()
{
    std::vector<Tile> tiles;
    const fs::path dir = shared_data_dir() / "bcts";
    std::vector<fs::path> step_paths;
    for (int i = 1; i <= 4; ++i) {
        const fs::path path = dir / ("bcts_" + std::to_string(i) + ".laz");
        if (!fs::exists(path))
            continue;
        step_paths.push_back(path);
        Tile t;
        std::string error;
        if (load_tile(path, t, error) && t.points.size() >= 1000)
            tiles.push_back(std::move(t));
        else if (error.empty())
            std::printf("%s: only %zu points decoded\n", path.filename().c_str(), t.points.size());
        else
            std::printf("%s: %s\n", path.filename().c_str(), error.c_str());
    }
    if (tiles.empty()) {
        std::printf("bcts tiles not available; using a synthetic cloud\n");
        tiles.push_back(synthetic_tile());
    }
    std::printf("workers: %d\n", worker_count());
    for (const Tile& t : tiles) {
        std::size_t ground = 0;
        for (const std::uint8_t m : t.mask)
            ground += m;
        std::printf("%s: %zu points, %zu ground\n", t.name.c_str(), t.points.size(), ground);
        run(t, 4);
        run(t, 2);
    }
    if (step_paths.size() == 4)
        run_step(step_paths);
    return 0;
}
