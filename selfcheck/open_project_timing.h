#pragma once
// The "--open-project-timing" self-check: reopens a saved project and
// reports how long that takes, the restore's own phase timings, whether the
// points still carry their tree ids (and ground points none) and whether the
// tree colours are shown, with a picture of the reopened 3D view. It passes
// no verdict on the figures: the result ends "RESULT PASS" whenever a
// project was opened, and "RESULT FAIL" when the folder holds no project file
// or the project did not open.

#include <QString>

namespace tarvik {

class TarvikMainWindow;

// Writes "open_project_timing.txt" and "reopened_3d.png" into `outputFolder`
// (created). True when a project was opened and the result file written.
bool tarvikRunOpenProjectTiming(TarvikMainWindow& window, const QString& projectFolder, const QString& outputFolder);

} // namespace tarvik
