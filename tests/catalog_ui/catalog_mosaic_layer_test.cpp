// Catalog mosaic layers: the kind from the name, the grey stretch, the layer
// record of each kind, and tile GeoTIFFs merged into one layer that replaces
// an older one of the same name.

#include <gtest/gtest.h>

#include <QColor>

#include <cmath>

#include "catalog/catalog_dtm_mosaic.h"
#include "catalog_ui/catalog_mosaic_layer.h"
#include "pointcloud/load_transform.h"
#include "scene/scene_model.h"
#include "support/test_support.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// The values run row by row from the southern row, west to east, and there must be cols times rows
// of them. The origin is the south-west corner and a cell is 2 units wide.
MosaicGrid grid(double x, double y, std::uint64_t cols, std::uint64_t rows, std::vector<float> values)
{
    MosaicGrid g;
    g.origin_x = x;
    g.origin_y = y;
    g.cell_size = 2.0;
    g.columns = cols;
    g.rows = rows;
    g.values = std::move(values);
    return g;
}

// Case does not matter, and DTM in a name wins over Hillshade. A name with neither DTM nor CHM is
// an analysis layer.
TEST(CatalogMosaicLayer, KindFromTheName)
{
    EXPECT_EQ(tarvikCatalogMosaicKind(QStringLiteral("final_dtm")), CatalogMosaicKind::Terrain);
    EXPECT_EQ(tarvikCatalogMosaicKind(QStringLiteral("Catalog CHM")), CatalogMosaicKind::CanopyHeight);
    EXPECT_EQ(tarvikCatalogMosaicKind(QStringLiteral("DTM Hillshade")), CatalogMosaicKind::Terrain);
    EXPECT_EQ(tarvikCatalogMosaicKind(QStringLiteral("Hillshade")), CatalogMosaicKind::Analysis);
}

TEST(CatalogMosaicLayer, GreyStretchByKind)
{
    // Southern row first: -0.3, 5 / 10, no data.
    const MosaicGrid g = grid(0, 0, 2, 2, {-0.3f, 5.0f, 10.0f, -9999.0f});
    // Image rows start in the north, so the grid's first row is image row 1: -0.3 is at pixel (0,
    // 1) and 10 at (0, 0).
    const QImage chm = tarvikCatalogMosaicGreyImage(g, CatalogMosaicKind::CanopyHeight);
    ASSERT_EQ(chm.size(), QSize(2, 2));
    EXPECT_EQ(QColor(chm.pixel(0, 1)), QColor(0, 0, 0));       // below ground held to 0
    // 5 / 10 * 255 is 127.5, rounded up to 128.
    EXPECT_EQ(QColor(chm.pixel(1, 1)), QColor(128, 128, 128)); // 5 of 0..10
    EXPECT_EQ(QColor(chm.pixel(0, 0)), QColor(255, 255, 255));
    EXPECT_EQ(qAlpha(chm.pixel(1, 0)), 0); // no data stays transparent
    const QImage dtm = tarvikCatalogMosaicGreyImage(g, CatalogMosaicKind::Terrain);
    // Terrain keeps negative heights, so the stretch starts at -0.3: 5.3 / 10.3 * 255 is about
    // 131.2.
    EXPECT_EQ(QColor(dtm.pixel(1, 1)).red(), 131); // 5.3 of 10.3
}

TEST(CatalogMosaicLayer, RecordOfEachKind)
{
    const MosaicGrid g = grid(10, 20, 2, 1, {-0.3f, 7.0f});
    const RasterLayerRecord chm = tarvikCatalogMosaicLayer(QStringLiteral("final_CHM"), g, nullptr);
    EXPECT_EQ(chm.role, QStringLiteral("CHM"));
    EXPECT_EQ(chm.palette, 14);
    EXPECT_EQ(chm.bandDescription, QStringLiteral("Canopy height (m)"));
    // The lower limit is held to 0 as in the grey image, though the lowest cell is -0.3.
    EXPECT_DOUBLE_EQ(chm.valueMin, 0.0);
    EXPECT_FLOAT_EQ(chm.valueMax, 7.0f);
    EXPECT_DOUBLE_EQ(chm.minX, 10.0);
    // Two columns of 2 units from x = 10 end at 14, and one row from y = 20 ends at 22.
    EXPECT_DOUBLE_EQ(chm.maxX, 14.0);
    EXPECT_DOUBLE_EQ(chm.maxY, 22.0);
    EXPECT_EQ(chm.gridSize, (std::array<std::int32_t, 2>{2, 1}));
    const RasterLayerRecord shade = tarvikCatalogMosaicLayer(QStringLiteral("final_Hillshade"), g, nullptr);
    EXPECT_EQ(shade.role, QStringLiteral("Analysis"));
    EXPECT_EQ(shade.palette, 2);
    EXPECT_EQ(shade.bandDescription, QStringLiteral("final_Hillshade"));
    // Slope and hillshade share the Analysis role, so the palette has to come from the name and
    // not from the role.
    EXPECT_EQ(tarvikCatalogMosaicLayer(QStringLiteral("final_Slope"), g, nullptr).palette, 14);

    QtSceneModel scene;
    scene.worldOffsetValid = true;
    // With scale 1, taking the shift back out adds 300 to the value range: -0.3 becomes 299.7 and
    // 7 becomes 307. The cells are floats, so -0.3 is not exact and the check needs a small
    // tolerance.
    scene.shiftZ = -300.0;
    scene.scale = 1.0;
    const RasterLayerRecord dtm = tarvikCatalogMosaicLayer(QStringLiteral("final_DTM"), g, &scene);
    EXPECT_EQ(dtm.role, QStringLiteral("Terrain"));
    EXPECT_EQ(dtm.bandDescription, QStringLiteral("Elevation (m)"));
    EXPECT_NEAR(dtm.valueMin, 299.7, 1e-5);
    EXPECT_NEAR(dtm.valueMax, 307.0, 1e-5);
    // The cells stay in the display frame, and the record says so.
    EXPECT_TRUE(dtm.displayFrame);
    EXPECT_DOUBLE_EQ(dtm.displayShiftZ, -300.0);
    EXPECT_DOUBLE_EQ(dtm.displayScale, 1.0);
    EXPECT_FALSE(chm.displayFrame);
}

