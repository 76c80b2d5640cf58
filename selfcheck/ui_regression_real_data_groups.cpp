/*
 * Exercises the main window on real data: one group times loading, clipping and toggling a large
 * cloud, the other replays a saved project from a scratch copy. Both drive the window's own scene
 * model and add their checks to the shared record; the first also adds timing lines. In the
 * large-data group each step builds on the previous one, as the clip needs the loaded points and
 * the toggles need the clip layer. In the reproduction group all paths are redirected before the
 * window is pointed at the copy, and the result is judged only after deferred work has had time to
 * run. Neither group puts the previous scene back.
 */
#include "selfcheck/ui_regression_real_data_groups.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QMessageBox>
#include <QOpenGLContext>
#include <QSettings>
#include <QThread>
#include <QTimer>

#include <string>
#include <vector>

#include "editor/flow_editor.h"
#include "project/project_paths.h"
#include "project/project_restore.h"
#include "project/project_state.h"
#include "scene/scene_model.h"
#include "selfcheck/ui_regression_run.h"
#include "clip_ui/quick_clip.h"
#include "flow_run/workflow_run.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {
namespace {

// The resident frame of the large-data group: added to source coordinates.
constexpr double kLargeShiftX = -487977.946847;
// Large negative offsets bring source coordinates close to zero; a source y of 5189600, for
// example, becomes about 20.5.
constexpr double kLargeShiftY = -5189579.503769;
constexpr double kLargeShiftZ = -345.095986;
// Ceiling handed to the loader. The check after loading demands that the resident count equals the
// scene's total, so a partial load does not pass.
constexpr std::uint64_t kLargeLoadLimit = 15'000'000;
// Resident points left out of the large-data clip.
constexpr std::size_t kClipLeftOut = 233;

// The format must hold a %1 placeholder, which receives the whole milliseconds.
QString timing(const char* format, qint64 ms) { return QString::fromLatin1(format).arg(ms); }

// Repaints the 3D view at once and lets the events it raised run.
void repaintNow(TarvikMainWindow& window)
{
    // repaint() paints before it returns, where update() would only queue the work, so a timer
    // read afterwards includes the painting.
    if (window.cloudView)
        window.cloudView->repaint();
    QApplication::processEvents();
}

// Makes both switches before the single repaint, so a timed toggle covers two visibility changes
// and one drawing.
void toggleLayers(TarvikMainWindow& window, int hide, int show)
{
    window.setSourceDisplayed(hide, false);
    window.setSourceDisplayed(show, true);
    repaintNow(window);
}

// An allow list: a task type not named here is refused by the default branch, so a new type stays
// out of the reproduction until it is added.
bool acceptedReproductionKind(WorkflowTaskType type)
{
    switch (type) {
    case WorkflowTaskType::InputLas:
    case WorkflowTaskType::GroundFiltering:
    case WorkflowTaskType::Dtm:
    case WorkflowTaskType::HeightNormalization:
    case WorkflowTaskType::Chm:
    case WorkflowTaskType::TreeDetection:
    case WorkflowTaskType::Slope:
        return true;
    default:
        return false;
    }
}

// Finds the options by their visible label, so a reworded or translated label would be skipped
// silently and the option would keep its state.
void uncheckEditorRunOptions(TarvikMainWindow& window)
{
    if (!window.workflowEditor)
        return;
    for (QAbstractButton* button : window.workflowEditor->findChildren<QAbstractButton*>()) {
        const QString text = button->text();
        if (button->isCheckable() && (text.contains(QLatin1String("Run with Catalog")) ||
                                      text.contains(QLatin1String("Generate processing report"))))
            button->setChecked(false);
    }
}

} // namespace

