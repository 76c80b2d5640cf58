// The sources of a Catalog run cut into the cores of its regular tile grid:
// which core owns a position, every point in exactly one tile file, the
// records unchanged, a cut kept while nothing changed, and sources that
// cannot share a file refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "catalog/catalog_grid_tiles.h"
#include "catalog/catalog_plan.h"
#include "catalog/streaming_project_catalog.h"
#include "catalog_fixture.h"
#include "pointcloud/crs_reprojection.h"
#include "pointcloud/las/las_reader.h"
#include "support/product_crs.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace tarvik {
namespace {

// A 3 x 2 grid of 10 m cores from (0, 0); the last column and row end at the
// extent (25, 15).
CatalogPlan three_by_two()
{
    CatalogPlan plan;
    plan.tile_size = 10.0;
    plan.cols = 3;
    plan.rows = 2;
    for (std::uint32_t r = 0; r < 2; ++r)
        for (std::uint32_t c = 0; c < 3; ++c) {
            CatalogPlanTile t;
            t.id = r * 3 + c + 1;
            t.row = r;
            t.col = c;
            t.min_x = 10.0 * c;
            t.min_y = 10.0 * r;
            t.max_x = std::min(t.min_x + 10.0, 25.0);
            t.max_y = std::min(t.min_y + 10.0, 15.0);
            plan.tiles.push_back(t);
        }
    return plan;
}

TEST(CatalogGridTiles, EachPositionBelongsToOneCore)
{
    const CatalogPlan plan = three_by_two();
    struct Case {
        double x, y;
        std::size_t tile;
    };
    const Case cases[] = {
        {0.0, 0.0, 0},      {9.999, 9.999, 0}, {10.0, 0.0, 1},  // an inner border belongs east
        {5.0, 10.0, 3},     {10.0, 10.0, 4},                    // and north
        {25.0, 0.0, 2},     {25.0, 15.0, 5},                    // the outer maximum edges are closed
        {-3.0, -3.0, 0},    {40.0, 40.0, 5},   {40.0, 2.0, 2},  // beyond the extent: the border tiles
        {19.999999999, 14.0, 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(catalog_grid_tile_of(plan, c.x, c.y), c.tile) << c.x << ", " << c.y;

    CatalogPlan own = plan;
    own.tiles.pop_back(); // not rows * cols tiles: no grid
    EXPECT_EQ(catalog_grid_tile_of(own, 1.0, 1.0), own.tiles.size());

    EXPECT_EQ(catalog_grid_tile_name(12), "tile_12.laz");
    const std::pair<const char*, std::uint32_t> names[] = {
        {"tile_12.laz", 12}, {"tile_1.laz", 1}, {"tile_.laz", 0}, {"tile_012.laz", 0},
        {"tile_3.las", 0},   {"tile_3a.laz", 0}, {"bcts_1.laz", 0}, {"tile_3_DTM.tif", 0},
    };
    for (const auto& [name, id] : names)
        EXPECT_EQ(catalog_grid_tile_id(name), id) << name;
}

// Position, elevation and GPS time of a record: what makes it that point.
using PointKey = std::tuple<double, double, double, double>;

std::vector<PointKey> read_points(const fs::path& path, std::uint64_t* count = nullptr)
{
    las::LasReader reader;
    EXPECT_TRUE(reader.open_reader(path)) << path;
    const las::LasHeader& h = reader.header();
    if (count)
        *count = reader.point_count();
    std::vector<PointKey> out;
    while (reader.read_point()) {
        const las::LasPoint& p = reader.point();
        out.emplace_back(p.x * h.scale_x + h.offset_x, p.y * h.scale_y + h.offset_y, p.z * h.scale_z + h.offset_z,
                         p.gps_time);
    }
    return out;
}

TEST(CatalogGridTiles, TilesCutAcrossSourcesHoldEveryPointOnce)
{
    test::TempDir dir;
    // Two sources side by side, the second with offsets of its own; 25 m
    // tiles cut across both.
    std::vector<fs::path> sources = {dir / "a.las", dir / "b.las"};
    test::TileSpec a;
    a.width = 60.0;
    a.depth = 40.0;
    test::write_tile(sources[0], a);
    test::TileSpec b = a;
    b.origin_x += 60.0;
    b.seed = 2;
    test::write_tile(sources[1], b);
    ASSERT_FALSE(HasFatalFailure());

    StreamingProjectCatalog catalog;
    PointCloudLoadTransform frame;
    frame.shift_x = -500000.0;
    frame.shift_y = -6000000.0;
    std::string error;
    ASSERT_TRUE(catalog.open(sources, frame, error)) << error;
    CatalogPlan plan;
    CatalogPlanOptions options;
    options.tile_size = 25.0;
    options.auto_tile_size = false;
    ASSERT_TRUE(plan.build(catalog, options, error)) << error;
    ASSERT_EQ(plan.cols, 5);
    ASSERT_EQ(plan.rows, 2);

    std::vector<CatalogGridTileFile> tiles;
    const fs::path folder = dir / "tiles";
    ASSERT_TRUE(write_catalog_grid_tiles(sources, plan, frame, folder, tiles, error)) << error;
    ASSERT_EQ(tiles.size(), 10u);

    std::vector<PointKey> expected = read_points(sources[0]);
    for (const PointKey& k : read_points(sources[1]))
        expected.push_back(k);
    std::vector<PointKey> cut;
    std::uint32_t previous = 0;
    for (const CatalogGridTileFile& tile : tiles) {
        EXPECT_GT(tile.id, previous); // plan order
        previous = tile.id;
        EXPECT_EQ(tile.path, folder / catalog_grid_tile_name(tile.id));
        std::uint64_t count = 0;
        const std::vector<PointKey> points = read_points(tile.path, &count);
        EXPECT_EQ(count, tile.points);
        EXPECT_EQ(points.size(), tile.points);
        for (const PointKey& p : points) {
            const double x = (std::get<0>(p) + frame.shift_x) * frame.scale;
            const double y = (std::get<1>(p) + frame.shift_y) * frame.scale;
            EXPECT_EQ(plan.tiles[catalog_grid_tile_of(plan, x, y)].id, tile.id);
            cut.push_back(p);
        }
    }
    std::sort(expected.begin(), expected.end());
    std::sort(cut.begin(), cut.end());
    EXPECT_EQ(cut, expected);

    // The cores in file coordinates: the plan's cores with the frame undone,
    // neighbours meeting exactly on their shared grid lines.
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const CatalogPlanTile& t = plan.tiles[tiles[i].id - 1];
        EXPECT_NEAR(tiles[i].core.min_x, t.min_x - frame.shift_x, 1e-9);
        EXPECT_NEAR(tiles[i].core.min_y, t.min_y - frame.shift_y, 1e-9);
        EXPECT_NEAR(tiles[i].core.max_x, t.max_x - frame.shift_x, 1e-6);
        EXPECT_NEAR(tiles[i].core.max_y, t.max_y - frame.shift_y, 1e-6);
        if (t.col + 1 < static_cast<std::uint32_t>(plan.cols))
            EXPECT_EQ(tiles[i].core.max_x, tiles[i + 1].core.min_x) << tiles[i].id;
    }

    // Nothing changed: the cut is kept as it is.
    const auto written = fs::last_write_time(tiles.front().path);
    std::vector<CatalogGridTileFile> again;
    ASSERT_TRUE(write_catalog_grid_tiles(sources, plan, frame, folder, again, error)) << error;
    ASSERT_EQ(again.size(), tiles.size());
    EXPECT_EQ(fs::last_write_time(tiles.front().path), written);
    EXPECT_EQ(again.front().points, tiles.front().points);

    // One source less: cut again, and no tile of the earlier cut stays.
    ASSERT_TRUE(write_catalog_grid_tiles({sources[0]}, plan, frame, folder, again, error)) << error;
    std::uint64_t left = 0;
    for (const CatalogGridTileFile& tile : again)
        left += tile.points;
    EXPECT_EQ(left, read_points(sources[0]).size());
    std::size_t files = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(folder))
        files += catalog_grid_tile_id(e.path()) != 0;
    EXPECT_EQ(files, again.size());

    // A source of another scale cannot share a file unchanged.
    test::TileSpec coarse = b;
    const fs::path other = dir / "other" / "c.las";
    fs::create_directories(other.parent_path());
    test::write_tile(other, coarse);
    // The same points with a millimetre scale.
    {
        las::LasReader reader;
        ASSERT_TRUE(reader.open_reader(other));
        las::LasHeader header = reader.header();
        header.scale_x = header.scale_y = header.scale_z = 0.001;
        las::LasWriter writer;
        ASSERT_TRUE(writer.set_header(header));
        ASSERT_TRUE(writer.open_writer(dir / "c.las", false));
        while (reader.read_point()) {
            las::LasPoint p = reader.point();
            p.x *= 10;
            p.y *= 10;
            p.z *= 10;
            writer.set_point(p);
            ASSERT_TRUE(writer.write_point());
        }
        ASSERT_TRUE(writer.close_writer());
    }
    const fs::path refused = dir / "refused";
    EXPECT_FALSE(write_catalog_grid_tiles({sources[0], dir / "c.las"}, plan, frame, refused, again, error));
    EXPECT_NE(error.find("c.las"), std::string::npos) << error;
    EXPECT_NE(error.find("cannot share tile files"), std::string::npos) << error;
    EXPECT_TRUE(again.empty());
    std::size_t refused_files = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(refused))
        refused_files += catalog_grid_tile_id(e.path()) != 0;
    EXPECT_EQ(refused_files, 0u);

