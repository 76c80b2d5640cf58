// The seamless final rasters of a Catalog run from buffered tiles: the DTM
// feather blend, the CHM maximum blend, their fallback to the core tiles, and
// the description of the merged grid table.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog_final_mosaics.h"
#include "terrain/mosaic_grid.h"
#include "terrain/raster_mosaic.h"

namespace tarvik {
namespace {

MosaicGrid flat(double x, double y, std::uint64_t columns, std::uint64_t rows, float value)
{
    MosaicGrid g;
    g.origin_x = x;
    g.origin_y = y;
    g.cell_size = 1.0;
    g.columns = columns;
    g.rows = rows;
    g.values.assign(columns * rows, value);
    return g;
}

float at(const MosaicGrid& g, double x, double y)
{
    const auto c = static_cast<std::uint64_t>(std::floor((x - g.origin_x) / g.cell_size));
    const auto r = static_cast<std::uint64_t>(std::floor((y - g.origin_y) / g.cell_size));
    return g.values[r * g.columns + c];
}

// Two tiles side by side, cores [0,10) and [10,20) in x, 4 rows, buffer 2.
struct TwoTiles {
    std::vector<MosaicGrid> cores = {flat(0, 0, 10, 4, 10.0f), flat(10, 0, 10, 4, 20.0f)};
    std::vector<MosaicGrid> buffered = {flat(-2, -2, 14, 8, 10.0f), flat(8, -2, 14, 8, 20.0f)};
};

TEST(CatalogFinalMosaics, DtmOverlapsAreTheMeanWeightedByTheDistanceToEachTilesEdge)
{
    const TwoTiles t;
    const CatalogFinalGrids final = catalog_final_grids("DTM", CatalogOverlapBlend::Feather, t.buffered, t.cores);
    ASSERT_TRUE(final.blended);
    ASSERT_EQ(final.grids.size(), 1u);
    EXPECT_EQ(final.log_line,
              "Final DTM: feather-blended 2 buffered tile surfaces and cropped to the exact tile-core footprint.");
    const MosaicGrid& g = final.grids.front();
    // Cropped to the cores' footprint.
    EXPECT_DOUBLE_EQ(g.origin_x, 0.0);
    EXPECT_EQ(g.columns, 20u);
    EXPECT_EQ(g.rows, 4u);
    // Row 1 (y 1.5) lies 3 cells from both tiles' southern edge; in x the
    // weights are 1 + the distance to each tile's own east or west edge.
    struct Case {
        double x;
        double weight_a, weight_b;
    };
    const Case cases[] = {{5.5, 4.0, 0.0}, {8.5, 4.0, 1.0}, {9.5, 3.0, 2.0}, {10.5, 2.0, 3.0}, {11.5, 1.0, 4.0},
                          {15.5, 0.0, 4.0}};
    for (const Case& c : cases) {
        const double expected = (c.weight_a * 10.0 + c.weight_b * 20.0) / (c.weight_a + c.weight_b);
        EXPECT_NEAR(at(g, c.x, 1.5), expected, 1e-5) << c.x;
    }
}

TEST(CatalogFinalMosaics, ChmKeepsATallTreeOfOneTilesBufferOnTheNeighboursCore)
{
    TwoTiles t;
    // A 35 m tree at x 11.5 seen from tile A's buffer only: tile B's surface
    // there is lower (its points missed the crown top).
    MosaicGrid& a = t.buffered[0];
    a.values[3 * a.columns + 13] = 35.0f; // the cell at x 11..12, y 1..2
    // A no-data cell of the core stays no-data, whatever the buffers hold.
    t.cores[1].values[3 * 10 + 9] = t.cores[1].no_data;
    const CatalogFinalGrids final = catalog_final_grids("CHM", CatalogOverlapBlend::Maximum, t.buffered, t.cores);
    ASSERT_TRUE(final.blended);
    EXPECT_EQ(final.log_line, "Final CHM: blended 2 buffered tile surfaces with maximum-height overlap, cropped to "
                              "the exact tile-core footprint.");
    const MosaicGrid& g = final.grids.front();
    EXPECT_EQ(g.columns, 20u);
    EXPECT_FLOAT_EQ(at(g, 11.5, 1.5), 35.0f);
    EXPECT_FLOAT_EQ(at(g, 12.5, 1.5), 20.0f);
    // Elsewhere in the overlap the higher surface wins: tile B's 20 m on A's core.
    EXPECT_FLOAT_EQ(at(g, 9.5, 2.5), 20.0f);
    EXPECT_FLOAT_EQ(at(g, 4.5, 2.5), 10.0f);
    EXPECT_FALSE(g.is_valid(at(g, 19.5, 3.5)));
}

// Tiles whose extents step along the outline: core A spans x [0,10), y
// [0,4); core B x [2,12), y [4,8). The cells x [0,2) north of A and x
// [10,12) south of B lie in no core, but the buffers see their canopy.
TEST(CatalogFinalMosaics, ChmCellsBesideAStepOfTheOutlineTakeTheBuffersCanopy)
{
    const std::vector<MosaicGrid> cores = {flat(0, 0, 10, 4, 10.0f), flat(2, 4, 10, 4, 20.0f)};
    const std::vector<MosaicGrid> buffered = {flat(-2, -2, 14, 8, 10.0f), flat(1, 2, 13, 8, 20.0f)};
    MosaicGrid core_only;
    std::string error;
    ASSERT_TRUE(mosaic_raster_tiles(cores, core_only, error)) << error;
    ASSERT_FALSE(core_only.is_valid(at(core_only, 1.5, 5.5)));
    const CatalogFinalGrids final = catalog_final_grids("CHM", CatalogOverlapBlend::Maximum, buffered, cores);
    ASSERT_TRUE(final.blended) << final.log_line;
    const MosaicGrid& g = final.grids.front();
    EXPECT_DOUBLE_EQ(g.origin_x, 0.0);
    EXPECT_EQ(g.columns, 12u);
    EXPECT_EQ(g.rows, 8u);
    struct Case {
        double x, y;
        float expected; // 0: no-data
    };
    const Case cases[] = {
        {1.5, 4.5, 20.0f},  // both buffers: the higher
        {1.5, 7.5, 20.0f},  // B's buffer only
        {11.5, 0.5, 10.0f}, // A's buffer only
        {0.5, 6.5, 0.0f},   // no buffer reaches it
        {9.5, 2.5, 20.0f},  // a core cell, as before: B's buffer is higher
    };
    for (const Case& c : cases) {
        const float v = at(g, c.x, c.y);
        if (c.expected == 0.0f)
            EXPECT_FALSE(g.is_valid(v)) << c.x << ", " << c.y;
        else
            EXPECT_FLOAT_EQ(v, c.expected) << c.x << ", " << c.y;
    }
}

TEST(CatalogFinalMosaics, FailedBlendsFallBackToTheCoreTiles)
{
    const TwoTiles t;
    struct Case {
        const char* product;
        CatalogOverlapBlend blend;
        std::vector<MosaicGrid> buffered;
        std::string log_line;
    };
    const Case cases[] = {
        // A tile without its buffered DTM.
        {"DTM", CatalogOverlapBlend::Feather, {t.buffered[0]},
         "Final DTM overlap blending warning: Buffered raster/core tile counts differ. Falling back to core "
         "ownership."},
        // Buffered CHMs that stop short of a core.
        {"CHM", CatalogOverlapBlend::Maximum, {flat(-2, -2, 14, 8, 10.0f)},
         "Final CHM overlap blending warning: Buffered CHM does not cover the core mosaic. Falling back to core-only "
         "mosaic."},
        {"Slope", CatalogOverlapBlend::Feather, {flat(-2, -2, 14, 8, 1.0f), flat(8, -2, 7, 4, 2.0f)},
         ""}, // filled below: the terrain product's own words
        // No buffered grid at all: nothing to blend, nothing to warn about.
        {"DTM", CatalogOverlapBlend::Feather, {}, ""},
        {"CHM", CatalogOverlapBlend::Maximum, {}, ""},
    };
    for (const Case& c : cases) {
        const CatalogFinalGrids final = catalog_final_grids(c.product, c.blend, c.buffered, t.cores);
        if (std::string(c.product) == "Slope") {
            // Equal counts and resolutions blend; terrain products say so in their own words.
            EXPECT_TRUE(final.blended);
            EXPECT_EQ(final.log_line, "Final Slope: feather-blended buffered overlaps and cropped to tile cores.");
            continue;
        }
        EXPECT_FALSE(final.blended) << c.product;
        EXPECT_EQ(final.log_line, c.log_line) << c.product;
        ASSERT_EQ(final.grids.size(), 2u);
        EXPECT_EQ(final.grids[1].values, t.cores[1].values);
    }
    MosaicGrid coarse = flat(-2, -2, 7, 4, 1.0f);
    coarse.cell_size = 2.0;
    const CatalogFinalGrids slope =
        catalog_final_grids("Slope", CatalogOverlapBlend::Feather, {coarse, t.buffered[1]}, t.cores);
    EXPECT_EQ(slope.log_line, "Final Slope overlap blending warning: Buffered raster resolutions differ. Falling back "
                              "to core ownership.");
    MosaicGrid out;
    std::string error;
    EXPECT_FALSE(blend_chm_tiles_max({}, t.cores, out, error));
    EXPECT_EQ(error, "No buffered/core CHM tiles");
}

TEST(CatalogFinalMosaics, GridDescriptionListsItsKeysInAscendingOrder)
{
    GridMetricsResult grid;
    grid.cols = 12;
    grid.rows = 7;
    grid.origin_x = 629000.5;
    grid.origin_y = 5613040.0;
    grid.cell_size = 20.0f;
    EXPECT_EQ(catalog_grid_description_json(grid, "EPSG:3005", 3),
              "{\n"
              "    \"cell_size\": 20,\n"
              "    \"cols\": 12,\n"
              "    \"coordinate_space\": \"source\",\n"
              "    \"crs\": \"EPSG:3005\",\n"
              "    \"duplicate_policy\": \"largest point support, then first tile filename; metrics are not "
              "averaged\",\n"
              "    \"duplicates_removed\": 3,\n"
              "    \"index_convention\": \"col,row: zero-based from southwest; grid_id = row * cols + col + 1\",\n"
              "    \"min_x\": 629000.5,\n"
              "    \"min_y\": 5613040,\n"
              "    \"rows\": 7\n"
              "}\n");
    struct Case {
        const char* crs;
        const char* epsg;
    };
    const Case cases[] = {{"EPSG:3005", "EPSG:3005"},
                          {"NAD83 / BC Albers (EPSG:3005)", "EPSG:3005"},
                          {"PROJCS[\"x\",AUTHORITY[\"EPSG\",\"3005\"]]", ""},
                          {"EPSG:", ""},
                          {"", ""}};
    for (const Case& c : cases)
        EXPECT_EQ(catalog_epsg_text(c.crs), c.epsg) << c.crs;
}

} // namespace
} // namespace tarvik