// The loaded file is source 0 and the clip becomes source 1; the toggles at the end depend on that
// numbering. The scene is left holding this data.
void tarvikUiRegressionLargeDataGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder)
{
    const QString source = qEnvironmentVariable("TARVIK_TEST_POINT_SOURCE");
    if (source.isEmpty())
        return;
    // With this attribute Qt treats the window as shown, with layout and painting, without putting
    // it on the screen. The fixed size keeps the drawing area the same from run to run.
    window.setAttribute(Qt::WA_DontShowOnScreen, true);
    window.resize(1280, 800);
    window.show();
    QApplication::processEvents();

    QtSceneModel& scene = *window.sceneModel;
    // Products and display states of earlier work are cleared by hand because the load goes into
    // the same model. The world offset is the negated shift, so adding it to a resident coordinate
    // gives the source coordinate back: 20.5 in y returns to about 5189600.
    scene.dtm = DTMGrid{};
    scene.chm = HeightGrid{};
    scene.rasters.clear();
    scene.vectors.clear();
    scene.trees.clear();
    scene.heightAboveGroundCloud = false;
    scene.normalizedDisplay = false;
    scene.streaming = false;
    scene.catalog.reset();
    scene.scale = 1.0;
    scene.shiftX = kLargeShiftX;
    scene.shiftY = kLargeShiftY;
    scene.shiftZ = kLargeShiftZ;
    scene.worldOffsetX = -kLargeShiftX;
    scene.worldOffsetY = -kLargeShiftY;
    scene.worldOffsetZ = -kLargeShiftZ;
    scene.worldOffsetValid = true;

    // The loader gets the same shift and scale as the scene above; if they differed, the points
    // would not lie in the frame the scene declares.
    PointCloudLoadTransform transform;
    transform.shift_x = kLargeShiftX;
    transform.shift_y = kLargeShiftY;
    transform.shift_z = kLargeShiftZ;
    transform.scale = 1.0;

    QElapsedTimer step;
    step.start();
    std::string error;
    const bool loaded = scene.load(tarvikFsPath(source), kLargeLoadLimit, transform, error);
    record.lines.append(timing("TIMING large resident load: %1 ms", step.elapsed()));
    record.check(loaded && scene.points.size() == scene.point_total, QStringLiteral("large dataset fully resident"));
    // The clip leaves out the first 233 points, so a cloud of 233 or fewer would give an empty
    // selection or a start beyond the end.
    if (!loaded || scene.points.size() <= kClipLeftOut)
        return;

    scene.pointCloudVisible = true;
    // RGB display when the cloud has colour, elevation otherwise. The mode is set directly on the
    // model, so the two counters are raised here as well.
    scene.colorMode = scene.has_rgb ? 0 : 1;
    ++scene.colorStyleGeneration;
    ++scene.colorRevision;
    // One entry, checked, to match the single source just loaded.
    window.workflowInputSources = {true};
    if (window.cloudView) {
        window.cloudView->markPointsDirty();
        window.cloudView->resetCamera();
    }
    window.show3DView(false);

    step.restart();
    repaintNow(window);
    // Read after the first repaint, since the view creates its OpenGL context only on being set up
    // for display. A missing view gives a null context and so a failed check.
    const QOpenGLContext* context = window.cloudView ? window.cloudView->context() : nullptr;
    record.check(context && context->isValid(), QStringLiteral("large benchmark has an initialized OpenGL viewport"));
    record.lines.append(timing("TIMING initial RGB render: %1 ms", step.elapsed()));

    // The count is kept from before the clip for the later comparison. The selection copies
    // everything from index 233 on, so 1000 points would give 767. The timer restarts after the
    // copy, which keeps copying out of the measured time.
    const std::size_t n = scene.points.size();
    std::vector<Point> selection(scene.points.begin() + static_cast<std::ptrdiff_t>(kClipLeftOut), scene.points.end());
    step.restart();
    const bool added = tarvikAddClippedSelectionAsSource(window, std::move(selection), QStringLiteral("Large_OUT"), {});
    record.check(added, QStringLiteral("large OUT clip write and registration"));
    record.lines.append(timing("TIMING large OUT write/register: %1 ms", step.elapsed()));
    // A clip layer shares the resident points it selects: the originals stay
    // resident as they were and the layer lists the N - 233 it holds.
    const ClipLayer* layer = scene.clip_layers.empty() ? nullptr : &scene.clip_layers.back();
    record.check(!scene.streaming && scene.points.size() == n && layer &&
                     layer->indices.size() == n - kClipLeftOut && scene.source_paths.size() == 2,
                 QStringLiteral("large OUT keeps resident originals and N minus 233 points"));

    step.restart();
    window.refreshViews(3);
    repaintNow(window);
    record.lines.append(timing("TIMING large OUT first render: %1 ms", step.elapsed()));

    // The buffer address is noted before the toggle; the same address afterwards, with no
    // streaming refresh running, is taken as the sign that the points were not loaded again.
    const Point* storage = scene.points.data();
    step.restart();
    toggleLayers(window, 1, 0);
    record.lines.append(timing("TIMING original layer toggle/render: %1 ms", step.elapsed()));
    record.check(scene.points.data() == storage && !window.streamingRefreshRunning,
                 QStringLiteral("large original layer toggle performs no source reload"));

    step.restart();
    toggleLayers(window, 0, 1);
    record.lines.append(timing("TIMING clip layer toggle/render: %1 ms", step.elapsed()));

    // The last toggle hid the original and showed the clip, so the image holds the clip layer.
    if (window.cloudView)
        window.cloudView->grabFramebuffer().save(QDir(folder).filePath(QStringLiteral("large_clip.png")));
}

