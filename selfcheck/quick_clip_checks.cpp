/*
 * Clips point files through the main window and judges the results against counts worked out
 * independently here. One check clips the middle of a streamed collection and compares the written
 * files with a point-in-polygon count over the sources. A second follows two overlapping box clips
 * of a resident file through visibility, tool use and cache purging. The third runs box and
 * polygon, inside and outside, in 2D and 3D. The window, its scene model and the cache folder are
 * shared by all steps, so files must be inspected before the cache is removed.
 */
#include "selfcheck/quick_clip_checks.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <memory>
#include <set>
#include <limits>
#include <string>

#include "catalog/region_streaming.h"
#include "catalog/streaming_project_catalog.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/point_cloud.h"
#include "project/open_point_clouds.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "scene/scene_model.h"
#include "scene/source_subset_scope.h"
#include "selfcheck/support/check_message_boxes.h"
#include "clip_ui/quick_clip.h"
#include "clip_ui/quick_clip_files.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

QString yesNo(bool value) { return value ? QStringLiteral("yes") : QStringLiteral("no"); }
QString passFail(bool value) { return value ? QStringLiteral("PASS") : QStringLiteral("FAIL"); }
QString fixed2(double value) { return QString::number(value, 'f', 2); }

// Answers every message box the clip operations raise, so an unattended check
// cannot wait on one; each box becomes a line of the application log.
class BoxAnswerer {
public:
    // The timer runs on the GUI thread, and a modal box spins its own event loop, so the timeout
    // still arrives while the clip code is blocked inside the box. The lambda holds the window by
    // reference, so the window must outlive this object.
    explicit BoxAnswerer(TarvikMainWindow& window)
    {
        timer_.setInterval(100);
        QObject::connect(&timer_, &QTimer::timeout, [&window] {
            tarvikCheckEachMessageBox([&window](QMessageBox& box) {
                window.appendLog(QStringLiteral("Quick Clip check answered a message box: %1 | %2")
                                     .arg(box.windowTitle(), box.text().simplified()));
                tarvikCheckAnswerOk(box);
            });
        });
        timer_.start();
    }

private:
    // Owned by value: when the check returns, the timer is destroyed, its connection goes with it
    // and boxes are no longer answered.
    QTimer timer_;
};

// The extent the clip checks take their shapes from: the recorded original
// extent when there is one, else the current one.
Extent6 checkExtent(const QtSceneModel& scene)
{
    return scene.has_header_extent ? scene.header_extent : scene.extent;
}

// The "clip_*" folders directly in the cache, as absolute paths with forward slashes.
QSet<QString> clipFolders(const QString& cache)
{
    // The layer check takes one of these sets before a clip and subtracts it from the set after
    // it, so both must spell paths the same way. A cache folder that does not exist gives an empty
    // set.
    QSet<QString> folders;
    for (const QFileInfo& entry : QDir(cache).entryInfoList({QStringLiteral("clip_*")}, QDir::Dirs | QDir::NoDotAndDotDot))
        folders.insert(QDir::fromNativeSeparators(entry.absoluteFilePath()));
    return folders;
}

// The "*.laz" files directly in the folders, sorted.
QStringList lazFilesIn(const QSet<QString>& folders)
{
    QStringList files;
    for (const QString& folder : folders)
        for (const QFileInfo& entry : QDir(folder).entryInfoList({QStringLiteral("*.laz")}, QDir::Files))
            files << QDir::fromNativeSeparators(entry.absoluteFilePath());
    // A QSet has no fixed iteration order; sorting keeps the file list, and the report lines built
    // from it, the same from run to run.
    files.sort(Qt::CaseSensitive);
    return files;
}

// Writes `text` as the check's result file; a file that cannot be written is
// a log line, not a crash, and the old file stays.
void writeResultFile(const QString& folder, const QString& name, const QString& text)
{
    // The result of mkpath is not tested, because a folder that could not be made shows up as a
    // failed write just below.
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(name);
    std::string error;
    if (!write_file_atomically(tarvikFsPath(path), text.toStdString(), &error))
        write_log_line("ERROR", "A check could not write " + path.toStdString() + ": " + error);
}

// Opens one file resident under the check's name; the application log says
// why it did not.
bool openResident(TarvikMainWindow& window, const QString& sourceFile, const QString& outputFolder,
                  const QString& name, const QString& heading)
{
    // Set before opening, because the checks look for the clip products under Cache/QuickClip of
    // this folder.
    window.projectFolderPath = outputFolder;
    if (!tarvikOpenPointCloudPaths(window, {sourceFile}, name, true)) {
        window.appendLog(heading + QStringLiteral(": loading the source file failed"));
        return false;
    }
    // A streamed opening counts as a failure here, since the callers index scene.points directly
    // and take it for the complete file rather than a display sample.
    if (window.sceneModel->streaming) {
        window.appendLog(heading + QStringLiteral(": this file opened as a streamed collection, so the resident path "
                                                  "was not exercised"));
        return false;
    }
    return true;
}

// The clip as a user applies it: the side, then the selection, label and ring.
bool clipAsUser(TarvikMainWindow& window, bool keepInside, std::vector<Point> selection, const QString& label,
                const std::vector<QPointF>& ring)
{
    // This sets the side on the window but does not filter the points: the selection must already
    // have been made for the same side and the same ring. The vector is moved on, so callers read
    // its size beforehand.
    window.quickClip.keepInside = keepInside;
    return tarvikAddClippedSelectionAsSource(window, std::move(selection), label, ring);
}

// The clip layer of the last source, when the clip added a source.
const ClipLayer* productLayer(const QtSceneModel& scene, std::size_t sourcesBefore)
{
    // Relies on a clip putting its product at the end of source_paths. With 1 source before and 2
    // after, the layer of source 1 is looked up; with no growth the answer is null. Callers copy
    // the layer's path and look it up again later instead of holding on to the pointer.
    if (scene.source_paths.size() <= sourcesBefore || scene.source_paths.empty())
        return nullptr;
    return scene.find_clip_layer(scene.source_paths.back());
}

