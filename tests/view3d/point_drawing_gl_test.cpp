// The point stage with a real OpenGL context (Xvfb with Mesa's software
// renderer under CTest): points at their projected pixels in their colours,
// square and round sprites, the eye-dome path and its skip rule, the upload
// counters (palette, replaced points, hidden sources, prebuilt orders) and
// the fallbacks after an eye-dome program or vertex-buffer failure.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QTest>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include "gl_view.h"
#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "view3d/point_cloud_view.h"
#include "view3d/point_draw_chunks.h"

namespace tarvik {
namespace {

QStringList g_warnings;
void collectWarnings(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtWarningMsg)
        g_warnings << text;
}

Point colouredPoint(float x, float y, float z, int r, int g, int b, std::uint32_t source = 0)
{
    Point p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.red = static_cast<std::uint8_t>(r);
    p.green = static_cast<std::uint8_t>(g);
    p.blue = static_cast<std::uint8_t>(b);
    p.has_rgb = 1;
    p.source_index = source;
    return p;
}

struct PointGl : ::testing::Test {
    std::shared_ptr<QtSceneModel> model = std::make_shared<QtSceneModel>();
    std::unique_ptr<TarvikPointCloudView> view;

    void SetUp() override
    {
        model->colorMode = 0;
        model->pointSize = 10.0;
        model->pointShape = 0;
        model->showOrientationAxis = false;
        model->showScaleBar = false;
        model->showOverlayText = false;
        model->points = {colouredPoint(0, 0, 0, 255, 0, 0), colouredPoint(40, 0, 0, 0, 255, 0),
                         colouredPoint(0, 30, 4, 0, 0, 255), colouredPoint(40, 30, 2, 255, 255, 0)};
        model->update_extent();
        if (const std::string skip = test::showGlView(model, view); !skip.empty())
            GTEST_SKIP() << skip;
        view->budgetSettings.adaptive = false; // software frame times must not drive the budget
    }

    QImage frame() { return view->grabFramebuffer(); }

    // Pixel (from the top left) of a point by the last frame's matrices.
    QPoint projected(const Point& p) const
    {
        const double n[4] = {(p.x - view->dataCentre[0]) / view->dataScale,
                             (p.y - view->dataCentre[1]) / view->dataScale,
                             (p.z - view->dataCentre[2]) / view->dataScale, 1.0};
        double eye[4] = {0, 0, 0, 0};
        double clip[4] = {0, 0, 0, 0};
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                eye[r] += view->lastModelView[c * 4 + r] * n[c];
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                clip[r] += view->lastProjection[c * 4 + r] * eye[c];
        const auto& vp = view->lastViewport;
        const double x = vp[0] + (clip[0] / clip[3] + 1.0) * 0.5 * vp[2];
        const double y = vp[1] + (clip[1] / clip[3] + 1.0) * 0.5 * vp[3];
        return QPoint(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(vp[3] - y)));
    }

    // Pixels within a box of half-width `half` around `at` that are near `colour`.
    static int countNear(const QImage& image, QPoint at, int half, const QColor& colour, int tolerance = 30)
    {
        int n = 0;
        for (int y = at.y() - half; y <= at.y() + half; ++y)
            for (int x = at.x() - half; x <= at.x() + half; ++x) {
                if (!image.rect().contains(x, y))
                    continue;
                const QColor c = image.pixelColor(x, y);
                if (std::abs(c.red() - colour.red()) <= tolerance && std::abs(c.green() - colour.green()) <= tolerance &&
                    std::abs(c.blue() - colour.blue()) <= tolerance)
                    ++n;
            }
        return n;
    }

    void expectPointsAtTheirPixels(const QImage& image, const char* what)
    {
        const QColor colours[] = {QColor(255, 0, 0), QColor(0, 255, 0), QColor(0, 0, 255)};
        for (int i = 0; i < 3; ++i) {
            const QPoint at = projected(model->points[static_cast<std::size_t>(i)]);
            EXPECT_GE(countNear(image, at, 3, colours[i]), 9) << what << ": point " << i << " at " << at.x() << ","
                                                               << at.y();
        }
    }
};

