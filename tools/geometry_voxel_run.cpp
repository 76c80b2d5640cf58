/*
 * Runs classification or voxel metrics on the resident cloud as one guarded sequence, from
 * optional parameter page to refreshed views. The registered tool body makes a default node and
 * passes it to the guarded run, where user refusals return false and failures travel as exceptions
 * to one catch that logs and shows them. Input checks come first, then a private elevation copy of
 * the points, then the engine and file writing as one job behind a modal dialog. The scene's
 * points, layers and revisions are touched after that job has returned without error, so the order
 * of these steps must stay.
 */
#include "tools/geometry_voxel_run.h"

#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QProgressDialog>

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "metrics/classified_las_output.h"
#include "metrics/geometric_classification.h"
#include "metrics/voxel_accumulation.h"
#include "metrics/voxel_csv.h"
#include "metrics/voxel_settings.h"
#include "scene/scene_model.h"
#include "scene/voxel_layer.h"
#include "tools/modal_progress.h"
#include "tools/off_window_calls.h"
#include "tools/run_frame.h"
#include "window/main_window.h"
#include "pointcloud/length_units.h"
#include "pointcloud/source_scales.h"
#include "workflow/parameter_lengths.h"

namespace tarvik {

namespace {

// Thrown as an exception text, so the user reads it word for word in the log and the warning box.
constexpr const char* kCompleteSourcesRequired = "Complete source points are required. Use Catalog for this dataset.";

// The text also names the default folder under "Products", so a changed display name moves the
// default output.
QString toolDisplayName(const WorkflowNode& node)
{
    return QString::fromUtf8(workflow_task_display_name(node.type));
}

// The working copy both engines read: the resident points with elevation Z,
// whatever vertical domain the cloud is in.
std::vector<Point> elevationPointsCopy(const QtSceneModel& scene)
{
    std::vector<Point> copy = scene.points;
    // With heights resident, Z no longer holds elevation, so it is put back from the array that
    // parallels the points by index. Since this works on a copy, the scene keeps showing heights.
    if (scene.vertical_domain_hag || scene.heightAboveGroundCloud) {
        // Equal sizes are what makes the index loop below valid; without them some points would
        // keep a height where the engine expects an elevation.
        if (scene.pointElevations.size() != copy.size())
            throw std::runtime_error("Original elevation coordinates are unavailable; reload the source cloud");
        for (std::size_t i = 0; i < copy.size(); ++i)
            copy[i].z = scene.pointElevations[i];
    }
    return copy;
}

// Computes the classes and writes any files inside the background job, then copies the classes
// into the scene by index. It either returns true or throws.
bool runClassification(TarvikMainWindow& window, const WorkflowNode& node, const std::vector<Point>& points,
                       const PointCloudLoadTransform& transform, const QString& runFolder, int saveMode)
{
    QtSceneModel& scene = *window.sceneModel;
    // The node holds metres; the engine works in the sources' own coordinates.
    GeometryClassificationParams params = parse_geometry_classification_settings(node.node_settings);
    // Conversion comes before validation, so the limits are checked on the values the engine will
    // use. For sources in feet, a length of 3 m is about 9.84 by then.
    geometry_classification_lengths_to_file(params, cloud_length_conversion(scene.source_paths, 1.0));
    validate_geometry_classification_params(params);

    const std::vector<std::filesystem::path> sources = scene.source_paths;
    // A reference is enough here, because the background call does not return until the job that
    // reads the grid has ended.
    const DTMGrid& dtm = scene.dtm;
    std::vector<std::uint8_t> classes;
    geometry_background(&window, QStringLiteral("Classification"), [&](const ToolProgress& progress) {
        classes = classify_geometry(points, dtm, transform, params, progress);
        // Mode 0 writes nothing and mode 2 asks the writer to replace the sources; any other value
        // writes into the run folder.
        if (saveMode != 0) {
            const PointClassMap lookup = make_point_class_map(points, classes);
            write_classified_las(sources, std::filesystem::path(runFolder.toStdString()), transform, lookup, progress,
                                 saveMode == 2);
        }
    });
    // Checked before the first write to the scene, since the loop below uses the index of a class
    // as the index of a point.
    if (classes.size() != scene.points.size())
        throw std::runtime_error("Classification returned a class count that does not match the resident points");

    // One counter per possible 8-bit code, so no class value can index outside the array.
    std::array<std::uint64_t, 256> counts{};
    for (std::size_t i = 0; i < classes.size(); ++i) {
        scene.points[i].classification = classes[i];
        ++counts[classes[i]];
    }
    // The colours count as changed even when the colour mode stays as it was; the display revision
    // moves only when the mode is switched for the final product.
    ++scene.colorRevision;
    if (node.show_final_product) {
        scene.colorMode = 3;
        ++scene.displayRevision;
    }
    QString saved;
    if (saveMode == 0)
        saved = QStringLiteral("in memory only");
    else if (saveMode == 2)
        saved = QStringLiteral("originals replaced; .classification.bak backups retained");
    else
        saved = QDir::toNativeSeparators(runFolder);
    // Codes 3, 4 and 5 are summed as vegetation and codes 0 and 1 as unclassified: 10, 20 and 30
    // points in classes 3 to 5 are logged as vegetation=60. Other codes are counted but not
    // logged.
    window.appendLog(QStringLiteral("Classification: ground=%1, vegetation=%2, buildings=%3, unclassified=%4. "
                                    "Save result: %5")
                         .arg(counts[2])
                         .arg(counts[3] + counts[4] + counts[5])
                         .arg(counts[6])
                         .arg(counts[0] + counts[1])
                         .arg(saved));
    return true;
}

bool runVoxelMetrics(TarvikMainWindow& window, const WorkflowNode& node, const std::vector<Point>& points,
                     const PointCloudLoadTransform& transform, const QString& runFolder)
{
    QtSceneModel& scene = *window.sceneModel;
    // The node holds metres; the voxel grid lies in the sources' own coordinates.
    VoxelMetricSettings settings = parse_voxel_metric_settings(node.node_settings);
    voxel_lengths_to_file(settings, cloud_length_conversion(scene.source_paths, 1.0));
    settings.source_scale_z = source_coordinate_scales(scene.source_paths).z;
    // The settings borrow pointers to columns owned by the scene, so the scene's extra dimensions
    // must stay unchanged until the layer below has been built from these settings.
    for (const VoxelAttributeMetric& metric : settings.attribute_metrics) {
        if (is_builtin_point_attribute(metric.source))
            continue;
        const auto column = scene.extra_dimensions.find(metric.source);
        // A column the cloud lacks stays unbound; the engine names it.
        settings.extra_attributes[metric.source] =
            column == scene.extra_dimensions.end() ? nullptr : &column->second;
    }
    // An Extra Bytes column chosen as the class vote is bound the same way.
    const std::string extraPrefix = "Extra:";
    // A match at position 0 is a prefix test: "Extra:Height" looks up the column "Height". When
    // the cloud has no such column, the class values are left as parsed.
    if (settings.class_attribute.rfind(extraPrefix, 0) == 0) {
        const auto column = scene.extra_dimensions.find(settings.class_attribute.substr(extraPrefix.size()));
        if (column != scene.extra_dimensions.end())
            settings.class_values = &column->second;
    }

    // Voxel metrics can run without terrain, unlike classification; null tells the engine that no
    // usable DTM exists.
    const DTMGrid* dtm = scene.dtm.usable() ? &scene.dtm : nullptr;
    const QString csvPath = QDir(runFolder).filePath(QStringLiteral("voxel_metrics.csv"));
    VoxelAccumulatorMap voxels;
    // The CSV is written within the job, so a failed or cancelled write also keeps the layer below
    // from being added.
    geometry_background(&window, QStringLiteral("Voxel Metrics"), [&](const ToolProgress& progress) {
        voxels = compute_voxel_metrics(points, transform, settings, progress, dtm);
        write_voxel_metrics_csv(std::filesystem::path(csvPath.toStdString()), voxels, settings, true, progress);
    });

    if (node.show_final_product) {
        const QString name = QStringLiteral("Voxel Metrics");
        VectorLayerRecord layer = makeVoxelLayer(settings, name);
        // The boxes and their count must be taken before the layer is moved into the scene on the
        // next statement.
        const std::uint64_t cubes = fillVoxelLayerBoxes(layer, voxels, settings, scene.transform);
        addOrReplaceVoxelLayer(scene, std::move(layer), name, cubes);
    }
    window.appendLog(QStringLiteral("Voxel Metrics: %1 occupied cells. Full CSV: %2. 3D includes all qualifying "
                                    "occupied cells.")
                         .arg(voxels.size())
                         .arg(QDir::toNativeSeparators(csvPath)));
    return true;
}

// Returns false when the user backs out and throws when the input is unfit, so that only the
// second case produces a warning box.
bool runGuarded(TarvikMainWindow& window, WorkflowNode& node, bool interactive, const CheckedInputResolver& resolver)
{
    QtSceneModel& scene = *window.sceneModel;
    QStringList sources;
    for (const auto& path : scene.source_paths)
        sources.append(QString::fromStdString(path.string()));

    if (interactive) {
        QStringList extraNames;
        for (const auto& column : scene.extra_dimensions)
            extraNames.append(QString::fromStdString(column.first));
        // Without a resolver a null list is passed, which leaves the file checklist off the page.
        if (!tarvikConfigureGeometryVoxels(&window, node, resolver ? &sources : nullptr, extraNames))
            return false;
        // The resolver may change what is resident, so the point checks and the working copy have
        // to come after it.
        if (resolver && !resolver(sources))
            return false;
    }

    if (scene.points.empty())
        throw std::runtime_error("Load a point cloud first");
    // Outside a workflow the whole dataset must be resident: 1,000,000 loaded points of 5,000,000
    // are refused. Workflow runs skip this test.
    if (!window.workflowRunning && (scene.streaming || scene.points.size() != scene.point_total))
        throw std::runtime_error(kCompleteSourcesRequired);
    const std::vector<Point> points = elevationPointsCopy(scene);
    const PointCloudLoadTransform transform = scene.transform;
    const bool classification = node.type == WorkflowTaskType::Classification;
    if (classification && !scene.dtm.usable())
        throw std::runtime_error(
            "Run Ground Filtering and DTM first, or load a matching DTM and ground-classified cloud.");

    // Built once and handed on, because the path holds the current time and a second call would
    // name another folder.
    const QString runFolder = tarvikGeometryRunFolder(window, node);
    const int saveMode = tarvikGeometrySaveMode(node.node_settings);
    // The question comes after the input checks and before any engine work, so a No costs no
    // computing time and leaves the sources untouched.
    if (classification && saveMode == 2 &&
        !tarvikConfirmSourceOverwrite(
            window, QStringLiteral("Replace the selected source files with classified versions? An unchanged "
                                   ".classification.bak copy will be retained beside each original. Existing "
                                   "backups are never overwritten.")))
        return false;

    if (classification)
        runClassification(window, node, points, transform, runFolder, saveMode);
    else
        runVoxelMetrics(window, node, points, transform, runFolder);

    // Reached only when the run did not throw, so the views are refreshed from a completely
    // applied result.
    window.refreshLayerTree();
    window.refreshViews(4);
    window.setStatus(toolDisplayName(node) + QStringLiteral(" complete"), 100);
    return true;
}

} // namespace

// Sets up the dialog, hands the job to the modal task runner and turns the outcome into a normal
// return or an exception. Callers rely on this: code after the call may assume a finished,
// uncancelled job.
void tarvikRunGeometryBackground(QWidget* parent, const QString& title, const OffWindowWork& job,
                                 const ToolProgress& forward)
{
    QProgressDialog dialog(title, QStringLiteral("Cancel"), 0, 100, parent);
    dialog.setObjectName(QStringLiteral("geometryBackgroundProgress"));
    dialog.setWindowModality(Qt::ApplicationModal);
    // Qt would otherwise wait a few seconds before showing the dialog.
    dialog.setMinimumDuration(0);
    // With auto close and auto reset on, a report of 100 would hide the dialog while the job might
    // still be writing files.
    dialog.setAutoClose(false);
    dialog.setAutoReset(false);
    dialog.setMinimumWidth(480);

    ModalGeometryTask task;
    const ToolProgress progress = modalGeometryTaskProgress(task);
    // A forward that throws (a Catalog stop) asks for a cancel.
    const std::exception_ptr error = tarvikRunModalTask(dialog, task, 100, {}, forward, [&job, &progress] {
        if (!job)
            throw std::runtime_error("No geometry job was given");
        job(progress);
    });

    // The job's own error goes first, so a real failure is not hidden behind "Cancelled" when both
    // occurred.
    if (error)
        std::rethrow_exception(error);
    // A job can finish normally after Cancel was pressed; throwing here stops the caller from
    // applying that result.
    if (task.cancelled.load())
        throw std::runtime_error("Cancelled");
}

WorkflowNode tarvikGeometryVoxelNode(const QString& tool)
{
    WorkflowNode node;
    node.type = tool == QStringLiteral("Voxel Metrics") ? WorkflowTaskType::VoxelMetrics
                                                        : WorkflowTaskType::Classification;
    node.name = workflow_task_display_name(node.type);
    return node;
}

int tarvikGeometrySaveMode(const std::string& nodeSettings)
{
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(nodeSettings));
    // Text that does not parse gives a null document, so empty or broken settings end here with
    // mode 0.
    if (!document.isObject())
        return 0;
    const QJsonValue value = document.object().value(QStringLiteral("save_mode"));
    // A quoted "2" is not a number and gives 0, and so does a fraction such as 1.5, because toInt
    // falls back to 0 for it.
    return value.isDouble() ? value.toInt() : 0;
}

