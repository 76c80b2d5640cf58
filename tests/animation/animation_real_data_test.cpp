// Videos and corridor reads on the shared sample data, checked as a user
// would: a spin of MixedConifer read back with ffprobe, and a flight over the
// four bcts tiles that reads only the points along its path.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "animation/animation_install.h"
#include "animation/flight_corridor.h"
#include "animation/flight_dialog.h"
#include "animation/flight_path_commands.h"
#include "animation/spin_dialog.h"
#include "catalog/overview_cache.h"
#include "catalog/process_cancel.h"
#include "catalog/region_streaming.h"
#include "catalog/streaming_project_catalog.h"
#include "project/open_point_clouds.h"
#include "scene/scene_model.h"
#include "support/bcts_tiles.h"
#include "support/gui/artefacts.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "video_probe.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

TEST(AnimationRealData, ThreeSecondSpinOfMixedConiferIsAVideoOfThirtyFrames)
{
    if (!tarvikOpenGLAvailable())
        GTEST_SKIP() << "no OpenGL context on platform " << QApplication::platformName().toStdString()
                     << " (run under xvfb-run with Mesa)";
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty() || test::ffprobeProgram().isEmpty())
        GTEST_SKIP() << "ffmpeg or ffprobe is not installed";
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    test::ScopedHome home;
    test::TempDir dir;
    const fs::path copy = dir.path() / "MixedConifer.laz";
    fs::copy_file(source, copy);

    TarvikMainWindow window;
    tarvikInstallAnimationCommands(window);
    window.resize(1400, 900);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 5000));
    ASSERT_TRUE(tarvikOpenPointCloudPaths(window, {QString::fromStdString(copy.string())}, QString(), true));
    test::processEventsUntil([&] { return window.cloudView->framesDrawn > 0; }, 5000);
    QStringList log;
    window.logListener = [&](const QString& line) { log.append(line); };

    window.windowCommands.value(QStringLiteral("openSpinDialog"))();
    QDialog& dialog = *window.spinDialog;
    dialog.findChild<QDoubleSpinBox*>(QStringLiteral("SpinSecondsPerTurn"))->setValue(3.0);
    dialog.findChild<QSpinBox*>(QStringLiteral("SpinFps"))->setValue(10);
    dialog.findChild<QComboBox*>(QStringLiteral("SpinCentre"))->setCurrentIndex(1);
    const CameraView before = window.cloudView->cameraState();
    const QString video = QString::fromStdString((dir.path() / "Tarvik_spin.mp4").string());
    ASSERT_TRUE(tarvikExportSpinVideoTo(window, video, false)) << log.join(QLatin1Char('\n')).toStdString();

    const test::VideoProbe probe = test::probeVideo(video);
    ASSERT_TRUE(probe.ok);
    EXPECT_EQ(probe.codec, QStringLiteral("h264"));
    EXPECT_EQ(probe.frames, 30);
    EXPECT_EQ(probe.frameRate, QStringLiteral("10/1"));
    EXPECT_NEAR(probe.duration, 3.0, 0.05);
    const QSize view = window.cloudView->grabFramebuffer().size();
    EXPECT_EQ(probe.width, view.width() + view.width() % 2);
    EXPECT_EQ(probe.height, view.height() + view.height() % 2);
    EXPECT_FALSE(fs::exists(dir.path() / "Tarvik_spin_frames"));
    EXPECT_EQ(window.cloudView->cameraState().pivotX, before.pivotX);
    EXPECT_EQ(window.cloudView->cameraState().yaw, before.yaw);
    EXPECT_TRUE(log.contains(QStringLiteral("Spin Animation: Video exported successfully:\n") + video));
    test::saveArtefact(window.grab().toImage(), QStringLiteral("spin_animation_window"));
}

using test::BctsTiles;

// The tiles as the window's streamed collection with the given tiles shown.
void streamTiles(TarvikMainWindow& window, const BctsTiles& tiles, std::vector<bool> shown)
{
    QtSceneModel& scene = *window.sceneModel;
    scene.catalog = tiles.open();
    ASSERT_TRUE(scene.catalog);
    scene.streaming = true;
    scene.pointCloudVisible = true;
    scene.point_total = scene.catalog->total_points;
    window.sourceDisplayFlags = std::move(shown);
}

