/*
 * Runs the point-cloud metric engine once over the resident points and reports the resulting row.
 * An interactive run first shows a form that fills the parameters and the custom metric text;
 * other runs use the defaults. The lengths are then converted to the sources' units, one rectangle
 * is laid around the points in source coordinates, and engine, points and rectangle meet in a
 * single call. The first result row feeds the summary box, and the whole result goes to CSV when
 * saving is on. The parameters must be converted before the engine call, and a stop must be raised
 * before the rows are judged.
 */
#include "tools/cloud_metrics_tool.h"

#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "metrics/polygon_cloud_metrics.h"
#include "pointcloud/point.h"
#include "project/project_paths.h"
#include "scene/scene_model.h"
#include "tools/dialog_fields.h"
#include "tools/metrics_tool_form.h"
#include "pointcloud/length_units.h"
#include "tools/run_progress.h"
#include "workflow/parameter_lengths.h"
#include "tools/tool_dialog.h"
#include "tools/tool_output.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Seeds the form from `params`, then copies the answers back only after the dialog is accepted. On
// cancel it returns false with `params` and `metricText` untouched, so the caller can drop out
// without restoring anything.
bool showCloudMetricsDialog(ToolRunContext& run, CloudMetricsParams& params, QString& metricText)
{
    QDialog dialog(&run.window);
    const ToolFormFrame frame =
        toolFormFrame(dialog, QStringLiteral("CloudMetricsDialog"), QStringLiteral("Cloud Metrics Parameters"));
    QVBoxLayout* layout = frame.layout;
    QWidget* content = frame.content;
    QFormLayout* form = frame.form;

    MetricsFormStart start;
    start.heightAboveGround = params.height_mode == 1;
    start.canopyThreshold = params.canopy_threshold;
    start.canopyLow = -1000.0;
    start.canopyHigh = 10000.0;
    start.minimumHeight = params.minimum_height;
    start.maximumHeight = params.maximum_height;
    start.returnFilter = params.return_filter;
    start.minimumPoints = params.minimum_points;
    start.percentiles = params.percentiles;
    start.intensity = params.compute_intensity;
    start.returnMetrics = params.compute_return_metrics;
    start.classMetrics = params.compute_class_metrics;
    start.strata = params.compute_strata;
    start.exactPercentiles = params.exact_percentiles;
    start.customButtonText = QStringLiteral("Custom Metric Designer / Library...");
    start.metricContext = QStringLiteral("CloudMetrics");
    const MetricsFormControls controls = buildMetricsFormRows(form, content, start, params.metric_groups);
    controls.metricText->setPlainText(metricText);

    addToolOutputRow(run.tool, form, [&run, &dialog] { return buildToolOutputGroup(run, &dialog); });
    toolOkCancelButtons(dialog, layout);

    prepareToolDialog(run, dialog, 640, 820);
    if (!execToolDialog(run, dialog))
        return false;

    // The controls can still be read after the dialog has closed, because `dialog` is a local
    // object that owns its widgets until this function returns.
    const MetricsFormValues v = readMetricsForm(controls);
    params.height_mode = v.heightAboveGround ? 1 : 0;
    params.canopy_threshold = v.canopyThreshold;
    params.minimum_height = v.minimumHeight;
    params.maximum_height = v.maximumHeight;
    params.minimum_points = v.minimumPoints;
    params.return_filter = v.returnFilter;
    params.classes = v.classes;
    params.compute_intensity = v.intensity;
    params.compute_return_metrics = v.returnMetrics;
    params.compute_class_metrics = v.classMetrics;
    params.compute_strata = v.strata;
    params.compute_lai = v.leafArea;
    params.exact_percentiles = v.exactPercentiles;
    params.percentiles = v.percentiles;
    metricText = v.metricText;
    return true;
}

} // namespace

MetricPolygon tarvikEntireCloudArea(const std::vector<Point>& points, const PointCloudLoadTransform& transform)
{
    MetricPolygon area;
    area.id = 1;
    area.name = "Entire loaded cloud";
    // The extremes start reversed so that the first point replaces them all. The upper ones use
    // lowest() because min() of a float is the smallest positive normal value, which would beat
    // negative coordinates.
    float minX = std::numeric_limits<float>::max();
    float minY = std::numeric_limits<float>::max();
    float maxX = std::numeric_limits<float>::lowest();
    float maxY = std::numeric_limits<float>::lowest();
    for (const Point& p : points) {
        minX = std::min(minX, p.x);
        minY = std::min(minY, p.y);
        maxX = std::max(maxX, p.x);
        maxY = std::max(maxY, p.y);
    }
    // Without points the reversed starting values would survive and give an inverted, enormous
    // rectangle, so the box collapses to the local origin instead.
    if (points.empty())
        minX = minY = maxX = maxY = 0.0f;
    // The same expression the engine applies to each point, so the extreme
    // points land exactly on the ring.
    const double s = std::max(transform.scale, 1e-15);
    // Undoes the load transform in double precision: a local x of 10 with scale 0.5 and shift
    // -1000 gives 10 / 0.5 + 1000 = 1020. The floor on the scale keeps a zero scale from dividing
    // by zero.
    const double west = static_cast<double>(minX) / s - transform.shift_x;
    const double south = static_cast<double>(minY) / s - transform.shift_y;
    // The area test counts a point on the east or north edge as outside; one
    // representable step beyond the farthest points keeps every point inside.
    const double east = std::nextafter(static_cast<double>(maxX) / s - transform.shift_x,
                                       std::numeric_limits<double>::infinity());
    const double north = std::nextafter(static_cast<double>(maxY) / s - transform.shift_y,
                                        std::numeric_limits<double>::infinity());
    // Four corners, counter-clockwise from the south-west; the first corner is not repeated at the
    // end.
    area.rings.push_back({{west, south}, {east, south}, {east, north}, {west, north}});
    return area;
}