// Shows the last source alone (`productOnly`) or every source.
void showSources(TarvikMainWindow& window, bool productOnly)
{
    const int count = static_cast<int>(window.sceneModel->source_paths.size());
    // With three sources, productOnly gives off, off, on; otherwise all three are switched on,
    // including any that were off before the call.
    for (int i = 0; i < count; ++i)
        window.setSourceDisplayed(i, !productOnly || i == count - 1);
}

} // namespace

// Waits while still handling events, so timers, repaints and queued work go on. The time is
// checked between rounds of up to 30 ms of events and a 15 ms sleep, so the wait can run somewhat
// past ms, and a long event handler extends it further.
void tarvikQuickClipCheckWait(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 30);
        QThread::msleep(15);
    }
}

std::vector<QPointF> tarvikQuickClipCheckBox(double minX, double minY, double maxX, double maxY, double fx0,
                                             double fy0, double fx1, double fy1)
{
    const double w = maxX - minX, h = maxY - minY;
    const double x0 = minX + fx0 * w, x1 = minX + fx1 * w, y0 = minY + fy0 * h, y1 = minY + fy1 * h;
    return {QPointF(x0, y0), QPointF(x1, y0), QPointF(x1, y1), QPointF(x0, y1)};
}

// Accepts a written count within half a percent of the reference, both limits rounded down. For
// 2500 inside the range is 2487 to 2512. For small counts the rounding narrows the upper side: 100
// inside allows 99 and 100 but not 101, and 0 inside allows 0 alone.
bool tarvikQuickClipCountsMatch(std::uint64_t written, std::uint64_t inside)
{
    // In whole numbers: 1000 x 1.005 is 1004.999... as a double.
    const auto permille = [inside](std::uint64_t factor) {
        // Dividing before multiplying keeps a very large count from overflowing 64 bits; the
        // remainder term restores what the division dropped. For 2500 and 995 this is 2 * 995 +
        // 500 * 995 / 1000 = 1990 + 497 = 2487.
        return inside / 1000 * factor + inside % 1000 * factor / 1000;
    };
    const std::uint64_t low = permille(995), high = permille(1005);
    return written >= low && written <= high;
}

// Builds the file name the layer check demands of a product. Just the last suffix is dropped, and
// each run of characters outside the allowed set becomes a single underscore: "North area
// (1).v2.las" gives "North_area_1_.v2_clip.laz".
QString tarvikQuickClipExpectedProductName(const QString& sourceFile)
{
    static const QRegularExpression outside(QStringLiteral("[^A-Za-z0-9_.-]+"));
    QString base = QFileInfo(sourceFile).completeBaseName();
    base.replace(outside, QStringLiteral("_"));
    return base + QStringLiteral("_clip.laz");
}

// Tells a numbered or doubled product name from a plain one: "tile_clip.laz" is plain,
// "tile_clip_3.laz" and "tile_clip_clip.laz" are not. The whole name is searched, so a source
// already called "tile_clip.las" gives a product that counts as a copy.
bool tarvikQuickClipHasCopySuffix(const QString& name)
{
    static const QRegularExpression numbered(QStringLiteral("_clip_\\d"));
    return name.contains(QLatin1String("_clip_2")) || name.contains(QLatin1String("_clip_clip")) ||
           numbered.match(name).hasMatch();
}

// --- Full-resolution clip of a streamed collection ----------------------------------------------

