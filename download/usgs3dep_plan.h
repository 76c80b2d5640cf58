#pragma once
// The tiled 3DEP download plan: square tiles aligned to multiples of the tile
// size in the plan CRS, a point estimate per tile, the state of any tile file
// already on disk, the tile folders with their area marker (so a rerun finds
// its earlier files and a changed plan gets a fresh folder), the tile status
// colours and the small box geometry the plan and the tile downloads share.

#include <QColor>
#include <QPointF>
#include <QString>

#include <array>
#include <functional>
#include <vector>

#include "download/ept_index.h"
#include "download/usgs3dep_records.h"

class QNetworkAccessManager;

namespace tarvik {

// Grid and tile limits of a layout.
inline constexpr double usgs3depMaxGridCells = 2400000.0;
inline constexpr int usgs3depMaxTiles = 60000;

// Builds a plan for the ticked EPT entries over `area` (W, S, E, N in
// degrees): each dataset's ept.json, outline, newer datasets (Most recent
// only) and points in the area, in the project's CRS when it is projected,
// else the UTM zone of the area. On success `plan` is replaced (no tiles
// yet); on failure it is left as it was and `error` is set.
bool prepareUsgs3depPlan(QNetworkAccessManager& manager, const std::vector<Usgs3depTile>& ticked,
                         const std::array<double, 4>& area, double spacing, bool mostRecentOnly,
                         const LonLatRings& areaPolygons, const QString& areaName, const QString& projectCrs,
                         Usgs3depPlan& plan, QString* error, const std::function<void(const QString&)>& progress);

// Lays the tiles of `plan` out afresh. Returns the number of tiles, 0 when
// there is nothing to lay out, -1 over the grid or tile limits (tiles then
// empty).
int usgs3depLayoutPlanTiles(Usgs3depPlan& plan, double tileSize, double buffer, const QString& folder);

// The side (metres) of a square holding about 25 million points, on a
// 250 m step within 250 ... 20,000; 1000 without points or area.
double usgs3depSuggestedTileSize(const Usgs3depPlan& plan);

// 16 lower-case hexadecimal digits naming the dataset's area, density,
// buffer, CRS, polygons and newer-data mask (not the tile size).
QString usgs3depAreaSignature(const Usgs3depPlan& plan, const Usgs3depPlanSource& source);

// The folder of a dataset's tiles: "tiles_<size>m[_buffer<b>m]" inside the
// dataset folder, or "<that>_<n>" when that one holds another area's tiles.
QString usgs3depTileFolderName(const Usgs3depPlan& plan, const Usgs3depPlanSource& source, const QString& folder);

// The name of the marker file in a tile folder.
inline const QString usgs3depAreaMarkerName = QStringLiteral(".tarvik_3dep_area");

QColor usgs3depStatusColor(int status, bool selected, int alpha);

// Boxes are minX, minY, maxX, maxY.
double boundsOverlapArea(const std::array<double, 4>& a, const std::array<double, 4>& b);
bool ringIntersectsBox(const std::vector<QPointF>& ring, double minX, double minY, double maxX, double maxY);
// Share of 6 x 6 sample points of the box inside the set; 0 for an empty set.
double polygonShareOfBox(const RingSet& rings, const std::array<double, 4>& box);

} // namespace tarvik
