#pragma once
// The palette, bounds and contour groups of the UI regression run.

#include <QString>

namespace tarvik {

struct UiRegressionRecord;
class TarvikMainWindow;

void tarvikUiRegressionPaletteGroup(UiRegressionRecord& record);
// Writes "workflow_contours.gpkg" and "contours.tarvikflow" into `folder`.
void tarvikUiRegressionContoursGroup(UiRegressionRecord& record, const QString& folder);

// Writes the folder "report_qa" with "report.html", its "Tools" pages and, when
// TARVIK_REPORT_PDF_QA is set, "report.pdf".
void tarvikUiRegressionReportGroup(UiRegressionRecord& record, const QString& folder);

// Sets the scene's global shift and scale and leaves them, reads two GeoTIFF
// round trips ("roundtrip_DTM.tif", "roundtrip_CHM.tif") into the scene's
// terrain and canopy grids.
void tarvikUiRegressionRasterGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder);

} // namespace tarvik
