/*
 * Moves layer data between files and the scene: vector layers and raster surfaces come in, while
 * GeoJSON, LAS, GeoTIFF and CSV output goes out. Horizontal layer coordinates enter the scene's
 * local frame as (world + shift) * scale and leave it as local / scale - shift, provided
 * scene.worldOffsetValid is set. Reprojection works on world coordinates, so a layer already in
 * the scene is taken out of the frame, transformed and put back. Failure comes back as false,
 * mostly with an error text. The functions that copy or convert a file first check that source and
 * target are different files, because the output would otherwise replace what is still being read.
 */
#include "scene/layer_file_io.h"

#include <QColor>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLocale>
#include <QSet>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>

#include "canopy/tree_attributes.h"
#include "pointcloud/crs_reprojection.h"
#include "pointcloud/gdal_dataset_closer.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "pointcloud/staged_gdal_output.h"
#include "runtime/atomic_file.h"
#include "runtime/gdal_registration.h"
#include "runtime/memory_rule.h"
#include "runtime/number_text.h"
#include "runtime/raster_checks.h"
#include "scene/layer_sources.h"
#include "scene/project_crs.h"
#include "scene/scene_model.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

fs::path toPath(const QString& path)
{
    return fs::path(path.toStdString());
}

QString fromStd(const std::string& text)
{
    return QString::fromStdString(text);
}

void setError(QString* error, const QString& text)
{
    // Callers may pass a null pointer when they need only the return value.
    if (error)
        *error = text;
}

// General notation with 16 significant digits, independent of the locale.
QString number16(double value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 16);
    // to_chars writes no terminating zero, so the length must come from result.ptr. Sixteen digits
    // with sign, point and exponent stay far below the 64 bytes, which is why result.ec is not
    // looked at.
    return QString::fromLatin1(buffer, static_cast<int>(result.ptr - buffer));
}

QString jsonString(const QString& text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"': out += QLatin1String("\\\""); break;
        case '\\': out += QLatin1String("\\\\"); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

// A declared number column keeps its value as a JSON number when it reads as
// one; anything else is text.
QString jsonValue(const QString& value, int type)
{
    // In an integer column "12" gives 12, "3.5" stays the number 3.5 and "abc" or an empty value
    // becomes a quoted string. Infinity and NaN also end up as text, because JSON has no number
    // for them. The limit 9e15 lies just below 2^53, so a whole number under it is exact in a
    // double and the cast to qlonglong cannot overflow; larger ones go through number16.
    if (type == kVectorAttributeInteger || type == kVectorAttributeReal) {
        bool ok = false;
        const double number = QLocale::c().toDouble(value.trimmed(), &ok);
        if (ok && std::isfinite(number))
            return type == kVectorAttributeInteger && number == std::floor(number) && std::fabs(number) < 9e15
                       ? QString::number(static_cast<qlonglong>(number))
                       : number16(number);
    }
    return jsonString(value);
}

// A CRS text comes from project files and the user; it may name a
// definition (EPSG code, WKT, PROJ string) but never make GDAL read a file or
// reach the network.
bool readCrsText(OGRSpatialReference& srs, const QString& crsText)
{
    return srs.SetFromUserInput(crsText.trimmed().toUtf8().constData(),
                                OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) == OGRERR_NONE;
}

} // namespace

// --- Local frame ------------------------------------------------------------------------------

void tarvikMoveRasterExtentToLocal(RasterLayerRecord& record, const QtSceneModel& scene)
{
    // Without a valid offset the extent stays in file coordinates. The record keeps no mark that
    // it was moved, so a second call would shift it again.
    if (!record.hasExtent || !scene.worldOffsetValid)
        return;
    // The shift is added before scaling: with shiftX -500000 and scale 0.5, a world x of 500100
    // becomes 50. A positive scale keeps min below max.
    record.minX = (record.minX + scene.shiftX) * scene.scale;
    record.maxX = (record.maxX + scene.shiftX) * scene.scale;
    record.minY = (record.minY + scene.shiftY) * scene.scale;
    record.maxY = (record.maxY + scene.shiftY) * scene.scale;
}