    // A plan that is no grid is refused.
    CatalogPlan own = plan;
    own.tiles.pop_back();
    EXPECT_FALSE(write_catalog_grid_tiles(sources, own, frame, dir / "own", again, error));
}

// Two sources that deliver the same points give each tile exactly the points
// of one of them, the earlier's records, and each tile says how many it kept
// once, also when the cut is reused; a source overlapping with points of its
// own loses none.
TEST(CatalogGridTiles, PointsTwoOverlappingSourcesBothDeliverAreCutOnce)
{
    test::TempDir dir;
    test::TileSpec a;
    a.width = 60.0;
    a.depth = 40.0;
    test::write_tile(dir / "a.las", a);
    fs::copy_file(dir / "a.las", dir / "b.las");
    test::TileSpec c = a;
    c.origin_x += 30.0;
    c.seed = 3;
    test::write_tile(dir / "c.las", c);
    ASSERT_FALSE(HasFatalFailure());
    StreamingProjectCatalog catalog;
    PointCloudLoadTransform frame;
    frame.shift_x = -500000.0;
    frame.shift_y = -6000000.0;
    std::string error;
    ASSERT_TRUE(catalog.open({dir / "a.las", dir / "c.las"}, frame, error)) << error;
    CatalogPlan plan;
    CatalogPlanOptions options;
    options.tile_size = 25.0;
    options.auto_tile_size = false;
    ASSERT_TRUE(plan.build(catalog, options, error)) << error;

    std::vector<CatalogGridTileFile> alone, twice, overlapping;
    ASSERT_TRUE(write_catalog_grid_tiles({dir / "a.las"}, plan, frame, dir / "alone", alone, error)) << error;
    ASSERT_TRUE(write_catalog_grid_tiles({dir / "a.las", dir / "b.las"}, plan, frame, dir / "twice", twice, error))
        << error;
    ASSERT_EQ(twice.size(), alone.size());
    ASSERT_GT(alone.size(), 1u);
    for (std::size_t i = 0; i < alone.size(); ++i) {
        EXPECT_EQ(twice[i].id, alone[i].id);
        EXPECT_EQ(twice[i].points, alone[i].points) << twice[i].id;
        EXPECT_EQ(twice[i].repeated, alone[i].points) << twice[i].id;
        EXPECT_EQ(alone[i].repeated, 0u);
        EXPECT_EQ(read_points(twice[i].path), read_points(alone[i].path)) << twice[i].id;
    }
    const auto written = fs::last_write_time(twice.front().path);
    std::vector<CatalogGridTileFile> again;
    ASSERT_TRUE(write_catalog_grid_tiles({dir / "a.las", dir / "b.las"}, plan, frame, dir / "twice", again, error))
        << error;
    EXPECT_EQ(fs::last_write_time(twice.front().path), written);
    ASSERT_EQ(again.size(), twice.size());
    for (std::size_t i = 0; i < again.size(); ++i)
        EXPECT_EQ(again[i].repeated, twice[i].repeated) << again[i].id;

    ASSERT_TRUE(write_catalog_grid_tiles({dir / "a.las", dir / "c.las"}, plan, frame, dir / "overlapping",
                                         overlapping, error))
        << error;
    std::uint64_t total = 0;
    for (const CatalogGridTileFile& tile : overlapping) {
        total += tile.points;
        EXPECT_EQ(tile.repeated, 0u) << tile.id;
    }
    EXPECT_EQ(total, read_points(dir / "a.las").size() + read_points(dir / "c.las").size());
}

