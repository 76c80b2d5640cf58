#include "pointcloud/vector_import.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_feature.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include "pointcloud/gdal_dataset_closer.h"
#include "runtime/platform.h"

namespace tarvik {

namespace {

constexpr const char* kOpenFailed = "OGR could not open the vector dataset.";
constexpr const char* kNoGeometries = "No supported point, line, or polygon geometries were found.";

struct TransformationDeleter {
    void operator()(OGRCoordinateTransformation* t) const { OGRCoordinateTransformation::DestroyCT(t); }
};
using TransformationHolder = std::unique_ptr<OGRCoordinateTransformation, TransformationDeleter>;

void append_part(VectorImport& out, std::vector<VectorVertex> points, bool closed, std::int64_t feature_id,
                 const std::string& name, const std::map<std::string, std::string>& attributes) {
    VectorPart part;
    part.points = std::move(points);
    part.closed = closed;
    part.feature_id = feature_id;
    part.name = name;
    part.attributes = attributes;
    out.parts.push_back(std::move(part));
}

// Returns the number of vertices that failed to transform.
std::size_t flatten_curve(const OGRSimpleCurve& curve, bool ring, VectorImport& out,
                          OGRCoordinateTransformation* transformation, std::int64_t feature_id,
                          const std::string& name, const std::map<std::string, std::string>& attributes) {
    const int count = curve.getNumPoints();
    std::vector<VectorVertex> points;
    points.reserve(static_cast<std::size_t>(std::max(count, 0)));
    std::size_t failed = 0;
    for (int i = 0; i < count; ++i) {
        double x = curve.getX(i);
        double y = curve.getY(i);
        double z = curve.getZ(i);
        if (transformation != nullptr && !transformation->Transform(1, &x, &y, &z)) {
            ++failed;
            continue;
        }
        points.push_back({x, y, z});
    }
    if (!points.empty())
        append_part(out, std::move(points), ring, feature_id, name, attributes);
    return failed;
}

bool has_name(const char* field_name) {
    const std::string n = field_name != nullptr ? field_name : "";
    return n == "name" || n == "Name" || n == "plot_id" || n == "ID";
}

// The shapefile driver opens a .shp whose .dbf is damaged (cut to nothing,
// say) without attributes and without a word; the features would then lose
// their names and ids. A .dbf that is there must open on its own.
bool shapefile_attributes_readable(const std::filesystem::path& path, GDALDataset& dataset, std::string& error) {
    const GDALDriver* driver = dataset.GetDriver();
    if (driver == nullptr || std::strcmp(driver->GetDescription(), "ESRI Shapefile") != 0)
        return true;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        return true;
    for (const char* extension : {".dbf", ".DBF"}) {
        std::filesystem::path table = path;
        table.replace_extension(extension);
        if (!std::filesystem::is_regular_file(table, ec))
            continue;
        const char* const drivers[] = {"ESRI Shapefile", nullptr};
        GdalDatasetCloser attributes(
            GDALOpenEx(table.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, drivers, nullptr, nullptr));
        if (!attributes) {
            error = "The attribute table " + table.string() + " could not be read.";
            return false;
        }
        return true;
    }
    return true;
}

// Names a feature the driver could not read by its id and its first fields
// as they were read ("ID=B"), which is how a user finds it in the table.
std::string feature_read_error(OGRLayer& layer, const OGRFeature* feature, const std::string& fields,
                               std::size_t features_read) {
    const std::string layer_name = layer.GetName();
    const char* message = CPLGetLastErrorMsg();
    const std::string reason = message != nullptr && message[0] != '\0' ? std::string(": ") + message : "";
    if (feature == nullptr)
        return "Layer \"" + layer_name + "\" could not be read after " + std::to_string(features_read) +
               " features" + reason;
    return "Feature " + std::to_string(static_cast<long long>(feature->GetFID())) + " of layer \"" + layer_name +
           "\"" + (fields.empty() ? "" : " (" + fields + ")") + " could not be read" + reason;
}

} // namespace

bool is_undefined_crs(const OGRSpatialReference& srs) {
    const char* name = srs.GetName();
    const std::string text = name != nullptr ? name : "";
    return text == "Undefined geographic SRS" || text == "Undefined Cartesian SRS";
}

void register_ogr_drivers() {
    ensure_gdal_registered();
    OGRRegisterAll();
}

std::size_t flatten_ogr_geometry(const OGRGeometry* geometry, VectorImport& out,
                                 OGRCoordinateTransformation* transformation, std::int64_t feature_id,
                                 const std::string& name, const std::map<std::string, std::string>& attributes) {
    if (geometry == nullptr)
        return 0;
    switch (OGR_GT_Flatten(geometry->getGeometryType())) {
    case wkbPoint: {
        const auto* point = geometry->toPoint();
        if (point->IsEmpty())
            return 0;
        double x = point->getX();
        double y = point->getY();
        double z = point->getZ();
        if (transformation != nullptr && !transformation->Transform(1, &x, &y, &z))
            return 1;
        append_part(out, {{x, y, z}}, false, feature_id, name, attributes);
        return 0;
    }
    case wkbLineString:
    case wkbLinearRing: {
        // A ring reports itself as a line string; its name tells it apart.
        const bool ring = std::strcmp(geometry->getGeometryName(), "LINEARRING") == 0;
        return flatten_curve(*geometry->toSimpleCurve(), ring, out, transformation, feature_id, name, attributes);
    }
    case wkbPolygon: {
        const auto* polygon = geometry->toPolygon();
        std::size_t failed = 0;
        if (const OGRLinearRing* exterior = polygon->getExteriorRing())
            failed += flatten_ogr_geometry(exterior, out, transformation, feature_id, name, attributes);
        for (int i = 0; i < polygon->getNumInteriorRings(); ++i)
            failed += flatten_ogr_geometry(polygon->getInteriorRing(i), out, transformation, feature_id, name,
                                           attributes);
        return failed;
    }
    case wkbMultiPoint:
    case wkbMultiLineString:
    case wkbMultiPolygon:
    case wkbGeometryCollection: {
        const auto* collection = geometry->toGeometryCollection();
        std::size_t failed = 0;
        for (int i = 0; i < collection->getNumGeometries(); ++i)
            failed += flatten_ogr_geometry(collection->getGeometryRef(i), out, transformation, feature_id, name,
                                           attributes);
        return failed;
    }
    default:
        return 0;
    }
}

bool load_vector_features(const std::filesystem::path& path, const std::string& target_crs, VectorImport& out,
                          std::string& error) {
    try {
        ensure_gdal_registered();
        // Failures become this function's messages; GDAL's own chatter stays
        // off the output streams.
        CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
        // OGR would block on a FIFO (the file or a companion such as the
        // .shx or .dbf) until something writes into it.
        if (!check_regular_dataset(path, &error))
            return false;
        GdalDatasetCloser dataset(
            GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
        if (!dataset) {
            error = kOpenFailed;
            return false;
        }
        auto* ds = GDALDataset::FromHandle(dataset.get());
        if (!shapefile_attributes_readable(path, *ds, error))
            return false;

        // Built aside so that a failure leaves the caller's import unchanged.
        VectorImport result;
        result.path = path;
        result.name = path.filename().string();

        for (int layer_index = 0; layer_index < ds->GetLayerCount(); ++layer_index) {
            OGRLayer* layer = ds->GetLayer(layer_index);
            if (layer == nullptr)
                continue;

            std::unique_ptr<OGRSpatialReference> source_srs;
            std::unique_ptr<OGRSpatialReference> target_srs;
            TransformationHolder transformation;
            const OGRSpatialReference* layer_srs = layer->GetSpatialRef();
            if (layer_srs != nullptr && is_undefined_crs(*layer_srs))
                layer_srs = nullptr;
            if (layer_srs != nullptr) {
                source_srs.reset(layer_srs->Clone());
                char* wkt = nullptr;
                if (source_srs->exportToWkt(&wkt) == OGRERR_NONE && wkt != nullptr)
                    result.crs_wkt = wkt;
                CPLFree(wkt);

                if (!target_crs.empty()) {
                    target_srs = std::make_unique<OGRSpatialReference>();
                    target_srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
                    // CRS texts come from users and project files; they must not
                    // make GDAL open files or reach the network.
                    if (target_srs->SetFromUserInput(target_crs.c_str(),
                                                     OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) !=
                        OGRERR_NONE) {
                        error = "The target CRS is not recognized: " + target_crs;
                        return false;
                    }
                    source_srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
                    transformation.reset(OGRCreateCoordinateTransformation(source_srs.get(), target_srs.get()));
                    if (!transformation) {
                        error = "No coordinate transformation leads from the CRS of layer \"" +
                                std::string(layer->GetName()) + "\" to the target CRS " + target_crs + ".";
                        return false;
                    }
                }
            }

            layer->ResetReading();
            std::size_t failed_vertices = 0;
            std::size_t features_read = 0;
            for (;;) {
                // A record the driver cannot decode still comes back (without
                // its geometry) or ends the layer; only the error tells.
                CPLErrorReset();
                const std::unique_ptr<OGRFeature> feature(layer->GetNextFeature());
                const bool damaged = CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal;
                if (!feature) {
                    if (damaged) {
                        error = feature_read_error(*layer, nullptr, {}, features_read);
                        return false;
                    }
                    break;
                }
                ++features_read;
                std::map<std::string, std::string> attributes;
                std::string name;
                std::string fields; // the first few, for a message
                const OGRFeatureDefn* definition = feature->GetDefnRef();
                for (int field = 0; field < feature->GetFieldCount(); ++field) {
                    if (!feature->IsFieldSetAndNotNull(field))
                        continue;
                    const OGRFieldDefn* field_definition = definition->GetFieldDefn(field);
                    const char* field_name = field_definition != nullptr ? field_definition->GetNameRef() : nullptr;
                    const char* value_text = feature->GetFieldAsString(field);
                    const std::string value = value_text != nullptr ? value_text : "";
                    const std::string key =
                        (field_name != nullptr && field_name[0] != '\0') ? field_name : std::to_string(field);
                    attributes[key] = value;
                    if (field < 3)
                        fields += (fields.empty() ? "" : ", ") + key + "=" + value;
                    if (name.empty() && has_name(field_name))
                        name = value;
                }
                if (name.empty())
                    name = std::to_string(static_cast<long long>(feature->GetFID()));
                if (damaged) {
                    error = feature_read_error(*layer, feature.get(), fields, features_read);
                    return false;
                }
                const std::size_t parts_before = result.parts.size();
                failed_vertices += flatten_ogr_geometry(feature->GetGeometryRef(), result, transformation.get(),
                                                        feature->GetFID(), name, attributes);
                if (result.parts.size() == parts_before) {
                    VectorPart none;
                    none.feature_id = feature->GetFID();
                    none.name = name;
                    none.attributes = std::move(attributes);
                    result.features_without_parts.push_back(std::move(none));
                }
            }
            if (failed_vertices > 0) {
                error = std::to_string(failed_vertices) + " vertices of layer \"" + std::string(layer->GetName()) +
                        "\" could not be transformed to the target CRS " + target_crs + ".";
                return false;
            }
        }

        if (result.parts.empty()) {
            error = kNoGeometries;
            return false;
        }
        out = std::move(result);
        return true;
    } catch (const std::exception& e) {
        error = std::string("Vector import failed: ") + e.what();
        return false;
    }
}

} // namespace tarvik
