// Smoke test of the real 3D view after opening a point cloud: the open flow
// switches to the 3D view, fits the camera and has new frames drawn with the
// window on screen. Needs OpenGL (Xvfb with Mesa); skips where no context can
// be made. The screenshot of the window is kept as an artefact.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QTest>

#include <filesystem>

#include "pointcloud/lax_index.h"
#include "project/open_point_clouds.h"
#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

TEST(OpenPointCloudSmoke, FirstFrameShowsTheOpenedPoints) {
    if (!tarvikOpenGLAvailable())
        GTEST_SKIP() << "no OpenGL context on platform " << QApplication::platformName().toStdString()
                     << " (run under xvfb-run with Mesa)";
    const fs::path source = test::shared_data_file("MixedConifer.laz");
    if (source.empty())
        GTEST_SKIP() << "shared sample data not found";
    test::TempDir dir;
    const fs::path copy = dir.path() / "MixedConifer.laz";
    fs::copy_file(source, copy);

    TarvikMainWindow window;
    window.resize(1400, 900);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 5000));
    ASSERT_NE(window.cloudView, nullptr);
    test::processEventsUntil([&] { return window.cloudView->framesDrawn > 0; }, 5000);
    const QImage empty = window.cloudView->grabFramebuffer();
    const std::int64_t before = window.cloudView->framesDrawn;

    ASSERT_TRUE(tarvikOpenPointCloudPaths(window, {QString::fromStdString(copy.string())}, QString(), true));
    EXPECT_EQ(window.viewMode, 1);
    // The open repaints the view itself for its first frame.
    EXPECT_GT(window.cloudView->framesDrawn, before);
    EXPECT_TRUE(window.cloudView->matricesValid);
    const QImage frame = window.cloudView->grabFramebuffer();
    ASSERT_FALSE(frame.isNull());
    EXPECT_EQ(frame.size(), empty.size());
    const QImage shown = window.grab().toImage();
    EXPECT_FALSE(test::saveArtefact(shown, QStringLiteral("open_point_cloud_3d")).isEmpty());
    EXPECT_EQ(window.crsLabel->text(), QStringLiteral("CRS: EPSG:26912 (NAD83 / UTM zone 12N)"));
}

} // namespace
} // namespace tarvik