bool tarvikRunQuickClipSourceCheck(TarvikMainWindow& window, const QString& tilesFolder, const QString& outputFolder)
{
    // Created before the import, so boxes raised while opening the tiles are answered as well. The
    // check then goes through four stages: a reference count from the sources, the clip, the
    // reading back of the files, and the cache removal.
    const BoxAnswerer boxes(window);
    QStringList tiles;
    for (const QFileInfo& entry :
         QDir(tilesFolder).entryInfoList({QStringLiteral("*.laz"), QStringLiteral("*.las")}, QDir::Files, QDir::Unsorted))
        tiles << entry.absoluteFilePath();
    if (tiles.isEmpty()) {
        window.appendLog(QStringLiteral("QUICKCLIP CHECK: no LAS/LAZ tiles in ") + tilesFolder);
        return false;
    }
    window.projectFolderPath = outputFolder;
    if (!tarvikOpenPointCloudPaths(window, tiles, QStringLiteral("QuickClipCheck"), true)) {
        window.appendLog(QStringLiteral("QUICKCLIP CHECK: importing the tiles failed"));
        return false;
    }
    QtSceneModel& scene = *window.sceneModel;
    // Without a catalog there are no sources to count from, so tiles that opened resident end the
    // check as failed.
    if (!scene.streaming || !scene.catalog) {
        window.appendLog(QStringLiteral("QUICKCLIP CHECK: the tiles did not open as a streamed collection"));
        return false;
    }
    // This copy of the shared pointer keeps the catalog, and the bounds reference taken from it,
    // alive for the whole function even if the scene replaces its own pointer.
    const std::shared_ptr<StreamingProjectCatalog> catalog = scene.catalog;
    const CatalogBounds& bounds = catalog->local_bounds;
    // The middle half in both directions, thus a quarter of the area: bounds from 0 to 1000 give
    // 250 to 750.
    const std::vector<QPointF> polygon =
        tarvikQuickClipCheckBox(bounds.min_x, bounds.min_y, bounds.max_x, bounds.max_y, 0.25, 0.25, 0.75, 0.75);
    const double x0 = polygon[0].x(), y0 = polygon[0].y(), x1 = polygon[2].x(), y1 = polygon[2].y();
    const std::vector<ClipVertex> ring = tarvikClipVertices(polygon);

    // The reference: every point of every source inside the polygon, read at
    // full resolution one source at a time.
    std::uint64_t sourcePoints = 0, inside = 0;
    const double scale = sanitized_catalog_scale(catalog->transform.scale);
    const std::size_t sourceCount = catalog->sources.size();
    for (std::size_t i = 0; i < sourceCount; ++i) {
        // The header holds file coordinates while the polygon is in the catalog's local ones, so
        // the bounds are shifted first and then scaled. A header minimum of 500100 with a shift of
        // -500000 and a scale of 1 becomes 100.
        const LasHeaderInfo& header = catalog->sources[i].header;
        // Added before the overlap test, so sources that are skipped still count in the collection
        // total behind the reported percentage.
        sourcePoints += header.point_count;
        const double minX = (header.min_x + catalog->transform.shift_x) * scale;
        const double maxX = (header.max_x + catalog->transform.shift_x) * scale;
        const double minY = (header.min_y + catalog->transform.shift_y) * scale;
        const double maxY = (header.max_y + catalog->transform.shift_y) * scale;
        // Skips a source whose rectangle lies wholly apart from the box. One that merely touches
        // the edge is still read, and the polygon test decides about its points.
        if (maxX < x0 || minX > x1 || maxY < y0 || minY > y1)
            continue;
        // Declared inside the loop, so the points of one source are released before the next
        // source is read.
        std::vector<Point> points;
        std::string error;
        if (!stream_catalog_region(catalog, x0, y0, x1, y1, (1ULL << 62) - 1, 7, points, error,
                                   std::vector<std::uint64_t>{i}, false, false)) {
            // A failed read ends the check, because a reference that lacks one source's points
            // would make the comparison below meaningless.
            window.appendLog(QStringLiteral("QUICKCLIP CHECK: source read failed: ") + QString::fromStdString(error));
            return false;
        }
        // The region read works from a rectangle; this test makes the count one of polygon
        // membership, using the ring built from the very polygon that is handed to the clip.
        inside += static_cast<std::uint64_t>(std::count_if(points.begin(), points.end(), [&](const Point& p) {
            return point_in_polygon(ring, static_cast<double>(p.x), static_cast<double>(p.y));
        }));
    }

    // Targets every source index, so the clip covers the same sources as the reference count.
    // Targets left over from earlier use would change what is clipped.
    window.quickClip.pointTargets.clear();
    for (std::size_t i = 0; i < sourceCount; ++i)
        window.quickClip.pointTargets.insert(static_cast<int>(i));
    // Wall clock time rather than an elapsed timer, because it is compared with file modification
    // times. It must be taken before the clip starts.
    const qint64 clipStart = QDateTime::currentMSecsSinceEpoch();
    QString detail;
    if (!tarvikClipStreamedSourcesFullResolution(window, polygon, true, QStringLiteral("Quick Clip"), detail)) {
        window.appendLog(QStringLiteral("QUICKCLIP CHECK: the clip failed: ") + detail);
        return false;
    }

    // Read from the window after the clip; a window without a project folder uses the cache root
    // for an empty project instead.
    const QString cache = window.projectFolderPath.isEmpty()
                              ? tarvikQuickClipCacheRoot(QString())
                              : QDir(window.projectFolderPath).filePath(QStringLiteral("Cache/QuickClip"));
    QStringList writtenFiles;
    // Subfolders are walked because products lie in folders below the cache, not directly in it.
    QDirIterator walk(cache, {QStringLiteral("*_clip.laz"), QStringLiteral("*_clip_out.laz")}, QDir::Files,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QFileInfo entry(walk.next());
        // Files from earlier runs are left out by their age. The three seconds allow for file
        // systems that store modification times coarsely, where a new file may seem slightly older
        // than the start.
        if (entry.lastModified().toMSecsSinceEpoch() >= clipStart - 3000)
            writtenFiles << entry.absoluteFilePath();
    }
    std::uint64_t written = 0, reloaded = 0;
    for (int f = 0; f < writtenFiles.size(); ++f) {
        const QString& file = writtenFiles.at(f);
        LasFileInfo info;
        std::string error;
        // The header count of every written file enters the sum, so a collection clipped into
        // several files is compared as a whole. One unreadable file fails the check.
        if (!inspect_las_file(tarvikFsPath(file), info, error)) {
            window.appendLog(QStringLiteral("QUICKCLIP CHECK: the written file cannot be read back: %1 | %2")
                                 .arg(QFileInfo(file).fileName(), QString::fromStdString(error)));
            return false;
        }
        written += info.point_count;
        // The full load is done for the first file of the walk and stands as the sample of
        // readability; the others are inspected but not loaded, which limits time and memory.
        if (f == 0) {
            PointCloud cloud;
            // Every point of the file: the reload proves the whole file reads.
            if (!cloud.load(tarvikFsPath(file), std::numeric_limits<std::uint64_t>::max(), PointCloudLoadTransform{},
                            error)) {
                window.appendLog(QStringLiteral("QUICKCLIP CHECK: the written points cannot be loaded: %1 | %2")
                                     .arg(QFileInfo(file).fileName(), QString::fromStdString(error)));
                return false;
            }
            reloaded = cloud.points.size();
        }
    }

    // For a streamed collection scene.points is the display sample, not the full data, and that is
    // what the clip has to surpass.
    const std::uint64_t sample = scene.points.size();
    const bool counted = tarvikQuickClipCountsMatch(written, inside);
    const bool readable = !writtenFiles.isEmpty() && reloaded > 0;
    // Shows that the clip read the sources and not the sample. With 50000 sample points and
    // 2000000 inside, a clip of the sample could write 50000 at most and fails. When the sample is
    // empty or already as large as the inside count, the comparison proves nothing and is passed.
    const bool fuller = readable && (sample == 0 || sample >= inside || written > sample);
    const double share = sourcePoints == 0 ? 0.0 : static_cast<double>(written) * 100.0 / static_cast<double>(sourcePoints);
    window.appendLog(QStringLiteral("QUICKCLIP CHECK | tiles=%1 | source_points=%2 | polygon=50% x 50% of the extent | "
                                    "indexed points inside=%3 | written=%4 in %5 file(s) (%6% of the collection) | "
                                    "first file reloaded with %7 point(s) | display sample=%8 | counts match=%9 | "
                                    "readable=%10 | fuller than the sample=%11")
                         .arg(tiles.size())
                         .arg(static_cast<qulonglong>(sourcePoints))
                         .arg(static_cast<qulonglong>(inside))
                         .arg(static_cast<qulonglong>(written))
                         .arg(writtenFiles.size())
                         .arg(fixed2(share))
                         .arg(static_cast<qulonglong>(reloaded))
                         .arg(static_cast<qulonglong>(sample))
                         .arg(yesNo(counted), yesNo(readable), yesNo(fuller)));
    const bool clipOk = counted && readable && fuller;
    // The same two log lines are written on success and failure; just the level differs, so a
    // failed run stands out in the log.
    const std::string level = clipOk ? "INFO" : "ERROR";
    write_log_line(level, QStringLiteral("QUICKCLIP CHECK | counted=%1 readable=%2 fuller_than_sample=%3 | written=%4 "
                                         "expected=%5 display_sample=%6")
                              .arg(yesNo(counted), yesNo(readable), yesNo(fuller))
                              .arg(static_cast<qulonglong>(written))
                              .arg(static_cast<qulonglong>(inside))
                              .arg(static_cast<qulonglong>(sample))
                              .toStdString());
    write_log_line(level, QStringLiteral("QUICKCLIP CHECK | files=%1 | written_detail=%2")
                              .arg(writtenFiles.size())
                              .arg(detail)
                              .toStdString());

    // Has to follow the counting and reloading above, since it takes the written files away. The
    // removal is itself tested: no "clip_*" folder may be left in the cache.
    tarvikRemoveQuickClipCacheOnExit(window);
    const bool cleaned = clipFolders(cache).isEmpty();
    window.appendLog(QStringLiteral("QUICKCLIP CHECK | temporary cache removed=%1").arg(yesNo(cleaned)));
    const bool passed = clipOk && cleaned;
    qInfo("QUICKCLIP CHECK RESULT: %s", passed ? "PASS" : "FAIL");
    return passed;
}