// Two sources side by side (the second with offsets of its own) under a
// plan of `tile` m tiles in the frame `frame`.
struct CutScene {
    std::vector<fs::path> sources;
    PointCloudLoadTransform frame;
    CatalogPlan plan;
};

void make_cut_scene(const test::TempDir& dir, double tile, double density, CutScene& scene)
{
    scene.sources = {dir / "a.las", dir / "b.las"};
    test::TileSpec a;
    a.width = 60.0;
    a.depth = 40.0;
    a.density = density;
    test::write_tile(scene.sources[0], a);
    test::TileSpec b = a;
    b.origin_x += 60.0;
    b.seed = 2;
    test::write_tile(scene.sources[1], b);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    StreamingProjectCatalog catalog;
    scene.frame.shift_x = -500000.0;
    scene.frame.shift_y = -6000000.0;
    std::string error;
    ASSERT_TRUE(catalog.open(scene.sources, scene.frame, error)) << error;
    CatalogPlanOptions options;
    options.tile_size = tile;
    options.auto_tile_size = false;
    ASSERT_TRUE(scene.plan.build(catalog, options, error)) << error;
}

// Tile files and cut records in a folder, and files half written.
std::size_t cut_files_in(const fs::path& folder)
{
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        n += catalog_grid_tile_id(it->path()) != 0 || it->path().filename() == "grid_tiles.txt" ||
             it->path().filename().string().rfind("tile_", 0) == 0;
    return n;
}

