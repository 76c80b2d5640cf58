/*
 * Colours point clouds from three imagery bands, both in the loaded scene and as new LAS/LAZ
 * copies. The dialog gathers the choices into one request and hands it to tarvikRunColorize, which
 * reads the imagery once, recolours resident points in place, then writes the copies one by one
 * under a cancellable progress dialog. Copies may then join the collection by header only, after
 * which a background task builds their spatial indexes and the streaming catalog is reopened.
 * Scene and window are touched on the GUI thread; the worker receives just paths and a cell size.
 */
#include "tools/colorize_tool.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QFutureWatcher>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gdal.h>

#include "catalog/streaming_project_catalog.h"
#include "pointcloud/copc_reader.h"
#include "pointcloud/imagery_colorization.h"
#include "pointcloud/las_header_cache.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/lax_index.h"
#include "project/open_point_clouds.h"
#include "project/project_paths.h"
#include "runtime/gdal_registration.h"
#include "scene/scene_model.h"
#include "tools/point_cloud_input_pages.h"
#include "window/crs_search_box.h"
#include "window/main_window.h"
#include "window/window_rules.h"
#include "window/project_cache_folders.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

const QString kColorizeTitle = QStringLiteral("Colorize");

void warn(QWidget* parent, const QString& text) { QMessageBox::warning(parent, kColorizeTitle, text, QMessageBox::Ok); }

// The .lax cell size of the copies' background index.
constexpr double kCopyIndexCellSize = 25.0;

// The imagery of a raster layer that has no file: its display image as 8-bit
// RGB over the layer's extent.
void imageryFromLayerImage(const QtSceneModel& scene, const RasterLayerRecord& layer, ColorizeOptions& options)
{
    // RGBA8888 stores the bytes as red, green, blue, alpha on every platform, which is what the
    // `column * 4 + b` access below relies on. Alpha is never read, so a transparent pixel still
    // contributes its colour.
    const QImage image = layer.image.convertToFormat(QImage::Format_RGBA8888);
    const PointCloudLoadTransform& t = scene.transform;
    options = ColorizeOptions{};
    options.width = image.width();
    options.height = image.height();
    // The layer extent is in local scene coordinates, but the sampler needs the imagery placed in
    // the source system, so all four edges are converted back first.
    const double west = tarvikSourceCoordinate(layer.minX, t.scale, t.shift_x);
    const double east = tarvikSourceCoordinate(layer.maxX, t.scale, t.shift_x);
    const double south = tarvikSourceCoordinate(layer.minY, t.scale, t.shift_y);
    const double north = tarvikSourceCoordinate(layer.maxY, t.scale, t.shift_y);
    // GDAL order: west edge, pixel width, rotation, north edge, rotation, pixel height. The height
    // is negative because row 0 lies at the north. An extent 1000 units wide over 500 columns
    // gives a pixel width of 2; max(..., 1) avoids dividing by zero for an empty image.
    options.geotransform = {west, (east - west) / std::max(image.width(), 1), 0.0,
                            north, 0.0, -(north - south) / std::max(image.height(), 1)};
    for (ColorizeBand& band : options.bands) {
        // One value per pixel, row after row. The width is widened before the multiplication so
        // that a large image cannot overflow int.
        band.values.resize(static_cast<std::size_t>(image.width()) * image.height());
        band.data_type = GDT_Byte;
        band.minimum = 0.0;
        band.maximum = 255.0;
    }
    for (int row = 0; row < image.height(); ++row) {
        const uchar* line = image.constScanLine(row);
        for (int column = 0; column < image.width(); ++column) {
            const std::size_t i = static_cast<std::size_t>(row) * image.width() + column;
            for (int b = 0; b < 3; ++b)
                options.bands[b].values[i] = line[column * 4 + b];
        }
    }
}

// Reopens the streamed collection's catalog so its metadata sees the
// registered copies (and, once built, their indexes).
void reopenCollectionCatalog(TarvikMainWindow& window, bool report)
{
    // Opens a fresh catalog over the current source list and swaps it in only if that succeeds; on
    // failure the scene keeps the catalog it had. It does nothing when the scene has no catalog.
    // `report` decides whether a failure is logged.
    QtSceneModel& scene = *window.sceneModel;
    if (!scene.catalog)
        return;
    auto catalog = std::make_shared<StreamingProjectCatalog>();
    catalog->index_folder = tarvikTileIndexFolder(window);
    std::string error;
    if (catalog->open(scene.source_paths, scene.transform, error))
        scene.catalog = catalog;
    else if (report)
        window.appendLog(QStringLiteral("Colorized collection metadata refresh warning: ") +
                         QString::fromStdString(error));
}

