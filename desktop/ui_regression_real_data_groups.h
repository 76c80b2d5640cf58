#pragma once
// The two last groups of the UI regression run, on real data named by the
// environment: "TARVIK_TEST_POINT_SOURCE" (a LAS/LAZ file) for the large-data
// timings and "TARVIK_REPRO_PROJECT" (a project folder, only read) for the
// real-project reproduction. The run calls each only when its variable is set.

#include <QString>

namespace tarvik {

struct UiRegressionRecord;
class TarvikMainWindow;

// Loads the whole file resident, clips all but its first 233 points into a
// second source and toggles the two, with a "TIMING " line per step; writes
// "large_clip.png" into `folder`. Leaves the window shown off screen.
void tarvikUiRegressionLargeDataGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder);
// Restores a copy of the project's state in "reload_repro" of `folder` and runs
// its autosaved workflow there with outputs under "reload_repro/products".
void tarvikUiRegressionReproductionGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder);

} // namespace tarvik