// Uses the same formula as the raster extent, so both kinds of layer line up. It must run once per
// loaded layer, after any reprojection in world coordinates, since a CRS transformation has no
// meaning for shifted and scaled values.
void tarvikMoveVectorToLocal(VectorLayerRecord& record, const QtSceneModel& scene)
{
    if (!scene.worldOffsetValid)
        return;
    for (QtVectorFeature& feature : record.features)
        for (QPointF& v : feature.vertices)
            v = QPointF((v.x() + scene.shiftX) * scene.scale, (v.y() + scene.shiftY) * scene.scale);
}

// Expects world coordinates, not local ones. True with reprojected still false means the layer was
// rightly left alone: a CRS is missing, both are the same, or a layer labelled geographic holds a
// vertex that cannot be longitude and latitude. One such vertex, for example x = 500100, decides
// for the whole layer, and the negated comparison makes NaN count as one too. On false the record
// is unchanged and error is set.
bool tarvikReprojectVectorLayer(VectorLayerRecord& record, const QString& targetCrs, bool& reprojected,
                                QString& error)
{
    reprojected = false;
    const QString from = record.crs.trimmed();
    const QString to = targetCrs.trimmed();
    if (from.isEmpty() || to.isEmpty() || tarvikSameCrs(from, to))
        return true;
    ensure_gdal_registered();
    // A vertex PROJ cannot take is reported in the error text, not on stderr.
    const QuietGdalErrors quiet;
    OGRSpatialReference source;
    OGRSpatialReference target;
    if (!readCrsText(source, from) || !readCrsText(target, to)) {
        error = QStringLiteral("The CRS of the vector layer (%1) or of the map (%2) is not one GDAL reads.").arg(from, to);
        return false;
    }
    // GeoJSON readers label every file without a "crs" member WGS 84, also
    // the many written in a projected CRS before RFC 7946; coordinates that
    // are no longitudes and latitudes keep the frame they are written in.
    if (source.IsGeographic())
        for (const QtVectorFeature& feature : record.features)
            for (const QPointF& v : feature.vertices)
                if (!(std::fabs(v.x()) <= 360.0 && std::fabs(v.y()) <= 90.0))
                    return true;
    // x is easting or longitude whatever order the CRS definition gives.
    source.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    target.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    // The factory returns null when no operation between the two systems can be set up. GDAL
    // objects have to be released by GDAL's own function, hence the custom deleter.
    const std::unique_ptr<OGRCoordinateTransformation, void (*)(OGRCoordinateTransformation*)> transformation(
        OGRCreateCoordinateTransformation(&source, &target), &OGRCoordinateTransformation::DestroyCT);
    const QString failed =
        QStringLiteral("The vector layer could not be reprojected from %1 to the map's CRS %2.").arg(from, to);
    if (!transformation) {
        error = failed;
        return false;
    }
    // Every vertex moves or none does: a layer half in one CRS and half in
    // another would be drawn in the wrong place without a word.
    std::vector<std::vector<QPointF>> moved;
    // Holds one entry per feature in the same order, also for a feature without vertices, because
    // the results are handed back by index.
    moved.reserve(record.features.size());
    for (const QtVectorFeature& feature : record.features) {
        const std::size_t n = feature.vertices.size();
        std::vector<double> x(n);
        std::vector<double> y(n);
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = feature.vertices[i].x();
            y[i] = feature.vertices[i].y();
        }
        // Transform changes x and y in place and sets one flag per vertex. The flags are checked
        // as well as the return value, and a coordinate that comes out infinite or NaN counts as
        // failed even if its flag is set.
        std::vector<int> ok(n, 0);
        if (n > 0 && !transformation->Transform(n, x.data(), y.data(), nullptr, ok.data())) {
            error = failed;
            return false;
        }
        std::vector<QPointF> out(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (!ok[i] || !std::isfinite(x[i]) || !std::isfinite(y[i])) {
                error = failed;
                return false;
            }
            out[i] = QPointF(x[i], y[i]);
        }
        moved.push_back(std::move(out));
    }
    // Nothing below this point can fail, so the vertices and the CRS label change together.
    for (std::size_t f = 0; f < record.features.size(); ++f)
        record.features[f].vertices = std::move(moved[f]);
    record.crs = to;
    reprojected = true;
    return true;
}

