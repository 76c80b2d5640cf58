#pragma once
// The runners that hand one heavy engine call of a tool run to a worker of the
// global pool (the GUI thread waits in a local event loop and shows progress),
// the result slot they fill, and the small callback adapters the tool bodies
// pass to engines and editors. A stop raised on the window reaches the engine
// at its next progress report, and engines that poll the thread's cancel
// context see it there as well.

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "canopy/segmentation_types.h"
#include "canopy/tree_attributes.h"
#include "canopy/tree_detection_params.h"
#include "terrain/height_normalization.h"
#include "tools/run_progress.h"

namespace tarvik {

class QtSceneModel;

// Percent of a counted progress: 64-bit arithmetic (per-point counts pass
// 21 million long before a resident cloud's limit), clamped to 0..100, and 0
// when nothing is to be done.
int tarvikCountPercent(std::int64_t done, std::int64_t total);

// Adapters of the table of callback shapes.
ToolProgress plainToolProgress(ToolRunContext& run);
// Forwards, then answers false once the window's stop flag is raised.
ContinuingToolProgress progressWithStop(ToolRunContext& run);
// Throws ProcessingCancelled when the window's stop flag is raised.
std::function<void()> cancellationCheck(ToolRunContext& run);
std::function<bool(QStringList& paths)> checkedInputResolver(ToolRunContext& run);
std::function<bool(double x, double y, double& z)> groundElevationAdapter(QtSceneModel& scene);
using MetricCheck = std::function<bool(const std::string& name, const std::string& expression, std::string& error)>;
MetricCheck customMetricCheck();
MetricCheck voxelMetricCheck();

// Runs `engine(progress)` off the window and moves its answer into `slot`
// (replacing what was there). When the engine or the stop check throws, the
// slot stays empty and the exception reaches the caller unchanged, except that
// an engine giving up because the user stopped (its own cancel exception or a
// failure raised after the stop) ends as ProcessingCancelled.
template <class Result, class Engine>
void runEngineOffWindow(ToolRunContext& run, std::optional<Result>& slot, Engine&& engine)
{
    slot.reset();
    runToolOffWindow(run, [&slot, &engine](const ToolProgress& progress) { slot.emplace(engine(progress)); });
}

template <class Result, class Engine>
Result callEngineOffWindow(ToolRunContext& run, Engine&& engine)
{
    std::optional<Result> slot;
    runEngineOffWindow<Result>(run, slot, std::forward<Engine>(engine));
    return std::move(*slot);
}

// Work records of the runners. Points default to the resident points.
struct HeightNormalizationWork {
    const std::vector<Point>* points = nullptr;
    const std::vector<std::uint8_t>* groundMask = nullptr;
    bool useDtm = false;
    HeightNormalizationParams params;
};
struct ChmTreeWork {
    const std::vector<Point>* points = nullptr;
};
struct TreeAnalysisWork {
    const std::vector<Point>* points = nullptr;
    TreeAnalysisParams params;
};

// Height Normalization with the scene's original elevations as the Z override.
HeightNormalizationResult runHeightNormalizationOffWindow(ToolRunContext& run, const HeightNormalizationWork& work);
// The CHM tree methods with the scene's CHM, DTM and normalised-cloud flag.
TreeDetectionOutput runSilva2016OffWindow(ToolRunContext& run, const Silva2016Params& params,
                                          const ChmTreeWork& work = {});
TreeDetectionOutput runDalponteOffWindow(ToolRunContext& run, const DalponteParams& params,
                                         const ChmTreeWork& work = {});
TreeDetectionOutput runWatershedOffWindow(ToolRunContext& run, const WatershedParams& params,
                                          const ChmTreeWork& work = {});
TreeDetectionOutput runRegionGrowingOffWindow(ToolRunContext& run, const RegionGrowParams& params,
                                              const ChmTreeWork& work = {});
// Tree measurement of the scene's tree labels (no separate cancel query: a
// stop ends it at its next progress report).
std::vector<TarvikTreeAttribute> runTreeAnalysisOffWindow(ToolRunContext& run, const TreeAnalysisWork& work);

// State a modal task (geometry, voxel or tree) shares with its dialog.
struct ModalGeometryTask {
    std::atomic<bool> cancelled{false};
    std::atomic<int> percent{0};
    std::mutex lock;
    std::string message;
};
// The task's progress callable: throws "Cancelled; no in-memory changes
// committed" once the dialog's Cancel was pressed, else stores the report.
ToolProgress modalGeometryTaskProgress(ModalGeometryTask& task);
inline constexpr const char* kModalGeometryCancelled = "Cancelled; no in-memory changes committed";

} // namespace tarvik
