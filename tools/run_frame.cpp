/*
 * Turns a display name into a tool kind, looks up the callable registered for that kind and runs
 * it between guards that put the window's run state back. Control goes from
 * tarvikExecuteProcessingTool to runBody, then for most kinds through runPrelude and fullDataGuard
 * to the body, and back through closeToolRun. The window carries the state these steps share: run
 * depth, running name, pending start line, stop flag and subset flag. A body narrows the scene to
 * checked files by calling the resolver in its run context, and the scope made there lives until
 * the entry function merges it back. Bodies must be registered before their tool is run.
 */
#include "tools/run_frame.h"

#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>

#include <array>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>

#include "runtime/crash_report.h"
#include "scene/scene_model.h"
#include "scene/source_subset_scope.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Names are compared exactly, letter case included. A name listed here lets its tool start with a
// usable DTM and no points, skips the full-data load and, unless another row claims it first,
// dispatches to ToolKind::DtmAnalysis, so adding a name changes all three.
constexpr std::array<const char*, 12> kDtmAnalysisTools = {
    "Slope", "Aspect", "Hillshade", "Curvature", "Profile Curvature", "Plan Curvature", "Roughness",
    "Terrain Ruggedness Index (TRI)", "Topographic Position Index (TPI)", "Terrain Position / Landforms",
    "Relative Elevation", "Contours"};

// The registry from kind to body. runBody keeps a pointer to an entry while that body executes, so
// an entry must not be replaced or cleared during a run. The map has no lock of its own.
std::map<ToolKind, ToolBody>& toolBodies()
{
    // Built on first use, so a body registered from a static initialiser elsewhere finds the map
    // ready whatever the initialisation order.
    static std::map<ToolKind, ToolBody> bodies;
    return bodies;
}

QString oneDecimal(double v) { return QString::number(v, 'f', 1); }

QString nativeLogPath(const TarvikMainWindow& window) { return QDir::toNativeSeparators(window.appLogPath); }

// Disables the Stop action and forgets the running tool once the outermost run
// has ended, whatever path it took: an idle window never offers Stop.
struct TopLevelRunGuard {
    TarvikMainWindow& window;
    TarvikToolRunRecord record{window};
    explicit TopLevelRunGuard(TarvikMainWindow& w) : window(w) {}
    ~TopLevelRunGuard()
    {
        // This body runs before the member `record` is destroyed, so the depth is read while this
        // run's record still exists. A nested run sees a depth above 1 and leaves the Stop action
        // and the run fields to the outer run.
        if (window.toolRunDepth == 1) {
            if (window.stopAction)
                window.stopAction->setEnabled(false);
            window.runningToolName.clear();
            window.pendingToolStartLine.clear();
            window.toolStartMs = 0;
        }
    }
};

// A prerequisite run inside a running tool has its own start and end; the
// outer run's name, pending start and start time come back once it is over.
struct OuterRunRecord {
    TarvikMainWindow& window;
    const QString name;
    const QString pendingStart;
    const qint64 startMs;
    explicit OuterRunRecord(TarvikMainWindow& w)
        : window(w), name(w.runningToolName), pendingStart(w.pendingToolStartLine), startMs(w.toolStartMs)
    {
    }
    // Restores on every exit, exceptions included. For an outermost run the saved values are put
    // back first and TopLevelRunGuard, declared earlier and so destroyed later, then clears them.
    ~OuterRunRecord()
    {
        window.runningToolName = name;
        window.pendingToolStartLine = pendingStart;
        window.toolStartMs = startMs;
    }
};

// Only builds the text from the scene as it is at the call; nothing is logged here. runPrelude
// calls it again after a full load, because the resident count and the grid sizes may have changed
// since the first call.
QString toolStartLineNow(const TarvikMainWindow& window, const QString& tool, bool interactive)
{
    const QtSceneModel& scene = *window.sceneModel;
    ToolStartFacts facts;
    facts.tool = tool;
    facts.interactive = interactive;
    facts.residentPoints = scene.points.size();
    facts.sourcePoints = scene.point_total;
    facts.files = scene.source_paths.size();
    facts.streaming = scene.streaming;
    facts.normalized = scene.heightAboveGroundCloud;
    facts.dtmCols = scene.dtm.cols;
    facts.dtmRows = scene.dtm.rows;
    facts.chmCols = scene.chm.cols;
    facts.chmRows = scene.chm.rows;
    facts.logPath = nativeLogPath(window);
    return tarvikToolStartLine(facts);
}