// Works in a strict order: read the original, redirect and save the workflow, copy the state,
// switch the window, restore, run, wait, judge. Until the switch the window is untouched, so an
// unsupported project leaves it as it was.
void tarvikUiRegressionReproductionGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder)
{
    const QString project = qEnvironmentVariable("TARVIK_REPRO_PROJECT");
    if (project.isEmpty())
        return;
    const QDir repro(QDir(folder).filePath(QStringLiteral("reload_repro")));
    QDir().mkpath(repro.path());

    // The original project is only read: QSettings writes nothing back unless
    // a value is set, and none is.
    const QSettings original(QDir(project).filePath(QLatin1String(kProjectStateFileName)), QSettings::IniFormat);
    // A relative autosave path is taken as relative to the project folder, not to the process's
    // working directory; an absolute one is used as it stands.
    QString workflowPath = original.value(QStringLiteral("workflow/autosave")).toString();
    if (!workflowPath.isEmpty() && QFileInfo(workflowPath).isRelative())
        workflowPath = QDir(project).filePath(workflowPath);

    WorkflowGraph graph;
    std::string error;
    // An empty path skips the load and counts as unsupported. A graph without nodes passes this
    // loop, but the completion check at the end refuses it.
    bool supported = !workflowPath.isEmpty() && graph.load(tarvikFsPath(workflowPath), error);
    for (const WorkflowNode& node : graph.nodes)
        supported = supported && acceptedReproductionKind(node.type);
    // Gives each node its own folder in the scratch copy, so node 7 writes to products/7 there.
    // This has to precede the save, because the saved copy is what the window later restores.
    for (WorkflowNode& node : graph.nodes)
        node.output_directory =
            QDir::toNativeSeparators(repro.filePath(QStringLiteral("products/%1").arg(node.id))).toStdString();
    const QString workflowCopy = repro.filePath(QStringLiteral("repro.tarvikflow"));
    bool saved = false;
    if (supported)
        saved = graph.save(tarvikFsPath(workflowCopy), error);
    if (!supported || !saved) {
        record.check(false, QStringLiteral("real-data reproduction has a supported read-only-source workflow"));
        return;
    }

    {
        // Clearing first removes keys left by an earlier run in the same folder. The overrides
        // follow the bulk copy, which would otherwise bring back the original paths. The block
        // ends before the file is read again, so the settings are written out by then.
        QSettings copy(repro.filePath(QLatin1String(kProjectStateFileName)), QSettings::IniFormat);
        copy.clear();
        for (const QString& key : original.allKeys())
            copy.setValue(key, original.value(key));
        copy.setValue(QStringLiteral("workflow/autosave"), workflowCopy);
        copy.setValue(QStringLiteral("catalog/runRoot"), QString());
        copy.setValue(QStringLiteral("catalog/outputDir"), QString());
        copy.sync();
    }

    // Stopped before the scene and the project paths are exchanged, so no autosave fires while the
    // window is between two projects.
    if (window.autosaveTimer)
        window.autosaveTimer->stop();
    *window.sceneModel = QtSceneModel();
    window.projectFolderPath = repro.path();
    window.projectFilePath = repro.filePath(QStringLiteral("Repro.tarvk"));
    window.workflowResumeCheckpoints.clear();
    window.catalogPlan = CatalogPlan{};

    tarvikRestoreProjectData(window, tarvikReadProjectState(repro.filePath(QLatin1String(kProjectStateFileName))));
    const QtSceneModel& scene = *window.sceneModel;
    record.check(scene.has_rgb && scene.colorMode == 0,
                 QStringLiteral("real project reload restores RGB when saved tree IDs are unavailable"));

    uncheckEditorRunOptions(window);
    QString caught;
    // Gathers the text of each message box it finds and accepts it so that the run cannot hang. It
    // keeps running through the settling loop, and any text gathered, even a harmless notice,
    // fails the final check.
    QTimer catcher;
    catcher.setInterval(100);
    QObject::connect(&catcher, &QTimer::timeout, [&caught] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            caught += box->text();
            box->accept();
        }
    });
    catcher.start();
    // Prefers the window's registered command; an unknown name yields an empty function, and then
    // the run is started directly.
    if (const auto command = window.windowCommands.value(QStringLiteral("runTarvikFlow")))
        command();
    else
        tarvikRunTarvikFlow(window);

    // Deferred refreshes and the autosave happen after the run returns.
    QElapsedTimer settle;
    settle.start();
    // Runs for the full five seconds whatever happens, pumping events so that timers, the box
    // catcher included, can fire. The short sleep keeps the loop from occupying a core.
    while (settle.elapsed() < 5000) {
        QApplication::processEvents();
        QThread::msleep(10);
    }
    if (window.cloudView)
        window.cloudView->grabFramebuffer().save(repro.filePath(QStringLiteral("after_workflow.png")));

    // A missing editor or an empty graph must count as failure, since a loop over no nodes would
    // otherwise report success. State 3 is the one the report group expects to read as complete.
    bool completed = window.workflowEditor != nullptr && !window.workflowEditor->graph.nodes.empty();
    if (window.workflowEditor)
        for (const WorkflowNode& node : window.workflowEditor->graph.nodes)
            completed = completed && node.run_state == 3;
    record.check(caught.isEmpty() && completed,
                 QStringLiteral("real project selected-source workflow survives completion, deferred refresh and "
                                "autosave"));

    // The window still points at the scratch project, so the autosave timer is stopped once more
    // and the modified mark is cleared before leaving.
    catcher.stop();
    if (window.autosaveTimer)
        window.autosaveTimer->stop();
    window.projectModified = false;
}

} // namespace tarvik
