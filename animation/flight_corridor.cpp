#include "animation/flight_corridor.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFuture>
#include <QProgressDialog>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include "animation/flight_path_commands.h"
#include "catalog/region_streaming.h"
#include "catalog/streaming_project_catalog.h"
#include "lod/prebuilt_point_lod.h"
#include "scene/scene_model.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

constexpr std::int32_t kReadMode = 15; // the attributes the streamed display reads
constexpr std::uint64_t kContextBudget = 800'000;
constexpr int kPollMs = 50;

} // namespace

void tarvikReadFlightCorridor(FlightCorridorRead& read)
{
    const FlightCorridor& corridor = read.corridor;
    const std::optional<std::vector<std::uint64_t>> filter = read.sources;
    // The display caches serve the corridor only through display pyramids:
    // without one, a rectangle that covers a good part of a small collection
    // would get the collection's overview points back, the very points the
    // flight is to be given more detail than, and the sources' preview points
    // while a pyramid is being built are sparser still. The sources
    // themselves are read then, each rectangle within its budget.
    const bool caches = read.catalog && read.catalog->has_display_pyramid(filter) &&
                        !read.catalog->pyramid_build_running.load();
    for (std::size_t i = 0; i < corridor.rectangles.size() && read.ok; ++i) {
        const auto& box = corridor.rectangles[i];
        std::vector<Point> part;
        if (!stream_catalog_region(read.catalog, box[0], box[1], box[2], box[3], tarvikCorridorBudget(corridor, i),
                                   kReadMode, part, read.error, filter, caches, false)) {
            read.ok = false;
            break;
        }
        for (const Point& p : part) {
            const double x = static_cast<double>(p.x);
            const double y = static_cast<double>(p.y);
            // The region reader lets a small margin beyond the box through; a
            // point there would come again with the next rectangle that holds
            // it, so each rectangle keeps only its own points.
            if (x < box[0] || x > box[2] || y < box[1] || y > box[3])
                continue;
            if (!tarvikInCorridorRectangles(corridor, i, x, y))
                read.points.push_back(p);
        }
        ++read.progress;
    }
    if (read.ok && read.catalog && !read.catalog->needs_display_index()) {
        const auto& c = corridor.context;
        std::vector<Point> context;
        std::string ignored;
        if (stream_catalog_region(read.catalog, c[0], c[1], c[2], c[3], kContextBudget, kReadMode, context, ignored,
                                  filter, true, false))
            for (const Point& p : context)
                if (!tarvikInCorridorRectangles(corridor, corridor.rectangles.size(), static_cast<double>(p.x),
                                                static_cast<double>(p.y)))
                    read.points.push_back(p);
    }
    if (read.ok && !read.points.empty()) {
        read.lod = std::make_shared<PrebuiltPointLod>();
        read.lod->build(read.points);
    }
    ++read.progress;
}

bool tarvikLoadFlightCorridor(TarvikMainWindow& window)
{
    if (window.streamedView.flightDisplayHold)
        return true;
    QtSceneModel& scene = *window.sceneModel;
    const std::vector<QPointF>& waypoints = window.flightPath.waypoints;
    if (!scene.catalog || !scene.streaming || !scene.streamingDisplayEnabled || waypoints.size() < 2 ||
        !window.cloudView)
        return false;
    auto read = std::make_shared<FlightCorridorRead>();
    read->corridor = tarvikFlightCorridor(waypoints, window.flightPath.settings.lookAhead, scene.scale);
    if (read->corridor.rectangles.empty())
        return false;
    // Sources without a flag of their own are shown, as in the streamed display.
    for (std::size_t i = 0; i < scene.catalog->sources.size(); ++i)
        if (i >= window.sourceDisplayFlags.size() || window.sourceDisplayFlags[i])
            read->sources.push_back(i);
    if (read->sources.empty())
        return false;
    read->catalog = scene.catalog;

    const int steps = static_cast<int>(read->corridor.rectangles.size()) + 1;
    QProgressDialog progress(QStringLiteral("Reading the points along the flight path..."), QString(), 0, steps,
                             &window);
    progress.setWindowTitle(QStringLiteral("Flight Through"));
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(300);
    progress.setCancelButton(nullptr);
    QElapsedTimer clock;
    clock.start();
    QFuture<void> task = QtConcurrent::run(QThreadPool::globalInstance(), [read] { tarvikReadFlightCorridor(*read); });
    while (!task.isFinished()) {
        progress.setValue(read->progress.load());
        QApplication::processEvents(QEventLoop::AllEvents, kPollMs);
        if (!task.isFinished())
            QThread::msleep(5);
    }
    task.waitForFinished();
    progress.setValue(steps);

    if (!read->ok || read->points.empty()) {
        QString line = QStringLiteral("Flight Through: the points along the path could not be read");
        if (!read->error.empty())
            line += QStringLiteral(": ") + QString::fromStdString(read->error);
        window.appendLog(line + QStringLiteral("; the flight uses the current display."));
        return false;
    }
    const std::size_t count = read->points.size();
    scene.adopt_points(std::move(read->points));
    read->lod->points = scene.points.data();
    read->lod->pointCount = scene.points.size();
    window.cloudView->setPendingLod(std::move(read->lod));
    for (std::size_t k = 0; k < window.sourceDisplayFlags.size() && k < scene.catalog->sources.size(); ++k)
        scene.set_source_enabled(k, window.sourceDisplayFlags[k]);
    ++scene.displayRevision;
    window.streamedView.flightDisplayHold = true;
    window.streamedView.streamedExtentValid = false;
    window.cloudView->markPointsDirty();
    window.cloudView->invalidatePointBuffer();
    window.cloudView->update();
    // The ground and canopy under the path come from the resident points; the
    // corridor's are the densest there are (a streamed display may have held
    // none under the path when it was drawn). The heights set stay.
    tarvikRebuildFlightPathProfile(window);
    const FlightPathProfile* profile = window.flightPath.profile.get();
    const double metres = profile ? profile->pathLength / std::max(profile->unitsPerMetre, 1e-9) : 0.0;
    window.appendLog(QStringLiteral("Flight Through: %1 points read along the %2 m path (%3 m on each side) in %4 s; "
                                    "the display is held until the flight ends.")
                         .arg(static_cast<qulonglong>(count))
                         .arg(QString::number(metres, 'f', 0))
                         .arg(QString::number(read->corridor.halfWidthMetres, 'f', 0))
                         .arg(QString::number(static_cast<double>(clock.elapsed()) / 1000.0, 'f', 1)));
    return true;
}

void tarvikReleaseFlightDisplayHold(TarvikMainWindow& window)
{
    if (!window.streamedView.flightDisplayHold)
        return;
    window.streamedView.flightDisplayHold = false;
    window.streamedView.streamedExtentValid = false;
    window.requestStreamingRefresh();
}

} // namespace tarvik
