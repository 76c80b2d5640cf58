#pragma once
// What a tiled 3DEP run leaves beside its tiles: the cached octree cells are
// trimmed to those that unfinished tiles still need, and each dataset gets a
// tile index shapefile with the state of every tile.

#include <QString>

#include "download/usgs3dep_records.h"

namespace tarvik {

// Deletes the cell files of each dataset's ".ept_cells" folder that no
// selected tile still to be downloaded needs. Never reports errors: a failed
// transform deletes nothing for that dataset.
void usgs3depPruneCellCache(const Usgs3depPlan& plan);

// Writes "<project>_tile_index.shp" into the tile folder of every dataset
// that has tiles. True when at least one index was written; `firstPath`
// receives the first one.
bool writeUsgs3depTileIndex(const Usgs3depPlan& plan, QString* firstPath, QString* error);

} // namespace tarvik