// Header-only registration of the written copies (no message box; the log
// tells the outcome), then their .lax files in the background.
void registerCopies(TarvikMainWindow& window, const QStringList& copies)
{
    QtSceneModel& scene = *window.sceneModel;
    const PointCloudLoadTransform& t = scene.transform;
    std::vector<fs::path> kept;
    std::uint64_t total = 0;
    Extent6 united{};
    for (const QString& copy : copies) {
        const fs::path path = tarvikFsPath(QFileInfo(copy).absoluteFilePath());
        // Skips a path that is already a source, as happens when an earlier registered copy was
        // just replaced, and a path repeated within this batch. Either one would add its points to
        // the total twice.
        if (std::find(scene.source_paths.begin(), scene.source_paths.end(), path) != scene.source_paths.end() ||
            std::find(kept.begin(), kept.end(), path) != kept.end())
            continue;
        LasFileInfo info;
        std::string error;
        // An unreadable copy is logged and left out, and the remaining copies are still
        // registered.
        if (!inspect_las_file(path, info, error)) {
            window.appendLog(QStringLiteral("Colorized output registration warning: ") + QString::fromStdString(error));
            continue;
        }
        // The forward load transform, source to local: with shift -500000 and scale 1, a header
        // minimum of 500012 becomes 12.
        const auto local = [](double v, double shift, double scale) { return (v + shift) * scale; };
        double lo[3] = {local(info.min_x, t.shift_x, t.scale), local(info.min_y, t.shift_y, t.scale),
                        local(info.min_z, t.shift_z, t.scale)};
        double hi[3] = {local(info.max_x, t.shift_x, t.scale), local(info.max_y, t.shift_y, t.scale),
                        local(info.max_z, t.shift_z, t.scale)};
        // Restores minimum before maximum on each axis, which a negative scale or a reversed
        // header would upset; the union below depends on that order.
        for (int a = 0; a < 3; ++a)
            if (lo[a] > hi[a])
                std::swap(lo[a], hi[a]);
        const Extent6 extent{lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]};
        // The first box seeds the union. Starting from the zero-filled `united` would stretch the
        // result to the local origin.
        if (kept.empty()) {
            united = extent;
        } else {
            for (int a = 0; a < 3; ++a) {
                united[a] = std::min(united[a], extent[a]);
                united[a + 3] = std::max(united[a + 3], extent[a + 3]);
            }
        }
        total += info.point_count;
        kept.push_back(path);
    }
    if (kept.empty())
        return;
    scene.append_sources(kept, total, united);
    // Both lists run parallel to `source_paths`, so they are brought to its new length once the
    // sources are appended. assign sets every workflow flag to true, while resize keeps the
    // existing display flags and gives the new entries false.
    window.workflowInputSources.assign(scene.source_paths.size(), true);
    window.sourceDisplayFlags.resize(scene.source_paths.size(), false);
    // Has to follow append_sources, since the new catalog is opened from the scene's source list.
    reopenCollectionCatalog(window, true);
    window.refreshLayerTree();
    window.refreshViews(4);
    tarvikSaveStreamingProjectFiles(window, QStringLiteral("Colorized collection (%1 files)").arg(kept.size()));
    window.appendLog(QStringLiteral("Colorized LAS/LAZ registered in collection without display loading | files=%1 | "
                                    "points=%2 | display=off")
                         .arg(kept.size())
                         .arg(static_cast<qulonglong>(total)));

    // Only the copies that were really registered are indexed, not the full list that was passed
    // in.
    QStringList paths;
    for (const fs::path& p : kept)
        paths.append(QString::fromStdString(p.string()));
    tarvikIndexColorizedCopiesInBackground(window, paths);
}

} // namespace

// Returns the text of the first problem found, or an empty string when the request can go ahead.
// Text made only of spaces counts as missing.
QString tarvikColorizeCheck(int pathCount, bool imageryUsable, const QString& imageryCrs, const QString& outputFolder,
                            const QString& suffix)
{
    if (pathCount <= 0)
        return QStringLiteral("Select at least one LAS/LAZ file.");
    if (!imageryUsable)
        return QStringLiteral("Select a valid imagery raster or georeferenced imagery layer.");
    if (imageryCrs.trimmed().isEmpty())
        return QStringLiteral("Assign or select the imagery CRS.");
    if (outputFolder.trimmed().isEmpty() || suffix.trimmed().isEmpty())
        return QStringLiteral("Choose an output folder and filename suffix.");
    return {};
}

// Folder "out", input "data/tile.v1.las" and suffix " _rgb " with `laz` set give
// "out/tile.v1_rgb.laz": only the last extension is dropped and the suffix is trimmed. Inputs of
// the same base name from different folders map to the same output, so the second one meets the
// replace question in tarvikRunColorize.
QString tarvikColorizedCopyPath(const QString& outputFolder, const QString& input, const QString& suffix, bool laz)
{
    return QDir(outputFolder).filePath(QFileInfo(input).completeBaseName() + suffix.trimmed() +
                                       (laz ? QStringLiteral(".laz") : QStringLiteral(".las")));
}

// Works from its arguments alone, without window or scene, because it runs on a worker thread. An
// empty result means no file failed; otherwise there is one "path: error" line for each failure.
QString tarvikBuildColorizedCopyIndexes(const QStringList& paths, double cellSize)
{
    QStringList warnings;
    for (const QString& path : paths) {
        const fs::path file = tarvikFsPath(path);
        // A COPC file carries its own octree index, and a file whose sidecar passes the check
        // needs no second one.
        if (is_copc_file(file) || check_lax_sidecar(file))
            continue;
        std::string error;
        // A failure is collected rather than returned, so one bad file does not keep the later
        // ones from being indexed.
        if (!ensure_lax_sidecar(file, cellSize, error))
            warnings.append(path + QStringLiteral(": ") + QString::fromStdString(error));
    }
    return warnings.join(QLatin1Char('\n'));
}

// Builds the callback that a copy uses to report progress and to ask whether to go on; it answers
// false once Cancel was pressed. It holds a plain pointer to the dialog, so it must not outlive
// it, while the name and index are copied.
std::function<bool(double, const std::string&)> tarvikColorizeCopyProgress(QProgressDialog& progress,
                                                                           const QString& input, int index)
{
    QProgressDialog* p = &progress;
    const QString name = QFileInfo(input).fileName();
    return [p, name, index](double fraction, const std::string& message) {
        p->setLabelText(name + QStringLiteral("\n") + QString::fromStdString(message));
        // Each file owns 100 steps: file index 2 at fraction 0.25 sets the bar to 225.
        p->setValue(index * 100 + static_cast<int>(fraction * 100.0));
        // The copies are made in a loop that keeps the GUI thread busy, so pending events are
        // handled here to let a click on Cancel arrive and the window repaint.
        QCoreApplication::processEvents();
        return !p->wasCanceled();
    };
}

