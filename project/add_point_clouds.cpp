/*
 * Brings LAS/LAZ files into the window's scene in two ways: adding files to the open project as
 * further layers, or replacing the scene with a streamed collection of tiles. Adding goes from
 * path filtering through header checks, the frame decision and the memory check to loading; the
 * points are then fitted to elevation or height display and appended, while a streamed scene hands
 * the files to a hook instead. Registering tiles reads headers and opens a catalog before the old
 * scene is cleared. Both rely on per-source and per-point lists staying in step with the scene.
 * The hooks must be installed before a streamed scene can take additions.
 */
#include "project/add_point_clouds.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QFuture>
#include <QFutureWatcher>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

#include <cpl_error.h>
#include <ogr_spatialref.h>

#include "app/project_file.h"
#include "catalog/streaming_project_catalog.h"
#include "pointcloud/las_loading.h"
#include "project/global_shift_dialog.h"
#include "project/open_options.h"
#include "project/open_point_clouds.h"
#include "project/project_frame.h"
#include "project/point_cloud_loading.h"
#include "project/project_paths.h"
#include "project/quick_clip_sources.h"
#include "runtime/memory_rule.h"
#include "scene/project_crs.h"
#include "scene/scene_model.h"
#include "terrain/dtm_grid.h"
#include "views/map_canvas.h"
#include "window/main_window.h"
#include "window/project_cache_folders.h"

