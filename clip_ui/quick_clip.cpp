/*
 * Lets the user draw a shape on the map or in the 3D view, previews which points it selects and
 * writes them as new layers. tarvikInstallQuickClip binds the commands; control then runs from
 * tarvikStartQuickClip through the drawing to tarvikPreviewQuickClip and tarvikApplyQuickClip.
 * Apply either writes the resident points or, for a streamed project, reads the source files
 * again. The steps share the window's quickClip state and the scene's ring and mask. A selection
 * has to stay in the order of the resident cloud, since points are matched back by walking both
 * lists once. Products of earlier quick clips are not used as input.
 */
#include "clip_ui/quick_clip.h"

#include <QAction>
#include <QCoreApplication>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gdal_priv.h>
#include <gdal_utils.h>
#include <ogrsf_frmts.h>

#include "catalog/region_streaming.h"
#include "catalog/streaming_project_catalog.h"
#include "pointcloud/las_export.h"
#include "pointcloud/vector_tools.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "scene/display_colors.h"
#include "scene/scene_model.h"
#include "scene/vector_layer_writer.h"
#include "clip_ui/quick_clip_files.h"
#include "view3d/point_cloud_view.h"
#include "views/map_canvas.h"
#include "window/main_window.h"
#include "window/named_icons.h"
#include "window/window_rules.h"

namespace tarvik {

namespace {

// The selector names the toolbar by its object name, so it has to match the name set in
// tarvikShowQuickClipToolbar; otherwise the frame and background are lost.
constexpr const char* kToolbarStyle =
    "QToolBar#QuickClipFloatingToolbar{background:#252b31;border:1px solid #59636d;border-radius:4px;padding:3px;"
    "spacing:2px;}QToolButton{background:transparent;border:1px solid transparent;border-radius:3px;padding:3px;}"
    "QToolButton:hover{background:#39434d;border-color:#65717c;}QToolButton:checked{background:#40566b;"
    "border-color:#72a6d8;}QLabel{color:#e9eef2;font-weight:600;padding:0 5px;}";

QString modeText(bool in3D) { return in3D ? QStringLiteral("3D") : QStringLiteral("2D"); }

// Needs the flag and a catalog. tarvikAddClippedSelectionAsSource drops both, so a later clip
// takes the resident path unless the scene has been streamed again.
bool sceneStreams(const QtSceneModel& scene) { return scene.streaming && scene.catalog; }

// Both views leave their clip drawing; the scene forgets the drawn shape.
void leaveDrawingTools(TarvikMainWindow& w, bool forgetRing)
{
    if (w.mapCanvas)
        w.mapCanvas->cancelTools();
    if (w.cloudView)
        w.cloudView->cancelQuickClip();
    // Apply passes false here and leaves the ring to resetState; starting and cancelling pass
    // true, so that no old shape remains for the next drawing.
    if (forgetRing)
        w.sceneModel->roiPolygon.clear();
    w.sceneModel->roiVisible = false;
    w.sceneModel->filter3DToRoi = false;
}

// Ends a finished clip. shrink_to_fit asks for the memory of the selection back, which can be as
// large as the resident cloud. The target sets keep their contents, but with targetsChosen false
// the next tarvikStartQuickClip fills them anew.
void resetState(TarvikMainWindow& w)
{
    QuickClipState& q = w.quickClip;
    q.selection.clear();
    q.selection.shrink_to_fit();
    w.sceneModel->roiPolygon.clear();
    q.groundRing.clear();
    if (q.toolbar)
        q.toolbar->hide();
    q.targetsChosen = false;
    q.fullResolution = false;
}

// The drawn ring is in the display frame, which is scaled and shifted. This brings it back to
// source coordinates, the frame in which raster and vector files are stored.
std::vector<QPointF> sourceFrameRing(const QtSceneModel& scene, const std::vector<QPointF>& ring)
{
    std::vector<QPointF> out;
    out.reserve(ring.size());
    for (const QPointF& p : ring)
        out.emplace_back(tarvikSourceCoordinate(p.x(), scene.scale, scene.shiftX),
                         tarvikSourceCoordinate(p.y(), scene.scale, scene.shiftY));
    return out;
}

void showBox(TarvikMainWindow& w, QMessageBox::Icon icon, const QString& title, const QString& text)
{
    QMessageBox box(icon, title, text, QMessageBox::Ok, &w);
    box.exec();
}

} // namespace

// --- Cache paths -------------------------------------------------------------------------------------

bool tarvikIsQuickClipSource(const TarvikMainWindow& window, const QString& path)
{
    return tarvikIsQuickClipCacheFile(path, window.projectFolderPath);
}

// One flag per source in the order of source_paths, so a point's source_index looks up its flag
// directly. Callers compare the index with the size first. The flags describe the list at the time
// of the call and have to be taken again after sources are added.
std::vector<bool> tarvikQuickClipCacheSourceFlags(const TarvikMainWindow& window)
{
    std::vector<bool> flags;
    flags.reserve(window.sceneModel->source_paths.size());
    for (const std::filesystem::path& p : window.sceneModel->source_paths)
        flags.push_back(tarvikIsQuickClipSource(window, tarvikQtPath(p)));
    return flags;
}

// --- Resident clip -----------------------------------------------------------------------------------

bool tarvikAddClippedSelectionAsSource(TarvikMainWindow& w, std::vector<Point> selection, const QString& label,
                                       const std::vector<QPointF>& ring)
{
    (void)label;
    // Matches the selection to the resident points, writes one LAZ per source and registers each
    // file as a clip layer that refers to resident points by index. The selection must be in cloud
    // order. No layer is added until the files have been written, so a return before that point
    // leaves the layer list as it was.
    QtSceneModel& scene = *w.sceneModel;
    if (selection.empty())
        return false;
    // Wait for a streamed display load to settle: its result replaces the
    // resident points the selection was matched against.
    const auto waitStart = std::chrono::steady_clock::now();
    // Events are handled in slices of up to 50 ms, so the load can report its end and the window
    // keeps reacting. After two minutes the wait gives up and the user is asked to apply again.
    while (w.streamingRefreshRunning &&
           std::chrono::steady_clock::now() - waitStart < std::chrono::milliseconds(120000))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (w.streamingRefreshRunning) {
        showBox(w, QMessageBox::Information, QStringLiteral("Clip"),
                QStringLiteral("Wait for the current display load to finish, then apply the clip."));
        return false;
    }
    if (scene.primary_path.empty())
        return false;

    const std::vector<bool> cacheFlags = tarvikQuickClipCacheSourceFlags(w);
    const std::size_t sourceCount = scene.source_paths.size();
    // Keeps a clip from being cut out of an earlier clip. The bounds test stands first because
    // cacheFlags has sourceCount entries: with three sources, a point of source 3 is dropped
    // without a lookup.
    std::erase_if(selection, [&](const Point& p) {
        return p.source_index >= sourceCount || cacheFlags[p.source_index];
    });
    if (selection.empty()) {
        showBox(w, QMessageBox::Information, QStringLiteral("Clip"),
                QStringLiteral("Only previous Quick Clip products fall inside this drawing.\n\nA clip is always taken "
                               "from the project's input data, so nothing was written. Untick the clip layers and "
                               "draw over the source, or export a clip you want to keep with right-click > Save "
                               "this layer as LAS/LAZ... and import it as input."));
        return false;
    }

    // Painting waits while the layers change under the views.
    const bool mapUpdates = w.mapCanvas && w.mapCanvas->updatesEnabled();
    const bool cloudUpdates = w.cloudView && w.cloudView->updatesEnabled();
    if (w.mapCanvas)
        w.mapCanvas->setUpdatesEnabled(false);
    if (w.cloudView)
        w.cloudView->setUpdatesEnabled(false);
    // The destructor gives both views their earlier painting state back on each return below. It
    // restores the remembered value instead of simply switching painting on, so a view that was
    // already paused stays paused.
    struct RestorePainting {
        TarvikMainWindow& w;
        bool map, cloud;
        ~RestorePainting()
        {
            if (w.mapCanvas)
                w.mapCanvas->setUpdatesEnabled(map);
            if (w.cloudView)
                w.cloudView->setUpdatesEnabled(cloud);
        }
    } restore{w, mapUpdates, cloudUpdates};

    // The selection is a subsequence of the resident cloud in cloud order.
    std::vector<std::uint64_t> indices;
    indices.reserve(selection.size());
    // One pass over both lists: the cursor moves on when the resident point equals the next
    // selected one. For resident points A B C D and the selection B D the indices become 1 and 3.
    // Exact comparison of coordinates works because the selection holds copies of these points.
    for (std::size_t i = 0, cursor = 0; i < scene.points.size() && cursor < selection.size(); ++i) {
        const Point& r = scene.points[i];
        const Point& s = selection[cursor];
        if (r.x == s.x && r.y == s.y && r.z == s.z && r.source_index == s.source_index) {
            indices.push_back(i);
            ++cursor;
        }
    }
    // Selected points without a partner mean that the resident cloud has changed since the
    // preview. Stopping here, before a file exists, avoids layers whose indices point at other
    // points.
    if (indices.size() < selection.size()) {
        showBox(w, QMessageBox::Warning, QStringLiteral("Clip"),
                QStringLiteral("The selection changed. Redraw the clip before exporting."));
        return false;
    }

    std::vector<Point> toWrite = selection;
    // In these modes z holds a height above ground, while the output has to hold elevations like
    // its source. The elevation is looked up by resident index, so pointElevations must have one
    // entry per resident point and the indices must be complete before this step.
    if (scene.vertical_domain_hag || scene.heightAboveGroundCloud) {
        if (scene.pointElevations.size() != scene.points.size()) {
            showBox(w, QMessageBox::Warning, QStringLiteral("Clip"),
                    QStringLiteral("Original elevations are unavailable. Export normalized data separately; it "
                                   "cannot be mixed with elevation sources."));
            return false;
        }
        for (std::size_t i = 0; i < toWrite.size(); ++i)
            toWrite[i].z = scene.pointElevations[indices[i]];
    }

    const PointCloudLoadTransform transform = scene.transform;
    const QString folder = tarvikMakeQuickClipFolder(tarvikQuickClipCacheRoot(w.projectFolderPath),
                                                     QDateTime::currentDateTime(), true);
    if (folder.isEmpty()) {
        showBox(w, QMessageBox::Warning, QStringLiteral("Clip"),
                QStringLiteral("Could not create the Quick Clip output folder."));
        return false;
    }
    // Remembers the folder for tarvikRemoveQuickClipCacheOnExit; the test keeps one folder from
    // being listed twice.
    if (!w.quickClip.temporaryFolders.contains(folder))
        w.quickClip.temporaryFolders.append(folder);

    // Groups positions in toWrite by source. The map is sorted, so jobs and file names come out in
    // source order, and within a group the points keep their cloud order.
    std::map<std::uint32_t, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < toWrite.size(); ++i)
        groups[toWrite[i].source_index].push_back(i);
    const Extent6 extent = scene.has_header_extent ? scene.header_extent : scene.extent;
    std::vector<QuickClipWriteJob> jobs;
    QSet<QString> usedNames;
    for (const auto& [source, members] : groups) {
        QuickClipWriteJob job;
        const std::filesystem::path sourcePath =
            source < scene.source_paths.size() ? scene.source_paths[source] : scene.primary_path;
        job.cloud.describe_sources({sourcePath}, members.size(), extent, transform);
        job.points.reserve(members.size());
        job.residentIndices.reserve(members.size());
        // Points and indices are appended together, so entry k of residentIndices is the resident
        // position of entry k of points. The layer registered later takes its indices from there.
        for (std::size_t m : members) {
            job.points.push_back(toWrite[m]);
            job.residentIndices.push_back(indices[m]);
        }
        // usedNames is shared by the whole loop, so two sources with the same file name in
        // different folders get two outputs.
        const QString name = tarvikUniqueFileName(
            tarvikQuickClipOutputName(tarvikQtPath(sourcePath), source, w.quickClip.keepInside), usedNames);
        job.outputPath = tarvikFsPath(QDir(folder).filePath(name));
        jobs.push_back(std::move(job));
    }

