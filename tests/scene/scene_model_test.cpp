/*
 * Checks the state QtSceneModel holds and the operations that rewrite it as a whole: defaults,
 * copies, colour styles per source, contour layers, the move of layers to a new coordinate frame
 * and the removal of a source. The tests set up the public members directly, run one operation and
 * compare the members afterwards. The common theme is consistency: lists that belong together must
 * change together, and counters such as colorRevision must record the edit.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/streaming_project_catalog.h"
#include "scene/scene_model.h"
#include "terrain/contour_lines.h"

using namespace tarvik;

namespace {

Point pointAt(float x, float y, float z, std::uint32_t source)
{
    Point p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.source_index = source;
    return p;
}

VectorLayerRecord namedLayer(const QString& name)
{
    VectorLayerRecord layer;
    layer.name = name;
    return layer;
}

} // namespace

TEST(SceneModel, NewModelHasTheDisplayDefaults)
{
    const QtSceneModel scene;
    EXPECT_TRUE(scene.rasters.empty());
    EXPECT_TRUE(scene.vectors.empty());
    EXPECT_TRUE(scene.trees.empty());
    EXPECT_TRUE(scene.roiPolygon.empty());
    EXPECT_EQ(scene.colorMode, 1);
    EXPECT_EQ(scene.paletteIndex, 14);
    EXPECT_DOUBLE_EQ(scene.pointSize, 2.0);
    EXPECT_EQ(scene.streamingBudget, 2'500'000u);
    EXPECT_EQ(scene.full3DThresholdPoints, 15'000'000u);
    EXPECT_EQ(scene.catalogOverlayOrder,
              (QList<QString>{"catalogsourcefootprints", "catalogcore", "catalogbuffer"}));
    for (bool visible : scene.classVisible)
        EXPECT_TRUE(visible);
    // An upper bound of -1, below the lower one, stands for no limit, so a new scene hides no
    // tree.
    EXPECT_EQ(scene.treeIdMin, 0);
    EXPECT_EQ(scene.treeIdMax, -1);
    EXPECT_TRUE(std::isinf(scene.rangeMin) && scene.rangeMin < 0);
    EXPECT_TRUE(std::isinf(scene.rangeMax) && scene.rangeMax > 0);
    EXPECT_EQ(scene.singleColor, QColor(80, 190, 255));
    EXPECT_EQ(scene.coreTileStyle.fillColor, QColor(50, 132, 224));
    EXPECT_DOUBLE_EQ(scene.bufferStyle.opacity, 0.92);
    EXPECT_EQ(scene.sourceFootprintStyle.lineStyle, 2);
    EXPECT_EQ(scene.groundClasses, "2");
    EXPECT_EQ(scene.terrainClasses, "2,9");
    EXPECT_EQ(scene.dtmParams.method, DTMParams{}.method);
    EXPECT_TRUE(scene.chm.empty());
    EXPECT_DOUBLE_EQ(scene.scale, 1.0);
    EXPECT_TRUE(scene.preserveShiftOnExport);
    EXPECT_EQ(scene.forestPlacement.seed, 20260802u);
    EXPECT_EQ(scene.scaleBarAnchor, QPointF(0.04, 0.92));

    const RasterLayerRecord raster;
    EXPECT_EQ(raster.role, "Generic");
    EXPECT_EQ(raster.palette, 14);
    EXPECT_EQ(raster.resampling, -1);
    const VectorLayerRecord vector;
    EXPECT_EQ(vector.colorAttribute, "count");
    EXPECT_EQ(vector.fillColor, QColor(255, 190, 30, 45));
    EXPECT_DOUBLE_EQ(vector.terrainOffset, 0.06);
    const QtVectorFeature feature;
    // NaN and an invalid QColor mean "not set". Zero or black could not serve, as both are values
    // a feature may really have.
    EXPECT_TRUE(std::isnan(feature.value));
    EXPECT_FALSE(feature.color.isValid());
}

TEST(SceneModel, CopiesShareTheCatalogAndCopyEverythingElse)
{
    QtSceneModel scene;
    scene.catalog = std::make_shared<StreamingProjectCatalog>();
    scene.vectors.push_back(namedLayer("roads"));
    scene.forestPlacement.treeModels.insert(7, 1);
    // The catalog is held by shared pointer, so a copy points to the same object and a change made
    // through one scene is seen by the other. Vectors and maps are copied by value, so renaming
    // the copy's layer leaves the original alone.
    QtSceneModel copy = scene;
    EXPECT_EQ(copy.catalog.get(), scene.catalog.get());
    copy.vectors.front().name = "changed";
    EXPECT_EQ(scene.vectors.front().name, "roads");
    EXPECT_EQ(copy.forestPlacement.treeModels.value(7), 1u);
}

TEST(SceneColorStyle, OverridesCountOnlyInTheirGeneration)
{
    QtSceneModel scene;
    // Writing to index 2 grows the list to three entries. Entries 0 and 1 are fillers that are not
    // valid, which is why source 0 still reports the global mode 1 below.
    scene.updateColorStyle(2, [](QtSceneModel::SourceColorStyle& style) { style.mode = 3; });
    ASSERT_EQ(scene.sourceColorStyles.size(), 3u);
    EXPECT_EQ(scene.colorRevision, 1u);
    EXPECT_EQ(scene.colorStyleFor(2).mode, 3);
    EXPECT_TRUE(scene.colorStyleFor(2).valid);
    // Sources without an override, and indices outside the list, follow the global style.
    EXPECT_EQ(scene.colorStyleFor(0).mode, 1);
    EXPECT_EQ(scene.colorStyleFor(9).palette, 14);
    EXPECT_EQ(scene.colorStyleFor(-1).colour, QColor(80, 190, 255));

    // An edit starts from the source's effective style.
    scene.updateColorStyle(2, [](QtSceneModel::SourceColorStyle& style) { style.palette = 5; });
    EXPECT_EQ(scene.colorStyleFor(2).mode, 3);
    EXPECT_EQ(scene.colorStyleFor(2).palette, 5);

    // A global edit starts a new generation and drops every override.
    scene.updateColorStyle(-1, [](QtSceneModel::SourceColorStyle& style) {
        // Index -1 addresses the global style. The callback's result is written back to colorMode,
        // singleColor and reversePalette.
        style.mode = 5;
        style.colour = QColor(1, 2, 3);
        style.reverse = true;
    });
    EXPECT_EQ(scene.colorMode, 5);
    EXPECT_EQ(scene.singleColor, QColor(1, 2, 3));
    EXPECT_TRUE(scene.reversePalette);
    EXPECT_EQ(scene.colorStyleGeneration, 1u);
    EXPECT_TRUE(scene.sourceColorStyles.empty());
    // Three calls so far, two for source 2 and one global, each raising the revision by one. The
    // generation rises with the global edit alone.
    EXPECT_EQ(scene.colorRevision, 3u);
    EXPECT_EQ(scene.colorStyleFor(2).mode, 5);

    // An override of an older generation is ignored.
    scene.updateColorStyle(0, [](QtSceneModel::SourceColorStyle& style) { style.mode = 2; });
    // Raising the generation by hand leaves the override in the list but makes it stale, so source
    // 0 falls back to the global mode 5 and not its own 2.
    ++scene.colorStyleGeneration;
    EXPECT_EQ(scene.colorStyleFor(0).mode, 5);
    EXPECT_FALSE(scene.colorStyleFor(0).valid);
}

TEST(ContourLayer, ReplacesEveryLayerOfTheSameNameAndGoesOnTop)
{
    QtSceneModel scene;
    // Two layers share the name and stand apart in the list, so removing just the first match, or
    // matches next to each other, would fail.
    scene.vectors = {namedLayer("Contours"), namedLayer("roads"), namedLayer("Contours"), namedLayer("plots")};
    // Two segments that share an end point join into one polyline.
    const std::vector<ContourSegment> segments = {{0, 0, 100, 1, 0, 100, 100}, {1, 0, 100, 2, 1, 100, 100},
                                                  {5, 5, 105, 6, 5, 105, 105}};
    // Each segment starts with x, y, z of one end, then x, y, z of the other. The first two meet
    // at (1, 0) and become the line (0, 0), (1, 0), (2, 1); the third touches neither and stays
    // separate, so three segments give two features.
    addContourLayer(scene, segments, "Contours");
    ASSERT_EQ(scene.vectors.size(), 3u);
    EXPECT_EQ(scene.vectors[0].name, "roads");
    EXPECT_EQ(scene.vectors[1].name, "plots");
    const VectorLayerRecord& layer = scene.vectors[2];
    EXPECT_EQ(layer.name, "Contours");
    EXPECT_TRUE(layer.drape);
    EXPECT_FALSE(layer.fill);
    EXPECT_DOUBLE_EQ(layer.terrainOffset, 0.08);
    ASSERT_EQ(layer.features.size(), 2u);
    EXPECT_EQ(layer.features[0].vertices.size(), 3u);
    EXPECT_EQ(layer.features[0].zValues, (std::vector<double>{100, 100, 100}));
    EXPECT_EQ(layer.features[1].vertices.back(), QPointF(6, 5));
    // The level is carried by zValues, while the feature's own value stays unset.
    EXPECT_TRUE(std::isnan(layer.features[0].value));

    // Running it again must replace the layer, not pile up a second one.
    addContourLayer(scene, segments, "Contours");
    EXPECT_EQ(scene.vectors.size(), 3u);
    addContourLayer(scene, {}, "Contours"); // no segments: an empty layer still replaces
    ASSERT_EQ(scene.vectors.size(), 3u);
    EXPECT_TRUE(scene.vectors.back().features.empty());
}

TEST(RebaseLayers, MovesEveryLayerIntoTheNewFrame)
{
    QtSceneModel scene;
    VectorLayerRecord layer;
    QtVectorFeature feature;
    feature.vertices = {QPointF(10, 20), QPointF(30, 40)};
    layer.features.push_back(feature);
    scene.vectors.push_back(layer);
    RasterLayerRecord raster;
    raster.minX = 2;
    raster.minY = 4;
    raster.maxX = 6;
    raster.maxY = 8;
    scene.rasters.push_back(raster);
    scene.roiPolygon = {QPointF(0, 0), QPointF(8, 2)};
    scene.dtm.cols = 2;
    scene.dtm.rows = 1;
    scene.dtm.origin_x = 4;
    scene.dtm.origin_y = 6;
    scene.dtm.cell_size = 2;
    // The second cell has no data: NaN in values and 0 in valid. The move must not turn it into a
    // number.
    scene.dtm.values = {200, std::numeric_limits<float>::quiet_NaN()};
    scene.dtm.valid = {1, 0};
    scene.dtm.min_value = scene.dtm.max_value = 200;
    scene.chm.cols = 1;
    scene.chm.rows = 2;
    scene.chm.origin_x = 4;
    scene.chm.origin_y = 6;
    scene.chm.cell_size = 1;
    scene.chm.values = {30, 10};
    scene.chm.valid = {1, 1};
    scene.chm.min_value = 10;
    scene.chm.max_value = 30;

    const QtSceneModel before = scene;
    // The arguments are the old shift x, y, z and scale, then the new ones. With both frames
    // equal, nothing may change.
    scene.rebaseLayers(1, 2, 3, 2, 1, 2, 3, 2);
    EXPECT_EQ(scene.vectors[0].features[0].vertices, before.vectors[0].features[0].vertices);
    EXPECT_EQ(scene.dtm.values[0], 200.0f);

    // Old frame: local = (source + (1, 2, 3)) x 2. New frame: (source + (10, 0, -100)) x 1.
    scene.rebaseLayers(1, 2, 3, 2, 10, 0, -100, 1);
    // Each coordinate goes back to source units and then into the new frame: local / old scale -
    // old shift, then + new shift, x new scale. The vertex (10, 20) becomes (10 / 2 - 1 + 10, 20 /
    // 2 - 2 + 0) = (14, 8).
    const auto& v = scene.vectors[0].features[0].vertices;
    EXPECT_EQ(v[0], QPointF(10.0 / 2 - 1 + 10, 20.0 / 2 - 2 + 0));
    EXPECT_EQ(v[1], QPointF(30.0 / 2 - 1 + 10, 40.0 / 2 - 2));
    EXPECT_DOUBLE_EQ(scene.rasters[0].minX, 2.0 / 2 - 1 + 10);
    EXPECT_DOUBLE_EQ(scene.rasters[0].maxY, 8.0 / 2 - 2);
    EXPECT_EQ(scene.roiPolygon[1], QPointF(8.0 / 2 - 1 + 10, 2.0 / 2 - 2));
    EXPECT_FLOAT_EQ(scene.dtm.origin_x, 4.0f / 2 - 1 + 10);
    // A cell size is a length, so the shifts do not apply, just the scale ratio of 1 / 2.
    EXPECT_FLOAT_EQ(scene.dtm.cell_size, 1.0f); // halved
    // DTM values are elevations and take the full vertical move: 200 / 2 - 3 - 100 = -3. The
    // stored minimum and maximum have to follow the cells.
    EXPECT_FLOAT_EQ(scene.dtm.values[0], 200.0f / 2 - 3 - 100);
    EXPECT_TRUE(std::isnan(scene.dtm.values[1]));
    EXPECT_FLOAT_EQ(scene.dtm.max_value, 200.0f / 2 - 3 - 100);
    // Heights above ground carry only the scale.
    EXPECT_FLOAT_EQ(scene.chm.cell_size, 0.5f);
    EXPECT_EQ(scene.chm.values, (std::vector<float>{15, 5}));
    EXPECT_FLOAT_EQ(scene.chm.min_value, 5.0f);
    EXPECT_FLOAT_EQ(scene.chm.max_value, 15.0f);
    // The grid itself still moves with the horizontal shift: 6 / 2 - 2 = 1.
    EXPECT_FLOAT_EQ(scene.chm.origin_y, 6.0f / 2 - 2);
}

TEST(SceneSourceRemoval, KeepsThePerPointArraysInStep)
{
    QtSceneModel scene;
    // Sources run 0, 1, 2, 1, so removing source 1 takes out points 1 and 3 and keeps 0 and 2. The
    // removed points are not adjacent, which catches arrays that are cut at one end rather than
    // filtered.
    scene.assign_points({pointAt(0, 0, 1, 0), pointAt(1, 0, 2, 1), pointAt(2, 0, 3, 2), pointAt(3, 0, 4, 1)},
                        {"/d/a.laz", "/d/b.laz", "/d/c.laz"}, PointCloudLoadTransform{});
    scene.groundMask = {1, 0, 1, 1};
    scene.pointTreeIds = {10, 11, 12, 13};
    scene.pointElevations = {5, 6, 7, 8};
    // An array whose length differs from the point count cannot be matched to points, so it is
    // cleared instead of filtered.
    scene.pointCompanionValues = {9, 9}; // wrong length: dropped
    scene.groundPointCount = 3;
    scene.normalizedDisplay = true;

    std::string error;
    ASSERT_TRUE(scene.remove_source(1, error)) << error;
    EXPECT_EQ(scene.points.size(), 2u);
    EXPECT_EQ(scene.groundMask, (std::vector<std::uint8_t>{1, 1}));
    EXPECT_EQ(scene.pointTreeIds, (std::vector<std::uint32_t>{10, 12}));
    EXPECT_EQ(scene.pointElevations, (std::vector<float>{5, 7}));
    EXPECT_TRUE(scene.pointCompanionValues.empty());
    // Recounted from the filtered mask: point 3 was ground and is gone, so 3 becomes 2.
    EXPECT_EQ(scene.groundPointCount, 2u);
    EXPECT_EQ(scene.streamingSelectionRevision, 1u);
    EXPECT_TRUE(scene.normalizedDisplay);
    EXPECT_FALSE(scene.catalog);

    // Index 0 is used twice because indices close up after a removal: c.laz started as 2, became 1
    // when b.laz went, and is 0 once a.laz is gone.
    ASSERT_TRUE(scene.remove_source(0, error));
    ASSERT_TRUE(scene.remove_source(0, error));
    EXPECT_TRUE(scene.points.empty());
    // With no points left there is nothing to show as heights, so the flag that survived the first
    // removal is switched off.
    EXPECT_FALSE(scene.normalizedDisplay);
    EXPECT_FALSE(scene.heightAboveGroundCloud);
    EXPECT_EQ(scene.groundPointCount, 0u);
}
