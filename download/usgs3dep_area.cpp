/*
 * Turns vector features into a search area in longitude/latitude: a bounding box, a description
 * and the polygons to crop to. A file is read into parts, each marked as ring or not, and these go
 * through the same conversion that callers with parts of their own can use directly. The box comes
 * from the points of all parts, the polygons only from the rings. Failures return false with a
 * text for the user, and the output area is filled only once every conversion has succeeded.
 */
#include "download/usgs3dep_area.h"

#include <QFileInfo>

#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include "download/ept_index.h"
#include "pointcloud/vector_import.h"

namespace tarvik {
namespace {

// Returns false in every case, so a caller can set the text and leave in one statement; a null
// `error` is allowed.
bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

// Needs at least one point, so callers test the size first. The tolerance is in the units of the
// points' own CRS.
bool endsMeet(const std::vector<QPointF>& points)
{
    const QPointF d = points.front() - points.back();
    return std::hypot(d.x(), d.y()) < 1e-9;
}

} // namespace

// All or nothing: the points are overwritten only after each one has converted to finite
// coordinates, so a failure leaves them as they were. An empty list succeeds.
bool transformPointsInPlace(OGRCoordinateTransformation& transform, std::vector<QPointF>& points)
{
    if (points.empty())
        return true;
    // The OGR call takes x and y as separate arrays and converts them in place, hence the copies.
    std::vector<double> xs(points.size()), ys(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        xs[i] = points[i].x();
        ys[i] = points[i].y();
    }
    std::vector<int> ok(points.size(), 0);
    if (!transform.Transform(static_cast<int>(points.size()), xs.data(), ys.data(), nullptr, ok.data()))
        return false;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!ok[i] || !std::isfinite(xs[i]) || !std::isfinite(ys[i]))
            return false;
    }
    for (std::size_t i = 0; i < points.size(); ++i)
        points[i] = QPointF(xs[i], ys[i]);
    return true;
}

bool usgs3depLayerPartIsRing(const std::vector<QPointF>& points)
{
    // The size test runs first and keeps endsMeet away from an empty list. An open line of four or
    // more points counts as a ring here, whereas usgs3depAreaFromFile needs the source's closed
    // flag or meeting ends.
    return points.size() >= 3 && (endsMeet(points) || points.size() >= 4);
}

bool usgs3depAreaFromParts(const QString& name, const QString& crs, const std::vector<Usgs3depAreaPart>& parts,
                           Usgs3depArea& out, QString* error)
{
    std::vector<QPointF> all;
    std::vector<std::vector<QPointF>> rings;
    for (const Usgs3depAreaPart& part : parts) {
        // Ring points go into both lists: `all` gives the box, while `rings` keeps each polygon
        // separate. Each list is therefore transformed on its own below.
        all.insert(all.end(), part.points.begin(), part.points.end());
        if (part.ring && part.points.size() >= 3)
            rings.push_back(part.points);
    }
    if (all.empty())
        return fail(error, name + QStringLiteral(" has no features."));
    const CrsTransformPtr transform = makeCrsTransform(crs, QStringLiteral("EPSG:4326"));
    if (!transform)
        return fail(error, QStringLiteral("The CRS of ") + name + QStringLiteral(" cannot be converted to longitude/latitude."));
    if (!transformPointsInPlace(*transform, all))
        return fail(error, QStringLiteral("The features of ") + name +
                               QStringLiteral(" could not be converted to longitude/latitude."));
    for (auto& ring : rings) {
        if (!transformPointsInPlace(*transform, ring))
            return fail(error, QStringLiteral("The polygons of ") + name +
                                   QStringLiteral(" could not be converted to longitude/latitude."));
    }
    // Starts inside out, so the first point replaces all four limits.
    std::array<double, 4> box{1e300, 1e300, -1e300, -1e300};
    for (const QPointF& p : all)
        box = {std::min(box[0], p.x()), std::min(box[1], p.y()), std::max(box[2], p.x()), std::max(box[3], p.y())};
    // A point or a line along one axis still gives an area to search.
    if (box[2] - box[0] < 1e-5) {
        // A single point at longitude 10 becomes 9.9995 to 10.0005. Each axis is widened on its
        // own, so a north-south line keeps its length.
        box[0] -= 5e-4;
        box[2] += 5e-4;
    }
    if (box[3] - box[1] < 1e-5) {
        box[1] -= 5e-4;
        box[3] += 5e-4;
    }
    out.box = box;
    out.name = name;
    // Built before the rings are moved out below, since it reads their number.
    out.description = rings.empty()
                          ? QStringLiteral("the extent of %1 (no polygon in it, so the box is used)").arg(name)
                          : QStringLiteral("the %1 polygon(s) of %2; the AWS download is cropped to them")
                                .arg(QString::number(rings.size()), name);
    out.polygons = std::move(rings);
    return true;
}

bool usgs3depAreaFromFile(const QString& path, const QString& projectCrs, Usgs3depArea& out, QString* error)
{
    // GDAL opens only formats whose drivers are registered, so this precedes the load.
    register_ogr_drivers();
    VectorImport data;
    std::string readError;
    if (!load_vector_features(std::filesystem::path(path.toStdString()), std::string(), data, readError))
        return fail(error, QStringLiteral("The vector cannot be read: ") + QString::fromStdString(readError));
    const QString name = QFileInfo(path).fileName();
    QString crs = QString::fromStdString(data.crs_wkt).trimmed();
    // The file's own CRS wins; the project's is used only when the file's is missing or blank.
    if (crs.isEmpty())
        crs = projectCrs.trimmed();
    if (crs.isEmpty())
        return fail(error, name + QStringLiteral(" has no CRS and the project has none either; assign a CRS to the "
                                                 "vector first."));
    std::vector<Usgs3depAreaPart> parts;
    parts.reserve(data.parts.size());
    for (const VectorPart& source : data.parts) {
        Usgs3depAreaPart part;
        for (const VectorVertex& v : source.points)
            part.points.emplace_back(v.x, v.y);
        // A file's line becomes a ring only when it is a polygon's or closes
        // on itself.
        part.ring = part.points.size() >= 3 && (source.closed || (part.points.size() >= 4 && endsMeet(part.points)));
        parts.push_back(std::move(part));
    }
    // A file without any points is rejected there, with the message about having no features.
    return usgs3depAreaFromParts(name, crs, parts, out, error);
}

} // namespace tarvik
