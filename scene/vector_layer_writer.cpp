#include "scene/vector_layer_writer.h"

#include <QDir>
#include <QFileInfo>

#include <filesystem>
#include <memory>

#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogr_feature.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include "pointcloud/staged_gdal_output.h"
#include "runtime/gdal_registration.h"

namespace fs = std::filesystem;

namespace tarvik {

namespace {

const char* driverForSuffix(const QString& suffix)
{
    const QString lower = suffix.toLower();
    if (lower == QLatin1String("gpkg"))
        return "GPKG";
    if (lower == QLatin1String("geojson") || lower == QLatin1String("json"))
        return "GeoJSON";
    // Any other name would make the Shapefile driver write a folder of that
    // name, or a file whose suffix lies about its content.
    if (lower == QLatin1String("shp"))
        return "ESRI Shapefile";
    return nullptr;
}

struct DatasetCloser {
    void operator()(GDALDataset* dataset) const
    {
        if (dataset != nullptr)
            GDALClose(GDALDataset::ToHandle(dataset));
    }
};

OGRGeometry* featureGeometry(const QtVectorFeature& feature)
{
    const std::vector<QPointF>& v = feature.vertices;
    if (feature.closed && v.size() >= 3) {
        // QPointF compares fuzzily: a ring closed up to rounding is not closed
        // a second time, but its last vertex becomes exactly the first so
        // that readers see a closed ring.
        const std::size_t count = v.back() == v.front() ? v.size() - 1 : v.size();
        auto ring = std::make_unique<OGRLinearRing>();
        for (std::size_t i = 0; i < count; ++i)
            ring->addPoint(v[i].x(), v[i].y());
        ring->addPoint(v.front().x(), v.front().y());
        auto polygon = std::make_unique<OGRPolygon>();
        polygon->addRingDirectly(ring.release());
        return polygon.release();
    }
    if (v.size() >= 2) {
        auto line = std::make_unique<OGRLineString>();
        for (const QPointF& p : v)
            line->addPoint(p.x(), p.y());
        return line.release();
    }
    return new OGRPoint(v.front().x(), v.front().y());
}

struct Column {
    QString name;
    int type = 0;
    int index = -1; // field index in the layer
};

} // namespace

bool tarvikWriteVectorLayer(const VectorLayerRecord& layer, const QString& outputPath, const QString& crsText,
                            QString& error)
{
    ensure_gdal_registered();
    QuietGdalErrors quiet;

    const QFileInfo target(outputPath);
    const char* driverName = driverForSuffix(target.suffix());
    GDALDriver* driver =
        driverName != nullptr ? GetGDALDriverManager()->GetDriverByName(driverName) : nullptr;
    if (driver == nullptr) {
        error = QStringLiteral("The requested vector output driver is unavailable.");
        return false;
    }

    // Written into a private folder beside the target under the target's own
    // name and moved into place only once complete, so a failed write leaves
    // an existing file (every Shapefile companion) as it was.
    QDir().mkpath(target.absolutePath());
    const QString finalBase = target.completeBaseName();
    StagedGdalOutput staged;
    std::string stageError;
    if (!staged.prepare(fs::path(target.absoluteFilePath().toStdString()), stageError)) {
        error = QString::fromStdString(stageError);
        return false;
    }
    std::unique_ptr<GDALDataset, DatasetCloser> dataset(
        driver->Create(staged.file().c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    if (!dataset) {
        error = QStringLiteral("Could not create the vector output.");
        return false;
    }

    OGRSpatialReference srs;
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    bool haveSrs = false;
    const QString crs = crsText.trimmed();
    if (!crs.isEmpty()) {
        // A CRS text from a project file is read as a code, WKT or PROJ
        // string; it never makes GDAL open a file or reach the network.
        haveSrs = srs.SetFromUserInput(crs.toUtf8().constData(),
                                       OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) == OGRERR_NONE;
    }

    OGRLayer* out =
        dataset->CreateLayer(finalBase.toUtf8().constData(), haveSrs ? &srs : nullptr, wkbUnknown, nullptr);
    if (out == nullptr) {
        error = QStringLiteral("Could not create the output layer.");
        return false;
    }

    // Declared types first; attributes that only the features know are text.
    QMap<QString, int> types = layer.attributeTypes;
    for (const QtVectorFeature& feature : layer.features)
        for (auto it = feature.attributes.constBegin(); it != feature.attributes.constEnd(); ++it)
            if (!types.contains(it.key()))
                types.insert(it.key(), 0);

    QStringList order;
    for (const QString& name : layer.attributeNames)
        if (types.contains(name) && !order.contains(name))
            order.append(name);
    for (auto it = types.constBegin(); it != types.constEnd(); ++it)
        if (!order.contains(it.key()))
            order.append(it.key());

    QMap<QString, Column> columns;
    for (const QString& name : order) {
        const int type = types.value(name);
        const OGRFieldType fieldType = type == kVectorAttributeInteger ? OFTInteger64
                                       : type == kVectorAttributeReal  ? OFTReal
                                                                       : OFTString;
        OGRFieldDefn definition(name.toUtf8().constData(), fieldType);
        if (out->CreateField(&definition, TRUE) != OGRERR_NONE) {
            error = QStringLiteral("Could not create attribute column: ") + name;
            return false;
        }
        // By position: a driver may shorten the name (Shapefile keeps ten bytes).
        columns.insert(name, Column{name, type, out->GetLayerDefn()->GetFieldCount() - 1});
    }

    const bool transaction = dataset->StartTransaction(FALSE) == OGRERR_NONE;

    for (const QtVectorFeature& feature : layer.features) {
        if (feature.vertices.empty())
            continue;
        std::unique_ptr<OGRFeature> record(OGRFeature::CreateFeature(out->GetLayerDefn()));
        record->SetGeometryDirectly(featureGeometry(feature));
        for (auto it = feature.attributes.constBegin(); it != feature.attributes.constEnd(); ++it) {
            const auto column = columns.constFind(it.key());
            if (column == columns.constEnd())
                continue;
            bool ok = false;
            if (column->type == kVectorAttributeInteger) {
                const qlonglong value = it.value().toLongLong(&ok, 10);
                record->SetField(column->index, static_cast<GIntBig>(ok ? value : 0));
            } else if (column->type == kVectorAttributeReal) {
                // QString::toDouble reads the C locale whatever the user's locale is.
                const double value = it.value().toDouble(&ok);
                record->SetField(column->index, ok ? value : 0.0);
            } else {
                record->SetField(column->index, it.value().toUtf8().constData());
            }
        }
        if (out->CreateFeature(record.get()) != OGRERR_NONE) {
            error = QStringLiteral("Could not write a vector feature.");
            return false;
        }
    }

    CPLErrorReset();
    if (transaction && dataset->CommitTransaction() != OGRERR_NONE) {
        error = QStringLiteral("Could not write the vector features.");
        return false;
    }
    dataset->FlushCache(true);
    const bool flushFailed = CPLGetLastErrorType() == CE_Failure;
    dataset.reset();
    if (flushFailed || CPLGetLastErrorType() == CE_Failure) {
        error = QStringLiteral("Could not write the vector features.");
        return false;
    }
    // A Shapefile is several files: companions of the old file that the new
    // one does not have (a .prj when the new layer has no reference, an old
    // spatial index) would describe the new content wrongly, so the old
    // dataset goes first.
    GDALDriverH removeOld = QString::fromLatin1(driverName) == QLatin1String("ESRI Shapefile")
                                ? GDALDriver::ToHandle(driver)
                                : nullptr;
    if (!staged.commit(removeOld, stageError)) {
        error = QStringLiteral("Could not write the vector features.");
        return false;
    }
    return true;
}

} // namespace tarvik
