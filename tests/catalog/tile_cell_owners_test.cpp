// Which tile rasterises a DTM cell outside every tile core: two source
// extents of different widths leave a notch in the collection's box.

#include <cmath>
#include <utility>

#include <gtest/gtest.h>

#include "catalog/tile_cell_owners.h"

using namespace tarvik;

namespace {

// A wide south file (x 0-100, y 0-50) under a narrow north one (x 0-60,
// y 50-100): the notch x 60-100, y 50-100 belongs to neither core. Lattice
// of 1 m cells through (0.5, 0): the files' edges at whole metres fall
// inside cells.
CatalogCellOwners notched()
{
    CatalogCellOwners o;
    o.cores = {{0.0, 0.0, 100.0, 50.0}, {0.0, 50.0, 60.0, 100.0}};
    o.collection = {0.0, 0.0, 100.0, 100.0};
    o.reach = 25.0;
    o.cell = 1.0;
    o.anchor_x = 0.5;
    o.anchor_y = 0.0;
    return o;
}

// Lattice cell holding (x, y).
std::int64_t column_of(const CatalogCellOwners& o, double x) { return static_cast<std::int64_t>(std::floor((x - o.anchor_x) / o.cell)); }
std::int64_t row_of(const CatalogCellOwners& o, double y) { return static_cast<std::int64_t>(std::floor((y - o.anchor_y) / o.cell)); }

} // namespace

TEST(TileCellOwners, NotchCellsGoToTheNearestCoreWithinReach)
{
    const CatalogCellOwners o = notched();
    struct Case {
        const char* what;
        double x, y;
        std::int64_t owner;
    };
    const Case cases[] = {
        {"inside the south core", 50.0, 20.0, -1},
        {"inside the north core", 30.0, 70.0, -1},
        // The cell 59.5-60.5 reaches into the north core.
        {"a cell the north core reaches into", 60.2, 70.0, -1},
        {"notch, nearer the south core", 90.0, 55.0, 0},
        {"notch, nearer the north core", 65.0, 90.0, 1},
        // Centre (80, 70.5): 20.5 m from the south core, 20 m from the north one.
        {"notch, almost equally near", 80.0, 70.5, 1},
        // Centre (95, 95): 45 m and 35 m away, beyond the 25 m reach.
        {"notch corner beyond reach", 95.0, 95.0, -1},
        {"beyond the collection's box", 50.0, 100.5, -1},
        {"beyond the collection's box, west", -2.0, 20.0, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(catalog_outside_cell_owner(o, column_of(o, c.x), row_of(o, c.y)), c.owner) << c.what;

    // Equally near: the earlier tile. The centre (85, 65.5) lies 15.5 m from
    // the south core and, with the north core widened to x 69.5, from the
    // north one.
    CatalogCellOwners tie = o;
    tie.cores[1].max_x = 69.5;
    EXPECT_EQ(catalog_outside_cell_owner(tie, column_of(o, 85.0), row_of(o, 65.0)), 0);
    std::swap(tie.cores[0], tie.cores[1]);
    EXPECT_EQ(catalog_outside_cell_owner(tie, column_of(o, 85.0), row_of(o, 65.0)), 0);
}

TEST(TileCellOwners, TileDtmExtentGrowsOverItsNotchCellsOnly)
{
    const CatalogCellOwners o = notched();
    // The south tile owns notch cells up to 25 m north of its core.
    const CatalogRect south = catalog_tile_dtm_extent(o, 0);
    EXPECT_DOUBLE_EQ(south.min_x, 0.0);
    EXPECT_DOUBLE_EQ(south.min_y, 0.0);
    EXPECT_DOUBLE_EQ(south.max_x, 100.0);
    EXPECT_DOUBLE_EQ(south.max_y, 75.0);
    // The north tile grows east over the cells nearer to it, on lattice lines.
    const CatalogRect north = catalog_tile_dtm_extent(o, 1);
    EXPECT_DOUBLE_EQ(north.min_x, 0.0);
    EXPECT_DOUBLE_EQ(north.min_y, 50.0);
    EXPECT_DOUBLE_EQ(north.max_y, 100.0);
    EXPECT_DOUBLE_EQ(north.max_x, 85.5);
    // Cores that fill the box: every tile keeps its core.
    CatalogCellOwners full = o;
    full.cores[1].max_x = 100.0;
    for (std::size_t t = 0; t < 2; ++t) {
        const CatalogRect e = catalog_tile_dtm_extent(full, t);
        EXPECT_DOUBLE_EQ(e.min_x, full.cores[t].min_x);
        EXPECT_DOUBLE_EQ(e.max_x, full.cores[t].max_x);
        EXPECT_DOUBLE_EQ(e.min_y, full.cores[t].min_y);
        EXPECT_DOUBLE_EQ(e.max_y, full.cores[t].max_y);
    }
    // Without a reach nothing is owned beyond the core.
    CatalogCellOwners none = o;
    none.reach = 0.0;
    EXPECT_DOUBLE_EQ(catalog_tile_dtm_extent(none, 0).max_y, 50.0);
}

TEST(TileCellOwners, EveryCellOfTheNotchGoesToOneTileAtMost)
{
    const CatalogCellOwners o = notched();
    // Each tile's raster over the whole box, every cell valid; after the
    // clearing a cell is kept by the tiles whose core reaches into it, or
    // else by its one owner.
    std::vector<DTMGrid> grids(2);
    for (std::size_t t = 0; t < 2; ++t) {
        DTMGrid& g = grids[t];
        g.cols = 100;
        g.rows = 100;
        g.origin_x = 0.5f - 1.0f;
        g.origin_y = 0.0f;
        g.cell_size = 1.0f;
        g.values.assign(100 * 100, static_cast<float>(t + 1));
        g.valid.assign(100 * 100, 1);
        EXPECT_GT(catalog_clear_unowned_cells(o, t, g), 0u);
    }
    std::size_t notch = 0, doubled = 0;
    for (std::int32_t r = 0; r < 100; ++r)
        for (std::int32_t q = 0; q < 100; ++q) {
            const std::size_t k = static_cast<std::size_t>(r) * 100 + q;
            const std::int64_t column = q - 1, row = r;
            const std::int64_t owner = catalog_outside_cell_owner(o, column, row);
            const double x = o.anchor_x + (column + 0.5);
            const bool south = grids[0].valid[k] != 0, north = grids[1].valid[k] != 0;
            if (owner >= 0) {
                ++notch;
                EXPECT_EQ(south, owner == 0) << x << " " << row;
                EXPECT_EQ(north, owner == 1) << x << " " << row;
            }
            doubled += south && north;
        }
    EXPECT_GT(notch, 1000u);
    // Shared only where both cores reach into a cell: the row along y 50 is
    // no such row (the edge is a lattice line), the column x 59.5-60.5 north
    // of it neither.
    EXPECT_EQ(doubled, 0u);
    // An empty grid stays as it is.
    DTMGrid empty;
    EXPECT_EQ(catalog_clear_unowned_cells(o, 0, empty), 0u);
}
