// Region read workers and region streaming: per-source targets and thinning,
// failures and stale indexes, overlap splitting, clip products, the overview,
// preview, pyramid and top-surface paths, cancelling, and the real bcts tiles.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/display_pyramid_reader.h"
#include "catalog/process_cancel.h"
#include "catalog/region_read_workers.h"
#include "catalog/region_streaming.h"
#include "catalog_fixture.h"
#include "lod/point_lod_index.h"
#include "lod/progressive_point_order.h"
#include "pointcloud/las/detail/byte_io.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/spatial_index.h"
#include "pyramid_fixture.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// The shifts bring coordinates close to zero before they are stored as floats. Near 6,000,000
// neighbouring floats are 0.5 apart, so without the shift points 1 cm apart would collapse onto
// each other. World equals local minus the shift: local x 100 is world x 500100.
constexpr double kShiftX = -500000.0;
constexpr double kShiftY = -6000000.0;

// Height is left unshifted, so tests compare z with the file's world z directly.
PointCloudLoadTransform shifted_transform() {
    PointCloudLoadTransform t;
    t.shift_x = kShiftX;
    t.shift_y = kShiftY;
    return t;
}

// One record of a source file in world coordinates.
struct WorldPoint {
    double x, y, z;
};

// Gives the tests their reference: the whole file read in order, without catalog, index or
// thinning, and kept in doubles. Element 0 is therefore the file's first record, which the read
// order checks depend on.
std::vector<WorldPoint> world_points(const fs::path& path) {
    las::LasReader reader;
    EXPECT_TRUE(reader.open_reader(path)) << reader.get_error();
    const las::LasHeader& h = reader.header();
    std::vector<WorldPoint> out;
    while (reader.current_index() < reader.point_count() && reader.read_point()) {
        const las::LasPoint& p = reader.point();
        out.push_back({p.x * h.scale_x + h.offset_x, p.y * h.scale_y + h.offset_y, p.z * h.scale_z + h.offset_z});
    }
    return out;
}

// Points of a file the reader keeps for a rectangle: edges widened by one
// coordinate unit (0.01 in the test files).
std::size_t count_in(const std::vector<WorldPoint>& points, double x0, double y0, double x1, double y1,
                     double unit = 0.01) {
    // Both edges are inclusive. The widening matters where two tiles share a split line: a point
    // up to 0.01 beyond it still counts for its own tile, so the sum over both sides is the number
    // the reader delivers, not the number of an exact half-plane test.
    return static_cast<std::size_t>(std::count_if(points.begin(), points.end(), [&](const WorldPoint& p) {
        return p.x >= x0 - unit && p.x <= x1 + unit && p.y >= y0 - unit && p.y <= y1 + unit;
    }));
}

// The tests rely on source k of the catalog being paths[k]. A failed open is recorded but the
// catalog is still returned, since ASSERT cannot be used in a function with a return value.
std::shared_ptr<StreamingProjectCatalog> open_catalog(const std::vector<fs::path>& paths,
                                                      const PointCloudLoadTransform& t = shifted_transform()) {
    auto catalog = std::make_shared<StreamingProjectCatalog>();
    std::string error;
    EXPECT_TRUE(catalog->open(paths, t, error)) << error;
    return catalog;
}

// Rewrites a one-point LAS file's header so that it claims `count` points
// over the given extent, and makes the file as long as those records (sparse,
// nothing is written). Such a source is never read by the tests that use it.
void claim_points(const fs::path& path, std::uint32_t count, double min_x, double min_y, double max_x,
                  double max_y) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // 227 bytes is the header of LAS up to 1.2, so the file must come from a format below 6. The
    // fields are patched at their fixed offsets, and the format stores each axis as maximum before
    // minimum, which is why max_x precedes min_x below.
    std::uint8_t head[227];
    f.read(reinterpret_cast<char*>(head), sizeof head);
    const std::uint32_t data_offset = las::detail::load_le<std::uint32_t>(head + 96);
    const std::uint16_t record = las::detail::load_le<std::uint16_t>(head + 105);
    las::detail::store_le<std::uint32_t>(head + 107, count);
    las::detail::store_le<std::uint32_t>(head + 111, count);
    las::detail::store_le<double>(head + 179, max_x);
    las::detail::store_le<double>(head + 187, min_x);
    las::detail::store_le<double>(head + 195, max_y);
    las::detail::store_le<double>(head + 203, min_y);
    // The seek is required between reading and writing on one fstream, and it also puts the
    // patched header back over the old one.
    f.seekp(0);
    f.write(reinterpret_cast<const char*>(head), sizeof head);
    // Closing flushes the buffered header before the file is resized through its path. The product
    // is taken in 64 bits, as a count times a record length can pass the 32-bit range; 70,000,000
    // records of 20 bytes already need 1.4 GB.
    f.close();
    fs::resize_file(path, data_offset + std::uint64_t(count) * record);
}

// The flag is process-wide, so it has to drop again even when an assertion leaves the test early;
// otherwise later tests would be cancelled too. The destructor lowers it without looking at its
// earlier state, so two of these must not be nested.
struct CancelRaised {
    CancelRaised() { set_process_cancel_requested(true); }
    ~CancelRaised() { set_process_cancel_requested(false); }
};

// Sets the extents and the clip flag and leaves the rest at defaults, with no file behind it. That
// is enough for the core rectangle tests, which look at extents alone.
CatalogSource source_over(double x0, double y0, double x1, double y1, bool clip = false) {
    CatalogSource s;
    s.header.min_x = x0;
    s.header.min_y = y0;
    s.header.max_x = x1;
    s.header.max_y = y1;
    s.clip_product = clip;
    return s;
}

// ------------------------------------------------------------ read workers

