// Smoke test of the streamed display with the real 3D view: the four sample
// tiles open as a streamed collection, the 3D view asks for its points, the
// background read hands over its prebuilt level of detail and the view draws
// them. Needs OpenGL (Xvfb with Mesa); skips where no context can be made.
// The screenshot of the window is kept as an artefact.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QTest>

#include <filesystem>

#include "catalog/process_cancel.h"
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

TEST(StreamedDisplaySmoke, TheThreeDViewDrawsTheStreamedTiles) {
    if (!tarvikOpenGLAvailable())
        GTEST_SKIP() << "no OpenGL context on platform " << QApplication::platformName().toStdString()
                     << " (run under xvfb-run with Mesa)";
    test::TempDir dir;
    QStringList paths;
    for (int i = 1; i <= 4; ++i) {
        const fs::path tile = test::shared_data_file("bcts/bcts_" + std::to_string(i) + ".laz");
        if (tile.empty())
            GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
        fs::copy_file(tile, dir.path() / tile.filename());
        paths << QString::fromStdString((dir.path() / tile.filename()).string());
    }
    set_process_cancel_requested(false); // raised by windows of earlier tests

    TarvikMainWindow window;
    QStringList log;
    window.logListener = [&](const QString& line) { log.append(line); };
    window.resize(1400, 900);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 5000));
    ASSERT_NE(window.cloudView, nullptr);

    ASSERT_TRUE(tarvikOpenPointCloudPaths(window, paths, QStringLiteral("bcts"), true));
    const QtSceneModel& scene = *window.sceneModel;
    ASSERT_TRUE(scene.streaming);
    window.show3DView(false);
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return !log.filter(QStringLiteral("Adaptive display ready (3D)")).isEmpty(); }, 120000));
    EXPECT_GT(scene.points.size(), 200'000u);
    EXPECT_LE(scene.points.size(), 2'500'000u);
    const std::int64_t before = window.cloudView->framesDrawn;
    window.cloudView->update();
    ASSERT_TRUE(test::processEventsUntil([&] { return window.cloudView->framesDrawn > before; }, 20000));
    // The level of detail built with the read was taken over, not rebuilt empty.
    EXPECT_FALSE(window.cloudView->pendingLod);
    EXPECT_TRUE(window.cloudView->matricesValid);
    EXPECT_GT(window.cloudView->uploadCount, 0);
    const QImage shown = window.grab().toImage();
    ASSERT_FALSE(shown.isNull());
    EXPECT_FALSE(test::saveArtefact(shown, QStringLiteral("streamed_collection_3d")).isEmpty());
}

} // namespace
} // namespace tarvik
