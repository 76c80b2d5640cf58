// Raster product layers: the two renderers, the percentile stretch, and the
// DTM and CHM layer builders with their legends; the palette recolouring of
// grey previews.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "scene/display_colors.h"
#include "scene/raster_product_layers.h"
#include "scene/raster_recolor.h"
#include "scene/scene_model.h"
#include "terrain/dtm_grid.h"
#include "terrain/height_grid.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

DTMGrid twoCellDtm(float south, float north)
{
    DTMGrid g;
    g.cols = 1;
    g.rows = 2;
    g.origin_x = 10.0f;
    g.origin_y = 20.0f;
    g.cell_size = 0.5f;
    g.values = {south, north};
    g.valid = {1, 1};
    g.min_value = std::min(south, north);
    g.max_value = std::max(south, north);
    return g;
}

TEST(RasterProductLayers, PercentileAndValueRange)
{
    struct Case {
        double p;
        float want;
    };
    const std::vector<float> v{4, 1, 3, 2};
    for (const Case c : {Case{50, 3}, Case{0, 1}, Case{150, 4}, Case{-5, 1}, Case{100, 4}, Case{33, 2}})
        EXPECT_EQ(tarvikPercentile(v, c.p), c.want) << c.p;
    EXPECT_EQ(tarvikPercentile({7.5f}, 50), 7.5f);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Masked cells and NaN are left out; cells beyond the mask count.
    const std::vector<float> values{100, 1, 2, nan, 3, 4};
    const std::vector<std::uint8_t> mask{0, 1, 1, 1};
    EXPECT_EQ(tarvikRasterValueRange(values, mask, 0, 100, -1, -2), (std::pair<double, double>{1, 4}));
    // All equal: no range, the fallback.
    EXPECT_EQ(tarvikRasterValueRange({5, 5, 5}, {1, 1, 1}, 2, 98, -1, 9), (std::pair<double, double>{-1, 9}));
    EXPECT_EQ(tarvikRasterValueRange({nan}, {1}, 2, 98, 3, 4), (std::pair<double, double>{3, 4}));
    // An empty mask excludes nothing from the range.
    EXPECT_EQ(tarvikRasterValueRange({1, 2, 3}, {}, 0, 100, 0, 0), (std::pair<double, double>{1, 3}));
}