// Starts the index build on Qt's thread pool and returns at once. The window is both parent of the
// watcher and context of the connection, so the finish handler runs in the window's thread and is
// dropped if the window is destroyed first.
void tarvikIndexColorizedCopiesInBackground(TarvikMainWindow& window, const QStringList& copies)
{
    auto* watcher = new QFutureWatcher<QString>(&window);
    TarvikMainWindow* w = &window;
    QObject::connect(watcher, &QFutureWatcher<QString>::finished, &window, [w, watcher, copies] {
        const QString result = watcher->result();
        // The watcher removes itself after its single use; deleteLater is needed because this code
        // runs inside one of its own signals.
        watcher->deleteLater();
        if (result.isEmpty()) {
            w->appendLog(
                QStringLiteral("Colorized LAS/LAZ spatial index ready in background | files=%1").arg(copies.size()));
            // The catalog was opened before the indexes existed, so it is opened again to see
            // them. A failure this time is not logged.
            reopenCollectionCatalog(*w, false);
        } else {
            w->appendLog(QStringLiteral("Colorized LAS/LAZ spatial-index warning: ") + result);
        }
    });
    // Set after the connection, so that a task which finishes at once cannot signal before the
    // handler is in place. The cell size is kept at 1 or more.
    watcher->setFuture(QtConcurrent::run(tarvikBuildColorizedCopyIndexes, copies, std::max(1.0, kCopyIndexCellSize)));
}

