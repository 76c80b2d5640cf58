// Catalog mosaic layers from tiles held in memory: nothing is added while the
// final display is off, the tiles are laid side by side into one layer of the
// analysis kind, and a second display replaces the first.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "catalog/catalog_dtm_mosaic.h"
#include "catalog_ui/catalog_mosaic_layer.h"
#include "pointcloud/load_transform.h"
#include "support/test_support.h"
#include "scene/scene_model.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

MosaicGrid tile(double x, std::vector<float> values)
{
    MosaicGrid g;
    g.origin_x = x;
    g.origin_y = 20.0;
    g.cell_size = 2.0;
    g.columns = 2;
    g.rows = 2;
    g.values = std::move(values);
    return g;
}

TEST(CatalogMosaicGrids, FinalDisplayFlagDecidesAndSameNameReplaces)
{
    const std::vector<MosaicGrid> tiles = {tile(10.0, {0, 50, 100, 150}), tile(14.0, {200, 220, 240, 255})};
    TarvikMainWindow window;
    const QtSceneModel& scene = *window.sceneModel;

    tarvikShowCatalogMosaicLayer(window, QStringLiteral("Hillshade Mosaic"), tiles, false);
    EXPECT_TRUE(scene.rasters.empty());
    tarvikShowCatalogMosaicLayer(window, QStringLiteral("Hillshade Mosaic"), std::vector<MosaicGrid>{}, true);
    EXPECT_TRUE(scene.rasters.empty());

    tarvikShowCatalogMosaicLayer(window, QStringLiteral("Hillshade Mosaic"), tiles, true);
    tarvikShowCatalogMosaicLayer(window, QStringLiteral("Hillshade Mosaic"), tiles, true);
    ASSERT_EQ(scene.rasters.size(), 1u);
    const RasterLayerRecord& shade = scene.rasters.back();
    EXPECT_EQ(shade.name, QStringLiteral("Hillshade Mosaic"));
    EXPECT_EQ(shade.gridSize, (std::array<std::int32_t, 2>{4, 2}));
    EXPECT_EQ(shade.minX, 10.0);
    EXPECT_EQ(shade.maxX, 18.0);
    EXPECT_EQ(shade.palette, 2);
    EXPECT_TRUE(shade.drape);
    EXPECT_FALSE(shade.terrain);
    // An analysis mosaic is neither the scene's terrain nor its canopy model.
    EXPECT_EQ(scene.dtm.cols, 0);
    EXPECT_TRUE(scene.chm.empty());

    tarvikShowCatalogMosaicLayer(window, QStringLiteral("Slope Mosaic"), tiles, true);
    ASSERT_EQ(scene.rasters.size(), 2u);
    EXPECT_EQ(scene.rasters.back().name, QStringLiteral("Slope Mosaic"));
    EXPECT_EQ(scene.rasters.back().palette, 14);

    // Tiles that do not fit together show nothing and keep what is there.
    MosaicGrid odd = tile(30.0, {1, 2, 3, 4});
    odd.cell_size = 3.0;
    tarvikShowCatalogMosaicLayer(window, QStringLiteral("Aspect Mosaic"), {tiles[0], odd}, true);
    EXPECT_EQ(scene.rasters.size(), 2u);
}

TEST(CatalogMosaicGrids, ALayerFromOneMergedFileKeepsItsPath)
{
    test::TempDir dir;
    const std::filesystem::path path = dir.path() / "final_Slope.tif";
    std::string error;
    ASSERT_TRUE(write_merged_mosaic_geotiff(path, tile(10.0, {1, 2, 3, 4}), PointCloudLoadTransform{}, error)) << error;
    TarvikMainWindow window;
    const QString file = QString::fromStdString(path.string());
    tarvikShowCatalogMosaicLayer(window, QStringLiteral("Slope Mosaic"), QStringList{file}, false);
    EXPECT_TRUE(window.sceneModel->rasters.empty());
    tarvikShowCatalogMosaicLayer(window, QStringLiteral("Slope Mosaic"), QStringList{file}, true);
    ASSERT_EQ(window.sceneModel->rasters.size(), 1u);
    EXPECT_EQ(window.sceneModel->rasters[0].path, file);
}

} // namespace
} // namespace tarvik