// Can be called again whenever the map CRS may have changed: layer.mapCrs remembers the target a
// layer was last handled for, and layers already handled are skipped. Returns one line of text for
// each layer that was reprojected or could not be.
QStringList tarvikBringVectorLayersToMapCrs(QtSceneModel& scene, const QString& mapCrs)
{
    QStringList lines;
    const QString target = mapCrs.trimmed();
    if (target.isEmpty())
        return lines;
    const bool framed = scene.worldOffsetValid;
    // The lower bound keeps the divisions below from dividing by zero.
    const double scale = std::max(scene.scale, 1e-15);
    for (VectorLayerRecord& layer : scene.vectors) {
        if (layer.mapCrs == target)
            continue;
        // The same CRS written in another way, say as a code and as WKT, needs no new
        // transformation. Storing the new text lets the cheap string comparison above succeed next
        // time.
        if (!layer.mapCrs.isEmpty() && tarvikSameCrs(layer.mapCrs, target)) {
            layer.mapCrs = target;
            continue;
        }
        // Set before the outcome is known, so a layer that cannot be reprojected is reported once
        // for this target and not on each call. A layer without a CRS of its own is also marked
        // here and stays where it is.
        layer.mapCrs = target;
        if (layer.crs.trimmed().isEmpty() || tarvikSameCrs(layer.crs.trimmed(), target))
            continue;
        // The reprojection works on source coordinates.
        VectorLayerRecord world;
        // The working copy carries only the CRS and the vertices. Attributes and the closed flag
        // stay in the layer, which also remains untouched if the transformation fails.
        world.crs = layer.crs;
        world.features.reserve(layer.features.size());
        for (const QtVectorFeature& feature : layer.features) {
            QtVectorFeature f;
            f.vertices = feature.vertices;
            if (framed)
                for (QPointF& v : f.vertices)
                    v = QPointF(v.x() / scale - scene.shiftX, v.y() / scale - scene.shiftY);
            world.features.push_back(std::move(f));
        }
        bool reprojected = false;
        QString error;
        if (!tarvikReprojectVectorLayer(world, target, reprojected, error)) {
            lines.append(QStringLiteral("Vector layer %1 left in its CRS: %2").arg(layer.name, error));
            continue;
        }
        // The layer's coordinates were kept on purpose, so its CRS label must not change either.
        if (!reprojected)
            continue;
        // Pairing by index works because the reprojection keeps the number and order of features.
        // The vertices return to the local frame before they replace the old ones.
        for (std::size_t i = 0; i < layer.features.size(); ++i) {
            std::vector<QPointF>& vertices = world.features[i].vertices;
            if (framed)
                for (QPointF& v : vertices)
                    v = QPointF((v.x() + scene.shiftX) * scene.scale, (v.y() + scene.shiftY) * scene.scale);
            layer.features[i].vertices = std::move(vertices);
        }
        // Has to come before layer.crs is overwritten, since the message names the old CRS.
        lines.append(QStringLiteral("Vector layer %1 reprojected from %2 to %3 for the map").arg(layer.name, layer.crs, target));
        // Filled only the first time, so after a second change of the map CRS it still names the
        // CRS the layer had before any reprojection here.
        if (layer.fileCrs.isEmpty())
            layer.fileCrs = layer.crs;
        layer.crs = target;
        layer.crsAssigned = false;
    }
    return lines;
}

// --- GeoTIFF surfaces ----------------------------------------------------------------------------

