/*
 * Measures each labelled tree in the loaded cloud and delivers the results as a tree list in the
 * scene, two tables on disk and an optional layer of crown surfaces. The run first secures one
 * tree label per point, from the scene, from the points' own IDs or by running tree detection,
 * then takes the settings from the dialog or the defaults. Lengths are converted to the cloud's
 * units just before the analysis, so the dialog's record stays in metres. The scene model is the
 * shared state: labels are read from it, and the measured trees are put back before saving and
 * reporting use them.
 */
#include "tools/tree_metrics_tool.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "canopy/tree_analysis.h"
#include "project/project_paths.h"
#include "scene/scene_model.h"
#include "tools/alpha_shape_layer.h"
#include "tools/boundary_tool.h"
#include "tools/dialog_fields.h"
#include "tools/off_window_calls.h"
#include "tools/run_frame.h"
#include "tools/run_progress.h"
#include "tools/tool_dialog.h"
#include "tools/tool_dialog_behaviour.h"
#include "tools/tool_output.h"
#include "window/main_window.h"
#include "pointcloud/length_units.h"
#include "workflow/parameter_lengths.h"

namespace tarvik {

namespace {

// Passed to tarvikRunPrerequisiteTool to select the tool to run, so it must match that tool's name
// exactly and is not free display text.
const QString kDetectionTool = QStringLiteral("Individual Tree Detection & Extraction");
const QString kWaitingStatus = QStringLiteral("Tree metrics waiting for tree detection");

void tellLabelsMissing(TarvikMainWindow& window)
{
    QMessageBox::information(&window, QStringLiteral("Individual Tree Metrics"),
                             QStringLiteral("Individual Tree Metrics requires tree labels. Run Individual Tree "
                                            "Detection & Extraction first."));
}

// The path goes through fromLocalFile because a plain string would be parsed as a URL, where a
// Windows drive letter such as C: would be taken for the scheme.
void openWithDesktop(const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }

// The summary box of an interactive run; with saved tables it offers to open
// the compact list or its folder.
void showResultBox(ToolRunContext& run, std::size_t trees, const QString& compactPath, const QString& fullPath)
{
    QMessageBox box(QMessageBox::Information, run.tool, QStringLiteral("Computed metrics for %1 trees.").arg(trees),
                    QMessageBox::Ok, &run.window);
    // Both stay null when no output was saved, which is why the click handling tests each pointer
    // before comparing it with the clicked button.
    QPushButton* openFolder = nullptr;
    QPushButton* openFile = nullptr;
    if (run.saveOutput) {
        box.setInformativeText(QStringLiteral("Saved two tables:\n• %1 - the compact tree list\n• %2 - the full "
                                              "per-tree metrics")
                                   .arg(QFileInfo(compactPath).fileName(), QFileInfo(fullPath).fileName()));
        openFolder = box.addButton(QStringLiteral("Open folder"), QMessageBox::ActionRole);
        openFile = box.addButton(QStringLiteral("Open file"), QMessageBox::ActionRole);
    } else {
        box.setInformativeText(QStringLiteral("Tick \"Save output after processing\" to write the compact tree list "
                                              "and, next to it, the full per-tree metrics table."));
    }
    // Any button closes the box, the two action buttons included, so the choice is examined only
    // after exec returns. Both actions use the compact list's path; the full table is written to
    // the same folder, so one folder button serves both.
    box.exec();
    const QAbstractButton* clicked = box.clickedButton();
    if (openFolder && clicked == openFolder)
        openWithDesktop(QFileInfo(compactPath).absolutePath());
    else if (openFile && clicked == openFile)
        openWithDesktop(QFileInfo(compactPath).absoluteFilePath());
}

} // namespace

// Takes the parameters by value and returns the converted copy, leaving the caller's record in
// metres. Converting an already converted record would apply the factor twice, so call it once per
// analysis.
TreeAnalysisParams treeAnalysisInResidentFrame(TreeAnalysisParams params, double scale,
                                               const std::vector<std::filesystem::path>& sources)
{
    tree_analysis_lengths_to_file(params, cloud_length_conversion(sources, scale));
    return params;
}

// Compares sizes only: it shows that labels and points can be indexed together, not that any label
// is non-zero. A scene with neither points nor labels passes as well.
bool sceneHasTreeLabels(const QtSceneModel& scene) { return scene.pointTreeIds.size() == scene.points.size(); }

// Rebuilds the label array from the tree ID stored in each point, with 0 meaning no tree. If every
// ID is 0 the scene is left untouched and the result is 0. Otherwise the result is the length of
// the array, not the number of trees: IDs 0, 3, 3, 0, 7 return 5.
std::size_t recoverTreeLabelsFromPoints(QtSceneModel& scene)
{
    std::vector<std::uint32_t> labels(scene.points.size(), 0);
    bool any = false;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        labels[i] = scene.points[i].tree_id;
        any = any || labels[i] != 0;
    }
    if (!any)
        return 0;
    // The vector is moved, so the size has to be read from the scene's member and no longer from
    // the local one.
    scene.pointTreeIds = std::move(labels);
    return scene.pointTreeIds.size();
}