QString tarvikCloudMetricsSummary(const CloudMetricsRow& row)
{
    QString text = QStringLiteral("Points: %1\nMetrics: %2\n").arg(row.point_count).arg(row.metrics.size());
    int shown = 0;
    for (const auto& [name, value] : row.metrics) {
        // The counter rises before the test, so 18 metrics are printed and a 19th only adds the
        // dots. A row with exactly 18 metrics ends without them.
        if (++shown == 19) {
            text += QStringLiteral("...");
            break;
        }
        text += QString::fromStdString(name) + QStringLiteral(": ") + QString::number(value, 'f', 3) +
                QLatin1Char('\n');
    }
    return text;
}

bool tarvikRunCloudMetricsTool(ToolRunContext& run)
{
    TarvikMainWindow& window = run.window;
    QtSceneModel& scene = *window.sceneModel;
    // An interactive run with checked inputs may reach the dialog with an empty scene; the others
    // stop here. The same test after the dialog ends the run if there are still no points.
    if (!(run.interactive && run.useCheckedInputs) && scene.points.empty())
        return false;

    CloudMetricsParams params;
    QString metricText;
    if (run.interactive && !showCloudMetricsDialog(run, params, metricText))
        return false;
    if (scene.points.empty())
        return false;
    // The metrics run in the sources' own coordinates: the heights given in
    // metres follow the sources' units, and areas and densities are metres.
    cloud_metrics_lengths_to_file(params, cloud_length_conversion(scene.source_paths, 1.0));

    // The rectangle is in source coordinates while the points stay local, so the scene transform
    // has to go to the engine together with both.
    const std::vector<MetricPolygon> areas{tarvikEntireCloudArea(scene.points, scene.transform)};
    const std::vector<MetricDefinition> definitions = tarvikMetricDefinitions(metricText);
    const bool residentHag = scene.vertical_domain_hag;
    // Elevations are matched to points by index, so they are passed only when there is exactly one
    // per point and the scene holds heights above ground. Otherwise the engine gets a null
    // pointer.
    const std::vector<float>* elevations =
        residentHag && scene.pointElevations.size() == scene.points.size() ? &scene.pointElevations : nullptr;
    // The visibility mask goes along only if heights above ground are both requested and resident,
    // and the mask has content; in other cases null is passed.
    const std::vector<std::uint64_t>* hagMask =
        params.height_mode == 1 && residentHag && !scene.visibility_mask.empty() ? &scene.visibility_mask : nullptr;

    // The engine reports from inside its parallel region, where an exception
    // must not pass; a stop is answered with false there and raised after.
    const auto progress = [&run](int percent, const std::string& message) {
        try {
            toolRunProgress(run, percent, message);
            return true;
        } catch (const ProcessingCancelled&) {
            return false;
        }
    };
    CloudMetricsResult result;
    run_polygon_cloud_metrics(result, scene.points, areas, scene.dtm.usable() ? &scene.dtm : nullptr, params,
                              definitions, progress, elevations, residentHag, &scene.transform, hagMask, true);
    // Comes before the test for rows, because a stopped run that left no rows would otherwise be
    // shown to the user as failed metrics.
    run.stopCheck();

    // The engine's first message, if there is one, explains the failure; the fixed text stands in
    // when it gave none.
    if (result.rows.empty()) {
        window.finishToolRun(QStringLiteral("Cloud metrics failed"), false);
        QMessageBox::warning(&window, run.tool,
                             result.messages.empty() ? QStringLiteral("No metrics were produced.")
                                                     : QString::fromStdString(result.messages.front()));
        return false;
    }

    if (run.interactive)
        QMessageBox::information(&window, run.tool, tarvikCloudMetricsSummary(result.rows.front()));

    if (run.saveOutput) {
        const QString path = toolPreparedOutputPath(run);
        std::string error;
        // A failed main CSV ends the run as failed, while the light profiles further down only add
        // a warning to the log and leave the run successful.
        if (!write_cloud_metrics_csv(result, tarvikFsPath(path), error)) {
            window.finishToolRun(QStringLiteral("Cloud metrics save failed"), false);
            QMessageBox::warning(&window, run.tool, QString::fromStdString(error));
            return false;
        }
        window.appendLog(QStringLiteral("Saved output: ") + QDir::toNativeSeparators(path));
        if (params.compute_lai) {
            const QFileInfo info(path);
            // completeBaseName drops just the last extension, so "plots.v2.csv" leads to
            // "plots.v2_light_profiles.csv" in the same folder.
            const QString profiles = info.dir().filePath(info.completeBaseName() + QStringLiteral("_light_profiles.csv"));
            std::string profileError;
            if (write_cloud_metrics_light_profile_csv(result, tarvikFsPath(profiles), profileError))
                window.appendLog(QStringLiteral("Saved light profiles: ") + QDir::toNativeSeparators(profiles));
            else
                window.appendLog(QStringLiteral("Cloud Metrics light-profile warning: ") +
                                 QString::fromStdString(profileError));
        }
    }

    window.finishToolRun(QStringLiteral("Cloud metrics complete"), true);
    window.setStatus(QStringLiteral("Cloud metrics complete"), 100);
    return true;
}

} // namespace tarvik
