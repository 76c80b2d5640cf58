// The tile plan: grid layout, tile side, per-tile estimates from the .tkx
// cells, the .lax cells and the headers, and the plan statistics.

#include <bit>
#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog_plan.h"
#include "catalog/streaming_project_catalog.h"
#include "catalog_fixture.h"
#include "pointcloud/lax_index.h"
#include "pointcloud/spatial_index.h"
#include "pointcloud/spatial_las_reader.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

struct HeaderBox {
    double min_x, min_y, max_x, max_y;
    std::uint64_t points;
};

// A catalog of sources known only by their headers: no file and no index
// exists, so every source is counted by its header rectangle. Local frame =
// file coordinates.
void fill_header_catalog(StreamingProjectCatalog& catalog, const std::vector<HeaderBox>& boxes) {
    catalog.sources.clear();
    catalog.total_points = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        CatalogSource s;
        s.path = "/nonexistent/tarvik-plan-test/source_" + std::to_string(i) + ".las";
        s.index_path = spatial_index_path(s.path);
        s.header.point_count = boxes[i].points;
        s.header.min_x = boxes[i].min_x;
        s.header.min_y = boxes[i].min_y;
        s.header.max_x = boxes[i].max_x;
        s.header.max_y = boxes[i].max_y;
        const CatalogBounds b{boxes[i].min_x, boxes[i].min_y, 0.0, boxes[i].max_x, boxes[i].max_y, 0.0};
        if (i == 0) {
            catalog.local_bounds = b;
        } else {
            catalog.local_bounds.min_x = std::min(catalog.local_bounds.min_x, b.min_x);
            catalog.local_bounds.min_y = std::min(catalog.local_bounds.min_y, b.min_y);
            catalog.local_bounds.max_x = std::max(catalog.local_bounds.max_x, b.max_x);
            catalog.local_bounds.max_y = std::max(catalog.local_bounds.max_y, b.max_y);
        }
        catalog.total_points += boxes[i].points;
        catalog.sources.push_back(std::move(s));
    }
    catalog.source_bounds = catalog.local_bounds;
}

CatalogPlanOptions manual(double side, double buffer = 25.0) {
    CatalogPlanOptions o;
    o.auto_tile_size = false;
    o.tile_size = side;
    o.buffer = buffer;
    return o;
}

TEST(CatalogPlan, LaysOutRowMajorIdsMortonKeysAndClippedCores) {
    StreamingProjectCatalog catalog;
    fill_header_catalog(catalog, {{100.0, 200.0, 125.0, 214.0, 600}});
    CatalogPlan plan;
    std::string error;
    ASSERT_TRUE(plan.build(catalog, manual(10.0), error)) << error;
    EXPECT_EQ(plan.cols, 3);
    EXPECT_EQ(plan.rows, 2);
    ASSERT_EQ(plan.tiles.size(), 6u);
    const std::uint32_t ids[6] = {1, 2, 3, 4, 5, 6};
    for (std::size_t i = 0; i < 6; ++i) {
        const CatalogPlanTile& t = plan.tiles[i];
        EXPECT_EQ(t.id, ids[i]);
        EXPECT_EQ(t.row, i / 3);
        EXPECT_EQ(t.col, i % 3);
        EXPECT_EQ(t.morton, catalog_tile_morton(t.col, t.row));
        EXPECT_EQ(t.state, kTilePending);
        EXPECT_EQ(t.state_text, "Waiting");
        EXPECT_FALSE(t.finished_in_run);
    }
    EXPECT_EQ(plan.tiles[4].morton, 3u); // column 1, row 1
    // The cores tile the extent; the last column and row are clipped to it.
    EXPECT_DOUBLE_EQ(plan.tiles[2].min_x, 120.0);
    EXPECT_DOUBLE_EQ(plan.tiles[2].max_x, 125.0);
    EXPECT_DOUBLE_EQ(plan.tiles[5].min_y, 210.0);
    EXPECT_DOUBLE_EQ(plan.tiles[5].max_y, 214.0);
    EXPECT_DOUBLE_EQ(plan.tiles[0].max_y, 210.0);
    EXPECT_DOUBLE_EQ(plan.planned_tile_size, 10.0);

    EXPECT_EQ(catalog_tile_morton(0, 0), 0u);
    EXPECT_EQ(catalog_tile_morton(1, 0), 1u);
    EXPECT_EQ(catalog_tile_morton(0, 1), 2u);
    EXPECT_EQ(catalog_tile_morton(2, 3), 0b1110u);
    EXPECT_EQ(catalog_tile_morton(0xFFFFFFFFu, 0), 0x5555555555555555u);
    EXPECT_EQ(catalog_tile_morton(0, 0xFFFFFFFFu), 0xAAAAAAAAAAAAAAAAu);
}

