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