TEST(CatalogMosaicLayer, TilesBecomeOneLayerAndTheSceneTerrain)
{
    test::TempDir dir;
    // The west tile covers x from 0 to 4 and the east tile starts at 4, so they join without a
    // gap. The merged southern row is 1, 2, 5, 6 and the northern row is 3, 4, 7 and no data.
    const MosaicGrid west = grid(0, 0, 2, 2, {1, 2, 3, 4});
    const MosaicGrid east = grid(4, 0, 2, 2, {5, 6, 7, -9999});
    QStringList paths;
    for (const auto& [name, tile] : {std::pair{"a_DTM.tif", west}, std::pair{"b_DTM.tif", east}}) {
        const std::filesystem::path path = dir.path() / name;
        std::string error;
        ASSERT_TRUE(write_merged_mosaic_geotiff(path, tile, PointCloudLoadTransform{}, error)) << error;
        paths << QString::fromStdString(path.string());
    }
    TarvikMainWindow window;
    tarvikShowCatalogMosaicLayer(window, QStringLiteral("final_DTM"), QStringList{}, true);
    EXPECT_TRUE(window.sceneModel->rasters.empty());
    tarvikShowCatalogMosaicLayer(window, QStringLiteral("final_DTM"), paths, true);
    // The same call again has to replace the layer of that name; the count below would be 2 if it
    // were added.
    tarvikShowCatalogMosaicLayer(window, QStringLiteral("final_DTM"), paths, true);
    const QtSceneModel& scene = *window.sceneModel;
    ASSERT_EQ(scene.rasters.size(), 1u);
    const RasterLayerRecord& layer = scene.rasters[0];
    EXPECT_EQ(layer.name, QStringLiteral("final_DTM"));
    EXPECT_EQ(layer.gridSize, (std::array<std::int32_t, 2>{4, 2}));
    EXPECT_DOUBLE_EQ(layer.minX, 0.0);
    EXPECT_DOUBLE_EQ(layer.maxX, 8.0);
    EXPECT_DOUBLE_EQ(layer.valueMin, 1.0);
    EXPECT_DOUBLE_EQ(layer.valueMax, 7.0);
    // Eight cells less the one without data.
    EXPECT_EQ(std::count(layer.gridValid.begin(), layer.gridValid.end(), 1), 7);
    // Recoloured with the height ramp: not grey any more.
    const QColor top(layer.image.pixel(2, 0));
    // This pixel is in the northern row, third column, and holds 7, the highest value. A grey
    // pixel would have three equal channels.
    EXPECT_FALSE(top.red() == top.green() && top.green() == top.blue());
    EXPECT_EQ(scene.dtm.cols, 4);
    EXPECT_FLOAT_EQ(scene.dtm.max_value, 7.0f);
    // Index 7 is the last cell of the northern row, the one without data, so the scene's terrain
    // keeps the gap too.
    EXPECT_EQ(scene.dtm.valid[7], 0);
    // Drawn from several tiles, the layer is no one file.
    EXPECT_TRUE(layer.path.isEmpty());

    // A tile that cannot be read shows nothing and keeps the old layer.
    tarvikShowCatalogMosaicLayer(window, QStringLiteral("final_CHM"), {QStringLiteral("/nonexistent.tif")}, true);
    EXPECT_EQ(scene.rasters.size(), 1u);
    EXPECT_TRUE(scene.chm.empty());
}

} // namespace
} // namespace tarvik