TEST_F(PointGl, ThreeColouredPointsAppearAtTheirProjectedPixels)
{
    const QImage image = frame();
    test::saveArtefact(image, QStringLiteral("view3d_points_three_colours"));
    EXPECT_TRUE(view->pointBufferReady);
    EXPECT_FALSE(view->pointBufferFailed);
    EXPECT_EQ(view->lastDrawnPointCount, 4);
    expectPointsAtTheirPixels(image, "shader path");
    // Far from every point the background stays.
    EXPECT_EQ(countNear(image, QPoint(5, 5), 2, QColor(255, 0, 0)), 0);
}

TEST_F(PointGl, SquareAndRoundSprites)
{
    model->points = {colouredPoint(0, 0, 0, 255, 255, 255), colouredPoint(100, 100, 0, 0, 0, 0)};
    model->update_extent();
    view->markPointsDirty();
    model->pointShape = 0;
    QImage image = frame();
    const QPoint at = projected(model->points[0]);
    const int square = countNear(image, at, 7, QColor(255, 255, 255));
    EXPECT_GE(square, 90);
    EXPECT_LE(square, 121);
    model->pointShape = 1;
    image = frame();
    const int disc = countNear(image, at, 7, QColor(255, 255, 255));
    EXPECT_LT(disc, square);
    EXPECT_GE(disc, 50);
    // No lit pixel in the corners of the square the disc is inscribed in.
    int corners = 0;
    for (int dx : {-5, 4})
        for (int dy : {-5, 4})
            corners += countNear(image, at + QPoint(dx, dy), 0, QColor(255, 255, 255));
    EXPECT_EQ(corners, 0);
}

TEST_F(PointGl, EyeDomePathAndItsSkipRule)
{
    model->edlEnabled = true;
    model->edlStrength = 0.0;
    model->edlRadius = 10.0;
    QImage image = frame();
    EXPECT_EQ(view->edlPassCount, 1);
    EXPECT_EQ(view->edlSkippedCount, 0);
    ASSERT_NE(view->edlPostProgram, nullptr) << "eye-dome programs did not build";
    test::saveArtefact(image, QStringLiteral("view3d_points_edl"));
    // Eye-dome shading darkens a lone point towards its rim (the background
    // around it is far away) but keeps its hue.
    const int channels[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int i = 0; i < 3; ++i) {
        const QPoint at = projected(model->points[static_cast<std::size_t>(i)]);
        int hue = 0;
        for (int y = at.y() - 5; y <= at.y() + 5; ++y)
            for (int x = at.x() - 5; x <= at.x() + 5; ++x) {
                const QColor c = image.pixelColor(x, y);
                const int v[3] = {c.red(), c.green(), c.blue()};
                bool ok = true;
                for (int k = 0; k < 3; ++k)
                    ok = ok && (channels[i][k] ? v[k] >= 40 : v[k] <= 15);
                hue += ok ? 1 : 0;
            }
        EXPECT_GE(hue, 60) << "eye-dome point " << i;
    }
    {
        view->makeCurrent();
        QOpenGLFunctions* f = view->context()->functions();
        const GLuint id = view->edlPostProgram->programId();
        GLfloat strength = 0.0f;
        GLfloat radius = 0.0f;
        f->glGetUniformfv(id, f->glGetUniformLocation(id, "strength"), &strength);
        f->glGetUniformfv(id, f->glGetUniformLocation(id, "radiusPx"), &radius);
        view->doneCurrent();
        EXPECT_FLOAT_EQ(strength, 0.1f);
        EXPECT_FLOAT_EQ(radius, 4.0f);
    }

    // Orbit camera very close: skipped, one count a frame, points still drawn.
    view->camera.zoom = 0.05f;
    for (int k = 1; k <= 2; ++k) {
        frame();
        EXPECT_EQ(view->edlSkippedCount, k);
        EXPECT_EQ(view->edlPassCount, 1);
        EXPECT_EQ(view->lastDrawnPointCount, 4);
    }
    // Walk mode tries eye-dome lighting at any distance.
    view->walkMode = true;
    frame();
    EXPECT_EQ(view->edlPassCount, 2);
    EXPECT_EQ(view->edlSkippedCount, 2);
}