bool tarvikReadGeoTiffSurface(const QString& path, bool dtm, const QtSceneModel& scene, SurfaceGrid& grid,
                              QString* error)
{
    // The surface is read in three stages: the raster's shape is checked, band 1 is read whole as
    // float, and the cells are copied into a grid whose row 0 is the southern one. Apart from crs,
    // the grid is filled only once a valid cell has been found.
    ensure_gdal_registered();
    GDALDatasetH handle = GDALOpenEx(path.toUtf8().constData(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr,
                                     nullptr, nullptr);
    if (!handle) {
        setError(error, QStringLiteral("Could not open the raster."));
        return false;
    }
    const GdalDatasetCloser closer(handle);
    auto* dataset = GDALDataset::FromHandle(handle);
    double gt[6] = {0, 1, 0, 0, 0, -1};
    const int width = dataset->GetRasterXSize();
    const int height = dataset->GetRasterYSize();
    if (dataset->GetRasterCount() < 1 || dataset->GetGeoTransform(gt) != CE_None || width <= 0 || height <= 0) {
        setError(error, QStringLiteral("The raster has no band, no geotransform or no cells."));
        return false;
    }
    // The grid has square cells along the axes; a rotated raster or one with
    // oblong cells would land stretched or turned.
    const double cellX = gt[1];
    const double cellY = std::fabs(gt[5]);
    // Writing the size tests as !(x > 0) also rejects NaN. The tolerance is relative to the cell:
    // at a cell size of 0.5 the two sides may differ by 5e-7.
    if (gt[2] != 0.0 || gt[4] != 0.0 || !(cellX > 0.0) || !(cellY > 0.0) ||
        std::fabs(cellX - cellY) > 1e-6 * cellX) {
        setError(error, QStringLiteral("The raster is rotated or its cells are not square."));
        return false;
    }
    std::string message;
    if (!check_raster_band_read(handle, {1}, "the raster", &message)) {
        setError(error, fromStd(message));
        return false;
    }
    // Both factors are widened first, since the product of two ints could overflow for a large
    // raster.
    const std::uint64_t cells = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    // The read buffer, the grid values and the mask live together for a moment.
    const std::uint64_t needed = cells * (sizeof(float) * 2 + 1);
    // Checked before the vectors are allocated. At two floats and one mask byte a cell takes 9
    // bytes, so 10000 x 10000 cells need 900 MB.
    if (needed > tarvikAvailablePhysicalMemory()) {
        setError(error, QStringLiteral("The raster of %1 x %2 cells does not fit in the available memory.")
                            .arg(width)
                            .arg(height));
        return false;
    }
    GDALRasterBand* band = dataset->GetRasterBand(1);
    int hasNoData = 0;
    const double noData = band->GetNoDataValue(&hasNoData);
    std::vector<float> file(static_cast<std::size_t>(cells));
    if (band->RasterIO(GF_Read, 0, 0, width, height, file.data(), width, height, GDT_Float32, 0, 0) != CE_None) {
        setError(error, QStringLiteral("Could not read the raster band."));
        return false;
    }

    if (const char* wkt = dataset->GetProjectionRef(); wkt && *wkt)
        grid.crs = QString::fromUtf8(wkt);
    const bool moved = scene.worldOffsetValid;
    // A south-up file (positive row step) already starts with the southern row.
    const bool southUp = gt[5] > 0.0;
    double x0 = gt[0];
    // This is the southern edge of the raster. A north-up file stores the northern one: with gt[3]
    // = 1000, 200 rows and a step of -0.5 the southern edge is 900.
    double y0 = southUp ? gt[3] : gt[3] + height * gt[5];
    if (moved) {
        x0 = (gt[0] + scene.shiftX) * scene.scale;
        y0 = (y0 + scene.shiftY) * scene.scale;
    }
    // A NaN no-data value needs no comparison of its own, because the loop drops every cell that
    // is not finite.
    const bool noDataUsable = hasNoData != 0 && std::isfinite(noData);
    // Cells start as NaN with a zero mask, so those skipped in the loop need no further handling.
    std::vector<float> values(static_cast<std::size_t>(cells), std::numeric_limits<float>::quiet_NaN());
    std::vector<std::uint8_t> valid(static_cast<std::size_t>(cells), 0);
    float low = std::numeric_limits<float>::infinity();
    float high = -std::numeric_limits<float>::infinity();
    std::uint64_t kept = 0;
    for (int r = 0; r < height; ++r) {
        // Flips a north-up file: with 200 rows, file row 0 goes to grid row 199 and file row 199
        // to grid row 0. A south-up file keeps its order.
        const std::size_t row = static_cast<std::size_t>(southUp ? r : height - 1 - r) * static_cast<std::size_t>(width);
        const float* in = file.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(width);
        for (int c = 0; c < width; ++c) {
            const float v = in[c];
            if (!std::isfinite(v))
                continue;
            if (noDataUsable && std::fabs(static_cast<double>(v) - noData) <= 1e-6)
                continue;
            // The sum is formed in double and narrowed afterwards, so a large height and a large
            // opposite shift cancel without losing digits. Only a dtm takes the vertical shift;
            // values of other surfaces are just scaled.
            double e = v;
            if (dtm && moved)
                e += scene.shiftZ;
            const float stored = static_cast<float>(e * scene.scale);
            values[row + static_cast<std::size_t>(c)] = stored;
            valid[row + static_cast<std::size_t>(c)] = 1;
            // The range is taken from the stored values, so minValue and maxValue are in the same
            // units as grid.values.
            low = std::min(low, stored);
            high = std::max(high, stored);
            ++kept;
        }
    }
    // Without a kept cell, low and high would still be the two infinities and the grid would have
    // no usable range.
    if (kept == 0) {
        setError(error, QStringLiteral("The raster holds no valid cell."));
        return false;
    }
    grid.cols = width;
    grid.rows = height;
    // The origin is narrowed to float only after the shift was applied in double. Near 5000000
    // neighbouring floats are 0.5 apart, so a shift applied after narrowing could not restore the
    // position.
    grid.originX = static_cast<float>(x0);
    grid.originY = static_cast<float>(y0);
    grid.cellSize = static_cast<float>(scene.scale * std::fabs(gt[1]));
    grid.minValue = low;
    grid.maxValue = high;
    grid.values = std::move(values);
    grid.valid = std::move(valid);
    return true;
}

// --- GeoJSON ---------------------------------------------------------------------------------

QString tarvikVectorLayerGeoJson(const VectorLayerRecord& layer, const QtSceneModel& scene, const QString& crsText,
                                 double sourceScale)
{
    // The document is assembled as text, one feature per line, with positions turned back into
    // world coordinates. A positive sourceScale makes format_coordinate write them to suit that
    // scale; otherwise they get 16 significant digits.
    const bool moved = scene.worldOffsetValid;
    const double s = std::max(scene.scale, 1e-15);
    const auto number = [sourceScale](double value) {
        return sourceScale > 0.0 ? QString::fromStdString(format_coordinate(value, sourceScale)) : number16(value);
    };
    const auto position = [&](const QPointF& v) {
        double x = v.x();
        double y = v.y();
        // The inverse of tarvikMoveVectorToLocal: a local x of 50 with scale 0.5 and shift -500000
        // gives 100 + 500000 = 500100.
        if (moved) {
            x = x / s - scene.shiftX;
            y = y / s - scene.shiftY;
        }
        return QStringLiteral("[") + number(x) + QLatin1Char(',') + number(y) + QLatin1Char(']');
    };

    QString text = QStringLiteral("{\n\"type\":\"FeatureCollection\",\n");
    const QString crsMember = QString::fromStdString(geojson_crs_member(crsText.trimmed().toStdString()));
    if (!crsMember.isEmpty())
        text += crsMember + QLatin1Char('\n');
    text += QStringLiteral("\"features\":[\n");
    const std::size_t count = layer.features.size();
    for (std::size_t j = 0; j < count; ++j) {
        const QtVectorFeature& feature = layer.features[j];
        // Ids follow the order of the features and start at 1, so they change when a feature is
        // removed or moved. tarvikLoadDrawnPolygons drops them again on reading.
        QString properties = QStringLiteral("\"id\":") + QString::number(static_cast<qulonglong>(j + 1));
        for (auto it = feature.attributes.constBegin(); it != feature.attributes.constEnd(); ++it) {
            if (it.key() == QLatin1String("id"))
                continue; // the running number holds the key
            // A column without a declared type is looked up as 0, the value the name column of an
            // editable layer also has.
            properties += QLatin1Char(',') + jsonString(it.key()) + QLatin1Char(':') +
                          jsonValue(it.value(), layer.attributeTypes.value(it.key(), 0));
        }
        QString type;
        QString coordinates;
        if (feature.vertices.size() == 1) {
            // A point layer's features carry one vertex each; a line of one
            // position is not valid GeoJSON.
            type = QStringLiteral("Point");
            coordinates = position(feature.vertices.front());
        } else {
            QStringList parts;
            parts.reserve(static_cast<int>(feature.vertices.size()) + 1);
            for (const QPointF& v : feature.vertices)
                parts.append(position(v));
            // GeoJSON wants the first position of a ring repeated at its end, while features here
            // hold rings open: a triangle of 3 vertices is written with 4 positions. The inner
            // check is needed because front() must not be called on an empty list.
            if (feature.closed) {
                if (!feature.vertices.empty())
                    parts.append(position(feature.vertices.front()));
                type = QStringLiteral("Polygon");
                coordinates = QStringLiteral("[[") + parts.join(QLatin1Char(',')) + QStringLiteral("]]");
            } else {
                type = QStringLiteral("LineString");
                coordinates = QStringLiteral("[") + parts.join(QLatin1Char(',')) + QStringLiteral(" ]");
            }
        }
        text += QStringLiteral("{\"type\":\"Feature\",\"properties\":{") + properties +
                QStringLiteral("},\"geometry\":{\"type\":\"") + type + QStringLiteral("\",\"coordinates\":") +
                coordinates + QStringLiteral("}}");
        // JSON allows no comma after the last element.
        if (j + 1 < count)
            text += QLatin1Char(',');
        text += QLatin1Char('\n');
    }
    text += QStringLiteral("]\n}\n");
    return text;
}

// --- Drawn polygons ---------------------------------------------------------------------------

VectorLayerRecord tarvikNewEditablePolygonLayer()
{
    // The two columns declared here exist from the start, so they are there even while the layer
    // has no features.
    VectorLayerRecord layer;
    layer.name = QStringLiteral("Editable polygons");
    layer.lineColor = QColor(55, 220, 125, 255);
    layer.fillColor = QColor(55, 220, 125, 55);
    layer.fill = true;
    layer.attributeTypes.insert(QStringLiteral("feature_id"), kVectorAttributeInteger);
    layer.attributeTypes.insert(QStringLiteral("name"), 0);
    return layer;
}

bool tarvikLoadDrawnPolygons(const QString& path, const QtSceneModel& scene, VectorLayerRecord& layer,
                             QString& error)
{
    // Reading into a separate record leaves the caller's layer as it was if the file cannot be
    // loaded.
    VectorLayerRecord read;
    if (!tarvikLoadVectorLayer(path, read, error))
        return false;
    // Only the offset and scale are applied, so the file's coordinates have to be in the CRS of
    // the scene already.
    tarvikMoveVectorToLocal(read, scene);
    // The running number is the writer's, not a column the user made.
    const QString id = QStringLiteral("id");
    // The result is a fresh editable layer that takes just the column types and features from the
    // file; name and colours are the defaults. Columns from the file are inserted afterwards, so
    // for a shared name the file's type wins.
    layer = tarvikNewEditablePolygonLayer();
    for (auto it = read.attributeTypes.constBegin(); it != read.attributeTypes.constEnd(); ++it)
        if (it.key() != id)
            layer.attributeTypes.insert(it.key(), it.value());
    for (QtVectorFeature& feature : read.features) {
        feature.attributes.remove(id);
        // Drawn rings are held open; the file repeats the first vertex.
        if (feature.closed && feature.vertices.size() > 3 && feature.vertices.front() == feature.vertices.back())
            feature.vertices.pop_back();
        // By now a repeated closing vertex is gone: a triangle stored with 4 positions is back to
        // 3, as tarvikVectorLayerGeoJson expects. Without that, each save and load would add
        // another vertex.
        layer.features.push_back(std::move(feature));
    }
    return true;
}

// --- Files -------------------------------------------------------------------------------------

bool tarvikSameFile(const QString& a, const QString& b)
{
    std::error_code ec;
    const fs::path pa = toPath(a);
    const fs::path pb = toPath(b);
    // If both paths exist, the file system itself decides, which also recognises links to the same
    // file. An error there is no answer, so the code goes on to compare paths.
    if (fs::exists(pa, ec) && fs::exists(pb, ec)) {
        const bool same = fs::equivalent(pa, pb, ec);
        if (!ec)
            return same;
    }
    // Often the target does not exist yet. weakly_canonical resolves the part of the path that
    // exists and tidies the rest, so "a/../b.tif" and "b.tif" compare equal. If that fails too,
    // the plain absolute paths are compared.
    const fs::path ca = fs::weakly_canonical(pa, ec);
    if (ec)
        return QFileInfo(a).absoluteFilePath() == QFileInfo(b).absoluteFilePath();
    const fs::path cb = fs::weakly_canonical(pb, ec);
    if (ec)
        return QFileInfo(a).absoluteFilePath() == QFileInfo(b).absoluteFilePath();
    return ca == cb;
}

bool tarvikCopyFileSafely(const QString& source, const QString& target, QString& error)
{
    if (tarvikSameFile(source, target)) {
        error = QStringLiteral("The target is the source file itself.");
        return false;
    }
    const fs::path from = toPath(source);
    std::string message;
    // The callback fills the temporary file it is given, and write_output_atomically deals with
    // the target. Returning false with a reason in why reports a failed copy; overwrite_existing
    // lets the copy succeed if the temporary already exists.
    const bool ok = write_output_atomically(
        toPath(target),
        [&from](const fs::path& temporary, std::string* why) {
            std::error_code ec;
            fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, ec);
            if (ec) {
                if (why)
                    *why = "Could not copy " + from.string() + ": " + ec.message();
                return false;
            }
            return true;
        },
        &message);
    if (!ok)
        error = fromStd(message);
    return ok;
}

