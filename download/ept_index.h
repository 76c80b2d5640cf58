#pragma once
// EPT (Entwine Point Tile) datasets: their ept.json, the octree keys and
// their extents, the depth for a wanted point spacing, the walk of the
// hierarchy pages that lists the cells over an area, the CRS helpers that move
// an area between longitude/latitude and a dataset's or the output's CRS, and
// the small planar geometry the 3DEP download shares (rings, areas, cover
// grids).

#include <QPointF>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "download/usgs3dep_records.h"

class QNetworkAccessManager;
class OGRCoordinateTransformation;

namespace tarvik {

using EptCellList = std::vector<std::pair<QString, qint64>>;
using LonLatRings = std::vector<std::vector<QPointF>>;

// Reads base + "ept.json".
bool readEptMetadata(QNetworkAccessManager& manager, const QString& eptBase, EptMeta& out, QString* error);

// Whether a text is an octree key "D-X-Y-Z" of four decimal integers. Keys
// come from downloaded pages and become file names and addresses, so any
// other form is treated as absent.
bool eptIsOctreeKey(const QString& key);
// The 2D square (minX, minY, maxX, maxY) of an octree key; zeros for a text
// that is not a key.
std::array<double, 4> eptKeyBounds(const EptMeta& meta, const QString& key);

// Lists the cells (key, points) down to `depth` whose squares meet `area`
// (minX, minY, maxX, maxY in the dataset CRS), with at most 8 pages in flight.
bool eptCells(QNetworkAccessManager& manager, const QString& eptBase, const EptMeta& meta,
              const std::array<double, 4>& area, int depth, EptCellList& cells, double& estimate, QString* error,
              const std::function<bool()>& cancelled, const std::function<void(int pages, quint64 cells)>& progress);
// Forgets the hierarchy pages kept from earlier walks.
void eptClearPageCache();

// Trims `cells` to the depth whose density best matches the spacing and
// sets `estimate` to the points of what remains inside the area.
void eptChooseDepth(const EptMeta& meta, const std::array<double, 4>& area, double spacing, double latitude,
                    EptCellList& cells, double& estimate);

// The CRS of an output: `crs` when it is a projected CRS, else the WGS 84 /
// UTM zone of the area's centre.
QString usgs3depOutputCrs(const QString& crs, const std::array<double, 4>& area);

struct CrsTransformDeleter {
    void operator()(OGRCoordinateTransformation* transform) const;
};
using CrsTransformPtr = std::unique_ptr<OGRCoordinateTransformation, CrsTransformDeleter>;
// Longitude (easting) first on both sides; null when either text is not a CRS.
CrsTransformPtr makeCrsTransform(const QString& from, const QString& to);
// The box of 9 x 9 points of `box` (minX, minY, maxX, maxY) transformed
// from `fromCrs` to `toCrs`; false when the transform cannot be made or one
// point fails.
bool transformBoundsSampled(const std::array<double, 4>& box, const QString& fromCrs, const QString& toCrs,
                            std::array<double, 4>& out);
// A lon/lat box expressed in `crs`: the box of 9 x 9 transformed points.
bool lonLatBoxToCrs(const std::array<double, 4>& area, const QString& crs, std::array<double, 4>& out);

// Even-odd rule; rings of fewer than 3 points contain nothing.
bool ringContains(const std::vector<QPointF>& ring, double x, double y);

struct RingSet {
    std::vector<std::vector<QPointF>> rings;
    std::vector<std::array<double, 4>> boxes; // minX, minY, maxX, maxY per ring

    RingSet() = default;
    explicit RingSet(std::vector<std::vector<QPointF>> from);
    bool contains(double x, double y) const;
    bool empty() const { return rings.empty(); }
};

// Approximate ground areas in square metres of lon/lat shapes.
double lonLatRingsArea(const LonLatRings& rings);
double lonLatBoxArea(const std::array<double, 4>& area);

// Rasterises rings into nx x ny cells from (x0, y0): 1 where an edge passes,
// 2 where the centre lies inside and no edge passes, 0 elsewhere.
std::vector<unsigned char> eptGridCover(const LonLatRings& rings, double x0, double y0, double cell, int nx,
                                        int ny);

} // namespace tarvik