std::size_t open_descriptors()
{
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

// Many tiles over a small cloud: with a low budget of open files the cut
// takes several passes, never holds more files than allowed, and gives the
// very tiles (same points in the same order) of a cut with every file open.
TEST(CatalogGridTiles, ALowOpenFileBudgetCutsInPassesIntoTheSameTiles)
{
    test::TempDir dir;
    CutScene scene;
    make_cut_scene(dir, 5.0, 2.0, scene);
    ASSERT_FALSE(HasFatalFailure());
    const std::size_t grid_tiles = scene.plan.tiles.size();
    ASSERT_EQ(grid_tiles, 24u * 8u);

    std::string error;
    std::vector<CatalogGridTileFile> reference;
    CatalogGridCutLimits all;
    all.max_open_files = grid_tiles;
    CatalogGridCutStats stats;
    ASSERT_TRUE(write_catalog_grid_tiles(scene.sources, scene.plan, scene.frame, dir / "all", reference, error,
                                         nullptr, all, &stats))
        << error;
    EXPECT_EQ(stats.passes, 1u);
    ASSERT_GT(reference.size(), 150u);

    for (const std::size_t budget : {std::size_t{1}, std::size_t{7}, std::size_t{0}}) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        const fs::path folder = dir / ("budget_" + std::to_string(budget));
        CatalogGridCutLimits limits;
        limits.max_open_files = budget;
        const std::size_t allowed = budget > 0 ? budget : kCatalogGridCutOpenFiles;
        const std::size_t before = open_descriptors();
        std::size_t most = 0;
        limits.tick = [&](std::size_t) { most = std::max(most, open_descriptors()); };
        std::vector<double> shares;
        limits.progress = [&](double share) { shares.push_back(share); };
        std::vector<CatalogGridTileFile> tiles;
        ASSERT_TRUE(write_catalog_grid_tiles(scene.sources, scene.plan, scene.frame, folder, tiles, error, nullptr,
                                             limits, &stats))
            << error;
        // The share read rises from 0 through the first source's end to 1,
        // and the further passes take it back nowhere.
        ASSERT_FALSE(shares.empty());
        EXPECT_EQ(shares.front(), 0.0);
        EXPECT_EQ(shares.back(), 1.0);
        EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
        EXPECT_TRUE(std::any_of(shares.begin(), shares.end(), [](double v) { return v > 0.3 && v < 0.7; }));
        EXPECT_LE(stats.peak_open_files, allowed);
        EXPECT_GE(stats.passes, (reference.size() + allowed - 1) / allowed);
        // The files of the pass, and no more, are open while it reads.
        EXPECT_LE(most, before + allowed);
        ASSERT_EQ(tiles.size(), reference.size());
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            EXPECT_EQ(tiles[i].id, reference[i].id);
            EXPECT_EQ(tiles[i].points, reference[i].points);
            EXPECT_EQ(read_points(tiles[i].path), read_points(reference[i].path)) << tiles[i].path;
        }
    }
}