bool tarvikLasFileIsCompressed(const QString& path, bool& compressed, QString& error)
{
    las::LasHeader header;
    std::string message;
    // The header is read just to learn the compression flag and is then dropped.
    if (!las::read_las_header_block(toPath(path), header, &compressed, &message)) {
        error = fromStd(message);
        return false;
    }
    return true;
}

// Copies record by record, so memory use does not grow with the number of points. The compress
// flag applies to the output alone; the reader handles the source whether it is compressed or not.
bool tarvikConvertLasFile(const QString& source, const QString& target, bool compress, QString& error)
{
    if (tarvikSameFile(source, target)) {
        error = QStringLiteral("The target is the source file itself.");
        return false;
    }
    las::LasReader reader;
    if (!reader.open_reader(toPath(source))) {
        error = fromStd(reader.get_error());
        return false;
    }
    las::LasWriter writer;
    // The header goes in before the file is opened. If either step fails, the writer holds the
    // message.
    if (!writer.set_header(reader.header()) || !writer.open_writer(toPath(target), compress)) {
        error = fromStd(writer.get_error());
        return false;
    }
    const std::uint64_t total = reader.point_count();
    for (std::uint64_t i = 0; i < total; ++i) {
        if (!reader.read_record()) {
            error = fromStd(reader.get_error());
            // A source that ends early must not leave a shortened output that looks complete, so
            // the writer discards what it has written.
            writer.discard();
            return false;
        }
        if (!writer.write_record(reader.record().data())) {
            error = fromStd(writer.get_error());
            writer.discard();
            return false;
        }
    }
    // Closing can fail as well, so success is reported only after it.
    if (!writer.close_writer()) {
        error = fromStd(writer.get_error());
        return false;
    }
    return true;
}

