#pragma once
// The palette, bounds and contour groups of the UI regression run.

#include <QString>

namespace tarvik {

struct UiRegressionRecord;

void tarvikUiRegressionPaletteGroup(UiRegressionRecord& record);
// Writes "workflow_contours.gpkg" and "contours.tarvikflow" into `folder`.
void tarvikUiRegressionContoursGroup(UiRegressionRecord& record, const QString& folder);

} // namespace tarvik
