// The vector and virtual forest sections of the Properties panel, offscreen:
// the style editors of a polygon layer, gap colouring, crown layers, and the
// forest placement with its one re-placement per event-loop pass.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTreeWidgetItem>

#include "app/theme.h"
#include "properties/properties_frame.h"
#include "properties/property_sections.h"
#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "tests/properties/label_fit.h"
#include "tests/properties/panel_fixture.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

using Panel = test::PropertiesPanelFixture;

// A triangle with a name and a source path, and no gap ids or attribute arrays. Tests that need
// the gap or voxel controls add those themselves.
VectorLayerRecord polygonLayer()
{
    VectorLayerRecord layer;
    layer.name = QStringLiteral("stands");
    layer.path = QStringLiteral("/data/stands.gpkg");
    QtVectorFeature feature;
    feature.vertices = {QPointF(0, 0), QPointF(10, 0), QPointF(10, 10)};
    layer.features.push_back(feature);
    return layer;
}

TEST(VectorSection, PolygonStyleEditors)
{
    tarvikApplyTheme(QStringLiteral("Tarvik Dark"));
    Panel p(QStringLiteral("vector"), 0);
    // The layer is added before the panel opens, because the panel is opened for vector index 0
    // and builds its controls from that record.
    p.window.sceneModel->vectors.push_back(polygonLayer());
    p.open();
    // The reference stays valid because no further layer is added to the vector in this test.
    VectorLayerRecord& layer = p.window.sceneModel->vectors.front();
    // Controls that do not apply to a layer are not created at all, so the lookup gives nullptr
    // rather than a hidden widget.
    EXPECT_EQ(p.named<QComboBox>(QStringLiteral("VectorGapColors")), nullptr);
    EXPECT_EQ(p.named<QPushButton>(QStringLiteral("VectorVoxelStyle")), nullptr);
    EXPECT_EQ(p.named<QLabel>(QStringLiteral("VectorSource"))->text(), QStringLiteral("/data/stands.gpkg"));
    const QStringList clipped = test::clippedTexts(*p.window.propertiesDock);
    EXPECT_TRUE(clipped.isEmpty()) << clipped.join(QLatin1Char('|')).toStdString();
    test::saveArtefact(p.window.propertiesDock->grab().toImage(), QStringLiteral("properties_vector"));

    // The slider counts in percent while the layer stores a fraction: 40 becomes 0.4.
    p.named<QSlider>(QStringLiteral("VectorOpacity"))->setValue(40);
    EXPECT_DOUBLE_EQ(layer.opacity, 0.4);
    p.named<QDoubleSpinBox>(QStringLiteral("VectorLineWidth"))->setValue(3.0);
    EXPECT_DOUBLE_EQ(layer.lineWidth, 3.0);
    p.named<QCheckBox>(QStringLiteral("VectorFill"))->setChecked(false);
    EXPECT_FALSE(layer.fill);
    p.named<QCheckBox>(QStringLiteral("VectorDrape"))->setChecked(true);
    EXPECT_TRUE(layer.drape);
    p.named<QDoubleSpinBox>(QStringLiteral("VectorTerrainOffset"))->setValue(0.5);
    EXPECT_DOUBLE_EQ(layer.terrainOffset, 0.5);
}