// After the body: a started run the body left open ends here, by its result;
// a run that never started (its dialog was cancelled, or the body refused
// before any work) leaves neither a start nor an end line, and the status
// bar no longer shows it preparing.
void closeToolRun(ToolRunContext& run, bool result)
{
    TarvikMainWindow& window = run.window;
    // An empty name means no run is open any more, so no second end line is written.
    if (window.runningToolName.isEmpty())
        return;
    // The pending line is filled by runPrelude and is empty once the start has been written. Empty
    // here therefore means a started run that needs an end line, while a filled one means the run
    // never got past its preparation.
    if (window.pendingToolStartLine.isEmpty()) {
        window.finishToolRun(run.tool + (result ? QStringLiteral(" complete") : QStringLiteral(" failed")), result);
        return;
    }
    window.runningToolName.clear();
    window.pendingToolStartLine.clear();
    window.toolStartMs = 0;
    window.setStatus(run.dialogCancelled ? run.tool + QStringLiteral(" cancelled") : QStringLiteral("Ready"), 0);
}

// Shared first step of the exception handlers. The stop flag is cleared so that it can't carry
// over into later work, and Stop is disabled before a message box opens, since the box runs its
// own event loop in which the button could still be clicked.
void refuseFailure(TarvikMainWindow& window)
{
    window.stopRequested.store(false);
    if (window.stopAction)
        window.stopAction->setEnabled(false);
}

// Reached through the resolver in the run context, so the body decides when the scene narrows, for
// instance after its dialog is accepted. The paths are checked before the old scope is touched: a
// refused selection leaves an earlier scope in place.
bool resolveCheckedInputs(TarvikMainWindow& window, const QString& tool, const QStringList& checked,
                          std::unique_ptr<SourceSubsetScope>& scope)
{
    QtSceneModel& scene = *window.sceneModel;
    std::vector<std::uint64_t> indices;
    if (!tarvikCheckedSourceIndices(window, checked, indices))
        return false;
    // The old scope must end before the new one is built. Assignment alone would construct the new
    // scope first, while the scene was still under the previous subset, and only then destroy the
    // old one.
    scope.reset();
    // The CHM tool's grid is its product and stays after the merge; any other
    // tool works on the CHM cropped to the checked sources, and the project's
    // whole CHM comes back once it ends.
    scope = std::make_unique<SourceSubsetScope>(scene, indices, tool == QStringLiteral("CHM"));
    // The flag is only raised here; tarvikExecuteProcessingTool saved its earlier value and puts
    // it back when the run ends.
    if (scope->isActive())
        window.subsetActive = true;
    window.appendLog(QStringLiteral("Processing checked input: %1 file(s): %2")
                         .arg(checked.size())
                         .arg(checked.join(QStringLiteral("; "))));
    return true;
}

