/*
 * Opens a folder of tiles as one streamed collection and judges what is drawn, both from the
 * loaded points and from the pixels of the 2D map. The steps build on each other: the tiles are
 * shown, unticked, and then file 0 alone is ticked, whose header extent gives the outline searched
 * in the picture and later the zoom target. Loading runs through the event loop, so a step pumps
 * events before it reads the scene. A failed step is recorded and the run goes on, except where
 * the tiles, the map or the catalog are not there.
 */
#include "selfcheck/stream_tick_check.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "app/widget_shot.h"
#include "catalog/streaming_project_catalog.h"
#include "project/open_point_clouds.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_inputs.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_waits.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Greys score 0 and strong colours score high: (200, 40, 40) gives 0 + 160 = 160, while the map
// background (34, 38, 42) gives 4 + 8 = 12.
bool saturated(const QColor& c, int threshold)
{
    return std::abs(c.green() - c.blue()) + std::abs(c.red() - c.blue()) > threshold;
}

int channelDistance(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

} // namespace

int tarvikCountColouredPixelsInOutline(const QImage& image, const QRectF& outline)
{
    // The outline is in image pixels. Rounding outwards and growing by 2 leaves an area to search
    // even when a tile shrinks to less than a pixel, and the clipping keeps pixelColor() inside
    // the image.
    const QRect grown = outline.toAlignedRect().adjusted(-2, -2, 2, 2).intersected(image.rect());
    if (grown.isEmpty())
        return 0;
    // The map's dark background.
    const QColor background(34, 38, 42);
    int count = 0;
    for (int y = grown.top(); y <= grown.bottom(); ++y)
        for (int x = grown.left(); x <= grown.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Both tests are needed: the first drops grey lines and text however bright, the
            // second drops tinted pixels that are still close to the background.
            if (saturated(c, 60) && channelDistance(c, background) > 60)
                ++count;
        }
    return count;
}

