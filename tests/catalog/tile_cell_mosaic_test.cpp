// Joining the Grid Metrics cells of the tiles of a run into one grid.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/tile_cell_mosaic.h"

namespace tarvik {
namespace {

// Leaves row and col unset, since the mosaic has to work them out from the centre. The mean stands
// in zmean, so a test can tell which of two cells at one centre was kept.
GridMetricsCell cell(double x, double y, std::uint64_t points, double mean = 0.0) {
    GridMetricsCell c;
    c.center_x = x;
    c.center_y = y;
    c.point_count = points;
    c.metrics["zmean"] = mean;
    return c;
}

// The tests compare whole messages with EXPECT_EQ, so a change of wording in mosaic_tile_cell_grid
// has to be repeated here.
const std::string kAligned =
    "Tile cell centers do not share one aligned grid. Recompute tiles with grid alignment enabled.";
// One message covers an empty cell list, a cell size or scale that is zero or not finite, a
// negative scale and a world offset that is not finite.
const std::string kInvalid = "Invalid grid size, coordinate transform or empty grid.";

TEST(TileCellMosaic, OverlappingTilesKeepTheBetterSupportedCell) {
    // Two tiles on a 20 m lattice whose buffers share column x = 50.
    std::vector<GridMetricsCell> cells;
    // Tile A fills columns 0 to 2 and tile B columns 2 to 4, so 12 cells go in and 10 come out.
    // The zmean of 1 or 2 names the tile.
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 3; ++c)
            cells.push_back(cell(10 + 20 * c, 10 + 20 * r, r == 0 ? 100 : 40, 1.0)); // tile A
        for (int c = 2; c < 5; ++c)
            cells.push_back(cell(10 + 20 * c, 10 + 20 * r, r == 0 ? 60 : 90, 2.0)); // tile B
    }
    GridMetricsResult result;
    // Starts at a wrong value to show that the call sets the count and does not add to it.
    std::uint64_t duplicates = 99;
    std::string error;
    ASSERT_TRUE(mosaic_tile_cell_grid(cells, 20.0, 2.0, 1000.0, 5000.0, result, duplicates, error)) << error;
    EXPECT_EQ(duplicates, 2u);
    EXPECT_TRUE(result.valid);
    EXPECT_EQ(result.cols, 5);
    EXPECT_EQ(result.rows, 2);
    // Frame lengths are divided by the scale: 20 / 2 = 10 world units.
    EXPECT_FLOAT_EQ(result.cell_size, 10.0f);
    EXPECT_DOUBLE_EQ(result.origin_x, 0.0 / 2.0 + 1000.0);
    EXPECT_DOUBLE_EQ(result.origin_y, 5000.0);
    ASSERT_EQ(result.cells.size(), 10u);
    // The cells come out row by row from the lowest y, so index 7 is row 1, column 2.
    for (std::size_t i = 0; i < result.cells.size(); ++i) {
        const GridMetricsCell& c = result.cells[i];
        EXPECT_EQ(c.row, static_cast<int>(i / 5));
        EXPECT_EQ(c.col, static_cast<int>(i % 5));
        EXPECT_DOUBLE_EQ(c.center_x, (10.0 + 20.0 * c.col) / 2.0 + 1000.0);
        EXPECT_DOUBLE_EQ(c.center_y, (10.0 + 20.0 * c.row) / 2.0 + 5000.0);
    }
    // Shared column: row 0 keeps tile A (100 > 60), row 1 tile B (90 > 40).
    EXPECT_EQ(result.cells[2].point_count, 100u);
    EXPECT_DOUBLE_EQ(result.cells[2].metrics.at("zmean"), 1.0);
    EXPECT_EQ(result.cells[7].point_count, 90u);
    EXPECT_DOUBLE_EQ(result.cells[7].metrics.at("zmean"), 2.0);
}

