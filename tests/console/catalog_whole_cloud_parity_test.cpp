// A Catalog run gives the whole cloud's ground: Topography.laz cut into four
// tiles by the tiles tool (their borders at the cloud's corner plus 144 m, on
// no cell of any ground filter's grid), classified tile by tile with a buffer
// of the cloth's reach (50 m) by catalog-pipeline and as one cloud by the
// ground tool, with the same explicit method (the cloth, whose sheet couples
// the farthest) and settings, both among the last and single returns. The
// points get the same ground verdict.

#include <cmath>
#include <filesystem>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "pointcloud/las/las_reader.h"
#include "program_run.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

using PointKey = std::tuple<long long, long long, long long, long long>;

// Ground verdict (class 2) of every point of the files, by its horizontal
// position in millimetres, its GPS time in microseconds and its return number
// (the heights of a normalised copy are not its elevations).
std::map<PointKey, bool> ground_by_point(const std::vector<fs::path>& files)
{
    std::map<PointKey, bool> out;
    for (const fs::path& f : files) {
        las::LasReader reader;
        EXPECT_TRUE(reader.open_reader(f, nullptr)) << f;
        const las::LasHeader& h = reader.header();
        while (reader.read_point()) {
            const las::LasPoint& p = reader.point();
            const auto mm = [](double v) { return std::llround(v * 1000.0); };
            const PointKey key{mm(p.x * h.scale_x + h.offset_x), mm(p.y * h.scale_y + h.offset_y),
                               std::llround(p.gps_time * 1e6), p.return_number};
            EXPECT_TRUE(out.emplace(key, p.classification == 2).second) << "two points share a key in " << f;
        }
    }
    return out;
}

std::vector<fs::path> laz_files(const fs::path& dir)
{
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".laz")
            out.push_back(e.path());
    return out;
}

TEST(CatalogWholeCloudParity, TilesOfTopographyClassifyTheirPointsAsTheWholeCloud)
{
    TARVIK_REQUIRE_SHARED_FILE(source, "Topography.laz");
    test::TempDir dir;
    const fs::path whole = dir.path() / "Topography.laz";
    fs::copy_file(source, whole);
    const fs::path tiles = dir.path() / "tiles";
    const auto run = [&dir](const std::vector<std::string>& args) {
        const test::ProgramRun r = test::run_program(args, dir.path(), 900);
        EXPECT_EQ(r.code, 0) << args[1] << ": " << r.err;
        return r.code == 0;
    };
    ASSERT_TRUE(run({"--tool", "tiles", "--input", whole.string(), "--output-dir", tiles.string(), "--tile-size",
                     "144", "--buffer", "0"}));
    ASSERT_EQ(laz_files(tiles).size(), 4u);

    // The cloth: its particles, its blocks, its start and its reach all
    // followed the tile layout before they were laid on one lattice.
    const fs::path ground = dir.path() / "ground.laz";
    ASSERT_TRUE(run({"--tool", "ground", "--input", whole.string(), "--output", ground.string(), "--method", "csf"}));
    const fs::path catalog = dir.path() / "catalog";
    const test::ProgramRun tiled = test::run_program(
        {"--tool", "catalog-pipeline", "--input-dir", tiles.string(), "--output-dir", catalog.string(), "--products",
         "ground", "--ground-method", "csf", "--buffer", "50", "--terrain-cache", "0", "--build-index", "0",
         "--workers", "2"},
        dir.path(), 900);
    ASSERT_EQ(tiled.code, 0) << tiled.err;
    // The buffer covers the cloth's reach: the run reads it and has nothing to warn of.
    EXPECT_NE(tiled.err.find("| buffer=50 m |"), std::string::npos) << tiled.err;
    EXPECT_EQ(tiled.err.find("WARNING: the buffer"), std::string::npos) << tiled.err;

    const std::map<PointKey, bool> a = ground_by_point({ground});
    const std::map<PointKey, bool> b = ground_by_point(laz_files(catalog / "classified"));
    ASSERT_EQ(a.size(), 73403u);
    ASSERT_EQ(b.size(), a.size());
    std::uint64_t ground_a = 0, ground_b = 0, differ = 0;
    for (const auto& [key, is_ground] : a) {
        const auto it = b.find(key);
        ASSERT_NE(it, b.end());
        ground_a += is_ground;
        ground_b += it->second;
        differ += is_ground != it->second;
    }
    ASSERT_GT(ground_a, 10000u);
    // Both programs lay the cloud in the same frame (the collection's
    // centre), so the single-precision coordinates agree bit for bit: one
    // point of about 18,000 ground points is classified otherwise, with 50 m
    // of buffer as with 70 m. A console frame in whole metres against the Catalog's exact
    // centre gave 39; grids laid from each tile's own corner gave 2,684.
    EXPECT_LE(differ, ground_a / 10000) << "points classified otherwise in the tiles; ground " << ground_a
                                        << " whole, " << ground_b << " tiles";
}

} // namespace
} // namespace tarvik