bool tarvikRunStreamTickCheck(TarvikMainWindow& window, const QString& tileFolder, const QString& outputFolder)
{
    CheckResultLog log(outputFolder, QStringLiteral("stream_tick_check.txt"));
    const QStringList files = tarvikCheckCloudFiles(tileFolder);

    window.resize(1500, 950);
    window.show();
    tarvikCheckPumpEvents(300);
    // The collection's display caches go into the output folder.
    window.projectFolderPath = outputFolder;
    // Two files are the minimum, since with one the later count of points from other files would
    // prove nothing. The size test comes first, so a shorter list is not opened at all.
    if (files.size() < 2 || !tarvikOpenPointCloudPaths(window, files, QStringLiteral("StreamTickCheck"), true)) {
        log.record(false, QStringLiteral("the tiles open"));
        return log.passed();
    }
    QtSceneModel& scene = *window.sceneModel;
    log.record(scene.streaming, QStringLiteral("%1 tiles open as a streamed collection").arg(files.size()));

    // The lambdas read the live scene and window on each call. Points alone are not enough,
    // because a refresh still running may be about to replace them.
    const auto displayReady = [&] { return !scene.points.empty() && !window.streamingRefreshRunning; };
    const auto noRefresh = [&] { return !window.streamingRefreshRunning; };
    scene.streamingDisplayEnabled = true;
    window.showMapView(true);
    tarvikCheckPumpUntil(displayReady, 60000);
    tarvikCheckPumpEvents(500);
    log.record(!scene.points.empty(),
               QStringLiteral("all files shown: %1 points on screen").arg(static_cast<qulonglong>(scene.points.size())));

    for (std::size_t i = 0; i < scene.source_paths.size(); ++i)
        window.setSourceDisplayed(static_cast<int>(i), false);
    tarvikCheckPumpEvents(800);
    // Passes on either sign: no points are left, or the streamed display has been switched off.
    log.record(scene.points.empty() || !scene.streamingDisplayEnabled,
               QStringLiteral("every file unticked: nothing on screen"));

    window.setSourceDisplayed(0, true);
    const bool ready = tarvikCheckPumpUntil(displayReady, 30000);
    tarvikCheckPumpEvents(500);
    const std::uint64_t others = static_cast<std::uint64_t>(std::count_if(
        scene.points.begin(), scene.points.end(), [](const Point& point) { return point.source_index != 0; }));
    log.record(ready, QStringLiteral("ticking one file again shows its points: %1 on screen")
                          .arg(static_cast<qulonglong>(scene.points.size())));
    // An empty scene has no points of other files either, so the count is a verdict only together
    // with ready.
    log.record(ready && others == 0,
               QStringLiteral("only the ticked file is drawn (%1 point(s) of other files)").arg(static_cast<qulonglong>(others)));

    TarvikMapCanvas* map = window.mapCanvas;
    if (!map || !scene.catalog || scene.catalog->sources.empty()) {
        log.record(false, QStringLiteral("the 2D map shows the streamed collection"));
        return log.passed();
    }
    // The ticked file's header extent in the local frame.
    const LasHeaderInfo& header = scene.catalog->sources.front().header;
    const PointCloudLoadTransform& t = scene.catalog->transform;
    const double scale = sanitized_catalog_scale(t.scale);
    // Header coordinates become local ones by shift first, then scale: with a shift of -499000 and
    // a scale of 1, x = 500250 becomes 1250.
    const double ax = (header.min_x + t.shift_x) * scale, ay = (header.min_y + t.shift_y) * scale;
    const double bx = (header.max_x + t.shift_x) * scale, by = (header.max_y + t.shift_y) * scale;
    const QPointF a = map->mapToScreen(ax, ay), b = map->mapToScreen(bx, by);
    map->repaint();
    const QImage full = map->grab().toImage();
    tarvikSaveWidgetShot(outputFolder, map, QStringLiteral("stream_tick_full_view.png"));
    const qreal ratio = full.devicePixelRatio();
    // mapToScreen() answers in widget units and the grabbed image is in device pixels, so at a
    // ratio of 2 x = 100 becomes 200. Taking the minimum and maximum keeps width and height from
    // going negative when screen y runs against map y.
    const QRectF outline(QPointF(std::min(a.x(), b.x()) * ratio, std::min(a.y(), b.y()) * ratio),
                         QPointF(std::max(a.x(), b.x()) * ratio, std::max(a.y(), b.y()) * ratio));
    const int inside = tarvikCountColouredPixelsInOutline(full, outline);
    log.record(inside >= 1, QStringLiteral("at the whole-collection view the ticked file's points are drawn inside its "
                                           "outline (%1 coloured pixel(s) in a %2 x %3 px outline)")
                                .arg(inside)
                                .arg(QString::number(outline.width(), 'f', 0), QString::number(outline.height(), 'f', 0)));

    map->zoomToExtent(std::min(ax, bx), std::min(ay, by), std::max(ax, bx), std::max(ay, by));
    map->update();
    // noRefresh also holds before a read has begun, so the first pump gives the zoom time to start
    // one; the last pump leaves time for drawing the result.
    tarvikCheckPumpEvents(400);
    tarvikCheckPumpUntil(noRefresh, 30000);
    tarvikCheckPumpEvents(800);
    const QImage zoomed = map->grab().toImage();
    tarvikSaveWidgetShot(outputFolder, map, QStringLiteral("stream_tick_one_file.png"));
    // One pixel near the left edge at half height stands for the background here, in place of the
    // fixed colour used for the outline.
    const QColor reference = zoomed.pixelColor(2, zoomed.height() / 2);
    int coloured = 0;
    for (int y = 0; y < zoomed.height(); y += 2)
        for (int x = 0; x < zoomed.width(); x += 2) {
            const QColor c = zoomed.pixelColor(x, y);
            if (channelDistance(c, reference) > 60 && saturated(c, 40))
                ++coloured;
        }
    // Every second pixel in both directions is sampled, hence the halved sides: a 1000 x 800
    // picture has 200000 samples, and the step needs more than 1000 coloured ones.
    const double share = coloured * 100.0 / std::max(1, (zoomed.height() / 2) * (zoomed.width() / 2));
    log.record(share > 0.5, QStringLiteral("zoomed to the ticked file, its points are drawn on the 2D map (%1% of the map "
                                           "has coloured points, %2 points loaded)")
                                .arg(QString::number(share, 'f', 1))
                                .arg(static_cast<qulonglong>(scene.points.size())));
    return log.passed();
}

} // namespace tarvik
