/*
 * Opens LAS/LAZ files, a folder of them or a saved streamed collection, and moves the main window
 * from its previous data to the new. The main path filters the given paths, reads headers, passes
 * the large-input, options and shift steps, loads, and then brings indexes, colours, display
 * filter, views, companion files and title into line. The folder command sorts out unreadable
 * files, asks, and joins that path; a .tkp project registers its sources without points. All of
 * them share state through the window and its scene model, so the order of steps counts. Missing
 * .lax indexes are built on worker threads while the UI thread polls them and pumps events.
 */
#include "project/open_point_clouds.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFuture>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/project_file.h"
#include "catalog/overview_cache.h"
#include "catalog/project_catalog_file.h"
#include "catalog/streaming_project_catalog.h"
#include "pointcloud/copc_reader.h"
#include "pointcloud/las_header_cache.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/lax_index.h"
#include "pointcloud/point_cloud_collection.h"
#include "project/add_point_clouds.h"
#include "project/global_shift_dialog.h"
#include "project/open_options.h"
#include "project/open_options_dialog.h"
#include "project/point_cloud_loading.h"
#include "project/project_paths.h"
#include "project/source_removal.h"
#include "runtime/memory_rule.h"
#include "scene/scene_model.h"
#include "view3d/point_cloud_view.h"
#include "views/map_canvas.h"
#include "window/catalog_window.h"
#include "window/main_window.h"
#include "window/streamed_display.h"
#include "window/project_cache_folders.h"

