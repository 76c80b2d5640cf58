// The real-data groups of the UI regression run, each switched on by a
// variable that names data on the test machine: timings of a large resident
// cloud with a clip source and layer toggles, and the reproduction of a real
// project's autosaved workflow in a scratch copy of its state.

#include "desktop/ui_regression_real_data_groups.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QOpenGLContext>
#include <QPixmap>
#include <QSettings>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "desktop/ui_regression_box_closer.h"
#include "desktop/ui_regression_run.h"
#include "editor/flow_editor.h"
#include "pointcloud/load_transform.h"
#include "project/open_point_clouds.h"
#include "project/project_paths.h"
#include "project/project_restore.h"
#include "project/project_state.h"
#include "scene/scene_model.h"
#include "tools/quick_clip.h"
#include "tools/workflow_run.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

// Added to source coordinates to give the resident frame of the large cloud.
constexpr double kShiftX = -487977.946847;
// The three shifts belong together: the scene, the load transform and the world offset all take
// them, so changing one axis here moves all of them alike.
constexpr double kShiftY = -5189579.503769;
constexpr double kShiftZ = -345.095986;
// How many leading points stay out of the clip. With N points resident, the clip holds N minus 233
// and the scene then holds 2N minus 233.
constexpr std::size_t kLeftOut = 233;
// Passed to the load as its point limit. The residency check after the load compares the loaded
// count with the file's total, so a file thinned to this limit fails there.
constexpr std::uint64_t kLargeLoadLimit = 15'000'000;

// `format` must hold one %1, which receives the milliseconds.
QString timing(const char* format, qint64 ms)
{
    return QString::fromLatin1(format).arg(ms);
}

// repaint() paints at once instead of queueing a paint as update() would, so the caller's clock
// includes it. The events handled next cover work that the toggle or refresh posted. Without a
// view only the events are handled.
void repaintAndProcess(TarvikPointCloudView* view)
{
    if (view)
        view->repaint();
    QCoreApplication::processEvents();
}

// Clears the products, layers and display flags an earlier group may have left, so the load starts
// from a plain resident scene. It must run before the load, since it also sets the shift the new
// points are to be read with.
void resetSceneForLargeLoad(QtSceneModel& scene)
{
    scene.dtm = DTMGrid();
    scene.chm = HeightGrid();
    scene.rasters.clear();
    scene.vectors.clear();
    scene.trees.clear();
    scene.heightAboveGroundCloud = false;
    scene.normalizedDisplay = false;
    scene.streaming = false;
    scene.catalog.reset();
    scene.shiftX = kShiftX;
    scene.shiftY = kShiftY;
    scene.shiftZ = kShiftZ;
    scene.scale = 1.0;
    // The offset is the negated shift, so adding it to a resident coordinate gives the source
    // coordinate back: source x 487977.946847 becomes 0 in the scene, and 0 plus the offset is
    // 487977.946847 again.
    scene.worldOffsetX = -kShiftX;
    scene.worldOffsetY = -kShiftY;
    scene.worldOffsetZ = -kShiftZ;
    scene.worldOffsetValid = true;
}

// The workflow kinds whose run reads its sources only: Input LAS/LAZ, Ground
// filtering, DTM, Height Normalization, CHM, Tree detection and Slope.
bool reproducibleKind(WorkflowTaskType type)
{
    // The cases are raw enum values, so renumbering WorkflowTaskType would change which kinds pass
    // without any build error. A kind not listed is refused, which makes the whole reproduction
    // stop before it runs.
    switch (static_cast<int>(type)) {
    case 0:
    case 2:
    case 3:
    case 4:
    case 8:
    case 9:
    case 63:
        return true;
    default:
        return false;
    }
}

} // namespace