TEST(RegionReadWorkers, BudgetedTargetsFollowEachSourcesShare) {
    struct Case {
        double weight, total;
        std::size_t candidates;
        std::uint64_t budget;
        double factor;
        std::uint64_t target;
    };
    // The target is budget x weight / total x factor, but at least 4,096. 3 of 4 at 100,000 gives
    // 75,000 x 1.6 = 120,000, while 1 of 4 at 10,000 gives 4,000 and is raised to 4,096. With a
    // total of zero the budget is split by candidate count instead of dividing by zero: 100,000 /
    // 4 x 1.6 = 40,000.
    const Case cases[] = {
        {3.0, 4.0, 2, 100'000, 1.6, 120'000}, {1.0, 4.0, 2, 100'000, 1.6, 40'000},
        {1.0, 4.0, 2, 10'000, 1.6, 4'096},    {3.0, 4.0, 2, 10'000, 1.6, 12'000},
        {5.0, 5.0, 1, 100'000, 1.25, 125'000}, {0.0, 0.0, 4, 100'000, 1.6, 40'000}, // no weight: equal parts
        {1.0, 1e9, 3, 2'000'000, 1.6, 4'096},
    };
    for (const Case& c : cases)
        EXPECT_EQ(budgeted_source_target(c.weight, c.total, c.candidates, c.budget, c.factor), c.target)
            << c.weight << "/" << c.total << " of " << c.budget;
}

TEST(RegionReadWorkers, EvenStrideKeepsFlooredPositionsInOrder) {
    std::vector<Point> points(10'000);
    // gps_time carries the original position, so the survivors can be identified after thinning.
    for (std::size_t i = 0; i < points.size(); ++i)
        points[i].gps_time = static_cast<double>(i);
    thin_by_even_stride(points, 4096);
    ASSERT_EQ(points.size(), 4096u);
    // 10,000 / 4,096 is exactly 2.44140625, so the floors have no rounding doubt: positions 0, 2,
    // 4, 7 and so on, up to 9,997 for the last one. Order is kept and no position repeats, as the
    // step is above 1.
    for (std::size_t j = 0; j < points.size(); ++j)
        ASSERT_EQ(points[j].gps_time, std::floor(j * 2.44140625)) << j;

    std::vector<Point> few(100);
    thin_by_even_stride(few, 4096);
    EXPECT_EQ(few.size(), 100u) << "at most the target keeps every point";
}

TEST(RegionReadWorkers, TopSurfaceKeepsTheHighestPointOfEachCellFirstOnTies) {
    auto at = [](float x, float y, float z, double id) {
        Point p;
        p.x = x;
        p.y = y;
        p.z = z;
        p.gps_time = id;
        return p;
    };
    // A 3 x 2 grid of 1 m cells from (0, 0).
    const RegionTopGrid grid{0.0, 1.0, 3, 0.0, 2};
    // Row 0 holds ids 0 to 2 in column 0 and id 5 in column 2. Row 1 holds id 3, clamped up to
    // column 0, and id 4, clamped down to column 2. Points outside the grid are thus kept in
    // border cells instead of being dropped or indexing out of range.
    std::vector<Point> points = {
        at(0.2f, 0.2f, 5.0f, 0), at(0.5f, 0.5f, 7.0f, 1), at(0.7f, 0.7f, 7.0f, 2), // one cell; the first 7 stays
        at(-5.0f, 1.5f, 1.0f, 3),                                                  // left of the grid: column 0
        at(10.0f, 1.5f, 2.0f, 4),                                                  // right of it: the last column
        at(2.5f, 0.1f, 0.0f, 5),
    };
    thin_to_top_surface(points, grid);
    std::vector<double> ids;
    for (const Point& p : points)
        ids.push_back(p.gps_time);
    EXPECT_EQ(ids, (std::vector<double>{1, 5, 3, 4})) << "cell order: rows from the lowest, then columns";

    // The grid is laid over the region, not over the points: points of one
    // cell stay one cell wherever the source's own points start.
    std::vector<Point> offset = {at(0.9f, 0.9f, 1.0f, 0), at(0.1f, 0.1f, 2.0f, 1), at(1.1f, 0.1f, 3.0f, 2)};
    thin_to_top_surface(offset, grid);
    ASSERT_EQ(offset.size(), 2u);
    EXPECT_EQ(offset[0].gps_time, 1);
    EXPECT_EQ(offset[1].gps_time, 2);
}

// The tiles start 60 m apart and differ in seed, so counts and coordinates can be tied to one
// source. dir is declared first and so is destroyed last, after the catalog that refers to its
// files.
struct ThreeTiles {
    test::TempDir dir;
    std::vector<fs::path> paths;
    std::shared_ptr<StreamingProjectCatalog> catalog;
    ThreeTiles() {
        for (int k = 0; k < 3; ++k) {
            paths.push_back(dir / ("t" + std::to_string(k) + ".las"));
            test::write_tile(paths.back(), {.origin_x = 500000.0 + 60.0 * k, .seed = std::uint64_t(k + 1)});
        }
        catalog = open_catalog(paths);
    }
};

// Sets up a read without splitting or clipping: each candidate keeps its full header extent and
// the query window covers everything. The context stores pointers into catalog.sources, so the
// catalog must outlive it and its source list must not grow meanwhile. The work list holds
// candidate positions in the order they are to be claimed; here they equal the source indexes.
void fill_context(RegionReadContext& ctx, const StreamingProjectCatalog& catalog,
                  const std::vector<std::uint64_t>& work) {
    for (const CatalogSource& s : catalog.sources) {
        ctx.candidates.push_back(&s);
        ctx.candidate_rects.push_back({s.header.min_x, s.header.min_y, s.header.max_x, s.header.max_y});
    }
    ctx.work_list = work;
    ctx.query_min_x = ctx.query_min_y = -1e12;
    ctx.query_max_x = ctx.query_max_y = 1e12;
}

TEST(RegionReadWorkers, FirstFailureWinsAndPointsReadBeforeStay) {
    ThreeTiles t;
    const std::size_t first = world_points(t.paths[0]).size();
    // The files are damaged after the catalog was opened, so the catalog still lists three good
    // sources and the failures appear in the workers.
    fs::remove(t.paths[1]);
    fs::resize_file(t.paths[2], 300); // a header cut short

    std::string text_of_second;
    {
        // A run over the last source alone fetches its own failure text. Without it the later
        // check could not show that the two failures have different texts, and a replaced error
        // would go unnoticed.
        std::vector<Point> out;
        RegionReadContext ctx(*t.catalog, out);
        fill_context(ctx, *t.catalog, {2});
        read_region_sources_full(ctx);
        ASSERT_TRUE(ctx.failed.load());
        text_of_second = ctx.error;
    }
    std::vector<Point> out;
    RegionReadContext ctx(*t.catalog, out);
    // One worker on the calling thread makes the claims run strictly in list order: source 0 is
    // read, source 1 fails, source 2 should stay untouched.
    fill_context(ctx, *t.catalog, {0, 1, 2});
    read_region_sources_full(ctx);
    EXPECT_TRUE(ctx.failed.load());
    EXPECT_EQ(ctx.error, "Point-cloud file not found");
    EXPECT_NE(ctx.error, text_of_second) << "the later failure does not replace the first text";
    EXPECT_EQ(out.size(), first);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](const Point& p) { return p.source_index == 0; }));
    // next_item counts claims: items 0 and 1 were taken, so it stands at 2. A worker that claimed
    // on after the failure would leave it at 3.
    EXPECT_EQ(ctx.next_item.load(), 2u) << "no source is claimed after the failure";
}