namespace tarvik {
namespace {

const QString kImportTool = QStringLiteral("Import Point Cloud");

QString versionText() {
    return QString::fromLatin1(kTarvikVersionText);
}

QString fileNameOf(const QString& path) {
    return QFileInfo(path).fileName();
}

QString fileNameOf(const std::filesystem::path& path) {
    return QString::fromStdString(path.filename().string());
}

// The C locale keeps a decimal point in the text whatever the user's language, so log lines stay
// uniform.
QString oneDecimal(double v) {
    return QLocale::c().toString(v, 'f', 1);
}

// Divides by 2^30, so 1610612736 bytes with 2 decimals gives "1.50".
QString gib(double bytes, int decimals) {
    return QLocale::c().toString(bytes / 1073741824.0, 'f', decimals);
}

// The header of the first file that fails, named with its path.
QString headerFailure(const QStringList& paths, const std::string& summaryError) {
    // The summary's error does not have to say which file failed, so the headers are inspected
    // again one by one, in order, and the first failure supplies the message.
    for (const QString& path : paths) {
        LasFileInfo info;
        std::string error;
        if (!inspect_las_file(path.toStdString(), info, error))
            return QStringLiteral("%1\n%2").arg(path, QString::fromStdString(error));
    }
    // Reached when every header reads well now although the summary failed; the summary's own
    // error is then shown under the first path. value(0) gives an empty string for an empty list
    // instead of failing.
    return QStringLiteral("%1\n%2").arg(paths.value(0), QString::fromStdString(summaryError));
}

// All or nothing: if the panel or one of its four controls is missing, no values are returned, so
// a caller never gets a half-filled set mixed with defaults.
std::optional<CatalogPanelValues> catalogPanelValues(const TarvikMainWindow& window) {
    const CatalogWindow* panel = window.catalogPanel;
    if (!panel || !panel->tileSizeBox || !panel->autoBufferCheck || !panel->manualBufferBox || !panel->adaptiveCheck)
        return std::nullopt;
    CatalogPanelValues v;
    v.tileSize = panel->tileSizeBox->value();
    v.autoBuffer = panel->autoBufferCheck->isChecked();
    v.manualBuffer = panel->manualBufferBox->value();
    v.adaptive = panel->adaptiveCheck->isChecked();
    return v;
}

// Common end of a failed load. The message box is modal, so the status text and the log line are
// written only after the user has closed it, while the progress bar and the tool run are reset
// before it appears.
void failOpen(TarvikMainWindow& window, const QString& error) {
    if (window.statusProgress) {
        window.statusProgress->setRange(0, 100);
        window.statusProgress->setValue(0);
    }
    window.finishToolRun(QStringLiteral("Load failed"), false);
    QMessageBox::critical(&window, QStringLiteral("Open Point Cloud"), error);
    window.setStatus(QStringLiteral("Load failed"), -1);
    window.appendLog(QStringLiteral("ERROR: ") + error);
}

// The partial display warning of a resident load that kept a sample.
void warnPartialDisplay(TarvikMainWindow& window, std::uint64_t total, std::uint64_t resident, qsizetype sources,
                        std::uint64_t needed, std::uint64_t available) {
    // The caller must pass a total above zero, since it is the divisor here. 250,000 resident of
    // 1,000,000 points gives "25.0".
    const QString pct = oneDecimal(static_cast<double>(resident) * 100.0 / static_cast<double>(total));
    QMessageBox box(&window);
    box.setObjectName(QStringLiteral("partialDisplayWarning"));
    box.setIcon(QMessageBox::Information);
    box.setWindowTitle(QStringLiteral("Open Point Cloud - partial display"));
    box.setStandardButtons(QMessageBox::Ok);
    // The check box is a child of the local message box and lives as long as it does, so it can
    // still be read after exec() returns.
    auto* dontShow = new QCheckBox(QStringLiteral("Do not show this warning again on this computer"), &box);
    box.setCheckBox(dontShow);
    box.setText(
        QStringLiteral(
            "This dataset holds %1 point(s) in %2 source file(s), and the display is showing %3 of them (%4%).\n\n"
            "Tarvik keeps the whole collection in memory only when it fits comfortably: the point records plus the "
            "display indexes have to fit in 65% of the memory Windows reports as available, with about 1.5 GiB left "
            "for the system. Here that full set would need roughly %5 GiB and Windows reports about %6 GiB "
            "available, so the views draw a representative part of the collection instead. Missing returns and gaps "
            "are this display limit, not damaged or lost data.\n\nNothing has been changed: the source files are "
            "untouched, and Catalog and TarvikFlow still read every source file in full. To work with the whole "
            "collection, run it through Catalog (Data > Build Catalog), or free memory and raise the 3D display "
            "limit in Display settings.")
            .arg(static_cast<qulonglong>(total))
            .arg(sources)
            .arg(static_cast<qulonglong>(resident))
            .arg(pct, gib(static_cast<double>(needed), 2), gib(static_cast<double>(available), 1)));
    box.exec();
    if (dontShow->isChecked())
        QSettings().setValue(QStringLiteral("display/partialDisplayWarningOff"), true);
}

// The CRS label of a header ("EPSG:26912 (NAD83 / UTM zone 12N)"), empty
// without one or for an unreadable file.
QString headerCrsLabel(const std::filesystem::path& path) {
    // Read through the header cache. A failure is not reported; it gives the same empty label as a
    // header without a CRS, and the callers turn that into "Unknown" or try another source.
    LasHeaderInfo header;
    std::string error;
    if (!read_las_header_cached(path, header, error))
        return {};
    return QString::fromStdString(header.crs);
}

} // namespace

// Shows the header's CRS alone; assignments made by the user and the project CRS are not
// consulted, unlike in tarvikShowProjectCrs. The open flow calls it with the first file of the
// sorted list.
void tarvikSetCrsLabel(TarvikMainWindow& window, const std::filesystem::path& first) {
    if (!window.crsLabel)
        return;
    const QString crs = headerCrsLabel(first);
    window.crsLabel->setText(QStringLiteral("CRS: ") + (crs.isEmpty() ? QStringLiteral("Unknown") : crs));
}

// Looks for the CRS in three places and takes the first that is not empty: the one assigned to the
// first source, the one in that source's header, then the project's. With no sources only the
// project CRS is left, and with none at all the label reads "Unknown".
void tarvikShowProjectCrs(TarvikMainWindow& window) {
    if (!window.crsLabel)
        return;
    const QtSceneModel& scene = *window.sceneModel;
    QString crs;
    if (!scene.source_paths.empty()) {
        const std::filesystem::path& first = scene.source_paths.front();
        // Assignments are keyed by absolute file path, so the source path is made absolute before
        // the lookup; a relative one would miss its entry. A value of blanks only is trimmed to
        // empty and counts as no assignment.
        crs = scene.crsAssignments.value(QFileInfo(tarvikQtPath(first)).absoluteFilePath()).trimmed();
        if (crs.isEmpty())
            crs = headerCrsLabel(first);
    }
    if (crs.isEmpty())
        crs = window.projectCrs.trimmed();
    window.crsLabel->setText(QStringLiteral("CRS: ") + (crs.isEmpty() ? QStringLiteral("Unknown") : crs));
}

// --- The open flow ---------------------------------------------------------------------------

QStringList tarvikSelectPointCloudPaths(const QStringList& paths) {
    // Keeps existing regular files with a .las or .laz suffix in any letter case, as absolute
    // paths. Folders, missing files and other types are dropped without a message, so the result
    // can be empty and the caller has to check for that.
    QStringList out;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        const QString suffix = info.suffix().toLower();
        if (info.exists() && info.isFile() && (suffix == QStringLiteral("las") || suffix == QStringLiteral("laz")))
            out.append(info.absoluteFilePath());
    }
    // Duplicates can be found only now that the paths are absolute: "a.las" and "./a.las" in the
    // same folder have become one text. The comparison is case-sensitive.
    out.removeDuplicates();
    // Sorting without regard to case makes the order independent of how the files were picked. It
    // matters later, because the first path supplies the CRS label. Paths that differ only in case
    // keep their given order.
    std::stable_sort(out.begin(), out.end(),
                     [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    return out;
}

std::uint64_t tarvikDisplayBudget(std::uint64_t totalPoints, std::uint64_t budgetBox) {
    if (totalPoints > 200'000'000)
        return 750'000;
    if (totalPoints > 50'000'000)
        return 1'000'000;
    return std::min<std::uint64_t>(budgetBox, 1'500'000);
}

// Thins the points in memory to the class and height range chosen in the options and returns how
// many were removed. Only the loaded copy changes. A result of 0 means that the points, the extra
// dimensions and the extent were left alone.
std::uint64_t tarvikApplyOpenDisplayFilter(PointCloud& cloud, const OpenOptionsState& state) {
    if (state.classFilter == 0 && !state.filterByElevation)
        return 0;
    // The scale is a divisor below, so a zero or negative value is raised to a tiny positive one.
    const double scale = std::max(cloud.transform.scale, 1e-15);
    const auto passes = [&](const Point& p) {
        const int c = p.classification;
        bool classOk = true;
        // Classes follow the LAS standard table: 2 is ground, 3 to 5 are low, medium and high
        // vegetation, 0 and 1 are not classified. An unknown filter value lets every class pass,
        // as does filter 0 when only the height range is in use.
        switch (state.classFilter) {
        case 1: classOk = c == 2; break;
        case 2: classOk = c >= 3 && c <= 5; break;
        case 3: classOk = c == 0 || c == 1; break;
        case 4: classOk = c == state.customClass; break;
        default: break;
        }
        if (!classOk)
            return false;
        if (state.filterByElevation) {
            // Undoes the load transform, so that the limits are compared in the heights of the
            // source file. With scale 1 and a shift of -500, a stored z of 12 is a source height
            // of 12 + 500 = 512. Both limits are inclusive.
            const double z = static_cast<double>(p.z) / scale - cloud.transform.shift_z;
            return z >= state.minimumZ && z <= state.maximumZ;
        }
        return true;
    };
    // The decision is kept as a mask instead of being made while compacting, because the extra
    // dimensions need the same decision for each old index after the points have already moved.
    const std::size_t n = cloud.points.size();
    std::vector<std::uint8_t> keep(n);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        keep[i] = passes(cloud.points[i]) ? 1 : 0;
        kept += keep[i];
    }
    // Nothing was dropped, so copying and the new extent can be skipped.
    if (kept == n)
        return 0;
    // Compacts in place and keeps the order. The write index never passes the read index, so no
    // point is overwritten before it has been read. For a mask of 1, 0, 1 the third point moves to
    // index 1 and the size becomes 2.
    std::size_t w = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (keep[i])
            cloud.points[w++] = cloud.points[i];
    cloud.points.resize(w);
    // Extra dimensions hold one value per point; one that does not no longer
    // belongs to these points and is carried along unchanged only in length.
    for (auto& [name, values] : cloud.extra_dimensions) {
        if (values.size() != n)
            continue;
        // Same compaction as for the points, with the same mask, so that value i still belongs to
        // point i afterwards.
        std::size_t o = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (keep[i])
                values[o++] = values[i];
        values.resize(o);
    }
    // Removed points may have defined the old bounds, so the extent is taken again from those that
    // remain.
    cloud.update_extent();
    return n - kept;
}

// Name of the opened data for the title: the caller's label if there is one, else the file name of
// a single path, else a count such as "3 files".
QString tarvikOpenTitleName(const QStringList& paths, const QString& label) {
    if (!label.isEmpty())
        return label;
    if (paths.size() == 1)
        return fileNameOf(paths.front());
    return QStringLiteral("%1 files").arg(paths.size());
}

// A project name that is more than blanks wins over the label and the file names.
QString tarvikWindowTitleName(const QString& projectName, const QStringList& paths, const QString& label) {
    const QString project = projectName.trimmed();
    return project.isEmpty() ? tarvikOpenTitleName(paths, label) : project;
}

// The whole open, from raw paths to a finished window. It returns true when the data was opened
// and also when the large-input step made tiles instead, in which case nothing is loaded here; a
// cancelled dialog or an error gives false. With `quiet` the steps run without their questions and
// the partial display box is left out, but the error boxes of this function still appear.
bool tarvikOpenPointCloudPaths(TarvikMainWindow& window, const QStringList& given, const QString& label, bool quiet) {
    const TarvikToolRunRecord openRun(window);
    // Selection.
    const QStringList paths = tarvikSelectPointCloudPaths(given);
    if (paths.isEmpty()) {
        QMessageBox::warning(&window, QStringLiteral("Open Point Cloud"),
                             QStringLiteral("No valid LAS/LAZ files were selected."));
        return false;
    }
    // Disk size and headers.
    std::vector<std::filesystem::path> files;
    for (const QString& p : paths)
        files.emplace_back(p.toStdString());
    PointCloudCollectionSummary summary;
    std::string summaryError;
    // Only the summary is needed up to the load: the steps below take point totals and file count
    // from it, so a bad header stops the open before the current data is touched.
    if (!summarize_point_cloud_files(files, summary, summaryError)) {
        QMessageBox::critical(&window, QStringLiteral("Open LAS File"), headerFailure(paths, summaryError));
        return false;
    }
    // Large input.
    switch (tarvikLargeInputStep(window, summary, paths, !quiet, window.createTilesHook)) {
    case LargeInputOutcome::TilesCreated: return true;
    case LargeInputOutcome::Cancelled: return false;
    case LargeInputOutcome::Continue: break;
    }
    // Open options.
    OpenOptionsStepResult options = tarvikOpenOptionsStep(window, summary, !quiet, catalogPanelValues(window));
    // Declining any of these steps returns before this function has changed the scene, so the data
    // shown so far stays as it is.
    if (!options.accepted)
        return false;
    // Shift and load transform.
    const GlobalShiftStepResult shift = tarvikGlobalShiftStep(window, summary, !quiet, options.applyAll);
    // The frame check needs the shift that was just chosen, and it is not run at all once the
    // shift step was cancelled.
    if (shift.cancelled || !tarvikConfirmFrameFit(window, summary, shift.choice, !quiet))
        return false;
    // The same transform later goes to the loader and to the index step, which reopens the
    // streaming catalog with it; a different one there would put the sources in another frame than
    // the loaded data.
    const PointCloudLoadTransform transform = tarvikBuildLoadTransform(window, options.state.loading, shift.choice);

    // Results of the previous data no longer apply.
    window.forgetCatalogResults();
    if (CatalogWindow* panel = window.catalogPanel) {
        if (panel->productsLabel)
            panel->productsLabel->setText(QStringLiteral("Products: not generated yet"));
    }
    if (window.openProductsFolderButton)
        window.openProductsFolderButton->setEnabled(false);

    // Mode and budgets.
    QtSceneModel& scene = *window.sceneModel;
    // More than one file is always streamed, whatever the options say; a single file is streamed
    // only when the options step decided so.
    const bool streamed = paths.size() > 1 || options.outcome.streamed;
    // Kept for the failure path below, which has to put the old flag back.
    const bool streamingBefore = scene.streaming;
    scene.streaming = streamed;
    bool fullResident = false;
    std::uint64_t neededBytes = 0;
    std::uint64_t availableBytes = 0;
    // The memory figures are logged for a streamed collection too.
    const bool fits = tarvikCanHoldFullCloud(summary.total_points, &neededBytes, &availableBytes);
    // For a streamed open this stays false, however much memory there is.
    if (!streamed)
        fullResident = fits;
    // The box value is a signed int. It is raised to 0 before the cast, because a negative number
    // would turn into a huge unsigned budget.
    scene.streamingBudget =
        tarvikDisplayBudget(summary.total_points, static_cast<std::uint64_t>(std::max(0, options.state.displayBudget)));
    scene.showSourceFootprints = options.state.showFootprints;

    // Loading.
    PointCloudLoadPlan plan;
    plan.paths = paths;
    plan.streamed = streamed;
    plan.headerPoints = summary.total_points;
    // Here the box value is raised to at least 1, not 0, so the limit is never worked out from an
    // empty budget. The limit takes into account whether the full cloud fits, the point total and
    // the file count.
    plan.maxPoints = tarvikResidentLoadLimit(fullResident, summary.total_points, summary.file_count,
                                             static_cast<std::uint64_t>(std::max(1, options.state.displayBudget)));
    plan.transform = transform;
    QString error;
    if (!tarvikLoadPointCloudsWithProgress(window, plan, error)) {
        // The loader left the scene's data as it was; the streaming flag goes
        // back with it, so the model and the views keep describing that data.
        scene.streaming = streamingBefore;
        failOpen(window, error.isEmpty() ? QStringLiteral("Point-cloud loading failed.") : error);
        return false;
    }

    // Logs.
    const std::uint64_t headerTotal = scene.point_total;
    const std::uint64_t resident = scene.points.size();
    // A streamed open always counts as sampled; a resident one only if the loader kept fewer or
    // more points than the scene's total.
    const bool sampled = streamed || resident != headerTotal;
    // The estimate takes 48 bytes a point: 10,000,000 points give 480,000,000 / 1,048,576 = 457.8.
    // It is a separate figure from the working set logged next, which comes from the memory check.
    window.appendLog(QStringLiteral("DISPLAY DATASET | mode=%1 | source_points=%2 | resident_points=%3 | "
                                    "estimated_full_ram_mb=%4 | display_sampling=%5")
                         .arg(streamed ? QStringLiteral("SPATIAL_STREAMING") : QStringLiteral("FULL_RESIDENT"))
                         .arg(static_cast<qulonglong>(headerTotal))
                         .arg(static_cast<qulonglong>(resident))
                         .arg(oneDecimal(static_cast<double>(headerTotal) * 48.0 / 1048576.0))
                         .arg(sampled ? QStringLiteral("active") : QStringLiteral("none")));
    window.appendLog(
        QStringLiteral("DISPLAY MEMORY | estimated_working_set_gib=%1 | available_ram_gib=%2 | full_source_preserved=%3")
            .arg(gib(static_cast<double>(neededBytes), 2), gib(static_cast<double>(availableBytes), 2))
            .arg(!streamed && resident == headerTotal ? 1 : 0));

    // Partial display warning.
    if (!streamed && headerTotal > 0 && resident < headerTotal) {
        // The stored setting silences only the box. The log entry after it is written in every
        // case, so a reduced display can still be traced.
        if (!quiet && !QSettings().value(QStringLiteral("display/partialDisplayWarningOff"), false).toBool())
            warnPartialDisplay(window, headerTotal, resident, static_cast<qsizetype>(scene.source_paths.size()),
                               neededBytes, availableBytes);
        window.appendLog(QStringLiteral("PARTIAL DISPLAY | source_points=%1 | resident_points=%2 | shown_pct=%3 | "
                                        "estimated_full_gib=%4 | available_gib=%5")
                             .arg(static_cast<qulonglong>(headerTotal))
                             .arg(static_cast<qulonglong>(resident))
                             .arg(oneDecimal(static_cast<double>(resident) * 100.0 / static_cast<double>(headerTotal)))
                             .arg(gib(static_cast<double>(neededBytes), 2), gib(static_cast<double>(availableBytes), 1)));
    }

    // Heights of the previous data no longer apply.
    scene.pointElevations.clear();
    scene.pointCompanionValues.clear();
    scene.groundMask.clear();
    scene.set_vertical_domain_hag(false);
    scene.heightAboveGroundCloud = false;
    scene.normalizedDisplay = false;

    // Spatial indexes.
    if (window.pointCloudOpenValues.createOrReuseLax)
        tarvikEnsureIndexesAfterOpen(window, paths, window.pointCloudOpenValues.indexCellSize, transform);

    // Colours and the global transform.
    tarvikApplyDefaultPointColors(window, 0);
    tarvikRecordGlobalShift(window, shift.choice);

    // Display filter.
    tarvikApplyOpenDisplayFilter(scene, options.state);

    // Views.
    if (window.statusProgress) {
        window.statusProgress->setRange(0, 100);
        window.statusProgress->setValue(96);
    }
    // Judged after loading and filtering: a streamed open without points in memory goes to the map
    // with its boundaries. Everything else is prepared for the 3D view, including a single file
    // whose points were all filtered out.
    const bool collection = streamed && scene.points.empty();
    if (collection) {
        const bool display = options.state.displayAfterLoad;
        scene.pointCloudVisible = display;
        // One flag for each source, all alike at the start; the size has to match the scene's
        // source list.
        window.sourceDisplayFlags.assign(scene.source_paths.size(), display);
        scene.streamingDisplayEnabled = display && !scene.source_paths.empty();
        ++scene.streamingSelectionRevision;
        window.streamedDisplayRequested = display;
        // Reads the view mode that is still current, so it has to come before the switch to the
        // map further down.
        window.refreshFor3D = display && window.viewMode != 0;
        window.streamedView.fitCameraOnResult = true;
        window.refreshLayerTree();
        if (window.mapCanvas)
            window.mapCanvas->zoomToData();
        window.rememberedViewMode = 0;
        window.showMapView(false);
        window.refreshViews(4);
        // Lets the map paint now. User input is held back, so a click cannot start another command
        // while the open is half done; Qt delivers it later.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        const QString files = QString::number(paths.size());
        const QString points = QString::number(static_cast<qulonglong>(headerTotal));
        if (display) {
            // Asked for only after the flags, the budget and the view are in place, since the
            // request works from them.
            window.requestStreamingRefresh();
            window.setStatus(QStringLiteral("Collection ready: %1 files, %2 source points. Showing an overview that "
                                            "adds detail as you zoom in.")
                                 .arg(files, points),
                             100);
            window.appendLog(QStringLiteral("STREAMED OPEN | source collection registered | overview requested | "
                                            "visible area is read on demand | TarvikFlow/Catalog source access "
                                            "remains available."));
        } else {
            window.setStatus(
                QStringLiteral("Collection ready: %1 files, %2 source points. Boundaries only; point display is off.")
                    .arg(files, points),
                100);
            window.appendLog(QStringLiteral("BOUNDARY-FIRST OPEN | source collection registered | resident_points=0 | "
                                            "point_display=off | TarvikFlow/Catalog source access remains available."));
        }
    } else {
        // Built once, because the label is replaced below and both texts end with the same counts.
        const QString counts = QStringLiteral("\n\nDisplayed points: %1 | Source points: %2")
                                   .arg(static_cast<qulonglong>(scene.points.size()))
                                   .arg(static_cast<qulonglong>(headerTotal));
        QProgressDialog preparing(&window);
        preparing.setObjectName(QStringLiteral("preparingVisualizationDialog"));
        preparing.setWindowTitle(QStringLiteral("Preparing visualization"));
        preparing.setCancelButton(nullptr);
        // An equal minimum and maximum make a busy bar without a percentage. With no cancel button
        // and no automatic closing, the dialog stays until close() is called after the first
        // frame.
        preparing.setRange(0, 0);
        tarvikLetWindowAnswerDuringOpen(preparing);
        preparing.setMinimumDuration(0);
        preparing.setMinimumSize(560, 145);
        preparing.setAutoClose(false);
        preparing.setAutoReset(false);
        preparing.setLabelText(
            QStringLiteral("Preparing 3D visualization...\nBuilding display buffers, color mapping and camera fit.") +
            counts);
        preparing.show();
        // The dialog must be painted before the work below occupies the UI thread, or it would
        // show up empty or not at all.
        QCoreApplication::processEvents();
        window.setStatus(QStringLiteral("Preparing 3D visualization..."), 96);
        window.reportToolProgress(kImportTool, QStringLiteral("Uploading display cache and rendering first 3D frame"),
                                  96);
        window.appendLog(QStringLiteral("Preparing first 3D frame for %1 resident display points.")
                             .arg(static_cast<qulonglong>(scene.points.size())));
        scene.pointCloudVisible = true;
        window.refreshLayerTree();
        if (window.mapCanvas)
            window.mapCanvas->zoomToData();
        // The camera is reset to the new data before the 3D view is shown, so the first frame is
        // not drawn from the viewpoint of the previous cloud.
        if (window.cloudView)
            window.cloudView->resetCamera();
        window.rememberedViewMode = 1;
        window.show3DView(false);
        window.refreshViews(4);
        if (window.cloudView)
            window.cloudView->update();
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        if (window.cloudView) {
            preparing.setLabelText(QStringLiteral("Preparing 3D visualization...\nUploading point buffers to the GPU "
                                                  "and rendering the first frame.") +
                                   counts);
            QCoreApplication::processEvents();
            // repaint() draws at once instead of queuing a request as update() does, so the first
            // frame is finished while the dialog still explains the wait.
            window.cloudView->repaint();
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        }
        preparing.close();
    }
    if (window.statusProgress)
        window.statusProgress->setValue(100);
    // Companion files of a streamed collection.
    if (streamed) {
        // The label becomes the base name of the companion files. Several files picked in the open
        // dialog come with an empty label.
        tarvikSaveStreamingProjectFiles(window, label);
        window.appendLog(QStringLiteral("Streamed collection ready: source files stay separate on disk; no points are "
                                        "read for visualization until the user explicitly requests them; Catalog "
                                        "remains optional."));
    }
    // Catalog plan.
    if (window.pointCloudOpenValues.catalogEnabled) {
        window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
        window.setManagerPage(1);
    } else {
        // Without the Catalog an old plan must not linger: the plan and the scene's tiles are
        // emptied first, and the draw command then runs on the empty plan and so removes the old
        // drawing.
        window.catalogPlan = CatalogPlan{};
        scene.catalogTiles.clear();
        window.callCommandIfRegistered(QStringLiteral("drawCatalogPlan"));
        if (window.catalogPanel && window.catalogPanel->statusLabel)
            window.catalogPanel->statusLabel->setText(
                QStringLiteral("Catalog disabled for this import. Re-enable it from the Catalog workspace at any time."));
    }
    // Title.
    window.setWindowTitle(
        QStringLiteral("Tarvik v%1 - %2").arg(versionText(), tarvikWindowTitleName(window.projectName, paths, label)));
    // Status and log.
    if (collection)
        window.setStatus(
            QStringLiteral("Registered %1 file(s), %2 source points | boundaries only | drag/check Point Cloud to display")
                .arg(paths.size())
                .arg(static_cast<qulonglong>(headerTotal)),
            100);
    else
        window.setStatus(QStringLiteral("Loaded %1 displayed points from %2 file(s), source %3 points")
                             .arg(static_cast<qulonglong>(scene.points.size()))
                             .arg(paths.size())
                             .arg(static_cast<qulonglong>(headerTotal)),
                         100);
    // Ends the tool run as a success. The companion step of a streamed collection may have ended a
    // run with its own text before; this one comes last and names the whole open.
    window.finishToolRun(QStringLiteral("Point-cloud collection ready"), true);
    window.appendLog(QStringLiteral("Registered %1 source points across %2 file(s); resident display points=%3.")
                         .arg(static_cast<qulonglong>(headerTotal))
                         .arg(paths.size())
                         .arg(static_cast<qulonglong>(scene.points.size())));
    // Finalization.
    window.appendLog(QStringLiteral("Point-cloud collection finalization: resolving project CRS."));
    // Uses the first file in sorted order, so the label does not depend on the order in which the
    // files were picked.
    tarvikSetCrsLabel(window, files.front());
    window.appendLog(QStringLiteral("Point-cloud collection finalization: updating layer information."));
    window.refreshPointCloudInfo();
    window.appendLog(QStringLiteral("Point-cloud collection finalization complete."));
    // The dialogs were local to the steps above and are gone with them.
    return true;
}

// Interactive open of one file, labelled with its file name; the label is used for the title and,
// if streamed, for the companion files.
bool tarvikOpenPointCloudPath(TarvikMainWindow& window, const QString& path) {
    return tarvikOpenPointCloudPaths(window, {path}, fileNameOf(path), false);
}

// --- Spatial indexes after opening ---------------------------------------------------------

int tarvikIndexWorkerCount(int hardwareThreads, int jobs) {
    // Half the hardware threads, at most 4 and never more than there are jobs, but at least 1. 16
    // threads and 10 jobs give 4, 6 threads give 3, and one thread, where the half is 0, gives 1.
    // An unknown thread count of 0 or below is treated as 1.
    const int h = std::max(1, hardwareThreads);
    return std::max(1, std::min({4, h / 2, jobs}));
}

namespace {

// One .lax build, shared by its worker and the polling UI thread. The two atomics may be read at
// any time. The plain fields belong to the worker until it has stored `done`; the UI thread reads
// them only after waiting for the tasks.
struct ImportIndexJob {
    std::filesystem::path path;
    // In thousandths, 0 to 1000, the same scale as the dialog's bar.
    std::atomic<int> progress{0};
    std::atomic<bool> done{false};
    bool succeeded = false;
    bool rebuilt = false;
    std::string error;
};

} // namespace

// Builds the missing .lax sidecars of the opened files and returns when all jobs have ended,
// pumping events meanwhile. Failure or cancelling is only logged: the cloud is already loaded and
// stays so. If a sidecar was rebuilt for a streamed scene, the catalog is opened again at the end.
void tarvikEnsureIndexesAfterOpen(TarvikMainWindow& window, const QStringList& paths, double cellSize,
                                  const PointCloudLoadTransform& transform) {
    std::vector<std::shared_ptr<ImportIndexJob>> jobs;
    for (const QString& p : paths) {
        const std::filesystem::path path = p.toStdString();
        // COPC files carry their own spatial hierarchy and need no sidecar, so they are sorted out
        // before the sidecar check. Only files with neither become jobs.
        if (is_copc_file(path)) {
            window.appendLog(QStringLiteral("COPC: using embedded hierarchy for ") + fileNameOf(path));
        } else if (check_lax_sidecar(path)) {
            window.appendLog(QStringLiteral("Reused standard .lax: ") + QString::fromStdString(lax_path(path).string()));
        } else {
            auto job = std::make_shared<ImportIndexJob>();
            job->path = path;
            jobs.push_back(std::move(job));
        }
    }
    // Everything has an index already, so no dialog flashes up and the catalog is not reopened.
    if (jobs.empty())
        return;

    // Shared by the dialog's slot and all workers. Each holds its own reference, so the flag
    // outlives whichever of them ends first.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    QProgressDialog dialog(QStringLiteral("Preparing spatial indexes for input collection..."),
                           QStringLiteral("Cancel"), 0, 1000, &window);
    dialog.setObjectName(QStringLiteral("spatialIndexDialog"));
    dialog.setWindowTitle(QStringLiteral("Preparing spatial indexes"));
    tarvikLetWindowAnswerDuringOpen(dialog);
    dialog.setMinimumDuration(0);
    dialog.setMinimumWidth(560);
    // Otherwise the dialog would close and reset itself on reaching 1000, which can happen while
    // the loop is still polling.
    dialog.setAutoClose(false);
    dialog.setAutoReset(false);
    QObject::connect(&dialog, &QProgressDialog::canceled, &dialog, [cancel] { cancel->store(true); });
    dialog.show();