// Loads every source point when the guard asks for it. False when the run
// ended here (the end status is written).
bool fullDataGuard(ToolRunContext& run, bool interactive, bool useCheckedInputs)
{
    TarvikMainWindow& window = run.window;
    QtSceneModel& scene = *window.sceneModel;
    const QString& tool = run.tool;
    const std::uint64_t resident = scene.points.size();
    const std::uint64_t source = scene.point_total;
    // The decision is a pure function of these counts and flags, so it can be reasoned about apart
    // from the window. Skip leaves the scene untouched; Refuse and Load both log the estimate
    // first.
    const FullDataDecision decision = tarvikFullDataDecision(
        {useCheckedInputs, window.workflowRunning, run.isDtmAnalysisTool, resident, source, scene.source_paths.size()});
    if (decision == FullDataDecision::Skip)
        return true;
    const double estimate = tarvikPointMemoryMb(source);
    window.appendLog(QStringLiteral("FULL-DATA REQUIRED | tool=%1 | resident=%2 | source=%3 | "
                                    "estimated_compact_point_memory_mb=%4")
                         .arg(tool)
                         .arg(resident)
                         .arg(source)
                         .arg(oneDecimal(estimate)));
    // The end of the run is written before the box opens, so the log and status are settled while
    // the user reads it. A run without a dialog gets the same log lines and no full-data box.
    if (decision == FullDataDecision::Refuse) {
        window.appendLog(QStringLiteral("PROCESSING BLOCKED: full source is not resident. No reduced processing "
                                        "allowed. Use Catalog. tool=%1 | source=%2")
                             .arg(tool)
                             .arg(source));
        window.finishToolRun(tool + QStringLiteral(" requires Catalog"), false);
        if (interactive)
            QMessageBox::information(
                &window, tool,
                QStringLiteral("This tool must use all %1 source points.\n\nOnly %2 points are currently resident for "
                               "visualization. Tarvik will not process a reduced subset.\n\nPlease run this tool "
                               "through Catalog, which processes the complete dataset tile-by-tile with buffers "
                               "without dropping points.\n\nEstimated compact point-array memory for a monolithic "
                               "load: %3 MB.\n\nBackend log: %4")
                    .arg(source)
                    .arg(resident)
                    .arg(QString::number(estimate, 'f', 0))
                    .arg(window.appLogPath));
        return false;
    }

    toolRunProgress(run, 1, "Loading all source points for processing");
    // Loading goes into a local cloud, and the scene is replaced only after the count check below.
    // A failed or incomplete load thus leaves the resident points and the derived products as they
    // were, at the price of holding both clouds in memory for a while.
    PointCloud loaded;
    std::string error;
    const std::vector<std::filesystem::path> paths = scene.source_paths;
    const PointCloudLoadTransform transform = scene.transform;
    if (!loaded.load_many(paths, source + paths.size() + 16, transform, error)) {
        window.appendLog(QStringLiteral("FULL-DATA LOAD FAILED: ") + QString::fromStdString(error));
        window.finishToolRun(tool + QStringLiteral(" full-data load failed"), false);
        if (interactive)
            QMessageBox::critical(&window, tool,
                                  QStringLiteral("Tarvik could not load the complete source dataset, so processing "
                                                 "was cancelled.\n\nNo reduced-point processing was performed.\n\n"
                                                 "Use Catalog for this dataset.\n\n%1\n\nBackend log: %2")
                                      .arg(QString::fromStdString(error), nativeLogPath(window)));
        return false;
    }
    const std::uint64_t duplicates = loaded.duplicates_removed;
    if (duplicates > 0)
        window.appendLog(QStringLiteral("FULL-DATA LOAD | %1 point(s) in the buffer strips of overlapping tiles were "
                                        "exact copies of points in the neighbouring tile and were counted once.")
                             .arg(duplicates));
    const std::uint64_t loadedCount = loaded.points.size();
    // Points dropped as exact copies still count towards the expected total. With 1000 source
    // points, 980 loaded and 20 duplicates pass; 980 loaded and 10 duplicates make 990 and the
    // load is rejected.
    if (loadedCount + duplicates != source) {
        window.appendLog(QStringLiteral("FULL-DATA LOAD REJECTED | loaded=%1 | expected=%2 | tool=%3")
                             .arg(loadedCount)
                             .arg(source)
                             .arg(tool));
        window.finishToolRun(tool + QStringLiteral(" incomplete full-data load"), false);
        if (interactive)
            QMessageBox::critical(&window, tool,
                                  QStringLiteral("The complete dataset could not be loaded exactly.\n\nExpected: %1 "
                                                 "points\nLoaded: %2 points\n\nProcessing was cancelled because "
                                                 "Tarvik never processes a reduced subset.\n\nPlease use Catalog.")
                                      .arg(source)
                                      .arg(loadedCount));
        return false;
    }

    // Assigning through the base reference replaces just the PointCloud part of the scene. The
    // fields reset below describe the previous points, some of them by point index, so keeping one
    // would pair old masks, elevations or tree ids with new points.
    static_cast<PointCloud&>(scene) = std::move(loaded);
    scene.streaming = false;
    scene.catalog.reset();
    scene.groundMask.clear();
    scene.groundPointCount = 0;
    scene.groundMethod.clear();
    scene.pointElevations.clear();
    scene.visibility_mask.clear();
    scene.pointTreeIds.clear();
    scene.set_vertical_domain_hag(false);
    scene.heightAboveGroundCloud = false;
    scene.dtm = DTMGrid{};
    scene.chm = HeightGrid{};
    window.appendLog(QStringLiteral("FULL-DATA READY | tool=%1 | processing_points=%2 | source_points=%3 | reduced=0")
                         .arg(tool)
                         .arg(scene.points.size())
                         .arg(scene.point_total));
    window.refreshViews(3);
    return true;
}

