// The realistic forest on a real OpenGL context: the instanced program with
// its full level and pictures, the selected tree, the display-list fallback
// when the program cannot run, and the cases in which the renderer declines.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QOpenGLFunctions_2_1>
#include <QOpenGLVersionFunctionsFactory>

#include "scene_layers_gl_fixture.h"
#include "support/gui/artefacts.h"
#include "view3d/forest_gpu.h"
#include "view3d/scene_layers_gl.h"

namespace tarvik {
namespace {

// A box model 2 x 2 x 4 model units, its foot at the origin, each face with
// its own normal; white vertices under a material of `colour`.
ForestModelAsset boxModel(const QString& path, const QColor& colour)
{
    ForestModelAsset m;
    m.name = QStringLiteral("box");
    m.sourcePath = path;
    const float lo[3] = {-1.0f, -1.0f, 0.0f}, hi[3] = {1.0f, 1.0f, 4.0f};
    // Each face: normal axis, sign; corners in counter-clockwise order seen from outside.
    for (int axis = 0; axis < 3; ++axis)
        for (int sign = 0; sign < 2; ++sign) {
            const int u = (axis + 1) % 3, v = (axis + 2) % 3;
            const std::uint32_t first = static_cast<std::uint32_t>(m.vertices.size());
            const float corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
            for (const auto& c : corners) {
                float p[3];
                p[axis] = sign ? hi[axis] : lo[axis];
                p[u] = c[0] > 0 ? hi[u] : lo[u];
                p[v] = c[1] > 0 ? hi[v] : lo[v];
                ForestVertex w;
                w.x = p[0];
                w.y = p[1];
                w.z = p[2];
                float n[3] = {0, 0, 0};
                n[axis] = sign ? 1.0f : -1.0f;
                w.nx = n[0];
                w.ny = n[1];
                w.nz = n[2];
                m.vertices.push_back(w);
            }
            for (std::uint32_t k : {0u, 1u, 2u, 0u, 2u, 3u})
                m.indices.push_back(first + k);
        }
    ForestMaterial material;
    material.diffuseColour = {static_cast<float>(colour.redF()), static_cast<float>(colour.greenF()),
                              static_cast<float>(colour.blueF()), 1.0f};
    m.materials.push_back(material);
    m.batches.push_back({0, static_cast<std::uint32_t>(m.indices.size()), 0});
    m.boundsMin = {lo[0], lo[1], lo[2]};
    m.boundsMax = {hi[0], hi[1], hi[2]};
    m.height = 4.0f;
    m.valid = true;
    return m;
}

struct ForestGl : SceneLayersGl {
    void SetUp() override
    {
        SceneLayersGl::SetUp();
        if (IsSkipped())
            return;
        model->virtualForestVisible = true;
        model->forestRenderingFamily = 2;
        model->forestScene.addModel(boxModel(QStringLiteral("/models/box.obj"), QColor(255, 0, 0)));
        view->setViewDirection(0.0f, -90.0f); // looking north, level
    }

    ForestPlacement& place(float x, float y, std::int32_t treeId = 0)
    {
        ForestPlacement p;
        p.x = x;
        p.y = y;
        p.treeId = treeId;
        model->forestScene.addPlacement(p);
        return model->forestScene.placements.back();
    }

    bool instancedAvailable()
    {
        view->makeCurrent();
        const bool ok = tarvikForestMeshProgram(*view);
        view->doneCurrent();
        return ok;
    }

