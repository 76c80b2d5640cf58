// The main window's view refresh with the real 3D view (Xvfb with Mesa's
// software renderer under CTest; skips without an OpenGL context): classes
// and heights that a tool changes in place reach the uploaded point buffer.

#include <gtest/gtest.h>

#include <QApplication>
#include <QOpenGLBuffer>
#include <QTest>

#include <vector>

#include "lod/point_vertex_fill.h"
#include "scene/display_colors.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// The vertices the view last uploaded, read back from its buffer.
std::vector<PointVertex> uploadedVertices(TarvikPointCloudView& view)
{
    std::vector<PointVertex> vertices;
    view.makeCurrent();
    if (view.pointBuffer.isCreated() && view.pointBuffer.bind()) {
        const int bytes = view.pointBuffer.size();
        vertices.resize(static_cast<std::size_t>(bytes) / sizeof(PointVertex));
        if (!view.pointBuffer.read(0, vertices.data(), bytes))
            vertices.clear();
        view.pointBuffer.release();
    }
    view.doneCurrent();
    return vertices;
}

// Waits for a frame drawn after this call.
bool nextFrame(TarvikPointCloudView& view)
{
    const std::int64_t before = view.framesDrawn;
    view.update();
    return test::processEventsUntil([&] { return view.framesDrawn > before; }, 5000);
}

struct RefreshGl : ::testing::Test {
    std::unique_ptr<TarvikMainWindow> window;
    TarvikPointCloudView* view = nullptr;

    void SetUp() override
    {
        if (!tarvikOpenGLAvailable())
            GTEST_SKIP() << "no OpenGL context on platform " << QApplication::platformName().toStdString()
                         << " (run under xvfb-run with Mesa)";
        window = std::make_unique<TarvikMainWindow>();
        window->resize(1400, 900);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 5000));
        view = window->cloudView;
        ASSERT_NE(view, nullptr);
        view->budgetSettings.adaptive = false;
        QtSceneModel& scene = *window->sceneModel;
        for (int i = 0; i < 20; ++i)
            for (int j = 0; j < 20; ++j) {
                Point p;
                p.x = static_cast<float>(i);
                p.y = static_cast<float>(j);
                p.z = 10.0f;
                p.classification = 2;
                scene.points.push_back(p);
            }
        scene.point_total = scene.points.size();
        scene.update_extent();
        scene.pointCloudVisible = true;
        window->show3DView(false);
        window->refreshViews(4);
        view->resetCamera();
        ASSERT_TRUE(nextFrame(*view));
        ASSERT_TRUE(view->pointBufferReady);
    }
};

TEST_F(RefreshGl, ClassesChangedInPlaceReachTheUploadedPoints)
{
    QtSceneModel& scene = *window->sceneModel;
    scene.colorMode = 3; // classification
    window->refreshViews(1);
    ASSERT_TRUE(nextFrame(*view));
    Point noise;
    noise.classification = 7;
    const QColor noiseColour = tarvikColorByMode(noise, 3, 0.0, 1.0, 0, false);
    const auto noiseVertices = [&] {
        int n = 0;
        for (const PointVertex& v : uploadedVertices(*view))
            n += v.red == noiseColour.red() && v.green == noiseColour.green() && v.blue == noiseColour.blue() ? 1 : 0;
        return n;
    };
    ASSERT_EQ(uploadedVertices(*view).size(), scene.points.size());
    EXPECT_EQ(noiseVertices(), 0);

    // Noise removal marks every point class 7 and asks for the point-data level.
    for (Point& p : scene.points)
        p.classification = 7;
    window->refreshViews(2);
    ASSERT_TRUE(nextFrame(*view));
    EXPECT_EQ(noiseVertices(), static_cast<int>(scene.points.size()));
}

TEST_F(RefreshGl, HeightsChangedInPlaceRebuildTheOrdersAndTheBuffer)
{
    QtSceneModel& scene = *window->sceneModel;
    const std::int64_t builds = view->orderBuildCount;
    const std::vector<PointVertex> before = uploadedVertices(*view);
    ASSERT_EQ(before.size(), scene.points.size());

    // A second height normalisation writes other heights into the same points.
    for (std::size_t i = 0; i < scene.points.size(); ++i)
        scene.points[i].z = static_cast<float>(i % 7);
    window->refreshViews(3);
    ASSERT_TRUE(nextFrame(*view));
    EXPECT_GT(view->orderBuildCount, builds);
    const std::vector<PointVertex> after = uploadedVertices(*view);
    ASSERT_EQ(after.size(), scene.points.size());
    // The vertices follow the new heights, one unit of height per unit of z.
    for (std::size_t i = 1; i < after.size(); ++i)
        ASSERT_NEAR(after[i].z - after[0].z, scene.points[i].z - scene.points[0].z, 1e-4) << i;
}

} // namespace
} // namespace tarvik
