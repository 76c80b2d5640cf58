#pragma once
// Raster and vector files as layers of the scene model: GDAL/OGR opens them
// and fills RasterLayerRecord (size, bounds, CRS text, band roles and a
// preview of at most 4096 pixels on the long side) and VectorLayerRecord
// (features with vertices, attribute values and canopy-gap IDs). The preview
// of a single-band raster is grey; the layer properties colour it later.

#include "scene/layer_records.h"

#include <QImage>
#include <QSize>
#include <QString>

#include <gdal.h>

#include <vector>

class GDALDataset;
class OGRGeometry;
class OGRSimpleCurve;

namespace tarvik {

// The preview size for a raster of width x height: at most 4096 on the long
// side, at least 1 on each side.
QSize tarvikRasterPreviewSize(int width, int height);

bool tarvikLoadRasterLayer(const QString& path, RasterLayerRecord& record, QString& error);

// Rebuilds the preview of a loaded record after its display settings
// changed; the record keeps its previous images when this fails.
bool tarvikRebuildRasterPreview(RasterLayerRecord& record, QString& error);

// Grey (one or two bands) or colour (three or more) preview; a null image on
// failure. low and high receive the stretch range of a grey preview.
QImage tarvikRenderRasterPreview(GDALDataset* dataset, int width, int height, double lowPct, double highPct,
                                 int resampling, int contrast, double* low, double* high, int stretchMode,
                                 double stddev, double userMin, double userMax, int redBand, int greenBand,
                                 int blueBand);

// Each positive gap ID in its own hue; maxId receives the largest ID seen.
QImage tarvikRasterPreviewGapIds(GDALDataset* dataset, int width, int height, int& maxId);

GDALRIOResampleAlg tarvikResampleAlgorithm(int resampling);

// t in [0, 1] through the contrast curve: 1 square root, 2 logarithmic,
// 3 histogram equalisation through the cumulative table, else linear.
double tarvikContrastTransfer(double t, int contrast, const std::vector<double>* table);

// Nearest-rank percentile (no interpolation); 0 for an empty list.
double tarvikRasterPercentile(std::vector<float> values, double percent);

// Every feature of every layer of a vector file, in the CRS of the first
// layer that declares one (record.crs); a later layer in another CRS is
// reprojected into it as it is read. False with `error` when the file does not
// open or a layer cannot be reprojected.
bool tarvikLoadVectorLayer(const QString& path, VectorLayerRecord& record, QString& error);

// Appends one drawn element per point, line, ring and polygon ring of the
// geometry (collections recursively); multi-points and other types add none.
void tarvikAppendGeometryFeatures(const OGRGeometry* geometry, std::vector<QtVectorFeature>& features,
                                  double value, const QMap<QString, QString>& attributes);
void tarvikAppendCurvePoints(const OGRSimpleCurve* curve, std::vector<QPointF>& vertices);

} // namespace tarvik