// The steps build on each other: the clip needs the resident cloud, and the toggles need the clip
// registered as the second source. The clock restarts before each step, so every timing covers
// that step alone.
void tarvikUiRegressionLargeDataGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder)
{
    const QString source = qEnvironmentVariable("TARVIK_TEST_POINT_SOURCE");
    UiRegressionBoxCloser closer;
    // Must be set before show(): Qt then lays out and paints the window as a shown one without
    // putting it on the screen.
    window.setAttribute(Qt::WA_DontShowOnScreen, true);
    window.resize(1280, 800);
    window.show();
    QCoreApplication::processEvents();

    QtSceneModel& scene = *window.sceneModel;
    resetSceneForLargeLoad(scene);
    // Repeats the shift just stored in the scene. The two must agree, or the points would not
    // match the world offset.
    PointCloudLoadTransform transform;
    transform.shift_x = kShiftX;
    transform.shift_y = kShiftY;
    transform.shift_z = kShiftZ;
    transform.scale = 1.0;

    QElapsedTimer clock;
    clock.start();
    std::string error;
    const bool loaded = scene.load(tarvikFsPath(source), kLargeLoadLimit, transform, error);
    record.lines.append(timing("TIMING large resident load: %1 ms", clock.elapsed()));
    record.check(loaded && scene.points.size() == scene.point_total, QStringLiteral("large dataset fully resident"));
    // The selection below starts at index 233. With exactly 233 points it would be empty, and with
    // fewer its start would lie past the end of the vector.
    if (!loaded || scene.points.size() <= kLeftOut)
        return;

    scene.pointCloudVisible = true;
    scene.colorMode = scene.has_rgb ? 0 : 1;
    window.workflowInputSources.assign(1, true);
    TarvikPointCloudView* view = window.cloudView;
    if (view) {
        view->markPointsDirty();
        view->resetCamera();
    }
    window.show3DView(false);

    clock.restart();
    repaintAndProcess(view);
    // Tested after the first paint, when the view has had its chance to create the context. A
    // missing view fails the check too.
    record.check(view && view->context() && view->context()->isValid(),
                 QStringLiteral("large benchmark has an initialized OpenGL viewport"));
    record.lines.append(timing("TIMING initial RGB render: %1 ms", clock.elapsed()));

    // Taken before the clip is added, because registering it makes scene.points grow.
    const std::size_t resident = scene.points.size();
    // The copy is made before the clock restarts, so the timing covers writing and registering
    // only. The vector is then moved into the call and must not be used afterwards.
    std::vector<Point> selection(scene.points.begin() + std::ptrdiff_t(kLeftOut), scene.points.end());
    clock.restart();
    record.check(tarvikAddClippedSelectionAsSource(window, std::move(selection), QStringLiteral("Large_OUT"), {}),
                 QStringLiteral("large OUT clip write and registration"));
    record.lines.append(timing("TIMING large OUT write/register: %1 ms", clock.elapsed()));
    // With 1000 resident points the clip has 767, so 1767 are expected: the originals stay in
    // memory and the clip is appended rather than switching the scene to streaming.
    record.check(!scene.streaming && scene.points.size() == 2 * resident - kLeftOut,
                 QStringLiteral("large OUT keeps resident originals and N minus 233 points"));

    clock.restart();
    window.refreshViews(3);
    repaintAndProcess(view);
    record.lines.append(timing("TIMING large OUT first render: %1 ms", clock.elapsed()));

    // The address of the point buffer, taken once the clip is in and used only for comparison. If
    // the toggles below reloaded or reallocated the points, the address would normally change.
    const Point* storage = scene.points.data();
    clock.restart();
    // Source 0 is the loaded file and source 1 the clip. The clip is hidden so that the original
    // is drawn alone.
    window.setSourceDisplayed(1, false);
    window.setSourceDisplayed(0, true);
    repaintAndProcess(view);
    record.lines.append(timing("TIMING original layer toggle/render: %1 ms", clock.elapsed()));
    record.check(scene.points.data() == storage && !window.streamingRefreshRunning,
                 QStringLiteral("large original layer toggle performs no source reload"));

    clock.restart();
    // The reverse of the previous toggle: only the clip stays displayed, which is what the saved
    // picture shows.
    window.setSourceDisplayed(0, false);
    window.setSourceDisplayed(1, true);
    repaintAndProcess(view);
    record.lines.append(timing("TIMING clip layer toggle/render: %1 ms", clock.elapsed()));
    if (view)
        view->grab().save(QDir(folder).filePath(QStringLiteral("large_clip.png")));
}