// Works in a fixed order: imagery, resident points, copies. It returns false when imagery or
// in-place colouring fails, on cancel, or when copies were asked for and none was made. Colours
// already applied to the resident cloud stay in the last two cases.
bool tarvikRunColorize(TarvikMainWindow& window, const ColorizeRequest& request)
{
    QtSceneModel& scene = *window.sceneModel;
    // An index outside the raster list gives null, which makes the imagery come from
    // `request.imageryFile`. The pointer refers into `scene.rasters`, so that list must not change
    // while this function runs.
    const RasterLayerRecord* layer = request.rasterLayer >= 0 &&
                                             request.rasterLayer < static_cast<int>(scene.rasters.size())
                                         ? &scene.rasters[static_cast<std::size_t>(request.rasterLayer)]
                                         : nullptr;
    // Imagery.
    ColorizeOptions imagery;
    std::string error;
    // A layer without a file has nothing to read bands from, so its display image is used and the
    // requested band numbers play no part.
    if (layer && layer->path.isEmpty()) {
        imageryFromLayerImage(scene, *layer, imagery);
    } else {
        const QString path = layer ? layer->path : request.imageryFile.trimmed();
        // Fails before any point or output file has been touched.
        if (!read_imagery_bands(tarvikFsPath(path), request.bands[0], request.bands[1], request.bands[2], imagery, error)) {
            warn(&window, QString::fromStdString(error));
            return false;
        }
    }
    ColorizeSettings settings;
    settings.sampling = request.sampling;
    settings.scaling = request.scaling;
    settings.keep_existing = request.keepExisting;
    settings.imagery_crs = request.imageryCrs.trimmed().toUtf8().toStdString();
    // A CRS chosen in the request overrides those of the files. Without one, each file is asked
    // for its own, and an empty file name yields an empty CRS.
    const auto pointCrsOf = [&](const QString& file) {
        if (!request.pointCrs.trimmed().isEmpty())
            return request.pointCrs.trimmed();
        return file.isEmpty() ? QString() : window.crsOfFile(file);
    };

    // The resident cloud, in place.
    if (scene.points.empty()) {
        // An empty scene is an error only if no copies are wanted, since the copies are made from
        // files on disk and need no resident points.
        if (!request.writeCopies) {
            warn(&window, QStringLiteral("No point cloud is loaded to colour. Open a LAS/LAZ first, or enable the copy "
                                         "option to colour files on disk."));
            return false;
        }
    } else {
        // The in-place step uses one CRS for the whole resident cloud: the requested one, or else
        // that of the first source file. The copies below look theirs up file by file.
        settings.point_crs =
            pointCrsOf(scene.source_paths.empty() ? QString() : QString::fromStdString(scene.source_paths.front().string()))
                .toUtf8()
                .toStdString();
        // Points are stored in local coordinates, whereas the imagery is placed in world
        // coordinates, so each x and y is converted to a double before sampling.
        std::vector<double> xs(scene.points.size()), ys(scene.points.size());
        for (std::size_t i = 0; i < scene.points.size(); ++i) {
            xs[i] = scene.to_world_x(scene.points[i].x);
            ys[i] = scene.to_world_y(scene.points[i].y);
        }
        std::vector<std::array<std::uint16_t, 3>> colours;
        ColorizeStats stats;
        if (!imagery.colorize_points_from_imagery(settings, xs, ys, colours, stats, error)) {
            warn(&window, QString::fromStdString(error));
            return false;
        }
        // Colours are matched to points by index; the smaller count keeps the loop inside both
        // arrays.
        const std::size_t n = std::min(scene.points.size(), colours.size());
        for (std::size_t i = 0; i < n; ++i) {
            const auto& c = colours[i];
            // With existing colours kept, a result of 0, 0, 0 stands for "no colour here" and the
            // point stays as it was. A pixel that is truly black is treated the same way. Without
            // that option the zeros are written and the point turns black.
            if (c[0] == 0 && c[1] == 0 && c[2] == 0 && request.keepExisting)
                continue;
            Point& p = scene.points[i];
            // The sampler works in 16 bits and a point stores 8, so the high byte is kept: 65535
            // becomes 255, 256 becomes 1 and 255 becomes 0.
            p.red = static_cast<std::uint8_t>(c[0] >> 8);
            p.green = static_cast<std::uint8_t>(c[1] >> 8);
            p.blue = static_cast<std::uint8_t>(c[2] >> 8);
            p.has_rgb = 1;
        }
        scene.update_colour_flags();
        scene.colorMode = 0;
        ++scene.colorStyleGeneration;
        ++scene.colorRevision;
        scene.has_rgb = true;
        window.refreshLayerTree();
        window.refreshViews(2);
        // The counts are the sampler's own, so points the loop above left alone because of a 0, 0,
        // 0 result are not subtracted from them.
        window.appendLog(QStringLiteral("Colorized the loaded point cloud in place | coloured=%1 | outside imagery=%2 | "
                                        "points=%3")
                             .arg(static_cast<qulonglong>(stats.colored))
                             .arg(static_cast<qulonglong>(stats.uncovered))
                             .arg(static_cast<qulonglong>(scene.points.size())));
    }

    // Copies.
    const QStringList toCopy = request.writeCopies ? request.paths : QStringList();
    QDir().mkpath(request.outputFolder);
    // The range is 100 steps per file, as tarvikColorizeCopyProgress expects: three files give 0
    // to 300, and the second one fills 100 to 200.
    QProgressDialog progress(QStringLiteral("Preparing colorization..."), QStringLiteral("Cancel"), 0,
                             100 * static_cast<int>(toCopy.size()), &window);
    progress.setWindowTitle(QStringLiteral("Colorize LAS/LAZ from Imagery"));
    progress.setWindowModality(Qt::WindowModal);
    // Zero turns off Qt's usual delay before a progress dialog appears, so Cancel is at hand from
    // the first file on.
    progress.setMinimumDuration(0);
    if (!toCopy.isEmpty())
        progress.show();
    const QString imageryName = layer ? layer->name : QFileInfo(request.imageryFile.trimmed()).fileName();
    QStringList created;
    bool cancelled = false;
    for (int i = 0; i < toCopy.size() && !progress.wasCanceled(); ++i) {
        const QString input = toCopy[i];
        const QString inputName = QFileInfo(input).fileName();
        const QString output = tarvikColorizedCopyPath(request.outputFolder, input, request.suffix, request.laz);
        // The plain path comparison also works for an output that does not exist yet. The
        // canonical one sees through symbolic links, but returns an empty string for a missing
        // file, hence the exists test in front of it.
        if (QFileInfo(output).absoluteFilePath() == QFileInfo(input).absoluteFilePath() ||
            (QFileInfo::exists(output) && QFileInfo(output).canonicalFilePath() == QFileInfo(input).canonicalFilePath())) {
            // A copy named like its source would delete the source below.
            warn(&window, QStringLiteral("%1\n\nThe colorized copy would replace its source file; choose another "
                                         "folder or suffix.")
                              .arg(inputName));
            continue;
        }
        // Any answer but Yes skips this input and moves on; it is then not counted as created.
        if (QFileInfo::exists(output)) {
            const auto answer = QMessageBox::question(&window, QStringLiteral("Replace colorized output"),
                                                      QStringLiteral("%1 already exists. Replace it?")
                                                          .arg(QFileInfo(output).fileName()),
                                                      QMessageBox::Yes | QMessageBox::No);
            if (answer != QMessageBox::Yes)
                continue;
        }
        // The engine writes the copy under a temporary name and moves it over
        // an earlier one only when complete, so a failed or cancelled copy
        // keeps the earlier file.
        LasHeaderInfo header;
        // `header` is not used afterwards. The read only finds out whether the input can be
        // opened, so that an unreadable file is reported and skipped before a copy is begun.
        if (!read_las_header_cached(tarvikFsPath(input), header, error)) {
            warn(&window, QString::fromStdString(error));
            continue;
        }
        // Sampling, scaling and imagery CRS are shared by all the copies; only the point CRS is
        // set anew for each input.
        ColorizeSettings copySettings = settings;
        copySettings.point_crs = pointCrsOf(input).toUtf8().toStdString();
        ColorizeStats stats;
        std::string copyError;
        // Runs to its end before the next file starts. The imagery bands loaded at the top are
        // used again for each copy instead of being read once more.
        const bool ok = colorize_las_from_imagery(
            tarvikFsPath(input), tarvikFsPath(output), imagery, copySettings, stats, copyError,
            tarvikColorizeCopyProgress(progress, input, i));
        if (ok) {
            created.append(output);
            window.appendLog(QStringLiteral("Point cloud colorized | input=%1 | imagery=%2 | colored=%3 | uncovered=%4 | "
                                            "output=%5")
                                 .arg(inputName, imageryName)
                                 .arg(static_cast<qulonglong>(stats.colored))
                                 .arg(static_cast<qulonglong>(stats.uncovered))
                                 .arg(QDir::toNativeSeparators(output)));
            continue;
        }
        // The text "Cancelled" must match what the engine reports, letter for letter. A cancel
        // ends the loop, while any other error is shown and the next file is tried.
        if (copyError == "Cancelled" || progress.wasCanceled()) {
            cancelled = true;
            break;
        }
        warn(&window, inputName + QStringLiteral("\n\n") + QString::fromStdString(copyError));
    }
    // Also catches a cancel pressed between two files, where no copy was running to report it. It
    // is read before the bar is set to its maximum, because a progress dialog resets itself on
    // reaching that value.
    cancelled = cancelled || progress.wasCanceled();
    progress.setValue(progress.maximum());
    progress.hide();
    // Copies finished before the cancel stay on disk, but they are not registered in the
    // collection.
    if (cancelled) {
        window.appendLog(QStringLiteral("Point-cloud colorization canceled by user."));
        return false;
    }
    if (request.writeCopies && created.isEmpty()) {
        warn(&window, QStringLiteral("No colorized point-cloud files were created."));
        return false;
    }
    // Registration reports through the log. Without it, an unattended run also writes a log line,
    // because a message box would wait for a click that nobody makes; only an attended run gets
    // the box.
    if (request.writeCopies && request.registerCopies)
        registerCopies(window, created);
    else if (request.writeCopies && window.unattended)
        window.appendLog(QStringLiteral("Created %1 colorized file(s) | folder=%2")
                             .arg(created.size())
                             .arg(QDir::toNativeSeparators(request.outputFolder)));
    else if (request.writeCopies)
        QMessageBox::information(&window, kColorizeTitle,
                                 QStringLiteral("Created %1 colorized file(s).\n\n%2")
                                     .arg(created.size())
                                     .arg(QDir::toNativeSeparators(request.outputFolder)));
    window.markProjectModified(QStringLiteral("Colorized point cloud"));
    return true;
}

