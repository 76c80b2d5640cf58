#pragma once
// What a raster product is, guessed from its file name, and how a raster
// layer of that kind is shown.

#include <QString>

#include "scene/layer_records.h"

namespace tarvik {

// "Hillshade", "Slope", "Aspect", "Metric", "CHM", "Terrain", or empty: the
// first kind whose key words the lower-case base name (without the last
// suffix) contains.
QString tarvikProductKindFromFileName(const QString& path);

// Marks the record as a raster of `kind` (its role and the 2D/3D display that
// goes with it). An empty kind changes nothing; `title` becomes the band
// description of analysis rasters that have none.
void tarvikApplyRasterKind(RasterLayerRecord& record, const QString& kind, const QString& title);

} // namespace tarvik