TEST(RasterProductLayers, RenderersDrawNorthUpInsideTheMask)
{
    // Row 0 is the south row and lands at the bottom of the image.
    const QImage jet = tarvikRenderTerrainImage({0, 10}, {1, 1}, 1, 2, 0, 10);
    ASSERT_EQ(jet.size(), QSize(1, 2));
    EXPECT_EQ(jet.pixel(0, 1), qRgba(0, 0, 127, 255)); // low: dark blue
    EXPECT_EQ(jet.pixel(0, 0), qRgba(127, 0, 0, 255)); // high: dark red
    const QImage mid = tarvikRenderTerrainImage({5}, {1}, 1, 1, 0, 10);
    EXPECT_EQ(mid.pixel(0, 0), qRgba(127, 255, 127, 255)); // t = 0.5: green

    const QImage grey = tarvikRenderHeightImage({0, 5, 20}, {1, 1, 1}, 3, 1, 0, 10);
    EXPECT_EQ(grey.pixel(0, 0), qRgba(0, 0, 0, 255));
    EXPECT_EQ(grey.pixel(1, 0), qRgba(127, 127, 127, 255));
    EXPECT_EQ(grey.pixel(2, 0), qRgba(255, 255, 255, 255));

    // An empty mask draws nothing; a zero byte, a NaN and a short mask leave
    // their cells transparent.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const QImage none = tarvikRenderHeightImage({1, 2}, {}, 2, 1, 0, 2);
    EXPECT_EQ(qAlpha(none.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(none.pixel(1, 0)), 0);
    const QImage partial = tarvikRenderTerrainImage({1, 2, nan, 4}, {0, 1, 1}, 4, 1, 0, 4);
    EXPECT_EQ(qAlpha(partial.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(partial.pixel(1, 0)), 255);
    EXPECT_EQ(qAlpha(partial.pixel(2, 0)), 0);
    EXPECT_EQ(qAlpha(partial.pixel(3, 0)), 0);

    EXPECT_TRUE(tarvikRenderTerrainImage({}, {}, 2, 2, 0, 1).isNull());
    EXPECT_TRUE(tarvikRenderHeightImage({1}, {1}, 0, 1, 0, 1).isNull());
}

TEST(RasterProductLayers, TerrainLayerLegendFollowsTheDisplayFrame)
{
    DTMGrid dtm = twoCellDtm(20, 40);
    const RasterLayerRecord plain = tarvikMakeTerrainLayer(QStringLiteral("DTM"), dtm, nullptr);
    EXPECT_EQ(plain.name, QStringLiteral("DTM"));
    EXPECT_EQ(plain.role, QStringLiteral("Terrain"));
    EXPECT_EQ(plain.palette, 14);
    EXPECT_EQ(plain.stretchMode, 0);
    EXPECT_TRUE(plain.terrain);
    EXPECT_TRUE(plain.legendValid);
    EXPECT_FALSE(plain.displayFrame);
    EXPECT_EQ(plain.bandDescription, QStringLiteral("Elevation (m)"));
    EXPECT_DOUBLE_EQ(plain.valueMin, 20.0);
    EXPECT_DOUBLE_EQ(plain.valueMax, 40.0);
    EXPECT_TRUE(plain.hasExtent);
    EXPECT_DOUBLE_EQ(plain.minX, 10.0);
    EXPECT_DOUBLE_EQ(plain.minY, 20.0);
    EXPECT_DOUBLE_EQ(plain.maxX, 10.5);
    EXPECT_DOUBLE_EQ(plain.maxY, 21.0);
    EXPECT_EQ(plain.gridValues, dtm.values);
    EXPECT_EQ(plain.gridSize, (std::array<std::int32_t, 2>{1, 2}));
    ASSERT_EQ(plain.sourceImage.size(), QSize(1, 2));
    // The display image carries the "Height" palette: low end and high end.
    EXPECT_EQ(QColor(plain.image.pixel(0, 1)).rgb(), tarvikRampColor(0.0, 14, false).rgb());
    EXPECT_EQ(QColor(plain.image.pixel(0, 0)).rgb(), tarvikRampColor(1.0, 14, false).rgb());

    QtSceneModel scene;
    scene.worldOffsetValid = true;
    scene.scale = 2.0;
    scene.shiftZ = 10.0;
    const RasterLayerRecord framed = tarvikMakeTerrainLayer(QStringLiteral("DTM"), dtm, &scene);
    EXPECT_TRUE(framed.displayFrame);
    EXPECT_DOUBLE_EQ(framed.displayScale, 2.0);
    EXPECT_DOUBLE_EQ(framed.displayShiftZ, 10.0);
    EXPECT_DOUBLE_EQ(framed.valueMin, 0.0);
    EXPECT_DOUBLE_EQ(framed.valueMax, 10.0);

    // A scene without an active transform keeps the grid's values.
    scene.worldOffsetValid = false;
    EXPECT_DOUBLE_EQ(tarvikMakeTerrainLayer(QStringLiteral("DTM"), dtm, &scene).valueMax, 40.0);

    // No cells: empty images, the record is still named and has its legend.
    const RasterLayerRecord empty = tarvikMakeTerrainLayer(QStringLiteral("DTM"), DTMGrid{}, nullptr);
    EXPECT_TRUE(empty.image.isNull());
    EXPECT_EQ(empty.role, QStringLiteral("Terrain"));
    EXPECT_TRUE(empty.legendValid);
}

// The DTM of a cloud in feet holds elevations in feet, and its legend says so;
// a CRS the user assigns in metres names metres.
TEST(RasterProductLayers, TerrainLegendNamesTheSourceZUnit)
{
    TARVIK_REQUIRE_SHARED_FILE(autzen, "autzen_trim.laz");
    QtSceneModel scene;
    scene.source_paths = {autzen};
    EXPECT_EQ(tarvikMakeTerrainLayer(QStringLiteral("DTM"), twoCellDtm(20, 40), &scene).bandDescription,
              QStringLiteral("Elevation (ft)"));
    scene.crsAssignments.insert(QString::fromStdString(autzen.string()), QStringLiteral("EPSG:32610"));
    EXPECT_EQ(tarvikMakeTerrainLayer(QStringLiteral("DTM"), twoCellDtm(20, 40), &scene).bandDescription,
              QStringLiteral("Elevation (m)"));
}

TEST(RasterProductLayers, ChmLayerStretchesByPercentiles)
{
    HeightGrid chm;
    chm.cols = 10;
    chm.rows = 10;
    chm.cell_size = 1.0f;
    for (int i = 0; i < 100; ++i)
        chm.values.push_back(static_cast<float>(i));
    chm.valid.assign(100, 1);
    chm.min_value = 0;
    chm.max_value = 99;
    const RasterLayerRecord layer = tarvikMakeChmLayer(QStringLiteral("CHM"), chm);
    EXPECT_EQ(layer.role, QStringLiteral("CHM"));
    EXPECT_TRUE(layer.isChm);
    EXPECT_TRUE(layer.drape);
    EXPECT_FALSE(layer.terrain);
    EXPECT_EQ(layer.stretchMode, 1);
    EXPECT_DOUBLE_EQ(layer.lowPercent, 2.0);
    EXPECT_DOUBLE_EQ(layer.highPercent, 98.0);
    EXPECT_EQ(layer.bandDescription, QStringLiteral("Height"));
    // Ranks round(0.02 x 99) = 2 and round(0.98 x 99) = 97.
    EXPECT_DOUBLE_EQ(layer.valueMin, 2.0);
    EXPECT_DOUBLE_EQ(layer.valueMax, 97.0);
    // Below the stretch is black, above it white in the grey source image.
    EXPECT_EQ(layer.sourceImage.pixel(0, 9), qRgba(0, 0, 0, 255));
    EXPECT_EQ(layer.sourceImage.pixel(9, 0), qRgba(255, 255, 255, 255));
    EXPECT_DOUBLE_EQ(layer.maxX, 10.0);

    // All values equal: the legend falls back to the grid's minimum and maximum.
    HeightGrid flat = chm;
    flat.values.assign(100, 7.0f);
    flat.min_value = 6.0f;
    flat.max_value = 8.0f;
    const RasterLayerRecord same = tarvikMakeChmLayer(QStringLiteral("CHM"), flat);
    EXPECT_DOUBLE_EQ(same.valueMin, 6.0);
    EXPECT_DOUBLE_EQ(same.valueMax, 8.0);
    // Every cell masked out: the grid's range again, and no pixel drawn.
    flat.valid.assign(100, 0);
    const RasterLayerRecord masked = tarvikMakeChmLayer(QStringLiteral("CHM"), flat);
    EXPECT_DOUBLE_EQ(masked.valueMin, 6.0);
    EXPECT_DOUBLE_EQ(masked.valueMax, 8.0);
    EXPECT_EQ(qAlpha(masked.image.pixel(5, 5)), 0);
}

TEST(RecolorPreview, MapsGreyThroughThePaletteKeepingAlpha)
{
    QImage grey(3, 1, QImage::Format_ARGB32);
    grey.setPixel(0, 0, qRgba(10, 10, 10, 255));
    grey.setPixel(1, 0, qRgba(200, 200, 200, 128));
    grey.setPixel(2, 0, qRgba(255, 0, 0, 0));
    const QImage out = tarvikRecolorPreview(grey, 0, false);
    EXPECT_EQ(QColor(out.pixel(0, 0)).rgb(), tarvikRampColor(0.0, 0, false).rgb());
    const QRgb bright = out.pixel(1, 0);
    const QColor top = tarvikRampColor(1.0, 0, false);
    EXPECT_EQ(qAlpha(bright), 128);
    EXPECT_EQ(qRed(bright), top.red());
    EXPECT_EQ(qGreen(bright), top.green());
    EXPECT_EQ(out.pixel(2, 0), grey.pixel(2, 0)); // transparent pixel untouched
    const QImage reversed = tarvikRecolorPreview(grey, 0, true);
    EXPECT_EQ(QColor(reversed.pixel(0, 0)).rgb(), top.rgb());
    // Negative palette: the image as it was.
    EXPECT_EQ(tarvikRecolorPreview(grey, -1, false), grey);
    EXPECT_TRUE(tarvikRecolorPreview(QImage(), 3, false).isNull());
}

} // namespace
} // namespace tarvik
