/*
 * Turns vector lines or points into flight waypoints with camera heights, and writes waypoints
 * back out as a GIS point file. Either reader fills a FlightPathSource with features in the
 * point-cloud frame and the names of their numeric fields. tarvikStartFlightWaypointPlan then
 * decides between line and points mode and settles the field names; tarvikBuildFlightWaypoints has
 * to run after it, because it takes those decisions from the same plan. Saving needs no plan: it
 * takes bare waypoints and heights, and a FlightFrame to undo the scene's shift and scale.
 * Functions that can fail return false and leave the reason in an error text.
 */
#include "flight/flight_path_vectors.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numeric>

#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogr_feature.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include "flight/flight_path_profile.h"
#include "pointcloud/staged_gdal_output.h"
#include "pointcloud/vector_import.h"
#include "runtime/gdal_registration.h"
#include "scene/layer_file_io.h"
#include "scene/layer_records.h"
#include "scene/layer_sources.h"
#include "scene/project_crs.h"
#include "scene/scene_model.h"

namespace tarvik {

namespace {


// Spaces around the number are allowed, so " 12.5 " gives 12.5, while "12,5" and an empty text are
// refused. `value` is written only on success, so a caller's starting number survives a failure.
// "inf" and "nan" count as numbers here; tarvikAttributeNumber sorts those out afterwards.
bool readsAsNumber(const QString& text, double* value = nullptr)
{
    bool ok = false;
    // QString::toDouble reads the C locale whatever the user's locale is.
    const double v = text.trimmed().toDouble(&ok);
    if (ok && value != nullptr)
        *value = v;
    return ok;
}

std::vector<FlightPathFeature> featuresOf(const VectorLayerRecord& layer)
{
    // The features are copied, so a scene layer can serve as a source without being changed by it.
    std::vector<FlightPathFeature> features;
    features.reserve(layer.features.size());
    for (const QtVectorFeature& feature : layer.features)
        features.push_back({feature.vertices, feature.attributes});
    return features;
}

// `fields` is taken by value because tarvikNumericFlightFields appends to the list it is given;
// the caller's list stays as it was. The features must be in place before this call.
void finishSource(FlightPathSource& source, QStringList fields)
{
    source.numericFields = tarvikNumericFlightFields(source.features, fields);
}

// Length in the plane, in the units of the coordinates. The points (0,0), (3,4), (3,10) give 5 + 6
// = 11; an empty list or a single point gives 0.
double pathLength(const std::vector<QPointF>& points)
{
    double length = 0.0;
    for (std::size_t i = 1; i < points.size(); ++i)
        length += std::hypot(points[i].x() - points[i - 1].x(), points[i].y() - points[i - 1].y());
    return length;
}

// Expects the suffix without its dot, in either case. An unknown or empty suffix ends up as a
// Shapefile. The results are string literals, so nobody has to free them.
const char* driverForSuffix(const QString& suffix)
{
    const QString lower = suffix.toLower();
    if (lower == QLatin1String("gpkg"))
        return "GPKG";
    if (lower == QLatin1String("geojson") || lower == QLatin1String("json"))
        return "GeoJSON";
    return "ESRI Shapefile";
}

} // namespace

// Works in two passes: the first completes `fields`, the second tests each name against the
// features. Values "10", "" and "12.5" make a field numeric; "10" and "n/a" do not, nor does a
// field holding nothing but blanks.
QStringList tarvikNumericFlightFields(const std::vector<FlightPathFeature>& features, QStringList& fields)
{
    // QMap iterates in key order, so new names from one feature are appended alphabetically. The
    // comparison minds case: "Height" and "height" stay two fields.
    for (const FlightPathFeature& feature : features)
        for (auto it = feature.attributes.constBegin(); it != feature.attributes.constEnd(); ++it)
            if (!fields.contains(it.key()))
                fields.append(it.key());
    QStringList numeric;
    for (const QString& field : fields) {
        bool any = false;
        bool all = true;
        for (const FlightPathFeature& feature : features) {
            const auto value = feature.attributes.constFind(field);
            // A missing or blank value counts neither for nor against the field.
            if (value == feature.attributes.constEnd() || value->trimmed().isEmpty())
                continue;
            any = true;
            if (!readsAsNumber(*value)) {
                all = false;
                break;
            }
        }
        // `all` is still true for a field without a single value, so `any` is needed to keep such
        // fields out.
        if (any && all)
            numeric.append(field);
    }
    return numeric;
}

// The layer needs neither reprojection nor a move to the local frame, unlike a file. For an empty
// layer the source still gets its label, although the result is false.
bool tarvikReadFlightPathLayer(const VectorLayerRecord& layer, FlightPathSource& source, QString& error)
{
    source = FlightPathSource{};
    source.label = QStringLiteral("layer ") + layer.name;
    source.features = featuresOf(layer);
    finishSource(source, layer.attributeNames);
    if (source.features.empty()) {
        error = QStringLiteral("The vector has no features.");
        return false;
    }
    return true;
}

bool tarvikReadFlightPathFile(const QString& path, const QtSceneModel& scene, const QString& cloudCrs,
                              FlightPathSource& source, QString& error)
{
    source = FlightPathSource{};
    source.label = QFileInfo(path).fileName();
    // Failures become this function's messages; GDAL's own chatter stays off
    // the output streams.
    QuietGdalErrors quiet;
    // The record passes through three stages in a fixed order: read as stored, replaced by
    // reprojected features where the CRSs differ, then moved into the scene's local frame.
    VectorLayerRecord record;
    if (!tarvikLoadVectorLayer(path, record, error))
        return false;
    // Taken from the first read, whose field order is kept; finishSource adds names found only in
    // the reprojected features.
    const QStringList fields = record.attributeNames;
    const QString vectorCrs = record.crs.trimmed();
    const QString targetCrs = cloudCrs.trimmed();
    // If either CRS is unknown there is nothing to transform between, and the coordinates are used
    // as stored without a log line.
    if (!vectorCrs.isEmpty() && !targetCrs.isEmpty() && !tarvikSameCrs(vectorCrs, targetCrs)) {
        // The second read goes into its own object, so when it fails the features of the first
        // read are still there to fall back on.
        VectorImport reprojected;
        std::string reason;
        if (load_vector_features(std::filesystem::path(QFile::encodeName(path).toStdString()),
                                 targetCrs.toStdString(), reprojected, reason)) {
            // One feature is made per part, each with its own copy of that part's attributes. The
            // stored coordinates must go first, or both versions of the path would be in the
            // record.
            record.features.clear();
            for (const VectorPart& part : reprojected.parts) {
                QtVectorFeature feature;
                for (const VectorVertex& v : part.points)
                    feature.vertices.emplace_back(v.x, v.y);
                for (const auto& [name, value] : part.attributes)
                    feature.attributes.insert(QString::fromStdString(name), QString::fromStdString(value));
                record.features.push_back(std::move(feature));
            }
            source.log.append(
                QStringLiteral("Flight path: %1 is in %2 and was transformed to the point-cloud CRS %3.")
                    .arg(source.label, vectorCrs, targetCrs));
        } else {
            // Coordinates in another CRS would land far from the cloud, or
            // degrees would be taken for metres: the user must learn of it.
            source.log.append(QStringLiteral("Flight path: %1 is in %2 and could not be transformed to the "
                                             "point-cloud CRS %3 (%4); its coordinates are used as they are.")
                                  .arg(source.label, vectorCrs, targetCrs, QString::fromStdString(reason)));
        }
    }
    // This has to follow the reprojection: features moved earlier would be thrown away when the
    // reprojected ones replace them.
    tarvikMoveVectorToLocal(record, scene);
    source.features = featuresOf(record);
    finishSource(source, fields);
    // Tested at the end so that a reprojected read that yielded no parts is caught too.
    if (source.features.empty()) {
        error = QStringLiteral("The vector has no features.");
        return false;
    }
    return true;
}

// The order is the order of preference. "height_m" leads and is also the name
// tarvikSaveFlightPathWaypoints writes, so a saved path finds its heights again. Plain "height"
// stands after the above-ground names, which win when both exist.
const QStringList& tarvikFlightHeightAliases()
{
    static const QStringList aliases{
        QStringLiteral("height_m"),   QStringLiteral("camera_height"), QStringLiteral("cam_height"),
        QStringLiteral("cam_h"),      QStringLiteral("height_agl"),    QStringLiteral("agl"),
        QStringLiteral("alt_agl"),    QStringLiteral("h_agl"),         QStringLiteral("height"),
        QStringLiteral("flight_height")};
    return aliases;
}

// "order" leads because the saved waypoint file uses that name.
const QStringList& tarvikFlightOrderAliases()
{
    static const QStringList aliases{QStringLiteral("order"),    QStringLiteral("seq"),
                                     QStringLiteral("sequence"), QStringLiteral("waypoint"),
                                     QStringLiteral("wp"),       QStringLiteral("vertex"),
                                     QStringLiteral("point_no"), QStringLiteral("pt_order")};
    return aliases;
}

// The outer loop runs over the aliases, so their rank beats the position of a field. With the
// fields "Height" and "AGL" and the height aliases, "AGL" is returned, since "agl" stands before
// "height" in that list.
QString tarvikFindFieldByAlias(const QStringList& fields, const QStringList& aliases)
{
    for (const QString& alias : aliases)
        for (const QString& field : fields)
            if (field.compare(alias, Qt::CaseInsensitive) == 0)
                return field;
    return {};
}

// The field name is looked up exactly, case included, which is why tarvikFindFieldByAlias returns
// the source's own spelling.
double tarvikAttributeNumber(const FlightPathFeature& feature, const QString& field, double fallback)
{
    if (field.isEmpty())
        return fallback;
    const auto value = feature.attributes.constFind(field);
    double number = 0.0;
    // The end test must come first, as the iterator may not be dereferenced there. The last test
    // turns "inf" and "nan" into the fallback.
    if (value == feature.attributes.constEnd() || !readsAsNumber(*value, &number) || !std::isfinite(number))
        return fallback;
    return number;
}

// Resets the plan, then fills in the mode and field names; waypoints and heights stay empty until
// tarvikBuildFlightWaypoints runs.
bool tarvikStartFlightWaypointPlan(const FlightPathSource& source, const QString& heightField,
                                   const QString& orderField, FlightWaypointPlan& plan, QString& error)
{
    plan = FlightWaypointPlan{};
    int lines = 0;
    // Features without points count as neither line nor waypoint.
    for (const FlightPathFeature& feature : source.features) {
        if (feature.points.size() >= 2)
            ++lines;
        else if (feature.points.size() == 1)
            ++plan.pointCount;
    }
    // One line is enough; without a line it takes two single points. A source with a single point
    // is refused.
    if (lines == 0 && plan.pointCount < 2) {
        error = QStringLiteral("The vector has no line, and fewer than two points to use as waypoints.");
        return false;
    }
    // A single line among many points already selects line mode, and the points are then ignored.
    plan.pointsMode = lines == 0;
    // The automatic search looks at numeric fields only, while a name given by the caller is taken
    // unchecked. When nothing is found the field is empty, which stands for the default height.
    plan.heightField = heightField == kFlightAutoField
                           ? tarvikFindFieldByAlias(source.numericFields, tarvikFlightHeightAliases())
                           : heightField;
    // In line mode the vertices already have an order, so the automatic choice is empty there.
    if (orderField == kFlightAutoField)
        plan.orderField = plan.pointsMode
                              ? tarvikFindFieldByAlias(source.numericFields, tarvikFlightOrderAliases())
                              : QString();
    else
        plan.orderField = orderField;
    return true;
}

// Old results are cleared first, so the same plan can be built again, for instance with another
// default height.
void tarvikBuildFlightWaypoints(const FlightPathSource& source, double defaultHeight, FlightWaypointPlan& plan)
{
    plan.waypoints.clear();
    plan.heights.clear();
    if (plan.pointsMode) {
        // `points` and `order` run in parallel. The pointers refer into source.features, which is
        // not changed here.
        std::vector<const FlightPathFeature*> points;
        std::vector<double> order;
        for (const FlightPathFeature& feature : source.features) {
            if (feature.points.size() != 1)
                continue;
            // A point without a usable order value is ranked by its position among the single
            // points. The texts "2", "" and "0" give 2, 1 and 0, so the third point comes first
            // and the first one last.
            const auto index = static_cast<double>(points.size());
            order.push_back(plan.orderField.isEmpty() ? index
                                                      : tarvikAttributeNumber(feature, plan.orderField, index));
            points.push_back(&feature);
        }
        // Indices are sorted instead of points, which keeps both lists aligned. The order values
        // are finite, since tarvikAttributeNumber drops NaN, and NaN would break the comparison
        // the sort relies on.
        std::vector<std::size_t> rank(points.size());
        std::iota(rank.begin(), rank.end(), std::size_t{0});
        // Equal order values keep the order of the file.
        std::stable_sort(rank.begin(), rank.end(), [&](std::size_t a, std::size_t b) { return order[a] < order[b]; });
        for (std::size_t i : rank) {
            plan.waypoints.push_back(points[i]->points.front());
            plan.heights.push_back(tarvikAttributeNumber(*points[i], plan.heightField, defaultHeight));
        }
        return;
    }
    // `best` starts below zero so that even a line of length 0 can be chosen; with the strict
    // comparison the first of equally long lines wins.
    const FlightPathFeature* longest = nullptr;
    double best = -1.0;
    for (const FlightPathFeature& feature : source.features) {
        if (feature.points.size() < 2)
            continue;
        const double length = pathLength(feature.points);
        if (length > best) {
            best = length;
            longest = &feature;
        }
    }
    if (longest == nullptr)
        return;
    plan.waypoints = longest->points;
    // A line has one set of attributes, so its single height is repeated for each vertex.
    plan.heights.assign(plan.waypoints.size(), tarvikAttributeNumber(*longest, plan.heightField, defaultHeight));
}

// Equal counts mean that each height still belongs to its waypoint. Built heights 50, 60, 70 for
// two installed waypoints can no longer be matched, so the result is 50, 50. An empty input gives
// an empty list whatever the count.
std::vector<double> tarvikInstalledFlightHeights(const std::vector<double>& built, std::size_t installedCount)
{
    const auto limit = [](double h) { return std::clamp(h, kFlightMinHeight, kFlightMaxHeight); };
    std::vector<double> heights;
    if (built.size() == installedCount) {
        for (double h : built)
            heights.push_back(limit(h));
    } else if (!built.empty()) {
        heights.assign(installedCount, limit(built.front()));
    }
    return heights;
}

QString tarvikFlightPathFromVectorLog(const FlightWaypointPlan& plan, const QString& sourceName,
                                      double defaultHeight)
{
    const QString height = plan.heightField.isEmpty()
                               ? QStringLiteral("%1 m (default)").arg(QString::number(defaultHeight, 'f', 0))
                               : QStringLiteral("from the field ") + plan.heightField;
    // The three texts are inserted in one call, so a "%1" inside a file or field name is not taken
    // for a placeholder.
    QString text = QStringLiteral("Flight path: %1 %2, camera height %3.")
                       .arg(plan.pointsMode ? QStringLiteral("waypoints of") : QStringLiteral("longest line of"),
                            sourceName, height);
    if (plan.pointsMode)
        text += plan.orderField.isEmpty() ? QStringLiteral(" in the order of the file")
                                          : QStringLiteral(" in the order of ") + plan.orderField;
    return text;
}

// Copies the scene's values, so later changes of the scene do not reach a frame already handed
// out.
FlightFrame tarvikFlightFrame(const QtSceneModel& scene)
{
    return {scene.worldOffsetValid, scene.shiftX, scene.shiftY, scene.scale};
}

bool tarvikSaveFlightPathWaypoints(const QString& path, const std::vector<QPointF>& waypoints,
                                   const std::vector<double>& heights, double defaultHeight,
                                   const QString& crsText, const FlightFrame& frame, QString& error,
                                   QString* logLine)
{
    if (waypoints.size() < 2) {
        error = QStringLiteral("There is no flight path to save.");
        return false;
    }
    // Must come before the driver lookup, which finds registered drivers only.
    ensure_gdal_registered();
    QuietGdalErrors quiet;
    const QFileInfo target(path);
    const char* driverName = driverForSuffix(target.suffix());
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(driverName);
    if (driver == nullptr) {
        error = QStringLiteral("The %1 driver is not available.").arg(QString::fromLatin1(driverName));
        return false;
    }
    const QString failed = QStringLiteral("The waypoints could not be written to ") + path;

    // The dataset is written under the target's name in a private folder
    // beside it and moved over an older file only when complete, so a failed
    // write leaves the old waypoints (every Shapefile companion) in place.
    StagedGdalOutput staged;
    std::string stageError;
    if (!staged.prepare(std::filesystem::path(QFile::encodeName(target.absoluteFilePath()).toStdString()),
                        stageError)) {
        error = QStringLiteral("The file could not be created: ") + path;
        return false;
    }
    // Zero width, height and bands make a dataset without raster data. From here on it has to be
    // closed before the function returns or the staged file is committed.
    GDALDataset* dataset = driver->Create(staged.file().c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    if (dataset == nullptr) {
        error = QStringLiteral("The file could not be created: ") + path;
        return false;
    }

    OGRSpatialReference srs;
    bool haveSrs = false;
    const QString crs = crsText.trimmed();
    if (!crs.isEmpty()) {
        // A CRS text from a project never makes GDAL open a file or the network.
        haveSrs = srs.SetFromUserInput(crs.toUtf8().constData(),
                                       OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) == OGRERR_NONE;
        // Keeps x first, as the waypoints have it. EPSG:4326, for example, officially puts
        // latitude first, and without this call the coordinates would be taken as swapped.
        if (haveSrs)
            srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    }

    // Stays false when the layer cannot be created, so that case still passes through the close
    // below and then fails.
    bool ok = false;
    OGRLayer* layer = dataset->CreateLayer(target.completeBaseName().toUtf8().constData(),
                                           haveSrs ? &srs : nullptr, wkbPoint, nullptr);
    if (layer != nullptr) {
        OGRFieldDefn order("order", OFTInteger);
        OGRFieldDefn height("height_m", OFTReal);
        height.SetWidth(10);
        height.SetPrecision(2);
        ok = layer->CreateField(&order, TRUE) == OGRERR_NONE && layer->CreateField(&height, TRUE) == OGRERR_NONE;
        // The indices are looked up by name instead of being assumed to be 0 and 1; a missing
        // field gives -1 and fails the save.
        const int orderIndex = layer->GetLayerDefn()->GetFieldIndex("order");
        const int heightIndex = layer->GetLayerDefn()->GetFieldIndex("height_m");
        ok = ok && orderIndex >= 0 && heightIndex >= 0;
        for (std::size_t i = 0; ok && i < waypoints.size(); ++i) {
            double x = waypoints[i].x();
            double y = waypoints[i].y();
            // Inverts local = (world + shift) x scale, so the scale must not be zero. With scale 2
            // and shift -490, local 20 gives 20 / 2 + 490 = 500, and (500 - 490) x 2 is 20 again.
            if (frame.active) {
                x = x / frame.scale - frame.shiftX;
                y = y / frame.scale - frame.shiftY;
            }
            OGRFeatureUniquePtr feature(OGRFeature::CreateFeature(layer->GetLayerDefn()));
            feature->SetField(orderIndex, static_cast<int>(i + 1));
            feature->SetField(heightIndex, i < heights.size() ? heights[i] : defaultHeight);
            // The feature takes ownership of the point and frees it when it is destroyed at the
            // end of the pass.
            feature->SetGeometryDirectly(new OGRPoint(x, y));
            ok = layer->CreateFeature(feature.get()) == OGRERR_NONE;
        }
    }
    // Drivers may write buffered data only on closing, and GDALClose is checked here through the
    // last error. The reset keeps an older error from being mistaken for one of the close.
    CPLErrorReset();
    GDALClose(GDALDataset::ToHandle(dataset));
    // The commit comes last in the condition, so it is reached only after the features and the
    // close went through without an error.
    if (!ok || CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal ||
        !staged.commit(GDALDriver::ToHandle(driver), stageError)) {
        error = failed;
        return false;
    }
    if (logLine != nullptr)
        *logLine = QStringLiteral("Flight path saved as %1 waypoints with their camera heights: %2")
                       .arg(waypoints.size())
                       .arg(QDir::toNativeSeparators(path));
    return true;
}

} // namespace tarvik