TEST(AnimationRealData, FlightOverTheBctsTilesReadsOnlyItsCorridor)
{
    BctsTiles tiles;
    if (tiles.paths.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    set_process_cancel_requested(false);
    test::ScopedHome home;
    TarvikMainWindow window;
    QStringList log;
    window.logListener = [&](const QString& line) { log.append(line); };
    QtSceneModel& scene = *window.sceneModel;
    streamTiles(window, tiles, {true, true, false, true}); // the third tile is not shown
    ASSERT_TRUE(scene.catalog);
    const CatalogBounds& b = scene.catalog->local_bounds;
    const double midX = 0.5 * (b.min_x + b.max_x);
    // A 600 m line north across tiles 1 to 3 (the tiles form one column); a
    // look ahead of 10 m keeps the corridor 120 m wide.
    window.flightPath.settings.lookAhead = 10.0;
    tarvikSetFlightPath(window, {QPointF(midX, b.min_y + 20.0), QPointF(midX, b.min_y + 620.0)}, QString());
    const FlightCorridor corridor = tarvikFlightCorridor(window.flightPath.waypoints, 10.0, scene.scale);
    ASSERT_EQ(corridor.rectangles.size(), 3u);
    const bool contextRead = !scene.catalog->needs_display_index();

    ASSERT_TRUE(tarvikLoadFlightCorridor(window));
    EXPECT_TRUE(window.streamedView.flightDisplayHold);
    ASSERT_FALSE(scene.points.empty());
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log[0].startsWith(QStringLiteral("Flight Through: %1 points read along the 600 m path (60 m on each "
                                                 "side) in ")
                                      .arg(scene.points.size())))
        << log[0].toStdString();
    // Every point is one of the corridor's (or of its context box), from a shown tile.
    std::size_t inside = 0;
    for (const Point& p : scene.points) {
        ASSERT_NE(p.source_index, 2u);
        const bool in = tarvikInCorridorRectangles(corridor, corridor.rectangles.size(), p.x, p.y);
        if (!contextRead)
            ASSERT_TRUE(in) << p.x << ", " << p.y;
        const auto& c = corridor.context;
        ASSERT_TRUE(p.x >= c[0] && p.x <= c[2] && p.y >= c[1] && p.y <= c[3]);
        inside += in ? 1 : 0;
    }
    // The corridor's rectangles of a straight path cover exactly the box
    // around it, and their budgets exceed what lies in them: one full read
    // of that box gives the same points, none twice where rectangles touch.
    std::vector<Point> all;
    std::string error;
    const auto& first = corridor.rectangles.front();
    const auto& last = corridor.rectangles.back();
    ASSERT_TRUE(stream_catalog_region(scene.catalog, first[0], first[1], last[2], last[3], 100'000'000, 15, all, error,
                                      std::vector<std::uint64_t>{0, 1, 3}, false, false))
        << error;
    // The reader lets a margin of a few centimetres through; the box is exact.
    const std::size_t inBox = std::count_if(all.begin(), all.end(), [&](const Point& p) {
        return p.x >= first[0] && p.x <= last[2] && p.y >= first[1] && p.y <= last[3];
    });
    EXPECT_EQ(inside, inBox);

    // A second call reads nothing; the release lets the streamed display back.
    log.clear();
    EXPECT_TRUE(tarvikLoadFlightCorridor(window));
    EXPECT_TRUE(log.isEmpty());
    tarvikReleaseFlightDisplayHold(window);
    EXPECT_FALSE(window.streamedView.flightDisplayHold);
}