TEST_F(PointGl, UploadCountersFollowWhatChanged)
{
    frame();
    const std::int64_t uploads = view->uploadCallCount;
    const std::int64_t builds = view->orderBuildCount;
    EXPECT_EQ(uploads, 1);
    EXPECT_EQ(builds, 1);
    frame(); // nothing changed
    EXPECT_EQ(view->uploadCallCount, uploads);

    model->paletteIndex = 3;
    frame();
    EXPECT_EQ(view->uploadCallCount, uploads + 1);
    EXPECT_EQ(view->orderBuildCount, builds);

    std::vector<Point> replacement = model->points;
    replacement.push_back(colouredPoint(20, 15, 1, 10, 20, 30));
    model->points = std::move(replacement);
    frame();
    EXPECT_EQ(view->uploadCallCount, uploads + 2);
    EXPECT_EQ(view->orderBuildCount, builds + 1);
    EXPECT_EQ(view->pointOrder.order.size(), 5u);
    EXPECT_TRUE(view->progressiveBufferValid);

    // Two sources, one hidden: the upload draws through the visible subset.
    model->source_paths = {"a.laz", "b.laz"};
    model->points[1].source_index = 1;
    model->points[3].source_index = 1;
    model->source_enabled = {true, false};
    ++model->displayRevision;
    QImage image = frame();
    EXPECT_TRUE(view->usingVisibleSubset);
    EXPECT_EQ(view->visibleIndices, (std::vector<std::uint32_t>{0, 2, 4}));
    EXPECT_EQ(countNear(image, projected(model->points[1]), 3, QColor(0, 255, 0)), 0);
    EXPECT_GE(countNear(image, projected(model->points[0]), 3, QColor(255, 0, 0)), 9);
    model->source_enabled = {true, true};
    ++model->displayRevision;
    frame();
    EXPECT_FALSE(view->usingVisibleSubset);
    EXPECT_TRUE(view->visibleIndices.empty());
}

TEST_F(PointGl, PrebuiltOrdersAreTakenOnlyForTheirOwnPoints)
{
    frame();
    const std::int64_t builds = view->orderBuildCount;
    // Built for another array: ignored, the orders are rebuilt in place.
    const std::vector<Point> other = model->points;
    auto foreign = std::make_shared<PrebuiltPointLod>();
    foreign->build(other);
    view->setPendingLod(foreign);
    view->markPointsDirty();
    frame();
    EXPECT_EQ(view->orderBuildCount, builds + 1);
    EXPECT_EQ(view->pendingLod, nullptr);
    EXPECT_EQ(foreign->order.order.size(), other.size()); // not moved from

    auto own = std::make_shared<PrebuiltPointLod>();
    own->build(model->points);
    own->order.order = {3, 2, 1, 0}; // recognisably the handed-over order
    view->setPendingLod(own);
    view->markPointsDirty();
    frame();
    EXPECT_EQ(view->pointOrder.order, (std::vector<LodPointIndex>{3, 2, 1, 0}));
    EXPECT_EQ(view->pendingLod, nullptr);
}

TEST_F(PointGl, EyeDomeProgramFailureWarnsOnceAndTheShaderPathDraws)
{
    g_warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
    view->forceEdlShaderFailure = true;
    model->edlEnabled = true;
    QImage image = frame();
    frame();
    image = frame();
    qInstallMessageHandler(previous);
    int failures = 0;
    for (const QString& w : g_warnings)
        if (w.startsWith(QStringLiteral("EDL shader setup failed: point=")) && w.contains(QStringLiteral(" | post=")))
            ++failures;
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(view->edlFailed);
    EXPECT_EQ(view->edlPassCount, 3);
    expectPointsAtTheirPixels(image, "after eye-dome failure");
}

TEST_F(PointGl, VertexBufferFailureDrawsThroughTheFixedPath)
{
    view->forcePointBufferFailure = true;
    view->invalidatePointBuffer();
    const QImage image = frame();
    EXPECT_TRUE(view->pointBufferFailed);
    expectPointsAtTheirPixels(image, "fixed path");
}