    static bool reddish(const QColor& c) { return c.red() > 120 && c.green() < 60 && c.blue() < 60; }
};

TEST_F(ForestGl, InstancedFullModelThenNoUploadWhileStill)
{
    if (!instancedAvailable())
        GTEST_SKIP() << "the instanced forest program is not available in this context";
    place(10.0f, 10.0f);
    QImage image = frame();
    test::saveArtefact(image, QStringLiteral("view3d_forest_instanced"));
    EXPECT_EQ(view->forestFallbackFrames, 0);
    EXPECT_EQ(view->forestDrawCounts[0], 1u) << "one object filling the view is drawn full";
    const QColor c = image.pixelColor(screenOf(10.0, 9.0, 2.0));
    EXPECT_TRUE(reddish(c)) << c.name().toStdString();
    EXPECT_EQ(view->forestDisplayListCompileCount, 0);
    const std::int64_t uploads = view->forestInstanceUploadCount;
    frame();
    EXPECT_EQ(view->forestInstanceUploadCount, uploads) << "a still camera uploads nothing";

    // The selected tree is drawn full and tinted towards amber.
    model->forestScene.placements.back().treeId = 7;
    view->treeSelected = true;
    view->selectedTreeId = 7;
    image = frame();
    const QColor tinted = image.pixelColor(screenOf(10.0, 9.0, 2.0));
    EXPECT_GT(tinted.green(), c.green() + 60) << tinted.name().toStdString();
    EXPECT_EQ(view->forestDrawCounts[0], 1u);

    // A tree record of the placement's id gives a contact shadow, but not
    // while the camera moves.
    TarvikTreeAttribute tree;
    tree.tree_id = 7;
    tree.x = 10.0f;
    tree.y = 10.0f;
    tree.HMAX = 4.0f;
    tree.CRAD = 1.0f;
    model->trees = {tree};
    frame();
    EXPECT_EQ(view->forestShadowCount, 1u);
    view->lastCameraMoveMs = view->interactionClock.elapsed();
    frame();
    EXPECT_EQ(view->forestShadowCount, 0u);
    EXPECT_EQ(glError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ForestGl, SmallObjectsBecomePicturesBakedOncePerModel)
{
    if (!instancedAvailable())
        GTEST_SKIP() << "the instanced forest program is not available in this context";
    // Far apart: each object is a few pixels tall, below the picture threshold.
    place(0.0f, 10.0f);
    place(400.0f, 10.0f);
    const QImage image = frame();
    test::saveArtefact(image, QStringLiteral("view3d_forest_pictures"));
    EXPECT_EQ(view->forestDrawCounts[2], 2u);
    EXPECT_EQ(view->forestDrawCounts[0], 0u);
    EXPECT_EQ(view->forestPictureBakeCount, 1) << "two objects of one model share one picture";
    int red = 0;
    const QPoint at = screenOf(400.0, 10.0, 2.0);
    for (int dy = -6; dy <= 6; ++dy)
        for (int dx = -6; dx <= 6; ++dx)
            if (image.rect().contains(at + QPoint(dx, dy)))
                red += reddish(image.pixelColor(at + QPoint(dx, dy)));
    EXPECT_GT(red, 0) << "the picture shows the model's colour";
    frame();
    EXPECT_EQ(view->forestPictureBakeCount, 1) << "baked once per revision";
    EXPECT_EQ(glError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ForestGl, MidSizedObjectsDrawTheReducedMesh)
{
    if (!instancedAvailable())
        GTEST_SKIP() << "the instanced forest program is not available in this context";
    ForestModelAsset& m = model->forestScene.models[0];
    m.reducedVertices = m.vertices;
    m.reducedIndices = m.indices;
    m.reducedBatches = m.batches;
    m.reductionDone = true;
    // Two objects 6 m apart: each stands about half as tall on screen as one alone.
    place(0.0f, 10.0f);
    place(6.0f, 10.0f);
    const QImage image = frame();
    test::saveArtefact(image, QStringLiteral("view3d_forest_reduced"));
    EXPECT_EQ(view->forestDrawCounts[0], 0u);
    EXPECT_EQ(view->forestDrawCounts[1], 2u) << "below the full-model threshold, above the picture one";
    EXPECT_TRUE(reddish(image.pixelColor(screenOf(6.0, 9.0, 2.0))));

    // Hybrid detail: objects near the centre are drawn full whatever their size.
    model->hybridLod = true;
    model->lodDistance = 1.0; // near: within one scene size of the centre
    frame();
    EXPECT_EQ(view->forestDrawCounts[0], 2u);
    EXPECT_EQ(glError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ForestGl, ModelsOfOneSourceShareTheirGpuEntryAndANewRevisionRebuildsIt)
{
    if (!instancedAvailable())
        GTEST_SKIP() << "the instanced forest program is not available in this context";
    // A second model from the same file: one mesh entry, one picture.
    model->forestScene.addModel(boxModel(QStringLiteral("/models/box.obj"), QColor(255, 0, 0)));
    place(0.0f, 10.0f).modelIndex = 0;
    place(400.0f, 10.0f).modelIndex = 1;
    frame();
    EXPECT_EQ(view->forestDrawCounts[2], 2u);
    EXPECT_EQ(view->forestMeshCache.size(), 1);
    EXPECT_EQ(view->forestPictureBakeCount, 1);

    // The picture: 512 x 512, covered where the box stands in both views.
    const ForestMeshEntry entry = view->forestMeshCache.value(QStringLiteral("/models/box.obj"));
    ASSERT_NE(entry.pictureTexture, 0u);
    view->makeCurrent();
    auto* gl = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_2_1>(view->context());
    ASSERT_NE(gl, nullptr);
    GLint w = 0, h = 0;
    gl->glBindTexture(GL_TEXTURE_2D, entry.pictureTexture);
    gl->glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    gl->glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
    std::vector<unsigned char> pixels(static_cast<std::size_t>(512 * 512 * 4));
    gl->glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    gl->glBindTexture(GL_TEXTURE_2D, 0);
    view->doneCurrent();
    EXPECT_EQ(w, 512);
    EXPECT_EQ(h, 512);
    auto alphaAt = [&](int x, int y) { return pixels[static_cast<std::size_t>((y * 512 + x) * 4 + 3)]; };
    EXPECT_GT(alphaAt(128, 256), 0) << "front view";
    EXPECT_GT(alphaAt(384, 256), 0) << "side view";

    // A new revision rebuilds the levels and the picture of the shared entry.
    const std::uint64_t revision = ++model->forestScene.models[0].revision;
    model->forestScene.models[1].revision = revision;
    model->forestScene.placements[0].x = 9.0f; // one object near enough to draw full
    model->forestScene.placements[1].x = 400.0f;
    frame();
    const ForestMeshEntry rebuilt = view->forestMeshCache.value(QStringLiteral("/models/box.obj"));
    EXPECT_EQ(rebuilt.fullRevision, revision);
    EXPECT_EQ(rebuilt.pictureRevision, revision);
    EXPECT_EQ(view->forestPictureBakeCount, 2);
    EXPECT_EQ(glError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ForestGl, TraceWritesOneLinePerFrame)
{
    if (!instancedAvailable())
        GTEST_SKIP() << "the instanced forest program is not available in this context";
    if (qEnvironmentVariableIsSet("TARVIK_FOREST_TRACE"))
        GTEST_SKIP() << "running inside the traced child";
    // The switch is read once per process: a child run of one forest case
    // with the variable set.
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TARVIK_FOREST_TRACE"), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=ForestGl.InstancedFullModelThenNoUploadWhileStill")});
    ASSERT_TRUE(child.waitForFinished(120000));
    EXPECT_EQ(child.exitCode(), 0);
    const QRegularExpression line(
        QStringLiteral("^forest: \\d+ full, \\d+ reduced, \\d+ pictures; sorting \\d+\\.\\d ms, drawing "
                       "\\d+\\.\\d ms( \\(moving\\))?$"));
    int lines = 0;
    for (const QString& text : QString::fromUtf8(child.readAllStandardError()).split(QLatin1Char('\n'))) {
        if (!text.startsWith(QLatin1String("forest:")))
            continue;
        EXPECT_TRUE(line.match(text).hasMatch()) << text.toStdString();
        ++lines;
    }
    EXPECT_GE(lines, 4) << "one line for each of the case's frames";
}

TEST_F(ForestGl, TexturedMaterialThroughBothPaths)
{
    ForestMaterial& material = model->forestScene.models[0].materials[0];
    material.diffuseColour = {1.0f, 1.0f, 1.0f, 1.0f};
    material.textureIsRawRgba = true;
    material.textureWidth = 2;
    material.textureHeight = 2;
    for (ForestVertex& v : model->forestScene.models[0].vertices)
        v.u = v.v = 0.5f; // inside the picture, away from its clamped border
    material.textureBytes = QByteArray("\x00\x00\xff\xff\x00\x00\xff\xff\x00\x00\xff\xff\x00\x00\xff\xff", 16);
    place(10.0f, 10.0f);
    const bool instanced = instancedAvailable();
    QImage image = frame();
    auto bluish = [](const QColor& c) { return c.blue() > 120 && c.red() < 40 && c.green() < 40; };
    if (instanced)
        EXPECT_TRUE(bluish(image.pixelColor(screenOf(10.0, 9.0, 2.0))))
            << image.pixelColor(screenOf(10.0, 9.0, 2.0)).name().toStdString();
    view->forestProgramFailed = true;
    image = frame();
    EXPECT_EQ(image.pixelColor(screenOf(10.0, 9.0, 2.0)), QColor(0, 0, 255)) << "texture modulates the list's colour";
    EXPECT_EQ(view->forestTextures.size(), 1) << "one texture per model and material";
    EXPECT_EQ(glError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ForestGl, DisplayListFallbackWhenTheProgramCannotRun)
{
    place(10.0f, 10.0f).opacity = 1.0f;
    view->forestProgramFailed = true; // as after a compile failure or in a context below 3.3
    QImage image = frame();
    test::saveArtefact(image, QStringLiteral("view3d_forest_display_lists"));
    EXPECT_GE(view->forestFallbackFrames, 1);
    EXPECT_EQ(view->forestDisplayListCompileCount, 1);
    EXPECT_EQ(image.pixelColor(screenOf(10.0, 9.0, 2.0)), QColor(255, 0, 0)) << "material colour, unlit";
    frame();
    EXPECT_EQ(view->forestDisplayListCompileCount, 1) << "the list is compiled once";

    // Opacity is baked into the list: each new value compiles one, and older
    // ones are evicted beyond the per-model bound.
    for (int k = 1; k <= 12; ++k) {
        model->realisticModelOpacity = 1.0 - 0.05 * k;
        frame();
    }
    EXPECT_EQ(view->forestDisplayListCompileCount, 13);
    EXPECT_EQ(view->forestDisplayLists.size(), kForestListsPerModel);
    // A new revision (the model was turned) replaces the lists of the old one.
    model->forestScene.models[0].revision = 2;
    frame();
    EXPECT_EQ(view->forestDisplayLists.size(), 1);

    // Wireframe: polygons as lines; a face's inside, off its diagonal, stays empty.
    model->realisticModelOpacity = 1.0;
    model->forestWireframe = true;
    image = frame();
    test::saveArtefact(image, QStringLiteral("view3d_forest_wireframe"));
    EXPECT_EQ(image.pixelColor(screenOf(10.6, 9.0, 1.0)), background);
    EXPECT_GT(countNear(image, QColor(255, 0, 0), 8), 100) << "the edges";
    EXPECT_EQ(glError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ForestGl, RendererDeclinesWithoutModelsOrPlacements)
{
    view->makeCurrent();
    const bool program = tarvikForestMeshProgram(*view);
    EXPECT_FALSE(view->drawForest(0, 0, 0, 10)) << "a model but no placements";
    model->forestScene.models.clear();
    place(1.0f, 1.0f);
    EXPECT_FALSE(view->drawForest(0, 0, 0, 10)) << "placements but no models";
    if (program) {
        model->forestScene.addModel(boxModel(QStringLiteral("/models/box.obj"), QColor(255, 0, 0)));
        EXPECT_TRUE(view->drawForest(0, 0, 0, 10));
    }
    view->forestProgramFailed = true;
    view->releaseForestGpuResources(); // a released view may try again
    EXPECT_FALSE(view->forestProgramFailed);
    view->forestProgramFailed = true;
    EXPECT_FALSE(view->drawForest(0, 0, 0, 10)) << "no program";
    view->doneCurrent();
    EXPECT_EQ(glError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ForestGl, BoxVisibilityTestOnlyBeyond512Placements)
{
    if (!instancedAvailable())
        GTEST_SKIP() << "the instanced forest program is not available in this context";
    std::int64_t asked = 0;
    view->treeBoxInView = [&](double, double, double, double, double) {
        ++asked;
        return true;
    };
    for (int i = 0; i < 512; ++i)
        place(static_cast<float>(i % 32) * 5.0f, static_cast<float>(i / 32) * 5.0f);
    frame();
    EXPECT_EQ(asked, 0);
    place(200.0f, 200.0f);
    frame();
    EXPECT_EQ(asked, 513);
    view->treeBoxInView = [&](double, double, double, double, double) { return false; };
    frame();
    EXPECT_EQ(view->forestDrawCounts[0] + view->forestDrawCounts[1] + view->forestDrawCounts[2], 0u)
        << "every box out of view";
    EXPECT_EQ(glError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ForestGl, BaseElevationFollowsTheLowestGroundAroundTheStem)
{
    addDtm(40, 40, 100.0f);
    for (int j = 0; j < 40; ++j)
        for (int i = 0; i < 40; ++i)
            model->dtm.values[static_cast<std::size_t>(j) * 40 + i] = 100.0f + 0.1f * i; // slope up to the east
    model->dtm.max_value = 103.9f;
    ForestPlacement& p = place(20.0f, 20.0f);
    p.z = 55.0f;
    model->forestScene.models[0].stemRadius = 0.5f;
    model->forestScene.models[0].sinkDepth = 0.1f;
    double z = 0.0;
    ASSERT_TRUE(view->forestObjectBaseElevation(0, z));
    double centre = 0.0;
    ASSERT_TRUE(model->groundElevationAt(20.0, 20.0, centre));
    // The lowest sample lies 0.5 m west of the stem (radius within 0.2..2 m),
    // less the sink depth and 0.12 m.
    double west = 0.0;
    ASSERT_TRUE(model->groundElevationAt(19.5, 20.0, west));
    EXPECT_LT(west, centre);
    EXPECT_NEAR(z, west - 0.1 - 0.12, 1e-3);
    model->forestFollowsGround = false;
    ASSERT_TRUE(view->forestObjectBaseElevation(0, z));
    EXPECT_EQ(z, 55.0) << "without terrain placement the placement's own z";
    EXPECT_FALSE(view->forestObjectBaseElevation(5, z));
}

} // namespace
} // namespace tarvik