TEST(CatalogPlan, SmallAndDegenerateExtentsStillMakeOneTile) {
    StreamingProjectCatalog catalog;
    CatalogPlan plan;
    std::string error;
    // Smaller than one tile: a 1 x 1 grid clipped to the extent.
    fill_header_catalog(catalog, {{0.0, 0.0, 30.0, 20.0, 50}});
    ASSERT_TRUE(plan.build(catalog, manual(250.0), error)) << error;
    ASSERT_EQ(plan.tiles.size(), 1u);
    EXPECT_DOUBLE_EQ(plan.tiles[0].max_x, 30.0);
    EXPECT_DOUBLE_EQ(plan.tiles[0].max_y, 20.0);
    // Zero width: one column. A rectangle without area overlaps no tile with
    // positive area, so the header method finds nothing.
    fill_header_catalog(catalog, {{5.0, 0.0, 5.0, 100.0, 50}});
    EXPECT_FALSE(plan.build(catalog, manual(40.0), error));
    EXPECT_EQ(plan.cols, 1);
    EXPECT_EQ(plan.rows, 3);
    EXPECT_EQ(plan.active_tile_count(), 0u);
}

TEST(CatalogPlan, TileSideFollowsTheDensityWithinItsLimits) {
    struct Case {
        double side;      // square extent side
        std::uint64_t points;
        std::uint64_t target;
        bool automatic;
        double requested;
        double expected;
    };
    const Case cases[] = {
        {1000.0, 100'000'000, 2'000'000, true, 250.0, std::sqrt(2'000'000.0 / 100.0)}, // 100 pts/m2: 141.4 m
        {1000.0, 1'000, 2'000'000, true, 250.0, 2000.0},                               // 0.001 pts/m2
        {100.0, 100'000'000, 2'000'000, true, 250.0, 25.0},                            // 10,000 pts/m2
        {1000.0, 1'000'000, 10'000, true, 250.0, std::sqrt(50'000.0)},                 // target raised to 50,000
        {100.0, 1'000, 2'000'000, false, 2.0, 5.0},                                    // manual floor
        {100.0, 1'000, 2'000'000, false, 33.0, 33.0},
    };
    for (const Case& c : cases) {
        StreamingProjectCatalog catalog;
        fill_header_catalog(catalog, {{0.0, 0.0, c.side, c.side, c.points}});
        CatalogPlanOptions o;
        o.auto_tile_size = c.automatic;
        o.tile_size = c.requested;
        o.target_points = c.target;
        CatalogPlan plan;
        std::string error;
        ASSERT_TRUE(plan.build(catalog, o, error)) << error;
        EXPECT_NEAR(plan.tile_size, c.expected, 1e-9) << c.points << " points over " << c.side;
        EXPECT_DOUBLE_EQ(plan.planned_tile_size, plan.tile_size);
    }
    EXPECT_NEAR(std::sqrt(2'000'000.0 / 100.0), 141.42, 0.01);
}

TEST(CatalogPlan, HeaderRectanglesShareTheirCountAmongOverlappedTiles) {
    StreamingProjectCatalog catalog;
    // Source 0 spans exactly the three tiles of row 0; source 1 touches row 1
    // only along its lower edge and overlaps tile 4 alone.
    fill_header_catalog(catalog, {{0.0, 0.0, 30.0, 10.0, 10}, {0.0, 10.0, 30.0, 20.0, 0}, {0.0, 10.0, 5.0, 15.0, 2}});
    CatalogPlan plan;
    std::string error;
    ASSERT_TRUE(plan.build(catalog, manual(10.0), error)) << error;
    ASSERT_EQ(plan.tiles.size(), 6u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(plan.tiles[i].points, 3u);
        EXPECT_EQ(plan.tiles[i].occupancy, ~std::uint64_t{0});
        EXPECT_DOUBLE_EQ(plan.tiles[i].occupancy_fraction, 1.0);
        EXPECT_TRUE(plan.tiles[i].populated);
    }
    // The empty source gives each of its tiles max(1, 0 / 3) = 1 point.
    EXPECT_EQ(plan.tiles[3].points, 1u + 2u);
    EXPECT_EQ(plan.tiles[4].points, 1u);
    EXPECT_EQ(plan.tiles[5].points, 1u);

    // Two points over three tiles: one point each.
    fill_header_catalog(catalog, {{0.0, 0.0, 30.0, 10.0, 2}});
    ASSERT_TRUE(plan.build(catalog, manual(10.0), error)) << error;
    for (const CatalogPlanTile& t : plan.tiles)
        EXPECT_EQ(t.points, 1u);
}

TEST(CatalogPlan, BufferedEstimatesAndPlanStatistics) {
    StreamingProjectCatalog catalog;
    fill_header_catalog(catalog, {{0.0, 0.0, 250.0, 250.0, 1'000'000}, {250.0, 0.0, 500.0, 250.0, 250'000}});
    CatalogPlan plan;
    std::string error;
    ASSERT_TRUE(plan.build(catalog, manual(250.0, 25.0), error)) << error;
    ASSERT_EQ(plan.tiles.size(), 2u);
    const CatalogPlanTile& big = plan.tiles[0];
    EXPECT_EQ(big.buffered_points, 1'440'000u);
    EXPECT_NEAR(big.memory_mb, 164.8, 0.01);
    EXPECT_DOUBLE_EQ(big.memory_mb, 1'440'000.0 * 120.0 / 1048576.0);
    EXPECT_DOUBLE_EQ(big.work, 1'440'000.0 * std::log2(1'440'000.0));
    EXPECT_EQ(plan.source_points, 1'250'000u);
    EXPECT_EQ(plan.active_tiles, 2u);
    EXPECT_EQ(plan.max_tile_points, 1'000'000u);
    EXPECT_DOUBLE_EQ(plan.mean_tile_points, 625'000.0);
    EXPECT_DOUBLE_EQ(plan.imbalance, 1.6);
    EXPECT_DOUBLE_EQ(plan.max_tile_memory_mb, big.memory_mb);

    // A negative buffer is used as 0; a one-point tile still gets work.
    fill_header_catalog(catalog, {{0.0, 0.0, 10.0, 10.0, 1}});
    ASSERT_TRUE(plan.build(catalog, manual(10.0, -5.0), error)) << error;
    EXPECT_DOUBLE_EQ(plan.buffer, 0.0);
    EXPECT_EQ(plan.tiles[0].buffered_points, 1u);
    EXPECT_DOUBLE_EQ(plan.tiles[0].work, 1.0);

    // Copies carry every tile.
    const CatalogPlan copy = plan;
    EXPECT_EQ(copy.tiles.size(), plan.tiles.size());
    EXPECT_EQ(copy.tiles[0].points, plan.tiles[0].points);
}

TEST(CatalogPlan, SparseTilesAreDroppedOrKeptByTheOptions) {
    StreamingProjectCatalog catalog;
    // 3 points in tile 1; the second source widens the extent to a second
    // tile, but its header rectangle lies beside every tile.
    fill_header_catalog(catalog, {{0.0, 0.0, 10.0, 10.0, 3}, {10.0, 0.0, 20.0, 10.0, 7}});
    catalog.sources[1].header.min_x = catalog.sources[1].header.max_x = 25.0;
    CatalogPlan plan;
    std::string error;
    CatalogPlanOptions o = manual(10.0);
    // Defaults: the empty tile keeps 0 points, is not populated and gets no estimate.
    ASSERT_TRUE(plan.build(catalog, o, error)) << error;
    ASSERT_EQ(plan.tiles.size(), 2u);
    const CatalogPlanTile& empty = plan.tiles[1];
    EXPECT_EQ(empty.points, 0u);
    EXPECT_FALSE(empty.populated);
    EXPECT_EQ(empty.buffered_points, 0u);
    EXPECT_EQ(empty.morton, 0u);
    EXPECT_EQ(empty.occupancy, 0u);
    EXPECT_EQ(plan.active_tiles, 1u);

    // Drop off, minimum 5: the 3-point tile keeps its points and estimates
    // but is not populated.
    o.drop_sparse_tiles = false;
    o.min_tile_points = 5;
    ASSERT_TRUE(plan.build(catalog, o, error)) << error;
    EXPECT_EQ(plan.tiles[0].points, 3u);
    EXPECT_FALSE(plan.tiles[0].populated);
    EXPECT_GT(plan.tiles[0].buffered_points, 3u);
    // Drop on, minimum 5: nothing is left, and false says so without a text.
    o.drop_sparse_tiles = true;
    error = "untouched";
    EXPECT_FALSE(plan.build(catalog, o, error));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(plan.tiles.size(), 2u);
    EXPECT_EQ(plan.active_tile_count(), 0u);
}

TEST(CatalogPlan, RefusesEmptyCatalogsAndImpossibleGrids) {
    StreamingProjectCatalog catalog;
    CatalogPlan plan;
    fill_header_catalog(catalog, {{0.0, 0.0, 100.0, 100.0, 10}});
    std::string error;
    ASSERT_TRUE(plan.build(catalog, manual(10.0), error));
    catalog.sources.clear();
    EXPECT_FALSE(plan.build(catalog, manual(10.0), error));
    EXPECT_EQ(error, "Streaming catalog is empty.");
    EXPECT_TRUE(plan.tiles.empty());
    EXPECT_EQ(plan.rows, 0);
    EXPECT_EQ(plan.cols, 0);
    EXPECT_EQ(plan.source_points, 0u);
    EXPECT_DOUBLE_EQ(plan.planned_tile_size, 250.0);

    fill_header_catalog(catalog, {{0.0, 0.0, 1e13, 1e13, 10}});
    error.clear();
    EXPECT_FALSE(plan.build(catalog, manual(5.0), error));
    EXPECT_NE(error.find("too many tiles"), std::string::npos) << error;
    EXPECT_TRUE(plan.tiles.empty());

    fill_header_catalog(catalog, {{0.0, 0.0, 100.0, 100.0, 10}});
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        error.clear();
        EXPECT_FALSE(plan.build(catalog, manual(bad), error));
        EXPECT_FALSE(error.empty());
        error.clear();
        EXPECT_FALSE(plan.build(catalog, manual(10.0, bad), error));
        EXPECT_FALSE(error.empty());
    }
}

// Points of one synthetic tile, counted exactly into the cores of a plan: a
// core is half-open, except at the east and north edge of the extent.
std::vector<std::uint64_t> exact_core_counts(const std::vector<fs::path>& sources, const CatalogPlan& plan,
                                             const StreamingProjectCatalog& catalog) {
    std::vector<std::uint64_t> counts(plan.tiles.size(), 0);
    for (std::size_t s = 0; s < sources.size(); ++s) {
        SpatialLasReader reader;
        std::string error;
        EXPECT_TRUE(reader.open(sources[s], nullptr, error)) << error;
        const LasHeaderInfo& h = catalog.sources[s].header;
        LaxRectangleReadOptions o;
        o.min_x = h.min_x;
        o.min_y = h.min_y;
        o.max_x = h.max_x;
        o.max_y = h.max_y;
        o.use_index = false;
        o.transform = true;
        o.shift_x = catalog.transform.shift_x;
        o.shift_y = catalog.transform.shift_y;
        o.shift_z = catalog.transform.shift_z;
        std::vector<Point> points;
        EXPECT_TRUE(reader.read_rect(o, points, true, error)) << error;
        for (const Point& p : points) {
            const double fc = std::floor((p.x - catalog.local_bounds.min_x) / plan.tile_size);
            const double fr = std::floor((p.y - catalog.local_bounds.min_y) / plan.tile_size);
            const int col = std::clamp(static_cast<int>(fc), 0, plan.cols - 1);
            const int row = std::clamp(static_cast<int>(fr), 0, plan.rows - 1);
            ++counts[static_cast<std::size_t>(row * plan.cols + col)];
        }
    }
    return counts;
}

TEST(CatalogPlan, OwnTileIndexCellsLandInTheTilesOfTheirCentres) {
    test::TempDir dir;
    const fs::path a = dir / "a.las";
    test::write_tile(a, {.origin_x = 500000.0, .origin_y = 6000000.0, .width = 60.0, .depth = 40.0, .density = 2.0});
    StreamingProjectCatalog catalog;
    PointCloudLoadTransform transform;
    transform.shift_x = -500000.0;
    transform.shift_y = -6000000.0;
    std::string error;
    ASSERT_TRUE(catalog.open({a}, transform, error)) << error;
    SpatialIndex index;
    ASSERT_TRUE(index.build(a, 10.0, error)) << error;
    ASSERT_TRUE(index.save(catalog.sources[0].index_path, error)) << error;
    catalog.sources[0].has_spatial_index = true;

    // The cells (10 m, anchored at the header minimum) nest in the 20 m tiles,
    // so each tile receives the points of its core; only points on a core edge
    // may fall either way by rounding.
    CatalogPlan plan;
    ASSERT_TRUE(plan.build(catalog, manual(20.0), error)) << error;
    EXPECT_EQ(plan.cols, 3);
    const std::vector<std::uint64_t> truth = exact_core_counts({a}, plan, catalog);
    std::uint64_t sum = 0;
    for (std::size_t t = 0; t < plan.tiles.size(); ++t) {
        EXPECT_NEAR(static_cast<double>(plan.tiles[t].points), static_cast<double>(truth[t]), 3.0)
            << "tile " << plan.tiles[t].id;
        sum += plan.tiles[t].points;
    }
    EXPECT_EQ(sum, catalog.total_points);
    // A full tile has points in its four cells, whose centres sit at the
    // eighths 2 and 6 of each side.
    const std::uint64_t four = (1ull << (2 + 8 * 2)) | (1ull << (6 + 8 * 2)) | (1ull << (2 + 8 * 6)) |
                               (1ull << (6 + 8 * 6));
    EXPECT_EQ(plan.tiles[0].occupancy, four);
    EXPECT_DOUBLE_EQ(plan.tiles[0].occupancy_fraction, 4.0 / 64.0);

    // Cells whose centres lie beside the extent land in the border tiles.
    SpatialIndex edges = index;
    edges.cell_map.clear();
    const auto add_cell = [&](std::int32_t cx, std::int32_t cy, std::uint64_t n) {
        SpatialIndexCell c;
        c.cx = cx;
        c.cy = cy;
        c.point_count = n;
        c.runs.push_back({0, n});
        edges.cell_map[spatial_cell_key(cx, cy)] = c;
    };
    add_cell(-1, 1, 5);  // west of the extent, row 0
    add_cell(9, 3, 7);   // east of the extent, row 1
    add_cell(2, -4, 11); // south of the extent, column 1
    ASSERT_TRUE(edges.save(catalog.sources[0].index_path, error)) << error;
    ASSERT_TRUE(plan.build(catalog, manual(20.0), error)) << error;
    EXPECT_EQ(plan.tiles[0].points, 5u);
    EXPECT_EQ(plan.tiles[5].points, 7u);
    EXPECT_EQ(plan.tiles[1].points, 11u);
    EXPECT_EQ(plan.active_tiles, 3u);
    // Clamped to the first eighth of the west tile, row eighth 6 (centre 15 of 20).
    EXPECT_EQ(plan.tiles[0].occupancy, 1ull << (0 + 8 * 6));

    // An index that no longer matches its source is passed over: the header
    // method takes the source instead.
    std::filesystem::last_write_time(a, std::filesystem::last_write_time(a) + std::chrono::seconds(5));
    ASSERT_TRUE(plan.build(catalog, manual(20.0), error)) << error;
    for (const CatalogPlanTile& t : plan.tiles) {
        EXPECT_EQ(t.points, catalog.total_points / plan.tiles.size());
        EXPECT_EQ(t.occupancy, ~std::uint64_t{0});
    }
}

TEST(CatalogPlan, LaxCellsAreSharedByOverlapAndStaleSidecarsPassOver) {
    test::TempDir dir;
    const fs::path a = dir / "a.las";
    const fs::path b = dir / "b.las";
    test::write_tile(a, {.origin_x = 500000.0, .width = 60.0, .depth = 40.0, .density = 4.0, .seed = 3});
    test::write_tile(b, {.origin_x = 500060.0, .width = 60.0, .depth = 40.0, .density = 4.0, .seed = 4});
    std::string error;
    for (const fs::path& p : {a, b})
        ASSERT_TRUE(ensure_lax_sidecar(p, 4.0, error)) << error;
    StreamingProjectCatalog catalog;
    PointCloudLoadTransform transform;
    transform.shift_x = -500000.0;
    transform.shift_y = -6000000.0;
    ASSERT_TRUE(catalog.open({a, b}, transform, error)) << error;

    // 25 m tiles cut through the 4 m cells and across the file border.
    CatalogPlan plan;
    ASSERT_TRUE(plan.build(catalog, manual(25.0), error)) << error;
    const std::vector<std::uint64_t> truth = exact_core_counts({a, b}, plan, catalog);
    std::uint64_t sum = 0;
    for (std::size_t t = 0; t < plan.tiles.size(); ++t) {
        const CatalogPlanTile& tile = plan.tiles[t];
        EXPECT_NEAR(static_cast<double>(tile.points), static_cast<double>(truth[t]), 0.06 * truth[t] + 5)
            << "tile " << tile.id;
        EXPECT_EQ(tile.occupancy, ~std::uint64_t{0});
        sum += tile.points;
    }
    // Every cell is shared out in full, so the estimates add up to the total.
    EXPECT_NEAR(static_cast<double>(sum), static_cast<double>(catalog.total_points), plan.tiles.size());

    // A sidecar older than its source is not trusted: the header shares out.
    fs::last_write_time(b, fs::last_write_time(lax_path(b)) + std::chrono::seconds(5));
    ASSERT_TRUE(plan.build(catalog, manual(25.0), error)) << error;
    const std::uint64_t b_points = catalog.sources[1].header.point_count;
    std::uint64_t east = 0;
    for (const CatalogPlanTile& t : plan.tiles)
        if (t.col == 4)
            east += t.points;
    EXPECT_EQ(east, 2 * (b_points / 6)); // b overlaps columns 2..4 of both rows
}

const char* const kBcts[] = {"bcts_1", "bcts_2", "bcts_3", "bcts_4"};

// The estimates from the sidecars that ship with the bcts tiles, against the
// points of every core counted from the files themselves.
TEST(CatalogPlanRealData, LaxEstimatesOfTheBctsTilesMatchTheirCoreCounts) {
    test::TempDir dir;
    std::vector<fs::path> paths;
    for (const char* name : kBcts) {
        TARVIK_REQUIRE_SHARED_FILE(tile, std::string("bcts/") + name + ".laz");
        TARVIK_REQUIRE_SHARED_FILE(sidecar, std::string("bcts/") + name + ".lax");
        paths.push_back(dir / (std::string(name) + ".laz"));
        fs::create_symlink(tile, paths.back());
        fs::copy_file(sidecar, dir / (std::string(name) + ".lax"));
    }
    StreamingProjectCatalog catalog;
    PointCloudLoadTransform transform;
    transform.shift_x = -885000.0;
    transform.shift_y = -629000.0;
    std::string error;
    ASSERT_TRUE(catalog.open(paths, transform, error)) << error;
    for (const CatalogSource& s : catalog.sources)
        ASSERT_TRUE(check_lax_sidecar(s.path)) << s.path;

    // The automatic side (about 393 m at 12.9 pts/m2) and a 300 m grid, both
    // cutting through files.
    for (const CatalogPlanOptions& options : {CatalogPlanOptions{}, manual(300.0)}) {
        CatalogPlan plan;
        ASSERT_TRUE(plan.build(catalog, options, error)) << error;
        ASSERT_EQ(plan.cols, 1);
        ASSERT_GE(plan.rows, 3);
        const std::vector<std::uint64_t> truth = exact_core_counts(paths, plan, catalog);
        for (std::size_t t = 0; t < plan.tiles.size(); ++t) {
            const CatalogPlanTile& tile = plan.tiles[t];
            const double relative = (static_cast<double>(tile.points) - static_cast<double>(truth[t])) /
                                    static_cast<double>(truth[t]);
            std::cout << "side " << plan.tile_size << " tile " << tile.id << ": estimate " << tile.points
                      << ", core " << truth[t] << " (" << relative * 100.0 << " %)\n";
            EXPECT_LT(std::fabs(relative), 0.01) << "tile " << tile.id << " of side " << plan.tile_size;
            EXPECT_EQ(tile.occupancy, ~std::uint64_t{0});
        }
    }
}

} // namespace
} // namespace tarvik