    QProgressDialog progress(QStringLiteral("Writing %1 source-preserving compressed LAZ file(s) in parallel (original "
                                            "files are not reread)...")
                                 .arg(jobs.size()),
                             QString(), 0, 0, &w);
    progress.setWindowModality(Qt::ApplicationModal);
    // Without a cancel button the user cannot leave the dialog while the files are being written;
    // the maximum of 0 makes it a busy bar without a percentage.
    progress.setCancelButton(nullptr);
    progress.setMinimumDuration(0);
    progress.show();
    QFutureWatcher<QString> watcher;
    // The worker refers to jobs by reference, so this function must not return or change jobs
    // before the watcher reports the end. The loop below ensures that and keeps the dialog
    // painted.
    watcher.setFuture(QtConcurrent::run([&jobs] { return tarvikWriteQuickClipJobs(jobs); }));
    while (!watcher.isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    progress.close();
    const QString writeError = watcher.result();
    // One failed file stops the registration of the whole set. Files already written stay in the
    // folder, which is on the list for the cleanup at exit.
    if (!writeError.isEmpty()) {
        showBox(w, QMessageBox::Warning, QStringLiteral("Clip"), writeError);
        return false;
    }

    // Taken before the loop, because registering layers adds sources and the processing flags
    // below need the old count.
    const std::size_t oldSources = scene.source_paths.size();
    std::vector<QPointF> localRing = ring;
    std::size_t registered = 0;
    for (QuickClipWriteJob& job : jobs) {
        ClipLayer layer;
        layer.path = job.outputPath;
        layer.parent_path = job.cloud.source_paths.empty() ? std::filesystem::path() : job.cloud.source_paths.front();
        for (const QPointF& p : localRing)
            layer.polygon.push_back({p.x(), p.y()});
        layer.keep_inside = w.quickClip.keepInside;
        layer.indices.reserve(job.residentIndices.size());
        for (std::uint64_t i : job.residentIndices)
            layer.indices.push_back(static_cast<std::uint32_t>(i));
        std::string error;
        // A layer that is refused goes to the log and the others still count; the clip fails as a
        // whole when none could be registered.
        if (scene.register_clip_layer(std::move(layer), error))
            ++registered;
        else
            w.appendLog(QStringLiteral("Quick Clip: the product was written but its layer could not be registered: ") +
                        QString::fromStdString(error));
    }
    if (registered == 0) {
        showBox(w, QMessageBox::Warning, QStringLiteral("Clip"),
                QStringLiteral("The clipped file(s) were written, but their layers could not be registered."));
        return false;
    }

    const std::size_t newSources = scene.source_paths.size();
    w.sourceDisplayFlags.resize(newSources);
    for (std::size_t i = 0; i < newSources; ++i)
        w.sourceDisplayFlags[i] = scene.is_source_enabled(i);
    // First the flags are brought to one per old source, with missing ones taken as inputs, then a
    // false is added for each new layer. Two sources that were both ticked and one clip of each
    // give true, true, false, false, so processing does not count the clipped points twice unless
    // the user asks for them.
    if (w.workflowInputSources.size() != oldSources)
        w.workflowInputSources.resize(oldSources, true);
    w.workflowInputSources.resize(w.workflowInputSources.size() + registered, false);
    // The new layers refer to resident points by index, and a streamed refresh would replace those
    // points. Streaming is therefore switched off, together with the timer and the deferred
    // refresh that could start it again.
    scene.catalog.reset();
    scene.streaming = false;
    if (w.streamingRefreshTimer)
        w.streamingRefreshTimer->stop();
    w.streamingRefreshDeferred = false;
    scene.pointCloudVisible = true;
    ++scene.displayRevision;
    ++scene.quickClipPreviewRevision;
    w.appendLog(QStringLiteral("Quick Clip: %1 point(s) selected into %2 clip layer(s); the product file(s) are in %3. "
                               "A clip layer is a display selection of the points already loaded, so the source data "
                               "was neither copied nor reloaded; the clipped layer(s) are opt-in for Catalog "
                               "processing.")
                    .arg(static_cast<qulonglong>(selection.size()))
                    .arg(static_cast<qulonglong>(registered))
                    .arg(folder));
    w.appendLog(QStringLiteral("The clip layer is added and ticked. Because it covers ground the source already draws, "
                               "tick the other files off - or right-click it and choose \"Show only this layer\" - to "
                               "see the clip on its own. The camera is never moved by either."));
    w.callCommandIfRegistered(QStringLiteral("refreshCatalogProcessingTree"));
    w.refreshLayerTree();
    w.markProjectModified(QStringLiteral("Quick Clip source added"));
    return true;
}

// --- Full-resolution clip ----------------------------------------------------------------------------

bool tarvikClipStreamedSourcesFullResolution(TarvikMainWindow& w, const std::vector<QPointF>& ring, bool keepInside,
                                             const QString& label, QString& message)
{
    // Reads the chosen sources again through the catalog, keeps the points on the wanted side of
    // the ring and writes one file per source. The result is true as soon as one file was written,
    // even when others failed; message then holds the summary and the problems together.
    QtSceneModel& scene = *w.sceneModel;
    message.clear();
    if (!sceneStreams(scene) || ring.size() < 3) {
        message = QStringLiteral("This project is not a streamed collection, so the full-resolution clip is "
                                 "unavailable.");
        return false;
    }
    // The ring's bounding box serves twice: to skip files that cannot meet the drawing and to
    // limit the region that is read.
    double minX = ring.front().x(), maxX = minX, minY = ring.front().y(), maxY = minY;
    for (const QPointF& p : ring) {
        minX = std::min(minX, p.x());
        maxX = std::max(maxX, p.x());
        minY = std::min(minY, p.y());
        maxY = std::max(maxY, p.y());
    }
    const QString folder = tarvikMakeQuickClipFolder(tarvikQuickClipCacheRoot(w.projectFolderPath),
                                                     QDateTime::currentDateTime(), false);
    if (folder.isEmpty()) {
        message = QStringLiteral("Could not create the Quick Clip output folder.");
        return false;
    }
    w.quickClip.temporaryFolders.append(folder);
    const PointCloudLoadTransform transform = scene.transform;
    const std::shared_ptr<StreamingProjectCatalog> catalog = scene.catalog;
    const double s = sanitized_catalog_scale(catalog->transform.scale);
    // A header's bounds in the display frame: scale x (shift + file coordinate).
    const double sx = catalog->transform.shift_x, sy = catalog->transform.shift_y;
    // With scale 1 and shift -500000 a file coordinate of 500120 becomes 120, so header bounds can
    // be compared with the ring, which is drawn in the display frame.
    const auto displayBounds = [&](const LasHeaderInfo& h) {
        return std::array<double, 4>{s * (sx + h.min_x), s * (sy + h.min_y), s * (sx + h.max_x), s * (sy + h.max_y)};
    };

    std::vector<std::size_t> overlap;
    for (std::size_t i = 0; i < catalog->sources.size(); ++i) {
        const CatalogSource& source = catalog->sources[i];
        // The target numbers come from the scene's source list and are used here as positions in
        // the catalog, so both lists have to keep the same order.
        if (!w.quickClip.pointTargets.contains(static_cast<int>(i)) ||
            tarvikIsQuickClipSource(w, tarvikQtPath(source.path)))
            continue;
        // When the inside is kept, a file whose bounds miss the ring's box has nothing to give.
        // When the outside is kept, such a file is wanted whole, so no target is skipped.
        if (keepInside) {
            const auto b = displayBounds(source.header);
            if (minX > b[2] || maxX < b[0] || minY > b[3] || maxY < b[1])
                continue;
        }
        overlap.push_back(i);
    }
    if (overlap.empty()) {
        message = QStringLiteral("None of the selected files overlaps the drawing, so nothing was written.");
        return false;
    }

    const int total = static_cast<int>(overlap.size());
    QProgressDialog progress(QStringLiteral("Clipping %1 source file(s) at full resolution...").arg(total),
                             QStringLiteral("Cancel"), 0, total, &w);
    progress.setWindowModality(Qt::ApplicationModal);
    progress.setMinimumDuration(0);
    progress.show();
    const Extent6 extent = scene.has_header_extent ? scene.header_extent : scene.extent;
    QStringList problems, written;
    QSet<QString> usedNames;
    std::uint64_t pointsWritten = 0;
    int emptyFiles = 0;
    const std::vector<ClipVertex> clipRing = tarvikClipVertices(ring);
    for (int p = 0; p < total; ++p) {
        // Cancelling ends the loop between two files. The files finished by then are kept and
        // added like those of a complete run.
        if (progress.wasCanceled())
            break;
        const std::size_t index = overlap[static_cast<std::size_t>(p)];
        const CatalogSource& source = catalog->sources[index];
        const QString sourcePath = tarvikQtPath(source.path);
        // For a modal progress dialog setValue also handles pending events, which is how a click
        // on Cancel gets through; the call further down leaves user input out and lets the new
        // label be painted.
        progress.setValue(p);
        progress.setLabelText(
            QStringLiteral("Clipping %1 of %2 source file(s)\n%3").arg(p + 1).arg(total).arg(sourcePath));
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);

        // For an outside clip the region is the full extent of the file, since the points to keep
        // can lie anywhere around the ring.
        const std::array<double, 4> region =
            keepInside ? std::array<double, 4>{minX, minY, maxX, maxY} : displayBounds(source.header);
        std::vector<Point> points;
        std::string error;
        // One source per call keeps the points of different files apart, and a failed read costs
        // that file alone: it is noted and the loop goes on.
        if (!stream_catalog_region(catalog, region[0], region[1], region[2], region[3], (1ULL << 62) - 1, 15, points,
                                   error, std::vector<std::uint64_t>{index}, false, false)) {
            problems.append(sourcePath + QStringLiteral(": ") + QString::fromStdString(error));
            continue;
        }
        // The region read is a rectangle, so the ring itself is applied here. A point goes when
        // its side differs from the wanted one: outside points for an inside clip, inside points
        // for an outside clip.
        std::erase_if(points, [&](const Point& pt) {
            return point_in_polygon(clipRing, static_cast<double>(pt.x), static_cast<double>(pt.y)) != keepInside;
        });
        // A file without a remaining point gives no output. It is counted for the summary instead
        // of being listed as a problem.
        if (points.empty()) {
            ++emptyFiles;
            continue;
        }
        const QString name =
            tarvikUniqueFileName(tarvikQuickClipOutputName(sourcePath, index, keepInside), usedNames);
        const QString output = QDir(folder).filePath(name);
        PointCloud cloud;
        cloud.describe_sources({source.path}, points.size(), extent, transform);
        if (!write_points_las(cloud, points, tarvikFsPath(output), error)) {
            problems.append(name + QStringLiteral(": ") +
                            (error.empty() ? QStringLiteral("Clip write failed.") : QString::fromStdString(error)));
            continue;
        }
        pointsWritten += points.size();
        written.append(output);
    }
    progress.setValue(total);
    progress.close();

