#include "scene/project_crs.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <cpl_error.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <limits>
#include <string>

#include "pointcloud/las_header_cache.h"
#include "scene/scene_model.h"

namespace tarvik {

namespace {

const QString kDash = QStringLiteral(" \u2014 ");

QString epsgCode(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("EPSG:([0-9]+)"));
    const QRegularExpressionMatch match = pattern.match(text);
    return match.hasMatch() ? QStringLiteral("EPSG:") + match.captured(1) : QString();
}

QString layerCrs(const QString& assigned, const QString& detected)
{
    return assigned.trimmed().isEmpty() ? detected : assigned;
}

bool usable(double minX, double minY, double maxX, double maxY)
{
    return std::isfinite(minX) && std::isfinite(minY) && std::isfinite(maxX) && std::isfinite(maxY) &&
           minX < maxX && minY < maxY;
}

bool vectorBounds(const VectorLayerRecord& layer, double& minX, double& minY, double& maxX, double& maxY)
{
    double x0 = std::numeric_limits<double>::infinity();
    double y0 = x0;
    double x1 = -x0;
    double y1 = -x0;
    for (const auto& feature : layer.features) {
        for (const QPointF& p : feature.vertices) {
            x0 = std::min(x0, p.x());
            y0 = std::min(y0, p.y());
            x1 = std::max(x1, p.x());
            y1 = std::max(y1, p.y());
        }
    }
    if (!usable(x0, y0, x1, y1))
        return false;
    minX = x0;
    minY = y0;
    maxX = x1;
    maxY = y1;
    return true;
}

QString firstSourceCrs(const QtSceneModel& scene, const QString& storedProjectCrs)
{
    // Without a point cloud, a surface opened on its own from a GeoTIFF tells
    // the CRS, so what is written from it (the project's saved DTM, say)
    // keeps it.
    if (scene.source_paths.empty())
        return storedProjectCrs.trimmed().isEmpty() ? scene.surfaceCrs : storedProjectCrs;
    return tarvikCrsOfFile(scene, QString::fromStdString(scene.source_paths.front().string()), storedProjectCrs);
}

// Two definitions of one system that differ only in their names: writers
// spell the names of a datum, an ellipsoid or a projected system their own
// way ("NAD83_High_Accuracy_Regional_Network" and "..._Reference_Network" are
// one datum, EPSG 6152). The systems are the same when their PROJ definitions
// (projection, parameters, ellipsoid, datum shift and units, no names) agree
// and, where both name their datum by an authority code, the codes agree too:
// NAD83 and NAD83(HARN) share the ellipsoid but not the datum.
bool sameDefinition(const OGRSpatialReference& first, const OGRSpatialReference& second)
{
    if (first.IsProjected() != second.IsProjected() || first.IsGeographic() != second.IsGeographic() ||
        first.IsCompound() != second.IsCompound() || first.IsGeocentric() != second.IsGeocentric())
        return false;
    CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
    const auto definition = [](const OGRSpatialReference& srs, QStringList& out) {
        char* text = nullptr;
        const bool ok = srs.exportToProj4(&text) == OGRERR_NONE && text && *text;
        if (ok)
            out = QString::fromUtf8(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        CPLFree(text);
        out.removeAll(QStringLiteral("+type=crs"));
        out.sort();
        return ok && !out.isEmpty();
    };
    QStringList one;
    QStringList two;
    if (!definition(first, one) || !definition(second, two) || one != two)
        return false;
    const char* datumOne = first.GetAuthorityCode("DATUM");
    const char* datumTwo = second.GetAuthorityCode("DATUM");
    const char* authorityOne = first.GetAuthorityName("DATUM");
    const char* authorityTwo = second.GetAuthorityName("DATUM");
    if (datumOne && datumTwo && authorityOne && authorityTwo)
        return QString::fromLatin1(authorityOne).compare(QLatin1String(authorityTwo), Qt::CaseInsensitive) == 0 &&
               QString::fromLatin1(datumOne) == QLatin1String(datumTwo);
    return true;
}

} // namespace

bool tarvikSameCrs(const QString& a, const QString& b)
{
    if (a.isEmpty() && b.isEmpty())
        return true;
    if (a.isEmpty() || b.isEmpty())
        return false;
    // CRS texts come from file headers: WKT first, then codes and PROJ strings
    // with file and network access switched off, so a crafted text cannot make
    // the parser read a local file or fetch a URL.
    const auto parse = [](const QString& text, OGRSpatialReference& srs) {
        // A code or PROJ string is no WKT: GDAL's complaint about it would
        // only reach standard error.
        CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
        const std::string bytes = text.toStdString();
        srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        if (srs.importFromWkt(bytes.c_str()) == OGRERR_NONE)
            return true;
        srs.Clear();
        srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        return srs.SetFromUserInput(bytes.c_str(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) ==
               OGRERR_NONE;
    };
    OGRSpatialReference first;
    OGRSpatialReference second;
    if (!parse(a, first) || !parse(b, second))
        return false;
    if (first.IsSame(&second) != 0)
        return true;
    return sameDefinition(first, second);
}

QString tarvikCrsFromHeaderText(const QString& text)
{
    const QString trimmed = text.trimmed();
    const QString code = epsgCode(trimmed);
    return code.isEmpty() ? trimmed : code;
}

QString tarvikResolveFileCrs(const QString& assigned, const QString& headerCrs, const QString& storedProjectCrs)
{
    if (!assigned.trimmed().isEmpty())
        return assigned.trimmed();
    if (!headerCrs.trimmed().isEmpty())
        return tarvikCrsFromHeaderText(headerCrs);
    return storedProjectCrs;
}

QString tarvikLasHeaderCrsText(const QString& path)
{
    if (path.isEmpty())
        return {};
    LasHeaderInfo info;
    std::string error;
    if (!read_las_header_cached(std::filesystem::path(path.toStdString()), info, error))
        return {};
    const QString label = QString::fromStdString(info.crs);
    // The label names the code when the file or GDAL knows one; otherwise the
    // file's WKT is the text GDAL can read back, which a bare name is not.
    if (!epsgCode(label).isEmpty() || info.crs_wkt.empty())
        return label;
    return QString::fromStdString(info.crs_wkt);
}

QString tarvikCrsOfFile(const QtSceneModel& scene, const QString& path, const QString& storedProjectCrs)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const QString assigned = scene.crsAssignments.value(absolute);
    if (!assigned.trimmed().isEmpty())
        return assigned.trimmed();
    return tarvikResolveFileCrs(QString(), tarvikLasHeaderCrsText(path), storedProjectCrs);
}

QString tarvikProjectCrsText(const QtSceneModel& scene, const QString& storedProjectCrs)
{
    return firstSourceCrs(scene, storedProjectCrs);
}

QList<CrsChoice> tarvikListDataCrs(const QtSceneModel& scene, const QString& storedProjectCrs)
{
    QList<CrsChoice> choices;
    QSet<QString> seen; // case-folded CRS texts already offered
    auto add = [&](const QString& crs, const QString& labelPrefix) {
        const QString trimmed = crs.trimmed();
        if (trimmed.isEmpty() || seen.contains(trimmed.toCaseFolded()))
            return;
        seen.insert(trimmed.toCaseFolded());
        choices.append({trimmed, labelPrefix + crs});
    };
    add(storedProjectCrs, QStringLiteral("Project CRS") + kDash);
    const std::size_t sources = std::min<std::size_t>(scene.source_paths.size(), 50);
    for (std::size_t i = 0; i < sources; ++i) {
        const QString path = QString::fromStdString(scene.source_paths[i].string());
        add(tarvikCrsOfFile(scene, path, storedProjectCrs),
            QStringLiteral("Point cloud ") + QFileInfo(path).fileName() + kDash);
    }
    for (const auto& layer : scene.vectors)
        add(layerCrs(QString(), layer.crs), QStringLiteral("Vector ") + layer.name + kDash);
    for (const auto& layer : scene.rasters)
        add(layerCrs(layer.crs, layer.fileCrs), QStringLiteral("Raster ") + layer.name + kDash);
    return choices;
}

bool tarvikDataExtentWithCrs(const QtSceneModel& scene, const QString& storedProjectCrs, double& minX,
                             double& minY, double& maxX, double& maxY, QString& crs)
{
    bool found = false;
    QString foundCrs;
    auto take = [&](double x0, double y0, double x1, double y1, const QString& candidateCrs) {
        if (found || !usable(x0, y0, x1, y1))
            return;
        found = true;
        minX = x0;
        minY = y0;
        maxX = x1;
        maxY = y1;
        foundCrs = candidateCrs.trimmed();
    };

    if (scene.point_total != 0) {
        const Extent6& e = scene.has_header_extent ? scene.header_extent : scene.extent;
        take(e[0], e[1], e[3], e[4], firstSourceCrs(scene, storedProjectCrs));
    }
    for (int pass = 0; pass < 2 && !found; ++pass) {
        const bool needCrs = pass == 0;
        for (const auto& layer : scene.rasters) {
            const QString layerText = layerCrs(layer.crs, layer.fileCrs);
            if (layer.hasExtent && (!needCrs || !layerText.trimmed().isEmpty()))
                take(layer.minX, layer.minY, layer.maxX, layer.maxY, layerText);
        }
        for (const auto& layer : scene.vectors) {
            double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
            if ((!needCrs || !layer.crs.trimmed().isEmpty()) && vectorBounds(layer, x0, y0, x1, y1))
                take(x0, y0, x1, y1, layer.crs);
        }
    }
    if (found)
        crs = foundCrs;
    if (crs.trimmed().isEmpty()) {
        const QList<CrsChoice> choices = tarvikListDataCrs(scene, storedProjectCrs);
        crs = choices.isEmpty() ? QString() : choices.first().crs;
    }
    return found;
}

} // namespace tarvik