TEST(RegionReadWorkers, ParallelWorkersReadEverySourceOnceIntoTheFloatFrame) {
    ThreeTiles t;
    std::vector<Point> out;
    RegionReadContext ctx(*t.catalog, out);
    fill_context(ctx, *t.catalog, {2, 0, 1});
    // Three workers share one context and append to the same vector, so the order between sources
    // depends on timing. The checks below therefore go by source_index and not by position in the
    // output.
    run_region_read_threads(3, [&ctx] { read_region_sources_full(ctx); });
    ASSERT_FALSE(ctx.failed.load()) << ctx.error;
    std::map<std::uint32_t, std::size_t> per_source;
    for (const Point& p : out)
        ++per_source[p.source_index];
    for (std::uint32_t k = 0; k < 3; ++k) {
        const std::vector<WorldPoint> truth = world_points(t.paths[k]);
        // Equal counts catch a source claimed twice as well as one left out.
        EXPECT_EQ(per_source[k], truth.size()) << k;
        // Within one source the read order holds.
        const auto it = std::find_if(out.begin(), out.end(), [&](const Point& p) { return p.source_index == k; });
        ASSERT_NE(it, out.end());
        EXPECT_NEAR(it->x, truth[0].x + kShiftX, 1e-3);
        EXPECT_NEAR(it->y, truth[0].y + kShiftY, 1e-3);
        EXPECT_NEAR(it->z, truth[0].z, 1e-3);
    }
}

TEST(RegionReadWorkers, StaleTileIndexIsPassedOverAndTheSourceStillRead) {
    test::TempDir dir;
    const fs::path path = dir / "tile.las";
    test::write_tile(path, {});
    std::string error;
    SpatialIndex index;
    // The index is built and saved before the catalog is opened, because opening is when the
    // catalog notes whether a matching index exists.
    ASSERT_TRUE(index.build(path, 5.0, error)) << error;
    ASSERT_TRUE(index.save(spatial_index_path(path), error)) << error;
    auto catalog = open_catalog({path});
    ASSERT_TRUE(catalog->sources[0].has_spatial_index) << "the matching .tkx serves";

    const std::vector<WorldPoint> truth = world_points(path);
    const LasHeaderInfo& h = catalog->sources[0].header;
    // The western half of the tile, so the read has to filter: returning the whole file would give
    // too many points.
    const RegionRect half = {h.min_x, h.min_y, (h.min_x + h.max_x) / 2, h.max_y};
    const std::size_t expected = count_in(truth, half[0], half[1], half[2], half[3]);
    std::vector<Point> out;
    ASSERT_TRUE(read_catalog_source_rect(*catalog, 0, half, 15, 0, out, error)) << error;
    EXPECT_EQ(out.size(), expected) << "through the tile index";

    // The content stays the same and only the modification time moves, so the expected count still
    // holds while the saved index no longer matches. The catalog is not reopened, so the mismatch
    // has to be noticed at the time of the read.
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::hours(1));
    // out still holds the points of the previous call; an unchanged count also shows that a read
    // replaces its output and does not append.
    ASSERT_TRUE(read_catalog_source_rect(*catalog, 0, half, 15, 0, out, error)) << error;
    EXPECT_EQ(out.size(), expected) << "the stale index is passed over, the file scanned";
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](const Point& p) { return p.source_index == 0; }));

    // A rectangle 10 m east of the extents is a success with no points, not an error.
    const RegionRect nothing = {h.max_x + 10, h.min_y, h.max_x + 20, h.max_y};
    ASSERT_TRUE(read_catalog_source_rect(*catalog, 0, nothing, 15, 0, out, error)) << error;
    EXPECT_TRUE(out.empty());
}

// ---------------------------------------------------------- overlap splits

TEST(RegionStreaming, CoreRectanglesSplitOverlapsAcrossTheirLongerSide) {
    struct Case {
        const char* name;
        std::vector<CatalogSource> sources;
        std::vector<RegionRect> cores;
    };
    // Rectangles are min x, min y, max x, max y. In the first case the overlap runs from 50 to 60
    // in x and 0 to 40 in y, so the cut falls at x = 55. In the last case the middle tile is cut
    // on both sides, at 55 and at 105. Identical extents have no western or southern tile, so the
    // position in the list decides.
    const std::vector<Case> cases = {
        {"strip taller than wide: split in x",
         {source_over(0, 0, 60, 40), source_over(50, 0, 110, 40)},
         {{0, 0, 55, 40}, {55, 0, 110, 40}}},
        {"the western tile keeps the west whatever the order",
         {source_over(50, 0, 110, 40), source_over(0, 0, 60, 40)},
         {{55, 0, 110, 40}, {0, 0, 55, 40}}},
        {"strip wider than tall: split in y",
         {source_over(0, 50, 40, 110), source_over(0, 0, 40, 60)},
         {{0, 55, 40, 110}, {0, 0, 40, 55}}},
        {"identical tall extents: the earlier gets the western half",
         {source_over(0, 0, 40, 60), source_over(0, 0, 40, 60)},
         {{0, 0, 20, 60}, {20, 0, 40, 60}}},
        {"identical wide extents: the earlier gets the southern half",
         {source_over(0, 0, 60, 40), source_over(0, 0, 60, 40)},
         {{0, 0, 60, 20}, {0, 20, 60, 40}}},
        {"a square overlap splits in x",
         {source_over(0, 0, 20, 20), source_over(10, 10, 30, 30)},
         {{0, 0, 15, 20}, {15, 10, 30, 30}}},
        {"touching tiles stay whole",
         {source_over(0, 0, 10, 10), source_over(10, 0, 20, 10)},
         {{0, 0, 10, 10}, {10, 0, 20, 10}}},
        {"clip products neither narrow nor are narrowed",
         {source_over(0, 0, 60, 40), source_over(50, 0, 110, 40, true)},
         {{0, 0, 60, 40}, {50, 0, 110, 40}}},
        {"header extents decide every pair",
         {source_over(0, 0, 60, 40), source_over(50, 0, 110, 40), source_over(100, 0, 160, 40)},
         {{0, 0, 55, 40}, {55, 0, 105, 40}, {105, 0, 160, 40}}},
    };
    for (const Case& c : cases) {
        // Results come back in candidate order, which the cases with swapped tiles depend on.
        // Exact comparison works because the midpoints used here are whole numbers.
        std::vector<const CatalogSource*> candidates;
        for (const CatalogSource& s : c.sources)
            candidates.push_back(&s);
        EXPECT_EQ(region_core_rectangles(candidates), c.cores) << c.name;
    }
}