    const QString problemText =
        problems.isEmpty()
            ? QString()
            : QStringLiteral("Full-resolution clip finished with problems:\n%1").arg(problems.join('\n'));
    if (!written.isEmpty()) {
        const QString summary =
            QStringLiteral("%1: %2 point(s) written from %3 source file(s) at full resolution into %4%5")
                .arg(label)
                .arg(static_cast<qulonglong>(pointsWritten))
                .arg(written.size())
                .arg(QDir::toNativeSeparators(folder))
                .arg(emptyFiles > 0
                         ? QStringLiteral(" (%1 file(s) held no point inside the drawing)").arg(emptyFiles)
                         : QString());
        message = problemText.isEmpty() ? summary : summary + QStringLiteral("\n\n") + problemText;
        w.appendLog(summary + QStringLiteral(" Originals were not changed; the written files are complete products, "
                                             "not a display sample."));
        // The hook brings the written files into the project as sources. When it is not set, the
        // files exist on disk and the call still reports success.
        if (w.addClippedFilesAsSourcesHook)
            w.addClippedFilesAsSourcesHook(written, label, true);
        return true;
    }
    message = problemText.isEmpty() ? QStringLiteral("%1: no source point fell inside the drawing.").arg(label)
                                    : problemText;
    // Nothing was written, so the folder goes away at once and leaves the cleanup list, which
    // would otherwise keep a path that no longer exists.
    if (QDir(folder).exists())
        QDir(folder).removeRecursively();
    w.quickClip.temporaryFolders.removeAll(folder);
    return false;
}

// Runs when the application quits. Folders that are already gone count neither as removed nor as
// left. Separators are turned into slashes before the path is compared, so the test for the cache
// folder works with Windows paths too. The list is cleared at the end, which makes a second call
// return at once.
void tarvikRemoveQuickClipCacheOnExit(TarvikMainWindow& w)
{
    QStringList& folders = w.quickClip.temporaryFolders;
    if (folders.isEmpty())
        return;
    int removed = 0, left = 0;
    for (const QString& folder : folders) {
        if (!QDir(folder).exists())
            continue;
        // Only folders of a project's clip cache are temporary; the
        // application data fallback is left to the user.
        if (QDir::fromNativeSeparators(folder).contains(QStringLiteral("/Cache/QuickClip/")) &&
            QDir(folder).removeRecursively())
            ++removed;
        else
            ++left;
    }
    w.appendLog(QStringLiteral("Quick Clip cache: %1 temporary clip folder(s) removed on exit%2. Exported copies are "
                               "untouched.")
                    .arg(removed)
                    .arg(left > 0 ? QStringLiteral(" (%1 left in place)").arg(left) : QString()));
    folders.clear();
}