    const int jobCount = static_cast<int>(jobs.size());
    const int workers = tarvikIndexWorkerCount(QThread::idealThreadCount(), jobCount);
    // A pool of its own can be limited to the worker count without changing the application's
    // global pool, and other tasks there cannot hold up these builds. With an expiry of -1 idle
    // threads are kept until the pool goes.
    QThreadPool pool;
    pool.setMaxThreadCount(workers);
    pool.setExpiryTimeout(-1);
    window.appendLog(QStringLiteral("Automatic .lax creation started | required=%1 | parallel_workers=%2 | UI refresh=10 Hz")
                         .arg(jobCount)
                         .arg(workers));
    std::vector<QFuture<void>> futures;
    for (const auto& job : jobs) {
        // Job and flag are captured by value as shared pointers, so the task does not depend on
        // the vector or on local variables of the UI thread.
        futures.push_back(QtConcurrent::run(&pool, [job, cancel, cellSize] {
            const IndexBuildProgress progress = [job, cancel](double f, const std::string&) {
                // A value that is not finite counts as 0, because clamp would let NaN through and
                // rounding it has no defined result. 0.4567 is stored as 457.
                const double c = std::clamp(std::isfinite(f) ? f : 0.0, 0.0, 1.0);
                job->progress.store(static_cast<int>(std::lround(1000.0 * c)));
                // Turns false once cancelling was requested; this is how the request reaches the
                // builder, at its next progress report.
                return !cancel->load();
            };
            bool built = false;
            // `built` tells a new index from one that was found usable after all; only a new one
            // makes the catalog reopen.
            job->succeeded = ensure_lax_sidecar(job->path, cellSize, job->error, progress, &built);
            job->rebuilt = built;
            if (job->succeeded)
                job->progress.store(1000);
            // Stored last, after all result fields, since the polling loop takes it as the end of
            // the job.
            job->done.store(true);
        }));
    }

