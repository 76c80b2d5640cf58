#pragma once
// The selected-source workflow group of the UI regression run.

#include <QString>

namespace tarvik {

struct UiRegressionRecord;
class TarvikMainWindow;

// Runs an input + Voxel Metrics workflow on "geometry_attributes.las" and
// "remaining_source.las" of `folder` with only the second checked, writing
// "before_selected_run.tarvikflow", "selected_run.tarvikflow" and the folder
// "selected_workflow_voxels"; every piece of window state it changes is
// restored at its end.
void tarvikUiRegressionSelectedSourceGroup(TarvikMainWindow& window, UiRegressionRecord& record,
                                           const QString& folder);

} // namespace tarvik
