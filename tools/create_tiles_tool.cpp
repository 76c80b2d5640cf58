/*
 * Cuts LAS/LAZ files into a grid of tiles, from the settings dialog to the finished files on disk.
 * The dialog collects a request, and the run plans a grid per source, settles name clashes and
 * existing files, then handles each source in turn: find or build its spatial index, then query,
 * write and read back tile by tile. Work is done on the calling thread, so the progress window's
 * callbacks both repaint the window and carry its cancel flag back into the index builder and the
 * tile writer. Finished tiles end up as a map overlay and, on request, as a registered collection.
 */
#include "tools/create_tiles_tool.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "catalog/catalog_plan.h" // CatalogPlanTile
#include "cli/cli_args.h"
#include "pointcloud/las_header_cache.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/las_tiles.h"
#include "pointcloud/spatial_index.h"
#include "project/project_paths.h"
#include "scene/scene_model.h"
#include "tools/point_cloud_input_pages.h"
#include "views/map_canvas.h"
#include "window/main_window.h"
#include "window/project_cache_folders.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

const QString kCreateTilesTitle = QStringLiteral("Create Tiles LAS/LAZ");

QString native(const QString& path) { return QDir::toNativeSeparators(path); }

QString native(const fs::path& path) { return QDir::toNativeSeparators(QString::fromStdString(path.string())); }

// Fixed notation with one digit, matching the one decimal the dialog's spin boxes allow: 200
// becomes "200.0".
QString oneDecimal(double v) { return QString::number(v, 'f', 1); }

// One input with its tile grid. The grid is filled from the file's header during planning, and its
// row and column counts then drive both the check for existing files and the writing loop, so both
// visit the same positions.
struct PlannedSource {
    QString path; // absolute
    TileGrid grid;
};

// Gives the output path of one grid position, built from the source's base name and the lower-left
// corner of the tile core. The buffer plays no part in the name. The planning pass and the writing
// pass both call this, so a file found by the first is the one the second would write.
QString tilePath(const QString& folder, const PlannedSource& source, std::int32_t row, std::int32_t column)
{
    double x0 = 0.0, y0 = 0.0;
    // tile_grid_core fills all four corners, but the name needs just the lower-left one; the
    // attribute keeps the compiler quiet about the other two.
    [[maybe_unused]] double x1 = 0.0, y1 = 0.0;
    tile_grid_core(source.grid, row, column, x0, y0, x1, y1);
    return QDir(folder).filePath(QString::fromStdString(
        tile_file_name(QFileInfo(source.path).completeBaseName().toStdString(), x0, y0)));
}

// The produced tiles as the map's catalog overlay, in the scene's local frame.
void showTileOverlay(QtSceneModel& scene, const std::vector<std::array<double, 4>>& cores, double buffer)
{
    // The cores arrive in source coordinates and are shifted first, then scaled. With a shift of
    // -900 and a scale of 0.5, an x of 1000 lands at (1000 - 900) x 0.5 = 50. The transform is
    // read afresh on each call, so calling again after it has changed places the same cores
    // correctly.
    const PointCloudLoadTransform& t = scene.transform;
    // The previous overlay is replaced, not extended, which lets the run draw the tiles a second
    // time without doubling them.
    scene.catalogTiles.clear();
    std::uint32_t id = 0;
    for (const std::array<double, 4>& c : cores) {
        CatalogPlanTile tile;
        // Ids start at 1, as the counter is raised before it is used, and they follow the order in
        // which the tiles were finished.
        tile.id = ++id;
        tile.min_x = (c[0] + t.shift_x) * t.scale;
        tile.min_y = (c[1] + t.shift_y) * t.scale;
        tile.max_x = (c[2] + t.shift_x) * t.scale;
        tile.max_y = (c[3] + t.shift_y) * t.scale;
        // The map draws the overlay's display codes, where 2 is done (green).
        tile.state = 2;
        tile.state_text = "Done";
        scene.catalogTiles.push_back(tile);
    }
    // The buffer is a distance, not a position, so it takes the scale but not the shift.
    scene.catalogTileBuffer = buffer * t.scale;
    scene.showCatalogTiles = true;
    scene.showCatalogCore = true;
    scene.showCatalogBuffers = buffer > 0.0;
}

void critical(QWidget* parent, const QString& text) { QMessageBox::critical(parent, kCreateTilesTitle, text); }

} // namespace