namespace tarvik {
namespace {

// Also handed to addClippedFilesAsSourcesHook as its title, so a streamed addition runs under the
// same name as a resident one.
const QString kImportTitle = QStringLiteral("Import Data");
const QString kTilesTitle = QStringLiteral("Create Tiles LAS/LAZ");

// QFileInfo::suffix() is the text after the last dot, so "a.copc.laz" passes as laz and
// "a.laz.tmp" does not. A folder named "x.las" is turned away by isFile().
bool isLasOrLaz(const QFileInfo& info) {
    const QString suffix = info.suffix().toLower();
    return info.exists() && info.isFile() && (suffix == QStringLiteral("las") || suffix == QStringLiteral("laz"));
}

// The order set here becomes the order of the sources in the scene. The stable sort keeps names
// that differ only in letter case in the order they came in.
void sortIgnoringCase(QStringList& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
}

// Another spelling of a loaded source (a link, a relative path, "." segments)
// is the same file; the file system decides, not the text.
bool sameFile(const QString& absolutePath, const std::filesystem::path& source) {
    // The text comparison settles the common case without touching the disk.
    if (absolutePath == tarvikQtPath(source))
        return true;
    std::error_code ec;
    // With the error code passed in, equivalent() does not throw when a path cannot be examined,
    // for example because a source has since been deleted. Such a pair counts as different files.
    return std::filesystem::equivalent(tarvikFsPath(absolutePath), source, ec) && !ec;
}

// In a quiet call the text is dropped, not logged, so a caller that needs a trace has to write to
// the log itself.
void information(TarvikMainWindow& window, bool quiet, const QString& text) {
    if (!quiet)
        QMessageBox::information(&window, kImportTitle, text);
}

// Steps and resolutions in the file's coordinate units, three digits.
QString stepText(double value) {
    // Three significant digits, not three decimals: 0.015625 becomes "0.0156" and 1234 becomes
    // "1.23e+03".
    return QString::number(value, 'g', 3);
}

// The CRS as a message names it: its EPSG code, else the name a WKT
// definition gives it. A whole WKT text has no place to break, so a message
// box would cut it off at its edge.
QString crsName(const QString& crs) {
    // A blank CRS is answered first, so the result is never empty for a file without one and can
    // be put straight into a sentence.
    if (crs.trimmed().isEmpty())
        return QStringLiteral("an unknown coordinate system");
    const QString text = tarvikCrsFromHeaderText(crs);
    OGRSpatialReference srs;
    const std::string bytes = text.toStdString();
    CPLErrorHandlerPusher quiet(CPLQuietErrorHandler); // a code is no WKT, and says nothing
    // An authority code fails to import as WKT and falls through to the plain text below; so does
    // a definition that imports but has no name. The name is copied into the QString before srs
    // goes out of scope.
    if (srs.importFromWkt(bytes.c_str()) == OGRERR_NONE && srs.GetName() && *srs.GetName())
        return QString::fromUtf8(srs.GetName());
    return text;
}

// Keeps the order and the length of the list, so a position in the result still means the same
// file as in the input.
std::vector<std::filesystem::path> fsPaths(const QStringList& paths) {
    std::vector<std::filesystem::path> files;
    for (const QString& p : paths)
        files.push_back(tarvikFsPath(p));
    return files;
}

} // namespace

// Takes the value at the 5 % rank of the signed numbers and only then drops its sign; it does not
// rank magnitudes. 100 values give k = 5, the sixth smallest; fewer than 20 give k = 0, the
// minimum, so {-0.2, 0, 5} answers 0.2. An empty list answers infinity. The vector is taken by
// value because nth_element reorders it.
float tarvikFifthPercentileMagnitude(std::vector<float> values) {
    if (values.empty())
        return std::numeric_limits<float>::infinity();
    const std::size_t k = values.size() / 20;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return std::fabs(values[k]);
}

// Starts from a default transform and copies only the frame and force8bit. A field not listed here
// therefore stays at its default instead of following the resident cloud, which matters when a
// field is added to the struct.
PointCloudLoadTransform tarvikAddedFilesTransform(const PointCloudLoadTransform& cloud) {
    PointCloudLoadTransform t;
    t.enabled = cloud.enabled;
    t.shift_x = cloud.shift_x;
    t.shift_y = cloud.shift_y;
    t.shift_z = cloud.shift_z;
    t.scale = cloud.scale;
    t.force8bit = cloud.force8bit;
    return t;
}

// Fits freshly loaded points, already in local coordinates, to the scene's vertical display and
// returns one elevation, ground value and valid flag per point, in point order. Without hag the
// points are left untouched. With hag it first judges whether the file holds heights or
// elevations, then rewrites each z as a height where it can.
AddedPointValues tarvikPrepareAddedPoints(std::vector<Point>& points, const DTMGrid& dtm, bool hag, double scale,
                                          double shiftZ) {
    const std::size_t n = points.size();
    AddedPointValues out;
    out.elevations.assign(n, 0.0f);
    // NaN marks "no ground here"; the height branch below derives the valid flag from it.
    out.ground.assign(n, std::numeric_limits<float>::quiet_NaN());
    out.valid.assign(n, 1);
    // The local z of source height 0, since local = (source + shift) * scale. Subtracting it from
    // a local z leaves the source z times the scale.
    const double verticalOrigin = scale * shiftZ;
    if (!hag) {
        const bool haveDtm = dtm.usable();
        for (std::size_t i = 0; i < n; ++i) {
            out.elevations[i] = points[i].z;
            bool ok = false;
            // In elevation display the DTM is optional: without a usable one the ground values all
            // stay NaN and the points still count as valid.
            if (haveDtm) {
                const float g = dtm.sample_bilinear(points[i].x, points[i].y, &ok);
                if (ok)
                    out.ground[i] = g;
            }
        }
        return out;
    }
    std::vector<float> aboveGround;
    std::vector<float> aboveOrigin;
    for (std::size_t i = 0; i < n; ++i) {
        bool ok = false;
        const float g = dtm.sample_bilinear(points[i].x, points[i].y, &ok);
        // Points off the DTM have no say in the heights-or-elevations judgement. Both lists are
        // filled together, so they always compare the same points.
        if (!ok)
            continue;
        out.ground[i] = g;
        aboveGround.push_back(points[i].z - g);
        aboveOrigin.push_back(static_cast<float>(static_cast<double>(points[i].z) - verticalOrigin));
    }
    // The file is taken for heights when its low points lie nearer to source zero than to the
    // ground. With shiftZ -100, scale 1 and ground at local 20 (source 120), a file z of 2 loads
    // as -98: 118 from the ground, 2 from zero, so heights. A file z of 122 loads as 22: 2 from
    // the ground, 122 from zero, so elevations. A tie, or no point on the DTM, means elevations.
    out.heights = !aboveOrigin.empty() &&
                  tarvikFifthPercentileMagnitude(aboveGround) > tarvikFifthPercentileMagnitude(aboveOrigin);
    for (std::size_t i = 0; i < n; ++i) {
        Point& p = points[i];
        const float g = out.ground[i];
        const bool valid = std::isfinite(g);
        out.valid[i] = valid ? 1 : 0;
        if (out.heights) {
            const float h = static_cast<float>(static_cast<double>(p.z) - verticalOrigin);
            // Has to run before p.z is overwritten, because a point without ground keeps its
            // loaded local z as elevation. In the example above h is 2 and g is 20, giving local
            // elevation 22, which is 122 in the source.
            out.elevations[i] = valid ? h + g : p.z;
            p.z = h;
        } else {
            out.elevations[i] = p.z;
            // Without ground there is nothing to subtract, so z stays an elevation; the valid flag
            // of 0 is what tells such a point apart from real heights.
            if (valid)
                p.z = p.z - g;
        }
    }
    return out;
}

// Adds files as new layers without touching the coordinates of the existing ones. It answers false
// on any refusal, and until append_cloud is reached this function itself changes nothing in the
// resident scene, so new checks belong above that call. With quiet set no message box of its own
// is shown, and a question that would need an answer counts as declined.
bool tarvikAddPointCloudPaths(TarvikMainWindow& window, const QStringList& paths, const QString& label, bool quiet) {
    const TarvikToolRunRecord addRun(window);
    QtSceneModel& scene = *window.sceneModel;
    const ProjectFrameState project = tarvikProjectFrameState(scene, window.projectCrs);
    // Nothing to add to: this is an open.
    if (tarvikDecideProjectFrame(project, {}).join == FrameJoin::Open)
        return tarvikOpenPointCloudPaths(window, paths, label, quiet);

    // Usable files, those already loaded, the rest to add.
    QStringList present;
    QStringList toAdd;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (!isLasOrLaz(info))
            continue;
        // Made absolute so that a relative and a full spelling of one file in the same selection
        // become equal text, which is what removeDuplicates() compares.
        const QString absolute = info.absoluteFilePath();
        const bool loaded = std::any_of(scene.source_paths.begin(), scene.source_paths.end(),
                                        [&](const std::filesystem::path& s) { return sameFile(absolute, s); });
        if (loaded)
            present.append(info.fileName());
        else
            toAdd.append(absolute);
    }
    toAdd.removeDuplicates();
    sortIgnoringCase(toAdd);
    if (!present.isEmpty())
        window.appendLog(QStringLiteral("Import Data: already a layer of this project, not added again: ") +
                         present.join(QStringLiteral(", ")));
    if (toAdd.isEmpty()) {
        information(window, quiet,
                    present.isEmpty() ? QStringLiteral("No valid LAS/LAZ files were selected.")
                                      : QStringLiteral("The selected file(s) are already layers of this project:\n\n") +
                                            present.join(QLatin1Char('\n')));
        return false;
    }

