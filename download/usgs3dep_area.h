#pragma once
// The 3DEP download area taken from a vector: every vertex converted to
// longitude/latitude, the closed rings kept as the area polygons and the box
// around all vertices handed to the dialog.

#include <QPointF>
#include <QString>

#include <array>
#include <vector>

class OGRCoordinateTransformation;

namespace tarvik {

// One run of vertices of a vector, in its own CRS, and whether it counts as
// a polygon ring of the area.
struct Usgs3depAreaPart {
    std::vector<QPointF> points;
    bool ring = false;
};

struct Usgs3depArea {
    std::array<double, 4> box{0.0, 0.0, 0.0, 0.0}; // W, S, E, N in degrees
    std::vector<std::vector<QPointF>> polygons;    // lon/lat rings; empty when there is none
    QString name;
    QString description;
};

// Transforms all points in one call; on failure they stay as they were.
bool transformPointsInPlace(OGRCoordinateTransformation& transform, std::vector<QPointF>& points);

// A run of a loaded layer counts as a ring when it has at least 3 vertices
// and is closed or has at least 4.
bool usgs3depLayerPartIsRing(const std::vector<QPointF>& points);

// The area of parts in `crs` (`name` names the vector in the texts). False
// with `error` set, `out` unchanged.
bool usgs3depAreaFromParts(const QString& name, const QString& crs, const std::vector<Usgs3depAreaPart>& parts,
                           Usgs3depArea& out, QString* error);

// The area of a vector file; `projectCrs` stands in when the file has no CRS.
bool usgs3depAreaFromFile(const QString& path, const QString& projectCrs, Usgs3depArea& out, QString* error);

} // namespace tarvik
