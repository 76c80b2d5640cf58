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

#include "desktop/ui_regression_camera_groups.h"
#include "desktop/ui_regression_clip_groups.h"
#include "desktop/ui_regression_run.h"
#include "pointcloud/las/las_header.h"
#include "pointcloud/las/las_writer.h"
#include "pointcloud/load_transform.h"
#include "scene/scene_model.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Twelve points on a diagonal, x = i + offset, y = i, z = 10 + i, with the
// attributes the clip groups check after a write and read: GPS time, point
// source ID, returns 2 of 3, the flag byte 53 and red from the second point on.
bool writeFixture(const QString& path, int xOffset)
{
    las::LasHeader header;
    header.point_data_format = 3;
    header.point_data_record_length = 34;
    las::LasWriter writer;
    if (!writer.set_header(header) || !writer.open_writer(path.toStdString(), false))
        return false;
    for (int i = 0; i < 12; ++i) {
        las::LasPoint& p = writer.point();
        p = las::LasPoint();
        p.x = 100 * i + 100 * xOffset;
        p.y = 100 * i;
        p.z = 1000 + 100 * i;
        p.return_number = 2;
        p.number_of_returns = 3;
        p.scan_direction_flag = 1;
        p.edge_of_flight_line = 1;
        p.classification = xOffset == 0 ? 2 : 5;
        p.synthetic_flag = 1;
        p.withheld_flag = 1;
        p.scan_angle_rank = -12;
        p.user_data = 42;
        p.point_source_id = 513;
        p.gps_time = 123456789.125;
        p.rgb = i == 0 ? std::array<std::uint16_t, 4>{0, 0, 0, 0} : std::array<std::uint16_t, 4>{65535, 32768, 0, 0};
        if (!writer.write_point())
            return false;
    }
    return writer.close_writer();
}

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
    const QString a = QDir(folder).filePath(QStringLiteral("source_a.las"));
    const QString b = QDir(folder).filePath(QStringLiteral("source_b.las"));
    ASSERT_TRUE(writeFixture(a, 0));
    ASSERT_TRUE(writeFixture(b, 100));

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
    const QStringList recorded = verdictTexts(record.lines);
    ASSERT_GE(recorded.size(), clipTexts.size()) << record.lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(recorded.mid(0, clipTexts.size()), clipTexts);
    for (const char* mustPass :
         {"clip written and registered", "derived clip excluded from processing by default", "saved clip reopens with expected point count",
          "clip preserves standard attributes and RGB", "clip preserves extended LAS 1.4 attributes"})
        EXPECT_TRUE(record.lines.contains(QStringLiteral("PASS ") + QLatin1String(mustPass)))
            << mustPass << "\n"
            << record.lines.join(QLatin1Char('\n')).toStdString();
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
