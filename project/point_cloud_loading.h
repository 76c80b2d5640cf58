#pragma once
// Loading the chosen point clouds under the "Loading point cloud" progress
// dialog: a streamed collection is registered on the GUI thread in four
// reported steps (no point is read); a resident load reads every point on a
// worker of the global thread pool while the GUI thread runs a local event
// loop, with per-mille progress and Cancel.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pointcloud/point_cloud.h"

class QProgressDialog;

namespace tarvik {

class TarvikMainWindow;

// The progress windows of an open leave the main window answering. The open
// holds the window's run record, so a command that would change the data
// under it is refused with a box and a log line, and any other one (opening
// the workflow editor, the log) is carried out; a window-modal progress would
// drop such a click without a word.
void tarvikLetWindowAnswerDuringOpen(QProgressDialog& dialog);

struct PointCloudLoadPlan {
    QStringList paths;
    bool streamed = false;
    std::uint64_t headerPoints = 0; // total of the headers, for the labels
    std::uint64_t maxPoints = 0;    // resident: the loader keeps a sample of at most this many
    PointCloudLoadTransform transform;
    // Called on the loader's thread before each progress report is handled;
    // tests press Cancel from it at a known point of the load.
    std::function<void()> beforeProgress;
};

// The body of a resident load task: one path through PointCloud::load, several
// through PointCloud::load_many, into `target`.
bool tarvikRunPointCloudLoadTask(const std::vector<std::filesystem::path>& paths, PointCloud& target,
                                 std::uint64_t maxPoints, const PointCloudLoadTransform& transform, std::string& error,
                                 const LoadProgress& progress = {});

// The same load run on the global pool while the GUI thread waits in a local
// event loop that holds back user input, so no command reaches the scene while
// the files are read; `target` is only touched by the worker.
bool tarvikRunPointCloudLoadTaskHoldingInput(const std::vector<std::filesystem::path>& paths, PointCloud& target,
                                             std::uint64_t maxPoints, const PointCloudLoadTransform& transform,
                                             std::string& error);

// Registers or loads the plan under the progress dialog. On success the scene
// holds the new catalog (streamed) or the new points (resident, shown by
// elevation). A failed or cancelled load changes nothing in the scene and
// returns the loader's or the catalog's error text.
bool tarvikLoadPointCloudsWithProgress(TarvikMainWindow& window, const PointCloudLoadPlan& plan, QString& error);

} // namespace tarvik