// The order matters: the workflow is checked and its outputs redirected first, then the scratch
// state is written, then the window is pointed at it and restored, and only then does the workflow
// run.
void tarvikUiRegressionReproductionGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder)
{
    const QString project = qEnvironmentVariable("TARVIK_REPRO_PROJECT");
    const QString repro = QDir(folder).filePath(QStringLiteral("reload_repro"));
    QDir().mkpath(repro);

    // The project's own state is only read.
    const QSettings sourceState(QDir(project).filePath(QLatin1String(kProjectStateFileName)), QSettings::IniFormat);
    WorkflowGraph graph;
    std::string error;
    // The load result seeds the flag and each node can only clear it, so an unreadable workflow
    // and an unsupported kind both end in the same failed check.
    bool supported = graph.load(tarvikFsPath(sourceState.value(QStringLiteral("workflow/autosave")).toString()), error);
    for (const WorkflowNode& node : graph.nodes)
        supported = supported && reproducibleKind(node.type);
    // Each node gets its own folder by id, for example products/7 for node 7, so no node keeps an
    // output folder inside the real project.
    for (WorkflowNode& node : graph.nodes)
        node.output_directory = QDir(repro).filePath(QStringLiteral("products/%1").arg(node.id)).toStdString();
    const QString workflowPath = QDir(repro).filePath(QStringLiteral("repro.tarvikflow"));
    const bool saved = supported && graph.save(tarvikFsPath(workflowPath), error);
    if (!supported || !saved) {
        record.check(false, QStringLiteral("real-data reproduction has a supported read-only-source workflow"));
        return;
    }

    {
        // The block bounds the life of this object, and sync() writes the file before the restore
        // below reads the same path.
        QSettings state(QDir(repro).filePath(QLatin1String(kProjectStateFileName)), QSettings::IniFormat);
        for (const QString& key : sourceState.allKeys())
            state.setValue(key, sourceState.value(key));
        // These three follow the copy loop because they replace copied values. Otherwise the
        // restored window would open the project's own autosaved workflow and use its Catalog
        // folders.
        state.setValue(QStringLiteral("workflow/autosave"), workflowPath);
        state.setValue(QStringLiteral("catalog/runRoot"), QString());
        state.setValue(QStringLiteral("catalog/outputDir"), QString());
        state.sync();
    }

    // Stopped before the scene and paths are replaced, so that no autosave fires while the window
    // is half changed.
    if (window.autosaveTimer)
        window.autosaveTimer->stop();
    *window.sceneModel = QtSceneModel();
    // Set before the restore, so the window already belongs to the scratch project. The
    // checkpoints and the Catalog plan are emptied so that the run starts without those of an
    // earlier project.
    window.projectFolderPath = repro;
    window.projectFilePath = QDir(repro).filePath(QStringLiteral("Repro.tarvk"));
    window.workflowResumeCheckpoints.clear();
    window.catalogPlan = CatalogPlan();
    {
        // The restore may name missing files in a message box; the run's own
        // catcher below watches only the workflow run.
        UiRegressionBoxCloser closer;
        tarvikRestoreProjectData(window,
                                 tarvikReadProjectState(QDir(repro).filePath(QLatin1String(kProjectStateFileName))));
    }

    QtSceneModel& scene = *window.sceneModel;
    // A cloud has colour when one of its sources carries real colour.
    const std::vector<bool> coloured = tarvikColouredSources(scene);
    const bool colour = scene.has_rgb || std::find(coloured.begin(), coloured.end(), true) != coloured.end();
    record.check(colour && scene.colorMode == 0,
                 QStringLiteral("real project reload restores RGB when saved tree IDs are unavailable"));

    // The buttons are found by their visible text, so a changed label must be changed here as
    // well. With both off, the run takes the plain workflow path and makes no report.
    if (window.workflowEditor)
        for (QAbstractButton* button : window.workflowEditor->findChildren<QAbstractButton*>())
            if (button->text().contains(QStringLiteral("Run with Catalog")) ||
                button->text().contains(QStringLiteral("Generate processing report")))
                button->setChecked(false);

    // Declared before the timer so that it outlives it: the timer's handler writes to it by
    // reference.
    QString caught;
    QTimer catcher;
    catcher.setInterval(100);
    // A modal box runs its own event loop, in which this timer still fires. The handler keeps the
    // text and accepts the box, so the run goes on unattended and the final check can still fail
    // on it.
    QObject::connect(&catcher, &QTimer::timeout, [&caught] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            caught += box->text();
            box->accept();
        }
    });
    catcher.start();
    tarvikRunTarvikFlow(window);
    QElapsedTimer settle;
    settle.start();
    // Handles events for a full five seconds after the call returns, so that delayed refreshes and
    // autosaves happen before the result is judged. The short sleep keeps the loop from using a
    // whole core.
    while (settle.elapsed() < 5000) {
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    if (window.cloudView)
        window.cloudView->grab().save(QDir(repro).filePath(QStringLiteral("after_workflow.png")));

    // State 3 is the finished state. One node in any other state, or a missing editor, makes the
    // result false.
    bool complete = window.workflowEditor != nullptr;
    if (complete)
        for (const WorkflowNode& node : window.workflowEditor->graph.nodes)
            complete = complete && node.run_state == 3;
    record.check(caught.isEmpty() && complete,
                 QStringLiteral("real project selected-source workflow survives completion, deferred refresh and "
                                "autosave"));
    catcher.stop();
    // Stopped a second time in case the restore or the run started it again.
    if (window.autosaveTimer)
        window.autosaveTimer->stop();
    window.projectModified = false;
}

} // namespace tarvik