// While a clip is previewed only the points inside its ring appear, through
// the fixed path, even with eye-dome lighting on.
TEST_F(PointGl, ClipPreviewShowsOnlyThePointsInsideItsRing)
{
    model->edlEnabled = true;
    model->clipPreviewActive = true;
    model->clipPreviewRing = {QPointF(-5, -5), QPointF(45, -5), QPointF(45, 5), QPointF(-5, 5)}; // the y = 0 row
    const std::int64_t edlBefore = view->edlPassCount;
    const QImage image = frame();
    const QPoint red = projected(model->points[0]);
    const QPoint green = projected(model->points[1]);
    const QPoint blue = projected(model->points[2]);
    EXPECT_GE(countNear(image, red, 3, QColor(255, 0, 0)), 9);
    EXPECT_GE(countNear(image, green, 3, QColor(0, 255, 0)), 9);
    EXPECT_EQ(countNear(image, blue, 3, QColor(0, 0, 255)), 0) << "outside the ring";
    EXPECT_GT(view->edlPassCount, edlBefore) << "the eye-dome path was asked and stepped aside";

    // An empty ring hides nothing.
    model->clipPreviewRing.clear();
    view->update();
    expectPointsAtTheirPixels(frame(), "empty ring");
}

// On a renderer that draws on the processor the points go in chunks, with a
// wait between them; the image is the one of a single call on every path.
// Three points of different colours share each position, so only the first
// drawn shows there: an order the chunks changed would change the image.
TEST_F(PointGl, ChunkedDrawsGiveTheImageOfOneCallOnEveryPath)
{
    EXPECT_EQ(view->pointDrawChunk, tarvikPointDrawChunk(view->rendererName)) << view->rendererName.toStdString();
    if (tarvikIsSoftwareRenderer(view->rendererName))
        EXPECT_GT(view->pointDrawChunk, 0u);

    model->points.clear();
    for (int k = 0; k < 24; ++k)
        for (int c = 0; c < 3; ++c)
            model->points.push_back(colouredPoint(static_cast<float>(7 * (k % 6)), static_cast<float>(9 * (k / 6)),
                                                  static_cast<float>(k % 3), c == 0 ? 255 : 0, c == 1 ? 255 : 0,
                                                  c == 2 ? 255 : 0, static_cast<std::uint32_t>(k % 2)));
    model->update_extent();
    view->markPointsDirty();

    struct Path {
        const char* name;
        std::function<void()> choose;
        std::int64_t drawn; // points of the frame
    };
    const Path paths[] = {
        {"standard program, whole buffer", [] {}, 72},
        {"standard program, visible subset",
         [&] {
             model->source_paths = {"a.laz", "b.laz"};
             model->source_enabled = {true, false};
             ++model->displayRevision;
         },
         36},
        {"eye-dome lighting, visible subset", [&] { model->edlEnabled = true; }, 36},
        {"fixed path",
         [&] {
             model->edlEnabled = false;
             model->source_enabled = {true, true};
             ++model->displayRevision;
             view->forcePointBufferFailure = true;
             view->invalidatePointBuffer();
         },
         72},
    };
    constexpr std::uint64_t kChunk = 5;
    for (const Path& path : paths) {
        path.choose();
        view->pointDrawChunk = 0;
        view->update();
        const QImage whole = frame();
        EXPECT_EQ(view->lastPointDrawCalls, 1) << path.name;
        view->pointDrawChunk = kChunk;
        view->update();
        const QImage chunked = frame();
        EXPECT_EQ(view->lastPointDrawCalls, (path.drawn + kChunk - 1) / kChunk) << path.name;
        EXPECT_TRUE(chunked == whole) << path.name;
        // The first colour drawn at a position is the one shown there (eye-dome
        // lighting darkens it, so by hue).
        const auto hue = [&](int channel) {
            const QPoint at = projected(model->points[0]);
            int n = 0;
            for (int y = at.y() - 2; y <= at.y() + 2; ++y)
                for (int x = at.x() - 2; x <= at.x() + 2; ++x) {
                    const QColor c = whole.pixelColor(x, y);
                    const int v[3] = {c.red(), c.green(), c.blue()};
                    n += v[channel] >= 40 && v[(channel + 1) % 3] <= 15 && v[(channel + 2) % 3] <= 15 ? 1 : 0;
                }
            return n;
        };
        EXPECT_GE(hue(0), 9) << path.name;
        EXPECT_EQ(hue(2), 0) << path.name;
    }
    EXPECT_TRUE(view->pointBufferFailed);
}