    // A streamed-view load writes the scene; wait for it.
    QElapsedTimer waited;
    waited.start();
    // Pumps events for up to two minutes, at most 50 ms at a time, so the window keeps working
    // while this call waits. Other handlers can run in here. The loop ends on either condition, so
    // the flag is tested again below.
    while (window.streamingRefreshRunning && waited.elapsed() < 120000)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    if (window.streamingRefreshRunning) {
        information(window, quiet, QStringLiteral("Wait for the current display load to finish, then import again."));
        return false;
    }

    // Headers first: refusals below cost no point reading.
    std::uint64_t total = 0;
    for (const QString& path : toAdd) {
        LasFileInfo info;
        std::string error;
        // One unreadable header refuses the whole selection, so a batch is never added in part.
        if (!inspect_las_file(tarvikFsPath(path), info, error)) {
            const QString message = QString::fromStdString(error);
            if (!quiet)
                QMessageBox::critical(&window, kImportTitle, QStringLiteral("%1\n%2").arg(path, message));
            window.appendLog(QStringLiteral("Import Data: ") + path + QStringLiteral(": ") + message);
            return false;
        }
        total += info.point_count;
    }

    // The files join the frame only when it keeps their coordinates, and
    // another coordinate system only when the user says so.
    const FrameDecision frame = tarvikDecideProjectFrame(project, tarvikFrameFiles(scene, toAdd));
    // There is no way to override this refusal, unlike the differing CRS below, which the user may
    // accept.
    if (frame.join == FrameJoin::TooFar) {
        // All texts go in through one multi-argument arg(), so a file name that itself contains
        // "%2" is not mistaken for a place marker.
        QString text = QStringLiteral("%1 lies too far from the project's point clouds to share their coordinate "
                                      "frame: its coordinates would be kept only in steps of %2, coarser than the "
                                      "file's own resolution of %3, so its points and every product made from them would no longer "
                                      "match the file.")
                           .arg(frame.file, stepText(frame.fit.step), stepText(frame.fit.resolution));
        if (frame.crsDiffers)
            text += QStringLiteral("\n\nIt is also in another coordinate system (%1) than the project (%2).")
                        .arg(crsName(frame.fileCrs), crsName(project.crs));
        text += QStringLiteral("\n\nRemove the project's point clouds first (the file then sets the frame), or open it "
                               "in a project of its own.");
        if (!quiet)
            QMessageBox::warning(&window, kImportTitle, text);
        window.appendLog(QStringLiteral("Import Data: not added - %1 lies too far from the project's point clouds: its "
                                        "coordinates would be kept only in steps of %2 in the project's frame (the "
                                        "file's resolution is %3).")
                             .arg(frame.file, stepText(frame.fit.step), stepText(frame.fit.resolution)));
        return false;
    }
    if (frame.join == FrameJoin::OtherCrs) {
        const QString fileCrs = crsName(frame.fileCrs);
        const QString projectCrs = crsName(project.crs);
        // The short circuit makes a quiet call decline without asking, so files in another CRS are
        // added only after an explicit Yes. No is the default button, so pressing Enter declines
        // too.
        const bool confirmed =
            !quiet && QMessageBox::question(&window, kImportTitle,
                                            QStringLiteral("%1 is in %2, the project in %3.\n\nPoint clouds are not "
                                                           "reprojected when they are added: the clouds will not line "
                                                           "up, and products that combine them mix two coordinate "
                                                           "systems.\n\nAdd the file anyway?")
                                                .arg(frame.file, fileCrs, projectCrs),
                                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
        if (!confirmed) {
            window.appendLog(QStringLiteral("Import Data: not added - %1 is in %2, the project in %3.")
                                 .arg(frame.file, fileCrs, projectCrs));
            return false;
        }
        window.appendLog(QStringLiteral("Import Data: %1 is added in %2 although the project is in %3, as confirmed; "
                                        "the clouds are not reprojected.")
                             .arg(frame.file, fileCrs, projectCrs));
    }

    // The logged formula in numbers: a source x of 500010 with shift -500000 and scale 1 is stored
    // as 10. New points must go through exactly this transform to line up with the resident ones.
    const PointCloudLoadTransform& cloudTransform = scene.transform;
    window.appendLog(QStringLiteral("Import Data: adding %1 file(s), %2 point(s) to the open project in its own "
                                    "transform local=(source + [%3,%4,%5]) * %6. Existing layers are kept.")
                         .arg(toAdd.size())
                         .arg(static_cast<qulonglong>(total))
                         .arg(QString::number(cloudTransform.shift_x, 'f', 6),
                              QString::number(cloudTransform.shift_y, 'f', 6),
                              QString::number(cloudTransform.shift_z, 'f', 6),
                              QString::number(cloudTransform.scale, 'g', 10)));

    // A streamed collection takes the files as further sources.
    const std::uint64_t oldSources = scene.source_paths.size();
    // This branch ends the function either way; all the memory, loading and merging steps below
    // are for resident clouds only. The source count taken just above is the index of the first
    // added source, which the default colours need.
    if (scene.streaming && scene.catalog) {
        if (!window.addClippedFilesAsSourcesHook) {
            window.appendLog(QStringLiteral("Import Data: not added - adding sources to a streamed collection is not "
                                            "available here; open the files together as a new collection instead."));
            information(window, quiet,
                        QStringLiteral("Adding sources to a streamed collection is not available here. Open the files "
                                       "together as a new collection instead."));
            return false;
        }
        if (!window.addClippedFilesAsSourcesHook(toAdd, kImportTitle, false))
            return false;
        tarvikApplyDefaultPointColors(window, oldSources);
        window.refreshPointCloudInfo();
        window.setStatus(QStringLiteral("Added %1 file(s) to the project | %2 layer(s)")
                             .arg(toAdd.size())
                             .arg(static_cast<qulonglong>(scene.source_paths.size())),
                         100);
        return true;
    }

    // Heights above ground need the DTM to bring the new points along.
    const bool hag = scene.vertical_domain_hag;
    // In height mode tarvikPrepareAddedPoints samples the DTM without asking whether it is usable,
    // so that has to be settled here, before time is spent on reading points.
    if (hag && !scene.dtm.usable()) {
        information(window, quiet,
                    QStringLiteral("The loaded point cloud is shown as height above ground, but the project holds no "
                                   "DTM to normalize the imported file with.\n\nSwitch the display back to elevation, "
                                   "or create the DTM, then import again."));
        window.appendLog(
            QStringLiteral("Import Data: not added - the resident cloud is height above ground and the project has no DTM."));
        return false;
    }

    // Memory for the old and the new points together.
    const std::uint64_t resident = scene.points.size();
    std::uint64_t needed = 0;
    std::uint64_t available = 0;
    // Asks for the sum, not just the new points, because the resident cloud stays loaded. Both
    // figures are filled in for the message.
    if (!tarvikCanHoldFullCloud(total + resident, &needed, &available)) {
        information(window, quiet,
                    QStringLiteral("Adding %1 point(s) would not fit in the available memory beside the %2 point(s) "
                                   "already loaded (about %3 GiB needed, %4 GiB available).\n\nOpen the files together "
                                   "as a streamed collection instead (File > Open, select all of them).")
                        .arg(static_cast<qulonglong>(total))
                        .arg(static_cast<qulonglong>(resident))
                        .arg(tarvikGibText(needed), tarvikGibText(available)));
        window.appendLog(QStringLiteral("Import Data: not added - the combined cloud would not fit in memory."));
        return false;
    }

    // Load every point of the files in the cloud's transform.
    const PointCloudLoadTransform transform = tarvikAddedFilesTransform(cloudTransform);
    // The cap sits above the header total so that it does not cut off announced points: two files
    // with 1,000 points together give 1,000 + 2 + 16 = 1,018.
    const std::uint64_t cap = total + static_cast<std::uint64_t>(toAdd.size()) + 16;
    std::unique_ptr<QProgressDialog> dialog;
    if (!quiet) {
        dialog = std::make_unique<QProgressDialog>(&window);
        dialog->setObjectName(QStringLiteral("importDataProgress"));
        dialog->setWindowTitle(kImportTitle);
        dialog->setLabelText(QStringLiteral("Adding %1 point(s) from %2 file(s) to the project...")
                                 .arg(static_cast<qulonglong>(total))
                                 .arg(toAdd.size()));
        // Without a cancel button the user is offered no way to stop the load halfway. The 0 to 0
        // range below shows a busy bar, as no progress figure is reported here.
        dialog->setCancelButton(nullptr);
        dialog->setRange(0, 0);
        dialog->setMinimumDuration(0);
        dialog->setMinimumWidth(520);
        dialog->setWindowModality(Qt::WindowModal);
        dialog->show();
        // Lets the dialog paint before the load starts.
        QApplication::processEvents();
    }
    PointCloud loaded;
    std::string loadError;
    const bool ok = tarvikRunPointCloudLoadTaskHoldingInput(fsPaths(toAdd), loaded, cap, transform, loadError);
    if (dialog)
        dialog->close();
    // Destroyed before any of the message boxes below can open, so none of them appears behind or
    // on top of a progress window.
    dialog.reset();

    if (!ok) {
        const QString message = QString::fromStdString(loadError);
        if (!quiet)
            QMessageBox::critical(&window, kImportTitle, message);
        window.appendLog(QStringLiteral("Import Data: ERROR ") + message);
        return false;
    }
    if (loaded.points.empty()) {
        information(window, quiet, QStringLiteral("The selected file(s) contain no points."));
        return false;
    }

    // Prepare the new points in the scene's vertical domain.
    std::vector<std::uint32_t> fileIndices;
    // Saved separately because the points themselves are moved into the scene. The indices refer
    // to positions in toAdd, so the list of files given to append_cloud must have that same order.
    fileIndices.reserve(loaded.points.size());
    for (const Point& p : loaded.points)
        fileIndices.push_back(p.source_index);
    const AddedPointValues values =
        tarvikPrepareAddedPoints(loaded.points, scene.dtm, hag, cloudTransform.scale, cloudTransform.shift_z);
    if (hag)
        window.appendLog(QStringLiteral("Import Data: the project is shown as height above ground; the file(s) hold "
                                        "%1, so they were %2 with the project DTM.")
                             .arg(values.heights ? QStringLiteral("heights above ground") : QStringLiteral("elevations"),
                                  values.heights ? QStringLiteral("used as heights and given elevations from")
                                                 : QStringLiteral("normalized")));
    // Added points off the DTM keep elevations in a cloud of heights; they are
    // hidden and left out like the resident points without ground, even when
    // every resident point has ground (an empty mask).
    std::vector<std::uint8_t> validity;
    if (hag) {
        // Must be built before the append, while resident still equals the number of points in the
        // scene. Resident flags come first and added ones after, matching the order of the merged
        // points.
        validity.reserve(resident + values.valid.size());
        for (std::size_t i = 0; i < resident; ++i)
            validity.push_back(point_visible(scene, i) ? 1 : 0);
        validity.insert(validity.end(), values.valid.begin(), values.valid.end());
    }

    // Merging.
    const std::size_t added = loaded.points.size();
    // The number of added points is taken just above because loaded.points is moved from in the
    // append and can no longer be counted afterwards.
    std::vector<std::filesystem::path> files;
    for (const QString& p : toAdd)
        files.push_back(tarvikFsPath(p));
    scene.append_cloud(files, std::move(loaded.points), fileIndices, loaded.extra_dimensions);
    // Outside height mode the list is empty and no mask is set here.
    if (!validity.empty())
        scene.set_visibility_mask(validity);
    // This list is indexed by point, so it is either complete or empty. With 1,000 resident points
    // and 200 added, a list of 1,000 grows to 1,200; a list of any other length would put the new
    // values at wrong indices and is cleared instead.
    if (scene.pointElevations.size() == resident)
        scene.pointElevations.insert(scene.pointElevations.end(), values.elevations.begin(), values.elevations.end());
    else
        scene.pointElevations.clear();
    // The same rule for the ground values; points without ground contribute NaN, which keeps the
    // positions aligned.
    if (scene.pointCompanionValues.size() == resident)
        scene.pointCompanionValues.insert(scene.pointCompanionValues.end(), values.ground.begin(), values.ground.end());
    else
        scene.pointCompanionValues.clear();
    const std::size_t sources = scene.source_paths.size();
    // The value used for growing does not last: the loop overwrites every entry with the scene's
    // own state, old sources included.
    window.sourceDisplayFlags.resize(sources, true);
    for (std::size_t s = 0; s < sources; ++s)
        window.sourceDisplayFlags[s] = scene.is_source_enabled(s);
    // A list that does not match the old sources is replaced by "all selected" before it grows.
    // Only then are the new sources appended as false, so three old and two added layers give
    // true, true, true, false, false. Swapping the two steps would make the size test meaningless.
    if (window.workflowInputSources.size() != oldSources)
        window.workflowInputSources.assign(oldSources, true);
    window.workflowInputSources.resize(sources, false);
    scene.pointCloudVisible = true;
    ++scene.streamingSelectionRevision;
    ++scene.filterRevision;
    scene.rebuild_clip_index();
    tarvikApplyDefaultPointColors(window, oldSources);
    // value() answers an empty function when no such command is registered, and the refresh is
    // then skipped.
    if (const auto refreshCatalogTree = window.windowCommands.value(QStringLiteral("refreshCatalogProcessingTree")))
        refreshCatalogTree();
    window.refreshLayerTree();
    window.refreshViews(4);
    window.refreshPointCloudInfo();
    window.appendLog(QStringLiteral("Import Data: %1 file(s) added as layer(s) | added_points=%2 | total_layers=%3 | "
                                    "resident_points=%4 | all columns read | the added layer(s) are opt-in for Catalog "
                                    "processing.")
                         .arg(toAdd.size())
                         .arg(static_cast<qulonglong>(added))
                         .arg(static_cast<qulonglong>(sources))
                         .arg(static_cast<qulonglong>(scene.points.size())));
    window.setStatus(QStringLiteral("Added %1 file(s) to the project | %2 layer(s)")
                         .arg(toAdd.size())
                         .arg(static_cast<qulonglong>(sources)),
                     100);
    window.markProjectModified(QStringLiteral("Point cloud added"));
    return true;
}

// Replaces the whole scene with a streamed collection of the given tiles. Everything that can
// fail, the headers and the catalog, comes first; a false answer therefore leaves the current
// scene as it was. From scene.clear() on there is no early return.
bool tarvikRegisterTileCollection(TarvikMainWindow& window, const QStringList& tilePaths, const QString& projectName) {
    const TarvikToolRunRecord registerRun(window);
    QStringList tiles;
    for (const QString& path : tilePaths) {
        const QFileInfo info(path);
        if (isLasOrLaz(info))
            tiles.append(info.absoluteFilePath());
    }
    tiles.removeDuplicates();
    // The order matters beyond display: the first tile after sorting supplies the CRS label at the
    // end.
    sortIgnoringCase(tiles);
    if (tiles.isEmpty()) {
        QMessageBox::warning(&window, kTilesTitle, QStringLiteral("No generated LAS/LAZ tiles were found to register."));
        return false;
    }

    // Every header, before anything changes.
    std::uint64_t headerPoints = 0;
    // The minima start at plus infinity and the maxima at minus infinity, so the first header
    // replaces them all and no tile needs special treatment.
    double minX = std::numeric_limits<double>::infinity();
    double minY = minX;
    double minZ = minX;
    double maxX = -minX;
    double maxY = -minX;
    double maxZ = -minX;
    std::vector<std::filesystem::path> files;
    for (const QString& path : tiles) {
        LasFileInfo info;
        std::string error;
        files.push_back(tarvikFsPath(path));
        if (!inspect_las_file(files.back(), info, error)) {
            QMessageBox::critical(&window, kTilesTitle,
                                  QStringLiteral("Could not read generated tile %1\n%2").arg(path, QString::fromStdString(error)));
            return false;
        }
        headerPoints += info.point_count;
        minX = std::min(minX, info.min_x);
        minY = std::min(minY, info.min_y);
        minZ = std::min(minZ, info.min_z);
        maxX = std::max(maxX, info.max_x);
        maxY = std::max(maxY, info.max_y);
        maxZ = std::max(maxZ, info.max_z);
    }

    // The tiles' centre becomes the local origin.
    PointCloudLoadTransform transform;
    transform.scale = 1.0;
    // The shift is the negated centre: tiles spanning x from 1000 to 3000 get shift -2000 and
    // local x from -1000 to 1000. This keeps local coordinates small even where source coordinates
    // are large.
    transform.shift_x = -(minX + maxX) / 2.0;
    transform.shift_y = -(minY + maxY) / 2.0;
    transform.shift_z = -(minZ + maxZ) / 2.0;
    auto catalog = std::make_shared<StreamingProjectCatalog>();
    // Set before open() so that the folder is known when the catalog opens.
    catalog->index_folder = tarvikTileIndexFolder(window);
    std::string error;
    if (!catalog->open(files, transform, error)) {
        QMessageBox::critical(&window, kTilesTitle,
                              QStringLiteral("Could not register the generated tile collection.\n%1")
                                  .arg(QString::fromStdString(error)));
        return false;
    }

    QtSceneModel& scene = *window.sceneModel;
    const std::size_t count = files.size();
    ++scene.streamingSelectionRevision;
    scene.clear();
    const CatalogBounds& b = catalog->local_bounds;
    // The extent comes from the catalog in local coordinates; the header bounds gathered above are
    // in source coordinates and would not fit here.
    scene.describe_sources(files, catalog->total_points, Extent6{b.min_x, b.min_y, b.min_z, b.max_x, b.max_y, b.max_z},
                           transform);
    scene.catalog = catalog;
    scene.streaming = true;
    if (count > 0)
        scene.streamingDisplayEnabled = true;
    // assign() rather than resize(), because old entries belong to sources that are gone. Unlike
    // layers added to a project, all tiles start out selected for processing.
    window.sourceDisplayFlags.assign(count, true);
    window.workflowInputSources.assign(count, true);
    scene.streamingBudget = 1'000'000;
    scene.showSourceFootprints = true;
    if (count > 0)
        scene.pointCloudVisible = true;
    // The scene holds no resident points from here on; what is displayed comes from the streaming
    // refresh requested further down.
    scene.adopt_points({});
    scene.colorMode = 1;
    ++scene.colorStyleGeneration;
    tarvikSetSceneFrame(scene, transform.shift_x, transform.shift_y, transform.shift_z, transform.scale);

    window.refreshLayerTree();
    if (window.mapCanvas)
        window.mapCanvas->zoomToData();
    window.rememberedViewMode = 0;
    window.showMapView(false);
    window.refreshViews(4);
    if (scene.pointCloudVisible) {
        // Both settings are made ahead of the request so that they are in place when it starts.
        window.streamedView.fitCameraOnResult = true;
        window.refreshFor3D = window.viewMode != 0;
        window.requestStreamingRefresh();
    }

    // Saved only now, when sources, frame and display settings of the new scene are all set.
    tarvikSaveStreamingProjectFiles(window, projectName);
    window.setWindowTitle(
        QStringLiteral("Tarvik v%1 - %2").arg(QString::fromLatin1(kTarvikVersionText), projectName));
    window.setStatus(QStringLiteral("Generated tile collection ready: %1 files, %2 source points | showing an overview; "
                                    "zoom in for detail")
                         .arg(static_cast<qulonglong>(count))
                         .arg(static_cast<qulonglong>(scene.point_total)),
                     100);
    window.appendLog(QStringLiteral("Generated tiles registered safely | files=%1 | header_points=%2 | catalog_points=%3 | "
                                    "overview display requested | detail is read from the source as you zoom")
                         .arg(static_cast<qulonglong>(count))
                         .arg(static_cast<qulonglong>(headerPoints))
                         .arg(static_cast<qulonglong>(scene.point_total)));

    tarvikSetCrsLabel(window, files.front());

    window.refreshPointCloudInfo();
    window.markProjectModified(QStringLiteral("Generated tile collection"));
    window.appendLog(QStringLiteral("Generated tile registration complete: headers and footprints only; the collection "
                                    "is shown as an overview and detail is read from the tiles as you zoom."));
    return true;
}

// Connects the window's hooks to the functions that do the work, passing their answers through.
// The lambdas keep a plain pointer to the window, so no copy of them may be called after the
// window is gone. Without the first hook tarvikAddPointCloudPaths refuses to add to a streamed
// collection.
void tarvikInstallAddPointCloudHooks(TarvikMainWindow& window) {
    TarvikMainWindow* w = &window;
    window.addClippedFilesAsSourcesHook = [w](const QStringList& paths, const QString& title, bool fromClip) {
        return tarvikAddClippedFilesAsSources(*w, paths, title, fromClip);
    };
    window.purgeQuickClipCacheFilesHook = [w] { return tarvikPurgeQuickClipCacheFiles(*w); };
    window.addPointCloudPathsHook = [w](const QStringList& paths, const QString& label, bool quiet) {
        return tarvikAddPointCloudPaths(*w, paths, label, quiet);
    };
    window.registerTileCollectionHook = [w](const QStringList& paths, const QString& name) {
        return tarvikRegisterTileCollection(*w, paths, name);
    };
}

} // namespace tarvik
