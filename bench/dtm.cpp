// DTM throughput: cells per second for the TIN and KNN-IDW methods at 0.5 m on
// the bcts sample tiles (or a synthetic cloud when they are absent or cannot
// be read). Prints numbers only; asserts nothing.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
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
    for (int i = 1; i <= 4; ++i) {
        const fs::path path = dir / ("bcts_" + std::to_string(i) + ".laz");
        if (!fs::exists(path))
            continue;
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
    return 0;
}