// Builds the window with its widgets as children of the dialog, so they are destroyed with it. The
// handlers below capture this object's address, so it must stay where it was constructed while the
// dialog lives.
CreateTilesProgressWindow::CreateTilesProgressWindow(QWidget* parent) : dialog(parent)
{
    dialog.setObjectName(QStringLiteral("CreateTilesProgressDialog"));
    dialog.setWindowTitle(QStringLiteral("Create Tiles LAS/LAZ — Progress"));
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setMinimumSize(720, 300);
    dialog.resize(780, 330);
    dialog.setAttribute(Qt::WA_StyledBackground, true);
    dialog.setStyleSheet(QStringLiteral(
        "QDialog{background:#20252b;color:#edf2f7;} QLabel{color:#edf2f7;} "
        "QProgressBar{border:1px solid #536170;border-radius:3px;text-align:center;background:#15191e;"
        "color:#ffffff;} QProgressBar::chunk{background:#2f9ed8;} QPushButton{padding:6px 14px;}"));
    auto* layout = new QVBoxLayout(&dialog);
    title = new QLabel(QStringLiteral("Inspecting input files"), &dialog);
    QFont font = title->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() + 2.0);
    title->setFont(font);
    status = new QLabel(QStringLiteral("Preparing tile plan..."), &dialog);
    status->setWordWrap(true);
    status->setMinimumHeight(72);
    bar = new QProgressBar(&dialog);
    // The bar counts in thousandths, the unit show() expects; 350 is drawn as 35%.
    bar->setRange(0, 1000);
    bar->setTextVisible(true);
    elapsed = new QLabel(QStringLiteral("Elapsed: 0 s"), &dialog);
    auto* note = new QLabel(
        QStringLiteral("Tarvik tile indexes (.tkx) accelerate spatial reads and are reused while the source file "
                       "is unchanged. A standard .lax index is retained but does not contain the tile-run lookup "
                       "required by this exporter."),
        &dialog);
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("color:#9aa4ad"));
    buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, &dialog);
    layout->addWidget(title);
    layout->addWidget(status);
    layout->addWidget(bar);
    layout->addWidget(elapsed);
    layout->addWidget(note);
    layout->addStretch(1);
    layout->addWidget(buttons);
    // Cancel does not close the window. It raises the flag and disables the button, and the run
    // stops when it next tests the flag or when a callback returns false to the worker.
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, [this] {
        cancelled = true;
        title->setText(QStringLiteral("Canceling safely..."));
        buttons->setEnabled(false);
    });
    // Closing the dialog itself, for example with Escape, rejects it without going through the
    // button box, so this path has to raise the flag as well.
    QObject::connect(&dialog, &QDialog::rejected, &dialog, [this] { cancelled = true; });
}

// Shows the window and gives it time to be painted before the run starts work that blocks the
// event loop. Call it before show(), which reads the timer started here.
void CreateTilesProgressWindow::open()
{
    timer.start();
    dialog.show();
    dialog.raise();
    dialog.activateWindow();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 80);
    // A short nested loop of 35 ms follows the first event pass, so paint requests that the window
    // system delivers a little later are handled too. Without such a turn the window could stay
    // blank until the first progress report.
    QEventLoop settle;
    QTimer::singleShot(35, &settle, &QEventLoop::quit);
    settle.exec();
}

// Updates the texts and the bar, then runs pending events. That last step matters beyond
// repainting: the run occupies this thread, so a click on Cancel reaches its handler during the
// work because events are processed here.
void CreateTilesProgressWindow::show(const QString& stage, const QString& detail, long permille)
{
    title->setText(stage);
    status->setText(detail);
    // Values outside 0 to 1000 are limited before the cast, so a callback that overshoots cannot
    // leave the bar's range.
    bar->setValue(static_cast<int>(std::clamp(permille, 0L, 1000L)));
    // Whole seconds by integer division: 1999 ms still reads as 1 s.
    elapsed->setText(QStringLiteral("Elapsed: %1 s").arg(timer.elapsed() / 1000));
    QCoreApplication::processEvents();
}

void CreateTilesProgressWindow::close()
{
    dialog.blockSignals(true); // closing is not a cancel
    dialog.hide();
    dialog.blockSignals(false);
}

// Makes the callback for an index build. The bar is held at 0 because preparation does not count
// as tile progress; the build's own share appears in the text, truncated, so 0.456 reads as 45%.
// Returning false asks the builder to stop. The callback keeps a pointer to the window, which must
// outlive it.
TileProgressCallback tarvikTileIndexPreparationProgress(CreateTilesProgressWindow& progress, const QString& indexPath,
                                                        const QString& reason)
{
    CreateTilesProgressWindow* p = &progress;
    return [p, indexPath, reason](double fraction, const std::string& message) {
        p->show(QStringLiteral("Building spatial index"),
                QStringLiteral("%1\n%2\n%3 — %4%\nTile completion will begin after preparation.")
                    .arg(indexPath, reason, QString::fromStdString(message))
                    .arg(static_cast<int>(fraction * 100.0)),
                0);
        return !p->cancelled;
    };
}

// Makes the callback for writing one tile. The text shows the share of this tile, while the bar
// shows the share of the whole run, obtained by passing the same fraction through permille. The
// strings and the function are captured by value, but the window is held by pointer and must
// outlive the callback.
TileProgressCallback tarvikTileWritingProgress(CreateTilesProgressWindow& progress, const QString& description,
                                               const std::function<long(double)>& permille)
{
    CreateTilesProgressWindow* p = &progress;
    return [p, description, permille](double fraction, const std::string& message) {
        p->show(QStringLiteral("Writing LAS/LAZ tiles"),
                description + QStringLiteral("\n") + QString::fromStdString(message) +
                    QStringLiteral(" (%1%)").arg(static_cast<int>(fraction * 100.0)),
                permille(fraction));
        return !p->cancelled;
    };
}

