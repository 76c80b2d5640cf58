#pragma once
// The tile rasters of a finished Catalog run as one in-memory mosaic layer
// (terrain, canopy height or an analysis raster), so the result is listed
// among the layers without reading a merged file; a terrain mosaic also
// becomes the scene's terrain and a canopy mosaic its canopy height model.

#include <QImage>
#include <QString>
#include <QStringList>

#include <vector>

#include "scene/layer_records.h"
#include "terrain/raster_mosaic.h"

namespace tarvik {

class TarvikMainWindow;
class QtSceneModel;

enum class CatalogMosaicKind { Terrain, CanopyHeight, Analysis };

// "DTM" in the name (any case) is terrain, else "CHM" canopy height, else an
// analysis raster.
CatalogMosaicKind tarvikCatalogMosaicKind(const QString& layerName);

// Grey image of the grid, southern row at the bottom, transparent where a
// cell is invalid; stretched from the minimum (0 for canopy height whose
// minimum is not above 0) to the maximum.
QImage tarvikCatalogMosaicGreyImage(const MosaicGrid& grid, CatalogMosaicKind kind);

// The raster layer record of a mosaic (grey image, not yet recoloured):
// extent, range, validity, role, ramp and legend of its kind. `scene` (may be
// null) gives the vertical display transform of a terrain legend.
RasterLayerRecord tarvikCatalogMosaicLayer(const QString& name, const MosaicGrid& grid, const QtSceneModel* scene);

// Merges the tile rasters, makes the mosaic the scene's terrain or canopy
// grid by its kind and, when `addAsLayer`, replaces the raster layers of that
// name with it. Nothing happens for no path or a failed merge.
void tarvikShowCatalogMosaicLayer(TarvikMainWindow& window, const QString& layerName, const QStringList& tilePaths,
                                  bool addAsLayer);

// The same for tiles already in memory, in the scene's display frame (the
// tile rasters of a running Catalog before they are read back from disk).
void tarvikShowCatalogMosaicLayer(TarvikMainWindow& window, const QString& layerName,
                                  const std::vector<MosaicGrid>& tiles, bool addAsLayer);

} // namespace tarvik
