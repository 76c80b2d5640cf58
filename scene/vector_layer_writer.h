#pragma once
// Writes one vector layer of the scene to a GeoPackage (".gpkg"), GeoJSON
// (".geojson", ".json") or Shapefile (".shp") through GDAL/OGR. Columns take
// integer, real or text types from the layer's declared types; each feature
// becomes a polygon (closed, three or more vertices), a line string (two or
// more) or a point. The file is written under a temporary name beside the
// target (every Shapefile companion too) and moved over the target only when
// it is complete, so a failed write leaves an existing file as it was.

#include <QString>

#include "scene/layer_records.h"

namespace tarvik {

// True when every feature was written. The CRS text may be an EPSG code, WKT
// or PROJ text; text that cannot be read gives a layer without a spatial
// reference rather than a failure. On false `error` holds the reason.
bool tarvikWriteVectorLayer(const VectorLayerRecord& layer, const QString& outputPath, const QString& crsText,
                            QString& error);

} // namespace tarvik