    // The loop ends only when every job has reported done, also after a cancel: the running builds
    // have to notice the flag first, and queued ones still get their turn and end the same way.
    for (;;) {
        int finished = 0;
        long long sum = 0;
        QString current;
        for (const auto& job : jobs) {
            if (job->done.load())
                ++finished;
            else if (current.isEmpty())
                current = fileNameOf(job->path);
            sum += job->progress.load();
        }
        // The mean over all jobs: 1000, 500 and 0 make 1500 / 3 = 500, half the bar, and 50
        // percent in the status line. A failed job keeps the progress it had reached.
        const int value = std::clamp(static_cast<int>(sum / jobCount), 0, 1000);
        dialog.setValue(value);
        dialog.setLabelText(QStringLiteral("Creating spatial indexes after loading\n%1 of %2 indexes complete | %3 "
                                           "worker(s)\n%4")
                                .arg(finished)
                                .arg(jobCount)
                                .arg(workers)
                                .arg(current.isEmpty() ? QStringLiteral("Finalizing indexes...") : current));
        window.setStatus(QStringLiteral("Building .lax indexes in parallel: %1/%2 complete").arg(finished).arg(jobCount),
                         value / 10);
        // Pumps events for up to 25 ms and then sleeps for 100 ms, so the window keeps painting
        // and Cancel is noticed quickly without the loop using up a processor core.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 25);
        // Asks the dialog as well as relying on the connected signal; setting the flag twice does
        // no harm.
        if (dialog.wasCanceled())
            cancel->store(true);
        if (finished == jobCount)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // `done` is set inside the task, slightly before the task itself ends. Waiting here makes sure
    // that the workers have left it and that their plain result fields can be read.
    for (auto& f : futures)
        f.waitForFinished();
    pool.waitForDone(-1);

    int succeeded = 0;
    bool anyRebuilt = false;
    for (const auto& job : jobs) {
        const QString sidecar = QString::fromStdString(lax_path(job->path).string());
        if (job->succeeded) {
            ++succeeded;
            anyRebuilt = anyRebuilt || job->rebuilt;
            window.appendLog(job->rebuilt ? QStringLiteral("Standard .lax rebuilt automatically after loading: ") + sidecar
                                          : QStringLiteral("Reused standard .lax: ") + sidecar);
        } else if (job->error != "LAX build cancelled.") {
            // A cancelled build is recognised by its exact error text and left out here, because
            // one summary line below covers it. If the builder's text changes, each cancelled file
            // would be logged as a warning.
            window.appendLog(QStringLiteral("LAX warning: ") + QString::fromStdString(job->error) +
                             QStringLiteral(" Point cloud remains loaded; indexing is unavailable for ") +
                             fileNameOf(job->path) + QStringLiteral("."));
        }
    }
    if (cancel->load())
        window.appendLog(QStringLiteral("Automatic spatial-index creation canceled by user after %1 of %2 required "
                                        "indexes; the loaded collection remains available.")
                             .arg(succeeded)
                             .arg(jobCount));
    else
        dialog.setValue(1000);
    // Closing reports a cancel. Only that signal is cut: a wildcard
    // disconnect would also cut the destroyed() signal the style sheet
    // machinery relies on, and the next theme change would touch the freed
    // dialog.
    QObject::disconnect(&dialog, &QProgressDialog::canceled, nullptr, nullptr);
    // The canceled signal has just been cut, so closing cannot set the cancel flag after the fact.
    dialog.close();

    QtSceneModel& scene = *window.sceneModel;
    // The catalog was opened before these sidecars existed, so it is opened again to take them up.
    // All paths are passed, not just the rebuilt ones, because the list replaces the whole
    // collection. Reused sidecars were there from the start and need no refresh.
    if (scene.streaming && scene.catalog && anyRebuilt) {
        std::vector<std::filesystem::path> files;
        for (const QString& p : paths)
            files.emplace_back(p.toStdString());
        std::string error;
        if (scene.catalog->open(files, transform, error))
            window.appendLog(QStringLiteral("Streaming collection refreshed after automatic .lax creation."));
        else
            window.appendLog(QStringLiteral("LAX catalog refresh warning: ") + QString::fromStdString(error));
    }
}

// --- Default point colours ---------------------------------------------------------------

std::uint64_t tarvikColourSampleStride(std::uint64_t pointCount) {
    // Keeps the colour test near 400,000 samples however large the cloud is. Up to 799,999 points
    // each one is visited; 2,000,000 give a stride of 5. The result is never 0, which would make
    // the sampling loop endless.
    const std::uint64_t stride = pointCount / 400'000;
    return stride < 2 ? 1 : stride;
}

// Says for each source whether it has usable colour, in the order of source_paths. With points in
// memory their values decide; without any, as in a boundaries-only collection, the point format in
// the catalog's headers has to do. With neither, all sources count as uncoloured.
std::vector<bool> tarvikColouredSources(const QtSceneModel& scene) {
    const std::size_t sources = scene.source_paths.size();
    std::vector<bool> coloured(sources, false);
    if (scene.points.empty()) {
        if (!scene.catalog)
            return coloured;
        // Bounded by both lists, as the catalog may hold fewer or more sources than the scene.
        for (std::size_t i = 0; i < sources && i < scene.catalog->sources.size(); ++i) {
            // The mask drops the two top bits, which LAZ files use to mark compression, so a
            // compressed format 3 stored as 131 is read as 3. The formats listed next are those of
            // the LAS standard that have RGB fields.
            const int format = scene.catalog->sources[i].header.point_data_format & 0x3F;
            coloured[i] = format == 2 || format == 3 || format == 5 || format == 7 || format == 8 || format == 10;
        }
        return coloured;
    }
    std::vector<std::uint64_t> visited(sources, 0);
    std::vector<std::uint64_t> withColour(sources, 0);
    const std::uint64_t stride = tarvikColourSampleStride(scene.points.size());
    for (std::size_t i = 0; i < scene.points.size(); i += stride) {
        const Point& p = scene.points[i];
        // An index outside the source list would write past the end of the counters, so such a
        // point is left out.
        if (p.source_index >= sources)
            continue;
        ++visited[p.source_index];
        // Files often have colour fields that were never filled; a pure black point therefore does
        // not count as coloured.
        if (p.has_rgb && (p.red != 0 || p.green != 0 || p.blue != 0))
            ++withColour[p.source_index];
    }
    // At least a tenth of a source's visited points must have colour: with 50 visited, 5 are
    // enough (5 * 10 >= 50) and 4 are not. A source that no sample fell on stays uncoloured.
    for (std::size_t s = 0; s < sources; ++s)
        coloured[s] = visited[s] > 0 && withColour[s] * 10 >= visited[s];
    return coloured;
}

// Gives each source from `firstSource` on a display style: its RGB if it has any, else colours by
// elevation. Earlier sources keep the style they have, so added files do not reset the choices
// made for those already open.
void tarvikApplyDefaultPointColors(TarvikMainWindow& window, std::uint64_t firstSource) {
    QtSceneModel& scene = *window.sceneModel;
    const std::size_t sources = scene.source_paths.size();
    if (sources == 0 || firstSource >= sources)
        return;
    const std::vector<bool> coloured = tarvikColouredSources(scene);
    if (firstSource == 0) {
        // Mode 0 is RGB and 1 is elevation, as in the list below. One coloured source is enough to
        // set the scene to RGB; uncoloured ones still get elevation through their own style.
        scene.colorMode = std::find(coloured.begin(), coloured.end(), true) != coloured.end() ? 0 : 1;
        ++scene.colorStyleGeneration;
    }
    QStringList items;
    for (std::size_t s = firstSource; s < sources; ++s) {
        const int mode = coloured[s] ? 0 : 1;
        scene.updateColorStyle(static_cast<std::int64_t>(s), [mode](QtSceneModel::SourceColorStyle& style) {
            style.mode = mode;
        });
        items.append(QStringLiteral("%1=%2").arg(fileNameOf(scene.source_paths[s]),
                                                 coloured[s] ? QStringLiteral("RGB") : QStringLiteral("Elevation")));
    }
    window.appendLog(QStringLiteral("Point-cloud colours: ") + items.join(QStringLiteral(", ")));
}

// --- Streamed collection projects ---------------------------------------------------------

QString tarvikFormatByteSize(std::uint64_t bytes) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    double x = static_cast<double>(bytes);
    int i = 0;
    // Steps of 1024, stopping at the last unit so that the index stays inside the table: 1536
    // bytes become "1.50 KB", while 5000 TB stay in TB. Plain bytes are shown without decimals.
    while (x >= 1024.0 && i < 4) {
        x /= 1024.0;
        ++i;
    }
    return QStringLiteral("%1 %2").arg(QLocale::c().toString(x, 'f', i > 0 ? 2 : 0), QString::fromLatin1(units[i]));
}