// --- Clip layer of resident points ---------------------------------------------------------------

bool tarvikRunQuickClipLayerCheck(TarvikMainWindow& window, const QString& sourceFile, const QString& outputFolder)
{
    // Goes through a first box clip, its layer's visibility and bounds, its use as a tool input, a
    // second overlapping clip and a cache purge. Results are gathered in flags and judged together
    // near the end, so one failing step still leaves a full report.
    const BoxAnswerer boxes(window);
    const QString heading = QStringLiteral("CLIP LAYER CHECK");
    const QString name = QStringLiteral("ClipLayerCheck");
    if (!openResident(window, sourceFile, outputFolder, name, heading))
        return false;
    QtSceneModel& scene = *window.sceneModel;
    const std::size_t residentBefore = scene.points.size();
    if (residentBefore < 1000) {
        window.appendLog(QStringLiteral("CLIP LAYER CHECK: only %1 resident point(s); too few to clip")
                             .arg(static_cast<qulonglong>(residentBefore)));
        return false;
    }
    const Extent6 extent = checkExtent(scene);
    const double width = extent[3] - extent[0], height = extent[4] - extent[1];
    // Written as a negated comparison so that a NaN extent is refused along with zero and negative
    // ones.
    if (!(width > 0.0) || !(height > 0.0)) {
        window.appendLog(QStringLiteral("CLIP LAYER CHECK: the source file has no usable extent"));
        return false;
    }
    // Two percent of the shorter side, with a floor so it cannot become zero: an extent of 200 by
    // 100 allows 2.0 beyond the box.
    const double tolerance = std::max(std::min(width, height) * 0.02, 1e-6);
    const auto boxRing = [&](double f0, double f1) {
        return tarvikQuickClipCheckBox(extent[0], extent[1], extent[3], extent[4], f0, f0, f1, f1);
    };
    // Selects by plain comparison, edges included, and so does not depend on the view's own
    // selection code. It reads ring corners 0 and 2, which holds for rings from boxRing but not
    // for a general polygon.
    const auto boxPoints = [&scene](const std::vector<QPointF>& ring) {
        const double x0 = ring[0].x(), y0 = ring[0].y(), x1 = ring[2].x(), y1 = ring[2].y();
        std::vector<Point> points;
        for (const Point& p : scene.points)
            if (p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1)
                points.push_back(p);
        return points;
    };

    // First drawing.
    const std::vector<QPointF> first = boxRing(0.25, 0.75);
    std::vector<Point> firstPoints = boxPoints(first);
    // Must be read here, as the vector is moved into the clip a few lines below. It is the count
    // the layer has to match.
    const std::size_t boxCount = firstPoints.size();
    const std::size_t sourcesBefore = scene.source_paths.size();
    // The tick state before the clip; the comparison afterwards looks just at sources that were
    // ticked, so one that was off already is not held against the clip.
    std::vector<bool> tickedBefore;
    for (std::size_t i = 0; i < sourcesBefore; ++i)
        tickedBefore.push_back(scene.is_source_enabled(i));
    const bool firstClipOk = clipAsUser(window, true, std::move(firstPoints), name, first);
    const std::size_t sourcesAfter = scene.source_paths.size();
    const std::size_t residentAfter = scene.points.size();
    bool earlierTicked = true;
    for (std::size_t i = 0; i < tickedBefore.size(); ++i)
        if (tickedBefore[i] && i < scene.source_enabled.size() && !scene.is_source_enabled(i))
            earlierTicked = false;
    // Guards the subtraction: with no sources, 0 - 1 would wrap to the largest size_t.
    const std::size_t last = sourcesAfter == 0 ? 0 : sourcesAfter - 1;
    const bool layerTicked = sourcesAfter > sourcesBefore && scene.is_source_enabled(last);
    const ClipLayer* layer = productLayer(scene, sourcesBefore);
    // The path is copied because it outlasts the pointer: the later steps change the scene and
    // find the layer again by this path.
    const std::filesystem::path layerPath = layer ? layer->path : std::filesystem::path();
    const std::size_t layerPoints = layer ? layer->indices.size() : 0;

    std::size_t visible = 0;
    // With the other sources switched off, the question is whether the layer makes its points
    // visible on its own.
    showSources(window, true);
    if (layer)
        for (std::uint32_t index : layer->indices)
            if (index >= scene.points.size() || scene.isPointVisible(scene.points[index], index))
                ++visible;
    // Switches the sources on again, because the steps after this expect the input and the product
    // both ticked.
    if (sourcesAfter > 0)
        showSources(window, false);
    // An empty layer would satisfy the equality as 0 == 0, so at least one point is required.
    const bool everyVisible = layerPoints > 0 && visible == layerPoints;

    bool haveBounds = false;
    double lminX = 0, lminY = 0, lmaxX = 0, lmaxY = 0;
    // Looked up afresh, since the display changes above came after the first lookup. Without a
    // layer haveBounds stays false, and the box test fails instead of passing on zeros.
    if ((layer = scene.find_clip_layer(layerPath)) != nullptr)
        for (std::uint32_t index : layer->indices) {
            if (index >= scene.points.size())
                continue;
            const double x = scene.points[index].x, y = scene.points[index].y;
            // The first valid point sets all four limits. Starting from the initial zeros would
            // pull the box towards the origin whenever the layer lies away from it.
            if (!haveBounds) {
                lminX = lmaxX = x;
                lminY = lmaxY = y;
                haveBounds = true;
            }
            lminX = std::min(lminX, x);
            lmaxX = std::max(lmaxX, x);
            lminY = std::min(lminY, y);
            lmaxY = std::max(lmaxY, y);
        }
    const bool withinBox = haveBounds && lminX >= first[0].x() - tolerance && lmaxX <= first[2].x() + tolerance &&
                           lminY >= first[0].y() - tolerance && lmaxY <= first[2].y() + tolerance;
    // Exactly one new source is demanded: a clip that adds two, or one with an empty layer, fails.
    const bool oneProduct = firstClipOk && sourcesAfter == sourcesBefore + 1 && layerPoints > 0;

    // The layer as the input of a tool, and what a tool's result leaves of it.
    bool usable = false;
    bool survives = false;
    QString note = QStringLiteral("not run");
    if (layerPoints > 0) {
        // While the scope is active, scene.points holds the chosen source's points alone, so its
        // size must equal the layer's. An exception marks the step as failed and lets the rest of
        // the check go on.
        try {
            SourceSubsetScope scope(scene, {static_cast<std::uint64_t>(last)}, false);
            usable = scope.isActive() && scene.points.size() == layerPoints;
            scope.mergeBack(false);
        } catch (const std::exception&) {
            usable = false;
        }
        try {
            std::size_t scoped = 0;
            {
                // The inner block ends the scope before the layer is looked up again, so the test
                // sees the scene as it is after the scope is gone. The size is read before
                // mergeBack, while the scene is still narrowed.
                SourceSubsetScope scope(scene, {static_cast<std::uint64_t>(last)}, false);
                scoped = scene.points.size();
                scope.mergeBack(true);
            }
            const ClipLayer* after = scene.find_clip_layer(layerPath);
            const std::size_t afterCount = after ? after->indices.size() : 0;
            // The layer must still be found under the same path with the same number of points.
            // The note keeps the numbers behind this verdict for the report.
            survives = scoped == layerPoints && after != nullptr && afterCount == layerPoints;
            note = QStringLiteral("scoped=%1 after=%2 resident=%3")
                       .arg(static_cast<qulonglong>(scoped))
                       .arg(static_cast<qulonglong>(afterCount))
                       .arg(static_cast<qulonglong>(scene.points.size()));
        } catch (const std::exception& error) {
            survives = false;
            note = QStringLiteral("threw: ") + QString::fromUtf8(error.what());
        }
    }

    // Second drawing, overlapping the first: a product of the input, not of
    // the first product, in a folder of its own.
    const QString cache = QDir::fromNativeSeparators(QDir(outputFolder).absoluteFilePath(QStringLiteral("Cache/QuickClip")));
    // Both lists are taken before the second clip. They serve twice: to find what the second clip
    // added and to prove that the first product was there alone.
    const QSet<QString> foldersBefore = clipFolders(cache);
    const QStringList filesBefore = lazFilesIn(foldersBefore);
    const std::size_t sourcesBefore2 = scene.source_paths.size();
    const std::size_t residentBefore2 = scene.points.size();
    // From 0.45 to 0.85, it shares 0.45 to 0.75 with the first box. Clipping the first product by
    // mistake would lose the points beyond 0.75.
    const std::vector<QPointF> second = boxRing(0.45, 0.85);
    std::vector<Point> secondPoints = boxPoints(second);
    const std::size_t offered = secondPoints.size();
    const bool secondClipOk = clipAsUser(window, true, std::move(secondPoints), name + QStringLiteral("2"), second);
    QSet<QString> newFolders = clipFolders(cache);
    newFolders.subtract(foldersBefore);
    const QStringList newFiles = lazFilesIn(newFolders);
    // Collects the source index of points appended by the second clip. Since a clip is expected to
    // add a layer and no points, the set is normally empty; it is reported but does not enter the
    // verdict.
    std::set<std::uint32_t> newSourceIds;
    for (std::size_t i = residentBefore2; i < scene.points.size(); ++i)
        newSourceIds.insert(scene.points[i].source_index);
    const ClipLayer* secondLayer = productLayer(scene, sourcesBefore2);
    // The layer must name the input file, the first source, as its parent. Normalizing both paths
    // makes spellings such as "a/./b" and "a/b" equal without asking the file system.
    const bool forInputOnly = secondLayer != nullptr && !secondLayer->indices.empty() && !scene.source_paths.empty() &&
                              secondLayer->parent_path.lexically_normal() ==
                                  scene.source_paths.front().lexically_normal();
    // Before the second clip the first product is the last source, hence size minus one, with the
    // same guard against wrapping.
    const std::size_t firstIndex = sourcesBefore2 == 0 ? 0 : sourcesBefore2 - 1;
    const bool oneFolderBefore = foldersBefore.size() == 1;
    const bool oneFileBefore = filesBefore.size() == 1;
    const bool firstTicked = firstIndex < scene.source_paths.size() && scene.is_source_enabled(firstIndex);
    const bool firstExists = oneFileBefore && QFileInfo::exists(filesBefore.front());
    // The four conditions are kept apart so the report can say which of them broke when the first
    // product is lost.
    const bool firstKept = oneFolderBefore && oneFileBefore && firstTicked && firstExists;
    const bool oneFile = newFiles.size() == 1;
    const QString expectedName = tarvikQuickClipExpectedProductName(sourceFile);
    const bool plainName = oneFile && QFileInfo(newFiles.front()).fileName() == expectedName;
    // True for an empty list as well, so it carries weight only together with oneFile in the
    // verdict.
    const bool noCopySuffix = std::none_of(newFiles.begin(), newFiles.end(), [](const QString& file) {
        return tarvikQuickClipHasCopySuffix(QFileInfo(file).fileName());
    });

    // A stray product in the cache goes; the products in use stay.
    const QString stray = QDir(cache).filePath(QStringLiteral("orphan_leftover_clip.laz"));
    {
        // The block closes the file before the purge, because Windows refuses to delete a file
        // that is still open. If it cannot be created, the purge has nothing to remove and the
        // count test fails.
        QFile file(stray);
        if (file.open(QIODevice::WriteOnly))
            file.write("orphan", 6);
    }
    // A window without the hook counts as zero files purged and fails. Requiring exactly 1 also
    // catches a purge that takes products still in use.
    const int purged = window.purgeQuickClipCacheFilesHook ? window.purgeQuickClipCacheFilesHook() : 0;
    const bool purgeOk = !QFileInfo::exists(stray) && purged == 1;
    const bool usedKept = oneFile && QFileInfo::exists(newFiles.front());

    const QString sourceName = QFileInfo(sourceFile).fileName();
    // QString::arg fills the lowest numbered marker left, so the arguments must follow the marker
    // order. The layer's point count is passed twice, for %4 and again for %11.
    const QString firstLine =
        QStringLiteral("CLIP LAYER CHECK | source=%1 | resident=%2 | box_points=%3 | layer points=%4 | points "
                       "appended=%5 | sources %6 -> %7 | layer ticked=%8 | originals still ticked=%9 | layer points "
                       "visible=%10/%11 | layer within the box=%12 | box=[%13,%14 .. %15,%16] | layer=[%17,%18 .. "
                       "%19,%20] | usable as a tool input=%21 | layer survives a tool result=%22 | %23")
            .arg(sourceName)
            .arg(static_cast<qulonglong>(residentBefore))
            .arg(static_cast<qulonglong>(boxCount))
            .arg(static_cast<qulonglong>(layerPoints))
            .arg(residentAfter == residentBefore ? QStringLiteral("none") : QStringLiteral("POINTS"))
            .arg(static_cast<qulonglong>(sourcesBefore))
            .arg(static_cast<qulonglong>(sourcesAfter))
            .arg(yesNo(layerTicked), yesNo(earlierTicked))
            .arg(static_cast<qulonglong>(visible))
            .arg(static_cast<qulonglong>(layerPoints))
            .arg(yesNo(withinBox))
            .arg(fixed2(first[0].x()), fixed2(first[0].y()), fixed2(first[2].x()), fixed2(first[2].y()))
            .arg(fixed2(haveBounds ? lminX : 0.0), fixed2(haveBounds ? lminY : 0.0), fixed2(haveBounds ? lmaxX : 0.0),
                 fixed2(haveBounds ? lmaxY : 0.0))
            .arg(yesNo(usable), yesNo(survives), note);
    QStringList folderStamps, fileNames, ids;
    // Copied into a list for sorting, as the set gives the folders in no fixed order.
    QStringList sortedFolders(newFolders.begin(), newFolders.end());
    sortedFolders.sort(Qt::CaseSensitive);
    for (const QString& folder : sortedFolders) {
        // Keeps what follows "/clip_", which is 6 characters long: ".../clip_A" is reported as
        // "A". The last occurrence is used, so a parent folder with a similar name does not
        // matter.
        const qsizetype at = folder.lastIndexOf(QLatin1String("/clip_"));
        folderStamps << (at < 0 ? folder : folder.mid(at + 6));
    }
    for (const QString& file : newFiles)
        fileNames << QFileInfo(file).fileName();
    for (std::uint32_t id : newSourceIds)
        ids << QString::number(id);
    const QString secondLine =
        QStringLiteral("CLIP LAYER CHECK | second drawing | source=%1 | offered=%2 | files written=%3 | folder(s)=%4 | "
                       "names=%5 | new source id(s)={%6} | one file per drawing=%7 | plain name=%8 | no copy suffix=%9 "
                       "| one product for the input only=%10 | first product kept=%11 (folder=%12 file=%13 ticked=%14 "
                       "exists=%15) | unused cache product removed=%16 | used product kept=%17")
            .arg(sourceName)
            .arg(static_cast<qulonglong>(offered))
            .arg(newFiles.size())
            .arg(folderStamps.join(QStringLiteral(", ")), fileNames.join(QStringLiteral(", ")), ids.join(QLatin1Char(',')))
            .arg(yesNo(oneFile), yesNo(plainName), yesNo(noCopySuffix), yesNo(forInputOnly), yesNo(firstKept),
                 yesNo(oneFolderBefore), yesNo(oneFileBefore), yesNo(firstTicked), yesNo(firstExists))
            .arg(yesNo(purgeOk), yesNo(usedKept));
    window.appendLog(firstLine);
    qInfo().noquote() << firstLine;
    window.appendLog(secondLine);
    qInfo().noquote() << secondLine;

    // Compares the layer with the direct box count, not with the number the clip itself reports.
    const bool countMatches = layerPoints == boxCount;
    // Besides the flags above, the second clip must have made exactly one new folder, and the
    // first must have left the resident point count unchanged.
    const bool passed = oneProduct && layerTicked && earlierTicked && countMatches && everyVisible && withinBox &&
                        secondClipOk && newFolders.size() == 1 && oneFile && plainName && noCopySuffix &&
                        forInputOnly && firstKept && purgeOk && usedKept && residentAfter == residentBefore && usable &&
                        survives;
    // Comes after the verdict, because the tests above need the product files on disk.
    tarvikRemoveQuickClipCacheOnExit(window);
    const QString resultLine = QStringLiteral("CLIP LAYER CHECK RESULT: %1 | count matches=%2 | every product point "
                                              "visible=%3")
                                   .arg(passFail(passed), yesNo(countMatches), yesNo(everyVisible));
    window.appendLog(resultLine);
    qInfo().noquote() << resultLine;
    writeResultFile(outputFolder, QStringLiteral("clip_layer_check.txt"),
                    firstLine + QLatin1Char('\n') + secondLine + QLatin1Char('\n') + resultLine + QLatin1Char('\n'));
    return passed;
}

