// Holes of a coverage grid with closed sides: an empty stretch that reaches
// only sides where the data go on beyond the grid is inside the data.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "runtime/worker_pool.h"
#include "terrain/coverage_grid.h"

namespace tarvik {
namespace {

// A 6 x 4 grid, row 0 in the south, '#' covered and '.' empty; the empty
// stretch reaches the east side only.
const char* const kRows[] = {
    "######",
    "####..",
    "###...",
    "######",
};

std::vector<std::uint8_t> flags()
{
    std::vector<std::uint8_t> out;
    for (const char* row : kRows)
        for (const char* c = row; *c; ++c)
            out.push_back(*c == '#' ? 1 : 0);
    return out;
}

std::string text(const std::vector<std::uint8_t>& cells)
{
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i)
        out += (i % 6 == 0 && i ? "|" : "") + std::string(cells[i] ? "#" : ".");
    return out;
}

TEST(CoverageSides, HolesReachingOnlyClosedSidesAreFilled)
{
    struct Case {
        CoverageOpenSides open;
        bool filled;
    };
    const Case cases[] = {
        {{}, false},                          // every side open: the stretch reaches the outside
        {{true, true, false, true}, true},    // the east side closed: a hole inside the data
        {{false, false, true, false}, false}, // only the east side open
        {{false, false, false, false}, true},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> cells = flags();
        fill_enclosed_cells(cells, 6, 4, c.open);
        EXPECT_EQ(text(cells), c.filled ? "######|######|######|######" : text(flags()))
            << c.open.west << c.open.south << c.open.east << c.open.north;
    }
    // The grid's own operation does the same.
    CoverageGrid grid;
    grid.reset(6, 4, 0.0, 0.0, 1.0);
    grid.cells = flags();
    grid.fill_enclosed(CoverageOpenSides{true, true, false, true});
    EXPECT_TRUE(grid.covers(5.5, 2.5));
    grid.cells = flags();
    grid.fill_enclosed();
    EXPECT_FALSE(grid.covers(5.5, 2.5));
}

// A tile cut out of a collection: along its closed north side the dilation
// leaves an empty strip beyond its last points, which joins the open west side
// to a gap inside the data (sparse ground beside the cut). The search keeps
// out of the band along the closed side, so the gap is a hole, as it is in
// the whole collection (Topography cut into four tiles with 55 to 65 m of
// buffer lost up to 655 DTM cells of one tile's core this way).
TEST(CoverageSides, TheStripAlongAClosedSideLeadsNoSearchIntoAGap)
{
    const char* const rows[] = {
        // row 0 (south) first; the gap in rows 1-2 reaches the strip of row 5
        "########",
        "###..###",
        "###..###",
        "####.###",
        "####.###",
        "........",
    };
    std::vector<std::uint8_t> cells;
    for (const char* row : rows)
        for (const char* c = row; *c; ++c)
            cells.push_back(*c == '#' ? 1 : 0);
    const CoverageOpenSides north_closed{true, true, true, false};
    struct Case {
        std::int32_t band;
        bool filled;
    };
    for (const Case& c : {Case{0, false}, Case{1, true}, Case{2, true}}) {
        std::vector<std::uint8_t> work = cells;
        CoverageOpenSides open = north_closed;
        open.closed_band = c.band;
        fill_enclosed_cells(work, 8, 6, open);
        // The gap's cell (row 1, column 3) and the strip's cell next to the west side.
        EXPECT_EQ(work[1 * 8 + 3], c.filled ? 1 : 0) << "band " << c.band;
        EXPECT_EQ(work[5 * 8 + 0], c.band > 0 ? 1 : 0) << "band " << c.band;
    }
    // With the north side open the strip is the outside: nothing is filled.
    std::vector<std::uint8_t> work = cells;
    CoverageOpenSides all_open;
    all_open.closed_band = 2;
    fill_enclosed_cells(work, 8, 6, all_open);
    EXPECT_EQ(work, cells);
    // The band spans the strip beyond the points and as much inside.
    EXPECT_EQ(coverage_closed_band(0.5, 1.0), 9);
    EXPECT_EQ(coverage_closed_band(0.5 / 0.3048, 1.0 / 0.3048), 9);
}

// A part of a larger collection: its coverage reaches as far beyond its
// points' box as the dilation does, up to the collection's box, so the two
// cover the same cells there; without a reach it ends at the points' box.
TEST(CoverageSides, APartCoversBeyondItsBoxUpToTheCollection)
{
    // Two points 10 m apart; the dilation is 2 m.
    const std::vector<TerrainWorkPoint> points = {{10.2f, 20.2f, 0.0f}, {20.2f, 20.2f, 0.0f}};
    struct Case {
        const char* name;
        bool with_reach;
        CoverageExtent reach;
        double min_x, max_x; // expected covered bounds in x
    };
    const Case cases[] = {
        {"no reach", false, {}, 10.0, 20.5},
        {"a wide collection", true, {0.0, 0.0, 100.0, 100.0}, 8.0, 22.5},
        {"a collection ending 1 m beyond the points", true, {9.2, 0.0, 21.2, 100.0}, 9.0, 21.5},
        {"a collection ending at the points", true, {10.2, 20.2, 20.2, 20.2}, 10.0, 20.5},
    };
    for (const Case& c : cases) {
        CoverageGrid grid;
        ASSERT_TRUE(build_coverage_grid(points, 0.5, grid, nullptr, c.with_reach ? &c.reach : nullptr)) << c.name;
        double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
        ASSERT_TRUE(grid.covered_bounds(x0, y0, x1, y1)) << c.name;
        EXPECT_DOUBLE_EQ(x0, c.min_x) << c.name;
        EXPECT_DOUBLE_EQ(x1, c.max_x) << c.name;
        // Near the first point, and 1.8 m west of it where the reach allows.
        EXPECT_TRUE(grid.covers(11.5, 20.2)) << c.name;
        EXPECT_EQ(grid.covers(8.4, 20.2), c.min_x <= 8.0) << c.name;
    }
    CoverageGrid none;
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
    EXPECT_FALSE(none.covered_bounds(x0, y0, x1, y1));
}

// The dilation sets every cell within the radius of a covered one, as
// painting a disc around each covered cell does, on any worker count: cells
// along the edges, a lone cell, a run and a block, at radii that fall on and
// between whole cells.
TEST(CoverageSides, DilationReachesWhatADiscAroundEachCoveredCellReaches)
{
    const std::int32_t cols = 41, rows = 23;
    std::vector<std::uint8_t> seed(static_cast<std::size_t>(cols) * rows, 0);
    const auto set = [&](int c, int r) { seed[static_cast<std::size_t>(r) * cols + c] = 1; };
    set(0, 0);
    set(cols - 1, rows - 1);
    set(20, 0);
    set(7, 11);
    for (int c = 25; c < 33; ++c) set(c, 15);
    for (int r = 3; r < 7; ++r)
        for (int c = 30; c < 36; ++c) set(c, r);
    for (const double radius : {1.0, 2.0, 2.5, 3.7}) {
        for (const double cell : {1.0, 0.5}) {
            // Painted the plain way: a disc of offsets around each covered cell.
            const double q = radius / cell;
            const int reach = std::max(1, static_cast<int>(std::ceil(q)));
            std::vector<std::uint8_t> painted = seed;
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < cols; ++c) {
                    if (!seed[static_cast<std::size_t>(r) * cols + c]) continue;
                    for (int dy = -reach; dy <= reach; ++dy)
                        for (int dx = -reach; dx <= reach; ++dx)
                            if (dx * dx + dy * dy <= q * q && c + dx >= 0 && c + dx < cols && r + dy >= 0 &&
                                r + dy < rows)
                                painted[static_cast<std::size_t>(r + dy) * cols + c + dx] = 1;
                }
            for (const int workers : {1, 3}) {
                thread_worker_override = workers;
                CoverageGrid grid;
                grid.reset(cols, rows, 0.0, 0.0, cell);
                grid.cells = seed;
                grid.dilate(radius);
                thread_worker_override = 0;
                EXPECT_EQ(grid.cells, painted) << "radius " << radius << " cell " << cell << " workers " << workers;
            }
        }
    }
}

} // namespace
} // namespace tarvik