// Every tile shown and a corridor 600 m wide: each rectangle covers a good
// part of the small collection, where the display caches give back the
// collection's overview. The corridor holds every point under the path.
TEST(AnimationRealData, AWideCorridorOverEveryTileReadsTheSourcesNotTheOverview)
{
    BctsTiles tiles;
    if (tiles.paths.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    set_process_cancel_requested(false);
    test::ScopedHome home;
    TarvikMainWindow window;
    QtSceneModel& scene = *window.sceneModel;
    streamTiles(window, tiles, {true, true, true, true});
    ASSERT_TRUE(scene.catalog);
    ASSERT_FALSE(scene.catalog->has_display_pyramid());
    // The collection's overview, as an opened project has it.
    test::TempDir cacheDir;
    std::string cacheError;
    scene.catalog->index_folder = cacheDir.path() / "TileIndexes";
    ASSERT_TRUE(scene.catalog->ensure_tile_indexes(5.0, cacheError)) << cacheError;
    ASSERT_TRUE(write_overview_cache(*scene.catalog, cacheDir.path() / "overview.tkc", 300'000, cacheError) &&
                scene.catalog->read_overview_cache(cacheDir.path() / "overview.tkc", cacheError))
        << cacheError;
    ASSERT_FALSE(scene.catalog->overview_points.empty());
    const CatalogBounds& b = scene.catalog->local_bounds;
    const double midX = 0.5 * (b.min_x + b.max_x);
    window.flightPath.settings.lookAhead = 100.0; // 300 m on each side
    tarvikSetFlightPath(window, {QPointF(midX, b.min_y + 20.0), QPointF(midX, b.min_y + 220.0)}, QString());
    const FlightCorridor corridor = tarvikFlightCorridor(window.flightPath.waypoints, 100.0, scene.scale);
    ASSERT_EQ(corridor.rectangles.size(), 1u);
    ASSERT_TRUE(tarvikLoadFlightCorridor(window));
    const auto& box = corridor.rectangles.front();
    const std::size_t inside = std::count_if(scene.points.begin(), scene.points.end(), [&](const Point& p) {
        return tarvikInCorridorRectangles(corridor, 1, p.x, p.y);
    });
    std::vector<Point> all;
    std::string error;
    ASSERT_TRUE(stream_catalog_region(scene.catalog, box[0], box[1], box[2], box[3], 100'000'000, 15, all, error,
                                      std::nullopt, false, false))
        << error;
    const std::size_t inBox = std::count_if(all.begin(), all.end(), [&](const Point& p) {
        return p.x >= box[0] && p.x <= box[2] && p.y >= box[1] && p.y <= box[3];
    });
    EXPECT_GT(inBox, scene.catalog->overview_points.size());
    EXPECT_EQ(inside, inBox);
    tarvikReleaseFlightDisplayHold(window);
}

TEST(AnimationRealData, PathFlightOverTheBctsTilesBecomesAVideo)
{
    if (!tarvikOpenGLAvailable())
        GTEST_SKIP() << "no OpenGL context on platform " << QApplication::platformName().toStdString()
                     << " (run under xvfb-run with Mesa)";
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty() || test::ffprobeProgram().isEmpty())
        GTEST_SKIP() << "ffmpeg or ffprobe is not installed";
    BctsTiles tiles;
    if (tiles.paths.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    set_process_cancel_requested(false);
    test::ScopedHome home;
    TarvikMainWindow window;
    tarvikInstallAnimationCommands(window);
    window.resize(800, 600);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 5000));
    QStringList log;
    window.logListener = [&](const QString& line) { log.append(line); };
    QtSceneModel& scene = *window.sceneModel;
    // One tile and a narrow corridor keep the frames quick on a software renderer.
    streamTiles(window, tiles, {true, false, false, false});
    ASSERT_TRUE(scene.catalog);
    window.flightPath.settings.lookAhead = 10.0;
    const CatalogBounds& b = scene.catalog->local_bounds;
    const double midX = 0.5 * (b.min_x + b.max_x);
    tarvikSetFlightPath(window, {QPointF(midX, b.min_y + 20.0), QPointF(midX, b.min_y + 220.0)}, QString());

    window.windowCommands.value(QStringLiteral("openFlightThroughDialog"))();
    QDialog& dialog = *window.flightDialog;
    ASSERT_TRUE(tarvikFlightPathTabCurrent(window));
    dialog.findChild<QSpinBox*>(QStringLiteral("FlightFps"))->setValue(10);
    dialog.findChild<QDoubleSpinBox*>(QStringLiteral("FlightPathSpeed"))->setValue(300.0);
    const CameraView before = window.cloudView->cameraState();
    test::TempDir out;
    const QString video = QString::fromStdString((out.path() / "Tarvik_flight.mp4").string());
    // The export reports in a message box; its progress dialogs are left to it.
    QStringList reports;
    QTimer presser;
    QObject::connect(&presser, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            reports.append(box->text());
            box->button(QMessageBox::Ok)->click();
        }
    });
    presser.start(20);
    ASSERT_TRUE(tarvikExportFlightVideoTo(window, video)) << log.join(QLatin1Char('\n')).toStdString();
    presser.stop();
    EXPECT_EQ(reports, QStringList{QStringLiteral("Video exported successfully:\n") + video});
    EXPECT_FALSE(log.filter(QStringLiteral("Flight Through: ")).filter(QStringLiteral(" points read along the 200 m "
                                                                                        "path")).isEmpty());
    const test::VideoProbe probe = test::probeVideo(video);
    ASSERT_TRUE(probe.ok);
    EXPECT_EQ(probe.codec, QStringLiteral("h264"));
    EXPECT_EQ(probe.frames, 7); // 200 m at 300 m/s and 10 frames a second, rounded up
    EXPECT_NEAR(probe.duration, 0.7, 0.05);
    // A frame from the middle of the flight shows the corridor's points, not
    // an empty sky: many pixels differ from the corner's background colour.
    const QString still = QString::fromStdString((out.path() / "frame3.png").string());
    QProcess extract;
    extract.start(QStandardPaths::findExecutable(QStringLiteral("ffmpeg")),
                  {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), video, QStringLiteral("-vf"),
                   QStringLiteral("select=eq(n\\,3)"), QStringLiteral("-frames:v"), QStringLiteral("1"), still});
    ASSERT_TRUE(extract.waitForFinished(60000));
    const QImage frame(still);
    ASSERT_FALSE(frame.isNull());
    const QColor background = frame.pixelColor(2, 2);
    int differing = 0;
    for (int y = 0; y < frame.height(); y += 4)
        for (int x = 0; x < frame.width(); x += 4) {
            const QColor c = frame.pixelColor(x, y);
            if (std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                    std::abs(c.blue() - background.blue()) > 60)
                ++differing;
        }
    EXPECT_GT(differing, (frame.width() / 4) * (frame.height() / 4) / 10) << "a tenth of the picture shows points";
    test::saveArtefact(frame, QStringLiteral("flight_over_bcts_frame"));
    EXPECT_FALSE(window.streamedView.flightDisplayHold);
    EXPECT_FALSE(window.cloudView->camera.flyCamera);
    EXPECT_EQ(window.cloudView->cameraState().yaw, before.yaw);
}

} // namespace
} // namespace tarvik
