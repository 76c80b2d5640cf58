// Holes of a coverage grid with closed sides: an empty stretch that reaches
// only sides where the data go on beyond the grid is inside the data.

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

} // namespace
} // namespace tarvik