// Opens the run record, completes the point data and brings the ground mask and height flags in
// line with it. False means that the end status has already been written. With `knownTool` false
// it only opens the record, and the scene stays untouched.
bool runPrelude(ToolRunContext& run, bool interactive, bool useCheckedInputs, bool knownTool)
{
    TarvikMainWindow& window = run.window;
    QtSceneModel& scene = *window.sceneModel;
    const QString& tool = run.tool;
    window.reportToolProgress(tool, QStringLiteral("Preparing"), 0);
    window.runningToolName = tool;
    window.toolStartMs = QDateTime::currentMSecsSinceEpoch();
    // Written when the run starts: once its dialog is accepted, or at once
    // for a run without one.
    window.pendingToolStartLine = toolStartLineNow(window, tool, interactive);
    // A name of no tool is refused by dispatch, and a tool that reads its own
    // inputs needs no resident points; loading every source point (and
    // resetting the derived products) for them first would lose work.
    if (!knownTool)
        return true;

    if (!fullDataGuard(run, interactive, useCheckedInputs))
        return false;
    // The load may have changed the facts, so a start line that is still waiting is rebuilt to
    // show the state the body will really work on. A line already written is not queued a second
    // time.
    if (!window.pendingToolStartLine.isEmpty())
        window.pendingToolStartLine = toolStartLineNow(window, tool, interactive);

    const std::uint64_t resident = scene.points.size();
    const std::uint64_t source = scene.point_total;
    // Catches what the guard let through. During a workflow the guard answers Skip even for a
    // partial cloud, so 5 million resident of 20 million source points arrives here and is
    // blocked. Checked inputs and DTM analysis are exempt because they don't depend on the whole
    // resident cloud.
    if (!useCheckedInputs && !run.isDtmAnalysisTool && source > 0 && resident != source) {
        window.appendLog(QStringLiteral("PROCESSING INVARIANT FAILURE | tool=%1 | resident=%2 | source=%3")
                             .arg(tool)
                             .arg(resident)
                             .arg(source));
        window.finishToolRun(tool + QStringLiteral(" blocked by full-data invariant"), false);
        if (interactive)
            QMessageBox::critical(&window, tool,
                                  QStringLiteral("Processing was cancelled because the complete source dataset is not "
                                                 "available in memory. Use Catalog."));
        return false;
    }

    // A mask of matching length is kept, so the result of an earlier ground filter survives. Any
    // other length can't be matched to the points by index, and the mask is rebuilt from the
    // stored classes, where 2 is the LAS code for ground. With no ground point the mask is all
    // zeros and the method text stays unchanged.
    if (scene.groundMask.size() != scene.points.size()) {
        scene.groundMask.assign(scene.points.size(), 0);
        scene.groundPointCount = 0;
        for (std::size_t i = 0; i < scene.points.size(); ++i) {
            if (scene.points[i].classification == 2) {
                scene.groundMask[i] = 1;
                ++scene.groundPointCount;
            }
        }
        if (scene.groundPointCount > 0)
            scene.groundMethod = QStringLiteral("Existing LAS/TarvikFlow ground classification");
    }

    // Two flags describe the same state and must agree before a body reads either. If one is set,
    // the other is raised to match; neither is lowered here.
    if (scene.vertical_domain_hag)
        scene.heightAboveGroundCloud = true;
    else if (scene.heightAboveGroundCloud)
        scene.set_vertical_domain_hag(true);

    // Saved DTM and CHM products are recovered by the tool support once it
    // exists; the bodies check for the grids they need themselves.
    if (tool == QStringLiteral("Height Normalization") || tool.contains(QStringLiteral("tree"), Qt::CaseInsensitive)) {
        // The hook may be unset, and then the run goes on with the grids already in the scene. The
        // condition above tests the display name with letter case ignored, so "Individual Tree
        // Metrics" gets this recovery as well as "Height Normalization".
        if (window.recoverToolProductHook) {
            window.recoverToolProductHook(QStringLiteral("DTM"), {QStringLiteral("final_DTM.tif"),
                                                                  QStringLiteral("merged_DTM.tif"),
                                                                  QStringLiteral("DTM.tif")});
            window.recoverToolProductHook(QStringLiteral("CHM"), {QStringLiteral("final_CHM.tif"),
                                                                  QStringLiteral("merged_CHM.tif"),
                                                                  QStringLiteral("CHM.tif")});
        }
    }
    return true;
}