// Puts the full table beside the compact list. Only the last extension is dropped, so
// out/plot.a.csv becomes out/plot.a_full.csv, and the result ends in .csv whatever extension the
// compact list has.
QString treeMetricsFullTablePath(const QString& compactListPath)
{
    const QFileInfo info(compactListPath);
    return info.path() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral("_full.csv");
}

bool showTreeMetricsDialog(ToolRunContext& run, TreeMetricsChoices& choices)
{
    // An alias into the caller's choices, not a copy. The controls are filled from it, and it is
    // written only after the dialog is accepted, so a cancel leaves the choices as they were.
    TreeAnalysisParams& p = choices.params;
    QDialog dialog(&run.window);
    const ToolFormFrame frame = toolFormFrame(dialog, QStringLiteral("TreeMetricsDialog"),
                                              QStringLiteral("Individual Tree Metrics Parameters"));
    // Settings go into the form and have the content widget as parent, while the OK and Cancel
    // buttons are added to the outer layout, apart from the form rows.
    QVBoxLayout* layout = frame.layout;
    QWidget* content = frame.content;
    QFormLayout* form = frame.form;

    // Collects the controls whose state depends on one another, so that one update function can
    // handle them together. The other settings stay in local variables and are only read back.
    TreeMetricsVolumeControls volume;
    // A stored mode outside the list is brought to its nearest end, so 5 opens as 2. The volume
    // and surface boxes below start from the limited or the stored value with the same outcome for
    // modes 0 to 2.
    const int mode = std::clamp(p.mode, 0, 2);
    volume.mode = new QComboBox(content);
    volume.mode->setObjectName(QStringLiteral("TreeMetricsPreset"));
    fillToolChoiceCombo(volume.mode, ToolChoiceList::TreeMetricsMode);
    volume.mode->setCurrentIndex(mode);
    form->addRow(QStringLiteral("Preset"), volume.mode);
    auto* heights = toolCheckBox(QStringLiteral("Height distribution metrics"), p.compute_height_distribution,
                                 QStringLiteral("TreeMetricsHeightDistribution"), content);
    form->addRow(heights);
    auto* geometry = toolCheckBox(QStringLiteral("Robust crown geometry"), p.compute_crown_geometry,
                                  QStringLiteral("TreeMetricsCrownGeometry"), content);
    form->addRow(geometry);
    auto* morphology = toolCheckBox(QStringLiteral("Crown morphology and ratios"), p.compute_crown_morphology,
                                    QStringLiteral("TreeMetricsCrownMorphology"), content);
    form->addRow(morphology);
    auto* condition = toolCheckBox(QStringLiteral("Structural condition metrics"), p.compute_structural_condition,
                                   QStringLiteral("TreeMetricsStructuralCondition"), content);
    form->addRow(condition);
    // The position in this list is the stored method code: 0 radial expansion, 1 profile
    // inflection, 2 height percentile. Reordering or inserting entries would change the meaning of
    // existing settings.
    auto* baseMethod =
        toolComboBox({QStringLiteral("Radial expansion"), QStringLiteral("Vertical profile inflection (recommended)"),
                      QStringLiteral("Height percentile")},
                     p.crown_base_method, QStringLiteral("TreeMetricsCrownBaseMethod"), content);
    form->addRow(QStringLiteral("Crown-base-height method"), baseMethod);
    // Here too the index is the stored code, so the three entries must keep their order.
    auto* geometryMethod =
        toolComboBox({QStringLiteral("Robust radial percentile (recommended)"),
                      QStringLiteral("Principal-axis percentiles"), QStringLiteral("Filtered convex hull")},
                     p.crown_geometry_method, QStringLiteral("TreeMetricsCrownGeometryMethod"), content);
    form->addRow(QStringLiteral("Crown geometry method"), geometryMethod);
    auto* bins = toolIntegerBox(8, 256, p.vertical_bins, QStringLiteral("TreeMetricsVerticalBins"), content);
    form->addRow(QStringLiteral("Vertical bins"), bins);
    auto* minPoints = toolIntegerBox(1, 100000, p.min_points, QStringLiteral("TreeMetricsMinimumPoints"), content);
    form->addRow(QStringLiteral("Minimum points/tree"), minPoints);
    auto* stemFraction = toolDecimalBox(0.0, 10000.0, p.stem_search_fraction, 3, {},
                                        QStringLiteral("TreeMetricsStemSearchFraction"), content);
    form->addRow(QStringLiteral("Stem search fraction"), stemFraction);
    auto* stemHeight = toolDecimalBox(0.0, 10000.0, p.minimum_stem_height, 3, {},
                                      QStringLiteral("TreeMetricsMinimumStemHeight"), content);
    form->addRow(QStringLiteral("Minimum stem height"), stemHeight);
    auto* expansion = toolDecimalBox(0.0, 10000.0, p.crown_expansion_factor, 3, {},
                                     QStringLiteral("TreeMetricsCrownExpansion"), content);
    form->addRow(QStringLiteral("Crown expansion factor"), expansion);
    // This percentile and the crown envelope below are entered as fractions, so 0.05 stands for
    // the 5th percentile. The crown opacity further down is entered as a percentage instead.
    auto* cbhPercentile = toolDecimalBox(0.02, 0.45, p.crown_base_height_percentile, 3, {},
                                         QStringLiteral("TreeMetricsCbhPercentile"), content);
    form->addRow(QStringLiteral("CBH height percentile"), cbhPercentile);
    auto* envelope = toolDecimalBox(0.7, 0.995, p.crown_radius_percentile, 3, {},
                                    QStringLiteral("TreeMetricsCrownEnvelope"), content);
    form->addRow(QStringLiteral("Crown envelope percentile"), envelope);
    auto* fence = toolDecimalBox(1.0, 12.0, p.crown_outlier_mad_multiplier, 2, {},
                                 QStringLiteral("TreeMetricsOutlierFence"), content);
    form->addRow(QStringLiteral("Outlier fence (MAD multiplier)"), fence);
    auto* leaning =
        toolDecimalBox(0.0, 10000.0, p.leaning_threshold_deg, 3, {}, QStringLiteral("TreeMetricsLeaning"), content);
    form->addRow(QStringLiteral("Leaning threshold (deg)"), leaning);
    auto* fallen =
        toolDecimalBox(0.0, 10000.0, p.fallen_threshold_deg, 3, {}, QStringLiteral("TreeMetricsFallen"), content);
    form->addRow(QStringLiteral("Fallen threshold (deg)"), fallen);

    // Mode 0 opens with the volume unticked even if the stored flag is set, matching the
    // read-back, which also forces the volume off in that mode.
    volume.volume = toolCheckBox(QStringLiteral("3D volume and surface (full-resolution AlphaShape3D)"),
                                 mode != 0 && p.compute_alpha_volume, QStringLiteral("TreeMetricsVolume"), content);
    form->addRow(volume.volume);
    // Starts unticked at each opening, whatever choices.displayCrowns holds.
    volume.display = toolCheckBox(QStringLiteral("Display the 3D AlphaShape3D crowns in the 3D scene"), false,
                                  QStringLiteral("TreeMetricsDisplayCrowns"), content);
    form->addRow(volume.display);
    // The lower limit of 10 keeps displayed crowns from being made fully invisible here.
    auto* opacity =
        toolDecimalBox(10.0, 100.0, choices.opacityPercent, 0, {}, QStringLiteral("TreeMetricsOpacity"), content);
    opacity->setSingleStep(5.0);
    opacity->setSuffix(QStringLiteral(" %"));
    opacity->setToolTip(QStringLiteral("How solid the AlphaShape3D crowns are drawn in the 3D scene. Lower it to look "
                                       "inside the crowns. The layer's attribute table can change one tree at a "
                                       "time."));
    volume.opacity = opacity;
    form->addRow(QStringLiteral("Crown surface opacity"), opacity);
    // Starts ticked only for mode 2 with both stored flags set. The read-back does not repeat the
    // test for mode 2, so a surface can also be requested in mode 1.
    volume.surface = toolCheckBox(QStringLiteral("Generate AlphaShape3D surface"),
                                  mode == 2 && p.compute_alpha_volume && p.generate_alpha_surface,
                                  QStringLiteral("TreeMetricsSurface"), content);
    form->addRow(volume.surface);
    volume.method = new QComboBox(content);
    volume.method->setObjectName(QStringLiteral("TreeMetricsVolumeMethod"));
    fillToolChoiceCombo(volume.method, ToolChoiceList::CrownVolumeMethod);
    // Entry 1 is the convex hull and entry 0 the alpha shape. The read-back compares with the same
    // index, so the order of the choice list matters in both places.
    volume.method->setCurrentIndex(p.convex_hull_volume ? 1 : 0);
    volume.method->setToolTip(QStringLiteral("AlphaShape3D follows the crown, with gaps and concave sides, at the "
                                             "alpha radius below. The 3D convex hull is the whole outer envelope of "
                                             "the crown points."));
    form->addRow(QStringLiteral("Crown volume method"), volume.method);
    auto* alphaRadius =
        toolDecimalBox(0.0, 10000.0, p.alpha_radius_v2, 3, {}, QStringLiteral("TreeMetricsAlphaRadius"), content);
    // Qt shows the special text only while the value equals the box's minimum. The minimum
    // therefore has to stay 0, the value that stands for the automatic radius.
    alphaRadius->setSpecialValueText(QStringLiteral("Automatic (10 x point spacing)"));
    alphaRadius->setToolTip(QStringLiteral("0 = automatic: ten times the median distance between neighbouring crown "
                                           "points (about 3 m at airborne densities). A radius in metres follows the "
                                           "crown more closely as it gets smaller; a very small one keeps only a "
                                           "shell of returns."));
    volume.alphaRadius = alphaRadius;
    form->addRow(QStringLiteral("Alpha radius"), alphaRadius);
    auto* advisory = toolDecimalBox(0.0, 10000.0, p.alpha_soft_time_limit_seconds, 3, {},
                                    QStringLiteral("TreeMetricsAdvisoryTime"), content);
    volume.furtherSetting = advisory;
    form->addRow(QStringLiteral("Alpha advisory time (s)"), advisory);

    updateTreeMetricsVolumeControls(volume);
    addToolOutputRow(run.tool, form, [&run, &dialog] { return buildToolOutputGroup(run, &dialog); });

    toolOkCancelButtons(dialog, layout);

    // Copies the struct of control pointers, so each member must be assigned before this line; a
    // control added to it later would not reach the update function.
    const auto apply = [volume] { updateTreeMetricsVolumeControls(volume); };
    apply();
    // The preset, the volume method and the volume box each affect which controls apply, so a
    // change in any of them reruns the same update. Using the dialog as context ends the
    // connections with it.
    QObject::connect(volume.mode, &QComboBox::currentIndexChanged, &dialog, apply);
    QObject::connect(volume.method, &QComboBox::currentIndexChanged, &dialog, apply);
    QObject::connect(volume.volume, &QCheckBox::toggled, &dialog, apply);

    prepareToolDialog(run, dialog, 640, 820);
    if (!execToolDialog(run, dialog))
        return false;

    choices.displayCrowns = volume.display->isChecked();
    choices.opacityPercent = opacity->value();
    p.mode = volume.mode->currentIndex();
    p.compute_height_distribution = heights->isChecked();
    p.compute_crown_geometry = geometry->isChecked();
    p.compute_crown_morphology = morphology->isChecked();
    p.compute_structural_condition = condition->isChecked();
    p.crown_base_method = baseMethod->currentIndex();
    p.crown_geometry_method = geometryMethod->currentIndex();
    p.vertical_bins = bins->value();
    p.min_points = minPoints->value();
    p.stem_search_fraction = static_cast<float>(stemFraction->value());
    p.minimum_stem_height = static_cast<float>(stemHeight->value());
    p.crown_expansion_factor = static_cast<float>(expansion->value());
    p.crown_base_height_percentile = static_cast<float>(cbhPercentile->value());
    p.crown_radius_percentile = static_cast<float>(envelope->value());
    p.crown_outlier_mad_multiplier = static_cast<float>(fence->value());
    p.leaning_threshold_deg = static_cast<float>(leaning->value());
    p.fallen_threshold_deg = static_cast<float>(fallen->value());
    // Mode 0 overrules the tick box, so a box left ticked before changing the preset does not
    // start a volume computation.
    p.compute_alpha_volume = p.mode != 0 && volume.volume->isChecked();
    p.alpha_radius_v2 = static_cast<float>(alphaRadius->value());
    p.convex_hull_volume = volume.method->currentIndex() == 1;
    p.alpha_soft_time_limit_seconds = advisory->value();
    // Displaying crowns needs a surface to draw, so ticking the display box requests one even when
    // the surface box is clear. Mode 1 with volume and display ticked gives true; without the
    // volume the result is false whatever the other two say.
    p.generate_alpha_surface =
        p.compute_alpha_volume && (volume.surface->isChecked() || volume.display->isChecked());
    return true;
}

