// The DTM a tile's terrain analysis sees: its core DTM's cells, and beyond
// them (or where another tile rasterises a cell of the core DTM's box) the
// tile's terrain rasterised over its buffer, else sampled.

#include <cmath>

#include <gtest/gtest.h>

#include "catalog/tile_point_steps.h"

using namespace tarvik;

namespace {

DTMGrid flat(std::int32_t cols, std::int32_t rows, float origin_x, float origin_y, float value)
{
    DTMGrid g;
    g.cols = cols;
    g.rows = rows;
    g.origin_x = origin_x;
    g.origin_y = origin_y;
    g.cell_size = 1.0f;
    g.values.assign(static_cast<std::size_t>(cols) * rows, value);
    g.valid.assign(g.values.size(), 1);
    g.update_range();
    return g;
}

float at(const DTMGrid& g, std::int32_t col, std::int32_t row, bool& valid)
{
    const std::size_t k = static_cast<std::size_t>(row) * g.cols + col;
    valid = g.valid[k] != 0;
    return g.values[k];
}

} // namespace

TEST(CatalogBufferedDtm, CellsBeyondTheCoreComeFromTheRingRaster)
{
    // Core 4 x 4 at (10, 20) holding 1; its cell (3, 3) belongs to another
    // tile. The ring raster (value 2) spans x 8-16, y 18-25: one cell short
    // of the grown grid on the north side.
    DTMGrid core = flat(4, 4, 10.0f, 20.0f, 1.0f);
    core.valid[3 * 4 + 3] = 0;
    core.update_range();
    const DTMGrid ring = flat(8, 7, 8.0f, 18.0f, 2.0f);
    CatalogTileStepContext c;
    c.core_dtm = &core;
    // The tile's core proper: its DTM's box reaches one cell further east
    // and north over cells the tile owns.
    c.core = {10.0, 20.0, 13.0, 23.0};
    c.terrain = [](double, double) { return 3.0; };

    struct Case {
        const char* what;
        std::int32_t col, row; // in the grid grown by 2 cells
        bool with_ring, valid;
        float value;
    };
    const Case cases[] = {
        {"core cell", 2, 2, true, true, 1.0f},
        {"core box cell of another tile", 5, 5, true, true, 2.0f},
        {"beyond the core", 0, 0, true, true, 2.0f},
        {"beyond the ring raster", 0, 7, true, false, 0.0f},
        {"no ring: sampled beyond the core", 0, 0, false, true, 3.0f},
        {"no ring: core box cell of another tile sampled", 5, 5, false, true, 3.0f},
    };
    // A core cell without a value stays without one.
    core.valid[1 * 4 + 1] = 0;
    core.update_range();
    for (const Case& k : cases) {
        c.ring_dtm = k.with_ring ? &ring : nullptr;
        const DTMGrid out = catalog_buffered_dtm(c, 2);
        ASSERT_EQ(out.cols, 8);
        ASSERT_EQ(out.rows, 8);
        EXPECT_FLOAT_EQ(out.origin_x, 8.0f);
        bool valid = false;
        const float v = at(out, k.col, k.row, valid);
        EXPECT_EQ(valid, k.valid) << k.what;
        if (k.valid)
            EXPECT_FLOAT_EQ(v, k.value) << k.what;
    }
    // (With a ring, made by the same rasterisation as the core DTM, the
    // ring has none there either.)
    c.ring_dtm = nullptr;
    bool empty = true;
    at(catalog_buffered_dtm(c, 2), 3, 3, empty);
    EXPECT_FALSE(empty);
    // A ring on another cell size is not used.
    DTMGrid coarse = ring;
    coarse.cell_size = 2.0f;
    c.ring_dtm = &coarse;
    bool valid = false;
    EXPECT_FLOAT_EQ(at(catalog_buffered_dtm(c, 2), 0, 0, valid), 3.0f);
    EXPECT_TRUE(valid);
}