// Shows its box in runs without a dialog too. It returns false so that a caller can refuse and
// leave in one statement.
bool notConnected(TarvikMainWindow& window, const QString& tool)
{
    QMessageBox::warning(&window, tool, QStringLiteral("This tool is not yet connected to the Qt controller."));
    return false;
}

// The order of the checks matters: geometry and voxel tools leave first, then a missing cloud or
// DTM is refused, then a clip without its dialog, and only after that is Stop enabled and data
// prepared. Refusals made before the try block therefore change neither the points nor the
// products.
bool runBody(TarvikMainWindow& window, const QString& tool, bool interactive, bool useCheckedInputs,
             const std::function<bool(const QStringList&)>& resolver)
{
    const ToolKind kind = tarvikToolKind(tool);
    QtSceneModel& scene = *window.sceneModel;
    // Looks up with find, because operator[] would insert an empty function for a missing kind and
    // calling that would throw.
    const auto bodyFor = [](ToolKind k) -> const ToolBody* {
        const auto it = toolBodies().find(k);
        return it == toolBodies().end() ? nullptr : &it->second;
    };

    // These tools bypass the prelude, the resident-cloud check and the handlers below. An
    // exception from their body passes through to tarvikExecuteProcessingTool, which restores the
    // subset state and rethrows. The resolver is handed over only for checked inputs.
    if (kind == ToolKind::GeometryVoxel) {
        ToolRunContext run(window, tool);
        run.interactive = interactive;
        run.useCheckedInputs = useCheckedInputs;
        run.resolveCheckedInputs = useCheckedInputs ? resolver : std::function<bool(const QStringList&)>{};
        const ToolBody* body = bodyFor(kind);
        return body ? (*body)(run, interactive, useCheckedInputs) : notConnected(window, tool);
    }
    const bool dtmAnalysis = tarvikIsDtmAnalysisTool(tool);
    // With checked inputs the body chooses its sources later, so an empty resident cloud is no
    // obstacle. Otherwise "Slope" may run with no points if the DTM is usable, while "CHM" with no
    // points is refused.
    if (!useCheckedInputs && scene.points.empty() && (!dtmAnalysis || !scene.dtm.usable())) {
        QMessageBox::warning(&window, tool,
                             QStringLiteral("Open a LAS/LAZ point cloud, or load a DTM for DTM Analysis tools, before "
                                            "running this tool."));
        return false;
    }

    // The clip reads its sources from disk. Without its dialog it refuses
    // before the prelude, which loads every source point of a partly resident
    // cloud and empties the DTM, CHM, ground mask and tree ids: a refused clip
    // leaves them as they were.
    if (kind == ToolKind::ClipPointCloud && !window.showClipToolHook)
        return notConnected(window, tool);

    // Cleared before the body can poll it, since a stop request left over from earlier would
    // cancel this run at its first check.
    window.stopRequested.store(false);
    if (window.stopAction)
        window.stopAction->setEnabled(true);
    ToolRunContext run(window, tool);
    run.isDtmAnalysisTool = dtmAnalysis;
    run.interactive = interactive;
    run.useCheckedInputs = useCheckedInputs;
    run.resolveCheckedInputs = resolver;
    try {
        // Leaves before the prelude, so this path loads no points, resets no products and opens no
        // run record here, yet it stays inside the handlers below.
        if (kind == ToolKind::CanopyGap) {
            const ToolBody* body = bodyFor(kind);
            return body ? (*body)(run, interactive, useCheckedInputs) : notConnected(window, tool);
        }
        // The clip reads its inputs from their files (the resident cloud only
        // through a copy that refuses a partial cloud), so it skips the
        // full-data load: a cancelled clip leaves a partly resident cloud and
        // its DTM, CHM, ground mask and tree ids as they were.
        const bool prepareData = kind != ToolKind::Unknown && kind != ToolKind::ClipPointCloud;
        if (!runPrelude(run, interactive, useCheckedInputs, prepareData)) {
            closeToolRun(run, false);
            return false;
        }
        // An unknown name has no body even if something was registered under ToolKind::Unknown.
        // Its start line is still pending at this point, so closeToolRun drops it and the log
        // shows neither start nor end.
        const ToolBody* body = kind == ToolKind::Unknown ? nullptr : bodyFor(kind);
        if (!body) {
            closeToolRun(run, false);
            return notConnected(window, tool);
        }
        // A run without a dialog has nothing to wait for, so its start is written now. In an
        // interactive run that is left to the body, once its dialog is accepted.
        if (!interactive)
            window.logToolStart();
        const bool result = (*body)(run, interactive, useCheckedInputs);
        closeToolRun(run, result);
        return result;
    } catch (const ProcessingCancelled&) {
        // A stop is the user's own request, so it is logged and shown in the status bar without a
        // message box.
        refuseFailure(window);
        window.appendLog(tool + QStringLiteral(": processing stopped by user"));
        window.finishToolRun(tool + QStringLiteral(" stopped by user"), false);
        window.setStatus(QStringLiteral("Processing stopped"), 0);
        return false;
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so this handler has to stand before the
        // general one or it would never be reached.
        refuseFailure(window);
        window.appendLog(QStringLiteral("FATAL ") + tool +
                         QStringLiteral(": insufficient memory while preparing or processing the dataset"));
        window.finishToolRun(tool + QStringLiteral(" failed"), false);
        QMessageBox::critical(&window, tool,
                              QStringLiteral("%1 could not allocate enough memory. The project remains open and "
                                             "unchanged.\n\nClose other large datasets or use Catalog processing, "
                                             "then try again.\n\nDiagnostic log: %2")
                                  .arg(tool, nativeLogPath(window)));
        return false;
    } catch (const std::exception& e) {
        refuseFailure(window);
        const QString what = QString::fromUtf8(e.what());
        window.appendLog(QStringLiteral("FATAL %1 exception: %2").arg(tool, what));
        window.finishToolRun(tool + QStringLiteral(" failed"), false);
        QMessageBox::critical(&window, tool,
                              QStringLiteral("%1 failed safely: %2\n\nDiagnostic log: %3")
                                  .arg(tool, what, nativeLogPath(window)));
        return false;
    } catch (...) {
        // Catches thrown values that are not std::exception, so that they also end as a failed run
        // and don't leave through the event loop.
        refuseFailure(window);
        window.appendLog(QStringLiteral("FATAL ") + tool + QStringLiteral(": unknown exception"));
        window.finishToolRun(tool + QStringLiteral(" failed"), false);
        QMessageBox::critical(&window, tool,
                              QStringLiteral("%1 failed safely because of an unexpected processing error.\n\n"
                                             "Diagnostic log: %2")
                                  .arg(tool, nativeLogPath(window)));
        return false;
    }
}

} // namespace

