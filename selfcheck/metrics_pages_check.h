#pragma once
// The "--metrics-pages-check" self-check: the workflow editor's Cloud and
// Grid Metrics pages offer the options of the standalone tool dialogs, and
// both pages can be captured as pictures for a person to look at.

#include <QString>
#include <QStringList>

namespace tarvik {

class TarvikMainWindow;

// Runs the check with `folder` (created) as the project folder: writes the
// two page pictures and "metrics_pages_results.txt" into it. True when every
// check passed and the result file was written.
bool tarvikRunMetricsPagesCheck(TarvikMainWindow& window, const QString& folder);

} // namespace tarvik
