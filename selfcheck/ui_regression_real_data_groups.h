#pragma once
// The two groups of the UI regression run that work on real data named by the
// environment: the large-data timings (TARVIK_TEST_POINT_SOURCE, a LAS/LAZ
// file loaded whole, rendered, clipped and toggled with every step timed) and
// the real-project reproduction (TARVIK_REPRO_PROJECT, a project folder whose
// saved state and autosaved workflow are replayed in a scratch copy inside the
// output folder, never touching the original). Each records nothing while its
// variable is unset or empty.

#include <QString>

namespace tarvik {

struct UiRegressionRecord;
class TarvikMainWindow;

void tarvikUiRegressionLargeDataGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder);
void tarvikUiRegressionReproductionGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder);

} // namespace tarvik