// 125,000 points for each source, kept between 300,000 and 1,000,000: one source is raised to
// 300,000, four give 500,000, and from eight on the upper limit holds.
std::uint64_t tarvikOverviewBudget(std::uint64_t sources) {
    return std::clamp<std::uint64_t>(sources * 125'000, 300'000, 1'000'000);
}

// Writes the .tkp project of a streamed collection and, for smaller ones, the .tkx tile indexes
// and the .tkc overview. A failed write is logged as a warning and never undoes the open. Does
// nothing without a catalog that has sources.
void tarvikSaveStreamingProjectFiles(TarvikMainWindow& window, const QString& name) {
    // An own reference keeps the catalog alive during the event pumping below, even if the scene
    // were given another one meanwhile.
    const std::shared_ptr<StreamingProjectCatalog> catalog = window.sceneModel->catalog;
    if (!catalog || catalog->sources.empty())
        return;
    // The overview points and indexes change below while events are pumped.
    const StreamedDisplayHold hold(window);
    // The name becomes a file name: the shell's sanitizer keeps separators
    // and other unsafe characters out of it.
    QString base = tarvikSanitizeProjectName(name);
    if (base.isEmpty())
        base = QStringLiteral("Tarvik_Project");
    // The companion files are the program's own caches: they go to the
    // project's cache folder, never beside the sources, whose folder may be
    // read-only or shared.
    const std::filesystem::path folder = tarvikProjectCacheFolder(window);
    const std::filesystem::path tkp = folder / (base.toStdString() + ".tkp");
    const std::filesystem::path tkc = folder / (base.toStdString() + ".tkc");
    std::string error;
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    // Set before ensure_tile_indexes runs further down, which needs to know where the index files
    // belong.
    catalog->index_folder = tarvikTileIndexFolder(window);
    // Error text is logged even when the write reports success, so a partial problem does not pass
    // unseen.
    if (!write_project_catalog(*catalog, tkp, error) || !error.empty())
        window.appendLog(QStringLiteral("Streamed collection project warning: ") + QString::fromStdString(error));
    // Building the overview reads from every source while the user waits, so it is left out above
    // 25 million points or 8 sources. 8 sources with 25,000,000 points in all are still built.
    if (catalog->total_points > 25'000'000 || catalog->sources.size() > 8) {
        window.appendLog(QStringLiteral("Large streamed collection: deferred full overview-cache construction; source "
                                        "tiles and any existing .lax/COPC indexes will be used on demand."));
    } else {
        // The project write above may have left text here, which must not show up in a message
        // about the overview.
        error.clear();
        window.reportToolProgress(QStringLiteral("Streamed Collection"),
                                  QStringLiteral("Building reusable overview cache (.tkc)"), 0);
        TarvikMainWindow* w = &window;
        // Runs during the build on this thread: it reports the fraction as a percentage, pumps
        // events to keep the window alive, and always lets the build go on.
        const CatalogProgress progress = [w](double f, const std::string& message) {
            w->reportToolProgress(QStringLiteral("Streamed Collection"), QString::fromStdString(message),
                                  static_cast<int>(f * 100.0));
            QCoreApplication::processEvents();
            return true;
        };
        // The overview samples each source through its .tkx; sources whose
        // rectangle reads go through a .lax get one too, or they would add
        // nothing to the overview.
        std::string indexError;
        // The indexes come first because the overview is sampled through them. If some cannot be
        // made, that is logged and the overview is still tried with what there is.
        if (!catalog->ensure_tile_indexes(window.pointCloudOpenValues.indexCellSize, indexError,
                                          [w](double f, const std::string& message) {
                                              w->reportToolProgress(QStringLiteral("Streamed Collection"),
                                                                    QStringLiteral("Building display index (.tkx): ") +
                                                                        QString::fromStdString(message),
                                                                    static_cast<int>(f * 100.0));
                                              QCoreApplication::processEvents();
                                              return true;
                                          }))
            window.appendLog(QStringLiteral("Streaming cache warning: ") + QString::fromStdString(indexError));
        if (write_overview_cache(*catalog, tkc, tarvikOverviewBudget(catalog->sources.size()), error, progress))
            window.appendLog(QStringLiteral("Persistent .tkc overview cache ready: %1 representative points")
                                 .arg(static_cast<qulonglong>(catalog->overview_points.size())));
        else
            window.appendLog(QStringLiteral("Streaming cache warning: ") + QString::fromStdString(error));
    }
    window.finishToolRun(QStringLiteral("Streamed collection ready"), true);
}