// --- The eight clips of resident points ----------------------------------------------------------

bool tarvikRunQuickClipMatrixCheck(TarvikMainWindow& window, const QString& sourceFile, const QString& outputFolder)
{
    // Runs each of the eight combinations as a separate clip and adds a line for it to the report;
    // a failing combination is counted and the rest still run.
    const BoxAnswerer boxes(window);
    // The 3D part maps rings through the widget's projection and measures in pixels, so the window
    // gets a fixed size and has to be shown first.
    window.resize(1600, 900);
    window.show();
    QCoreApplication::processEvents();
    if (!openResident(window, sourceFile, outputFolder, QStringLiteral("ClipMatrixCheck"),
                      QStringLiteral("CLIP MATRIX CHECK")))
        return false;
    QtSceneModel& scene = *window.sceneModel;
    scene.pointCloudVisible = true;
    window.show3DView(false);
    // Resets the camera, lets events run, repaints and lets them run again, so that the projection
    // used below belongs to a view that has settled.
    if (window.cloudView)
        window.cloudView->resetCamera();
    tarvikQuickClipCheckWait(500);
    if (window.cloudView)
        window.cloudView->repaint();
    tarvikQuickClipCheckWait(200);
    if (scene.points.size() < 1000) {
        window.appendLog(QStringLiteral("CLIP MATRIX CHECK: too few resident points to clip"));
        return false;
    }
    const Extent6 extent = checkExtent(scene);
    const double width = extent[3] - extent[0], height = extent[4] - extent[1];
    // Turns fractions of the extent into ground positions: with x from 100 to 300, 0.30 becomes
    // 160.
    const auto fractions = [&](std::initializer_list<std::pair<double, double>> pairs) {
        std::vector<QPointF> ring;
        for (const auto& [fx, fy] : pairs)
            ring.emplace_back(extent[0] + fx * width, extent[1] + fy * height);
        return ring;
    };
    // The shapes are chosen to differ: the polygon has a notch at (0.50, 0.50), so (0.60, 0.50) is
    // outside it although inside its bounding rectangle. A clip that used the rectangle alone
    // would give wrong counts.
    const std::vector<QPointF> boxShape = fractions({{0.30, 0.30}, {0.70, 0.30}, {0.70, 0.70}, {0.30, 0.70}});
    const std::vector<QPointF> polygonShape =
        fractions({{0.25, 0.25}, {0.65, 0.30}, {0.50, 0.50}, {0.70, 0.65}, {0.30, 0.70}});

    QStringList lines;
    int failures = 0;
    for (const bool in3D : {false, true})
        for (const bool keepInside : {true, false})
            for (const bool box : {true, false}) {
                const QString shapeName = box ? QStringLiteral("box") : QStringLiteral("polygon");
                const QString label = QStringLiteral("clip_%1_%2_%3")
                                          .arg(in3D ? QStringLiteral("3d") : QStringLiteral("2d"), shapeName,
                                               keepInside ? QStringLiteral("in") : QStringLiteral("out"));
                // A copy, because the 3D branch replaces the ring with the one mapped back from
                // the screen.
                std::vector<QPointF> ring = box ? boxShape : polygonShape;
                // In 3D the error starts far above the 2 pixel limit and is replaced only when the
                // mapping succeeds, so a missing view or a failed projection fails the
                // combination. In 2D nothing is mapped and 0 passes.
                double alignment = in3D ? 1e9 : 0.0;
                TarvikPointCloudView* view = window.cloudView;
                if (in3D && view) {
                    // The ring as the 3D view maps a drawing on the screen onto the ground.
                    const double z = view->cameraState().pivotZ;
                    std::vector<QPointF> screen;
                    for (const QPointF& vertex : ring) {
                        QPointF at;
                        // Stopping early leaves fewer screen points than ring vertices, and the
                        // size test below then rejects the mapping.
                        if (!view->projectToWidget(vertex.x(), vertex.y(), z, at))
                            break;
                        screen.push_back(at);
                    }
                    std::vector<QPointF> ground;
                    if (screen.size() == ring.size() && view->quickClipMapRing(screen, ground) &&
                        ground.size() == ring.size()) {
                        // From here on the mapped ring is used for the selection, the reference
                        // count and the clip, so all three refer to the same shape even if the
                        // mapping moved a vertex slightly.
                        ring = ground;
                        alignment = 0.0;
                        for (std::size_t i = 0; i < ring.size(); ++i) {
                            QPointF at;
                            // Projects each mapped vertex back and keeps the largest distance from
                            // where it was drawn. Vertices 0.4, 0.1, 1.3 and 0.2 pixels away give
                            // an alignment of 1.3.
                            if (view->projectToWidget(ring[i].x(), ring[i].y(), z, at))
                                alignment = std::max(alignment, std::hypot(at.x() - screen[i].x(), at.y() - screen[i].y()));
                        }
                    }
                }
                // The selection under test comes from the view. Without a view it is empty, and
                // the combination fails later because the layer must hold points.
                std::vector<Point> selection = view ? view->quickClipSelect(ring, keepInside) : std::vector<Point>();
                const std::size_t selected = selection.size();
                const std::vector<ClipVertex> vertices = tarvikClipVertices(ring);
                // The reference count tests every resident point against the ring; the bool result
                // adds 1 or 0.
                std::size_t insideCount = 0;
                for (const Point& p : scene.points)
                    insideCount += point_in_polygon(vertices, static_cast<double>(p.x), static_cast<double>(p.y));
                // The outside is the complement of the inside: with 10000 points and 3000 inside,
                // an outside clip must yield 7000.
                const std::size_t expected = keepInside ? insideCount : scene.points.size() - insideCount;
                // Read anew for each combination, so the product is recognised whatever the
                // earlier rounds left in the source list.
                const std::size_t sourcesBefore = scene.source_paths.size();
                const std::size_t residentBefore = scene.points.size();
                const bool clipped = clipAsUser(window, keepInside, std::move(selection), label, ring);
                const ClipLayer* layer = productLayer(scene, sourcesBefore);
                const std::filesystem::path layerPath = layer ? layer->path : std::filesystem::path();
                const std::size_t layerCount = layer ? layer->indices.size() : 0;
                // The view's selection and the layer must both equal the reference, which
                // separates a wrong selection from points lost while the layer was made.
                const bool layerOk = clipped && selected == expected && layerCount == expected;
                const bool appendedNone = scene.points.size() == residentBefore;
                const auto visibleCount = [&] {
                    // Looks the layer up by path on each call, because the calls follow changes of
                    // the displayed sources; the earlier pointer serves just as a sign that there
                    // was a product.
                    const ClipLayer* current = layer ? scene.find_clip_layer(layerPath) : nullptr;
                    std::size_t count = 0;
                    if (current)
                        for (std::uint32_t index : current->indices)
                            if (index < scene.points.size() && scene.isPointVisible(scene.points[index], index))
                                ++count;
                    return count;
                };
                // Counts twice: with the product shown alone, then with every source shown. The
                // layer must be fully visible both times.
                showSources(window, true);
                const std::size_t visibleAlone = visibleCount();
                const bool aloneOk = layerCount > 0 && visibleAlone == layerCount;
                showSources(window, false);
                const std::size_t drawn = visibleCount();
                // A ring that holds no points could agree on zero everywhere, so some points must
                // lie inside it, for outside clips too.
                const bool drawnOk = drawn == layerCount && insideCount > 0;
                const bool alignmentOk = !in3D || alignment < 2.0;
                // Removed after the last visibility count, so the next combination does not start
                // with this layer in place.
                if (layer)
                    scene.remove_clip_layer(layerPath);
                const bool passed = layerOk && appendedNone && aloneOk && drawnOk && alignmentOk;
                failures += passed ? 0 : 1;
                // Marker %10 takes the word "drawn" and %11 its number, so the arguments have to
                // stay in this order.
                lines << QStringLiteral("  %1 %2 %3 | selected=%4 (expected %5) | layer=%6 | appended=%7 | visible "
                                        "alone=%8/%9 | %10=%11 | alignment=%12 px | %13")
                             .arg(in3D ? QStringLiteral("3D") : QStringLiteral("2D"), shapeName,
                                  keepInside ? QStringLiteral("IN") : QStringLiteral("OUT"))
                             .arg(static_cast<qulonglong>(selected))
                             .arg(static_cast<qulonglong>(expected))
                             .arg(static_cast<qulonglong>(layerCount))
                             .arg(appendedNone ? QStringLiteral("none") : QStringLiteral("POINTS"))
                             .arg(static_cast<qulonglong>(visibleAlone))
                             .arg(static_cast<qulonglong>(layerCount))
                             .arg(QStringLiteral("drawn"))
                             .arg(static_cast<qulonglong>(drawn))
                             .arg(fixed2(alignment), passFail(passed));
            }

    // A single failed combination fails the whole check.
    const bool passed = failures == 0;
    QString text = QStringLiteral("CLIP MATRIX CHECK | source=%1 | resident=%2 | combinations=8 | failures=%3\n")
                       .arg(QFileInfo(sourceFile).fileName())
                       .arg(static_cast<qulonglong>(scene.points.size()))
                       .arg(failures);
    for (const QString& line : lines)
        text += line + QLatin1Char('\n');
    text += QStringLiteral("CLIP MATRIX CHECK RESULT: %1\n").arg(passFail(passed));
    // The report file is written whether the check passed or failed, ahead of the same lines going
    // to the application log.
    writeResultFile(outputFolder, QStringLiteral("clip_matrix_check.txt"), text);
    for (const QString& line : lines)
        window.appendLog(line);
    window.appendLog(QStringLiteral("CLIP MATRIX CHECK RESULT: %1 (%2 of 8 combinations failed)")
                         .arg(passFail(passed))
                         .arg(failures));
    qInfo("CLIP MATRIX CHECK RESULT: %s | failures=%d", passed ? "PASS" : "FAIL", failures);
    return passed;
}

} // namespace tarvik
