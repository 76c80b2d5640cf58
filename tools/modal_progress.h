#pragma once
// Long tree segmentations that must stay cancellable run behind a modal
// progress dialog with a Cancel button: the task goes to the global pool, the
// GUI thread keeps its event loop, progress reaches the dialog every 75 ms,
// and cancellation and task failures come back as exceptions on the GUI
// thread. Also the small helpers the tree and terrain tools call around those
// runs.

#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "canopy/segmentation_types.h"
#include "canopy/tree_attributes.h"
#include "canopy/tree_detection_params.h"
#include "pointcloud/point.h"
#include "scene/layer_records.h"
#include "terrain/dtm_grid.h"
#include "tools/off_window_calls.h"
#include "tools/run_progress.h"

class QProgressDialog;
class QWidget;

namespace tarvik {

class QtSceneModel;

using TreeTaskProgress = std::function<void(int, const std::string&)>;

// Runs `work` on Qt's global pool while the GUI thread keeps its event loop
// behind `dialog`, then closes the dialog. Cancel raises `task.cancelled`;
// every `intervalMs` a tick first raises it when `stop` answers true, then
// shows the task's latest report on the dialog and hands it to `forward` (a
// throwing forward asks for a cancel; it never leaves the tick). Either
// callback may be empty. Answers the exception `work` ended with, if any.
std::exception_ptr tarvikRunModalTask(QProgressDialog& dialog, ModalGeometryTask& task, int intervalMs,
                                      const std::function<bool()>& stop, const ToolProgress& forward,
                                      const std::function<void()>& work);

// Runs `task(progress)` on a pool thread behind the dialog. Returns when the
// task finished; throws forestseg::Cancelled when Cancel was pressed, `cancel`
// answered true or `progress` threw (even if the task then completed);
// otherwise rethrows the task's own exception after the dialog closed. Either
// callback may be empty. `progress` runs on the GUI thread only; `cancel` is
// also asked by the task's kernels on the pool thread, so it must be safe to
// call from there (the window's Stop query reads an atomic flag).
void tarvikRunTreeBackground(QWidget* parent, const QString& label, const std::function<void(const TreeTaskProgress&)>& task,
                             const TreeTaskProgress& progress, const std::function<bool()>& cancel);

template <class Task>
void tree_background(QWidget* parent, const QString& label, Task task, TreeTaskProgress progress,
                     std::function<bool()> cancel)
{
    tarvikRunTreeBackground(
        parent, label, [&task](const TreeTaskProgress& report) { task(report); }, progress, cancel);
}

// What a tool body hands to tree_background: the run's progress reporter and
// the window's Stop action (read on every tick, so Stop reaches the kernels'
// cancel checks).
TreeTaskProgress treeBackgroundStatus(ToolRunContext& run);
std::function<bool()> treeBackgroundStop(ToolRunContext& run);
// A tool body's modal tree task with those two; a cancelled task raises the
// window's stop flag and ends the run as stopped (ProcessingCancelled).
void tarvikRunToolTreeTask(ToolRunContext& run, const QString& label,
                           const std::function<void(const TreeTaskProgress&)>& task);

// The two long point-based methods of the tool runner; each writes its result
// into `result` only when the task ended normally (not failed or cancelled).
void tarvikFerrazTreeBackground(QWidget* parent, const QString& label, const QtSceneModel& scene,
                                const std::vector<Point>& points, const FerrazParams& params,
                                std::optional<TreeDetectionOutput>& result, TreeTaskProgress progress,
                                std::function<bool()> cancel);
void tarvikFalkowskiTreeBackground(QWidget* parent, const QString& label, const QtSceneModel& scene,
                                   const std::vector<Point>& points, const FalkowskiParams& params,
                                   std::optional<TreeDetectionOutput>& result, TreeTaskProgress progress,
                                   std::function<bool()> cancel);

// The points a tree segmentation should see: with `apply` (the cloud holds
// heights) and a validity mask that clears some point, a copy in `scratch`
// whose points without a valid height sit at z = -1,000,000, so they never
// form trees; otherwise the model's own points.
const std::vector<Point>& tarvikMaskPointsWithoutHag(bool apply, const QtSceneModel& model,
                                                     std::vector<Point>& scratch);
// Labels of points without a valid height above ground become 0.
void tarvikClearLabelsWithoutHag(std::vector<std::int32_t>& labels, bool apply, const QtSceneModel& model);
std::uint64_t tarvikCountLabelled(const std::vector<std::int32_t>& labels);
// Cells whose validity byte is 0 get NaN.
void tarvikApplyDtmMask(DTMGrid& grid);
// Removes every layer record named exactly `name`, keeping the others' order.
void tarvikRemoveRasterLayersNamed(std::vector<RasterLayerRecord>& layers, const QString& name);
void tarvikRemoveVectorLayersNamed(std::vector<VectorLayerRecord>& layers, const QString& name);

// Crown base and crown length of the virtual forest's trees: mode 0 keeps
// them, mode 1 takes the `percentile` of each tree's point heights (trees with
// fewer than 20 usable points fall back to `fraction` of the height), any
// other mode uses the fraction. Answers the number of fallbacks.
std::uint64_t tarvikEstimateCrownBaseHeights(std::vector<TarvikTreeAttribute>& trees, const std::vector<Point>& points,
                                             const std::vector<std::uint32_t>& labels, const QtSceneModel& model,
                                             int mode, double percentile, double fraction);

} // namespace tarvik