TEST(RegionStreaming, TopViewGridHasCellsOfTheBudgetAndASpareColumnAndRow) {
    // The view is 100 x 50 = 5,000 square metres for 5,000 points, so a cell has an area of 1. The
    // spare column takes the points on the far edge: x = 110 gives (110 - 10) / 1 = 100, which is
    // the index of the 101st column.
    const RegionTopGrid g = region_top_grid(10.0, 20.0, 110.0, 70.0, 5'000);
    EXPECT_DOUBLE_EQ(g.cell, 1.0);
    EXPECT_EQ(g.columns, 101u);
    EXPECT_EQ(g.rows, 51u);
    EXPECT_EQ(g.origin_x, 10.0);
    EXPECT_EQ(g.origin_y, 20.0);
    // A view without area would give a cell size of zero and a division by it later, so the size
    // is held at 1e-6 and the grid keeps two columns and rows.
    const RegionTopGrid line = region_top_grid(0.0, 0.0, 0.0, 0.0, 1'000);
    EXPECT_EQ(line.cell, 1e-6);
    EXPECT_EQ(line.columns, 2u);
    EXPECT_EQ(line.rows, 2u);
}

// Two synthetic tiles overlapping by a strip 10 m wide and 40 m tall.
struct OverlappingTiles {
    test::TempDir dir;
    std::vector<fs::path> paths{dir / "west.las", dir / "east.las"};
    std::shared_ptr<StreamingProjectCatalog> catalog;
    OverlappingTiles() {
        test::write_tile(paths[0], {.origin_x = 500000.0, .density = 4.0, .seed = 1});
        test::write_tile(paths[1], {.origin_x = 500050.0, .density = 4.0, .seed = 2});
        catalog = open_catalog(paths);
    }
    // The middle of the strip between the two header extents.
    double middle() const {
        return 0.5 * (catalog->sources[1].header.min_x + catalog->sources[0].header.max_x);
    }
};

TEST(RegionStreaming, OverlappingTilesAreSplitAtTheStripMiddleWithCachesOff) {
    OverlappingTiles t;
    const double m = t.middle();
    const std::vector<WorldPoint> west = world_points(t.paths[0]);
    const std::vector<WorldPoint> east = world_points(t.paths[1]);
    // Each tile counts only on its own side of the line, so the expected number is below the sum
    // of both files. The assertion after it keeps the test from passing on tiles that do not
    // overlap at all.
    const std::size_t expected = count_in(west, -1e12, -1e12, m, 1e12) + count_in(east, m, -1e12, 1e12, 1e12);
    ASSERT_LT(expected, west.size() + east.size()) << "the strip holds points of both tiles";

    std::vector<Point> points;
    std::string error;
    // No source filter, display caches off, no top view. The rectangle reaches past both tiles and
    // the budget is far above their points, so nothing but the split reduces the count.
    ASSERT_TRUE(stream_catalog_region(t.catalog, -10, -10, 200, 60, 10'000'000, 15, points, error, std::nullopt,
                                      false, false))
        << error;
    EXPECT_EQ(points.size(), expected);
    const double local_m = m + kShiftX;
    for (const Point& p : points) {
        // Within 0.02 of the line either tile is accepted: the reader's edges reach 0.01 across it
        // from both sides, and the float conversion adds a little more.
        if (p.x < local_m - 0.02)
            ASSERT_EQ(p.source_index, 0u) << p.x;
        if (p.x > local_m + 0.02)
            ASSERT_EQ(p.source_index, 1u) << p.x;
    }

    // Over the budget: exactly the budget, an even spread over the view,
    // which is the first points of the level-of-detail order of all of them.
    ASSERT_GT(points.size(), kProgressiveIdentityLimit) << "an order that moves points";
    // Copied, because the next call overwrites points. order holds indexes into this copy, and
    // comparing by position works only if both calls read the points in the same order before
    // thinning.
    const std::vector<Point> all = points;
    const std::vector<LodPointIndex> order = PointLodIndex::sortOrder(all);
    ASSERT_TRUE(stream_catalog_region(t.catalog, -10, -10, 200, 60, 2'000, 15, points, error, std::nullopt, false,
                                      false))
        << error;
    ASSERT_EQ(points.size(), 2'000u);
    for (std::size_t k = 0; k < points.size(); ++k) {
        ASSERT_EQ(points[k].x, all[order[k]].x) << k;
        ASSERT_EQ(points[k].y, all[order[k]].y) << k;
        ASSERT_EQ(points[k].z, all[order[k]].z) << k;
        ASSERT_EQ(points[k].source_index, all[order[k]].source_index) << k;
    }
    const auto west_count =
        std::count_if(points.begin(), points.end(), [](const Point& p) { return p.source_index == 0; });
    // A share within 0.05 means at most 100 of the 2,000 points off the west's part, so simply
    // cutting the list after the first tile would fail.
    const double west_share = static_cast<double>(count_in(west, -1e12, -1e12, m, 1e12)) / expected;
    EXPECT_NEAR(static_cast<double>(west_count) / 2'000.0, west_share, 0.05);
}

TEST(RegionStreaming, ClipProductKeepsAllItsPointsOverTheBudget) {
    test::TempDir dir;
    const std::vector<fs::path> paths{dir / "tile.las", dir / "QuickClip" / "clip.las"};
    // The folder has to exist before the tile is written into it, and it is the path that makes
    // the catalog treat the file as a clip product, as the assertion after opening confirms.
    fs::create_directories(paths[1].parent_path());
    test::write_tile(paths[0], {.density = 5.0, .seed = 1});
    test::write_tile(paths[1], {.origin_x = 500030.0, .width = 20.0, .depth = 20.0, .seed = 5});
    auto catalog = open_catalog(paths);
    ASSERT_TRUE(catalog->sources[1].clip_product);
    // Ten placeholder points make the overview available; an answer taken from it could not reach
    // the sizes checked below.
    catalog->overview_points.assign(10, Point{}); // never used with a clip product in the view
    const std::size_t clip_points = world_points(paths[1]).size();
    // The clip product alone exceeds the budget of 300, so counting its points against the budget
    // would leave no room for the tile or cut the clip itself.
    ASSERT_GT(clip_points, 300u);

    for (bool caches : {false, true}) {
        std::vector<Point> points;
        std::string error;
        ASSERT_TRUE(stream_catalog_region(catalog, -10, -10, 100, 60, 300, 15, points, error, std::nullopt, caches,
                                          false))
            << error;
        ASSERT_EQ(points.size(), clip_points + 300) << "caches " << caches;
        // The clip product's points come first, then the thinned rest.
        for (std::size_t i = 0; i < points.size(); ++i)
            ASSERT_EQ(points[i].source_index, i < clip_points ? 1u : 0u) << i;
    }

    // The thinned rest is the first points of the level-of-detail order of
    // the tile's points as read, whatever the clip product's points among them.
    std::vector<Point> all;
    std::string error;
    ASSERT_TRUE(stream_catalog_region(catalog, -10, -10, 100, 60, 10'000'000, 15, all, error, std::nullopt, false,
                                      false))
        << error;
    std::vector<Point> rest;
    // copy_if keeps the relative order, so rest is the tile's points as they were read. The
    // level-of-detail order depends on its input order, hence the clip points must be removed
    // before sorting and not after.
    std::copy_if(all.begin(), all.end(), std::back_inserter(rest), [](const Point& p) { return p.source_index == 0; });
    ASSERT_GT(rest.size(), kProgressiveIdentityLimit) << "an order that moves points";
    const std::vector<LodPointIndex> order = PointLodIndex::sortOrder(rest);
    std::vector<Point> points;
    ASSERT_TRUE(stream_catalog_region(catalog, -10, -10, 100, 60, 300, 15, points, error, std::nullopt, false, false))
        << error;
    ASSERT_EQ(points.size(), clip_points + 300);
    for (std::size_t k = 0; k < 300; ++k) {
        const Point& p = points[clip_points + k];
        const Point& q = rest[order[k]];
        // gps_time is compared as well, which tells apart two points that share a position.
        ASSERT_TRUE(p.x == q.x && p.y == q.y && p.z == q.z && p.gps_time == q.gps_time) << k;
    }
}

// ------------------------------------------------------------ the overview

// Two grid tiles of 11 x 11 points 1 m apart, side by side: a collection of
// exactly 20 m x 10 m, whose overview is every point of the first tile.
struct GridPair {
    test::TempDir dir;
    std::vector<fs::path> paths{dir / "a.las", dir / "b.las"};
    std::shared_ptr<StreamingProjectCatalog> catalog;
    GridPair() {
        test::write_grid_las(paths[0], {.columns = 11, .rows = 11});
        test::write_grid_las(paths[1], {.columns = 11, .rows = 11, .origin_x = 500010.0});
        catalog = open_catalog(paths);
        const CatalogBounds& b = catalog->source_bounds;
        // The area must be exactly 200, because a later case sits right on the 12 % limit, where a
        // rounding difference would decide the outcome. It is an EXPECT since ASSERT cannot be
        // used in a constructor.
        EXPECT_EQ((b.max_x - b.min_x) * (b.max_y - b.min_y), 200.0);
        for (int k = 0; k < 121; ++k) {
            Point p;
            p.x = static_cast<float>(k % 11);
            p.y = static_cast<float>(k / 11);
            // The time equals the position in the overview, row by row with 11 points to a row, so
            // tests can read off which points were taken and in what order.
            p.gps_time = k;
            p.source_index = 0;
            catalog->overview_points.push_back(p);
        }
    }
};

TEST(RegionStreaming, WideViewsAreAnsweredFromTheOverviewAlone) {
    GridPair g;
    // Unreadable sources prove that no file is touched.
    for (const fs::path& p : g.paths)
        fs::remove(p);
    std::vector<Point> points;
    std::string error;

    // 8 m x 3.5 m = 14 % of the collection.
    ASSERT_TRUE(stream_catalog_region(g.catalog, 0, 0, 8, 3.5, 1'000, 15, points, error)) << error;
    // Columns 0 to 8 and rows 0 to 3 lie inside the view, edges included.
    EXPECT_EQ(points.size(), 9u * 4u);
    for (std::size_t i = 1; i < points.size(); ++i)
        EXPECT_LT(points[i - 1].gps_time, points[i].gps_time) << "the overview's order";

    // More points inside than the budget: an even stride over them.
    ASSERT_TRUE(stream_catalog_region(g.catalog, 0, 0, 8, 3.5, 10, 15, points, error)) << error;
    ASSERT_EQ(points.size(), 10u);
    // The times of the 36 points inside: 9 from each row, then a jump of 3 over columns 9 and 10.
    // With a stride of 36 / 10 = 3.6, the point at i = 3 is position 10 (10.8 floored), which has
    // time 12.
    const std::vector<double> taken = {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                       22, 23, 24, 25, 26, 27, 28, 29, 30, 33, 34, 35, 36, 37, 38, 39, 40, 41};
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ(points[i].gps_time, taken[static_cast<std::size_t>(i * 3.6)]) << i;

    struct Case {
        const char* name;
        double max_y;
        std::optional<std::vector<std::uint64_t>> filter;
        bool display_caches;
    };
    // Each case breaks one condition for using the overview and must therefore go to the files,
    // which are gone. 8 x 3 = 24 square metres is exactly 12 % of 200, so the share has to be
    // above the limit and not just reach it.
    const Case read_files[] = {
        {"exactly 12 % is not enough", 3.0, std::nullopt, true},
        {"a subset of the sources", 3.5, std::vector<std::uint64_t>{0}, true},
        {"display caches off", 3.5, std::nullopt, false},
    };
    for (const Case& c : read_files) {
        // Cleared so that the text checked afterwards comes from this case and not from the one
        // before.
        error.clear();
        EXPECT_FALSE(stream_catalog_region(g.catalog, 0, 0, 8, c.max_y, 1'000, 15, points, error, c.filter,
                                           c.display_caches))
            << c.name;
        EXPECT_EQ(error, "Point-cloud file not found") << c.name;
    }
}

TEST(RegionStreaming, EmptyCatalogsFiltersAndMissedRectanglesGiveNoPoints) {
    GridPair g;
    // Starts with three points to show that a successful call without a result still empties the
    // output.
    std::vector<Point> points(3);
    std::string error;
    auto empty = std::make_shared<StreamingProjectCatalog>();
    EXPECT_TRUE(stream_catalog_region(empty, 0, 0, 1, 1, 100, 15, points, error));
    EXPECT_TRUE(points.empty());
    // An empty filter means no source at all, unlike nullopt, which places no restriction.
    EXPECT_TRUE(stream_catalog_region(g.catalog, 0, 0, 20, 10, 100, 15, points, error, std::vector<std::uint64_t>{}));
    EXPECT_TRUE(points.empty());
    EXPECT_TRUE(stream_catalog_region(g.catalog, 100, 100, 101, 101, 100, 15, points, error, std::nullopt, false));
    EXPECT_TRUE(points.empty());
    EXPECT_FALSE(stream_catalog_region(nullptr, 0, 0, 1, 1, 100, 15, points, error));
    EXPECT_FALSE(error.empty());
}

TEST(RegionStreaming, CancelEndsTheReadWithoutPointsAndIsNotASuccess) {
    GridPair g;
    // Raised after the fixture has opened its catalog, so the cancel meets the streaming call
    // alone.
    CancelRaised cancel;
    // With caches on, a view over the whole collection would qualify for the overview, so the
    // request is honoured on that route as well as on the one through the files. Returning false
    // with a text of its own lets a caller tell a cancelled read from an empty view.
    for (bool caches : {false, true}) {
        std::vector<Point> points(5);
        std::string error;
        EXPECT_FALSE(stream_catalog_region(g.catalog, 0, 0, 20, 10, 1'000, 15, points, error, std::nullopt, caches));
        EXPECT_EQ(error, "Cancelled");
        EXPECT_TRUE(points.empty());
    }
}

// ------------------------------------------------------- the budgeted pass

TEST(RegionStreaming, BudgetedPassThinsEachSourceAndTheWholeToTheBudget) {
    OverlappingTiles t;
    const double local_m = t.middle() + kShiftX;
    const std::vector<WorldPoint> west = world_points(t.paths[0]);
    const std::vector<WorldPoint> east = world_points(t.paths[1]);
    const double x0 = 0, y0 = 0, x1 = 110, y1 = 40;
    std::vector<Point> points;
    std::string error;

    // Enough budget: every point of each core part of the view.
    ASSERT_TRUE(stream_catalog_region(t.catalog, x0, y0, x1, y1, 1'000'000, 15, points, error)) << error;
    EXPECT_EQ(points.size(), count_in(west, 500000, 6000000, t.middle(), 6000040) +
                                 count_in(east, t.middle(), 6000000, 500110, 6000040));

    // Even strides of 4,096 points per source, then the whole to the budget.
    ASSERT_TRUE(stream_catalog_region(t.catalog, x0, y0, x1, y1, 1'000, 15, points, error)) << error;
    EXPECT_EQ(points.size(), 1'000u);

    // Top view: each source keeps the highest of its points per grid cell.
    const std::uint64_t budget = 800;
    ASSERT_TRUE(stream_catalog_region(t.catalog, x0, y0, x1, y1, budget, 15, points, error, std::nullopt, true, true))
        << error;
    // The lower bound guards against a grid far too coarse, which would also satisfy the upper
    // one.
    EXPECT_LE(points.size(), budget);
    EXPECT_GT(points.size(), budget / 2);
    const RegionTopGrid grid = region_top_grid(x0, y0, x1, y1, budget);
    // Repeats the cell assignment independently of the tested code, including the clamp that puts
    // points just outside the view into the border cells.
    auto cell = [&](double x, double y) {
        const auto c = std::clamp<double>(std::floor((x - x0) / grid.cell), 0, double(grid.columns - 1));
        const auto r = std::clamp<double>(std::floor((y - y0) / grid.cell), 0, double(grid.rows - 1));
        return std::make_pair(static_cast<int>(c), static_cast<int>(r));
    };
    std::map<std::tuple<std::uint32_t, int, int>, double> highest;
    for (std::uint32_t s = 0; s < 2; ++s) {
        for (const WorldPoint& w : s == 0 ? west : east) {
            // The coordinates go through float just as the streamed points do, so a point near a
            // cell edge falls into the same cell in both computations.
            const float x = static_cast<float>(w.x + kShiftX), y = static_cast<float>(w.y + kShiftY);
            // Leaves out points beyond the tile's side of the split, with the reader's 0.01
            // tolerance, since they never compete for a cell.
            if (s == 0 ? x > local_m + 0.01 : x < local_m - 0.01)
                continue;
            const auto [c, r] = cell(x, y);
            // A new cell starts below any real height, so its first point always replaces the
            // start value. The source is part of the key because a cell crossed by the split line
            // may keep one point from each tile.
            double& z = highest.try_emplace({s, c, r}, -1e300).first->second;
            z = std::max(z, w.z);
        }
    }
    std::set<std::tuple<std::uint32_t, int, int>> seen;
    for (const Point& p : points) {
        const auto [c, r] = cell(p.x, p.y);
        ASSERT_TRUE(seen.insert({p.source_index, c, r}).second) << "one point per cell and source";
        // at() throws for a missing key, so a streamed point in a cell where its source has none
        // fails the test too.
        EXPECT_NEAR(p.z, highest.at({p.source_index, c, r}), 1e-3);
    }
}

// ------------------------------------- previews, pyramids and top surfaces

// Two grid tiles of 250,000 points and a far-away clip product whose header
// claims 8,000,000 points: a large collection of few files, so both tiles get
// display pyramids.
struct PyramidTiles {
    // Declared first, so the private home is in place before the catalog opens and still there
    // when the catalog is destroyed.
    test::PyramidSandbox sandbox;
    test::TempDir dir;
    std::vector<fs::path> paths{dir / "a.las", dir / "b.las", dir / "Products" / "Clip" / "far.las"};
    std::shared_ptr<StreamingProjectCatalog> catalog;
    PyramidTiles() {
        test::write_grid_las(paths[0], {.columns = 500, .rows = 500, .spacing = 0.5});
        test::write_grid_las(paths[1], {.columns = 500, .rows = 500, .origin_x = 500250.0, .spacing = 0.5});
        fs::create_directories(paths[2].parent_path());
        test::write_grid_las(paths[2], {.columns = 1, .rows = 1, .origin_x = 509000.0, .format = 0});
        // Must happen before the catalog is opened, since the claimed count is what makes the
        // collection large. The views in the tests stay kilometres away from this source, so its
        // missing records are never read.
        claim_points(paths[2], 8'000'000, 509000, 6000000, 509010, 6000010);
        catalog = open_catalog(paths);
    }
};

TEST(RegionStreaming, PendingPyramidsShowPreviewsAndOpenPyramidsServeTheirBudgetShare) {
    PyramidTiles t;
    StreamingProjectCatalog& c = *t.catalog;
    ASSERT_TRUE(c.needs_display_pyramid(0));
    ASSERT_TRUE(c.needs_display_pyramid(1));

    // While a build runs, the waiting sources show only their preview points.
    c.pyramid_build_running = true;
    for (std::uint32_t s = 0; s < 2; ++s) {
        for (int k = 0; k < 50; ++k) {
            Point p;
            // The first source's previews lie at x = 0 to 49, the second's at 250 to 299. A view
            // ending at 259.5 holds all 50 of the first and 250 to 259 of the second.
            p.x = static_cast<float>(s * 250 + k);
            p.y = 10.0f;
            p.source_index = s;
            c.preview_points.push_back(p);
        }
    }
    std::vector<Point> points;
    std::string error;
    ASSERT_TRUE(stream_catalog_region(t.catalog, 0, 0, 259.5, 100, 1'000, 15, points, error, std::nullopt, true, true))
        << error;
    EXPECT_EQ(points.size(), 60u) << "50 of the first source and 10 of the second inside the view";
    ASSERT_TRUE(stream_catalog_region(t.catalog, 0, 0, 259.5, 100, 1'000, 15, points, error,
                                      std::vector<std::uint64_t>{1}, true, true))
        << error;
    EXPECT_EQ(points.size(), 10u) << "only the filtered sources' previews";
    // Previews and flag are reset, so they cannot contribute to the points checked after the
    // build.
    c.preview_points.clear();
    c.pyramid_build_running = false;

    ASSERT_TRUE(c.build_pyramids(error)) << error;
    ASSERT_TRUE(c.display_pyramid(0) && c.display_pyramid(1));
    // The overview is passed over once pyramids exist.
    Point stray;
    // The catalog has three sources, so index 7 belongs to none of them and a point from the
    // overview could not pass for one of a tile.
    stray.source_index = 7;
    c.overview_points.assign(100, stray);

    const double x0 = 100, y0 = 50, x1 = 400, y1 = 200; // both tiles, half each
    const std::uint64_t budget = 20'000;
    ASSERT_TRUE(stream_catalog_region(t.catalog, x0, y0, x1, y1, budget, 15, points, error)) << error;
    std::map<std::uint32_t, std::size_t> per_source;
    for (const Point& p : points) {
        ++per_source[p.source_index];
        ASSERT_TRUE(p.x >= x0 - 1e-3 && p.x <= x1 + 1e-3 && p.y >= y0 - 1e-3 && p.y <= y1 + 1e-3) << p.x << " " << p.y;
    }
    EXPECT_EQ(per_source.size(), 2u);
    EXPECT_LE(points.size(), budget);
    EXPECT_GE(points.size(), budget / 2);
    // Each source answers its share of the view's estimated points from its
    // pyramid.
    double weights[2];
    // The weight is the visible part of the tile's area times its point count. Tile a shows 149.5
    // m of its 249.5 m width and tile b 150 m, which gives about 90,060 and 90,361 points. Only x
    // is clamped, because the view's y range of 50 to 200 lies within both tiles. Both weights are
    // needed before the next loop can form their sum.
    for (std::uint32_t s = 0; s < 2; ++s) {
        const LasHeaderInfo& h = c.sources[s].header;
        const double lx0 = std::max(h.min_x, x0 - kShiftX), lx1 = std::min(h.max_x, x1 - kShiftX);
        weights[s] = (lx1 - lx0) * (y1 - y0) / ((h.max_x - h.min_x) * (h.max_y - h.min_y)) * h.point_count;
    }
    for (std::uint32_t s = 0; s < 2; ++s) {
        const LasHeaderInfo& h = c.sources[s].header;
        const double lx0 = std::max(h.min_x, x0 - kShiftX), lx1 = std::min(h.max_x, x1 - kShiftX);
        // 20,000 x 149.5 / 299.5 floors to 9,983 for tile a, and tile b gets 10,016. Flooring
        // keeps the sum within the budget.
        const auto limit = static_cast<std::uint64_t>(std::floor(budget * weights[s] / (weights[0] + weights[1])));
        std::vector<PyramidRecord> records;
        // The pyramid is queried in world coordinates, so the shift is taken off the view again.
        // The same rectangle and limit have to return as many records as the stream delivered for
        // this source.
        ASSERT_TRUE(query_display_pyramid(*c.display_pyramid(s), lx0, y0 - kShiftY, lx1, y1 - kShiftY, limit,
                                          records, error));
        EXPECT_EQ(per_source[s], records.size()) << s;
    }
}

TEST(RegionStreaming, HugeSourcesWithoutPyramidDrawFromTheirTopSurface) {
    test::PyramidSandbox sandbox;
    test::TempDir dir;
    // A source claiming 70,000,000 points over 100 m x 100 m, and a small
    // real tile beside it.
    const std::vector<fs::path> paths{dir / "huge.las", dir / "small.las"};
    test::write_grid_las(paths[0], {.columns = 1, .rows = 1, .format = 0});
    // The count has to be claimed before the catalog opens and the file removed after it: the
    // catalog then knows a huge source that cannot be read.
    claim_points(paths[0], 70'000'000, 500000, 6000000, 500100, 6000100);
    test::write_tile(paths[1], {.origin_x = 500100.0, .density = 1.0, .seed = 3});
    auto catalog = open_catalog(paths);
    fs::remove(paths[0]); // any read of it would fail
    // Only such a collection's reads can change once the top surfaces are ready.
    EXPECT_TRUE(region_reads_use_top_surfaces(*catalog));
    EXPECT_FALSE(region_reads_use_top_surfaces(*open_catalog({paths[1]})));

    std::vector<Point> entry;
    for (int k = 0; k < 100; ++k) {
        Point p;
        p.x = static_cast<float>(k);
        p.y = static_cast<float>(k);
        p.source_index = 0;
        entry.push_back(p);
    }
    {
        std::lock_guard lock(catalog->top_surface_lock);
        // Entries are indexed by source, so the list gets one slot for each of the two. Slot 1
        // stays null, and the small tile is read from its file.
        catalog->top_surface_entries.resize(2);
        catalog->top_surface_entries[0] = std::make_shared<const std::vector<Point>>(entry);
    }
    std::vector<Point> points;
    std::string error;
    ASSERT_TRUE(stream_catalog_region(catalog, 10, 0, 160, 100, 2'000'000, 15, points, error, std::nullopt, true,
                                      true))
        << error;
    const auto from_entry =
        std::count_if(points.begin(), points.end(), [](const Point& p) { return p.source_index == 0; });
    // The entry points run along the diagonal from 0 to 99, and those from 10 on are inside the
    // view: 99 - 10 + 1 = 90.
    EXPECT_EQ(from_entry, 90) << "the entry points inside the view, edges included";
    const std::size_t small_points = count_in(world_points(paths[1]), 500010, 6000000, 500160, 6000100);
    // Next to some 63,000,000 claimed points in view, the small tile's weight is tiny. It comes
    // through whole because the per-source minimum of 4,096 is above its count.
    ASSERT_LT(small_points, 4096u) << "below the per-source floor, so read without a limit";
    EXPECT_EQ(points.size() - from_entry, small_points) << "the small tile is read, in full under its quota";

    // Without an entry the huge source is read directly, which fails here.
    {
        std::lock_guard lock(catalog->top_surface_lock);
        // The slot is emptied, not removed, so the list still has one place per source. The
        // failure also proves that the success before came from the entry and not from the file.
        catalog->top_surface_entries[0] = nullptr;
    }
    EXPECT_FALSE(stream_catalog_region(catalog, 10, 0, 160, 100, 2'000'000, 15, points, error, std::nullopt, true,
                                       true));
    EXPECT_EQ(error, "Point-cloud file not found");
}

// --------------------------------------------------------------- real tiles

TEST(RegionStreamingRealData, BctsTilesStreamWithCachesOffAndHoldTheBudget) {
    test::TempDir dir;
    std::vector<fs::path> paths;
    for (const char* name : {"bcts_1", "bcts_2", "bcts_3", "bcts_4"}) {
        TARVIK_REQUIRE_SHARED_FILE(tile, std::string("bcts/") + name + ".laz");
        TARVIK_REQUIRE_SHARED_FILE(sidecar, std::string("bcts/") + name + ".lax");
        paths.push_back(dir / (std::string(name) + ".laz"));
        // The links put each .laz next to its .lax under a common stem in a folder of the test's
        // own, so files written beside the tiles do not land among the shared data.
        fs::create_symlink(tile, paths.back());
        fs::create_symlink(sidecar, dir / (std::string(name) + ".lax"));
    }
    PointCloudLoadTransform transform;
    transform.shift_x = -885000.0;
    transform.shift_y = -629000.0;
    transform.shift_z = -300.0;
    auto catalog = open_catalog(paths, transform);

    // A band across the seam of tiles 2 and 3, in the float frame.
    const double x0 = 60, y0 = 650, x1 = 140, y1 = 750;
    std::size_t expected = 0;
    // Indexes 1 and 2 are the second and third tile. Their counts are simply added, as the two
    // tiles meet at a seam and the view is converted back to world coordinates by undoing the
    // shift.
    for (int k : {1, 2})
        expected += count_in(world_points(paths[k]), x0 + 885000, y0 + 629000, x1 + 885000, y1 + 629000);
    // Makes sure the later budget of 20,000 really forces thinning.
    ASSERT_GT(expected, 50'000u);

    std::vector<Point> points;
    std::string error;
    ASSERT_TRUE(stream_catalog_region(catalog, x0, y0, x1, y1, 100'000'000, 15, points, error, std::nullopt, false))
        << error;
    EXPECT_EQ(points.size(), expected);
    for (const Point& p : points) {
        ASSERT_TRUE(p.source_index == 1 || p.source_index == 2);
        // The seam lies at local y = 700. The limit sits halfway between the stored steps 699.99
        // and 700.00, so float rounding, below 0.0001 at this size, cannot move a point to the
        // wrong side.
        ASSERT_TRUE(p.y < 699.995 ? p.source_index == 1 : p.source_index == 2) << p.y;
    }

    // Both routes have to return exactly the budget, so neither may stop at its per-source
    // thinning. The bounds allow 0.02: 0.01 for the reader's widened edges and the rest for float
    // rounding.
    for (bool caches : {false, true}) {
        ASSERT_TRUE(stream_catalog_region(catalog, x0, y0, x1, y1, 20'000, 15, points, error, std::nullopt, caches,
                                          false))
            << error;
        EXPECT_EQ(points.size(), 20'000u) << "caches " << caches;
        EXPECT_TRUE(std::all_of(points.begin(), points.end(), [&](const Point& p) {
            return p.x >= x0 - 0.02 && p.x <= x1 + 0.02 && p.y >= y0 - 0.02 && p.y <= y1 + 0.02;
        }));
    }
}

} // namespace
} // namespace tarvik