// --- Raster and vector targets -----------------------------------------------------------------------

namespace {

// A no-data value the band type can hold: the source's own, else -9999 for
// signed and floating types and 0 for unsigned ones.
double noDataFor(GDALRasterBand* band)
{
    // GDAL tells through this flag whether a no-data value is set. The returned number alone
    // cannot show it, as 0 may be a real no-data value.
    int has = 0;
    const double own = band->GetNoDataValue(&has);
    if (has)
        return own;
    switch (band->GetRasterDataType()) {
    case GDT_Byte:
    case GDT_UInt16:
    case GDT_UInt32:
        return 0.0;
    default:
        return -9999.0;
    }
}

// Owns one of GDAL's string lists for the options of a call. CSLAddString may move the list, so
// its return value has to be stored each time. An empty list stays a null pointer, which GDAL
// takes as "no options". Copying is forbidden because two owners would free the same list.
struct CslList {
    char** list = nullptr;
    CslList(std::initializer_list<std::string> items)
    {
        for (const std::string& s : items)
            list = CSLAddString(list, s.c_str());
    }
    void add(const std::string& s) { list = CSLAddString(list, s.c_str()); }
    ~CslList() { CSLDestroy(list); }
    CslList(const CslList&) = delete;
    CslList& operator=(const CslList&) = delete;
};

// Seventeen significant digits bring a double back exactly. A no-data value such as
// -3.4028234663852886e+38 cut to six digits would no longer equal the cells that carry it.
std::string numberText(double v) { return QString::number(v, 'g', 17).toStdString(); }

// Writes the clipped raster under a temporary name and moves it into place.
bool clipRaster(const QString& source, const QString& mask, const QString& output, bool keepInside)
{
    // Keeping the inside and keeping the outside work differently: the first warps the raster
    // along the mask and crops it, the second copies the raster and burns no-data into the masked
    // area, so its size stays the same.
    GDALAllRegister();
    GDALDatasetH src = GDALOpenEx(source.toUtf8().constData(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr,
                                  nullptr);
    if (!src)
        return false;
    GDALDataset* srcDs = GDALDataset::FromHandle(src);
    const int bands = srcDs->GetRasterCount();
    const double noData = bands > 0 ? noDataFor(srcDs->GetRasterBand(1)) : -9999.0;
    const std::filesystem::path target = tarvikFsPath(output);
    const std::filesystem::path temporary = temporary_output_path(target);
    const std::string tempText = temporary.string();
    bool ok = false;
    if (keepInside) {
        // The cutline turns cells outside the shape into no-data and the crop option shrinks the
        // output to the extent of the shape. The single no-data value, taken from band 1, is
        // applied to the bands of the output.
        CslList args{"-of", "GTiff", "-cutline", mask.toUtf8().toStdString(), "-crop_to_cutline", "-dstnodata",
                     numberText(noData), "-co", "TILED=YES", "-co", "COMPRESS=DEFLATE"};
        GDALWarpAppOptions* options = GDALWarpAppOptionsNew(args.list, nullptr);
        if (options) {
            int usageError = 0;
            GDALDatasetH out = GDALWarp(tempText.c_str(), nullptr, 1, &src, options, &usageError);
            ok = out && !usageError;
            if (out) {
                // Buffered blocks can be written as late as the close, so a full disk may show up
                // only there. The error state is cleared first, so that an older message is not
                // taken for a failure of this close.
                CPLErrorReset();
                GDALClose(out);
                ok = ok && CPLGetLastErrorType() != CE_Failure;
            }
            GDALWarpAppOptionsFree(options);
        }
    } else if (GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff")) {
        CslList create{"TILED=YES", "COMPRESS=DEFLATE"};
        GDALDataset* copy = gtiff->CreateCopy(tempText.c_str(), srcDs, FALSE, create.list, nullptr, nullptr);
        if (copy) {
            // Every band is burnt: imagery keeps no colour under the removed area.
            CslList args{};
            // Builds one band number and one burn value per band. Three byte bands without a
            // no-data value give "-b 1 -burn 0 -b 2 -burn 0 -b 3 -burn 0"; the values belong to
            // the bands by their order.
            for (int b = 1; b <= bands; ++b) {
                GDALRasterBand* band = copy->GetRasterBand(b);
                const double value = noDataFor(srcDs->GetRasterBand(b));
                band->SetNoDataValue(value);
                args.add("-b");
                args.add(std::to_string(b));
                args.add("-burn");
                args.add(numberText(value));
            }
            GDALDatasetH maskDs =
                GDALOpenEx(mask.toUtf8().constData(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
            GDALRasterizeOptions* options = maskDs ? GDALRasterizeOptionsNew(args.list, nullptr) : nullptr;
            if (options) {
                int usageError = 0;
                // With an existing dataset as destination GDAL burns into it and returns the same
                // handle. It is therefore closed once, through copy, and not through result.
                GDALDatasetH result = GDALRasterize(nullptr, GDALDataset::ToHandle(copy), maskDs, options, &usageError);
                ok = result && !usageError;
                GDALRasterizeOptionsFree(options);
            }
            if (maskDs)
                GDALClose(maskDs);
            CPLErrorReset();
            GDALClose(GDALDataset::ToHandle(copy));
            ok = ok && CPLGetLastErrorType() != CE_Failure;
        }
    }
    GDALClose(src);
    if (!ok) {
        std::error_code ec;
        // Removes the half-written file. The error code is ignored, since the temporary file may
        // not exist at all when GDAL failed early.
        std::filesystem::remove(temporary, ec);
        return false;
    }
    std::string error;
    return commit_output_file(temporary, target, &error);
}

// GeoPackage gives a layer without a CRS an undefined geographic one, from
// which GDAL's warp would reproject. A mask of unknown CRS is therefore handed
// to the raster tools as a shapefile in memory without any, so that it is
// taken to lie in each raster's own CRS. Empty when the copy fails.
QString maskWithoutCrs(const QString& maskPath)
{
    static std::atomic<int> serial{0};
    // The counter gives each call its own folder in GDAL's memory file system, so a mask that is
    // still in use is not overwritten by the next one.
    const std::string name = "/vsimem/tarvik_quick_clip_" + std::to_string(++serial) + "/quick_clip_mask.shp";
    GDALDataset* in =
        GDALDataset::FromHandle(GDALOpenEx(maskPath.toUtf8().constData(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr));
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("ESRI Shapefile");
    if (!in || !driver) {
        if (in)
            GDALClose(in);
        return {};
    }
    GDALDataset* out = driver->Create(name.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    OGRLayer* source = in->GetLayer(0);
    // The null spatial reference is the purpose of the copy: the shapefile then comes without a
    // .prj and the mask has no CRS.
    OGRLayer* target = out ? out->CreateLayer("quick_clip_mask", nullptr, wkbPolygon, nullptr) : nullptr;
    bool ok = source && target;
    if (ok) {
        source->ResetReading();
        while (OGRFeature* feature = source->GetNextFeature()) {
            OGRFeature copy(target->GetLayerDefn());
            copy.SetGeometry(feature->GetGeometryRef());
            // After a failure no more features are written, but the loop runs on, and each feature
            // read is still released.
            ok = ok && target->CreateFeature(&copy) == OGRERR_NONE;
            OGRFeature::DestroyFeature(feature);
        }
    }
    // Closing writes the shapefile out, and the raster tools open it by name afterwards, so this
    // has to come before the name is returned. The caller deletes the files when the rasters are
    // done.
    if (out)
        GDALClose(out);
    GDALClose(in);
    if (!ok) {
        driver->Delete(name.c_str());
        return {};
    }
    return QString::fromStdString(name);
}

} // namespace

// Writes the ring as a mask file and clips each chosen vector and raster with it, adding the
// outputs as layers. Without a ring or targets there is nothing to do, which counts as success.
// False means that at least one target failed; outputs of the others may have been added all the
// same.
bool tarvikClipQuickClipRasterVectorTargets(TarvikMainWindow& w, const std::vector<QPointF>& ring)
{
    const QuickClipState& q = w.quickClip;
    if (ring.size() < 3 || (q.vectorTargets.isEmpty() && q.rasterTargets.isEmpty()))
        return true;
    const QtSceneModel& scene = *w.sceneModel;
    VectorLayerRecord mask;
    mask.name = QStringLiteral("quick_clip_mask");
    QtVectorFeature feature;
    // The layers' files are in source coordinates; the ring is local.
    feature.vertices = sourceFrameRing(scene, ring);
    feature.closed = true;
    mask.features.push_back(std::move(feature));
    QString crs;
    if (w.crsLabel) {
        const QString text = w.crsLabel->text();
        // The label is the source of the project's CRS here: "CRS: EPSG:32635" gives "EPSG:32635"
        // after the five characters of the prefix. A label ending in "Unknown" leaves crs empty,
        // which later selects the mask without a CRS.
        if (text.startsWith(QStringLiteral("CRS: ")) && !text.endsWith(QStringLiteral("Unknown")))
            crs = text.mid(5);
    }
    const QString folder = tarvikQuickClipProductFolder(w.projectFolderPath);
    QDir().mkpath(folder);
    const QString maskPath = QDir(folder).filePath(QStringLiteral("quick_clip_mask.gpkg"));
    QString error;
    if (!tarvikWriteVectorLayer(mask, maskPath, crs, error)) {
        showBox(w, QMessageBox::Warning, QStringLiteral("Quick Clip"), error);
        return false;
    }
    bool result = true;
    const QString suffix = q.keepInside ? QStringLiteral("_clip") : QStringLiteral("_clip_out");
    // Copies: adding a layer changes the layer lists the indices point into.
    const QSet<int> vectorTargets = q.vectorTargets;
    const QSet<int> rasterTargets = q.rasterTargets;
    const bool keepInside = q.keepInside;
    std::vector<QString> vectorPaths, rasterPaths, rasterNames;
    // The paths are looked up before the first layer is added. A number that no longer fits the
    // list is passed over.
    for (int i : vectorTargets)
        if (i >= 0 && static_cast<std::size_t>(i) < scene.vectors.size())
            vectorPaths.push_back(scene.vectors[static_cast<std::size_t>(i)].path);
    for (int i : rasterTargets)
        if (i >= 0 && static_cast<std::size_t>(i) < scene.rasters.size()) {
            rasterPaths.push_back(scene.rasters[static_cast<std::size_t>(i)].path);
            rasterNames.push_back(scene.rasters[static_cast<std::size_t>(i)].name);
        }
    for (const QString& path : vectorPaths) {
        // completeBaseName drops the last extension alone, so "stand.v2.shp" becomes
        // "stand.v2_clip.gpkg", or "stand.v2_clip_out.gpkg" when the outside is kept.
        const QString output =
            QDir(folder).filePath(QFileInfo(path).completeBaseName() + suffix + QStringLiteral(".gpkg"));
        std::string engineError;
        if (vector_tool_clip(tarvikFsPath(path), tarvikFsPath(maskPath), tarvikFsPath(output), engineError,
                             keepInside)) {
            w.addVectorLayer(output, false);
        } else {
            w.appendLog(QStringLiteral("Quick Clip vector failed: ") + QString::fromStdString(engineError));
            result = false;
        }
    }
    // The copy without a CRS is made when the CRS is unknown and there are rasters to clip; the
    // vectors above have used the GeoPackage. If the copy fails the name is empty, and each raster
    // in the loop is then reported as failed.
    const QString rasterMask = crs.isEmpty() && !rasterPaths.empty() ? maskWithoutCrs(maskPath) : maskPath;
    for (std::size_t r = 0; r < rasterPaths.size(); ++r) {
        const QString output =
            QDir(folder).filePath(QFileInfo(rasterPaths[r]).completeBaseName() + suffix + QStringLiteral(".tif"));
        if (!QFileInfo::exists(rasterPaths[r])) {
            result = false;
            continue;
        }
        if (!rasterMask.isEmpty() && clipRaster(rasterPaths[r], rasterMask, output, keepInside)) {
            w.addRasterLayer(output, false);
        } else {
            w.appendLog(QStringLiteral("Quick Clip raster failed: ") + rasterNames[r]);
            result = false;
        }
    }
    // Files under /vsimem take up memory until they are deleted, so the copy is removed
    // explicitly. The comparison keeps the GeoPackage out of this; it is an ordinary file and is
    // removed below.
    if (rasterMask != maskPath && !rasterMask.isEmpty())
        GetGDALDriverManager()->GetDriverByName("ESRI Shapefile")->Delete(rasterMask.toUtf8().constData());
    QFile::remove(maskPath);
    return result;
}

// --- Interaction -------------------------------------------------------------------------------------

void tarvikShowQuickClipToolbar(TarvikMainWindow& w)
{
    QuickClipState& q = w.quickClip;
    // The toolbar is built once and later only shown or hidden, so the other functions can call
    // this freely before they use the label or the actions.
    if (q.toolbar)
        return;
    auto* bar = new QToolBar(QStringLiteral("Quick Clip Preview"), &w);
    bar->setObjectName(QStringLiteral("QuickClipFloatingToolbar"));
    bar->setWindowTitle(QStringLiteral("Quick Clip"));
    bar->setIconSize(QSize(22, 22));
    bar->setMinimumWidth(760);
    bar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    bar->setMovable(true);
    bar->setFloatable(true);
    // No docking area and the tool window flags make the bar a small frameless window of its own
    // that stays with the main window.
    bar->setAllowedAreas(Qt::NoToolBarArea);
    bar->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    bar->setStyleSheet(QString::fromLatin1(kToolbarStyle));
    q.label = new QLabel(QStringLiteral("Quick Clip"), bar);
    bar->addWidget(q.label);
    TarvikMainWindow* win = &w;
    q.polygonAction = bar->addAction(tarvikIcon(QStringLiteral("polygon")), QStringLiteral("Polygon"));
    q.polygonAction->setCheckable(true);
    QObject::connect(q.polygonAction, &QAction::triggered, bar, [win] { tarvikRestartQuickClip(*win, 0); });
    q.rectangleAction = bar->addAction(tarvikIcon(QStringLiteral("rectangle")), QStringLiteral("Rectangle"));
    q.rectangleAction->setCheckable(true);
    QObject::connect(q.rectangleAction, &QAction::triggered, bar, [win] { tarvikRestartQuickClip(*win, 1); });
    bar->addSeparator();
    q.targetsAction = bar->addAction(tarvikIcon(QStringLiteral("layers")), QStringLiteral("Targets..."));
    QObject::connect(q.targetsAction, &QAction::triggered, bar, [win] { tarvikChooseQuickClipTargets(*win); });
    q.redrawAction = bar->addAction(tarvikIcon(QStringLiteral("reload")), QStringLiteral("Undo / Redraw"));
    // The shape is read when the button is pressed, not when the bar is built, so a redraw repeats
    // the tool that was used last.
    QObject::connect(q.redrawAction, &QAction::triggered, bar,
                     [win] { tarvikRestartQuickClip(*win, win->quickClip.shape); });
    q.applyAction = bar->addAction(tarvikIcon(QStringLiteral("apply_clip")), QStringLiteral("Apply Clip"));
    // Apply stays disabled until tarvikPreviewQuickClip has something to write.
    q.applyAction->setEnabled(false);
    QObject::connect(q.applyAction, &QAction::triggered, bar, [win] { tarvikApplyQuickClip(*win); });
    q.cancelAction = bar->addAction(tarvikIcon(QStringLiteral("cancel_clip")), QStringLiteral("Cancel"));
    QObject::connect(q.cancelAction, &QAction::triggered, bar, [win] { tarvikCancelQuickClip(*win); });
    bar->hide();
    q.toolbar = bar;
}

// Takes the preview off the views and gives the scene its earlier display mode back. Without an
// active preview it does nothing, which matters because savedNormalizedDisplay is meaningful only
// while a preview runs; callers can therefore use it without checking.
void tarvikEndQuickClipPreview(TarvikMainWindow& w)
{
    QuickClipState& q = w.quickClip;
    if (!q.previewActive)
        return;
    QtSceneModel& scene = *w.sceneModel;
    scene.normalizedDisplay = q.savedNormalizedDisplay;
    scene.quickClipPreview = false;
    scene.quickClipMask.clear();
    ++scene.quickClipPreviewRevision;
    q.previewActive = false;
    w.refreshViews(1);
}

// Opens a drawing session: shape 0 is a polygon and 1 a rectangle. An earlier preview and its
// selection are dropped first, then the targets are filled, the toolbar is placed and the drawing
// tool of the chosen view is started. While a display load is running it refuses, as the points
// would change under the drawing.
void tarvikStartQuickClip(TarvikMainWindow& w, int shape, bool keepInside, bool in3D)
{
    if (w.streamingRefreshRunning) {
        showBox(w, QMessageBox::Information, QStringLiteral("Quick Clip"),
                QStringLiteral("Wait for the point display to finish loading before drawing."));
        return;
    }
    QtSceneModel& scene = *w.sceneModel;
    QuickClipState& q = w.quickClip;
    q.fullResolution = sceneStreams(scene);
    tarvikShowQuickClipToolbar(w);
    // A refresh that is still pending would replace the resident points while the user draws.
    if (w.streamingRefreshTimer)
        w.streamingRefreshTimer->stop();
    tarvikEndQuickClipPreview(w);
    q.selection.clear();
    q.groundRing.clear();
    q.previewActive = false;
    q.shape = shape;
    q.keepInside = keepInside;
    q.in3D = in3D;
    // Without a choice from the dialog the clip takes the point sources and no raster or vector.
    // For a streamed project these are the displayed sources; a source without a flag counts as
    // displayed. With flags true, false, true the targets are 0 and 2.
    if (!q.targetsChosen) {
        q.pointTargets.clear();
        q.rasterTargets.clear();
        q.vectorTargets.clear();
        for (std::size_t i = 0; i < scene.source_paths.size(); ++i)
            if (!q.fullResolution || i >= w.sourceDisplayFlags.size() || w.sourceDisplayFlags[i])
                q.pointTargets.insert(static_cast<int>(i));
    }
    const QString io = keepInside ? QStringLiteral("IN") : QStringLiteral("OUT");
    q.label->setText(QStringLiteral("Quick Clip | %1 | %2").arg(modeText(in3D), io));
    q.polygonAction->setChecked(shape == 0);
    q.rectangleAction->setChecked(shape == 1);
    q.applyAction->setEnabled(false);
    q.redrawAction->setEnabled(false);
    q.toolbar->adjustSize();
    // Centres the bar over the window: a width of 1600 and a bar of 760 give x = 420. In a narrow
    // window x stays at 12 or more. The bar is a window of its own, so the position is turned into
    // screen coordinates.
    const int x = std::max(12, (w.width() - q.toolbar->sizeHint().width()) / 2);
    q.toolbar->move(w.mapToGlobal(QPoint(x, 92)));
    q.toolbar->show();
    q.toolbar->raise();
    // Must come before the tool is started below, because it cancels the drawing tools of both
    // views.
    leaveDrawingTools(w, true);
    // A polygon drawing left unfinished must not take the clip's shape.
    w.editablePolygonDrawing = false;

    QString text;
    if (in3D) {
        w.show3DView(false);
        if (shape == 1) {
            if (w.cloudView)
                w.cloudView->startQuickClipRectangle(keepInside);
            text = QStringLiteral("3D Clip %1 box: drag two opposite corners. The box is projected onto the ground "
                                  "plane and every return inside it is %2, then review with the floating toolbar.");
        } else {
            if (w.cloudView)
                w.cloudView->startQuickClipPolygon(keepInside);
            text = QStringLiteral("3D Clip %1 polygon: click vertices and double-click to finish. The shape is "
                                  "projected onto the ground plane and every return inside it is %2, then review "
                                  "with the floating toolbar.");
        }
        text = text.arg(io, keepInside ? QStringLiteral("kept") : QStringLiteral("removed"));
    } else {
        w.showMapView(false);
        if (shape == 1) {
            if (w.mapCanvas)
                w.mapCanvas->startClipRectangle();
            text = QStringLiteral("Clip %1 box: click two opposite corners, then review with the floating toolbar")
                       .arg(io);
        } else {
            if (w.mapCanvas)
                w.mapCanvas->startClipPolygon();
            text = QStringLiteral("Clip %1 polygon: draw boundary and double-click to finish, then review with the "
                                  "floating toolbar")
                       .arg(io);
        }
    }
    w.setStatus(text, -1);
}

// Turns a ring finished on the map into a selection and hands it to the preview. The ring comes
// from the scene's roiPolygon, which the map tool has filled.
void tarvikPreviewQuickClipDrawing(TarvikMainWindow& w)
{
    QtSceneModel& scene = *w.sceneModel;
    const std::vector<QPointF> ring = scene.roiPolygon;
    if (ring.size() < 3) {
        showBox(w, QMessageBox::Information, QStringLiteral("Clip"),
                QStringLiteral("Draw a polygon or bounding box first."));
        return;
    }
    const bool keepInside = w.quickClip.keepInside;
    std::vector<Point> selection;
    for (std::size_t i = 0; i < scene.points.size(); ++i) {
        const Point& p = scene.points[i];
        // Collects the points that will be saved: inside ones when the inside is kept, outside
        // ones otherwise. Hidden points are left out. Walking the cloud from start to end gives
        // the order that the later matching relies on.
        if (scene.isPointVisible(p, i) && tarvikPolygonContains(p.x, p.y, ring) == keepInside)
            selection.push_back(p);
    }
    // The drawing came from the map, so Apply has to use this ring and not a ground ring from the
    // 3D view, and raster and vector targets are allowed.
    w.quickClip.in3D = false;
    w.quickClip.fullResolution = sceneStreams(scene);
    tarvikPreviewQuickClip(w, std::move(selection), QStringLiteral("Quick Clip"));
}

// Shows what a clip would do without changing data. The selection holds the points to be saved, in
// cloud order; it is turned into a mask with one entry per resident point and then kept in the
// state for Apply. An empty selection is accepted when rasters or vectors are chosen, as those are
// clipped without points.
void tarvikPreviewQuickClip(TarvikMainWindow& w, std::vector<Point> selection, const QString& label)
{
    QuickClipState& q = w.quickClip;
    QtSceneModel& scene = *w.sceneModel;
    if (selection.empty() && q.rasterTargets.isEmpty() && q.vectorTargets.isEmpty()) {
        showBox(w, QMessageBox::Information, label,
                QStringLiteral("The clip selection contains no data for the selected targets."));
        return;
    }
    tarvikShowQuickClipToolbar(w);
    // The old preview has to end before the display mode is saved below. Ending it afterwards
    // would restore an outdated mode.
    tarvikEndQuickClipPreview(w);
    q.selection.clear();
    q.savedNormalizedDisplay = scene.normalizedDisplay;
    q.previewActive = true;
    scene.quickClipPreview = true;
    scene.quickClipKeepSelected = q.keepInside;
    const std::size_t n = scene.points.size();
    scene.quickClipMask.assign(n, 0);
    // The same single walk as in tarvikAddClippedSelectionAsSource: a resident point that equals
    // the next selected one is marked and the cursor moves on.
    for (std::size_t i = 0, cursor = 0; i < n && cursor < selection.size(); ++i) {
        const Point& r = scene.points[i];
        const Point& s = selection[cursor];
        if (r.x == s.x && r.y == s.y && r.z == s.z && r.intensity == s.intensity &&
            r.classification == s.classification && r.return_number == s.return_number &&
            r.source_index == s.source_index) {
            scene.quickClipMask[i] = 1;
            ++cursor;
        }
    }
    const std::vector<bool> cacheFlags = tarvikQuickClipCacheSourceFlags(w);
    std::size_t marked = 0;
    // The mask marks the points that the label speaks of, so it is turned round when the inside is
    // removed. With 100 visible source points and 30 of them inside, the selection holds 70, the
    // mask ends up with 30, and the label reads "Remove 30 | Save 70 pts".
    for (std::size_t i = 0; i < n; ++i) {
        const Point& p = scene.points[i];
        std::uint8_t& m = scene.quickClipMask[i];
        // Hidden points are dealt with before the inversion, which would otherwise highlight them
        // as points to be removed.
        if (!scene.isPointVisible(p, i))
            m = 0;
        else if (!q.keepInside)
            m = m ? 0 : 1;
        // Points of earlier clip products are not highlighted, in line with Apply, which drops
        // them from the selection.
        if (p.source_index < cacheFlags.size() && cacheFlags[p.source_index])
            m = 0;
        marked += m;
    }
    ++scene.quickClipPreviewRevision;
    w.refreshViews(1);
    q.applyAction->setEnabled(true);
    q.redrawAction->setEnabled(true);
    q.label->setText(QStringLiteral("%1 | %2 %3 | Save %4 pts")
                         .arg(modeText(q.in3D), q.keepInside ? QStringLiteral("Keep") : QStringLiteral("Remove"))
                         .arg(static_cast<qulonglong>(marked))
                         .arg(static_cast<qulonglong>(selection.size())));
    q.toolbar->setMinimumWidth(std::max(760, q.toolbar->sizeHint().width() + 32));
    q.toolbar->adjustSize();
    q.toolbar->show();
    q.toolbar->raise();
    // Moved last, since the label above still reads the size of the selection.
    q.selection = std::move(selection);
    w.setStatus(QStringLiteral("%1 preview: %2 highlighted point(s). Green = keep, red = remove. Source unchanged.")
                    .arg(label)
                    .arg(static_cast<qulonglong>(marked)),
                0);
}

void tarvikRestartQuickClip(TarvikMainWindow& w, int shape)
{
    // Mode and view are kept and the preview is thrown away. targetsChosen is not touched, so the
    // files picked in the dialog remain picked for the new drawing.
    const bool in3D = w.quickClip.in3D;
    const bool keepInside = w.quickClip.keepInside;
    tarvikEndQuickClipPreview(w);
    w.quickClip.selection.clear();
    tarvikStartQuickClip(w, shape, keepInside, in3D);
    w.setStatus(QStringLiteral("Quick Clip restored. Draw a new %1 selection.")
                    .arg(shape == 1 ? QStringLiteral("rectangle") : QStringLiteral("polygon")),
                0);
}

void tarvikCancelQuickClip(TarvikMainWindow& w)
{
    // Ends the preview first, so the views show the plain cloud again. Unlike a redraw, cancelling
    // also forgets the choice of targets, and the next clip begins with the default ones.
    tarvikEndQuickClipPreview(w);
    w.quickClip.selection.clear();
    leaveDrawingTools(w, true);
    if (w.quickClip.toolbar)
        w.quickClip.toolbar->hide();
    w.quickClip.targetsChosen = false;
    w.setStatus(QStringLiteral("Quick Clip cancelled. Source cloud unchanged."), 0);
}

// Carries out the previewed clip. The selection is reduced to the chosen targets, then the work
// goes one of two ways: reading the source files again for a streamed project, or writing the
// resident points. Both end with resetState and a refresh of the layers and views.
void tarvikApplyQuickClip(TarvikMainWindow& w)
{
    QuickClipState& q = w.quickClip;
    QtSceneModel& scene = *w.sceneModel;
    if (!q.previewActive || (q.selection.empty() && q.rasterTargets.isEmpty() && q.vectorTargets.isEmpty()))
        return;
    std::vector<Point> selection = std::move(q.selection);
    // A moved-from vector has unspecified contents, so clearing it makes the stored selection
    // definitely empty.
    q.selection.clear();
    // A copy, because resetState empties the scene's ring before this function is done.
    const std::vector<QPointF> drawnRing = scene.roiPolygon;
    const std::vector<bool> cacheFlags = tarvikQuickClipCacheSourceFlags(w);
    // Three reasons to drop a point: its source is not a target, its source number is beyond the
    // list, or its source is an earlier clip product. The bounds test precedes the lookup in
    // cacheFlags.
    std::erase_if(selection, [&](const Point& p) {
        return !q.pointTargets.contains(static_cast<int>(p.source_index)) || p.source_index >= cacheFlags.size() ||
               cacheFlags[p.source_index];
    });
    if (selection.empty() && q.rasterTargets.isEmpty() && q.vectorTargets.isEmpty()) {
        showBox(w, QMessageBox::Information, QStringLiteral("Quick Clip"),
                QStringLiteral("None of the selected targets contains data in this clip."));
        return;
    }
    const QString label = q.in3D ? QStringLiteral("3D Clip") : QStringLiteral("Quick Clip");
    // In 3D the shape is drawn on the screen, and the ring projected onto the ground is the one
    // that fits the coordinates. With fewer than three vertices in it the scene's own ring is
    // used.
    const std::vector<QPointF> ring = q.in3D && q.groundRing.size() >= 3 ? q.groundRing : drawnRing;

    // In a streamed project the resident points are a display sample. The selection has served the
    // preview and is not written; the ring alone goes on to the files.
    if (q.fullResolution && ring.size() >= 3) {
        // Camera and map extent are saved before the layers change and put back after the refresh,
        // so the user keeps the same view. Each is optional, as a view may be missing or the map
        // may have an empty extent.
        const std::optional<CameraView> camera =
            w.cloudView ? std::optional<CameraView>(w.cloudView->cameraState()) : std::nullopt;
        std::optional<std::array<double, 4>> extent;
        if (w.mapCanvas) {
            const std::array<double, 4> e = w.mapCanvas->visibleMapExtent();
            if (e[2] - e[0] > 0.0 && e[3] - e[1] > 0.0)
                extent = e;
        }
        tarvikEndQuickClipPreview(w);
        leaveDrawingTools(w, false);
        QString message;
        // Joins the texts of the point clip and of the other targets with a blank line between
        // them, so that a single message reports both.
        const auto addMessage = [&message](const QString& text) {
            message += (message.isEmpty() ? QString() : QStringLiteral("\n\n")) + text;
        };
        bool ok = true;
        if (!q.pointTargets.isEmpty())
            ok = tarvikClipStreamedSourcesFullResolution(w, ring, q.keepInside, label, message);
        // The chosen rasters and vectors are clipped on this path too:
        // leaving them out while reporting success would lose what the user
        // asked for.
        if (!q.rasterTargets.isEmpty() || !q.vectorTargets.isEmpty()) {
            // A 3D drawing has no map polygon for rasters and vectors. The point clip above
            // stands, but the run is reported as failed, so the user learns that these targets
            // were left out.
            if (q.in3D) {
                ok = false;
                addMessage(QStringLiteral("Raster and vector targets were not clipped: they require a 2D map polygon "
                                          "or box."));
            } else if (!tarvikClipQuickClipRasterVectorTargets(w, ring)) {
                ok = false;
                addMessage(QStringLiteral("Some raster or vector targets could not be clipped; see the log."));
            } else if (q.pointTargets.isEmpty()) {
                addMessage(QStringLiteral("%1: the raster and vector targets were clipped.").arg(label));
            }
        }
        if (!message.isEmpty()) {
            // The status line gets the first 180 characters; the full text appears in a box when
            // something went wrong.
            w.setStatus(message.left(180), ok ? 100 : 0);
            if (!ok)
                showBox(w, QMessageBox::Warning, QStringLiteral("Quick Clip"), message);
        }
        resetState(w);
        w.refreshLayerTree();
        w.refreshViews(3);
        if (w.cloudView && camera)
            w.cloudView->setCameraState(*camera, false);
        if (extent && w.mapCanvas)
            w.mapCanvas->zoomToExtent((*extent)[0], (*extent)[1], (*extent)[2], (*extent)[3]);
        return;
    }

    q.fullResolution = false;
    tarvikEndQuickClipPreview(w);
    leaveDrawingTools(w, false);
    // Counted before the selection is moved into the next call, after which its size is no longer
    // known.
    const std::size_t count = selection.size();
    // An empty selection counts as success, because a clip of rasters or vectors alone has no
    // points to write.
    const bool pointsOk = selection.empty() || tarvikAddClippedSelectionAsSource(w, std::move(selection), label, ring);
    // Evaluated even when the points failed, so one kind of target does not hold up the other. In
    // 3D the answer is true when no raster or vector was chosen.
    const bool targetsOk = q.in3D ? (q.rasterTargets.isEmpty() && q.vectorTargets.isEmpty())
                                  : tarvikClipQuickClipRasterVectorTargets(w, ring);
    resetState(w);
    w.refreshLayerTree();
    w.refreshViews(1);
    const bool ok = pointsOk && targetsOk;
    w.finishToolRun(ok ? QStringLiteral("Clip finished") : QStringLiteral("Clip failed"), ok);
    if (ok)
        w.setStatus(QStringLiteral("%1 finished: %2 point(s) written without reloading the source dataset")
                        .arg(label)
                        .arg(static_cast<qulonglong>(count)),
                    100);
    else
        w.setStatus(label + QStringLiteral(" failed"), -1);
}

// --- Targets dialog ----------------------------------------------------------------------------------

namespace {

// Stores the kind and the list position with the row, in two user roles. The dialog reads both
// back when it is accepted, so the position in the tree does not matter.
void addTargetItem(QTreeWidget& tree, const QString& text, const QString& type, const QString& kind, int index,
                   bool checked)
{
    auto* item = new QTreeWidgetItem(&tree);
    item->setText(0, text);
    item->setToolTip(0, text);
    item->setText(1, type);
    item->setData(0, Qt::UserRole, kind);
    item->setData(0, Qt::UserRole + 1, index);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
}

bool layerFileExists(const QString& path) { return !path.isEmpty() && QFileInfo::exists(path); }

} // namespace

// Lets the user pick the files to clip. The target sets change after OK and stay as they are on
// Cancel. The rows are filled from the current sets, so the dialog opens with the present choice
// ticked.
void tarvikChooseQuickClipTargets(TarvikMainWindow& w)
{
    QuickClipState& q = w.quickClip;
    const QtSceneModel& scene = *w.sceneModel;
    QDialog dialog(&w);
    dialog.setWindowTitle(QStringLiteral("Quick Clip Targets"));
    dialog.resize(600, 560);
    auto* layout = new QVBoxLayout(&dialog);
    auto* intro = new QLabel(QStringLiteral("Choose exactly which loaded files will be clipped. Each source produces a "
                                            "separate output; originals are never changed. Raster and vector clipping "
                                            "is available for 2D polygon or box selections."),
                             &dialog);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto* tree = new QTreeWidget(&dialog);
    tree->setObjectName(QStringLiteral("QuickClipTargetsTree"));
    tree->setHeaderLabels({QStringLiteral("Layer / file"), QStringLiteral("Type")});
    tree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    tree->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    layout->addWidget(tree, 1);
    for (std::size_t i = 0; i < scene.source_paths.size(); ++i)
        addTargetItem(*tree, QFileInfo(tarvikQtPath(scene.source_paths[i])).fileName(), QStringLiteral("LAS/LAZ"),
                      QStringLiteral("point"), static_cast<int>(i), q.pointTargets.contains(static_cast<int>(i)));
    // Layers without a file on disk get no row, as there would be nothing to clip. The stored
    // index is the position in the scene's list, so leaving a row out does not shift the others.
    for (std::size_t i = 0; i < scene.rasters.size(); ++i)
        if (layerFileExists(scene.rasters[i].path))
            addTargetItem(*tree, scene.rasters[i].name, QStringLiteral("Raster"), QStringLiteral("raster"),
                          static_cast<int>(i), q.rasterTargets.contains(static_cast<int>(i)));
    for (std::size_t i = 0; i < scene.vectors.size(); ++i)
        if (layerFileExists(scene.vectors[i].path))
            addTargetItem(*tree, scene.vectors[i].name, QStringLiteral("Vector"), QStringLiteral("vector"),
                          static_cast<int>(i), q.vectorTargets.contains(static_cast<int>(i)));
    // In 3D the raster and vector rows are disabled but remain visible, with a tooltip that gives
    // the reason.
    if (q.in3D) {
        for (int r = 0; r < tree->topLevelItemCount(); ++r) {
            QTreeWidgetItem* item = tree->topLevelItem(r);
            if (item->data(0, Qt::UserRole).toString() != QStringLiteral("point")) {
                item->setDisabled(true);
                item->setToolTip(0, QStringLiteral("Raster and vector targets require a 2D map polygon or box."));
            }
        }
    }
    auto* row = new QHBoxLayout;
    auto* all = new QPushButton(QStringLiteral("Select all"), &dialog);
    auto* none = new QPushButton(QStringLiteral("Select none"), &dialog);
    // Skips disabled rows, so "Select all" in 3D does not tick rasters and vectors.
    const auto checkEnabled = [tree](Qt::CheckState state) {
        for (int r = 0; r < tree->topLevelItemCount(); ++r)
            if (QTreeWidgetItem* item = tree->topLevelItem(r); !item->isDisabled())
                item->setCheckState(0, state);
    };
    QObject::connect(all, &QPushButton::clicked, &dialog, [checkEnabled] { checkEnabled(Qt::Checked); });
    QObject::connect(none, &QPushButton::clicked, &dialog, [checkEnabled] { checkEnabled(Qt::Unchecked); });
    row->addWidget(all);
    row->addWidget(none);
    row->addStretch();
    layout->addLayout(row);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    if (dialog.exec() != QDialog::Accepted)
        return;
    q.pointTargets.clear();
    q.rasterTargets.clear();
    q.vectorTargets.clear();
    for (int r = 0; r < tree->topLevelItemCount(); ++r) {
        const QTreeWidgetItem* item = tree->topLevelItem(r);
        // Disabled rows are passed over even if they are ticked. Accepting the dialog in 3D
        // therefore empties the raster and vector targets.
        if (item->isDisabled() || item->checkState(0) != Qt::Checked)
            continue;
        const QString kind = item->data(0, Qt::UserRole).toString();
        const int index = item->data(0, Qt::UserRole + 1).toInt();
        if (kind == QStringLiteral("point"))
            q.pointTargets.insert(index);
        else if (kind == QStringLiteral("raster"))
            q.rasterTargets.insert(index);
        else if (kind == QStringLiteral("vector"))
            q.vectorTargets.insert(index);
    }
    // Tells tarvikStartQuickClip to keep these sets instead of filling in the default ones.
    q.targetsChosen = true;
    // The dialog can be opened before the first clip; this creates the bar and with it the label
    // that is written next.
    tarvikShowQuickClipToolbar(w);
    q.label->setText(QStringLiteral("Quick Clip | %1 point, %2 raster, %3 vector target(s)")
                         .arg(q.pointTargets.size())
                         .arg(q.rasterTargets.size())
                         .arg(q.vectorTargets.size()));
}

// --- Installation ------------------------------------------------------------------------------------

void tarvikInstallQuickClip(TarvikMainWindow& window)
{
    // The commands outlive this call, so they hold a pointer to the window, which has to exist as
    // long as they can be run.
    TarvikMainWindow* w = &window;
    auto& commands = window.windowCommands;
    struct Mode {
        const char* operation;
        int shape;
        bool keepInside;
        bool in3D;
    };
    // Eight commands from three choices: shape (0 polygon, 1 box), inside kept or removed, and map
    // or 3D view. Each row is copied into its command.
    static constexpr Mode modes[] = {
        {"quickClipInPolygon", 0, true, false},     {"quickClipOutPolygon", 0, false, false},
        {"quickClipInBox", 1, true, false},         {"quickClipOutBox", 1, false, false},
        {"quickClip3DInPolygon", 0, true, true},    {"quickClip3DOutPolygon", 0, false, true},
        {"quickClip3DInBox", 1, true, true},        {"quickClip3DOutBox", 1, false, true},
    };
    for (const Mode& m : modes)
        commands.insert(QString::fromLatin1(m.operation),
                        [w, m] { tarvikStartQuickClip(*w, m.shape, m.keepInside, m.in3D); });
    commands.insert(QStringLiteral("showQuickClipToolbar"), [w] { tarvikShowQuickClipToolbar(*w); });
    commands.insert(QStringLiteral("cancelQuickClip"), [w] { tarvikCancelQuickClip(*w); });
    commands.insert(QStringLiteral("applyQuickClip"), [w] { tarvikApplyQuickClip(*w); });
    commands.insert(QStringLiteral("chooseQuickClipTargets"), [w] { tarvikChooseQuickClipTargets(*w); });
    // The map hands over a finished drawing of three or more vertices.
    commands.insert(QStringLiteral("applyQuickClipFromDrawing"), [w] { tarvikPreviewQuickClipDrawing(*w); });
    if (TarvikPointCloudView* view = window.cloudView) {
        // The 3D view delivers the ring on the ground and the selected points through two
        // callbacks. The preview does not touch groundRing, so the order in which they arrive
        // makes no difference.
        view->onQuickClipRing = [w](std::vector<QPointF> ring, bool) { w->quickClip.groundRing = std::move(ring); };
        view->onQuickClipPoints = [w](std::vector<Point> points) {
            w->quickClip.in3D = true;
            tarvikPreviewQuickClip(*w, std::move(points), QStringLiteral("3D Quick Clip"));
        };
    }
    // The window is the context object, so the connection ends with it and the cleanup is not run
    // on a window that has been destroyed.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &window, [w] { tarvikRemoveQuickClipCacheOnExit(*w); });
}

} // namespace tarvik