TEST(VectorSection, GapColouringVoxelsAndCrowns)
{
    Panel p(QStringLiteral("vector"), 0);
    VectorLayerRecord gaps = polygonLayer();
    // The gap ids and the "count" array are all that separates this layer from the plain polygon
    // layer, for which the gap and voxel controls were absent.
    gaps.hasGapIds = true;
    gaps.attributeArrays[QStringLiteral("count")] = {1.0};
    p.window.sceneModel->vectors.push_back(gaps);
    int voxelDialogs = 0;
    // Puts a counter in place of the command, so the click on the style button can be observed
    // without a modal dialog blocking the test.
    p.window.windowCommands.insert(QStringLiteral("showVoxelPropertiesDialog"), [&voxelDialogs] { ++voxelDialogs; });
    p.open();
    p.named<QComboBox>(QStringLiteral("VectorGapColors"))->setCurrentIndex(1);
    EXPECT_TRUE(p.window.sceneModel->vectors.front().colorByGapId);
    EXPECT_EQ(p.window.modificationReason, QStringLiteral("Canopy gap vector symbology"));
    p.named<QPushButton>(QStringLiteral("VectorVoxelStyle"))->click();
    EXPECT_EQ(voxelDialogs, 1);

    // Crown surfaces have no line or fill to style.
    VectorLayerRecord crowns;
    // One triangle of 3 corners with 7 numbers each, 21 in all. Index 6, the last number of the
    // first corner, starts at 1 and is the one checked after the opacity slider moves.
    crowns.surfaceTriangles = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1};
    p.window.sceneModel->vectors.front() = crowns;
    crowns.attributeNames = {QStringLiteral("tree_id"), QStringLiteral("height"), QStringLiteral("colour")};
    crowns.attributeTypes = {{QStringLiteral("tree_id"), kVectorAttributeInteger}, {QStringLiteral("colour"), 0}};
    crowns.meshArrayE = {1, 1, 1};
    crowns.meshArrayA = {1.0f, 1.0f, 1.0f};
    QtVectorFeature tree;
    tree.attributes = {{QStringLiteral("tree_id"), QStringLiteral("1")}, {QStringLiteral("height"), QStringLiteral("12")}};
    crowns.features = {tree};
    // The record is copied into the scene, so the checks below read the scene's front() and not
    // the local crowns.
    p.window.sceneModel->vectors.front() = crowns;
    // Opening again rebuilds the controls for the replaced layer. Widgets looked up before this
    // call belong to the previous layer.
    p.open();
    EXPECT_EQ(p.named<QSlider>(QStringLiteral("VectorOpacity")), nullptr);
    EXPECT_NE(p.named<QLabel>(QStringLiteral("VectorSource")), nullptr);
    auto* colourBy = p.named<QComboBox>(QStringLiteral("CrownColourBy"));
    ASSERT_NE(colourBy, nullptr);
    // "height" is at position 1 of attributeNames but is entry 2 here, so crownColorBy holds the
    // combo box index and not a position in attributeNames.
    EXPECT_EQ(colourBy->count(), 3);
    EXPECT_EQ(colourBy->itemText(2), QStringLiteral("height"));
    EXPECT_EQ(p.named<QComboBox>(QStringLiteral("CrownPalette"))->count(), 30);
    colourBy->setCurrentIndex(2);
    EXPECT_EQ(p.window.sceneModel->vectors.front().crownColorBy, 2);
    // The opacity is written into the triangle data itself: 50 % turns the first corner's last
    // number from 1 into 0.5.
    p.named<QSlider>(QStringLiteral("CrownOpacity"))->setValue(50);
    EXPECT_FLOAT_EQ(p.window.sceneModel->vectors.front().surfaceTriangles[6], 0.5f);
}

TEST(VirtualForestSection, SummaryAndOnePlacementPerPass)
{
    Panel p(QStringLiteral("virtualforest"), -1);
    QtSceneModel& scene = *p.window.sceneModel;
    // The scene asks for trees that follow the ground although it has no elevation model, so the
    // summary must describe what really happens and not the chosen setting.
    scene.forestFollowsGround = true;
    int placed = 0;
    // Replaces the real placement with a counter, which makes the number of placements per
    // event-loop pass measurable.
    p.window.windowCommands.insert(QStringLiteral("placeVirtualForestTrees"), [&placed] { ++placed; });
    p.open();
    // No elevation model: the trees stand flat whatever the choice.
    EXPECT_TRUE(p.named<QLabel>(QStringLiteral("VirtualForestSummary"))
                    ->text()
                    .endsWith(QStringLiteral("no elevation model available &mdash; trees are planted flat")))
        << p.named<QLabel>(QStringLiteral("VirtualForestSummary"))->text().toStdString();
    EXPECT_EQ(p.panel().findChildren<QPushButton*>(QStringLiteral("PropertiesOk")).size(), 1);

    // Without models and trees nothing is placed.
    p.named<QDoubleSpinBox>(QStringLiteral("VirtualForestOffset"))->setValue(2.0);
    // Placement is deferred to the event loop. Without this pass a count of 0 would prove nothing,
    // as a queued placement would not have run yet.
    Panel::settle();
    EXPECT_EQ(placed, 0);
    // The offset is stored even when there is nothing to place.
    EXPECT_DOUBLE_EQ(scene.forestVerticalOffset, 2.0);

    scene.forestScene.models.emplace_back();
    TarvikTreeAttribute tree;
    scene.trees.push_back(tree);
    // Three changes within one pass. Each takes effect in the scene, but they share one deferred
    // placement: the count is 0 before settle() and 1 after it, not 3.
    p.named<QDoubleSpinBox>(QStringLiteral("VirtualForestOffset"))->setValue(3.0);
    p.named<QDoubleSpinBox>(QStringLiteral("VirtualForestOpacity"))->setValue(0.5);
    p.named<QComboBox>(QStringLiteral("VirtualForestPlacement"))->setCurrentIndex(1);
    EXPECT_EQ(placed, 0);
    Panel::settle();
    EXPECT_EQ(placed, 1);
    EXPECT_FALSE(scene.forestFollowsGround);
    EXPECT_DOUBLE_EQ(scene.realisticModelOpacity, 0.5);

    QString logged;
    p.window.logListener = [&logged](const QString& line) { logged = line; };
    // The rebuild button goes through the same counted command, adding one placement (1 + 1 = 2),
    // and also writes a log line that ends with the description of the ground surface.
    p.named<QPushButton>(QStringLiteral("VirtualForestRebuild"))->click();
    Panel::settle();
    EXPECT_EQ(placed, 2);
    EXPECT_EQ(logged, QStringLiteral("Virtual Forest scene rebuilt from the layer properties panel: ") +
                          scene.groundSurfaceDescription());
}

} // namespace
} // namespace tarvik
