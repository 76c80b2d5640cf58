/*
 * Opens a folder of tiles as a streamed collection, lays a path across it and flies the camera to
 * three places on the path, first with the overview points and then with the corridor loaded. The
 * share of the lower view covered by points is measured at each stop, and the two series are
 * compared stop by stop. It also checks that the display is held during the flight and released
 * afterwards. The overview flight has to come before the corridor is loaded, as it is the
 * baseline.
 */
#include "selfcheck/flight_corridor_check.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QMessageBox>
#include <QPointF>
#include <QRectF>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "animation/flight_corridor.h"
#include "animation/flight_path_commands.h"
#include "catalog/streaming_project_catalog.h"
#include "flight/flight_path_state.h"
#include "project/open_point_clouds.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_waits.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {

// Gives the percentage of sampled pixels that differ from the background, and 0 for a null image.
// The upper third is left out.
double tarvikLowerViewCoverage(const QImage& source)
{
    if (source.isNull())
        return 0.0;
    const QImage image = source.convertToFormat(QImage::Format_RGB32);
    // The background colour is read near the top right corner, which is expected to show no
    // points. The clamps keep the position inside very small images.
    const QRgb background = image.pixel(std::max(0, image.width() - 4), std::min(4, image.height() - 1));
    long long samples = 0, covered = 0;
    // Every third pixel in both directions is enough for a percentage: a 1500 by 950 image gives
    // 500 columns by 212 rows, or 106,000 samples.
    for (int y = image.height() / 3; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) {
            const QRgb c = image.pixel(x, y);
            ++samples;
            covered += std::abs(qRed(c) - qRed(background)) + std::abs(qGreen(c) - qGreen(background)) +
                           std::abs(qBlue(c) - qBlue(background)) >
                       30;
        }
    return static_cast<double>(covered) * 100.0 / static_cast<double>(std::max(samples, 1LL));
}

// The middle tile is the one at half the count, so the second of two or the third of four. For two
// tiles of 100 by 100 side by side from x = 0, the path runs (0, 50), (150, 50), (200, 50). No
// extents give an empty path, and equal sides give one along x.
std::vector<QPointF> tarvikFlightCheckPath(const std::vector<QRectF>& extents)
{
    if (extents.empty())
        return {};
    QRectF all = extents.front();
    for (const QRectF& extent : extents)
        all = all.united(extent);
    const QPointF centre = extents[extents.size() / 2].center();
    // Along the longer side of the collection, from one edge to the other,
    // through the centre of the middle tile.
    if (all.width() >= all.height())
        return {QPointF(all.left(), centre.y()), centre, QPointF(all.right(), centre.y())};
    return {QPointF(centre.x(), all.top()), centre, QPointF(centre.x(), all.bottom())};
}