// For loaded sources a, b, c and checked c, a the result is 2, 0. A path checked twice gives its
// index twice, and a path loaded twice resolves to its first position. On failure `indices` is
// left empty, never partly filled.
bool tarvikCheckedSourceIndices(TarvikMainWindow& window, const QStringList& checked,
                                std::vector<std::uint64_t>& indices)
{
    indices.clear();
    if (checked.isEmpty()) {
        QMessageBox::warning(&window, QStringLiteral("Processing input"),
                             QStringLiteral("Check at least one loaded input file."));
        return false;
    }
    const QtSceneModel& scene = *window.sceneModel;
    std::vector<QString> sources;
    // Both sides go through the same normalisation, done once for the sources, so differently
    // written paths to one file compare equal.
    for (const auto& p : scene.source_paths)
        sources.push_back(tarvikNormalisedSourcePath(QString::fromStdString(p.string())));
    for (const QString& path : checked) {
        const QString wanted = tarvikNormalisedSourcePath(path);
        std::size_t i = 0;
        while (i < sources.size() && sources[i] != wanted)
            ++i;
        if (i == sources.size()) {
            indices.clear();
            QMessageBox::warning(&window, QStringLiteral("Processing input"),
                                 QStringLiteral("A checked source is no longer loaded."));
            return false;
        }
        indices.push_back(i);
    }
    return true;
}

bool tarvikIsDtmAnalysisTool(const QString& tool)
{
    for (const char* name : kDtmAnalysisTools)
        if (tool == QLatin1String(name))
            return true;
    return false;
}

