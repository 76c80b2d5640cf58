#include "tools/vertical_domain_guard.h"

#include <stdexcept>
#include <utility>

#include "scene/scene_model.h"
#include "terrain/dtm_interpolation.h"
#include "terrain/ground_processor.h"
#include "tools/terrain_classes.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

void swapZ(QtSceneModel& scene)
{
    std::vector<Point>& points = scene.points;
    std::vector<float>& other = scene.pointElevations;
    for (std::size_t i = 0; i < points.size(); ++i)
        std::swap(points[i].z, other[i]);
}

} // namespace

ElevationDomainScope::ElevationDomainScope(QtSceneModel& scene, const QString& tool,
                                           const std::function<void(const QString&)>& log)
    : scene_(scene)
{
    if (!scene.vertical_domain_hag)
        return;
    if (scene.pointElevations.size() != scene.points.size())
        throw std::runtime_error(kOriginalZUnavailable);
    // The validity mask says which heights are real; the engine run does not
    // change that, so it is kept aside rather than thrown away.
    savedValidity_ = scene.visibility_mask;
    swapZ(scene);
    swapped_ = true;
    scene.set_vertical_domain_hag(false);
    if (log)
        log(QStringLiteral("VERTICAL DOMAIN GUARD | using original elevation Z for ") + tool);
}

ElevationDomainScope::~ElevationDomainScope()
{
    if (!swapped_)
        return;
    swapZ(scene_);
    scene_.set_vertical_domain_hag(true);
    scene_.visibility_mask = std::move(savedValidity_);
}

GroundResult runOnElevationZ(ToolRunContext& run, const GroundParams& params, std::string* failure)
{
    QtSceneModel& scene = *run.window.sceneModel;
    const ElevationDomainScope elevations(scene, run.tool,
                                          [&run](const QString& line) { run.window.appendLog(line); });
    const std::vector<Point>& points = scene.points;
    // The classifier answers a failure with an empty mask and says why only in
    // its closing message; the reason is kept for the caller's report.
    std::string reason;
    // The filter polls the window's stop itself and ends with its threads
    // joined; the stop unwinds this thread only, once the filter returned.
    GroundResult result;
    const GroundProcessor processor(toolStopQuery(run));
    runStoppableToolOffWindow(run, [&](const ToolProgress& progress) {
        result = processor.classify(points, params, [&](int percent, const std::string& message) {
            if (message.starts_with(kGroundClassificationFailed))
                reason = message.substr(kGroundClassificationFailed.size());
            if (progress)
                progress(percent, message);
        });
    });
    if (result.stopped)
        throw ProcessingCancelled{};
    if (failure)
        *failure = std::move(reason);
    return result;
}

DTMGrid runOnElevationZWithClasses(ToolRunContext& run, const DtmWork& work)
{
    QtSceneModel& scene = *run.window.sceneModel;
    const ElevationDomainScope elevations(scene, run.tool,
                                          [&run](const QString& line) { run.window.appendLog(line); });
    const std::vector<Point>& points = scene.points;
    // The raster polls the window's stop on every thread of its rows; the
    // stop unwinds this thread only, once the build returned.
    const GroundStopQuery stop = toolStopQuery(run);
    DTMGrid grid;
    runStoppableToolOffWindow(run, [&](const ToolProgress& progress) {
        grid = work.useGroundMask
                   ? build_dtm(points, work.groundMask, work.params, progress, stop)
                   : build_dtm(points, tarvikClassSupportMask(points, work.classes), work.params, progress, stop);
    });
    if (ground_stop_requested(stop))
        throw ProcessingCancelled{};
    return grid;
}

} // namespace tarvik
