#pragma once
// The "--empty-basemap-test" self-check: in a window without any data the
// Earth Imagery dialog opens and accepts "Add imagery" without asking for a
// layer first, the live basemap comes on in its placeholder coordinate
// system, and the first raster layer moves the basemap to the raster's.

#include <QString>

namespace tarvik {

class TarvikMainWindow;

// `raster` is a GeoTIFF in EPSG:32617. Writes the lines to `resultFile`
// (no closing line) and the empty map's picture to `resultFile` +
// "_empty.png". True when every line passed and the result file was written.
bool tarvikRunEmptyBasemapTest(TarvikMainWindow& window, const QString& raster, const QString& resultFile);

} // namespace tarvik