bool tarvikCopyRasterToGeoTiff(const QString& source, const QString& target, QString& error)
{
    if (tarvikSameFile(source, target)) {
        error = QStringLiteral("The target is the source file itself.");
        return false;
    }
    ensure_gdal_registered();
    GDALDatasetH input = GDALOpenEx(source.toUtf8().constData(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr,
                                    nullptr, nullptr);
    if (!input) {
        error = QStringLiteral("Could not open the source raster.");
        return false;
    }
    const GdalDatasetCloser inputCloser(input);
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    StagedGdalOutput staged;
    std::string message;
    // If the driver is missing, prepare is not called and message stays empty, which is why the
    // general text is used in that case.
    if (!driver || !staged.prepare(toPath(target), message)) {
        error = message.empty() ? QStringLiteral("GDAL could not create the output GeoTIFF.") : fromStd(message);
        return false;
    }
    CPLErrorReset();
    // FALSE turns off strict mode: GDAL may adapt what GeoTIFF cannot hold exactly instead of
    // refusing the copy.
    GDALDatasetH output =
        GDALCreateCopy(driver, staged.file().string().c_str(), input, FALSE, nullptr, nullptr, nullptr);
    if (!output) {
        error = QStringLiteral("GDAL could not create the output GeoTIFF.");
        return false;
    }
    GDALFlushCache(output);
    GDALClose(output);
    // Data may reach the disk only on flushing or closing, so write errors can appear after
    // GDALCreateCopy has succeeded. The error state was reset before the copy and is read after
    // the close to catch them.
    if (CPLGetLastErrorType() >= CE_Failure) {
        error = QStringLiteral("GDAL could not create the output GeoTIFF.");
        return false;
    }
    // The dataset must be closed by now, so that the staged file is complete when it is committed
    // to the target.
    if (!staged.commit(driver, message)) {
        error = fromStd(message);
        return false;
    }
    return true;
}

// Changes the raster in place and gives no reason on failure. The CRS text is parsed before the
// file is opened for update, so unreadable text leaves the file untouched.
bool tarvikSetRasterCrs(const QString& path, const QString& crsText)
{
    if (crsText.trimmed().isEmpty())
        return false;
    ensure_gdal_registered();
    OGRSpatialReference srs;
    if (!readCrsText(srs, crsText))
        return false;
    GDALDatasetH handle =
        GDALOpenEx(path.toUtf8().constData(), GDAL_OF_RASTER | GDAL_OF_UPDATE, nullptr, nullptr, nullptr);
    if (!handle)
        return false;
    CPLErrorReset();
    const bool set = GDALSetSpatialRef(handle, OGRSpatialReference::ToHandle(&srs)) == CE_None;
    GDALClose(handle);
    // The new CRS may be written as late as GDALClose, so the error state is read after it. A
    // warning ranks below CE_Failure and does not count as failure.
    return set && CPLGetLastErrorType() < CE_Failure;
}

// --- Tree metrics table ---------------------------------------------------------------------

QString tarvikTreeMetricsCsv(const std::vector<TarvikTreeAttribute>& trees, const QtSceneModel& scene)
{
    // Without trees the result is the header line alone. The offset and scale are passed to each
    // row so that positions come out in world coordinates.
    std::string text = tree_metrics_csv_header() + "\n";
    for (const TarvikTreeAttribute& tree : trees)
        text += tree_metrics_csv_row_world(tree, scene.worldOffsetX, scene.worldOffsetY, scene.scale) + "\n";
    return QString::fromStdString(text);
}

// --- Reports page ------------------------------------------------------------------------------

QStringList tarvikReportFiles(const QString& projectFolder, const QString& standaloneBase,
                              const QString& catalogRunFolder)
{
    // The standalone folder is searched only together with a project folder, whereas the catalog
    // run folder counts on its own. The order here is the order of the result, and a file
    // reachable through two folders is listed under the first.
    QStringList folders;
    if (!projectFolder.isEmpty()) {
        folders << QDir(standaloneBase).filePath(QStringLiteral("Standalone/Reports"))
                << QDir(projectFolder).filePath(QStringLiteral("TarvikFlow/Reports"))
                << QDir(projectFolder).filePath(QStringLiteral("Catalog"));
    }
    if (!catalogRunFolder.isEmpty())
        folders << QDir(catalogRunFolder).filePath(QStringLiteral("Reports"));

    QStringList files;
    QSet<QString> listed;
    for (const QString& folder : folders) {
        if (folder.isEmpty() || !QFileInfo(folder).isDir())
            continue;
        QDirIterator it(folder, {QStringLiteral("*.html"), QStringLiteral("*.htm"), QStringLiteral("*.pdf")},
                        QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo info(it.next());
            // The search is recursive, but a file counts only if it lies directly in a folder
            // named Reports, in any case. Catalog/run1/Reports/a.html is listed;
            // Catalog/run1/a.html and Reports/img/a.html are not.
            if (info.absoluteDir().dirName().compare(QLatin1String("Reports"), Qt::CaseInsensitive) != 0)
                continue;
            // The canonical form, so a run folder reached through the project
            // and directly is listed once.
            const QString canonical = info.canonicalFilePath();
            // canonicalFilePath is empty for a file that no longer exists, for example one deleted
            // during the search. With an empty key all such files would be taken for duplicates of
            // one another.
            const QString key = canonical.isEmpty() ? info.absoluteFilePath() : canonical;
            if (listed.contains(key))
                continue;
            listed.insert(key);
            files.append(info.absoluteFilePath());
        }
    }
    return files;
}

} // namespace tarvik
