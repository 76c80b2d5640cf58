#pragma once
// The "--virtual-forest-check" self-check: the Virtual Forest tool's dialog
// as it opens, tree picking and the forest's distance limit, the walking
// forester (its physics and six pictures), the Virtual Forest layer's
// properties panel, and the ground the forest stands on without a DTM.

#include <QString>

namespace tarvik {

class TarvikMainWindow;

// Runs the check with `folder` (created) as the project folder; the pictures
// and "virtual_forest_results.txt" (PASS and FAIL lines) go there. True when
// every line passed and the result file was written.
bool tarvikRunVirtualForestCheck(TarvikMainWindow& window, const QString& folder);

} // namespace tarvik