// The progressive buffer, sent one block at a time, holds the vertices of the
// point buffer in the block-sorted progressive order, past the first block too.
TEST_F(PointGl, ProgressiveBufferHoldsTheVerticesInProgressiveOrderAcrossBlocks)
{
    const std::uint64_t n = kVertexOrderBlock + 1000;
    model->points.clear();
    model->points.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i)
        model->points.push_back(colouredPoint(static_cast<float>(i % 701), static_cast<float>(i / 701),
                                              static_cast<float>(i % 13), static_cast<int>(i % 256),
                                              static_cast<int>((i / 256) % 256), static_cast<int>(i % 7) * 30));
    model->update_extent();
    view->markPointsDirty();
    frame();
    ASSERT_TRUE(view->progressiveBufferValid);
    ASSERT_EQ(view->progressiveCount, static_cast<std::int64_t>(n));

    const auto readBack = [&](QOpenGLBuffer& buffer) {
        std::vector<PointVertex> vertices(n);
        view->makeCurrent();
        EXPECT_TRUE(buffer.bind());
        EXPECT_TRUE(buffer.read(0, vertices.data(), static_cast<int>(n * sizeof(PointVertex))));
        buffer.release();
        view->doneCurrent();
        return vertices;
    };
    const std::vector<PointVertex> plain = readBack(view->pointBuffer);
    const std::vector<PointVertex> progressive = readBack(view->progressiveBuffer);
    const std::vector<LodPointIndex> order = blockSortVertexOrder(view->pointOrder.order);
    ASSERT_EQ(order.size(), n);
    std::uint64_t same = 0;
    for (std::uint64_t i = 0; i < n; ++i)
        same += std::memcmp(&progressive[i], &plain[order[i]], sizeof(PointVertex)) == 0 ? 1 : 0;
    EXPECT_EQ(same, n);
    // The vertices differ from each other, so the comparison can tell them apart.
    EXPECT_NE(std::memcmp(&plain[0], &plain[1], sizeof(PointVertex)), 0);
}

TEST_F(PointGl, RealForestCloudFromTheDefaultCamera)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "MixedConifer.laz");
    PointCloudLoadTransform transform;
    transform.shift_x = -481260.0;
    transform.shift_y = -3812921.0;
    std::string error;
    ASSERT_TRUE(model->load(path, 10'000'000, transform, error)) << error;
    model->colorMode = 1;
    model->pointSize = 2.0;
    model->pointShape = 1;
    model->backgroundTheme = 1; // sky
    view->markPointsDirty();
    view->resetCamera();
    frame();
    const QImage image = frame();
    test::saveArtefact(image, QStringLiteral("view3d_mixed_conifer"));
    EXPECT_EQ(view->lastDrawnPointCount, 37'657);
    EXPECT_TRUE(view->progressiveBufferValid);
    EXPECT_EQ(view->progressiveCount, 37'657);
    // Data pixels differ from the sky: sample the middle third.
    const QImage empty = [&] {
        model->pointCloudVisible = false;
        QImage i = frame();
        model->pointCloudVisible = true;
        return i;
    }();
    int changed = 0;
    int total = 0;
    for (int y = image.height() / 3; y < 2 * image.height() / 3; y += 2)
        for (int x = image.width() / 3; x < 2 * image.width() / 3; x += 2) {
            ++total;
            if (image.pixel(x, y) != empty.pixel(x, y))
                ++changed;
        }
    EXPECT_GT(changed, total / 5) << changed << " of " << total;
}

} // namespace
} // namespace tarvik