// Matching is exact: "Slope" gives DtmAnalysis, "slope" gives Unknown. Several names may share a
// kind, and their body can tell them apart by the tool name in the run context.
ToolKind tarvikToolKind(const QString& tool)
{
    struct Row {
        const char* name;
        ToolKind kind;
    };
    static const Row rows[] = {
        {"Classification", ToolKind::GeometryVoxel},
        {"Geometry Classification", ToolKind::GeometryVoxel},
        {"Voxel Metrics", ToolKind::GeometryVoxel},
        {"Canopy Gap", ToolKind::CanopyGap},
        {"Merge Point Clouds", ToolKind::MergePointClouds},
        {"Clip Point Cloud", ToolKind::ClipPointCloud},
        {"Noise Removal", ToolKind::NoiseRemoval},
        {"Homogenize Point Density", ToolKind::HomogenizeDensity},
        {"Ground Filtering", ToolKind::GroundFiltering},
        {"DTM", ToolKind::Dtm},
        {"Height Normalization", ToolKind::HeightNormalization},
        {"CHM", ToolKind::Chm},
        {"Individual Tree Detection", ToolKind::TreeDetection},
        {"Crown Delineation", ToolKind::TreeDetection},
        {"Individual Tree Detection & Extraction", ToolKind::TreeDetection},
        {"Individual Tree Metrics", ToolKind::TreeMetrics},
        {"Grid Metrics", ToolKind::GridMetrics},
        {"Cloud Metrics", ToolKind::CloudMetrics},
        {"Boundary", ToolKind::Boundary},
        {"Virtual Forest", ToolKind::VirtualForest},
        {"Create Virtual Forest", ToolKind::VirtualForest},
    };
    for (const Row& row : rows)
        if (tool == QLatin1String(row.name))
            return row.kind;
    // Must come before the DTM analysis test, because "Contours" is in that list too and would
    // otherwise lose its own body. It still counts as a DTM analysis tool for the data checks.
    if (tool == QStringLiteral("Contours"))
        return ToolKind::Contours;
    return tarvikIsDtmAnalysisTool(tool) ? ToolKind::DtmAnalysis : ToolKind::Unknown;
}

// The memory figure follows the resident points, not the source total: 1,000,000 resident points
// give 45.8.
QString tarvikToolStartLine(const ToolStartFacts& f)
{
    // Each value goes to the placeholder of its own number, whatever its place in the text.
    return QStringLiteral("TOOL START | name=%1 | interactive=%2 | resident_points=%3 | source_points=%4 | files=%5 | "
                          "streaming=%6 | normalized=%7 | DTM=%8x%9 | CHM=%10x%11 | approx_point_memory_mb=%13 | "
                          "log=%12")
        .arg(f.tool, QString::number(f.interactive ? 1 : 0), QString::number(f.residentPoints),
             QString::number(f.sourcePoints), QString::number(f.files), QString::number(f.streaming ? 1 : 0),
             QString::number(f.normalized ? 1 : 0), QString::number(f.dtmCols), QString::number(f.dtmRows))
        .arg(QString::number(f.chmCols), QString::number(f.chmRows), f.logPath,
             oneDecimal(tarvikPointMemoryMb(f.residentPoints)));
}

// A megabyte here is 1,048,576 bytes, so 30,000,000 points give about 1373.3. The conversion to
// double comes first, which keeps the product from overflowing the integer type.
double tarvikPointMemoryMb(std::uint64_t points) { return static_cast<double>(points) * 48.0 / 1048576.0; }

FullDataDecision tarvikFullDataDecision(const FullDataGuardInput& in)
{
    // The skip test precedes the limit, so 40 million points that are all resident run without a
    // refusal. For a partly resident cloud, exactly 30,000,000 source points are loaded and
    // 30,000,001 are refused. Without source files there is nothing to load from, hence Refuse.
    if (in.useCheckedInputs || in.workflowRunning || in.dtmAnalysisTool || in.sourcePoints == 0 ||
        in.residentPoints == in.sourcePoints)
        return FullDataDecision::Skip;
    if (in.sourcePoints > kFullDataPointLimit || in.sourceFiles == 0)
        return FullDataDecision::Refuse;
    return FullDataDecision::Load;
}

QString tarvikNormalisedSourcePath(const QString& path)
{
    const QFileInfo info(path);
    // The canonical path resolves symbolic links but is empty for a file that doesn't exist. The
    // absolute path then stands in, so a source since deleted from disk can still be matched by
    // name.
    QString p = info.canonicalFilePath();
    if (p.isEmpty())
        p = info.absoluteFilePath();
    p = QDir::cleanPath(p);
#ifdef _WIN32
    p = p.toCaseFolded();
#endif
    return p;
}