QString tarvikTileSelectionSummaryText(int count)
{
    if (count <= 0)
        return QStringLiteral("No input files selected.");
    return QStringLiteral("%1 input file(s) selected. Output names use the source name followed by the tile core's "
                          "lower-left X and Y coordinates (name_X_Y.laz).")
        .arg(count);
}

// Returns the first problem found, in the order inputs, folder, buffer, or an empty string when
// the run may start. A switched-off buffer counts as 0, so its remaining value in the spin box
// cannot block the run.
QString tarvikCreateTilesCheck(int inputCount, const QString& outputFolder, double core, double buffer, bool bufferOn)
{
    if (inputCount <= 0)
        return QStringLiteral("Select at least one LAS/LAZ input file.");
    if (outputFolder.trimmed().isEmpty())
        return QStringLiteral("Choose an output folder.");
    // Equality is refused too: a 30 m core with a 15 m buffer gives 30 <= 30 and fails, while 200
    // m with 15 m gives 200 <= 30 and passes.
    if (core <= 2.0 * (bufferOn ? buffer : 0.0))
        return QStringLiteral("The buffer must be smaller than half the tile core size.");
    return {};
}

// Runs the whole job and returns true when it completed. It returns false after an error, a
// cancel, or a registration hook that reported failure; in that last case the tiles have already
// been written. Sources, folder, header extents, and name clashes are checked before the first
// tile is written.
bool tarvikRunCreateTiles(TarvikMainWindow& window, CreateTilesRequest request)
{
    const double core = request.core;
    // A negative buffer is treated as none, so the tile bounds never become smaller than the core.
    const double buffer = std::max(0.0, request.buffer);

    // Output folder.
    const QString folder = QDir::cleanPath(QFileInfo(request.outputFolder.trimmed()).absoluteFilePath());
    // The result of mkpath is not looked at, because the test below answers the real question:
    // whether a writable folder is there now, be it new or old.
    QDir().mkpath(folder);
    const QFileInfo folderInfo(folder);
    if (!folderInfo.isDir() || !folderInfo.isWritable()) {
        critical(&window, QStringLiteral("The output folder cannot be written:\n%1\n\nChoose a folder you can write to "
                                         "(Browse...).")
                              .arg(native(folder)));
        return false;
    }

    // Plan: every header before anything is written.
    std::vector<PlannedSource> sources;
    std::vector<fs::path> sourceFiles;
    std::int64_t candidates = 0;
    for (const QString& path : request.sources) {
        PlannedSource source;
        source.path = QFileInfo(path).absoluteFilePath();
        LasHeaderInfo header;
        std::string error;
        // One unreadable header ends the run here, while no tile has been written yet, so a bad
        // file late in the list does not leave a half-finished job behind.
        if (!read_las_header_cached(tarvikFsPath(source.path), header, error)) {
            critical(&window, QString::fromStdString(error));
            return false;
        }
        // The grid comes from the header's extent and the core size. A failure means that extent
        // cannot be divided, and the message points to the header because the point records have
        // not been read at this stage.
        if (!plan_tile_grid(header.min_x, header.min_y, header.max_x, header.max_y, core, source.grid)) {
            critical(&window, QStringLiteral("The extent of %1 cannot be cut into tiles of %2 m; its header may be "
                                             "damaged.")
                                  .arg(native(source.path), oneDecimal(core)));
            return false;
        }
        // The cast comes before the multiplication, so the product is formed in 64 bits. A 50000 x
        // 50000 grid has 2.5 billion positions, more than a 32-bit signed integer holds.
        candidates += static_cast<std::int64_t>(source.grid.columns) * source.grid.rows;
        sourceFiles.push_back(tarvikFsPath(source.path));
        sources.push_back(source);
    }
    // Sources with one name would write the same tile names, and a later
    // source's tile would replace an earlier one's.
    fs::path first, second;
    if (tile_sources_share_stem(sourceFiles, first, second)) {
        critical(&window, QStringLiteral("%1 and %2 share the file name \"%3\", so their tiles would overwrite each "
                                         "other. Rename one of them or tile them into separate folders.")
                              .arg(native(first), native(second), QString::fromStdString(second.stem().string())));
        return false;
    }

    // Existing outputs.
    int existing = 0;
    // Walks every planned name before anything is written, so a clash with an input and the
    // question about existing tiles are both settled up front. The count covers positions that may
    // later prove empty, as point data has not been consulted yet.
    for (const PlannedSource& source : sources)
        for (std::int32_t row = 0; row < source.grid.rows; ++row)
            for (std::int32_t column = 0; column < source.grid.columns; ++column) {
                const QString tile = tilePath(folder, source, row, column);
                // Each name is compared with all the inputs, not just the tile's own source,
                // because a tile of one file can carry the name of another input. The comparison
                // asks whether both paths name the same file, so differing spellings of a path are
                // not enough to pass.
                for (const fs::path& file : sourceFiles)
                    if (cli_paths_name_same_file(tarvikFsPath(tile), file)) {
                        critical(&window, QStringLiteral("The tile %1 would replace its source file. Choose another "
                                                         "output folder.")
                                              .arg(native(tile)));
                        return false;
                    }
                if (QFileInfo::exists(tile))
                    ++existing;
            }
    bool skipExisting = false;
    if (existing > 0) {
        QMessageBox box(QMessageBox::Question, QStringLiteral("Existing LAS/LAZ tiles found"),
                        QStringLiteral("%1 existing tile file(s) were found in the selected output folder.").arg(existing),
                        QMessageBox::NoButton, &window);
        box.setInformativeText(QStringLiteral(
            "These tiles may have been created during an earlier project session. Choose whether to keep valid "
            "existing tiles and create only missing outputs, or overwrite and recreate every populated tile."));
        QPushButton* skip = box.addButton(QStringLiteral("Skip existing"), QMessageBox::AcceptRole);
        QPushButton* overwrite = box.addButton(QStringLiteral("Overwrite existing"), QMessageBox::DestructiveRole);
        box.addButton(QMessageBox::Cancel);
        // Pressing Enter keeps the files that are already there; overwriting takes a deliberate
        // click.
        box.setDefaultButton(skip);
        box.exec();
        // Anything but the two explicit choices ends the run, which covers the Cancel button and
        // closing the box.
        if (box.clickedButton() != skip && box.clickedButton() != overwrite) {
            window.appendLog(
                QStringLiteral("Create Tiles LAS/LAZ canceled after detecting %1 existing output tile(s).").arg(existing));
            return false;
        }
        skipExisting = box.clickedButton() == skip;
        window.appendLog(QStringLiteral("Create Tiles LAS/LAZ | existing outputs=%1 | policy=%2")
                             .arg(existing)
                             .arg(skipExisting ? QStringLiteral("skip valid existing") : QStringLiteral("overwrite")));
    }

    CreateTilesProgressWindow progress(&window);
    progress.open();
    progress.show(QStringLiteral("Inspecting input files"),
                  QStringLiteral("%1 source file(s); %2 candidate tile positions.").arg(sources.size()).arg(candidates),
                  10);

    // Counts positions that are finished by whatever route: written, reused or empty. It is the
    // base of the progress bar and of the "x of y" texts, so each path through the tile loop has
    // to raise it exactly once.
    std::int64_t processed = 0;
    std::int64_t empty = 0;
    QStringList outputs;
    std::map<QString, QString> tileCrs;
    std::vector<std::array<double, 4>> cores;
    // Overall progress in thousandths: finished positions plus the share of the current one. With
    // 3 of 10 done and the fourth half written, (3 + 0.5) x 1000 / 10 = 350. The counter is
    // captured by reference, so each call sees its current value, and the divisor is at least 1.
    const auto permille = [&](double fraction) {
        return std::lround((static_cast<double>(processed) + std::clamp(fraction, 0.0, 1.0)) * 1000.0 /
                           static_cast<double>(std::max<std::int64_t>(candidates, 1)));
    };
    // Ends a cancelled run. Tiles finished earlier stay in the folder, but the CRS assignments,
    // the overlay and the registration are skipped, as they come after the loop.
    const auto cancelledRun = [&] {
        progress.close();
        window.appendLog(QStringLiteral("Create Tiles LAS/LAZ canceled after %1 of %2 planned tile position(s).")
                             .arg(processed)
                             .arg(candidates));
        return false;
    };
    // Closes the progress window first, so the error box does not compete with another modal
    // dialog.
    const auto failedRun = [&](const QString& text) {
        progress.close();
        critical(&window, text);
        return false;
    };

    for (const PlannedSource& source : sources) {
        if (progress.cancelled)
            return cancelledRun();
        const QString name = QFileInfo(source.path).fileName();
        const fs::path sourceFile = tarvikFsPath(source.path);
        // A CRS assigned to this path in the scene takes precedence; what the window resolves for
        // the file is asked for when that assignment is blank. The result may still be empty, and
        // then the tiles get no assignment.
        QString crs = window.sceneModel ? window.sceneModel->crsAssignments.value(source.path).trimmed() : QString();
        if (crs.isEmpty())
            crs = window.crsOfFile(source.path).trimmed();

        SpatialIndex index;
        std::string error;
        // An index beside the source is reused; a new one goes to the
        // project's cache, as the source folder may take no file.
        const fs::path besidePath = spatial_index_path(sourceFile);
        fs::path indexPath = spatial_index_cache_path(tarvikTileIndexFolder(window), sourceFile);
        bool reused = false;
        // The cache is tried first, then the place beside the source. If neither can be used,
        // indexPath still names the cache file, and that is where the new index is saved.
        for (const fs::path& candidate : {indexPath, besidePath}) {
            try {
                // The index must both load and match the source, so one left from an earlier state
                // of the file is rejected. A file system exception from either call counts as not
                // reusable and the search goes on, instead of ending the run.
                reused = load_spatial_index(index, candidate, error) && spatial_index_matches_source(index, sourceFile);
            } catch (const fs::filesystem_error&) {
                reused = false;
            }
            if (reused) {
                indexPath = candidate;
                break;
            }
        }
        const QString indexText = native(indexPath);
        if (reused) {
            progress.show(QStringLiteral("Reusing spatial index"),
                          QStringLiteral("%1\nValid Tarvik tile index found: %2\nPreparation is not counted in the "
                                         "tile-completion percentage.")
                              .arg(name, QString::fromStdString(indexPath.filename().string())),
                          0);
            window.appendLog(QStringLiteral("Create Tiles LAS/LAZ | reused spatial index: ") + indexText);
        } else {
            QString note = QStringLiteral("No reusable Tarvik .tkx tile index was found.");
            if (QFileInfo::exists(QString::fromStdString(indexPath.string())))
                note = QStringLiteral("The existing .tkx is stale or invalid and will be rebuilt.");
            else if (QFileInfo::exists(QDir(QFileInfo(source.path).absolutePath())
                                           .filePath(QFileInfo(source.path).completeBaseName() + QStringLiteral(".lax"))))
                note = QStringLiteral("A standard .lax exists, but tiling needs a one-time Tarvik .tkx tile-run index.");
            // The attempts above loaded into this same object, so the build starts from a blank
            // one and not from what a rejected file may have left.
            index = SpatialIndex{};
            // One eighth of the core, kept between 5 and 25 m. A 200 m core gives 25 m, a 100 m
            // core 12.5 m, and a 10 m core would give 1.25 m and is raised to 5 m.
            const double cell = std::max(5.0, std::min(core / 8.0, 25.0));
            bool built = false;
            try {
                built = index.build(sourceFile, cell, error,
                                    tarvikTileIndexPreparationProgress(progress, indexText, note));
            } catch (const fs::filesystem_error& e) {
                error = e.what();
            }
            if (!built) {
                // A cancel during the build also makes it return false, so the flag is tested
                // first; otherwise the user would be shown an error for their own cancel.
                if (progress.cancelled)
                    return cancelledRun();
                return failedRun(QString::fromStdString(error));
            }
            // The overload with an error code does not throw when the folder cannot be made. The
            // save that follows then fails and supplies the message.
            std::error_code made;
            fs::create_directories(indexPath.parent_path(), made);
            // Failing to save is a warning, not an error: the index in memory serves this run all
            // the same, and a later run has to build it again.
            if (index.save(indexPath, error))
                window.appendLog(QStringLiteral("Create Tiles LAS/LAZ | created reusable spatial index: ") + indexText);
            else
                window.appendLog(QStringLiteral("Tile index warning: ") + QString::fromStdString(error));
        }

        for (std::int32_t row = 0; row < source.grid.rows; ++row) {
            for (std::int32_t column = 0; column < source.grid.columns; ++column) {
                if (progress.cancelled)
                    return cancelledRun();
                double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
                tile_grid_core(source.grid, row, column, x0, y0, x1, y1);
                // Two rectangles are in play from here on. The core gives the tile its name and
                // its place in the overlay, while these bounds, made with the buffer, decide which
                // points are queried and written.
                const TileBounds bounds = tile_grid_bounds(source.grid, row, column, buffer);
                const QString tile = tilePath(folder, source, row, column);
                const QString tileName = QFileInfo(tile).fileName();
                // Records a tile that holds points. Both the reuse path and the writing path go
                // through here, so outputs and cores stay in step, with one core for each output.
                const auto addOutput = [&] {
                    outputs.append(tile);
                    if (!crs.isEmpty())
                        tileCrs[tile] = crs;
                    cores.push_back({x0, y0, x1, y1});
                };
                const std::vector<PointRun> runs = index.query_rect(bounds.min_x, bounds.min_y, bounds.max_x, bounds.max_y);
                // No runs for the buffered rectangle means there is nothing to write, so the
                // position is finished without creating a file.
                if (runs.empty()) {
                    ++empty;
                    ++processed;
                    progress.show(QStringLiteral("Skipping empty tile"),
                                  QStringLiteral("%1\nTile position %2 of %3 contains no indexed points; no empty file "
                                                 "will be written.")
                                      .arg(name)
                                      .arg(processed)
                                      .arg(candidates),
                                  permille(0.0));
                    continue;
                }
                if (skipExisting && QFileInfo::exists(tile)) {
                    LasFileInfo info;
                    std::string inspectError;
                    // Existing is not enough to be kept: the file must be readable as LAS/LAZ and
                    // hold at least one point. Otherwise control falls through and the tile is
                    // written again, even though the user chose to skip.
                    if (inspect_las_file(tarvikFsPath(tile), info, inspectError) && info.point_count > 0) {
                        addOutput();
                        ++processed;
                        progress.show(QStringLiteral("Reusing existing tile"),
                                      QStringLiteral("%1\nKept valid existing output %2 of %3; no point data were "
                                                     "rewritten.")
                                          .arg(tileName)
                                          .arg(processed)
                                          .arg(candidates),
                                      permille(0.0));
                        continue;
                    }
                    window.appendLog(QStringLiteral("Create Tiles LAS/LAZ | existing tile was invalid and will be "
                                                    "recreated: ") +
                                     native(tile));
                }
                // The writer stages the tile and moves it over an earlier file
                // only once complete, so nothing is deleted before.
                const QString description =
                    QStringLiteral("%1\nTile position %2 of %3 | core origin: %4, %5 | indexed point runs: %6 | "
                                   "buffer: %7 m")
                        .arg(tileName)
                        .arg(processed + 1)
                        .arg(candidates)
                        .arg(std::llround(x0))
                        .arg(std::llround(y0))
                        .arg(runs.size())
                        .arg(oneDecimal(buffer));
                progress.show(QStringLiteral("Writing LAS/LAZ tiles"), description, permille(0.0));
                std::string writeError;
                // The index is handed over together with the buffered bounds, and the source's CRS
                // goes along as UTF-8 text, empty when none is known.
                const bool written =
                    write_las_tile(sourceFile, &index, bounds, tarvikFsPath(tile), writeError,
                                   tarvikTileWritingProgress(progress, description, permille),
                                   crs.toUtf8().toStdString());
                if (!written) {
                    // The writer's message is compared as well as the flag, so a stop it reports
                    // itself is logged as a cancel and not shown as an error. The text must stay
                    // equal to the one the writer uses.
                    if (progress.cancelled || writeError == "Tile writing cancelled")
                        return cancelledRun();
                    return failedRun(QString::fromStdString(writeError));
                }
                LasFileInfo info;
                std::string inspectError;
                // Runs in the index do not prove that points ended up in the file, so the result
                // is read back. A tile that is unreadable or has no points is removed and counted
                // as empty, which keeps it out of the overlay and the collection.
                if (inspect_las_file(tarvikFsPath(tile), info, inspectError) && info.point_count > 0) {
                    addOutput();
                } else {
                    QFile::remove(tile);
                    ++empty;
                }
                ++processed;
            }
        }
    }

    // Completed.
    QtSceneModel* scene = window.sceneModel.get();
    // The scene may be null; the files are complete either way, and just the assignments and the
    // overlay are left out.
    if (scene) {
        for (const auto& [tile, text] : tileCrs)
            scene->crsAssignments.insert(tile, text);
        showTileOverlay(*scene, cores, buffer);
    }
    if (!tileCrs.empty())
        window.appendLog(QStringLiteral("Create Tiles LAS/LAZ: %1 tile(s) carry the CRS of their source file (%2).")
                             .arg(tileCrs.size())
                             .arg(tileCrs.begin()->second));
    // Needs the user's wish, at least one tile and an installed hook. If one is lacking, the run
    // takes the plain ending below, with a message box instead of a registration.
    const bool registering = request.registerTiles && !outputs.isEmpty() && window.registerTileCollectionHook;
    progress.show(QStringLiteral("Finalizing outputs"),
                  QStringLiteral("Created %1 populated tile(s); skipped %2 empty tile position(s).%3")
                      .arg(outputs.size())
                      .arg(empty)
                      .arg(registering ? QStringLiteral(" Registering the generated collection...") : QString()),
                  1000);
    window.appendLog(QStringLiteral("Create Tiles LAS/LAZ complete | source files=%1 | output tiles=%2 | empty "
                                    "positions skipped=%3 | tile core=%4 m | buffer=%5 m | folder=%6")
                         .arg(request.sources.size())
                         .arg(outputs.size())
                         .arg(empty)
                         .arg(oneDecimal(core), oneDecimal(buffer), native(folder)));
    progress.close();

    if (registering) {
        // The hook's answer becomes the result of the run. This branch shows no closing message
        // box.
        const bool registered =
            window.registerTileCollectionHook(outputs, QStringLiteral("Tiled collection (%1 files)").arg(outputs.size()));
        // Registration moves the local frame to the tiles; the overlay follows it.
        if (registered && scene)
            showTileOverlay(*scene, cores, buffer);
        if (window.mapCanvas)
            window.mapCanvas->update();
        return registered;
    }
    window.refreshLayerTree();
    if (window.mapCanvas)
        window.mapCanvas->update();
    QMessageBox::information(&window, kCreateTilesTitle,
                             QStringLiteral("Created %1 populated tile(s).\nSkipped %2 empty tile position(s).\n\nSolid "
                                            "black boundaries show tile cores; dashed white boundaries show processing "
                                            "buffers.\n\n%3")
                                 .arg(outputs.size())
                                 .arg(empty)
                                 .arg(native(folder)));
    return true;
}

