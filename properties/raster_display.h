#pragma once
// The display pieces of a raster layer's properties apart from the widgets:
// the grey and palette images of a raster held in memory, the histogram of
// its preview, the file summary, and overviews for a GeoTIFF.

#include <QString>

class QLabel;

namespace tarvik {

struct RasterLayerRecord;

// Stretches the in-memory values (gridValues, row 0 the southern row) into
// the record's grey image (sourceImage) and its palette image (image) by the
// record's stretch and contrast, and stores the mapped range, in the raster's
// own units, as the legend range. False, with the images untouched, when the
// record holds no valid finite value.
bool tarvikRasterDisplayImage(RasterLayerRecord& record);

// A 300 x 76 histogram of the grey levels of the preview (the grey image, else
// the drawn one), transparent pixels left out; "No numeric preview available"
// when no pixel counts.
void tarvikDrawRasterHistogram(const RasterLayerRecord& record, QLabel* label);

// The "Raster information" text: size, bands, type, pixel size, NoData,
// extent and CRS, from the file when GDAL opens it. The record's extent lies
// in the scene's local frame (local = (source + shift) x scale); the text
// gives it in the source coordinates the CRS names.
QString tarvikRasterInformationText(const RasterLayerRecord& record, double scale = 1.0, double shiftX = 0.0,
                                    double shiftY = 0.0);

// Overviews at 2, 4, 8, 16 and 32 (average) for every band. The raster is
// opened read-only, so GDAL writes them to a ".ovr" file beside it and the
// source file itself stays as it was.
bool tarvikBuildRasterPyramids(const QString& path, QString& error);

} // namespace tarvik