// Opens a saved .tkp boundary-first: sources, bounds and frame come from the file, and no points
// are read into the scene. The file is read into a new catalog, so if that fails the current data
// stays untouched and false is returned.
bool tarvikOpenStreamingProject(TarvikMainWindow& window, const QString& path) {
    auto catalog = std::make_shared<StreamingProjectCatalog>();
    catalog->index_folder = tarvikTileIndexFolder(window);
    std::string error;
    if (!read_project_catalog(*catalog, path.toStdString(), error)) {
        QMessageBox::critical(&window, QStringLiteral("Streaming Project"), QString::fromStdString(error));
        return false;
    }
    QtSceneModel& scene = *window.sceneModel;
    std::vector<std::filesystem::path> sources;
    for (const CatalogSource& s : catalog->sources)
        sources.push_back(s.path);
    const CatalogBounds& b = catalog->local_bounds;
    // The scene takes the totals, bounds and transform stored in the project, so the source files
    // themselves are not needed for drawing the boundaries.
    scene.describe_sources(sources, catalog->total_points, Extent6{b.min_x, b.min_y, b.min_z, b.max_x, b.max_y, b.max_z},
                           catalog->transform);
    scene.catalog = catalog;
    scene.streaming = true;
    // Every source starts switched off. Together with the hidden point cloud below, nothing is
    // displayed until the user asks for it.
    window.sourceDisplayFlags.assign(sources.size(), false);
    // A fixed budget, as the options dialog with its budget box is not shown on this path.
    scene.streamingBudget = 2'500'000;
    scene.showSourceFootprints = true;
    const PointCloudLoadTransform& t = catalog->transform;
    tarvikSetSceneFrame(scene, t.shift_x, t.shift_y, t.shift_z, t.scale);
    // Swaps in an empty point set, so no points of the previous data remain under the new source
    // list.
    scene.adopt_points({});
    scene.pointCloudVisible = false;
    window.pointCloudOpenValues.catalogEnabled = false;

    window.refreshLayerTree();
    if (window.mapCanvas)
        window.mapCanvas->zoomToData();
    window.refreshViews(0);
    window.rememberedViewMode = 0;
    window.showMapView(false);
    window.setWindowTitle(QStringLiteral("Tarvik v%1 - %2").arg(versionText(), QFileInfo(path).completeBaseName()));
    window.setStatus(QStringLiteral("Streamed collection opened: %1 source points | boundaries only | point display off")
                         .arg(static_cast<qulonglong>(scene.point_total)),
                     100);
    window.appendLog(QStringLiteral("Opened streamed collection project boundary-first: ") + path +
                     QStringLiteral(" | source files remain available to TarvikFlow/Catalog; visualization is on demand."));
    // A project without sources has no first file to take the CRS from; the label then keeps its
    // text.
    if (!sources.empty())
        tarvikSetCrsLabel(window, sources.front());
    return true;
}