bool tarvikRunFlightCorridorCheck(TarvikMainWindow& window, const QString& tileFolder, const QString& outputFolder)
{
    CheckResultLog log(outputFolder, QStringLiteral("flight_corridor_check.txt"));
    // A box would hold the unattended run.
    QTimer boxes;
    QObject::connect(&boxes, &QTimer::timeout, [&log] { tarvikCheckAnswerMessageBoxes(log); });
    boxes.start(300);
    QStringList tiles;
    // Sorted by name without regard to case, so the tiles are passed on in the same order whatever
    // order the disk lists them in.
    for (const QFileInfo& entry : QDir(tileFolder).entryInfoList({QStringLiteral("*.laz"), QStringLiteral("*.las")},
                                                                 QDir::Files, QDir::Name | QDir::IgnoreCase))
        tiles << entry.absoluteFilePath();
    window.resize(1500, 950);
    window.show();
    tarvikCheckPumpEvents(300);
    window.projectFolderPath = outputFolder;
    // Fewer than two tiles fails in the same way as tiles that do not open, and then opening is
    // not attempted.
    if (tiles.size() < 2 || !tarvikOpenPointCloudPaths(window, tiles, QStringLiteral("FlightCorridorCheck"), true)) {
        log.record(false, QStringLiteral("the tiles open"));
        return log.passed();
    }
    QtSceneModel& scene = *window.sceneModel;
    TarvikPointCloudView* view = window.cloudView;
    scene.streamingDisplayEnabled = true;
    window.show3DView(true);
    window.refreshFor3D = true;
    window.requestStreamingRefresh();
    tarvikCheckPumpEvents(1500);
    // Waits for points as well as for the end of the refresh, since an idle view with nothing
    // loaded would otherwise pass as ready.
    tarvikCheckPumpUntil([&] { return !scene.points.empty() && !window.streamingRefreshRunning; }, 120000);
    // A missing catalog ends this wait at once instead of using up the five minutes; the test
    // further down reports it.
    tarvikCheckPumpUntil([&] { return !scene.catalog || !scene.catalog->needs_display_index(); }, 300000);
    // Leaves time for another refresh to start before the next line waits for it to end.
    tarvikCheckPumpEvents(2500);
    tarvikCheckPumpUntil([&] { return !window.streamingRefreshRunning; }, 60000);
    if (!scene.catalog || scene.catalog->sources.empty() || !view) {
        log.record(false, QStringLiteral("the tiles open as a streamed collection with a 3D view"));
        return log.passed();
    }

    const StreamingProjectCatalog& catalog = *scene.catalog;
    const double scale = sanitized_catalog_scale(catalog.transform.scale);
    std::vector<QRectF> extents;
    // Header bounds are moved by the shift first and scaled afterwards: a minimum of 500,000 with
    // a shift of -499,000 and a scale of 2 becomes 2,000. The path must be in these coordinates.
    for (const CatalogSource& source : catalog.sources)
        extents.push_back(QRectF(QPointF((source.header.min_x + catalog.transform.shift_x) * scale,
                                         (source.header.min_y + catalog.transform.shift_y) * scale),
                                 QPointF((source.header.max_x + catalog.transform.shift_x) * scale,
                                         (source.header.max_y + catalog.transform.shift_y) * scale)));
    tarvikSetFlightPath(window, tarvikFlightCheckPath(extents), QStringLiteral("check"));
    tarvikCheckPumpEvents(300);
    // This shared pointer keeps the profile alive for both flights, even if the window gets
    // another one while events are pumped.
    const std::shared_ptr<const FlightPathProfile> profile = window.flightPath.profile;
    log.record(profile && profile->pathLength > 0.0, QStringLiteral("the flight path is set"));
    if (!profile)
        return log.passed();

    const double fractions[] = {0.25, 0.5, 0.75};
    // Used for both flights, so the stops are at the same fractions of the path. A stop whose
    // camera cannot be computed keeps the previous view but still adds a figure, so both lists end
    // with three entries in matching order.
    const auto fly = [&](const QString& name, std::vector<double>& coverages) {
        for (const double f : fractions) {
            FlightCamera camera;
            if (tarvikFlightCameraAt(profile.get(), window.flightPath.heights, window.flightPath.settings,
                                     f * profile->pathLength, camera))
                view->setFlyCamera({camera.eye.x, camera.eye.y, camera.eye.z},
                                   {camera.target.x, camera.target.y, camera.target.z});
            // Gives the view time to draw from the new position before it is grabbed.
            tarvikCheckPumpEvents(1200);
            const QImage image = view->grab().toImage();
            image.save(QDir(outputFolder).filePath(name.arg(static_cast<int>(f * 100))));
            coverages.push_back(tarvikLowerViewCoverage(image));
        }
    };
    std::vector<double> overview, corridor;
    fly(QStringLiteral("flight_overview_%1.png"), overview);

    QElapsedTimer clock;
    clock.start();
    const bool read = tarvikLoadFlightCorridor(window);
    const qint64 readMs = clock.elapsed();
    // Both are needed: the read must succeed and the hold must be on, or a later refresh could
    // replace the corridor during the flight.
    log.record(read && window.streamedView.flightDisplayHold,
               QStringLiteral("the points along the path are read before the flight (%1 points in %2 s)")
                   .arg(static_cast<qulonglong>(scene.points.size()))
                   .arg(QString::number(static_cast<double>(readMs) / 1000.0, 'f', 1)));
    fly(QStringLiteral("flight_corridor_%1.png"), corridor);

    // The hold is judged by the number of points, which must be the same after 1.5 seconds of
    // events.
    const std::size_t held = scene.points.size();
    tarvikCheckPumpEvents(1500);
    log.record(scene.points.size() == held,
               QStringLiteral("during the flight the display is held (no reload replaces the corridor)"));
    // A stop passes with a gain of 5 percentage points or with more than 70% covered. From 40% the
    // corridor must reach 45%; from 68%, 71% is enough although the gain is 3, because a well
    // covered view has little room to improve.
    for (std::size_t i = 0; i < overview.size(); ++i)
        log.record(corridor[i] >= overview[i] + 5.0 || corridor[i] > 70.0,
                   QStringLiteral("flying at %1% of the path, the lower part of the view is covered by points: %2% with "
                                  "the corridor against %3% with the overview only")
                       .arg(25 * static_cast<int>(i + 1))
                       .arg(QString::number(corridor[i], 'f', 1), QString::number(overview[i], 'f', 1)));

    // Ends the hold and the fly camera before the last step, so the window is not left in its
    // flight state.
    tarvikReleaseFlightDisplayHold(window);
    view->endFlyCamera();
    tarvikCheckPumpEvents(800);
    log.record(!window.streamedView.flightDisplayHold, QStringLiteral("after the flight the display follows the camera again"));
    return log.passed();
}

} // namespace tarvik
