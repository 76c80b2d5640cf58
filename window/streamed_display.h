#pragma once
// The main window's side of a streamed collection: which rectangle of the
// collection the 2D map or the 3D view needs and how many points it may hold,
// the background task that reads it (its result comes back through the
// window's future watcher and is applied by streamed_view_result.h), and the
// two slow preparations a refresh may start: the top-surface overview of a
// collection of tiles and the display pyramids of large sources.
//
// The refresh itself reads nothing; every file access runs on the global
// thread pool. Background tasks never touch the window directly: they post
// to the GUI thread through a guarded pointer, so a late result of a window
// that is gone is dropped.

#include <QFuture>
#include <QPointer>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "window/streamed_view_result.h"

template <typename T>
class QFutureWatcher;
class QTimer;

namespace tarvik {

class StreamingProjectCatalog;
class TarvikMainWindow;

// Flags the pyramid task reads after the window may be gone.
struct StreamedDisplayShared {
    std::atomic<bool> pyramidBuildRunning{false};
    std::atomic<bool> stopPyramidBuild{false};
};

// The streamed display's own window state (made once per window).
struct StreamedDisplayTasks {
    QFutureWatcher<StreamingViewResult>* watcher = nullptr;
    // The catalog whose top-surface overview was last started (identity only).
    const StreamingProjectCatalog* overviewCatalog = nullptr;
    QTimer* overviewTimer = nullptr;
    std::shared_ptr<StreamedDisplayShared> shared = std::make_shared<StreamedDisplayShared>();
    // Open holds (StreamedDisplayHold) and a refresh asked for during one.
    int holds = 0;
    bool refreshHeld = false;
    // A build that outlives the window stops at its next progress report.
    ~StreamedDisplayTasks() { shared->stopPyramidBuild = true; }
};

// Keeps refreshes from starting while the GUI thread rewrites the catalog's
// overview points or indexes (those writes pump events, and a background
// read must not see them half done): waits for a running read to be applied
// first; a refresh asked for meanwhile runs when the last hold ends.
class StreamedDisplayHold {
public:
    explicit StreamedDisplayHold(TarvikMainWindow& window);
    ~StreamedDisplayHold();
    StreamedDisplayHold(const StreamedDisplayHold&) = delete;
    StreamedDisplayHold& operator=(const StreamedDisplayHold&) = delete;

private:
    TarvikMainWindow& window_;
};

// --- Rectangle and budget ---------------------------------------------------------------------

struct StreamedRegionRequest {
    std::array<double, 4> main{}; // min x, min y, max x, max y (float frame)
    std::array<double, 4> second{};
    bool hasSecond = false;
    std::uint64_t budget = 0;
};

// The 3D view's request. `unionRect` is the selected sources' extent in the
// float frame, `selectedPoints` their header total. With a 3D view and
// (a selected pyramid or several sources) the view's ground footprint,
// widened by 15 % on each side, narrows the rectangle, a focus window a
// quarter of its area or less becomes the main rectangle with the rest as
// the second, and the budget is 5,000,000 (one source) or 2,500,000.
StreamedRegionRequest tarvikPlanStreamed3DRegion(const std::array<double, 4>& unionRect, std::uint64_t selectedPoints,
                                                 std::size_t selectedCount, bool anyPyramid, bool haveView,
                                                 const std::optional<std::array<double, 4>>& footprint,
                                                 const std::array<double, 4>& focus, std::uint64_t displayBudget,
                                                 bool autoThreshold, std::uint64_t thresholdPoints);

// The 2D map's request: the visible extent widened by 12 % (at least 1.0)
// on each side and cut to the collection; false when nothing is left. The
// budget grows with the zoom (0.57 to 1.89 times the display budget, within
// 250,000 .. 5,000,000), or, with pyramids or several sources, 1.5 points per
// device pixel within 1,500,000 .. 6,000,000.
bool tarvikPlanStreamed2DRegion(const std::array<double, 4>& visible, const std::array<double, 4>& collection,
                                bool pixelBudget, double widgetWidth, double widgetHeight, double pixelRatio,
                                std::uint64_t displayBudget, StreamedRegionRequest& out);

// The view stays inside the last streamed rectangle (1e-6 tolerance) at the
// same zoom level, with unchanged data and points resident: no new read.
bool tarvikStreamedRefreshSkips(const StreamedViewState& state, const std::array<double, 4>& main,
                                std::uint64_t dataRevision, bool residentEmpty);

// --- The background read ----------------------------------------------------------------------

struct StreamingTaskInputs {
    std::shared_ptr<StreamingProjectCatalog> catalog;
    StreamedRegionRequest request;
    std::vector<std::uint64_t> selected; // ascending
    std::uint64_t revision = 0;
    bool topView = true; // the 2D map
};

// Reads the main rectangle (and, when the collection's display index is
// ready, the second with 500,000 points) through region streaming; a 3D
// result of more than 200,000 points carries a prebuilt level of detail.
StreamingViewResult tarvikStreamVisibleRegion(const StreamingTaskInputs& inputs);
// Moves a finished read's result out of its future, which is left empty: the
// future's own store would otherwise hold a second copy of every displayed
// point until the next read ends.
StreamingViewResult tarvikTakeStreamingResult(QFuture<StreamingViewResult> future);

// --- Window operations ------------------------------------------------------------------------

// Makes the watcher and installs the refresh as the window's streamed-view runner.
void tarvikInstallStreamedDisplay(TarvikMainWindow& window);
// One refresh for the view named by the window's refreshFor3D.
void tarvikRefreshStreamingView(TarvikMainWindow& window);
// Starts the one-time display-pyramid build when none runs.
void tarvikStartDisplayPyramidBuild(TarvikMainWindow& window);
// The overview timer's tick: tiles of the overview read so far.
void tarvikReportOverviewProgress(TarvikMainWindow& window);
// The display pyramid task's progress answer: go on while no stop was asked.
bool tarvikDisplayPyramidMayContinue(const StreamedDisplayShared& shared);

} // namespace tarvik
