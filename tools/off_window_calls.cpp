/*
 * Connects tool runs to the engines: small factories turn run, scene or task state into the
 * callback shapes engines expect, and the runners execute one heavy engine call on a worker. A
 * runner looks up the scene and points on the calling thread, then hands over a lambda that
 * borrows them by reference; this holds because the call returns only when the engine has ended.
 * The callables from the factories live longer than the factory call, so the run, scene or task
 * they capture must outlive them.
 */
#include "tools/off_window_calls.h"

#include <algorithm>
#include <stdexcept>

#include "canopy/tree_analysis.h"
#include "canopy/tree_chm_watershed.h"
#include "canopy/tree_dalponte2016.h"
#include "canopy/tree_silva2016.h"
#include "metrics/cloud_metrics_params.h"
#include "metrics/metric_definition_text.h"
#include "metrics/voxel_metric_values.h"
#include "metrics/voxel_settings.h"
#include "scene/scene_model.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Returns a reference and copies nothing, so the chosen list must stay alive and unchanged until
// the engine is done. Null selects the scene's resident points.
const std::vector<Point>& pointsOf(ToolRunContext& run, const std::vector<Point>* points)
{
    return points ? *points : run.window.sceneModel->points;
}

} // namespace

int tarvikCountPercent(std::int64_t done, std::int64_t total)
{
    if (total <= 0)
        return 0;
    // Integer division rounds down, so 1999 of 2000 gives 99 and 100 appears only once `done`
    // reaches `total`. A count past the end, such as 5 of 4, is cut from 125 to 100.
    return static_cast<int>(std::clamp<std::int64_t>(done * 100 / total, 0, 100));
}

// Lets the stop exception pass through to the engine, for engines that expect to be ended by a
// throw.
ToolProgress plainToolProgress(ToolRunContext& run)
{
    return [&run](int percent, const std::string& message) { toolRunProgress(run, percent, message); };
}

ContinuingToolProgress progressWithStop(ToolRunContext& run)
{
    return [&run](int percent, const std::string& message) {
        try {
            toolRunProgress(run, percent, message);
        } catch (const ProcessingCancelled&) {
            // This shape answers the stop instead of throwing it; the engine
            // ends its loop and the run frame reads the flag afterwards.
            return false;
        }
        // Reads the flag again after a report that did not throw, so a stop raised meanwhile is
        // still answered. Exceptions other than the cancel one are not caught and reach the
        // engine.
        return !run.window.stopRequested.load();
    };
}

std::function<void()> cancellationCheck(ToolRunContext& run) { return run.stopCheckFunction(); }

std::function<bool(QStringList& paths)> checkedInputResolver(ToolRunContext& run)
{
    return [&run](QStringList& paths) {
        // The caller's list is overwritten with the checked inputs before the resolver may edit
        // it. Without a resolver the answer is false, though the list still holds those inputs.
        paths = run.checkedInputs;
        return run.resolveCheckedInputs ? run.resolveCheckedInputs(paths) : false;
    };
}

std::function<bool(double x, double y, double& z)> groundElevationAdapter(QtSceneModel& scene)
{
    return [&scene](double x, double y, double& z) { return scene.groundElevationAt(x, y, z); };
}

MetricCheck customMetricCheck()
{
    // Packs the two strings into the definition the validator takes; the validator fills `error`
    // itself.
    return [](const std::string& name, const std::string& expression, std::string& error) {
        return validate_custom_metric(MetricDefinition{name, expression}, error);
    };
}

MetricCheck voxelMetricCheck()
{
    // This validator already has the callback's signature, so it needs no adapter.
    return validateVoxelMetricDefinition;
}