bool tarvikConfirmSourceOverwrite(TarvikMainWindow& window, const QString& text)
{
    // Must come before the message box, which would block a run that has nobody to answer it.
    if (window.unattended) {
        window.appendLog(QStringLiteral("Overwrite classification sources: not confirmed in an unattended run; the "
                                        "source files stay unchanged."));
        return false;
    }
    return QMessageBox::warning(&window, QStringLiteral("Overwrite classification sources"), text,
                                QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

QString tarvikGeometryRunFolder(const TarvikMainWindow& window, const WorkflowNode& node)
{
    // Trimming makes a folder of blanks count as unset.
    QString base = QString::fromStdString(node.output_directory).trimmed();
    if (base.isEmpty()) {
        const QString project = window.projectFolderPath.isEmpty() ? QDir::currentPath() : window.projectFolderPath;
        base = QDir(project).filePath(QStringLiteral("Products/") + toolDisplayName(node));
    }
    // Only the path is composed here and nothing is created. The milliseconds keep runs started
    // within the same second apart.
    return QDir(base).filePath(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss_zzz")));
}

bool tarvikRunGeometryVoxelTool(TarvikMainWindow& window, WorkflowNode& node, bool interactive,
                                const CheckedInputResolver& resolver)
{
    // This is the boundary for every failure below, a cancelled job included, which arrives as the
    // text "Cancelled". A false result therefore means either a refusal or a reported error.
    try {
        return runGuarded(window, node, interactive, resolver);
    } catch (const std::exception& e) {
        const QString message = QString::fromUtf8(e.what());
        window.appendLog(message);
        QMessageBox::warning(&window, QStringLiteral("ALS processing"), message, QMessageBox::Ok);
        return false;
    }
}

void tarvikInstallGeometryVoxelTools()
{
    tarvikRegisterToolBody(ToolKind::GeometryVoxel, [](ToolRunContext& run, bool interactive, bool) {
        // The node lives for this run only, so settings accepted on the page are not carried over
        // to the next start of the tool.
        WorkflowNode node = tarvikGeometryVoxelNode(run.tool);
        // The frame hands over the resolver only for runs on the checked inputs.
        return tarvikRunGeometryVoxelTool(run.window, node, interactive, run.resolveCheckedInputs);
    });
}

} // namespace tarvik
