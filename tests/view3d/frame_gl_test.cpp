// Composed 3D frames with a real OpenGL context (Xvfb with Mesa's software
// renderer under CTest): the background themes, the camera framing what is
// shown, the screen overlay at its places over the background, stage timing,
// and a frame without bounds that raises no OpenGL error.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "gl_view.h"
#include "scene/display_colors.h"
#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "support/gui/modal_answerer.h"
#include "view3d/frame_composition.h"
#include "view3d/point_cloud_view.h"
#include "view3d/screen_overlay.h"

namespace tarvik {
namespace {

struct GlFrame : ::testing::Test {
    std::shared_ptr<QtSceneModel> model = std::make_shared<QtSceneModel>();
    std::unique_ptr<TarvikPointCloudView> view;

    void SetUp() override
    {
        if (const std::string skip = test::showGlView(model, view); !skip.empty())
            GTEST_SKIP() << skip;
    }

    // One fresh frame as the framebuffer holds it.
    QImage frame() { return view->grabFramebuffer(); }

    static void expectNear(const QImage& image, int x, int y, const QColor& expected, int tolerance,
                           const char* what)
    {
        const QColor c = image.pixelColor(x, y);
        EXPECT_NEAR(c.red(), expected.red(), tolerance) << what << " at " << x << "," << y;
        EXPECT_NEAR(c.green(), expected.green(), tolerance) << what << " at " << x << "," << y;
        EXPECT_NEAR(c.blue(), expected.blue(), tolerance) << what << " at " << x << "," << y;
    }

