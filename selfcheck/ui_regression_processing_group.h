#pragma once
// The processing checklist and scope group of the UI regression run.

#include <QString>

namespace tarvik {

struct UiRegressionRecord;
class TarvikMainWindow;

// Writes "processing_files.png" and "ground_input_checklist.png" into `folder`;
// the window's scene is replaced for the dialog steps and restored.
void tarvikUiRegressionProcessingGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder);

} // namespace tarvik
