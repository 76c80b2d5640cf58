// CHM throughput: points per second of the direct point-to-raster maximum,
// the pit-free and the spike-free CHM at 0.5 m on the bcts sample tiles
// (heights above the lowest ground return of 5 m cells), or on a synthetic forest
// when the tiles are absent. Prints numbers only; asserts nothing.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_data.h"
#include "canopy/chm_engine.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/point_cloud.h"
#include "runtime/worker_pool.h"

namespace fs = std::filesystem;
using namespace tarvik;
using tarvik::bench::shared_data_dir;

namespace {

// A named cloud ready for the CHM: x and y start near zero and z is a height above ground, not an
// elevation.
struct Tile {
    std::string name;
    std::vector<Point> points;
};

// Reads the header first because the shift needs the tile's minimum corner before any point is
// loaded. The tile is filled only after both reads succeed, so on false it is untouched and the
// caller prints the error.
bool load_normalised(const fs::path& path, Tile& tile, std::string& error)
{
    LasFileInfo info;
    if (!inspect_las_file(path, info, error)) return false;
    PointCloudLoadTransform transform;
    // Whole metres are taken off, so a minimum x of 885012.37 becomes about 0.37. Coordinates are
    // floats, whose step near 885,000 is 0.0625 m, too coarse for a 0.5 m raster.
    transform.shift_x = -std::floor(info.min_x);
    transform.shift_y = -std::floor(info.min_y);
    PointCloud cloud;
    if (!cloud.load(path, UINT64_MAX, transform, error)) return false;
    // Heights above the lowest ground return of each 5 m cell (the lowest
    // return where a cell has no ground class): coarse, but enough to give
    // the algorithms a canopy of realistic heights to work on.
    constexpr double kCell = 5.0;
    float max_x = 0.0f;
    float max_y = 0.0f;
    for (const Point& pt : cloud.points) {
        max_x = std::max(max_x, pt.x);
        max_y = std::max(max_y, pt.y);
    }
    // The extra column holds points on the far edge: a maximum x of 10 m divides to 2, so three
    // columns are needed for index 2 to exist.
    const auto cols = static_cast<std::size_t>(max_x / kCell) + 1;
    const auto rows = static_cast<std::size_t>(max_y / kCell) + 1;
    // Infinity marks a cell without a return of that kind, and any real z replaces it through the
    // minimum.
    std::vector<float> ground(cols * rows, INFINITY);
    std::vector<float> lowest(cols * rows, INFINITY);
    // Row-major index: with 3 columns, a point at (12, 7) is in row 1, column 2, so cell 5.
    // Negative coordinates are clamped to 0 because converting them to an unsigned index would be
    // undefined.
    const auto cell = [&](const Point& pt) {
        return static_cast<std::size_t>(std::max(0.0f, pt.y) / kCell) * cols
            + static_cast<std::size_t>(std::max(0.0f, pt.x) / kCell);
    };
    for (const Point& pt : cloud.points) {
        const std::size_t c = cell(pt);
        lowest[c] = std::min(lowest[c], pt.z);
        // Class 2 is ground in the LAS classification.
        if (pt.classification == 2) ground[c] = std::min(ground[c], pt.z);
    }
    tile.name = path.filename().string();
    tile.points = std::move(cloud.points);
    // A second pass is needed because a cell's minimum is known only once every point has been
    // seen. With ground at 101.5, a return at 120 becomes 18.5, and one below the ground return
    // turns negative.
    for (Point& pt : tile.points) {
        const std::size_t c = cell(pt);
        pt.z -= std::isfinite(ground[c]) ? ground[c] : lowest[c];
    }
    return true;
}

Tile synthetic_tile()
{
    Tile t;
    t.name = "synthetic 400 m x 400 m, 8 pts/m2";
    // Xorshift generator with a fixed seed, so every run gets the same forest. The state must not
    // be zero, since shifts and xors would keep it there.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    const auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The top 53 bits divided by 2^53 give a double from 0 up to but not including 1.
        return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
    };
    for (int i = 0; i < 400 * 400 * 8; ++i) {
        Point p;
        p.x = static_cast<float>(next() * 400.0);
        p.y = static_cast<float>(next() * 400.0);
        // About 30 % of the points lie on flat ground at 0; the rest follow a wavy canopy surface
        // of at most 20 m.
        p.z = static_cast<float>(next() < 0.3 ? 0.0 : 20.0 * std::fabs(std::sin(p.x / 7.0) * std::cos(p.y / 5.0)));
        t.points.push_back(p);
    }
    return t;
}

// Only the run_chm call is timed; counting the valid cells comes after the clock is read.
void run(const std::vector<Point>& points, const std::string& label, const std::string& method)
{
    ChmParams p;
    p.method_id = method;
    p.resolution = 0.5f;
    const auto start = std::chrono::steady_clock::now();
    const HeightGrid g = run_chm(points, true, p, {});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::size_t valid = 0;
    for (const std::uint8_t v : g.valid) valid += v;
    std::printf("%-24s %-10s %6d x %-6d %9zu valid %8.3f s %12.0f points/s\n", label.c_str(), method.c_str(), g.cols,
                g.rows, valid, seconds, seconds > 0 ? static_cast<double>(points.size()) / seconds : 0.0);
}

} // namespace

int main()
{
    std::vector<Tile> tiles;
    const fs::path dir = shared_data_dir() / "bcts";
    for (int i = 1; i <= 4; ++i) {
        const fs::path path = dir / ("bcts_" + std::to_string(i) + ".laz");
        if (!fs::exists(path)) continue;
        Tile t;
        std::string error;
        // A tile that fails to load is reported and skipped, and the synthetic forest steps in
        // only when no tile was loaded.
        if (load_normalised(path, t, error))
            tiles.push_back(std::move(t));
        else
            std::printf("%s: %s\n", path.filename().c_str(), error.c_str());
    }
    if (tiles.empty()) {
        std::printf("bcts tiles not available; using a synthetic forest\n");
        tiles.push_back(synthetic_tile());
    }
    const int all = worker_count();
    for (const Tile& t : tiles) {
        std::printf("%s: %zu points\n", t.name.c_str(), t.points.size());
        for (const int workers : {1, all}) {
            thread_worker_override = workers;
            const std::string label = t.name + " w=" + std::to_string(workers);
            run(t.points, label, "p2r");
            run(t.points, label, "pitfree");
            run(t.points, label, "spikefree");
            // With a single worker the second round would repeat the first.
            if (all == 1) break;
        }
    }
    return 0;
}