HeightNormalizationResult runHeightNormalizationOffWindow(ToolRunContext& run, const HeightNormalizationWork& work)
{
    const QtSceneModel& scene = *run.window.sceneModel;
    const std::vector<Point>& points = pointsOf(run, work.points);
    // The terrain grid is passed only when the work asks for it and the scene's grid is usable;
    // otherwise the engine gets null.
    const DTMGrid* dtm = work.useDtm && scene.dtm.usable() ? &scene.dtm : nullptr;
    return callEngineOffWindow<HeightNormalizationResult>(run, [&](const ToolProgress& progress) {
        return HeightNormalizer{}.normalize(points, &scene.pointElevations, work.groundMask, dtm, work.params,
                                            progress);
    });
}

// The four CHM runners differ only in their engine and parameter type. They read the scene's grids
// in place, so these must not be replaced while the worker runs.
TreeDetectionOutput runSilva2016OffWindow(ToolRunContext& run, const Silva2016Params& params, const ChmTreeWork& work)
{
    const QtSceneModel& scene = *run.window.sceneModel;
    const std::vector<Point>& points = pointsOf(run, work.points);
    return callEngineOffWindow<TreeDetectionOutput>(run, [&](const ToolProgress& progress) {
        return segment_trees_silva2016(points, scene.chm, scene.dtm, scene.heightAboveGroundCloud, params, progress);
    });
}

TreeDetectionOutput runDalponteOffWindow(ToolRunContext& run, const DalponteParams& params, const ChmTreeWork& work)
{
    const QtSceneModel& scene = *run.window.sceneModel;
    const std::vector<Point>& points = pointsOf(run, work.points);
    return callEngineOffWindow<TreeDetectionOutput>(run, [&](const ToolProgress& progress) {
        return segment_trees_dalponte2016(points, scene.chm, scene.dtm, scene.heightAboveGroundCloud, params,
                                          progress);
    });
}

TreeDetectionOutput runWatershedOffWindow(ToolRunContext& run, const WatershedParams& params, const ChmTreeWork& work)
{
    const QtSceneModel& scene = *run.window.sceneModel;
    const std::vector<Point>& points = pointsOf(run, work.points);
    return callEngineOffWindow<TreeDetectionOutput>(run, [&](const ToolProgress& progress) {
        return segment_trees_watershed(points, scene.chm, scene.dtm, scene.heightAboveGroundCloud, params, progress);
    });
}

TreeDetectionOutput runRegionGrowingOffWindow(ToolRunContext& run, const RegionGrowParams& params,
                                              const ChmTreeWork& work)
{
    const QtSceneModel& scene = *run.window.sceneModel;
    const std::vector<Point>& points = pointsOf(run, work.points);
    return callEngineOffWindow<TreeDetectionOutput>(run, [&](const ToolProgress& progress) {
        return segment_trees_region_growing(points, scene.chm, scene.dtm, scene.heightAboveGroundCloud, params,
                                            progress);
    });
}

std::vector<TarvikTreeAttribute> runTreeAnalysisOffWindow(ToolRunContext& run, const TreeAnalysisWork& work)
{
    const QtSceneModel& scene = *run.window.sceneModel;
    const std::vector<Point>& points = pointsOf(run, work.points);
    return callEngineOffWindow<std::vector<TarvikTreeAttribute>>(run, [&](const ToolProgress& progress) {
        // The tree labels come from the scene even when `work.points` names another list.
        return analyze_segmented_trees(points, scene.pointTreeIds, scene.dtm, scene.heightAboveGroundCloud,
                                       work.params, progress);
    });
}

ToolProgress modalGeometryTaskProgress(ModalGeometryTask& task)
{
    return [&task](int percent, const std::string& message) {
        // Tested before anything is stored, so a report arriving after Cancel changes neither
        // percent nor message. It ends the engine with a plain runtime error, not with
        // ProcessingCancelled.
        if (task.cancelled.load())
            throw std::runtime_error(kModalGeometryCancelled);
        task.percent.exchange(percent);
        // The percent is atomic and needs no lock, but the string is shared between threads, so
        // the dialog must hold this lock to read it.
        std::lock_guard<std::mutex> guard(task.lock);
        // A caller may pass the task's own message back to update only the percent; the copy onto
        // itself is then skipped.
        if (&message != &task.message)
            task.message = message;
    };
}

} // namespace tarvik