    GLenum glError() { return test::viewGlError(*view); }
};

TEST_F(GlFrame, BackgroundThemes)
{
    const int cx = 320;
    // Theme 0: the background colour alone.
    QImage image = frame();
    expectNear(image, cx, 240, QColor(14, 17, 19), 1, "dark solid");
    // Theme 3: the plain colour, whatever it is.
    model->backgroundTheme = 3;
    model->backgroundColor = QColor(200, 40, 60);
    image = frame();
    expectNear(image, cx, 240, QColor(200, 40, 60), 1, "custom solid");

    // Theme 4: the blue gradient from the top row to the bottom row.
    model->backgroundColor = QColor(14, 17, 19);
    model->backgroundTheme = 4;
    image = frame();
    expectNear(image, cx, 0, QColor(30, 78, 130), 3, "blue gradient top");
    expectNear(image, cx, image.height() - 1, QColor(185, 218, 238), 3, "blue gradient bottom");
    test::saveArtefact(image, QStringLiteral("view3d_blue_gradient"));

    // Theme 7 with a missing picture: the sunset gradient, retried each frame;
    // once the file exists the picture shows in the next frame.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("backdrop.png"));
    model->backgroundTheme = 7;
    model->backgroundImage = path;
    image = frame();
    expectNear(image, cx, 0, QColor(68, 58, 92), 3, "sunset fallback top");
    expectNear(image, cx, image.height() - 1, QColor(235, 166, 116), 3, "sunset fallback bottom");
    EXPECT_EQ(view->customBackgroundTexture, 0u);
    EXPECT_TRUE(view->customBackgroundPath.isEmpty());
    QImage picture(16, 16, QImage::Format_RGB32);
    picture.fill(QColor(0, 200, 0));
    for (int x = 0; x < 16; ++x)
        for (int y = 0; y < 8; ++y)
            picture.setPixelColor(x, y, QColor(220, 0, 220)); // top half magenta
    ASSERT_TRUE(picture.save(path));
    image = frame();
    EXPECT_NE(view->customBackgroundTexture, 0u);
    EXPECT_EQ(view->customBackgroundPath, path);
    expectNear(image, cx, 20, QColor(220, 0, 220), 2, "picture top");
    expectNear(image, cx, image.height() - 20, QColor(0, 200, 0), 2, "picture bottom");

    // Theme 8 with its built-in picture loaded shows a picture, not the clear colour.
    model->backgroundTheme = 8;
    ASSERT_NE(view->skySunsetTexture, 0u);
    image = frame();
    EXPECT_NE(image.pixelColor(cx, 240), QColor(14, 17, 19));
    EXPECT_EQ(glError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GlFrame, EmptySceneDrawsBackgroundAndAxisOnly)
{
    view->setViewDirection(0.0f, 0.0f); // from above: the X arm points right
    const QImage image = frame();
    test::saveArtefact(image, QStringLiteral("view3d_empty_scene_axis"));
    EXPECT_FALSE(view->matricesValid);
    EXPECT_EQ(glError(), static_cast<GLenum>(GL_NO_ERROR));

    const int h = image.height();
    for (int x = 62; x <= 74; x += 4) // right of the "Z" drawn at the origin
        expectNear(image, x, h - 62, QColor(255, 85, 85), 0, "X arm of the axis");
    expectNear(image, 48, h - 62 - 14, QColor(90, 235, 120), 0, "Y arm of the axis");
    // No scale bar without bounds: its place keeps the background.
    const int x0 = static_cast<int>(640 * 0.04);
    const int y0 = static_cast<int>(480 * 0.92);
    for (int x = x0; x < x0 + 45; x += 5)
        expectNear(image, x, y0, QColor(14, 17, 19), 1, "no scale bar");

    // Switched off, the axis is gone too.
    model->showOrientationAxis = false;
    const QImage bare = frame();
    expectNear(bare, 62, h - 62, QColor(14, 17, 19), 1, "no axis");
}

TEST_F(GlFrame, BoundsFrameTheCameraAndTheOverlayDrawsOverTheBackground)
{
    // Two sources, one switched off: the frame stays where it was.
    auto addPoint = [this](double x, double y, double z, std::uint32_t source) {
        Point p;
        p.x = static_cast<float>(x);
        p.y = static_cast<float>(y);
        p.z = static_cast<float>(z);
        p.source_index = source;
        model->points.push_back(p);
    };
    addPoint(0, 0, 100, 0);
    addPoint(40, 30, 104, 0);
    addPoint(200, 120, 130, 1);
    model->source_paths = {"/data/a.las", "/data/b.las"};
    model->point_total = 3;
    model->update_extent();
    model->backgroundTheme = 4;
    view->update();
    ASSERT_TRUE(test::processEventsUntil([&] { return view->matricesValid; }, 5000));
    const Vec3 centre = view->dataCentre;
    const double scale = view->dataScale;
    EXPECT_EQ(centre, (Vec3{100, 60, 115}));
    EXPECT_EQ(scale, 200.0);

    model->set_source_enabled(1, false);
    ++model->displayRevision;
    const QImage image = frame();
    EXPECT_EQ(view->dataCentre, centre);
    EXPECT_EQ(view->dataScale, scale);
    EXPECT_TRUE(view->displayedBounds.valid);
    EXPECT_EQ(view->displayedBounds.max[0], 40.0);

    // The scale bar in ink over the gradient, where its rules put it.
    SceneBounds bounds;
    bounds.add(0, 0, 100);
    bounds.add(200, 120, 130);
    const ScaleBarGeometry bar = scaleBarGeometry(bounds, 640, 480, view->camera.zoom, model->scaleBarAnchor);
    expectNear(image, bar.x0 + bar.length / 2, bar.y0, QColor(245, 245, 245), 1, "scale bar over the gradient");
    const int below = bar.y0 + 4;
    const double f = (480.0 - (below + 0.5)) / 480.0; // share of the top colour
    expectNear(image, bar.x0 + bar.length / 2, below,
               QColor(static_cast<int>(185 + (30 - 185) * f + 0.5), static_cast<int>(218 + (78 - 218) * f + 0.5),
                      static_cast<int>(238 + (130 - 238) * f + 0.5)),
               3, "gradient under the bar");
    test::saveArtefact(image, QStringLiteral("view3d_framed_scene_overlay"));

    // The colour bar of the elevations and a picked point's marker, both where
    // their rules put them with this frame's matrices.
    model->showColorBar = true;
    view->measureMode = 4;
    view->measurePoints = {{40.0, 30.0, 104.0}};
    const QImage marked = frame();
    const int left = static_cast<int>(640 * model->colorBarAnchor.x());
    const int top = static_cast<int>(480 * model->colorBarAnchor.y());
    const int barHeight = colourBarHeight(480);
    expectNear(marked, left + 8, top + (barHeight * 32) / 64, tarvikRampColor(1.0 - 32.5 / 64.0, 14, false), 1,
               "colour bar band");
    ScreenOverlayInputs in;
    in.width = 640;
    in.height = 480;
    in.dataCentre = view->dataCentre;
    in.dataScale = view->dataScale;
    in.modelView = view->lastModelView;
    in.projection = view->lastProjection;
    const std::optional<QPointF> at = projectOverlayPointStrict(in, view->measurePoints[0]);
    ASSERT_TRUE(at.has_value());
    expectNear(marked, static_cast<int>(at->x()), static_cast<int>(at->y()), QColor(255, 225, 80), 1,
               "marker of the picked point");
    test::saveArtefact(marked, QStringLiteral("view3d_colour_bar_and_marker"));

    // Stage times of this profiled frame: every slot of a frame with bounds.
    ASSERT_TRUE(frameProfilingEnabled());
    for (double ms : view->frameStageMs)
        EXPECT_GE(ms, 0.0);
    EXPECT_GT(view->frameStageMs[0] + view->frameStageMs[1] + view->frameStageMs[2] + view->frameStageMs[3] +
                  view->frameStageMs[4] + view->frameStageMs[5],
              0.0);
    EXPECT_EQ(glError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GlFrame, TreeListAloneFramesTheCrowns)
{
    model->virtualForestVisible = true;
    TarvikTreeAttribute a;
    a.x = 10.0f;
    a.y = 20.0f;
    a.HMAX = 15.0f;
    a.CRAD = 2.0f;
    TarvikTreeAttribute b = a;
    b.x = 30.0f;
    b.y = 40.0f;
    b.HMAX = 25.0f;
    model->trees = {a, b};
    view->update();
    ASSERT_TRUE(test::processEventsUntil([&] { return view->matricesValid; }, 5000));
    EXPECT_NEAR(view->dataCentre[0], 20.0, 1e-9);
    EXPECT_NEAR(view->dataCentre[1], 30.0, 1e-9);
    EXPECT_NEAR(view->dataCentre[2], 12.5, 1e-9);
    EXPECT_NEAR(view->dataScale, 25.0, 1e-9);
}

} // namespace
} // namespace tarvik
