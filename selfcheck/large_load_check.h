#pragma once
// The "--large-load-check" self-check: one large LAS/LAZ file opened through
// the normal open path, with the opening time, the window's longest pause,
// the resident points, the process memory against what the computer has, the
// extent shown, the drawing of both views and the detail read when zooming
// in, measured and partly asserted.

#include <QString>

#include <cstdint>

class QImage;

namespace tarvik {

class TarvikMainWindow;

// The process's current and peak working set in gigabytes (bytes / 1e9), from
// the kernel's counters; 0 when they cannot be read.
double tarvikProcessMemoryGb();
double tarvikProcessPeakMemoryGb();

// The memory bound of the check: the peak stays strictly below 85 % of what
// was available (working set and free memory before opening).
bool tarvikLargeLoadMemoryHolds(double peakGb, double availableGb);

// Whether the whole file stayed resident through the overview and both zooms
// (`registered` the file's point total): zooming in then has nothing more to
// read and the zoom step is skipped with its reason instead of failing.
bool tarvikLargeLoadHeldWhole(std::uint64_t overview, std::uint64_t registered, std::uint64_t zoomed2D,
                              std::uint64_t zoomed3D);

// The pixels on every third row and column, from (0, 0), that differ from the
// pixel at (2, 2): how much of a view is drawn. 0 for an image under 3 x 3.
int tarvikLargeLoadDrawnPixels(const QImage& frame);

// Writes "large_load_check.txt" into `outputFolder` (created; it becomes the
// project folder). True when every assertion held and the file was written.
bool tarvikRunLargeLoadCheck(TarvikMainWindow& window, const QString& cloud, const QString& outputFolder);

} // namespace tarvik