bool tarvikRunTreeMetricsTool(ToolRunContext& run)
{
    TarvikMainWindow& window = run.window;
    QtSceneModel& scene = *window.sceneModel;

    // The IDs carried by the points are tried before anything else, which spares a detection run
    // for a cloud that was saved with its trees.
    if (!sceneHasTreeLabels(scene)) {
        if (const std::size_t recovered = recoverTreeLabelsFromPoints(scene))
            window.appendLog(QStringLiteral("Recovered %1 tree labels from point-cloud Tree ID attributes for "
                                            "standalone Tree Metrics.")
                                 .arg(static_cast<qulonglong>(recovered)));
    }
    // With checked inputs this test is postponed, because the dialog's input page may still
    // replace the points. Otherwise an interactive user is told to run detection first, while a
    // non-interactive run starts detection itself and stops if that fails.
    if (!sceneHasTreeLabels(scene) && !run.useCheckedInputs) {
        if (run.interactive) {
            tellLabelsMissing(window);
            window.finishToolRun(kWaitingStatus, false);
            return false;
        }
        if (!tarvikRunPrerequisiteTool(window, kDetectionTool))
            return false;
    }

    // A non-interactive run skips the dialog and goes on with the default choices.
    TreeMetricsChoices choices;
    if (run.interactive && !showTreeMetricsDialog(run, choices))
        return false;

    // The accepted input page may have made other points resident.
    if (run.useCheckedInputs && !sceneHasTreeLabels(scene))
        recoverTreeLabelsFromPoints(scene);
    // The last gate before the analysis, reached on every path. It also covers a detection run
    // that reported success without leaving one label per point.
    if (!sceneHasTreeLabels(scene)) {
        if (run.interactive)
            tellLabelsMissing(window);
        window.finishToolRun(kWaitingStatus, false);
        return false;
    }

    TreeAnalysisWork work;
    // The dialog's record keeps the metres typed; the measurement works on
    // resident coordinates and heights.
    work.params = treeAnalysisInResidentFrame(choices.params, tarvikSceneLoadScale(scene), scene.source_paths);
    // Replaces the scene's previous tree list. Unmeasured trees are removed right after, before
    // saving and reporting, so the tables and the count in the summary box describe the same
    // trees.
    scene.trees = runTreeAnalysisOffWindow(run, work);
    // Cleared first so that nothing from an earlier result remains, then tied to the sources of
    // the cloud just measured.
    scene.treeIdArea = TreeIdArea{};
    scene.treeIdArea.sources = scene.source_paths;
    // Labels with too few points to measure get no tree (see tree detection).
    std::erase_if(scene.trees, [](const TarvikTreeAttribute& tree) { return !tree_was_measured(tree); });
    window.setStatus(QStringLiteral("Tree metrics complete"), 100);

    ToolRunContext* r = &run;
    // Writes the compact list. If this fails, the full table, the summary and the crown layer are
    // skipped, but the scene already holds the new trees.
    if (!saveToolOutput(toolOutputBinding(run, toolOutputFileFilter(run), [r] { return toolDefaultOutputPath(*r); })))
        return false;
    QString fullPath;
    if (run.saveOutput) {
        fullPath = treeMetricsFullTablePath(run.outputPath);
        // The lower bound keeps the scale above zero, so a stored 0 is passed on as 1e-15. The
        // shifts are passed with their sign reversed: a shift_x of -500000 becomes an offset of
        // 500000.
        const double scale = std::max(scene.transform.scale, 1e-15);
        std::string error;
        // Failure here only brings a warning. The compact list is already on disk, so the run
        // continues and still finishes as successful.
        if (write_tree_metrics_csv(tarvikFsPath(fullPath), scene.trees, -scene.transform.shift_x,
                                   -scene.transform.shift_y, scale, &error))
            window.appendLog(QStringLiteral("Saved full per-tree metrics: ") + QDir::toNativeSeparators(fullPath));
        else
            QMessageBox::warning(&window, run.tool,
                                 QStringLiteral("The compact tree list was saved, but the full per-tree metrics table "
                                                "could not be written to ") +
                                     QDir::toNativeSeparators(fullPath) + QLatin1Char('.'));
    }
    // The box is modal, so the crown layer below is built only after the user has closed it.
    if (run.interactive)
        showResultBox(run, scene.trees.size(), run.outputPath, fullPath);

    AlphaShapeCrownRun crowns;
    crowns.interactive = run.interactive;
    crowns.displayCrowns = choices.displayCrowns;
    crowns.opacityPercent = choices.opacityPercent;
    // The layer tree and the views are refreshed only when the call returns true. It runs whether
    // or not crowns are to be displayed, since that choice is passed in the record.
    if (replaceAlphaShapeCrownLayer(scene, crowns, [&window](const QString& line) { window.appendLog(line); })) {
        window.refreshLayerTree();
        window.refreshViews(4);
    }
    window.finishToolRun(QStringLiteral("Tree metrics complete"), true);
    return true;
}

// Registers two tools in one call. The handlers ignore their two bool arguments, because the
// bodies take what they need from the run context.
void tarvikRegisterBoundaryAndTreeMetricsToolBodies()
{
    tarvikRegisterToolBody(ToolKind::Boundary,
                           [](ToolRunContext& run, bool, bool) { return tarvikRunBoundaryTool(run); });
    tarvikRegisterToolBody(ToolKind::TreeMetrics,
                           [](ToolRunContext& run, bool, bool) { return tarvikRunTreeMetricsTool(run); });
}

} // namespace tarvik