// Registering a kind again replaces its earlier body.
void tarvikRegisterToolBody(ToolKind kind, ToolBody body) { toolBodies()[kind] = std::move(body); }

void tarvikClearToolBodies() { toolBodies().clear(); }

bool tarvikExecuteProcessingTool(TarvikMainWindow& window, const QString& tool, bool interactive,
                                 bool useCheckedInputs)
{
    // While a body waits in its event loop, a menu or console call can arrive here. It is refused
    // unless a permit is open, and each nested run uses up one permit as it enters.
    if (window.toolRunDepth > 0) {
        if (window.toolNestedRunsAllowed <= 0) {
            // Another run is waiting in its event loop and owns the resident
            // points; starting a second one could pull them from under it.
            QMessageBox::warning(&window, tool,
                                 QStringLiteral("Another processing tool is running. Wait for it to finish or stop "
                                                "it first."));
            return false;
        }
        --window.toolNestedRunsAllowed;
    }
    // Declaration order sets the order of clean-up. For a prerequisite of a running "CHM", `outer`
    // brings back that name and its start time when the nested run ends, and `depth` leaves them
    // alone as it isn't the outermost run.
    TopLevelRunGuard depth(window);
    OuterRunRecord outer(window);
    // A fault while the tool runs names it in the crash report.
    const CrashToolScope crashScope(tool.toStdString(), interactive ? "entered tool" : "running without dialog");

    const bool savedSubsetActive = window.subsetActive;
    const std::vector<bool> savedInputSources = window.workflowInputSources;
    const std::vector<bool> savedSourceEnabled = window.sceneModel->source_enabled;
    std::unique_ptr<SourceSubsetScope> scope;
    // Captures locals by reference, so a body must not keep the resolver beyond its run. The scope
    // it fills is owned here and so outlasts the body, which lets the result be merged after the
    // body has returned.
    const std::function<bool(const QStringList&)> resolver = [&window, &tool, &scope](const QStringList& checked) {
        return resolveCheckedInputs(window, tool, checked, scope);
    };

    bool result = false;
    try {
        result = runBody(window, tool, interactive, useCheckedInputs, resolver);
    } catch (...) {
        // The scope is released before the flag is put back, and both happen before the exception
        // travels on, so a caller never sees the subset state of a run that has ended.
        scope.reset();
        window.subsetActive = savedSubsetActive;
        throw;
    }
    // A successful standalone run may have changed what the checkpoints were built on. Failed
    // runs, prerequisite runs and steps of a workflow leave them in place.
    if (result && interactive && !window.workflowRunning) {
        window.workflowResumeCheckpoints.clear();
        window.appendLog(QStringLiteral("TarvikFlow resume checkpoints invalidated by standalone processing: ") + tool);
    }
    // mergeBack receives the result, so the scope knows whether the body succeeded. The saved
    // selections are restored before the views refresh, which therefore draw the whole project's
    // state and not the subset's.
    if (scope && scope->isActive()) {
        scope->mergeBack(result);
        window.subsetActive = savedSubsetActive;
        window.workflowInputSources = savedInputSources;
        window.sceneModel->source_enabled = savedSourceEnabled;
        window.refreshViews(4);
    }
    scope.reset();
    // Also covers runs whose scope was never made or not active. A nested run gets back the value
    // it found, which may be true if the outer run works on a subset.
    window.subsetActive = savedSubsetActive;
    return result;
}

bool tarvikRunProcessingTool(TarvikMainWindow& window, const QString& tool)
{
    return tarvikExecuteProcessingTool(window, tool, true, true);
}

// With no run active no permit is added, because an outermost run wouldn't take it and the
// leftover would later admit an unrelated nested run. Since checked inputs are off, the
// empty-cloud check and the full-data rules apply to the prerequisite.
bool tarvikRunPrerequisiteTool(TarvikMainWindow& window, const QString& tool)
{
    // The allowance is taken by the nested run as it enters.
    if (window.toolRunDepth > 0)
        ++window.toolNestedRunsAllowed;
    return tarvikExecuteProcessingTool(window, tool, false, false);
}

} // namespace tarvik
