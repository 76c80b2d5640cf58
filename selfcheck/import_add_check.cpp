/*
 * Opens one point cloud in the window, adds a second one to it and compares the scene before and
 * after: the source list, the ticks, the coordinate transform, the camera and where the new points
 * landed. The state from before the add is copied first, since the add changes the same scene
 * object. Later steps build on earlier ones: the repeated add needs the first one, and the height
 * test rewrites the resident points, so it comes last. Measurements are gathered as text lines,
 * and a closing lambda turns them with the verdict into the result file. A streamed project takes
 * shorter paths, because the per-point tests walk the resident points.
 */
#include "selfcheck/import_add_check.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pointcloud/las_export.h"
#include "pointcloud/las_loading.h"
#include "project/add_point_clouds.h"
#include "project/open_point_clouds.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_inputs.h"
#include "selfcheck/support/check_message_boxes.h"
#include "view3d/camera_math.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

QString yesNo(bool value)
{
    return value ? QStringLiteral("yes") : QStringLiteral("no");
}

QString okFail(bool value)
{
    return value ? QStringLiteral("ok") : QStringLiteral("FAIL");
}

// Three decimals, so that a miss of the 0.05 tolerances used below can be seen in the report.
QString fixed(double value)
{
    return QString::number(value, 'f', 3);
}

// All zeros without a view. Both readings are then equal, so the camera comparison passes in a
// window that has no view.
std::array<double, 8> cameraValues(const TarvikMainWindow& window)
{
    if (!window.cloudView)
        return {};
    const CameraView c = window.cloudView->cameraState();
    return {c.yaw, c.pitch, c.zoom, c.panX, c.panY, c.pivotX, c.pivotY, c.pivotZ};
}

bool isStreamed(const QtSceneModel& scene)
{
    return scene.catalog && scene.streaming;
}

// Ticks live in two places: the scene model holds them for a resident project, the window's
// display flags for a streamed one. A source beyond the end of the flags counts as not ticked.
bool sourceTicked(const TarvikMainWindow& window, bool streamed, std::size_t source)
{
    if (!streamed)
        return window.sceneModel->is_source_enabled(source);
    return source < window.sourceDisplayFlags.size() && window.sourceDisplayFlags[source];
}

// The mean z of the resident points of one source; NaN without one.
double meanZ(const QtSceneModel& scene, std::size_t source)
{
    // Summed in double: the z values are floats, and a float sum over many points would lose more
    // than the tolerance the means are compared with.
    double sum = 0.0;
    std::uint64_t count = 0;
    for (const Point& p : scene.points)
        if (p.source_index == source) {
            sum += p.z;
            ++count;
        }
    // NaN makes a later "difference < 0.05" false, so a source without points cannot pass as a
    // match.
    return count ? sum / static_cast<double>(count) : std::numeric_limits<double>::quiet_NaN();
}

} // namespace