// Builds the settings dialog, shows it and starts the run with the chosen values. Given paths
// prefill the list of computer files. Returns false when the dialog is dismissed, otherwise the
// result of the run.
bool tarvikShowCreateTilesTool(TarvikMainWindow& window, const QStringList& paths)
{
    QDialog dialog(&window);
    dialog.setObjectName(QStringLiteral("CreateTilesLasLazDialog"));
    dialog.setWindowTitle(QStringLiteral("Create tiles LAS/LAZ"));
    dialog.setMinimumSize(690, 560);
    dialog.resize(760, 640);
    dialog.setSizeGripEnabled(false);
    auto* layout = new QVBoxLayout(&dialog);
    auto* intro = new QLabel(QStringLiteral("Split one or more LAS/LAZ sources into separate tiles while preserving the "
                                            "original point attributes. Choose files already registered in Layers or "
                                            "browse for files on this computer. Source files are never merged or "
                                            "modified."),
                             &dialog);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* inputGroup = new QGroupBox(QStringLiteral("Input files"), &dialog);
    const PointCloudInputPages input = tarvikBuildPointCloudInputPages(
        new QVBoxLayout(inputGroup), inputGroup,
        {QStringLiteral("Files from Layers panel"), QStringLiteral("Files from computer")},
        {QStringLiteral("CreateTilesInputSource"), QStringLiteral("CreateTilesInputPages"),
         QStringLiteral("CreateTilesLayerFiles"), QStringLiteral("CreateTilesComputerFiles")},
        QStringLiteral("Select the registered point-cloud layers to tile."),
        QStringLiteral("Add one or more LAS/LAZ files. Each source is tiled separately and retains its source name in "
                       "every output filename."),
        4);
    QComboBox* sourceCombo = input.source;
    QStackedWidget* pages = input.pages;
    QListWidget* layerList = input.layerList;
    QListWidget* fileList = input.fileList;
    bool anyChecked = false;
    if (window.sceneModel) {
        const std::vector<fs::path>& sourcePaths = window.sceneModel->source_paths;
        for (std::size_t i = 0; i < sourcePaths.size(); ++i) {
            // The flags may be shorter than the list of sources; a source without a flag counts as
            // displayed. Displayed sources start out checked.
            const bool shown = i >= window.sourceDisplayFlags.size() || window.sourceDisplayFlags[i];
            tarvikAddPointCloudSourceItem(layerList, QString::fromStdString(sourcePaths[i].string()), shown);
            anyChecked = anyChecked || shown;
        }
    }
    // When no layer is displayed, all of them are checked, so the list does not open with an empty
    // selection.
    if (!anyChecked)
        for (int i = 0; i < layerList->count(); ++i)
            layerList->item(i)->setCheckState(Qt::Checked);
    for (const QString& path : paths)
        tarvikAddPointCloudPathToList(fileList, path);
    layout->addWidget(inputGroup, 1);

    auto* settingsGroup = new QGroupBox(QStringLiteral("Tile settings"), &dialog);
    auto* form = new QFormLayout(settingsGroup);
    auto* coreSize = new QDoubleSpinBox(settingsGroup);
    coreSize->setObjectName(QStringLiteral("CreateTilesCoreSize"));
    coreSize->setRange(10.0, 10000.0);
    coreSize->setDecimals(1);
    coreSize->setSuffix(QStringLiteral(" m"));
    coreSize->setValue(200.0);
    form->addRow(QStringLiteral("Tile core size"), coreSize);
    auto* bufferRow = new QHBoxLayout;
    auto* bufferOn = new QCheckBox(QStringLiteral("Add buffer around each tile core"), settingsGroup);
    bufferOn->setObjectName(QStringLiteral("CreateTilesBufferEnabled"));
    bufferOn->setChecked(true);
    auto* bufferSize = new QDoubleSpinBox(settingsGroup);
    bufferSize->setObjectName(QStringLiteral("CreateTilesBuffer"));
    bufferSize->setRange(0.1, 1000.0);
    bufferSize->setDecimals(1);
    bufferSize->setSuffix(QStringLiteral(" m"));
    bufferSize->setValue(15.0);
    bufferRow->addWidget(bufferOn);
    bufferRow->addWidget(bufferSize, 1);
    form->addRow(QStringLiteral("Tile overlap"), bufferRow);
    auto* folderRow = new QHBoxLayout;
    auto* folder = new QLineEdit(
        QDir(window.projectFolder()).filePath(QStringLiteral("Standalone/Products/TiledPointCloud")), settingsGroup);
    folder->setObjectName(QStringLiteral("CreateTilesOutputFolder"));
    auto* browse = new QPushButton(QStringLiteral("Browse..."), settingsGroup);
    folderRow->addWidget(folder, 1);
    folderRow->addWidget(browse);
    form->addRow(QStringLiteral("Output folder"), folderRow);
    auto* registerBox = new QCheckBox(QStringLiteral("Register generated tiles as a streamed collection "
                                                     "(headers/footprints only; do not display points)"),
                                      settingsGroup);
    registerBox->setChecked(true);
    registerBox->setToolTip(QStringLiteral("Reads only LAS/LAZ headers and bounds. Point records stay on disk until you "
                                           "explicitly check a tile to display it."));
    form->addRow(registerBox); // across both columns, so its long text is not cut off
    layout->addWidget(settingsGroup);

    auto* summary = new QLabel(&dialog);
    summary->setObjectName(QStringLiteral("CreateTilesSelectionSummary"));
    summary->setWordWrap(true);
    layout->addWidget(summary);
    auto* advice = new QLabel(
        QStringLiteral("Recommended starting point: 200 m tile cores with a 15 m buffer. This conservative default "
                       "keeps high-density ALS jobs manageable and preserves neighborhood context for ground "
                       "filtering, DTM, normalization, and canopy tools. Increase the core size when file-count "
                       "overhead matters; increase the buffer only when a tool requires a wider neighborhood. Disable "
                       "the buffer for non-overlapping export tiles."),
        &dialog);
    advice->setWordWrap(true);
    layout->addWidget(advice);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Create tiles"));
    layout->addWidget(buttons);

    // Reads the choice from the page in use: the checked layers for index 0, otherwise every file
    // in the computer list. The other page is ignored, even if it holds entries. The widget
    // pointers are captured by value so that the copies inside the handlers below stay valid after
    // this scope's variables are copied from.
    const auto selected = [sourceCombo, layerList, fileList] {
        QStringList chosen;
        if (sourceCombo->currentIndex() == 0) {
            for (int i = 0; i < layerList->count(); ++i)
                if (layerList->item(i)->checkState() == Qt::Checked)
                    chosen.append(layerList->item(i)->data(Qt::UserRole).toString());
        } else {
            for (int i = 0; i < fileList->count(); ++i)
                chosen.append(fileList->item(i)->data(Qt::UserRole).toString());
        }
        return chosen;
    };
    const auto refresh = [summary, selected] { summary->setText(tarvikTileSelectionSummaryText(selected().size())); };
    QDialog* d = &dialog;
    // The page wiring receives refresh as its callback, which lets the summary line follow changes
    // to the selection.
    tarvikWirePointCloudInputPages(
        input, d, QStringLiteral("Add LAS/LAZ input files"),
        QStringLiteral("LiDAR Point Clouds (*.las *.laz *.LAS *.LAZ);;All Files (*.*)"), refresh);
    QObject::connect(bufferOn, &QCheckBox::toggled, bufferSize, &QWidget::setEnabled);
    QObject::connect(browse, &QPushButton::clicked, d, [d, folder] {
        const QString chosen = QFileDialog::getExistingDirectory(d, QStringLiteral("Output folder"), folder->text(),
                                                                 QFileDialog::ShowDirsOnly);
        // An empty result means the folder picker was dismissed, so the path already entered
        // stays.
        if (!chosen.isEmpty())
            folder->setText(chosen);
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::reject);
    // The dialog closes only if the check finds no problem; otherwise the warning appears and the
    // settings remain open for correction.
    QObject::connect(buttons, &QDialogButtonBox::accepted, d,
                     [d, selected, folder, coreSize, bufferSize, bufferOn] {
                         const QStringList chosen = selected();
                         const QString problem = tarvikCreateTilesCheck(chosen.size(), folder->text(), coreSize->value(),
                                                                        bufferSize->value(), bufferOn->isChecked());
                         if (!problem.isEmpty()) {
                             QMessageBox::warning(d, kCreateTilesTitle, problem, QMessageBox::Ok);
                             return;
                         }
                         // The list that passed the check is stored on the dialog and read back
                         // after exec(), so the run gets exactly those paths.
                         d->setProperty("selectedPaths", chosen);
                         d->accept();
                     });

    // Opens on the computer page when paths were handed in or when there are no layers to choose
    // from, otherwise on the layers page.
    sourceCombo->setCurrentIndex(!paths.isEmpty() || layerList->count() == 0 ? 1 : 0);
    // The combo box sends no change signal when its index is already the requested one, so the
    // page is set directly to be certain that both agree.
    pages->setCurrentIndex(sourceCombo->currentIndex());
    refresh();
    if (dialog.exec() != QDialog::Accepted) {
        window.appendLog(QStringLiteral("Create Tiles LAS/LAZ settings canceled; no files were changed."));
        return false;
    }
    CreateTilesRequest request;
    request.sources = dialog.property("selectedPaths").toStringList();
    request.core = coreSize->value();
    // An unticked buffer is passed on as 0, whatever the disabled spin box still shows. The run
    // then uses a zero margin and hides the buffer outlines in the overlay.
    request.buffer = bufferOn->isChecked() ? bufferSize->value() : 0.0;
    request.outputFolder = folder->text();
    request.registerTiles = registerBox->isChecked();
    return tarvikRunCreateTiles(window, request);
}

// Connects the tool to the window in two ways: a named command that opens the dialog without
// preset files, and a hook through which other code can pass paths and get the result. Both keep a
// pointer to the window and are stored in that same window.
void tarvikInstallCreateTilesTool(TarvikMainWindow& window)
{
    TarvikMainWindow* w = &window;
    window.windowCommands.insert(QStringLiteral("showTilePointCloudTool"),
                                 [w] { tarvikShowCreateTilesTool(*w, QStringList()); });
    window.createTilesHook = [w](const QStringList& paths) { return tarvikShowCreateTilesTool(*w, paths); };
}

} // namespace tarvik
