// The layer and tree stages drawn with a real OpenGL context (Xvfb with Mesa's
// software renderer under CTest): a DTM as terrain or a flat raster at ground
// level, the terrain buffer's rebuild rules, voxel boxes through the instanced
// program and through client arrays, a vector outline and simple trees.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QTest>

#include <cmath>
#include <memory>
#include <numbers>

#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "scene_layers_gl_fixture.h"
#include "support/gui/modal_answerer.h"
#include "view3d/point_cloud_view.h"
#include "view3d/scene_layers.h"
#include "view3d/scene_layers_gl.h"
#include "view3d/screen_overlay.h"

namespace tarvik {
namespace {

TEST_F(SceneLayersGl, FlatRasterWithoutTerrainAndDrapedTerrainShaded)
{
    addDtm(20, 20, 100.0f);
    RasterLayerRecord& raster = addRaster(QColor(200, 100, 0), 0, 0, 20, 20); // "Flat plane at ground level"
    for (int y = 0; y < 2; ++y) // the picture's top rows are its northern edge
        for (int x = 0; x < 8; ++x)
            raster.image.setPixelColor(x, y, QColor(0, 0, 200));
    QImage image = frame();
    EXPECT_EQ(view->terrainBuffer, 0u) << "no raster is placed as terrain: no terrain surface";
    EXPECT_EQ(view->rasterTextures.size(), 1);
    QPoint centre = screenOf(10, 10, 100);
    ASSERT_TRUE(image.rect().contains(centre));
    EXPECT_EQ(image.pixelColor(centre), QColor(200, 100, 0)) << "flat raster at ground level, unshaded";
    EXPECT_EQ(image.pixelColor(screenOf(10, 19, 100)), QColor(0, 0, 200)) << "north at the top of the picture";
    EXPECT_EQ(image.pixelColor(screenOf(10, 1, 100)), QColor(200, 100, 0));
    test::saveArtefact(image, QStringLiteral("view3d_flat_raster"));
    EXPECT_EQ(glError(), static_cast<GLenum>(GL_NO_ERROR));

    // Draped: the terrain is drawn in the raster's colours, hill-shaded.
    model->rasters.back().drape = true;
    image = frame();
    EXPECT_NE(view->terrainBuffer, 0u);
    EXPECT_EQ(view->terrainVertexCount, 19 * 19 * 6);
    centre = screenOf(10, 10, 100);
    const double shade = std::sin(std::numbers::pi / 4) * 0.65 + 0.35;
    const QColor c = image.pixelColor(centre);
    EXPECT_NEAR(c.red(), 200 * shade, 2);
    EXPECT_NEAR(c.green(), 100 * shade, 2);
    EXPECT_NEAR(c.blue(), 0, 2);
    test::saveArtefact(image, QStringLiteral("view3d_draped_terrain"));

    // Seen from the side, the solid block shows below the terrain.
    model->dtm.values[0] = 104.0f;
    model->dtm.max_value = 104.0f;
    view->resetCamera();
    view->setViewDirection(30.0f, -50.0f);
    const QImage open = frame();
    test::saveArtefact(open, QStringLiteral("view3d_open_terrain"));
    model->solidVolumeBelowDtm = true;
    model->dtmDisplayMode = 1;
    model->dtmFrameShown = true;
    image = frame();
    test::saveArtefact(image, QStringLiteral("view3d_solid_terrain"));
    int changed = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            changed += image.pixelColor(x, y) != open.pixelColor(x, y);
    EXPECT_GT(changed, 100) << "solid sides and grid lines";
    // The block stays under the surface: its top keeps the draped colour.
    const QColor onTop = image.pixelColor(screenOf(10, 10, 100));
    EXPECT_GT(onTop.red(), 120);
    EXPECT_LT(onTop.blue(), 40);
    EXPECT_EQ(glError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(SceneLayersGl, TerrainRebuildsAtOnceForShapeAndAfterTheCameraRestsForColour)
{
    addDtm(20, 20, 100.0f);
    model->dtm.values[4 * 20 + 4] = 104.0f; // a cell the shape key samples
    model->dtm.max_value = 104.0f;
    addRaster(QColor(200, 100, 0), 0, 0, 20, 20).drape = true;
    frame();
    const std::int64_t first = view->terrainRebuildCount;
    ASSERT_GE(first, 1);
    frame();
    EXPECT_EQ(view->terrainRebuildCount, first) << "nothing changed";

    model->verticalExaggeration = 2.0;
    frame();
    EXPECT_EQ(view->terrainRebuildCount, first + 1) << "the shape key changed";

    // A tint change while the camera moves waits for it to rest.
    view->lastAnimationMoveMs = view->animationClock.elapsed();
    model->rasters.back().tint = QColor(0, 255, 0);
    frame();
    EXPECT_EQ(view->terrainRebuildCount, first + 1);
    QTest::qWait(260);
    frame();
    EXPECT_EQ(view->terrainRebuildCount, first + 2);

    // A DTM of one column is never drawn as terrain.
    view->makeCurrent();
    releaseSceneLayerResources(*view, true);
    view->doneCurrent();
    addDtm(1, 20, 100.0f);
    frame();
    EXPECT_EQ(view->terrainBuffer, 0u);
    EXPECT_EQ(view->terrainVertexCount, 0);
    EXPECT_EQ(glError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(SceneLayersGl, TranslucentVoxelsThroughTheProgramAndTheFallbackMatch)
{
    VectorLayerRecord voxels;
    for (int j = 0; j < 100; ++j)
        for (int i = 0; i < 200; ++i) {
            const float x = static_cast<float>(i), y = static_cast<float>(j);
            voxels.voxelBoxes.insert(voxels.voxelBoxes.end(), {x, y, 0.0f, x + 0.8f, y + 0.8f, 1.0f + (i % 5),
                                                               0.2f + 0.004f * i, 0.9f - 0.008f * j, 0.5f});
        }
    voxels.opacity = 0.6;
    model->vectors.push_back(voxels);
    view->setViewDirection(30.0f, -50.0f);
    const QImage program = frame();
    if (view->boxRenderer.batchCount == 0)
        GTEST_SKIP() << "the instanced box program is not available in this context";
    EXPECT_EQ(view->boxRenderer.drawnCount, 20000);
    EXPECT_EQ(view->boxRenderer.batchCount, 2) << "16,384 + 3,616 boxes";
    test::saveArtefact(program, QStringLiteral("view3d_voxels_program"));

    // The program refused (as in a context below 3.3): the same picture from client arrays.
    view->boxRenderer.failed = true;
    const QImage fallback = frame();
    EXPECT_EQ(view->boxRenderer.drawnCount, 20000);
    EXPECT_EQ(view->boxRenderer.batchCount, 10) << "batches of 2,048 boxes";
    test::saveArtefact(fallback, QStringLiteral("view3d_voxels_fallback"));
    int drawn = 0, differing = 0;
    for (int y = 0; y < program.height(); ++y)
        for (int x = 0; x < program.width(); ++x) {
            const QColor a = program.pixelColor(x, y), b = fallback.pixelColor(x, y);
            if (a != background)
                ++drawn;
            if (std::abs(a.red() - b.red()) > 3 || std::abs(a.green() - b.green()) > 3 ||
                std::abs(a.blue() - b.blue()) > 3)
                ++differing;
        }
    EXPECT_GT(drawn, 10000);
    EXPECT_LT(differing, drawn / 100) << "at most 1 % of the drawn pixels differ";
    EXPECT_EQ(glError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(SceneLayersGl, VectorOutlineInItsLineColour)
{
    VectorLayerRecord layer;
    QtVectorFeature ring;
    ring.vertices = {QPointF(5, 5), QPointF(15, 5), QPointF(15, 15), QPointF(5, 15)};
    ring.closed = true;
    layer.features.push_back(ring);
    layer.lineWidth = 3.0;
    model->vectors.push_back(layer);
    const QImage image = frame();
    test::saveArtefact(image, QStringLiteral("view3d_vector_outline"));
    const int onLine = countNear(image, QColor(255, 190, 30), 6);
    EXPECT_GT(onLine, 200) << "four sides of a square";
    const QPoint inside = screenOf(10, 10, 0);
    ASSERT_TRUE(image.rect().contains(inside));
    EXPECT_EQ(image.pixelColor(inside), background);
    EXPECT_EQ(glError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(SceneLayersGl, ColouredMeshWithEdgesAndSurfaceFollowingTheHeightDisplay)
{
    // A green square mesh of two triangles at 100 m with its outline as edges.
    VectorLayerRecord mesh;
    const float z = 100.0f;
    auto meshVertex = [&](float x, float y) { mesh.meshVertices.insert(mesh.meshVertices.end(), {x, y, z, 0, 1, 0}); };
    meshVertex(0, 0);
    meshVertex(10, 0);
    meshVertex(10, 10);
    meshVertex(0, 0);
    meshVertex(10, 10);
    meshVertex(0, 10);
    const float corners[5][2] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
    for (int k = 0; k < 4; ++k)
        mesh.meshEdges.insert(mesh.meshEdges.end(), {corners[k][0], corners[k][1], z, corners[k + 1][0],
                                                     corners[k + 1][1], z});
    model->vectors.push_back(mesh);
    QImage image = frame();
    test::saveArtefact(image, QStringLiteral("view3d_vector_mesh"));
    ASSERT_TRUE(image.rect().contains(screenOf(5, 5, z)));
    EXPECT_EQ(image.pixelColor(screenOf(5, 5, z)), QColor(0, 255, 0)) << "mesh colour, unlit";
    EXPECT_GT(countNear(image, QColor(26, 26, 26), 3), 100) << "dark edges around the square";
    EXPECT_EQ(glError(), static_cast<GLenum>(GL_NO_ERROR));

    // A blue wall standing on the square, stored as heights above a 100 m ground.
    VectorLayerRecord wall;
    auto wallVertex = [&](float x, float h) {
        wall.surfaceTriangles.insert(wall.surfaceTriangles.end(), {x, 5.0f, h, 0, 0, 1, 1});
        wall.surfaceGroundZ.push_back(100.0f);
    };
    wallVertex(2, 0);
    wallVertex(8, 0);
    wallVertex(8, 6);
    wallVertex(2, 0);
    wallVertex(8, 6);
    wallVertex(2, 6);
    wall.surfaceShowsElevations = false;
    model->vectors.push_back(wall);
    view->setViewDirection(0.0f, -90.0f); // looking north at the wall
    image = frame();
    test::saveArtefact(image, QStringLiteral("view3d_vector_surface"));
    EXPECT_TRUE(model->vectors.back().surfaceShowsElevations);
    EXPECT_EQ(model->vectors.back().surfaceTriangles[2], 100.0f) << "turned into elevations in place";
    const QPoint onWall = screenOf(5, 5, 103);
    ASSERT_TRUE(image.rect().contains(onWall));
    EXPECT_EQ(image.pixelColor(onWall), QColor(0, 0, 255));

    // Heights above ground shown: the wall goes back to its heights and leaves that spot.
    model->heightAboveGroundCloud = true;
    model->normalizedDisplay = true;
    image = frame();
    EXPECT_FALSE(model->vectors.back().surfaceShowsElevations);
    EXPECT_EQ(model->vectors.back().surfaceTriangles[2], 0.0f);
    EXPECT_NE(image.pixelColor(screenOf(5, 5, 103)), QColor(0, 0, 255));
    EXPECT_EQ(glError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(SceneLayersGl, SimpleTreesStemsCrownsAndColourBy)
{
    model->virtualForestVisible = true;
    TarvikTreeAttribute a;
    a.tree_id = 1;
    a.x = 10.0f;
    a.y = 10.0f;
    a.HMAX = 20.0f;
    a.CRAD = 4.0f;
    a.CBH = std::numeric_limits<float>::quiet_NaN();
    TarvikTreeAttribute b = a;
    b.tree_id = 2;
    b.x = 30.0f;
    b.HMAX = 12.0f;
    model->trees = {a, b};
    model->simpleRendering = 2; // solid crowns
    model->treeShading = false;
    model->naturalTreeColours = false;
    QImage image = frame();
    test::saveArtefact(image, QStringLiteral("view3d_simple_trees"));
    // Seen from above a crown's middle shows the plain natural green (t = 0.5).
    // Cone: 1 m from the axis the crown stands at 75 % of its 11 m length.
    QPoint top = screenOf(10.0 + 1.0, 10.0, 9.0 + 0.75 * 11.0);
    ASSERT_TRUE(image.rect().contains(top));
    QColor c = image.pixelColor(top);
    EXPECT_NEAR(c.redF(), 0.21, 0.01);
    EXPECT_NEAR(c.greenF(), 0.6, 0.01);
    EXPECT_NEAR(c.blueF(), 0.185, 0.01);

    // Coloured by height: the taller tree at the top of the palette, and the mesh cage draws too.
    model->treeColorBy = 1;
    image = frame();
    const std::array<double, 3> high = treeCrownColour(*model, 1.0, 20.0);
    top = screenOf(10.0 + 1.0, 10.0, 9.0 + 0.75 * 11.0);
    c = image.pixelColor(top);
    EXPECT_NEAR(c.redF(), high[0], 0.01);
    EXPECT_NEAR(c.greenF(), high[1], 0.01);
    EXPECT_NEAR(c.blueF(), high[2], 0.01);
    model->treeShading = true;
    const QImage solid = frame();
    model->simpleRendering = 3;
    image = frame();
    int changed = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            changed += image.pixelColor(x, y) != solid.pixelColor(x, y);
    EXPECT_GT(changed, 50) << "cage lines over the solid crowns";
    test::saveArtefact(image, QStringLiteral("view3d_simple_trees_cage"));
    EXPECT_EQ(glError(), static_cast<GLenum>(GL_NO_ERROR));
}

} // namespace
} // namespace tarvik