// Lists the LAS/LAZ files directly in the folder, sorted without regard to case, and adds up their
// sizes when the caller passes `totalBytes`. A folder without matches gives an empty list and 0
// bytes.
QStringList tarvikPointCloudFilesInFolder(const QString& folder, std::uint64_t* totalBytes) {
    const QDir dir(folder);
    const QFileInfoList entries =
        dir.entryInfoList({QStringLiteral("*.las"), QStringLiteral("*.LAS"), QStringLiteral("*.laz"), QStringLiteral("*.LAZ")},
                          QDir::Files | QDir::Readable, QDir::Name | QDir::IgnoreCase);
    QStringList paths;
    std::uint64_t bytes = 0;
    for (const QFileInfo& info : entries) {
        const QString path = info.absoluteFilePath();
        // Several name patterns can match one file, so a path already listed is passed over and
        // its size is not added twice.
        if (paths.contains(path))
            continue;
        paths.append(path);
        if (info.size() > 0)
            bytes += static_cast<std::uint64_t>(info.size());
    }
    std::stable_sort(paths.begin(), paths.end(),
                     [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    if (totalBytes)
        *totalBytes = bytes;
    return paths;
}

// Splits `paths` by whether the point records can be read. The readable ones stay in `paths` in
// their order, the others are returned with the reason, and their sizes are taken off
// `totalBytes`, which should be the sum for the same list.
std::vector<SkippedPointCloudFile> tarvikTakeUnreadablePointClouds(QStringList& paths, std::uint64_t& totalBytes) {
    std::vector<SkippedPointCloudFile> skipped;
    QStringList readable;
    for (const QString& path : paths) {
        std::string reason;
        if (check_point_records_readable(std::filesystem::path(path.toStdString()), reason)) {
            readable.append(path);
            continue;
        }
        skipped.push_back({path, QString::fromStdString(reason)});
        const qint64 size = QFileInfo(path).size();
        // The amount is limited to what is left: a file that has grown since the sizes were added
        // up would otherwise make the unsigned total wrap round to a huge number.
        if (size > 0)
            totalBytes -= std::min(totalBytes, static_cast<std::uint64_t>(size));
    }
    paths = readable;
    return skipped;
}

// Text for the message boxes, naming at most `listed` files. 12 skipped files with a limit of 10
// give ten lines and "... and 2 more". A negative limit counts as 0, and with nothing skipped the
// text is empty.
QString tarvikSkippedFilesText(const std::vector<SkippedPointCloudFile>& skipped, int listed) {
    if (skipped.empty())
        return {};
    QString text = QStringLiteral("%1 file(s) cannot be read and will be skipped:").arg(skipped.size());
    const std::size_t shown = std::min(skipped.size(), static_cast<std::size_t>(std::max(listed, 0)));
    for (std::size_t i = 0; i < shown; ++i)
        text += QStringLiteral("\n%1: %2").arg(QFileInfo(skipped[i].path).fileName(), skipped[i].reason);
    if (shown < skipped.size())
        text += QStringLiteral("\n... and %1 more (each is named in the log).").arg(skipped.size() - shown);
    return text;
}

// Large means 12 files or more, or 3 GiB or more (3 * 1,073,741,824 bytes); either is enough. It
// decides the advice and the default button of the folder summary, not how the files are opened.
bool tarvikFolderCollectionIsLarge(std::uint64_t files, std::uint64_t bytes) {
    return files >= 12 || bytes >= 3'221'225'472ull;
}

// Folder import: lists the files, sets aside those that cannot be read, shows a summary and opens
// the rest once the user agrees. Subfolders are not searched. The open that follows asks its own
// questions, so it can still be cancelled there.
void tarvikOpenPointCloudFolder(TarvikMainWindow& window, const QString& folder) {
    std::uint64_t bytes = 0;
    const QStringList paths = tarvikPointCloudFilesInFolder(folder, &bytes);
    if (paths.isEmpty()) {
        QMessageBox::information(&window, QStringLiteral("Point Cloud Folder"),
                                 QStringLiteral("No .las or .laz files were found directly in the selected folder. "
                                                "Subfolders are intentionally not scanned."));
        return;
    }
    // A file cut short in copying has a sound header; a collection that
    // counted it would promise points no reader can give.
    const qsizetype found = paths.size();
    QStringList readable = paths;
    const std::vector<SkippedPointCloudFile> skipped = tarvikTakeUnreadablePointClouds(readable, bytes);
    // Every skipped file goes into the log with its full path, because the text for the box may
    // list only some of them.
    for (const SkippedPointCloudFile& file : skipped)
        window.appendLog(QStringLiteral("Folder import: skipped %1: %2")
                             .arg(QDir::toNativeSeparators(file.path), file.reason));
    const QString skippedText = tarvikSkippedFilesText(skipped);
    if (readable.isEmpty()) {
        QMessageBox::warning(&window, QStringLiteral("Point Cloud Folder"),
                             QStringLiteral("None of the %1 LAS/LAZ file(s) in %2 can be read; nothing was imported.\n\n")
                                     .arg(found)
                                     .arg(QDir::toNativeSeparators(folder)) +
                                 skippedText);
        return;
    }
    // Judged on what is left after the unreadable files were taken out, in number and in size.
    const bool large = tarvikFolderCollectionIsLarge(static_cast<std::uint64_t>(readable.size()), bytes);
    const QString size = tarvikFormatByteSize(bytes);
    QMessageBox box(&window);
    box.setObjectName(QStringLiteral("pointCloudFolderSummary"));
    box.setIcon(QMessageBox::Information);
    box.setWindowTitle(QStringLiteral("Point Cloud Folder Summary"));
    QString text = QStringLiteral("%1 LAS/LAZ file(s) found\nTotal size: %2\nFolder: %3")
                       .arg(found)
                       .arg(size, QDir::toNativeSeparators(folder));
    if (!skippedText.isEmpty())
        text += QStringLiteral("\n\n") + skippedText;
    box.setText(text);
    box.setInformativeText(
        large ? QStringLiteral("This is a relatively large collection. Tarvik will register the source files and show "
                               "their boundaries first instead of loading point records for display. Catalog/TarvikFlow "
                               "can use the registered sources without displaying the points. Catalog processing is "
                               "recommended for tiled, buffered, full-resolution workflows.")
              : QStringLiteral("This collection is suitable for direct loading. Catalog remains available if you want "
                               "tiled/buffered processing."));
    QPushButton* proceed = box.addButton(QStringLiteral("Proceed"), QMessageBox::AcceptRole);
    QPushButton* proceedCatalog = box.addButton(QStringLiteral("Proceed + Open Catalog"), QMessageBox::ActionRole);
    proceed->setObjectName(QStringLiteral("folderProceed"));
    proceedCatalog->setObjectName(QStringLiteral("folderProceedCatalog"));
    box.addButton(QMessageBox::Cancel);
    // Enter follows the advice in the text: for a large collection it also opens the Catalog, for
    // a small one it just proceeds.
    box.setDefaultButton(large ? proceedCatalog : proceed);
    box.exec();
    const QAbstractButton* answer = box.clickedButton();
    // Only the two proceed buttons go on. Cancel, Escape and closing the box all end here, before
    // anything has been changed.
    if (answer != proceed && answer != proceedCatalog) {
        window.appendLog(QStringLiteral("Folder import cancelled by user after summary."));
        return;
    }
    window.appendLog(QStringLiteral("Folder import approved: %1 file(s), %2, direct folder only: %3")
                         .arg(readable.size())
                         .arg(size, folder) +
                     (skipped.empty() ? QString() : QStringLiteral(" | skipped: %1 unreadable file(s)").arg(skipped.size())));
    // Counts the readable files, for example "Survey (14 files)". The label goes into the window
    // title, unless the project has a name, and names the companion files.
    const QString label = QStringLiteral("%1 (%2 files)").arg(QDir(folder).dirName()).arg(readable.size());
    // The Catalog page is shown only after a successful open, so cancelling a later dialog leaves
    // the manager page as it was.
    if (tarvikOpenPointCloudPaths(window, readable, label, false) && answer == proceedCatalog)
        window.setManagerPage(1);
}

// Registers the open and remove commands under the names by which menus and other code call them.
// The lambdas keep a plain pointer to the window, which also holds the command table, so they must
// not be copied to a place that outlives it.
void tarvikInstallPointCloudOpenCommands(TarvikMainWindow& window) {
    TarvikMainWindow* w = &window;
    tarvikInstallAddPointCloudHooks(window);
    window.windowCommands.insert(QStringLiteral("openPointCloud"), [w] {
        const QStringList files = QFileDialog::getOpenFileNames(w, QStringLiteral("Open Point Cloud"), QString(),
                                                                QStringLiteral("LAS/LAZ files (*.las *.laz *.LAS *.LAZ)"));
        if (files.isEmpty())
            return;
        // A single file takes its name as the label. Several go with an empty one, so the title
        // falls back to the project name or a count such as "3 files".
        if (files.size() == 1)
            tarvikOpenPointCloudPath(*w, files.front());
        else
            tarvikOpenPointCloudPaths(*w, files, QString(), false);
    });
    window.windowCommands.insert(QStringLiteral("openPointCloudFolder"), [w] {
        const QString folder = QFileDialog::getExistingDirectory(
            w, QStringLiteral("Open Point Cloud Folder"), QString(),
            QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
        if (!folder.isEmpty())
            tarvikOpenPointCloudFolder(*w, folder);
    });
    // The selected point-cloud sources of the layer tree, after asking.
    window.windowCommands.insert(QStringLiteral("removeSelectedSources"), [w] {
        tarvikRemoveSources(*w, tarvikSourceIndicesOfItem(*w, nullptr), true);
    });
    window.windowCommands.insert(QStringLiteral("openStreamingProject"), [w] {
        const QString file = QFileDialog::getOpenFileName(w, QStringLiteral("Streaming Project"), QString(),
                                                          QStringLiteral("Streamed collection (*.tkp)"));
        if (!file.isEmpty())
            tarvikOpenStreamingProject(*w, file);
    });
}

} // namespace tarvik
