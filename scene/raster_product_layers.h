#pragma once
// The DTM and CHM that tools and workflow runs produce, as raster layers of
// the scene: the two renderers of grid values into images, a robust value
// range from percentiles, and the two layer builders with their legends.
// Grid row 0 is the southern row and becomes the bottom image row.

#include <QImage>
#include <QString>

#include <cstdint>
#include <utility>
#include <vector>

#include "scene/layer_records.h"

namespace tarvik {

class QtSceneModel;
struct DTMGrid;
struct HeightGrid;

// Jet ramp (blue, cyan, green, yellow, red) from low to high. A cell is drawn
// only when its mask byte exists and is non-zero and its value is finite;
// the rest stays transparent. Empty image without cells or values.
QImage tarvikRenderTerrainImage(const std::vector<float>& values, const std::vector<std::uint8_t>& mask, int columns,
                                int rows, float low, float high);
// Grey ramp from low (black) to high (white), under the same drawing rules.
QImage tarvikRenderHeightImage(const std::vector<float>& values, const std::vector<std::uint8_t>& mask, int columns,
                               int rows, float low, float high);

// The nearest-rank p-th percentile (p clamped to 0..100, rank rounded half
// away from zero) of a non-empty list.
float tarvikPercentile(const std::vector<float>& values, double p);

// (lower, upper) percentiles of the finite values of the cells the mask does
// not exclude (cells beyond the mask count); the fallback when no value is
// left or the two percentiles do not make a range.
std::pair<double, double> tarvikRasterValueRange(const std::vector<float>& values,
                                                 const std::vector<std::uint8_t>& mask, double lowerPercent,
                                                 double upperPercent, double fallbackLow, double fallbackHigh);

// Terrain layer of a DTM: role "Terrain", the "Height" palette over the grid's
// range, the terrain surface in 3D, legend "Elevation (m)" in world units when
// the scene's load transform is active (no scene: the grid's own values).
RasterLayerRecord tarvikMakeTerrainLayer(const QString& name, const DTMGrid& grid, const QtSceneModel* scene);
// Canopy layer of a CHM: role "CHM", 2-98 % percentile stretch, draped on the
// canopy in 3D, legend "Height" over that stretch.
RasterLayerRecord tarvikMakeChmLayer(const QString& name, const HeightGrid& grid);

} // namespace tarvik
