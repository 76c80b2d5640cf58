// The prediction GeoTIFF: geometry, north-up line order, NaN no-data, the
// grid's CRS, and the refusals that leave no file behind.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "modelling/prediction_raster.h"
#include "support/product_crs.h"
#include "support/raster_cells.h"
#include "support/test_support.h"

namespace tarvik_aba {
namespace {

namespace fs = std::filesystem;

// 2 columns × 3 rows, south-west centre (100, 200), cells 10 × 20; the
// value of a cell is 10 × row + column, cell (row 1, column 0) is invalid.
PredictedGrid smallGrid()
{
    PredictedGrid g;
    g.cols = 2;
    g.rows = 3;
    g.x0 = 100.0;
    g.y0 = 200.0;
    g.dx = 10.0;
    g.dy = 20.0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 2; ++c) {
            g.values.push_back(static_cast<float>(10 * r + c));
            g.valid.push_back(r == 1 && c == 0 ? 0 : 1);
        }
    g.values[2] = 999.0f; // behind the mask: must never reach the file
    g.count = 5;
    return g;
}

TEST(PredictionRaster, GeometryLineOrderNoDataAndCrs)
{
    tarvik::test::TempDir temp;
    const fs::path dir = temp.path();
    const fs::path path = dir / "pred.tif";
    std::string error;
    ASSERT_TRUE(write_prediction_geotiff(smallGrid(), path, "EPSG:31982", error)) << error;
    const tarvik::test::RasterCells r = tarvik::test::read_raster_cells(path);
    ASSERT_EQ(r.cols, 2);
    ASSERT_EQ(r.rows, 3);
    EXPECT_EQ(r.bands, 1);
    EXPECT_EQ(r.type, GDT_Float32);
    const double expected[6] = {95, 10, 0, 250, 0, -20};
    for (int i = 0; i < 6; ++i)
        EXPECT_DOUBLE_EQ(r.transform[i], expected[i]) << i;
    EXPECT_TRUE(r.hasNoData);
    EXPECT_TRUE(std::isnan(r.noData));
    EXPECT_EQ(tarvik::test::epsg_of_text(r.projection), 31982);
    // Line 0 is the north row (grid row 2); grid row 0 is the last line.
    EXPECT_EQ(r.values[0], 20.0f);
    EXPECT_EQ(r.values[1], 21.0f);
    EXPECT_TRUE(std::isnan(r.values[2])); // grid row 1, column 0: invalid
    EXPECT_EQ(r.values[3], 11.0f);
    EXPECT_EQ(r.values[4], 0.0f);
    EXPECT_EQ(r.values[5], 1.0f);
    // Nothing but the file itself is left in the folder.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
        ++entries;
    EXPECT_EQ(entries, 1);

    // Writing again replaces the file; a blank CRS writes none.
    PredictedGrid other = smallGrid();
    other.values[0] = 7.0f;
    ASSERT_TRUE(write_prediction_geotiff(other, path, "  \t", error)) << error;
    const tarvik::test::RasterCells again = tarvik::test::read_raster_cells(path);
    EXPECT_TRUE(again.projection.empty());
    EXPECT_EQ(again.values[4], 7.0f);
}

TEST(PredictionRaster, RefusalsLeaveNoFile)
{
    tarvik::test::TempDir temp;
    const fs::path dir = temp.path();
    struct Case {
        const char* name;
        PredictedGrid grid;
        fs::path path;
        std::string crs;
        std::string message;
    };
    PredictedGrid noRows = smallGrid();
    noRows.rows = 0;
    PredictedGrid shortMask = smallGrid();
    shortMask.valid.pop_back();
    PredictedGrid flat = smallGrid();
    flat.dy = 0.0;
    const std::vector<Case> cases = {
        {"unknown EPSG code", smallGrid(), dir / "a.tif", "EPSG:999999",
         "Output CRS is not recognized. Enter an EPSG code or valid WKT."},
        {"gibberish CRS", smallGrid(), dir / "b.tif", "not a crs",
         "Output CRS is not recognized. Enter an EPSG code or valid WKT."},
        {"no rows", noRows, dir / "c.tif", "", "Prediction grid geometry is invalid."},
        {"short mask", shortMask, dir / "d.tif", "", "Prediction grid geometry is invalid."},
        {"zero cell height", flat, dir / "e.tif", "", "Prediction grid geometry is invalid."},
        {"missing folder", smallGrid(), dir / "missing" / "f.tif", "", "Could not create the output raster."},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(write_prediction_geotiff(c.grid, c.path, c.crs, error)) << c.name;
        EXPECT_EQ(error, c.message) << c.name;
        EXPECT_FALSE(fs::exists(c.path)) << c.name;
    }
    EXPECT_TRUE(fs::is_empty(dir));
}

} // namespace
} // namespace tarvik_aba