TEST(TileCellMosaic, SupportFallsBackToCountAndDensityMetrics) {
    // Two cells without points share one centre; second_wins tells whether the later one replaces
    // the first. On equal support the first listed stays.
    struct Case {
        const char* label;
        std::map<std::string, double> first, second;
        bool second_wins;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"point density 4 then 5", {{"point_density", 4}}, {{"point_density", 5}}, true},
        {"equal weights keep the first", {{"n", 7}}, {{"n", 7}}, false},
        {"n is taken as it is", {{"n", 30}}, {{"point_density", 0.05}}, false}, // 0.05 x 400 = 20
        {"density times the cell area", {{"n", 30}}, {{"density", 0.1}}, true}, // 40
        {"n before any density", {{"n", 1}, {"density", 100}}, {{"n", 2}}, true},
        {"unusable values are passed over", {{"n", nan}, {"density", 0.01}}, {{"n", -3}, {"point_density", 0.02}}, true},
        {"no usable metric weighs 0", {{"zmax", 40}}, {{"zmax", 41}}, false},
    };
    for (const Case& c : cases) {
        GridMetricsCell a = cell(10, 10, 0), b = cell(10, 10, 0);
        // Replaces the whole map, the zmean from cell() included, so that only the metrics of the
        // case can give support.
        a.metrics = c.first;
        b.metrics = c.second;
        // The tag gives no support itself; it only shows which cell's metrics came through.
        a.metrics["tag"] = 1;
        b.metrics["tag"] = 2;
        GridMetricsResult result;
        std::uint64_t duplicates = 0;
        std::string error;
        ASSERT_TRUE(mosaic_tile_cell_grid({a, b}, 20.0, 1.0, 0.0, 0.0, result, duplicates, error)) << c.label;
        EXPECT_EQ(duplicates, 1u) << c.label;
        ASSERT_EQ(result.cells.size(), 1u);
        EXPECT_DOUBLE_EQ(result.cells[0].metrics.at("tag"), c.second_wins ? 2.0 : 1.0) << c.label;
    }
    // A point count always wins over metrics.
    GridMetricsCell counted = cell(10, 10, 3);
    GridMetricsCell dense = cell(10, 10, 0);
    // The n of 1000 is weighed against the point count of 3 on one scale. The counted cell has no
    // n, so at("n") below would throw had it been kept.
    dense.metrics["n"] = 1000;
    GridMetricsResult result;
    std::uint64_t duplicates = 0;
    std::string error;
    ASSERT_TRUE(mosaic_tile_cell_grid({counted, dense}, 20.0, 1.0, 0.0, 0.0, result, duplicates, error));
    EXPECT_DOUBLE_EQ(result.cells[0].metrics.at("n"), 1000.0); // 1000 > 3
}

TEST(TileCellMosaic, CentresMustShareOneLattice) {
    GridMetricsResult result;
    std::uint64_t duplicates = 0;
    std::string error;
    // The second centre is 0.01 off a 20 unit step, which is already refused; the 0.00001 further
    // down is accepted as rounding.
    EXPECT_FALSE(mosaic_tile_cell_grid({cell(10, 10, 5), cell(30.01, 10, 5)}, 20.0, 1.0, 0, 0, result, duplicates,
                                       error));
    EXPECT_EQ(error, kAligned);
    EXPECT_FALSE(result.valid);
    EXPECT_TRUE(result.cells.empty());
    EXPECT_EQ(result.cols, 0);
    // Drops the refused call's message, so that a failure below cannot print it.
    error.clear();
    ASSERT_TRUE(mosaic_tile_cell_grid({cell(10, 10, 5), cell(30.00001, 10, 5), cell(50, 50.00001, 1)}, 20.0, 1.0, 0,
                                      0, result, duplicates, error))
        << error;
    // Three cells span a 3 x 3 grid: the size follows from the extreme centres, (50 - 10) / 20 + 1
    // = 3, and not from the number of cells.
    EXPECT_EQ(result.cols, 3);
    EXPECT_EQ(result.rows, 3);
}

