// Tile rasters into mosaic rasters, and the cut of a raster to a tile core.

#include <limits>

#include <gtest/gtest.h>

#include "terrain/mosaic_grid.h"

using namespace tarvik;

TEST(MosaicGridHelpers, CopyTakeAndCropToBounds)
{
    DTMGrid g;
    g.cols = 3;
    g.rows = 1;
    g.values = {1.0f, std::numeric_limits<float>::infinity(), 3.0f};
    g.valid = {1, 1}; // the third cell lies beyond the mask
    const MosaicGrid copy = mosaic_grid_from_dtm(static_cast<const DTMGrid&>(g));
    EXPECT_EQ(copy.values, (std::vector<float>{1.0f, std::numeric_limits<float>::infinity(), -9999.0f}));
    DTMGrid moved = g;
    const MosaicGrid taken = mosaic_grid_take_dtm(std::move(moved));
    EXPECT_EQ(taken.values, (std::vector<float>{1.0f, -9999.0f, -9999.0f}));
    EXPECT_TRUE(moved.values.empty());
    EXPECT_EQ(g.values.size(), 3u);

    DTMGrid row;
    row.cols = 4;
    row.rows = 1;
    row.values = {0, 1, 2, 3};
    row.valid = {1, 1, 1, 1};
    DTMGrid c = crop_grid_to_bounds(row, 0.5, 0.0, 2.5, 1.0);
    EXPECT_EQ(c.cols, 3);
    EXPECT_FLOAT_EQ(c.origin_x, 0.0f);
    c = crop_grid_to_bounds(row, 0.6, 0.0, 2.4, 1.0);
    ASSERT_EQ(c.cols, 1);
    EXPECT_FLOAT_EQ(c.values[0], 1.0f);
    EXPECT_FLOAT_EQ(c.min_value, 1.0f);
    EXPECT_EQ(crop_grid_to_bounds(row, 10, 10, 20, 20).cols, 0);
    EXPECT_EQ(crop_grid_to_bounds(row, 2, 0, 1, 1).cols, 0);
}

TEST(MosaicGridHelpers, CoverCropKeepsEveryCellTheRectangleMeets)
{
    // A 0.5 m grid on the lattice from 20.0 (resident frame); a core whose
    // data begin at 22.37 keeps the cell from 22.0, whose centre lies
    // outside it, and ends on the lattice edge at or above its top.
    HeightGrid chm;
    chm.cols = 20;
    chm.rows = 20;
    chm.cell_size = 0.5f;
    chm.origin_x = 20.0f;
    chm.origin_y = 100.0f;
    chm.values.assign(400, 7.0f);
    chm.valid.assign(400, 1);
    struct Case {
        double min_x, min_y, max_x, max_y;
        float origin_x, origin_y;
        std::int32_t cols, rows;
    };
    const Case cases[] = {
        {22.37, 101.2, 24.1, 103.0, 22.0f, 101.0f, 5, 4},
        // Edges on the lattice stay where they are.
        {22.0, 101.0, 24.0, 103.0, 22.0f, 101.0f, 4, 4},
        // A rectangle past the grid keeps what the grid has.
        {28.7, 108.9, 40.0, 120.0, 28.5f, 108.5f, 3, 3},
    };
    for (const Case& c : cases) {
        const HeightGrid out = crop_grid_to_cover(chm, c.min_x, c.min_y, c.max_x, c.max_y);
        EXPECT_EQ(out.origin_x, c.origin_x) << c.min_x;
        EXPECT_EQ(out.origin_y, c.origin_y) << c.min_x;
        EXPECT_EQ(out.cols, c.cols) << c.min_x;
        EXPECT_EQ(out.rows, c.rows) << c.min_x;
        EXPECT_LE(static_cast<double>(out.origin_x), c.min_x);
    }
    // The centre rule alone loses the column the data begin in.
    EXPECT_EQ(crop_grid_to_bounds(chm, 22.37, 101.2, 24.1, 103.0).origin_x, 22.5f);
    EXPECT_EQ(crop_grid_to_cover(chm, 24.0, 101.0, 22.0, 103.0).cols, 0);
}

TEST(MosaicGridHelpers, AnEmptyMaskGivesAGridOfNoData)
{
    HeightGrid chm;
    chm.cols = 2;
    chm.rows = 2;
    chm.cell_size = 0.5f;
    chm.values = {1, 2, 3, 4};
    chm.valid = {0, 0, 0, 0};
    const MosaicGrid m = mosaic_grid_from_dtm(chm);
    EXPECT_EQ(m.columns, 2u);
    EXPECT_DOUBLE_EQ(m.cell_size, 0.5);
    EXPECT_EQ(m.values, std::vector<float>(4, -9999.0f));
}