// A stop while the cut is writing (in its first pass, or once a pass has
// finished files) leaves no tile file and no record behind, so that the next
// run cuts afresh instead of taking a part for the whole.
TEST(CatalogGridTiles, AStoppedCutLeavesNothingARerunWouldReuse)
{
    test::TempDir dir;
    CutScene scene;
    // More than 65,536 points per source: the stop is looked at inside a source.
    make_cut_scene(dir, 10.0, 30.0, scene);
    ASSERT_FALSE(HasFatalFailure());
    std::string error;
    std::vector<CatalogGridTileFile> reference;
    ASSERT_TRUE(write_catalog_grid_tiles(scene.sources, scene.plan, scene.frame, dir / "reference", reference,
                                         error))
        << error;

    struct Case {
        const char* name;
        std::size_t stop_pass;  // the pass in which the stop comes
        std::size_t stop_tick;  // and the tick of that pass
    };
    const Case cases[] = {
        {"inside the first source of the first pass", 1, 2},
        {"before the second pass, its first files complete", 2, 1},
        {"before the second source of the third pass", 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir / "cut";
        std::atomic<bool> stop{false};
        CatalogGridCutLimits limits;
        limits.max_open_files = 2;
        std::size_t ticks = 0, pass_seen = 0;
        limits.tick = [&](std::size_t pass) {
            if (pass != pass_seen) {
                pass_seen = pass;
                ticks = 0;
            }
            if (pass == c.stop_pass && ++ticks == c.stop_tick)
                stop = true;
        };
        std::vector<CatalogGridTileFile> tiles;
        EXPECT_FALSE(write_catalog_grid_tiles(scene.sources, scene.plan, scene.frame, folder, tiles, error, &stop,
                                              limits));
        EXPECT_EQ(error, "cancelled");
        EXPECT_TRUE(tiles.empty());
        EXPECT_EQ(cut_files_in(folder), 0u);

        // The rerun cuts again (one pass with room for every file) and
        // gives the whole cut.
        CatalogGridCutStats stats;
        ASSERT_TRUE(write_catalog_grid_tiles(scene.sources, scene.plan, scene.frame, folder, tiles, error, nullptr,
                                             {}, &stats))
            << error;
        EXPECT_EQ(stats.passes, 1u);
        ASSERT_EQ(tiles.size(), reference.size());
        for (std::size_t i = 0; i < tiles.size(); ++i)
            EXPECT_EQ(read_points(tiles[i].path), read_points(reference[i].path)) << tiles[i].path;
        fs::remove_all(folder);
    }
}

// The bcts files cut into 500 m tiles: each tile file declares the sources'
// coordinate system (EPSG:3005), so the products made from it carry it too.
TEST(CatalogGridTiles, TileFilesCarryTheSourcesCoordinateSystem)
{
    test::TempDir dir;
    // Copies: nothing is ever written beside the shared files.
    std::vector<fs::path> sources;
    fs::create_directories(dir / "sources");
    for (int k = 1; k <= 4; ++k) {
        const std::string name = "bcts_" + std::to_string(k) + ".laz";
        const fs::path path = test::shared_data_file("bcts/" + name);
        if (path.empty())
            GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
        fs::copy_file(path, dir / "sources" / name);
        sources.push_back(dir / "sources" / name);
    }
    StreamingProjectCatalog catalog;
    PointCloudLoadTransform frame;
    frame.shift_x = -885125.0;
    frame.shift_y = -629688.0;
    std::string error;
    ASSERT_TRUE(catalog.open(sources, frame, error)) << error;
    CatalogPlan plan;
    CatalogPlanOptions options;
    options.tile_size = 500.0;
    options.auto_tile_size = false;
    ASSERT_TRUE(plan.build(catalog, options, error)) << error;
    std::vector<CatalogGridTileFile> tiles;
    ASSERT_TRUE(write_catalog_grid_tiles(sources, plan, frame, dir / "tiles", tiles, error)) << error;
    ASSERT_GE(tiles.size(), 2u);
    const std::string crs = las_path_crs_text(sources.front());
    ASSERT_EQ(test::epsg_of_text(crs), 3005);
    for (const CatalogGridTileFile& tile : tiles) {
        EXPECT_EQ(las_path_crs_text(tile.path), crs) << tile.path;
        EXPECT_EQ(test::product_epsg(tile.path), 3005) << tile.path;
    }
}

} // namespace
} // namespace tarvik
