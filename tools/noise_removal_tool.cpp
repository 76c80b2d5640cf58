/*
 * Flags points of the resident cloud by a 3D neighbour search and by vertical limits, then gives
 * the flagged ones a single class. A run takes its settings from the dialog or the workflow node,
 * converts the lengths to the sources' units, classifies, logs, refreshes the views and saves the
 * output before it reports success. The classifier gathers its verdicts in a separate flag array
 * and touches the points in its last loop, so an exception thrown from a progress report leaves
 * the classes as they were.
 */
#include "tools/noise_removal_tool.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cstddef>

#include "catalog/tile_kernels.h"
#include "pointcloud/length_units.h"
#include "runtime/number_text.h"
#include "scene/scene_model.h"
#include "tools/dialog_fields.h"
#include "tools/homogenize_tool.h"
#include "tools/run_frame.h"
#include "tools/run_progress.h"
#include "tools/tool_dialog.h"
#include "tools/tool_dialog_behaviour.h"
#include "tools/tool_output.h"
#include "window/main_window.h"
#include "workflow/parameter_lengths.h"
#include "workflow/workflow_node.h"

namespace tarvik {

namespace {

// The neighbour engine calls its check before the first point and every
// 65,536 points of each of its three passes; progress follows those calls.
constexpr std::size_t kEngineCheckEvery = 65536;
// Used with the interval above to estimate how many checks a search makes. If the engine's passes
// or interval change, only the percentages drift; the flags do not depend on them.
constexpr int kEnginePasses = 3;

// The parameter dialog; false on Cancel or a failed input check.
bool askNoiseSettings(ToolRunContext& run, NoiseFilterParams& params)
{
    // The widgets start from the values in `params` and are read back only after the dialog is
    // accepted, so a cancelled dialog leaves the caller's settings untouched.
    QDialog dialog(&run.window);
    const ToolFormFrame frame =
        toolFormFrame(dialog, QStringLiteral("NoiseRemovalDialog"), QStringLiteral("Noise Removal Parameters"));
    QVBoxLayout* layout = frame.layout;
    QWidget* content = frame.content;
    QFormLayout* form = frame.form;

    auto* note = toolWrappedLabel(
        QStringLiteral("Combine neighborhood-based noise detection with optional vertical thresholds. Thresholds use "
                       "the point cloud's current vertical domain: elevation for raw/unnormalized data, or height "
                       "above ground (HAG) after normalization. This is useful for negative artifacts and unusually "
                       "high returns such as birds."),
        content);
    form->addRow(note);
    auto* spatial = toolCheckBox(QStringLiteral("Classify isolated points using 3D neighborhood"), params.use_spatial,
                                 QStringLiteral("NoiseSpatial"), content);
    form->addRow(spatial);
    auto* radius =
        toolDecimalBox(0.05, 1000.0, params.radius, 2, QStringLiteral(" m"), QStringLiteral("NoiseRadius"), content);
    form->addRow(QStringLiteral("Search radius"), radius);
    auto* neighbours = toolIntegerBox(1, 1000, params.min_neighbors, QStringLiteral("NoiseMinNeighbors"), content);
    form->addRow(QStringLiteral("Minimum neighbors"), neighbours);
    auto* minimum = toolCheckBox(QStringLiteral("Classify points below a minimum vertical threshold"), params.use_min_z,
                                 QStringLiteral("NoiseMinimum"), content);
    form->addRow(minimum);
    auto* minValue = toolDecimalBox(-1'000'000.0, 1'000'000.0, params.min_z, 3, QStringLiteral(" m"),
                                    QStringLiteral("NoiseMinimumValue"), content);
    form->addRow(QStringLiteral("Minimum threshold"), minValue);
    auto* maximum = toolCheckBox(QStringLiteral("Classify points above a maximum vertical threshold"), params.use_max_z,
                                 QStringLiteral("NoiseMaximum"), content);
    form->addRow(maximum);
    auto* maxValue = toolDecimalBox(-1'000'000.0, 1'000'000.0, params.max_z, 3, QStringLiteral(" m"),
                                    QStringLiteral("NoiseMaximumValue"), content);
    form->addRow(QStringLiteral("Maximum threshold"), maxValue);
    auto* noiseClass = toolIntegerBox(1, 255, params.noise_class, QStringLiteral("NoiseClass"), content);
    form->addRow(QStringLiteral("Noise class"), noiseClass);
    addToolOutputRow(run.tool, form, [&run, content] { return buildToolOutputGroup(run, content); });
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    layout->addWidget(buttons);

    NoiseRemovalControls controls;
    controls.spatial = spatial;
    controls.spatialFields = {radius, neighbours};
    controls.minimum = minimum;
    controls.minValue = minValue;
    controls.maximum = maximum;
    controls.maxValue = maxValue;
    // The wiring has to be in place before the dialog is executed, and it needs the widgets
    // themselves, which is why they are gathered into one record here.
    wireNoiseRemovalDialog(&dialog, buttons, controls);

    prepareToolDialog(run, dialog, 640, 820);
    if (!execToolDialog(run, dialog))
        return false;
    params.use_spatial = spatial->isChecked();
    params.radius = radius->value();
    params.min_neighbors = neighbours->value();
    params.use_min_z = minimum->isChecked();
    params.min_z = minValue->value();
    params.use_max_z = maximum->isChecked();
    params.max_z = maxValue->value();
    params.noise_class = noiseClass->value();
    return true;
}

} // namespace

NoiseRemovalCounts tarvikClassifyNoise(std::vector<Point>& points, const NoiseFilterParams& params,
                                       const NoiseRemovalFrame& frame, const std::function<void(int)>& progress)
{
    NoiseRemovalCounts counts;
    const std::size_t n = points.size();
    // The floor keeps the division in the threshold loop defined: a scale of 0 or below becomes
    // 1e-15.
    const double scale = std::max(frame.scale, 1e-15);
    // One byte per point, in point order. With the spatial search off it stays all zero, so the
    // threshold loop can index it either way.
    std::vector<std::uint8_t> flags(n, 0);

    if (params.use_spatial && n > 0) {
        // The search runs in the local frame, so the radius given in source
        // units is scaled like the coordinates.
        NoiseFilterParams spatial;
        spatial.use_spatial = true;
        // With a scale of 0.01, a radius of 2 source units becomes 0.02 in the local frame.
        spatial.radius = params.radius * scale;
        spatial.min_neighbors = params.min_neighbors;
        // Vertical limits stay out of the engine call: they are in source units while these
        // coordinates are local, and the loop further down counts their hits separately.
        spatial.use_min_z = false;
        spatial.use_max_z = false;
        // Rounds the blocks up, because a partly filled block also starts with a check. For
        // 100,000 points that is 2 blocks per pass and 6 checks in total.
        const std::size_t total = kEnginePasses * ((n + kEngineCheckEvery - 1) / kEngineCheckEvery);
        std::size_t calls = 0;
        const std::function<void()> check = [&] {
            // The count is read before it is raised, so the first report is 5. With 6 expected
            // checks, the fourth has calls = 3 and reports 5 + 35 = 40. The cap at `total` holds
            // the value at 75 should the engine check more often than estimated.
            if (progress)
                progress(5 + static_cast<int>(70.0 * static_cast<double>(std::min(calls, total)) /
                                              static_cast<double>(std::max<std::size_t>(total, 1))));
            ++calls;
        };
        // Replaces the zeroed array, so the result must hold one entry per point in the same
        // order; both loops below index it up to n. A throw from the check leaves here before a
        // class has been written.
        flags = compute_noise_flags(points, spatial, check);
        // Counted before the thresholds add their own flags, so this number belongs to the
        // neighbour search alone.
        counts.isolated = static_cast<std::uint64_t>(std::count(flags.begin(), flags.end(), std::uint8_t{1}));
    }

    // Thresholds are given as elevations or heights in source units; resident
    // elevations carry the load shift, heights above ground do not.
    const double shiftZ = frame.heightsAboveGround ? 0.0 : frame.shiftZ;
    if (params.use_min_z || params.use_max_z) {
        for (std::size_t i = 0; i < n; ++i) {
            // A point without a valid height still holds its elevation, which
            // a height threshold says nothing about.
            if (frame.heightsAboveGround && frame.heightValidity && !point_visible(*frame.heightValidity, i))
                continue;
            // Undoes local = (source + shift) x scale. With scale 0.01 and shift -500, a source
            // elevation of 520 is held as 0.2; 0.2 / 0.01 + 500 gives 520 again. For heights the
            // shift is 0 and only the scale is undone.
            const double v = static_cast<double>(points[i].z) / scale - shiftZ;
            // The comparison is strict, so a point exactly on the limit is kept. Testing the flag
            // first means a point the search already found is not counted again as below.
            if (params.use_min_z && v < params.min_z && flags[i] == 0) {
                flags[i] = 1;
                ++counts.below;
            }
            // Sees the flag the minimum test may just have set. If the limits cross, say minimum
            // 50 and maximum 10, a point at 20 fails both but is counted only as below.
            if (params.use_max_z && v > params.max_z && flags[i] == 0) {
                flags[i] = 1;
                ++counts.above;
            }
        }
    }

    // Clamped before narrowing to a byte: 300 becomes 255, where a bare cast would wrap it to 44.
    const auto noiseClass = static_cast<std::uint8_t>(std::clamp(params.noise_class, 0, 255));
    for (std::size_t i = 0; i < n; ++i) {
        // `applied` counts flagged points, including those that already carried this class.
        if (flags[i] != 0) {
            points[i].classification = noiseClass;
            ++counts.applied;
        }
    }
    return counts;
}

// The limits are printed as metres, so callers must pass the settings as entered and not the copy
// converted to source units. A limit that is switched off leaves no text. The last `arg` call
// fills %6, %7 and %8 in a single pass, so inserted text is not searched for further markers.
QString tarvikNoiseRemovalLogLine(const NoiseRemovalCounts& counts, const NoiseFilterParams& params,
                                  bool heightsAboveGround)
{
    const QString minText = params.use_min_z
                                ? QStringLiteral(" | min=%1 m").arg(QString::fromStdString(format_number(params.min_z)))
                                : QString();
    const QString maxText = params.use_max_z
                                ? QStringLiteral(" | max=%1 m").arg(QString::fromStdString(format_number(params.max_z)))
                                : QString();
    return QStringLiteral("Noise Removal: classified %1 point(s) as class %2 | spatial=%3 | below-threshold "
                          "additions=%4 | above-threshold additions=%5 | vertical domain=%6%7%8")
        .arg(counts.applied)
        .arg(params.noise_class)
        .arg(counts.isolated)
        .arg(counts.below)
        .arg(counts.above)
        .arg(heightsAboveGround ? QStringLiteral("HAG") : QStringLiteral("elevation Z"), minText, maxText);
}

// Returns true only after the output step has succeeded. An empty scene, a cancelled dialog or an
// unsuccessful save gives false, and only the empty scene is reported through `failed` here.
bool tarvikRunNoiseRemovalBody(ToolRunContext& run, bool interactive, bool useCheckedInputs)
{
    TarvikMainWindow& window = run.window;
    QtSceneModel& scene = *window.sceneModel;
    const auto failed = [&window] {
        window.finishToolRun(QStringLiteral("Noise removal failed"), false);
        return false;
    };
    // Ends the run on an empty scene before a dialog opens. An interactive run on checked inputs
    // is let through and meets the same test after the dialog.
    if (!(interactive && useCheckedInputs) && scene.points.empty())
        return failed();

    NoiseFilterParams params;
    // A workflow's Noise Removal node runs with the settings it holds.
    const WorkflowNode* node = window.currentWorkflowNode;
    // Without such a node, a non-interactive run uses the default settings. An interactive run
    // starts its dialog from the defaults even when a node is current.
    if (!interactive && node && node->type == WorkflowTaskType::NoiseRemoval)
        params = node->noise;
    if (interactive && !askNoiseSettings(run, params))
        return false;
    if (scene.points.empty())
        return failed();

    // Either flag means the resident Z values are heights, which drops the shift from the
    // threshold arithmetic and brings the validity mask into use.
    const bool heights = scene.vertical_domain_hag || scene.heightAboveGroundCloud;
    // The frame borrows the scene for its validity mask and does not own it, so it must not
    // outlive the scene.
    const NoiseRemovalFrame frame{scene.scale, scene.shiftZ, heights, &scene};
    // The settings are metres; the engine takes the sources' own units.
    NoiseFilterParams inSourceUnits = params;
    noise_lengths_to_file(inSourceUnits, cloud_length_conversion(scene.source_paths, 1.0));
    // A stop raises an exception from the progress call, which skips the log line, the refresh and
    // the save.
    const NoiseRemovalCounts counts = tarvikClassifyNoise(
        scene.points, inSourceUnits, frame, [&run](int percent) { toolRunProgress(run, percent, "Classifying isolated noise"); });
    window.appendLog(tarvikNoiseRemovalLogLine(counts, params, heights));
    window.refreshViews(4);
    toolRunProgress(run, 100, "Noise removal complete");

    ToolRunContext* r = &run;
    // The classes in memory have already changed at this point; a false result ends the run
    // without restoring them.
    if (!saveToolOutput(toolOutputBinding(run, toolOutputFileFilter(run), [r] { return toolDefaultOutputPath(*r); })))
        return false;
    window.finishToolRun(QStringLiteral("Noise removal complete"), true);
    return true;
}

// Ties each tool kind to its body. The run frame finds these bodies through the registration, so
// this has to happen before either tool is started.
void tarvikRegisterPointCleaningToolBodies()
{
    tarvikRegisterToolBody(ToolKind::NoiseRemoval, [](ToolRunContext& run, bool interactive, bool useCheckedInputs) {
        return tarvikRunNoiseRemovalBody(run, interactive, useCheckedInputs);
    });
    tarvikRegisterToolBody(ToolKind::HomogenizeDensity,
                           [](ToolRunContext& run, bool interactive, bool useCheckedInputs) {
                               return tarvikRunHomogenizeBody(run, interactive, useCheckedInputs);
                           });
}

} // namespace tarvik
