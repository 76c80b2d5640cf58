// The clip layer, Quick Clip and camera groups of the UI regression run on
// the two 12-point fixture sources they are made for, opened resident in a
// real main window: the lines each group records, in order, and the camera
// and resident points they leave.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <filesystem>
#include <memory>
#include <string>

#include "pointcloud/load_transform.h"
#include "scene/scene_model.h"
#include "selfcheck/ui_regression_camera_groups.h"
#include "selfcheck/ui_regression_clip_groups.h"
#include "selfcheck/ui_regression_input_groups.h"
#include "selfcheck/ui_regression_run.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

QStringList verdictTexts(const QStringList& lines)
{
    QStringList texts;
    for (const QString& line : lines)
        if (line.startsWith(QStringLiteral("PASS ")) || line.startsWith(QStringLiteral("FAIL ")))
            texts << line.mid(5);
    return texts;
}

TEST(UiRegressionClipCameraGroups, FixtureSourcesRunEveryAssertionInOrder)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString folder = temp.filePath(QStringLiteral("out"));
    QDir().mkpath(folder);
    // The fixture group's two sources: twelve points each on a diagonal, the
    // second 100 m east.
    const QString a = tarvikUiRegressionWriteLasFixture(folder, QStringLiteral("source_a.las"), 0.0);
    const QString b = tarvikUiRegressionWriteLasFixture(folder, QStringLiteral("source_b.las"), 100.0);
    ASSERT_FALSE(a.isEmpty());
    ASSERT_FALSE(b.isEmpty());

    auto window = std::make_unique<TarvikMainWindow>();
    window->projectFolderPath = folder;
    // The resident collection the fixture group leaves: both sources shown
    // and checked for processing.
    std::string error;
    ASSERT_TRUE(window->sceneModel->load_many({a.toStdString(), b.toStdString()}, 100, PointCloudLoadTransform{}, error))
        << error;
    window->sourceDisplayFlags = {true, true};
    window->workflowInputSources = {true, true};
    window->refreshViews(3);
    QtSceneModel& scene = *window->sceneModel;
    ASSERT_EQ(scene.points.size(), 24u);
    ASSERT_FALSE(scene.streaming);

    UiRegressionRecord record;
    tarvikUiRegressionClipLayerGroup(*window, record, folder);
    // Every assertion of the clip layer steps and the OUT/IN preview is made.
    const QStringList clipTexts = {
        QStringLiteral("clip written and registered"),
        QStringLiteral("resident original and clip retained without original reload"),
        QStringLiteral("only three clipped points visible"),
        QStringLiteral("original layer toggles without reloading or copying point data"),
        QStringLiteral("only output layer displayed"),
        QStringLiteral("derived clip excluded from processing by default"),
        QStringLiteral("saved clip reopens with expected point count"),
        QStringLiteral("clip preserves standard attributes and RGB"),
        QStringLiteral("clip preserves extended LAS 1.4 attributes"),
    };
    // The clip selects three of the resident points and adds none; the
    // preview then counts among the points the clip layer shows.
    const QStringList previewTexts = {
        QStringLiteral("OUT removes one visible point and keeps two; hidden originals excluded"),
        QStringLiteral("explicit keep/remove counts"),
        QStringLiteral("cancel restores appearance without replacing resident data"),
        QStringLiteral("IN retains only selected visible point"),
    };
    EXPECT_EQ(verdictTexts(record.lines), clipTexts + previewTexts);
    for (const QString& line : record.lines)
        EXPECT_TRUE(line.startsWith(QStringLiteral("PASS "))) << line.toStdString();
    EXPECT_EQ(scene.points.size(), 24u);
    // No preview is left behind.
    EXPECT_FALSE(scene.quickClipPreview);

    UiRegressionRecord camera;
    tarvikUiRegressionCameraGroup(*window, camera, folder);
    const QStringList cameraTexts = verdictTexts(camera.lines);
    EXPECT_EQ(cameraTexts,
              (QStringList{QStringLiteral("CHM inspector shows only the selected method parameters for all 12 methods"),
                           QStringLiteral("Zoom dropdown contains Zoom In, Zoom Out and Full Extent"),
                           QStringLiteral("measurement picks and small mouse drags preserve the full camera state"),
                           QStringLiteral("vertical height records two actual LiDAR points"),
                           QStringLiteral("right-drag shows a fixed viewport-center cross"),
                           QStringLiteral("right-drag release relocates rotation center without a scene jump"),
                           QStringLiteral("new rotation center projects onto the fixed center cross"),
                           QStringLiteral("ordinary rotation keeps the chosen world-space pivot fixed"),
                           QStringLiteral("right drag with Shift also keeps the pivot fixed until release")}));
    EXPECT_TRUE(camera.lines.contains(
        QStringLiteral("PASS measurement picks and small mouse drags preserve the full camera state")))
        << camera.lines.join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(window->cloudView);
    const CameraView kept = window->cloudView->cameraState();
    EXPECT_EQ(window->cloudView->measureMode, 0) << "the group leaves measuring";

    UiRegressionRecord quick;
    tarvikUiRegressionQuickClipCameraGroup(*window, quick, folder);
    EXPECT_EQ(verdictTexts(quick.lines),
              (QStringList{QStringLiteral("Quick Clip popup exposes Apply and Cancel with expanded counter text"),
                           QStringLiteral("applying Quick Clip preserves the 3D camera and 2D zoom")}));
    EXPECT_TRUE(quick.lines.contains(QStringLiteral("PASS applying Quick Clip preserves the 3D camera and 2D zoom")))
        << quick.lines.join(QLatin1Char('\n')).toStdString();
    const CameraView after = window->cloudView->cameraState();
    EXPECT_EQ(after.yaw, kept.yaw);
    EXPECT_EQ(after.pivotX, kept.pivotX);

    window->hide();
    window.reset();
}

} // namespace
} // namespace tarvik