// Builds the form, connects its parts, waits for the user, and turns the final state of the
// widgets into a ColorizeRequest. Nothing in the scene changes until the request is run at the
// end, so cancelling needs no undo.
void tarvikShowPointCloudColorizeTool(TarvikMainWindow& window)
{
    QtSceneModel& scene = *window.sceneModel;
    QDialog dialog(&window);
    dialog.setObjectName(QStringLiteral("PointCloudColorizeDialog"));
    dialog.setWindowTitle(QStringLiteral("Colorize LAS/LAZ from Imagery"));
    dialog.setMinimumSize(980, 840);
    dialog.resize(1080, 920);
    auto* layout = new QVBoxLayout(&dialog);
    auto* intro = new QLabel(
        QStringLiteral("Sample three imagery bands at every point location and apply the colours to the point cloud "
                       "that is already loaded, so the scene shows the imagery straight away. The original files on "
                       "disk are never modified; tick the copy option below if you also want a colorized LAS/LAZ "
                       "written next to them. Point cloud and imagery CRS values must describe the same location; "
                       "reprojection is performed automatically."),
        &dialog);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    // Point-cloud input.
    auto* cloudGroup = new QGroupBox(QStringLiteral("Point-cloud input"), &dialog);
    const PointCloudInputPages input = tarvikBuildPointCloudInputPages(
        new QVBoxLayout(cloudGroup), cloudGroup,
        {QStringLiteral("LAS/LAZ from Layers panel"), QStringLiteral("LAS/LAZ files from computer")},
        {QStringLiteral("ColorizeCloudSource"), QStringLiteral("ColorizeCloudPages"), QStringLiteral("ColorizeLayerFiles"),
         QStringLiteral("ColorizeComputerFiles")},
        QString(), QString(), 0);
    QComboBox* cloudSource = input.source;
    QStackedWidget* cloudPages = input.pages;
    QListWidget* layerList = input.layerList;
    QListWidget* fileList = input.fileList;
    for (const fs::path& source : scene.source_paths)
        tarvikAddPointCloudSourceItem(layerList, QString::fromStdString(source.string()), true);
    if (scene.source_paths.empty()) {
        auto* item = new QListWidgetItem(QStringLiteral("No LAS/LAZ layers are loaded"), layerList);
        // Without flags the placeholder can be neither selected nor ticked, and `selectedPaths`
        // recognises it by exactly that and leaves it out.
        item->setFlags(Qt::NoItemFlags);
    }
    layout->addWidget(cloudGroup, 1);

    // Imagery input.
    auto* imageryGroup = new QGroupBox(QStringLiteral("Imagery input"), &dialog);
    auto* imageryLayout = new QVBoxLayout(imageryGroup);
    auto* imageryForm = new QFormLayout;
    auto* imagerySource = new QComboBox(imageryGroup);
    imagerySource->setObjectName(QStringLiteral("ColorizeImagerySource"));
    imagerySource->addItems({QStringLiteral("Imagery from Layers panel"), QStringLiteral("Raster file from computer")});
    imageryForm->addRow(QStringLiteral("Input source"), imagerySource);
    imageryLayout->addLayout(imageryForm);
    auto* imageryPages = new QStackedWidget(imageryGroup);
    auto* imageryLayerPage = new QWidget(imageryPages);
    auto* imageryLayerForm = new QFormLayout(imageryLayerPage);
    imageryLayerForm->setContentsMargins(0, 0, 0, 0);
    auto* imageryLayer = new QComboBox(imageryLayerPage);
    imageryLayer->setObjectName(QStringLiteral("ColorizeImageryLayer"));
    for (std::size_t i = 0; i < scene.rasters.size(); ++i) {
        const RasterLayerRecord& raster = scene.rasters[i];
        // A layer with neither file nor display image offers nothing to sample. Since such layers
        // are skipped, row numbers and raster indexes can differ, so the index is stored with the
        // item: if raster 0 is skipped, row 0 holds index 1.
        if (raster.path.isEmpty() && raster.image.isNull())
            continue;
        QString label = raster.name.isEmpty() ? QStringLiteral("Raster %1").arg(i + 1) : raster.name;
        imageryLayer->addItem(label, static_cast<int>(i));
    }
    if (imageryLayer->count() == 0) {
        // Index -1 makes `selectedLayer` return null, and the disabled state later makes the
        // dialog open on the file page.
        imageryLayer->addItem(QStringLiteral("No georeferenced imagery layers are available"), -1);
        imageryLayer->setEnabled(false);
    }
    imageryLayerForm->addRow(QStringLiteral("Imagery layer"), imageryLayer);
    imageryPages->addWidget(imageryLayerPage);
    auto* imageryFilePage = new QWidget(imageryPages);
    auto* imageryFileForm = new QFormLayout(imageryFilePage);
    imageryFileForm->setContentsMargins(0, 0, 0, 0);
    auto* imageryFileRow = new QHBoxLayout;
    auto* imageryFile = new QLineEdit(imageryFilePage);
    imageryFile->setObjectName(QStringLiteral("ColorizeImageryFile"));
    imageryFile->setPlaceholderText(QStringLiteral("Select a GeoTIFF, COG, IMG, or VRT"));
    auto* imageryBrowse = new QPushButton(QStringLiteral("Browse..."), imageryFilePage);
    imageryFileRow->addWidget(imageryFile, 1);
    imageryFileRow->addWidget(imageryBrowse);
    imageryFileForm->addRow(QStringLiteral("Imagery file"), imageryFileRow);
    imageryPages->addWidget(imageryFilePage);
    imageryLayout->addWidget(imageryPages);
    layout->addWidget(imageryGroup);

    // Parameters.
    auto* params = new QGroupBox(QStringLiteral("Colorization parameters"), &dialog);
    auto* paramsForm = new QFormLayout(params);
    auto* pointCrs = new QComboBox(params);
    pointCrs->setObjectName(QStringLiteral("ColorizePointCrs"));
    tarvikCrsSearchBox(pointCrs, scene.rasters);
    window.fillCrsChoices(pointCrs, false);
    // Collects the different CRS texts of the sources for the label of the automatic entry, with
    // "none" for a file that has none. It stops at three, which limits both the label and the
    // number of files asked.
    QStringList distinct;
    for (const fs::path& source : scene.source_paths) {
        QString crs = window.crsOfFile(QString::fromStdString(source.string()));
        if (crs.isEmpty())
            crs = QStringLiteral("none");
        if (!distinct.contains(crs))
            distinct.append(crs);
        if (distinct.size() >= 3)
            break;
    }
    // Inserted after the list has been filled so that it lands at row 0. The request at the end
    // takes row 0 to mean an empty CRS, which leaves the choice to each file.
    pointCrs->insertItem(0, distinct.isEmpty() ? QStringLiteral("Auto from each LAS/LAZ")
                                               : QStringLiteral("Auto from each LAS/LAZ (%1)").arg(distinct.join(", ")),
                         QString());
    pointCrs->setItemData(0, QStringLiteral("Each file uses the CRS assigned to it in the project (Projection / CRS...), "
                                            "else the CRS stored in the file, else the project CRS."),
                          Qt::ToolTipRole);
    pointCrs->setCurrentIndex(0);
    const QString firstDataCrs = window.firstDataCrs();
    // If none of the sources has a CRS, automatic choice would find nothing, so the first CRS
    // known from the data is offered. The row has to move off 0 as well, since the edited text is
    // ignored while the automatic row is current.
    if (distinct == QStringList{QStringLiteral("none")} && !firstDataCrs.isEmpty() && pointCrs->count() > 1) {
        pointCrs->setCurrentIndex(1);
        pointCrs->setEditText(firstDataCrs);
    }
    paramsForm->addRow(QStringLiteral("Point-cloud CRS"), pointCrs);
    auto* imageryCrs = new QComboBox(params);
    imageryCrs->setObjectName(QStringLiteral("ColorizeImageryCrs"));
    tarvikCrsSearchBox(imageryCrs, scene.rasters);
    window.fillCrsChoices(imageryCrs, false);
    // Cleared so that no listed CRS is taken for the imagery's by accident. `refresh` fills it
    // when the imagery states one; otherwise the user must, or the check on OK refuses.
    imageryCrs->setEditText(QString());
    paramsForm->addRow(QStringLiteral("Imagery CRS"), imageryCrs);
    auto* bandRow = new QHBoxLayout;
    std::array<QSpinBox*, 3> bandBoxes{};
    const char* bandNames[] = {"R", "G", "B"};
    for (int b = 0; b < 3; ++b) {
        bandRow->addWidget(new QLabel(QString::fromLatin1(bandNames[b]), params));
        bandBoxes[b] = new QSpinBox(params);
        bandBoxes[b]->setObjectName(QStringLiteral("ColorizeBand") + QString::fromLatin1(bandNames[b]));
        // Only band 1 can be chosen until `refresh` has learned how many bands the imagery has.
        bandBoxes[b]->setRange(1, 1);
        bandRow->addWidget(bandBoxes[b]);
    }
    bandRow->addStretch(1);
    paramsForm->addRow(QStringLiteral("Imagery bands"), bandRow);
    auto* sampling = new QComboBox(params);
    // The row number itself goes into the request as the sampling mode, and the same holds for the
    // scaling list below, so the order of the entries carries meaning.
    sampling->addItems({QStringLiteral("Nearest neighbor"), QStringLiteral("Bilinear")});
    sampling->setCurrentIndex(1);
    paramsForm->addRow(QStringLiteral("Sampling"), sampling);
    auto* scaling = new QComboBox(params);
    scaling->addItems({QStringLiteral("Automatic for band data type"), QStringLiteral("Stretch each band to 16-bit RGB"),
                       QStringLiteral("Use values directly (clamp to 0–65535)")});
    paramsForm->addRow(QStringLiteral("Value scaling"), scaling);
    auto* outside = new QComboBox(params);
    outside->setObjectName(QStringLiteral("ColorizeOutside"));
    // Row 0 is read back as `keepExisting`, so the two entries must not change places.
    outside->addItems({QStringLiteral("Preserve existing RGB outside imagery"),
                       QStringLiteral("Set RGB to black outside imagery")});
    paramsForm->addRow(QStringLiteral("Points outside imagery"), outside);
    layout->addWidget(params);

    // Output.
    auto* outputGroup = new QGroupBox(QStringLiteral("Output"), &dialog);
    auto* outputForm = new QFormLayout(outputGroup);
    auto* copy = new QCheckBox(QStringLiteral("Also write a colorized LAS/LAZ copy to disk"), outputGroup);
    copy->setObjectName(QStringLiteral("ColorizeWriteCopy"));
    outputForm->addRow(copy);
    auto* folderRow = new QHBoxLayout;
    auto* folder = new QLineEdit(
        QDir(window.projectFolder()).filePath(QStringLiteral("Standalone/Products/ColorizedPointCloud")), outputGroup);
    folder->setObjectName(QStringLiteral("ColorizeOutputFolder"));
    auto* folderBrowse = new QPushButton(QStringLiteral("Browse..."), outputGroup);
    folderRow->addWidget(folder, 1);
    folderRow->addWidget(folderBrowse);
    outputForm->addRow(QStringLiteral("Output folder"), folderRow);
    auto* format = new QComboBox(outputGroup);
    format->addItems({QStringLiteral("LAZ — compressed"), QStringLiteral("LAS — uncompressed")});
    outputForm->addRow(QStringLiteral("Output format"), format);
    auto* suffix = new QLineEdit(QStringLiteral("_colorized"), outputGroup);
    suffix->setObjectName(QStringLiteral("ColorizeSuffix"));
    outputForm->addRow(QStringLiteral("Filename suffix"), suffix);
    auto* registerBox =
        new QCheckBox(QStringLiteral("Register the written copies in the collection (without displaying them)"), outputGroup);
    registerBox->setObjectName(QStringLiteral("ColorizeRegister"));
    outputForm->addRow(registerBox);
    layout->addWidget(outputGroup);
    auto* summary = new QLabel(&dialog);
    summary->setObjectName(QStringLiteral("ColorizeSummary"));
    summary->setWordWrap(true);
    layout->addWidget(summary);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Apply colours to the loaded point cloud"));
    layout->addWidget(buttons);

    // Behaviour.
    QDialog* d = &dialog;
    QtSceneModel* s = &scene;
    // Only the list of the page in view counts. Files from the computer are taken whole, whereas
    // layer files must be ticked.
    const auto selectedPaths = [cloudSource, layerList, fileList] {
        QStringList paths;
        if (cloudSource->currentIndex() == 1) {
            for (int i = 0; i < fileList->count(); ++i)
                paths.append(fileList->item(i)->data(Qt::UserRole).toString());
        } else {
            for (int i = 0; i < layerList->count(); ++i)
                if (layerList->item(i)->flags() != Qt::NoItemFlags && layerList->item(i)->checkState() == Qt::Checked)
                    paths.append(layerList->item(i)->data(Qt::UserRole).toString());
        }
        return paths;
    };
    // Null means that the imagery comes from a file: either that source is chosen or the layer
    // list holds just its placeholder.
    const auto selectedLayer = [s, imagerySource, imageryLayer]() -> const RasterLayerRecord* {
        const int index = imageryLayer->currentData().toInt();
        if (imagerySource->currentIndex() != 0 || index < 0 || index >= static_cast<int>(s->rasters.size()))
            return nullptr;
        return &s->rasters[static_cast<std::size_t>(index)];
    };
    // Brings band ranges, default bands, imagery CRS and summary in line with the chosen inputs.
    // It runs after each change of input and once before the dialog opens, and it captures
    // pointers and lambdas by value, so the connections can hold their own copies.
    const auto refresh = [s, selectedPaths, selectedLayer, imageryFile, imageryCrs, bandBoxes, summary] {
        const RasterLayerRecord* layer = selectedLayer();
        int count = 3;
        QString crs;
        if (layer) {
            count = std::max(1, static_cast<int>(layer->bands));
            // A CRS assigned to the raster in the project takes precedence over the one stored
            // with the layer.
            const QString assigned = s->crsAssignments.value(layer->path).trimmed();
            crs = assigned.isEmpty() ? layer->crs : assigned;
        } else if (!imageryFile->text().trimmed().isEmpty()) {
            // GDAL can open a file only after its drivers are registered. If the open fails, the
            // band count stays at the default of 3.
            ensure_gdal_registered();
            if (GDALDatasetH ds = GDALOpen(imageryFile->text().trimmed().toUtf8().constData(), GA_ReadOnly)) {
                count = std::max(1, GDALGetRasterCount(ds));
                GDALClose(ds);
            }
            crs = tarvikRasterCrsText(imageryFile->text().trimmed());
        }
        // The ranges come before the values, because a spin box clamps setValue to its current
        // range; with the initial 1 to 1, each band would end up as 1.
        for (QSpinBox* box : bandBoxes)
            box->setRange(1, count);
        if (layer) {
            const int display[3] = {layer->redBand, layer->greenBand, layer->blueBand};
            // Display bands of zero or below are passed over, leaving the box as it is, and a
            // number beyond the band count is lowered to the last band.
            for (int b = 0; b < 3; ++b)
                if (display[b] > 0)
                    bandBoxes[b]->setValue(std::min(display[b], count));
        }
        // Three boxes at 1 are taken as not yet chosen and become 1, 2, 3 when the imagery has at
        // least three bands. A single-band raster keeps 1, 1, 1 and so colours in grey.
        if (count > 2 && bandBoxes[0]->value() == 1 && bandBoxes[1]->value() == 1 && bandBoxes[2]->value() == 1) {
            bandBoxes[1]->setValue(2);
            bandBoxes[2]->setValue(3);
        }
        // An unknown CRS leaves the text alone, so one typed by the user survives a later refresh.
        if (!crs.isEmpty())
            imageryCrs->setEditText(crs);
        summary->setText(QStringLiteral("%1 point-cloud file(s) selected; imagery has %2 band(s).")
                             .arg(selectedPaths().size())
                             .arg(count));
    };
    tarvikWirePointCloudInputPages(input, d, QStringLiteral("Add LAS/LAZ files"),
                                   QStringLiteral("Point clouds (*.las *.laz *.LAS *.LAZ);;All files (*.*)"), refresh);
    QObject::connect(imagerySource, &QComboBox::currentIndexChanged, d, [imageryPages, refresh](int index) {
        imageryPages->setCurrentIndex(index);
        refresh();
    });
    QObject::connect(imageryLayer, &QComboBox::currentIndexChanged, d, [refresh](int) { refresh(); });
    // editingFinished fires on Enter or loss of focus, not on each key, so no attempt is made to
    // open a half-typed path.
    QObject::connect(imageryFile, &QLineEdit::editingFinished, d, refresh);
    QObject::connect(imageryBrowse, &QPushButton::clicked, d, [d, imageryFile, refresh] {
        const QString chosen = QFileDialog::getOpenFileName(
            d, QStringLiteral("Select color imagery"), imageryFile->text(),
            QStringLiteral("Raster imagery (*.tif *.tiff *.img *.vrt *.jp2);;All files (*.*)"));
        if (!chosen.isEmpty()) {
            imageryFile->setText(chosen);
            refresh();
        }
    });
    // The output fields matter only for copies, so they follow the state of the copy box.
    const auto toggleCopy = [copy, folder, folderBrowse, format, suffix, registerBox] {
        for (QWidget* w : std::initializer_list<QWidget*>{folder, folderBrowse, format, suffix, registerBox})
            w->setEnabled(copy->isChecked());
    };
    QObject::connect(copy, &QCheckBox::toggled, d, toggleCopy);
    QObject::connect(folderBrowse, &QPushButton::clicked, d, [d, folder] {
        const QString chosen = QFileDialog::getExistingDirectory(d, QStringLiteral("Colorized point-cloud output folder"),
                                                                 folder->text(), QFileDialog::ShowDirsOnly);
        if (!chosen.isEmpty())
            folder->setText(chosen);
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::reject);
    // The dialog closes only when the check finds no problem; otherwise the message is shown and
    // the entries stay as they are for correction.
    QObject::connect(buttons, &QDialogButtonBox::accepted, d,
                     [d, selectedPaths, selectedLayer, imageryFile, imageryCrs, folder, suffix] {
                         const RasterLayerRecord* layer = selectedLayer();
                         // A layer with a display image passes without a look at the disk.
                         // Otherwise the layer's file, or the typed one, has to exist.
                         bool usable = layer && !layer->image.isNull();
                         if (!usable) {
                             const QString path = layer ? layer->path : imageryFile->text().trimmed();
                             usable = !path.isEmpty() && QFileInfo::exists(path);
                         }
                         const QString problem =
                             tarvikColorizeCheck(static_cast<int>(selectedPaths().size()), usable,
                                                 tarvikCrsFromSearchBox(imageryCrs), folder->text(), suffix->text());
                         if (!problem.isEmpty()) {
                             warn(d, problem);
                             return;
                         }
                         d->accept();
                     });
    // Starts on the computer page if no sources are loaded. The page stacks are set by hand, here
    // and for the imagery, because a combo box sends no change signal when it is given the index
    // it already has.
    cloudSource->setCurrentIndex(scene.source_paths.empty() ? 1 : 0);
    cloudPages->setCurrentIndex(cloudSource->currentIndex());
    imagerySource->setCurrentIndex(imageryLayer->isEnabled() ? 0 : 1);
    imageryPages->setCurrentIndex(imagerySource->currentIndex());
    // Both are called directly to set up the first state: the copy box signals only when toggled,
    // and the lines above may have changed no index.
    toggleCopy();
    refresh();
    if (dialog.exec() != QDialog::Accepted) {
        window.appendLog(QStringLiteral("Colorize LAS/LAZ dialog canceled; no data were changed."));
        return;
    }
    // The widgets belong to the local `dialog`, so they still hold the accepted values here, after
    // it has closed.
    ColorizeRequest request;
    request.paths = selectedPaths();
    const RasterLayerRecord* layer = selectedLayer();
    // The stored raster index is passed on, not the row. With -1, tarvikRunColorize turns to
    // `imageryFile`, which is filled in either way but ignored when a layer is given.
    request.rasterLayer = layer ? imageryLayer->currentData().toInt() : -1;
    request.imageryFile = imageryFile->text().trimmed();
    request.bands = {bandBoxes[0]->value(), bandBoxes[1]->value(), bandBoxes[2]->value()};
    request.pointCrs = pointCrs->currentIndex() == 0 ? QString() : tarvikCrsFromSearchBox(pointCrs);
    request.imageryCrs = tarvikCrsFromSearchBox(imageryCrs);
    request.sampling = sampling->currentIndex();
    request.scaling = scaling->currentIndex();
    request.keepExisting = outside->currentIndex() == 0;
    request.writeCopies = copy->isChecked();
    request.outputFolder = folder->text();
    request.laz = format->currentIndex() == 0;
    request.suffix = suffix->text();
    request.registerCopies = registerBox->isChecked();
    // The result is not needed, since the function has already shown or logged its own outcome.
    tarvikRunColorize(window, request);
}

// Makes the tool reachable by its command name. The stored function keeps a pointer to the window
// whose own command table holds it.
void tarvikInstallColorizeTool(TarvikMainWindow& window)
{
    TarvikMainWindow* w = &window;
    window.windowCommands.insert(QStringLiteral("showPointCloudColorizeTool"),
                                 [w] { tarvikShowPointCloudColorizeTool(*w); });
}

} // namespace tarvik
