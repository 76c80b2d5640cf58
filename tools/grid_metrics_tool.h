#pragma once
// "Grid Metrics": point-cloud metrics per square cell of the resident cloud,
// written as files only (the metrics CSV, the light-profile CSV when leaf area
// is computed, one GeoTIFF per metric on request). Nothing stays in the scene.

#include <QString>

#include <vector>

namespace tarvik {

struct ToolRunContext;

// The CRS text of the metric rasters for a "Raster coordinate system" entry:
// 0 the CRS the cloud's LAS/LAZ file declares (empty when it has none or
// there is no file), 1 an EPSG code ("EPSG:" put in front unless there), 2 the
// typed text, 3 no CRS.
QString tarvikGridRasterCrsText(int entry, const QString& value, const QString& cloudPath);

// The grid size as log lines show it: the shortest text that reads back to
// the same single-precision value ("20", "0.5").
QString tarvikGridSizeText(float gridSize);

bool tarvikRunGridMetricsTool(ToolRunContext& run);

} // namespace tarvik
