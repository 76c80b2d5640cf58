#pragma once
// The point-cloud input and shared-clip groups of the UI regression run.

#include <QString>

namespace tarvik {

struct UiRegressionRecord;
class TarvikMainWindow;

// Writes a 12-point LAS 1.2 fixture (format 3, scale 0.01) named `fileName`
// into `folder`: x = i + xOffset, y = i, z = 10 + i with every standard
// attribute set. The full path, or empty on any failure.
QString tarvikUiRegressionWriteLasFixture(const QString& folder, const QString& fileName, double xOffset);

// Writes "source_a.las" and "source_b.las" with their indexes, "attributes.tkc"
// and three screenshots into `folder`, and leaves both fixtures resident with
// both files checked for processing.
void tarvikUiRegressionInputGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder);
// Writes "SharedClipOutputs", "clip_settings.tarvikflow" and
// "shared_workflow_clip.png" into `folder`; puts back the input selection the
// input group found.
void tarvikUiRegressionSharedClipGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder);

} // namespace tarvik
