/*
 * Turns the scene's DTM into contour segments, shows them as one vector layer and saves them on
 * request. A run secures a DTM, takes settings from the dialog or the current workflow node,
 * checks the grid and the estimated level count, then extracts, optionally smooths and publishes
 * the segments. Interval and base stay in source elevation units until the extraction call
 * converts them to the grid's local frame. The layer enters the scene before the save step, since
 * the saved path is written into it afterwards. An extraction error ends the run; a smoothing
 * error is just logged.
 */
#include "flow_run/contours_tool.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "gui/contours_settings_dialog.h"
#include "pointcloud/length_units.h"
#include "runtime/cancelled.h"
#include "runtime/crash_report.h"
#include "scene/scene_model.h"
#include "scene/scene_units.h"
#include "terrain/cancel_context.h"
#include "terrain/dtm_grid.h"
#include "tools/dialog_fields.h"
#include "flow_run/dtm_analysis_tool.h"
#include "tools/run_progress.h"
#include "tools/tool_dialog.h"
#include "tools/tool_dialog_behaviour.h"
#include "tools/tool_output.h"
#include "window/main_window.h"
#include "workflow/workflow_node.h"

namespace tarvik {

namespace {

// Limit on the estimated level count, tested before extraction starts. A DTM from 0 to 2000 at
// interval 0.1 and base 0 gives 2000 / 0.1 + 1 = 20001 levels and is refused; exactly 20000 still
// passes.
constexpr double kMaximumContourLevels = 20000.0;
// Counted in extracted segments: 25000 are still smoothed, from 25001 on the raw segments are kept
// and the log says so.
constexpr std::size_t kSmoothingSegmentLimit = 25000;

// The defaults serve an unattended run without a workflow node, and stand in for a node's unusable
// values. Interval and base are source elevations, not the shifted and scaled heights of the grid.
struct ContourSettings {
    double interval = 5.0;
    double base = 0.0;
    bool smooth = false;
    int iterations = 1;
};

// Records the stage for crash reports and logs it.
void stage(TarvikMainWindow& window, const char* name, const QString& line)
{
    set_crash_stage(name);
    window.appendLog(line);
}

// The z unit the interval and base are typed in: that of the DTM the run
// contours, a GeoTIFF chosen on the input page (its CRS's vertical unit, else
// its linear unit) or the scene's own DTM (its clouds' unit, or that of the
// GeoTIFF it was opened from).
QString contourZUnit(const ToolRunContext& run)
{
    if (!(run.inputPageAdded && run.dtmSource == 1 && !run.dtmPath.isEmpty()))
        return tarvikSceneElevationUnit(*run.window.sceneModel);
    const CoordinateUnits units =
        raster_length_conversion(std::filesystem::path(run.dtmPath.toStdString()), LengthUnits::Metres).file;
    return QString::fromStdString(length_unit_label(units.vertical_m, units.vertical_name));
}

// Keeps the interval's and base's suffixes on the unit of the DTM the input
// page names, as the user changes its source or file.
void followDtmInputUnit(ToolRunContext& run, QDialog& dialog, QDoubleSpinBox* interval, QDoubleSpinBox* base)
{
    // Reads the choice from run, not from the widgets, so the input page must have stored it by
    // then. Qt calls the slots of one signal in the order they were connected, so the place of
    // this hookup after prepareToolDialog matters.
    const auto update = [&run, interval, base] {
        const QString suffix = QLatin1Char(' ') + contourZUnit(run);
        interval->setSuffix(suffix);
        base->setSuffix(suffix);
    };
    // findChild returns null when the dialog has no such widget; the suffix then stays as the call
    // below sets it. With interval as context, the connection ends when that box is destroyed.
    if (auto* source = dialog.findChild<QComboBox*>(QStringLiteral("ToolInputDtmSource")))
        QObject::connect(source, &QComboBox::currentIndexChanged, interval, update);
    if (auto* path = dialog.findChild<QLineEdit*>(QStringLiteral("ToolInputDtmPath")))
        QObject::connect(path, &QLineEdit::textChanged, interval, update);
    update();
}

// Fills s from the widgets after OK and leaves it untouched on cancel. The incoming values of s
// are not read, so the starting values shown come from the dialog helpers.
bool contourDialog(ToolRunContext& run, ContourSettings& s)
{
    QDialog dialog(&run.window);
    const ToolFormFrame frame =
        toolFormFrame(dialog, QStringLiteral("ContoursDialog"), QStringLiteral("Contour Parameters"));
    QVBoxLayout* layout = frame.layout;
    QWidget* content = frame.content;
    QFormLayout* form = frame.form;
    auto* interval = new QDoubleSpinBox(content);
    interval->setObjectName(QStringLiteral("ContoursInterval"));
    auto* base = new QDoubleSpinBox(content);
    base->setObjectName(QStringLiteral("ContoursBase"));
    auto* smooth = new QCheckBox(QStringLiteral("Smooth contour lines"), content);
    smooth->setObjectName(QStringLiteral("ContoursSmooth"));
    auto* iterations = new QSpinBox(content);
    iterations->setObjectName(QStringLiteral("ContoursIterations"));
    // The levels are elevations of the DTM, in its z unit.
    tarvikAddContourParamRows(form, interval, base, smooth, iterations, contourZUnit(run));
    addToolOutputRow(run.tool, form, [&run, &dialog] { return buildToolOutputGroup(run, &dialog); });
    toolOkCancelButtons(dialog, layout);
    prepareToolDialog(run, dialog, 640, 820);
    followDtmInputUnit(run, dialog, interval, base);
    if (!execToolDialog(run, dialog))
        return false;
    s.interval = interval->value();
    s.base = base->value();
    s.smooth = smooth->isChecked();
    s.iterations = iterations->value();
    return true;
}

// Ends the run with a warning; always false.
bool fail(TarvikMainWindow& window, const QString& status, const QString& logLine, const QString& message)
{
    window.finishToolRun(status, false);
    if (!logLine.isEmpty())
        window.appendLog(logLine);
    QMessageBox::warning(&window, QStringLiteral("Contours"), message);
    return false;
}

// The engine's cancel and progress channel for this GUI-thread run: reports
// show in the status bar (the window stays responsive) and the Stop action
// makes the engine give up at its next check.
CancelContext contourCancelContext(ToolRunContext& run)
{
    // Both callbacks hold plain pointers into the window, which must outlive the context. The
    // engine polls the flag, and processing events at each progress report is what lets a click on
    // Stop be handled while the engine occupies the GUI thread.
    CancelContext context;
    const std::atomic<bool>* flag = &run.window.stopRequested;
    context.cancelled = [flag] { return flag->load(); };
    TarvikMainWindow* window = &run.window;
    context.progress_callback = [window](int percent, const std::string& message) {
        window->reportToolProgress(QStringLiteral("Contours"), QString::fromStdString(message), percent);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    };
    return context;
}

} // namespace

ContourCellScan tarvikScanContourCells(const DTMGrid& dtm)
{
    ContourCellScan scan;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    const std::size_t n = std::min(dtm.values.size(), dtm.valid.size());
    for (std::size_t i = 0; i < n; ++i) {
        const float v = dtm.values[i];
        // An infinity marked valid is skipped too, as it would make the range, and with it the
        // level count, infinite.
        if (dtm.valid[i] == 0 || !std::isfinite(v))
            continue;
        ++scan.count;
        lo = std::min(lo, static_cast<double>(v));
        hi = std::max(hi, static_cast<double>(v));
    }
    // With no counted cell these remain +infinity and -infinity, not zero, so test count before
    // using them.
    scan.minimum = lo;
    scan.maximum = hi;
    return scan;
}

double tarvikContourLevelEstimate(double minimum, double maximum, double interval, double base)
{
    // First level at or above the minimum. For 101.3 to 118.7 with interval 5 and base 0 it is
    // ceil(20.26) x 5 = 105, then floor(13.7 / 5) + 1 = 3 levels: 105, 110 and 115. For 101 to 104
    // the first level is again 105 and floor(-0.2) + 1 = 0, so none falls inside. An interval of 0
    // gives NaN, which the caller refuses.
    const double first = base + std::ceil((minimum - base) / interval) * interval;
    return std::floor((maximum - first) / interval) + 1.0;
}

// Segments are not joined into polylines, so a contour of 40 segments becomes 40 features. The
// path is left empty, which is how the run later recognises the layer as not yet tied to a file.
VectorLayerRecord tarvikMakeContourLayer(const std::vector<ContourSegment>& segments, bool visible)
{
    VectorLayerRecord layer;
    layer.name = QStringLiteral("Contours");
    layer.visible = visible;
    layer.drape = true;
    layer.terrainOffset = 0.08;
    layer.fill = false;
    layer.lineWidth = 1.2;
    layer.features.reserve(segments.size());
    for (const ContourSegment& s : segments) {
        QtVectorFeature feature;
        feature.vertices = {QPointF(s.x0, s.y0), QPointF(s.x1, s.y1)};
        layer.features.push_back(std::move(feature));
    }
    return layer;
}

// Returns true once the layer is built and the save step has passed, false on cancel, refused
// input or failure. A stop request leaves as ProcessingCancelled instead, so the caller has to
// handle that exception as well as the result.
bool tarvikRunContoursTool(ToolRunContext& run)
{
    if (!tarvikEnsureAnalysisDtm(run))
        return false;
    TarvikMainWindow& window = run.window;
    QtSceneModel& scene = *window.sceneModel;
    // The folder the session log is written to (the project's own Logs, or
    // the per-user one when the project's is not a folder of its own).
    const std::filesystem::path logs = std::filesystem::path(
        (window.appLogPath.isEmpty() ? QDir(window.projectFolder()).filePath(QStringLiteral("Logs"))
                                     : QFileInfo(window.appLogPath).absolutePath())
            .toStdString());
    set_crash_context(logs, "Contours", "entered tool");
    window.appendLog(QStringLiteral("Contours: entered tool"));
    ContourSettings settings;
    const WorkflowNode* node = run.interactive ? nullptr : window.currentWorkflowNode;

    if (run.interactive) {
        stage(window, "building parameter dialog", QStringLiteral("Contours: building parameter dialog"));
        if (!contourDialog(run, settings)) {
            stage(window, "parameter dialog canceled", QStringLiteral("Contours: canceled by user"));
            return false;
        }
    } else if (node) {
        // A zero, negative or NaN resolution keeps the default interval of 5. A base of 0 or below
        // is a valid elevation, so threshold just has to be finite.
        if (std::isfinite(node->resolution) && node->resolution > 0.0)
            settings.interval = node->resolution;
        if (std::isfinite(node->threshold))
            settings.base = node->threshold;
        // The node's own count is not used here: a standalone run smooths once.
        settings.smooth = node->method > 0;
    }

    const DTMGrid& dtm = scene.dtm;
    stage(window, "validating DTM",
          QStringLiteral("Contours: validating DTM | cols=%1 rows=%2 z=%3 valid=%4 res=%5 interval=%6 base=%7")
              .arg(dtm.cols)
              .arg(dtm.rows)
              .arg(dtm.values.size())
              .arg(dtm.valid.size())
              .arg(QString::number(dtm.cell_size, 'g', 12), QString::number(settings.interval, 'g', 12),
                   QString::number(settings.base, 'g', 12)));
    // Needed although a DTM was ensured above: with checked inputs that step returns true even
    // when the grid is not usable.
    if (!isUsableDtm(dtm))
        return fail(window, QStringLiteral("Contours failed: invalid DTM"),
                    QStringLiteral("Contours: invalid DTM rejected safely"),
                    QStringLiteral("The current terrain surface is not a valid numeric DTM grid. Create or import a "
                                   "DTM first, then run Contours again."));

    const ContourCellScan scan = tarvikScanContourCells(dtm);
    if (scan.count < 4 || !std::isfinite(scan.minimum) || !std::isfinite(scan.maximum))
        return fail(window, QStringLiteral("Contours failed: no valid terrain cells"),
                    QStringLiteral("Contours: DTM has too few finite valid cells"),
                    QStringLiteral("The DTM does not contain enough valid elevation cells for contour extraction."));
    // The DTM holds local elevations, (source + shift) x scale; the interval
    // and base are typed as source elevations, so levels land on round
    // source values whatever the shift and scale of the load.
    const double scale = std::max(scene.scale, 1e-15);
    // Undoes the load transform. With shiftZ -100 and scale 2 a source height of 105 is stored as
    // (105 - 100) x 2 = 10, and 10 / 2 + 100 gives 105 again. The lower bound on scale keeps a
    // zero from becoming the divisor.
    const double sourceMinimum = scan.minimum / scale - scene.shiftZ;
    const double sourceMaximum = scan.maximum / scale - scene.shiftZ;
    const double levels = tarvikContourLevelEstimate(sourceMinimum, sourceMaximum, settings.interval, settings.base);
    window.appendLog(QStringLiteral("Contours: valid cells=%1 elevation range=[%2,%3] estimated levels=%4")
                         .arg(scan.count)
                         .arg(QString::number(sourceMinimum, 'f', 3), QString::number(sourceMaximum, 'f', 3),
                              QString::number(levels, 'f', 0)));
    // Tested before extraction, because the work grows with the number of levels. isfinite is
    // needed for NaN, as both comparisons would be false and let it through.
    if (!std::isfinite(levels) || levels <= 0.0 || levels > kMaximumContourLevels)
        return fail(window, QStringLiteral("Contours failed: unsafe interval"), QString(),
                    QStringLiteral("The selected contour interval would create too many levels. Increase the "
                                   "interval."));

    stage(window, "extracting marching-squares segments",
          QStringLiteral("Contours: starting stable v12.6.10 marching-squares extraction"));
    window.reportToolProgress(QStringLiteral("Contours"), QStringLiteral("Extracting contours"), 30);
    const CancelContext context = contourCancelContext(run);
    std::vector<ContourSegment> segments;
    try {
        const CancelContextScope scope(context);
        // The interval takes the scale alone, as a shift cancels out of a difference, while the
        // base is a height and takes both. With shiftZ -100, scale 2, interval 5 and base 0 the
        // local interval is 10 and the local base -200; 21 intervals up is 10, the source height
        // 105.
        segments = extract_contour_segments(dtm, static_cast<float>(settings.interval * scale),
                                            static_cast<float>((settings.base + scene.shiftZ) * scale));
    } catch (const ProcessingCancelled&) {
        // Both cancel types must be caught ahead of the general handlers, or a Stop would be shown
        // as a failed extraction. They leave here as one type, ProcessingCancelled.
        throw;
    } catch (const forestseg::Cancelled&) {
        throw ProcessingCancelled{};
    } catch (const std::exception& e) {
        set_crash_stage("contour extraction exception");
        const QString what = QString::fromUtf8(e.what());
        return fail(window, QStringLiteral("Contours failed"), QStringLiteral("Contours extraction error: ") + what,
                    QStringLiteral("Contour extraction failed safely.\n\n%1").arg(what));
    } catch (...) {
        set_crash_stage("unknown contour extraction exception");
        return fail(window, QStringLiteral("Contours failed"),
                    QStringLiteral("Contours extraction failed with unknown exception"),
                    QStringLiteral("Contour extraction failed safely with an unknown error."));
    }
    stage(window, "segments extracted", QStringLiteral("Contours: extracted %1 segments").arg(segments.size()));

    if (settings.smooth && !segments.empty()) {
        if (segments.size() > kSmoothingSegmentLimit) {
            window.appendLog(
                QStringLiteral("Contours: smoothing skipped for %1 segments to avoid excessive CPU/memory use")
                    .arg(segments.size()));
        } else {
            stage(window, "post-processing contour geometry", QStringLiteral("Contours: smoothing contour geometry"));
            ContourParams params;
            params.smooth = true;
            params.smoothing_iterations = settings.iterations;
            try {
                const CancelContextScope scope(context);
                // The segments are replaced once the call has returned, so after an error the run
                // goes on with the unsmoothed lines. The last argument follows the grid: a cell
                // size of 2 gives 1.
                segments = build_contour_lines(segments, params, dtm.cell_size * 0.5f);
            } catch (const ProcessingCancelled&) {
                throw;
            } catch (const forestseg::Cancelled&) {
                throw ProcessingCancelled{};
            } catch (const std::exception& e) {
                window.appendLog(QStringLiteral("Contours smoothing failed and was skipped: ") +
                                 QString::fromUtf8(e.what()));
            } catch (...) {
                window.appendLog(QStringLiteral("Contours smoothing failed and was skipped"));
            }
        }
    }

    stage(window, "building contour vector layer", QStringLiteral("Contours: building vector layer"));
    window.reportToolProgress(QStringLiteral("Contours"), QStringLiteral("Building contour vector layer"), 80);
    // A node with its final product switched off still adds the layer, but hidden, and the views
    // are then not refreshed.
    const bool shown = !(node && !node->show_final_product);
    // Removes earlier results by name, so a rerun replaces the layer and the path lookup after
    // saving finds the new one.
    std::erase_if(scene.vectors, [](const VectorLayerRecord& l) { return l.name == QStringLiteral("Contours"); });
    scene.vectors.push_back(tarvikMakeContourLayer(segments, shown));
    stage(window, "refreshing layers and views", QStringLiteral("Contours: refreshing layers/views"));
    window.refreshLayerTree();
    if (shown)
        window.refreshViews(0);

    ToolRunContext* r = &run;
    if (!saveToolOutput(toolOutputBinding(run, toolOutputFileFilter(run), [r] { return toolDefaultOutputPath(*r); })))
        return false;
    // The layer is the file just written: a project saved now lists it and
    // brings it back on reopening.
    if (run.saveOutput && !run.outputPath.isEmpty() && QFileInfo::exists(run.outputPath))
        for (VectorLayerRecord& layer : scene.vectors)
            if (layer.name == QStringLiteral("Contours") && layer.path.isEmpty())
                layer.path = run.outputPath;
    window.finishToolRun(QStringLiteral("Contours complete"), true);
    window.appendLog(QStringLiteral("Contours complete: %1 segments").arg(segments.size()));
    // Resets the stage, so that a crash after this run is not reported as one in contouring.
    set_crash_stage("idle");
    return true;
}

} // namespace tarvik