TEST(TileCellMosaic, SingleCellGridStartsHalfACellBeforeItsCentre) {
    GridMetricsResult result;
    std::uint64_t duplicates = 0;
    std::string error;
    // With one centre there is no spacing to measure, so the cell size passed in sets the edges:
    // 130 - 10 = 120 and -50 - 10 = -60 in the frame, 250 and -100 in the world.
    ASSERT_TRUE(mosaic_tile_cell_grid({cell(130, -50, 12)}, 20.0, 0.5, 10.0, 20.0, result, duplicates, error));
    EXPECT_EQ(result.cols, 1);
    EXPECT_EQ(result.rows, 1);
    EXPECT_DOUBLE_EQ(result.origin_x, 120.0 / 0.5 + 10.0);
    EXPECT_DOUBLE_EQ(result.origin_y, -60.0 / 0.5 + 20.0);
    EXPECT_FLOAT_EQ(result.cell_size, 40.0f);
    EXPECT_DOUBLE_EQ(result.cells[0].center_x, 270.0);
    EXPECT_EQ(duplicates, 0u);
}

TEST(TileCellMosaic, FloatCentresFarFromWorldZeroGiveExactWorldEdges) {
    // Centres of a 0.5 m grid held as floats in a frame 885000 / 630000 m
    // from world zero, some a float step off the lattice.
    const double x0 = std::nextafter(22.25f, 0.0f);
    const double x1 = std::nextafter(22.75f, 100.0f);
    const double y0 = std::nextafter(219.75f, 0.0f);
    GridMetricsResult result;
    std::uint64_t duplicates = 0;
    std::string error;
    ASSERT_TRUE(mosaic_tile_cell_grid({cell(x0, y0, 3), cell(x1, y0, 4)}, 0.5, 1.0, 885000.0, 630000.0, result,
                                      duplicates, error))
        << error;
    EXPECT_EQ(result.cols, 2);
    // EXPECT_EQ asks for the exact double: 22.25 - 0.25 + 885000, with nothing left of the float
    // step.
    EXPECT_EQ(result.origin_x, 885022.0);
    EXPECT_EQ(result.origin_y, 630219.5);
    ASSERT_EQ(result.cells.size(), 2u);
    EXPECT_EQ(result.cells[0].center_x, 885022.25);
    EXPECT_EQ(result.cells[1].center_x, 885022.75);
    EXPECT_EQ(result.cells[0].center_y, 630219.75);
}

TEST(TileCellMosaic, RefusesUnusableInputWithAResetResult) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<GridMetricsCell> cells;
        double size, scale, ox, oy;
        std::string message;
    };
    const std::vector<GridMetricsCell> one{cell(10, 10, 1)};
    // Each case spoils one input. In the coordinate cases a good cell comes first, so checking
    // only the first cell would not do. The last case needs about 1e12 / 1e-3 = 1e15 columns.
    const Case cases[] = {
        {{}, 20, 1, 0, 0, kInvalid},
        {one, 20, 0, 0, 0, kInvalid},
        {one, 20, -1, 0, 0, kInvalid},
        {one, 0, 1, 0, 0, kInvalid},
        {one, nan, 1, 0, 0, kInvalid},
        {one, 20, inf, 0, 0, kInvalid},
        {one, 20, 1, inf, 0, kInvalid},
        {one, 20, 1, 0, nan, kInvalid},
        {{cell(10, 10, 1), cell(nan, 10, 1)}, 20, 1, 0, 0, "Non-finite cell coordinate."},
        {{cell(10, 10, 1), cell(10, inf, 1)}, 20, 1, 0, 0, "Non-finite cell coordinate."},
        {{cell(0, 0, 1), cell(1e12, 0, 1)}, 1e-3, 1, 0, 0, "Grid dimensions exceed supported limits."},
    };
    for (const Case& c : cases) {
        GridMetricsResult result;
        // Fills the result as if from an earlier run, so the checks below fail if a refusal leaves
        // old cells, sizes or the valid flag behind.
        result.cols = 4;
        result.cells.push_back(cell(1, 1, 1));
        result.valid = true;
        std::uint64_t duplicates = 5;
        std::string error;
        EXPECT_FALSE(mosaic_tile_cell_grid(c.cells, c.size, c.scale, c.ox, c.oy, result, duplicates, error));
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(result.cols, 0);
        EXPECT_TRUE(result.cells.empty());
        EXPECT_FALSE(result.valid);
        // A reset result has a cell size of 1, not 0.
        EXPECT_FLOAT_EQ(result.cell_size, 1.0f);
    }
}

} // namespace
} // namespace tarvik