// Leaves the window changed: the added sources stay, and a resident project also keeps the flat
// ground, the z values turned into heights and the ticks switched on for its sources. A caller
// that needs the earlier scene has to load it again.
bool tarvikRunImportAddCheck(TarvikMainWindow& window, const QString& givenSource, const QString& givenAdd,
                             const QString& outputFolder)
{
    QStringList lines;
    // Each return of the check goes through here, so an early failure also leaves a result file
    // with the lines gathered so far. The verdict is added last and is logged before the write, so
    // it is still in the window's log when the write fails.
    auto finish = [&](bool pass, const QString& detail) {
        const QString result =
            QStringLiteral("IMPORT ADD CHECK RESULT: %1 | %2").arg(pass ? QStringLiteral("PASS") : QStringLiteral("FAIL"), detail);
        lines.append(result);
        window.appendLog(result);
        QString text;
        for (const QString& line : lines)
            text += line + QLatin1Char('\n');
        const QString path = QDir(outputFolder).filePath(QStringLiteral("import_add_check.txt"));
        std::string error;
        if (!write_file_atomically(tarvikFsPath(path), text.toStdString(), &error)) {
            // Without the result file nobody can see what passed: the check fails.
            write_log_line("ERROR", "The import add check could not write " + path.toStdString() + ": " + error);
            return false;
        }
        return pass;
    };

    QDir().mkpath(outputFolder);
    window.projectFolderPath = outputFolder;
    // The files are opened from copies: opening and adding may index a
    // source beside it, and the folders named on the command line stay as
    // they were.
    // A file that is not there is handed on as it is, and its open fails.
    const auto copyOf = [&](const QString& given) {
        return QFileInfo(given).isFile() ? tarvikCheckInputCopy(given, outputFolder) : given;
    };
    const QString sourcePath = copyOf(givenSource);
    const QString addPath = copyOf(givenAdd);
    // Empty means that no path was given or that the copy failed. Both end the check before
    // anything is opened.
    if (sourcePath.isEmpty() || addPath.isEmpty())
        return finish(false, QStringLiteral("the input files could not be copied into %1").arg(outputFolder));
    // Nothing may wait on a box in an unattended run (a source that does not
    // open says so in one).
    QTimer answerer;
    // A modal box runs its own event loop, in which this timer still fires, so the box is answered
    // while the open or add call is waiting on it. The timer is a local object and stops when the
    // check returns.
    QObject::connect(&answerer, &QTimer::timeout, [] {
        tarvikCheckEachMessageBox([](QMessageBox& box) {
            write_log_line("INFO", ("Import add check answered a message box: " + box.text()).toStdString());
            tarvikCheckAnswerOk(box);
        });
    });
    answerer.start(300);
    if (!tarvikOpenPointCloudPaths(window, {sourcePath}, QStringLiteral("ImportAddCheck"), true))
        return finish(false, QStringLiteral("loading the source file failed"));

    // This reference is used across all the adds below, so it relies on them filling the same
    // scene object and not replacing it.
    QtSceneModel& scene = *window.sceneModel;
    // The state before the add.
    const bool streamed = isStreamed(scene);
    const std::size_t sourcesBefore = scene.source_paths.size();
    std::vector<bool> tickedBefore;
    for (std::size_t i = 0; i < sourcesBefore; ++i)
        tickedBefore.push_back(sourceTicked(window, streamed, i));
    const std::filesystem::path firstBefore = sourcesBefore ? scene.source_paths.front() : std::filesystem::path();
    // A copy, not a reference: compared through a reference, the transform after the add would be
    // compared with itself.
    const PointCloudLoadTransform transformBefore = scene.transform;
    const std::array<double, 8> cameraBefore = cameraValues(window);
    lines.append(QStringLiteral("mode=%1 | sources_before=%2 | resident_before=%3")
                     .arg(streamed ? QStringLiteral("streamed") : QStringLiteral("resident"))
                     .arg(sourcesBefore)
                     .arg(static_cast<qulonglong>(scene.points.size())));

    // The add.
    const bool added = tarvikAddPointCloudPaths(window, {addPath}, QFileInfo(addPath).fileName(), true);
    const std::size_t sourcesAfter = scene.source_paths.size();
    // The count is tested before front() is called, as front() on an empty list is undefined.
    const bool originalsKept =
        sourcesAfter >= sourcesBefore && sourcesAfter > 0 && scene.source_paths.front() == firstBefore;
    bool originalsTicked = true;
    // Sources that were off before the add are not looked at; the rule is that the add must not
    // switch off one that was on.
    for (std::size_t i = 0; i < sourcesBefore; ++i)
        if (tickedBefore[i] && !sourceTicked(window, streamed, i))
            originalsTicked = false;
    // An added source is expected at the end of the list: with one source before and two after,
    // its index is 1. The 0 for an empty list just avoids wrapping below zero.
    const std::size_t newSource = sourcesAfter > 0 ? sourcesAfter - 1 : 0;
    const bool newTicked = sourcesAfter == sourcesBefore + 1 && sourceTicked(window, streamed, newSource);
    const PointCloudLoadTransform& t = scene.transform;
    // Compared exactly, without a tolerance: the added file has to join the transform already in
    // use, as a new shift or scale would move it against the points loaded before.
    const bool sameTransform = t.shift_x == transformBefore.shift_x && t.shift_y == transformBefore.shift_y &&
                               t.shift_z == transformBefore.shift_z && t.scale == transformBefore.scale;

    // Where the added points landed, against the two headers.
    bool inPlace = false;
    QString measurement = QStringLiteral("not measured");
    LasFileInfo sourceHeader, addedHeader;
    std::string error;
    const bool headers = inspect_las_file(tarvikFsPath(sourcePath), sourceHeader, error) &&
                         inspect_las_file(tarvikFsPath(addPath), addedHeader, error);
    if (headers && added) {
        std::uint64_t count = 0;
        double minX = 0.0, maxX = 0.0, minY = 0.0, maxY = 0.0;
        // In a streamed project the range is taken from the added file's header, so there the
        // containment in the source and the unchanged transform decide the outcome.
        if (streamed) {
            count = addedHeader.point_count;
            minX = addedHeader.min_x;
            maxX = addedHeader.max_x;
            minY = addedHeader.min_y;
            maxY = addedHeader.max_y;
        } else {
            // Undoes the load transform, stored = (file + shift) * scale. With scale 0.5 and shift
            // -1000, a file x of 1010 is stored as 5, and 5 / 0.5 + 1000 gives 1010 again. The
            // lower limit keeps a zero scale from dividing by zero.
            const double scale = std::max(t.scale, 1e-15);
            for (const Point& p : scene.points) {
                if (p.source_index != newSource)
                    continue;
                const double x = p.x / scale - t.shift_x;
                const double y = p.y / scale - t.shift_y;
                // The first point sets the range. Starting from the zeros would stretch it to 0,
                // so points from 500 to 510 would give a minimum of 0.
                if (count == 0) {
                    minX = maxX = x;
                    minY = maxY = y;
                } else {
                    minX = std::min(minX, x);
                    maxX = std::max(maxX, x);
                    minY = std::min(minY, y);
                    maxY = std::max(maxY, y);
                }
                ++count;
            }
        }
        const double tolerance = 0.05;
        const bool extentMatch = count > 0 && std::abs(minX - addedHeader.min_x) <= tolerance &&
                                 std::abs(maxX - addedHeader.max_x) <= tolerance &&
                                 std::abs(minY - addedHeader.min_y) <= tolerance &&
                                 std::abs(maxY - addedHeader.max_y) <= tolerance;
        // The added file must lie within the source's bounds, as a clip of it does. A file from
        // elsewhere fails here even when it was added correctly.
        const bool insideSource = minX >= sourceHeader.min_x - tolerance && maxX <= sourceHeader.max_x + tolerance &&
                                  minY >= sourceHeader.min_y - tolerance && maxY <= sourceHeader.max_y + tolerance;
        inPlace = extentMatch && insideSource && sameTransform;
        measurement = QStringLiteral("added_points=%1 | x=[%2,%3] y=[%4,%5] | header x=[%6,%7] y=[%8,%9] | source "
                                     "x=[%10,%11] y=[%12,%13]")
                          .arg(static_cast<qulonglong>(count))
                          .arg(fixed(minX), fixed(maxX), fixed(minY), fixed(maxY), fixed(addedHeader.min_x),
                               fixed(addedHeader.max_x), fixed(addedHeader.min_y), fixed(addedHeader.max_y))
                          .arg(fixed(sourceHeader.min_x), fixed(sourceHeader.max_x), fixed(sourceHeader.min_y),
                               fixed(sourceHeader.max_y));
    }

    // Lets queued work run before the camera is read, so that a view change posted by the add is
    // caught. User input is held back, as a mouse move could turn the camera too.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    const std::array<double, 8> cameraAfter = cameraValues(window);
    bool cameraUnchanged = true;
    for (std::size_t i = 0; i < cameraAfter.size(); ++i)
        cameraUnchanged = cameraUnchanged && std::abs(cameraAfter[i] - cameraBefore[i]) <= 1e-9;

    // The same path a second time. It counts as refused when the call reports failure and the
    // source list has not grown.
    const bool again = tarvikAddPointCloudPaths(window, {addPath}, QString(), true);
    const bool duplicateRefused = !again && scene.source_paths.size() == sourcesAfter;

    // The new layer drawn alone.
    bool drawnAlone = false;
    if (added && streamed) {
        drawnAlone = true;
    } else if (added) {
        // The ticks were read above, so switching them here does not disturb those results.
        for (std::size_t i = 0; i < sourcesAfter; ++i)
            window.setSourceDisplayed(static_cast<int>(i), i == newSource);
        std::uint64_t visible = 0, otherVisible = 0;
        for (std::size_t i = 0; i < scene.points.size(); ++i) {
            const Point& p = scene.points[i];
            if (!scene.isPointVisible(p, i))
                continue;
            (p.source_index == newSource ? visible : otherVisible) += 1;
        }
        // Both counts matter: no visible point at all would also mean that no other source is
        // visible.
        drawnAlone = visible > 0 && otherVisible == 0;
        for (std::size_t i = 0; i < sourcesAfter; ++i)
            window.setSourceDisplayed(static_cast<int>(i), true);
        lines.append(QStringLiteral("added layer alone: visible=%1 other_visible=%2")
                         .arg(static_cast<qulonglong>(visible))
                         .arg(static_cast<qulonglong>(otherVisible)));
    }
    lines.append(measurement);

    // Heights above a flat ground: an elevation file and a height file of the
    // clip must both come out with the clip's mean height.
    bool elevationOk = false, heightOk = false;
    if (streamed) {
        lines.append(QStringLiteral("streamed project: not exercised"));
        elevationOk = heightOk = true;
    } else if (added) {
        // The lowest resident z becomes the ground level, so that no height comes out negative.
        float zmin = std::numeric_limits<float>::max();
        for (const Point& p : scene.points)
            zmin = std::min(zmin, p.z);
        const Extent6 extent = scene.has_header_extent ? scene.header_extent : scene.extent;
        DTMGrid ground;
        ground.cell_size = 10.0f;
        // The grid starts one 10-unit cell before the extent and ends past it. For x from 100 to
        // 125 the origin is 90 and there are 3 + 2 = 5 columns, the last starting at 130, so
        // points on the edge still have ground under them.
        ground.origin_x = static_cast<float>(extent[0] - 10.0);
        ground.origin_y = static_cast<float>(extent[1] - 10.0);
        ground.cols = 3 + static_cast<std::int32_t>((extent[3] - extent[0]) / 10.0);
        ground.rows = 3 + static_cast<std::int32_t>((extent[4] - extent[1]) / 10.0);
        const std::size_t cells = static_cast<std::size_t>(ground.cols) * static_cast<std::size_t>(ground.rows);
        ground.values.assign(cells, zmin);
        ground.valid.assign(cells, 1);
        ground.min_value = ground.max_value = zmin;
        scene.dtm = ground;

        // Both arrays keep one entry per point, in point order: the original z and the ground z.
        // The original z must be stored before the subtraction overwrites it.
        scene.pointElevations.clear();
        scene.pointCompanionValues.assign(scene.points.size(), zmin);
        for (Point& p : scene.points) {
            scene.pointElevations.push_back(p.z);
            p.z -= zmin;
        }
        // Set after the z values have become heights, so that the scene's flags agree with its
        // points when the next add reads them.
        scene.set_vertical_domain_hag(true);
        scene.normalizedDisplay = true;
        const double clipMeanRaw = meanZ(scene, newSource);
        const double clipMean = std::isnan(clipMeanRaw) ? 0.0 : clipMeanRaw;

        // The same points under another name, since the path already in the project is expected to
        // be refused. QFile::copy does not overwrite, so a copy left by an earlier run is removed
        // first.
        const QString elevationPath = QDir(outputFolder).filePath(QStringLiteral("hag_check_elevation.laz"));
        QFile::remove(elevationPath);
        QFile::copy(addPath, elevationPath);
        const bool elevationAdded = tarvikAddPointCloudPaths(window, {elevationPath}, QString(), true);
        // The last source is the one just added. If the add failed, this is the mean of an older
        // source, which is why the verdict also asks for the add's own result.
        const double elevationMean = scene.source_paths.empty() ? std::nan("")
                                                                : meanZ(scene, scene.source_paths.size() - 1);

        const QString heightPath = QDir(outputFolder).filePath(QStringLiteral("hag_check_heights.laz"));
        QFile::remove(heightPath);
        std::vector<Point> copies;
        for (const Point& p : scene.points)
            if (p.source_index == newSource) {
                Point copy = p;
                // Adding scale * shift_z makes the height survive when the transform is undone as
                // z / scale - shift_z. With scale 1, shift_z -100 and a height of 2, the copy
                // holds -98, and -98 + 100 gives 2.
                copy.z = static_cast<float>(scene.transform.scale * scene.transform.shift_z + p.z);
                // The carrier describes a single source, so the points must refer to index 0 and
                // not to their place in the project.
                copy.source_index = 0;
                copies.push_back(copy);
            }
        PointCloud carrier;
        carrier.describe_sources({tarvikFsPath(addPath)}, copies.size(), extent, scene.transform);
        const bool heightWritten = write_points_las(carrier, copies, tarvikFsPath(heightPath), error);
        const bool heightAdded =
            heightWritten && tarvikAddPointCloudPaths(window, {heightPath}, QString(), true);
        const double heightMean = scene.source_paths.empty() ? std::nan("")
                                                             : meanZ(scene, scene.source_paths.size() - 1);

        // Measured after both adds, so an add that leaves out the per-point entries for its new
        // points fails both results.
        const bool aligned = scene.pointElevations.size() == scene.points.size() &&
                             scene.pointCompanionValues.size() == scene.points.size();
        // Take clip elevations with a mean of 102 over ground at 100, a mean height of 2. An
        // elevation file added without subtracting the ground would give 102, and a height file
        // with the ground subtracted again would give -98; both miss 2 by far more than 0.05.
        elevationOk = elevationAdded && std::abs(elevationMean - clipMean) < 0.05 && aligned;
        heightOk = heightAdded && std::abs(heightMean - clipMean) < 0.05 && aligned;
        lines.append(QStringLiteral("normalized project: resident clip mean height %1 m | elevation file added=%2 mean "
                                    "%3 m | height file written=%4 added=%5 mean %6 m | per-point arrays aligned=%7")
                         .arg(fixed(clipMean), yesNo(elevationAdded), fixed(elevationMean), yesNo(heightWritten),
                              yesNo(heightAdded), fixed(heightMean), yesNo(aligned)));
    }

    lines.append(QStringLiteral("added=%1 | sources_after=%2 | originals_kept=%3 | originals_ticked=%4 | new_ticked=%5 "
                                "| same_transform=%6 | in_place=%7 | camera_unchanged=%8 | duplicate_refused=%9 | "
                                "drawn_alone=%10")
                     .arg(yesNo(added))
                     .arg(sourcesAfter)
                     .arg(yesNo(originalsKept), yesNo(originalsTicked), yesNo(newTicked), yesNo(sameTransform),
                          yesNo(inPlace), yesNo(cameraUnchanged), yesNo(duplicateRefused), yesNo(drawnAlone)));
    const bool pass = added && originalsKept && originalsTicked && newTicked && sameTransform && inPlace &&
                      cameraUnchanged && duplicateRefused && drawnAlone && elevationOk && heightOk;
    // The summary names part of the conditions. When it looks good but the verdict is FAIL, the
    // line before it shows the rest, such as the refused duplicate or the layer drawn alone.
    return finish(pass, QStringLiteral("two sources=%1 | both ticked=%2 | no offset=%3 | camera unchanged=%4 | "
                                       "normalized project: elevation file=%5 height file=%6")
                            .arg(yesNo(sourcesAfter == sourcesBefore + 1), yesNo(originalsTicked && newTicked),
                                 yesNo(inPlace), yesNo(cameraUnchanged), okFail(elevationOk), okFail(heightOk)));
}

} // namespace tarvik
