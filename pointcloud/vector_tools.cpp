/*
 * Merges, buffers, clips, dissolves, labels and reprojects vector datasets through OGR, each
 * operation reading existing files and writing one new output. An operation opens its inputs,
 * takes private copies of the CRS it needs, creates a staged output, streams features into its
 * single layer, closes the inputs and then commits. Layer and feature pointers are borrowed from
 * the open datasets, so those stay open until the last feature is read. Any return before the
 * commit drops the staged output and reports false with a message in `error`. Features without a
 * geometry are skipped throughout.
 */
#include "pointcloud/vector_tools.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <system_error>
#include <utility>

#include <cpl_error.h>
#include <gdal.h>
#include <ogr_feature.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include "pointcloud/gdal_dataset_closer.h"
#include "pointcloud/staged_gdal_output.h"
#include "pointcloud/vector_import.h"
#include "runtime/gdal_registration.h"
#include "runtime/platform.h"

namespace tarvik {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWriteFeatureFailed = "Could not write a vector feature.";
constexpr const char* kOpenInputFailed = "Could not open the vector input.";

// OGR spatial references are reference counted, so the holder gives back its own reference instead
// of deleting the object, which another owner may still be using.
struct SpatialReferenceRelease {
    void operator()(OGRSpatialReference* srs) const {
        if (srs != nullptr)
            srs->Release();
    }
};
using SrsHolder = std::unique_ptr<OGRSpatialReference, SpatialReferenceRelease>;

struct TransformationDeleter {
    void operator()(OGRCoordinateTransformation* t) const { OGRCoordinateTransformation::DestroyCT(t); }
};
using TransformationHolder = std::unique_ptr<OGRCoordinateTransformation, TransformationDeleter>;

using GeometryHolder = std::unique_ptr<OGRGeometry>;
using FeatureHolder = std::unique_ptr<OGRFeature, OGRFeatureUniquePtrDeleter>;

// The result is a borrowed view of the handle. The closer keeps ownership, so the pointer must not
// be deleted or used after the closer is reset.
GDALDataset* as_dataset(const GdalDatasetCloser& handle) { return GDALDataset::FromHandle(handle.get()); }

// Null with `error` filled when the file or a companion of it is not a
// regular file: OGR would block on a FIFO until something writes into it.
GdalDatasetCloser open_input(const fs::path& path, std::string& error) {
    if (!check_regular_dataset(path, &error))
        return GdalDatasetCloser();
    // GDALOpenEx can only pick among registered drivers, so registration has to come first.
    register_ogr_drivers();
    // A file that GDAL cannot open gives an empty closer while `error` stays as it was. Callers
    // therefore test for an empty `error` and supply their own message, keeping the more precise
    // one from the regular-file check when there is one.
    return GdalDatasetCloser(GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
}

// Accepts the empty closer of a failed open, so callers can chain it straight after open_input and
// test one pointer for both "did not open" and "has no layer". The layer belongs to the dataset
// and dies with it.
OGRLayer* first_layer(const GdalDatasetCloser& dataset) {
    if (!dataset || as_dataset(dataset)->GetLayerCount() < 1)
        return nullptr;
    return as_dataset(dataset)->GetLayer(0);
}

// A private copy of the layer's CRS in easting-first order. A GeoPackage
// reports "undefined" placeholder systems for layers stored without a CRS;
// those name nothing and count as no CRS.
SrsHolder clone_layer_crs(OGRLayer* layer) {
    const OGRSpatialReference* srs = layer != nullptr ? layer->GetSpatialRef() : nullptr;
    if (srs == nullptr || is_undefined_crs(*srs))
        return nullptr;
    // Cloning keeps the axis order change away from the layer's own reference, and lets the CRS
    // outlive the dataset it came from.
    SrsHolder clone(srs->Clone());
    if (clone)
        clone->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return clone;
}

// The systems compared here come from clone_layer_crs or vector_tool_parse_crs. Both set the same
// axis order, so a difference in axis mapping does not make equal systems look different.
bool same_crs(const OGRSpatialReference& a, const OGRSpatialReference& b) { return a.IsSame(&b) != 0; }

TransformationHolder make_transformation(const OGRSpatialReference& from, const OGRSpatialReference& to) {
    return TransformationHolder(OGRCreateCoordinateTransformation(&from, &to));
}

bool has_geometry(const OGRFeature& feature) { return feature.GetGeometryRef() != nullptr; }

bool is_null_or_empty(const OGRGeometry* geometry) { return geometry == nullptr || geometry->IsEmpty(); }

// The output dataset of one operation: staged beside the target, committed by
// finish(), discarded when dropped before.
class VectorOutput {
public:
    // The checks run before anything is created: driver, folder, then inputs. Call this once and
    // successfully before create_layer or finish, which both rely on the driver and dataset it
    // sets.
    bool create(const fs::path& target, const std::vector<fs::path>& inputs, std::string& error) {
        register_ogr_drivers();
        target_ = target;
        const std::string driver_name = vector_tool_driver_for_path(target);
        driver_ = GDALGetDriverByName(driver_name.c_str());
        if (driver_ == nullptr) {
            error = "The requested vector output driver is unavailable.";
            return false;
        }
        // The error_code overloads keep file system problems from throwing. An output that does
        // not exist yet simply counts as "not a folder".
        std::error_code ec;
        // Deleting a folder through a vector driver can take a whole folder of
        // Shapefiles with it, and writing over an input destroys the data being
        // read: both are refused before anything changes.
        if (fs::is_directory(target, ec)) {
            error = "The output path is a folder: " + target.string();
            return false;
        }
        for (const fs::path& input : inputs) {
            // equivalent compares the files themselves and not the spelling of the paths, so a
            // relative path or a link to an input is caught too. When the output does not exist
            // yet it reports an error and returns false, which lets a new file through.
            std::error_code same_ec;
            if (fs::equivalent(target, input, same_ec)) {
                error = "The output would replace an input: " + target.string();
                return false;
            }
        }
        if (target.has_parent_path())
            fs::create_directories(target.parent_path(), ec);
        std::string staging_error;
        if (!staged_.prepare(target, staging_error)) {
            error = "Could not create the vector output.";
            return false;
        }
        // Zero width, height and bands with an unknown data type is how GDAL is asked for a
        // vector-only dataset. It is created at the staged path, so the real target is not touched
        // yet.
        dataset_.reset(GDALCreate(driver_, staged_.file().c_str(), 0, 0, 0, GDT_Unknown, nullptr));
        if (!dataset_) {
            error = "Could not create the vector output.";
            return false;
        }
        return true;
    }

    // The layer is named after the final target and not the staged file: "roads.v2.gpkg" gives a
    // layer "roads.v2". A null `srs` makes a layer without a CRS. The returned layer is owned by
    // the dataset and becomes invalid in finish().
    OGRLayer* create_layer(const OGRSpatialReference* srs, OGRwkbGeometryType type) {
        // GDAL 3.6 takes the reference as non-const but only reads it.
        return as_dataset(dataset_)->CreateLayer(target_.stem().string().c_str(),
                                                 const_cast<OGRSpatialReference*>(srs), type, nullptr);
    }

    // Closes the dataset, checks that the driver flushed it without error and
    // moves its files into place.
    bool finish(std::string& error) {
        // Closing is when a driver may write its remaining data, and the reset returns no status,
        // so the outcome is read from GDAL's last error. Clearing that first keeps an error left
        // over from earlier reading or geometry work from failing a good output.
        CPLErrorReset();
        dataset_.reset();
        if (CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal) {
            error = std::string("Could not write the vector output: ") + CPLGetLastErrorMsg();
            return false;
        }
        // A Shapefile is a set of files sharing one stem (.shp, .shx, .dbf), unlike the other two
        // formats. Its driver is handed to the commit, while GeoPackage and GeoJSON pass null.
        const bool shapefile = std::string(GDALGetDriverShortName(driver_)) == "ESRI Shapefile";
        return staged_.commit(shapefile ? driver_ : nullptr, error);
    }

private:
    fs::path target_;
    GDALDriverH driver_ = nullptr;
    StagedGdalOutput staged_;
    // Declared after the staging folder so that it closes before the folder goes.
    GdalDatasetCloser dataset_;
};

// TRUE lets the driver accept a close approximation of a field it cannot store exactly, instead of
// refusing it. This has to run before features are written, since write_feature builds them from
// the layer's definition.
bool create_fields(OGRLayer* layer, const VectorFieldSchema& schema) {
    for (const auto& [name, type] : schema) {
        OGRFieldDefn field(name.c_str(), type);
        if (layer->CreateField(&field, TRUE) != OGRERR_NONE)
            return false;
    }
    return true;
}

// A null layer or geometry counts as success with nothing written. A null `source` writes a
// geometry without attributes, which is what the dissolved buffer uses.
bool write_feature(OGRLayer* layer, const OGRGeometry* geometry, const OGRFeature* source, std::string& error) {
    if (layer == nullptr || geometry == nullptr)
        return true;
    OGRFeatureDefn* definition = layer->GetLayerDefn();
    FeatureHolder feature(OGRFeature::CreateFeature(definition));
    if (source != nullptr) {
        for (int i = 0; i < source->GetFieldCount(); ++i) {
            // Fields are matched by name because positions differ between layers: in a merge,
            // "height" can be field 0 of an input and field 3 of the output. A source field with
            // no counterpart is left out.
            const int target = definition->GetFieldIndex(source->GetFieldDefnRef(i)->GetNameRef());
            // Values travel as text and SetField parses them into the target's type, so an integer
            // 12 reaches a real field as "12" and is stored as 12.0. Unset and null fields are
            // skipped, so they do not turn into empty text or zero.
            if (target >= 0 && source->IsFieldSetAndNotNull(i))
                feature->SetField(target, source->GetFieldAsString(i));
        }
    }
    // SetGeometry stores a copy, so the caller keeps ownership of what it passed in.
    feature->SetGeometry(geometry);
    if (layer->CreateFeature(feature.get()) != OGRERR_NONE) {
        error = kWriteFeatureFailed;
        return false;
    }
    return true;
}

// A transformation only where the two systems differ; false when they differ and
// PROJ cannot relate them, so features are never written in the wrong system.
bool transformation_between(const OGRSpatialReference* from, const OGRSpatialReference* to,
                            TransformationHolder& transformation, std::string& error) {
    transformation.reset();
    // Success with a null transformation tells the caller to use the coordinates unchanged. That
    // covers equal systems and also a side without a CRS, from which nothing can be converted.
    if (from == nullptr || to == nullptr || same_crs(*from, *to))
        return true;
    transformation = make_transformation(*from, *to);
    if (!transformation) {
        error = "Could not create the vector coordinate transformation.";
        return false;
    }
    return true;
}

// Copies every feature with a geometry, transformed where a transformation is given.
bool copy_features(OGRLayer* source, OGRLayer* target, OGRCoordinateTransformation* transformation,
                   const char* transform_failed, std::string& error) {
    // Reading is sequential and the layer keeps its position, so it is rewound to start at the
    // first feature whatever was read before.
    source->ResetReading();
    while (FeatureHolder feature{source->GetNextFeature()}) {
        if (!has_geometry(*feature))
            continue;
        // transform changes a geometry in place and GetGeometryRef is still owned by the feature,
        // so the work is done on a clone while the feature goes on supplying the attributes.
        GeometryHolder geometry(feature->GetGeometryRef()->clone());
        if (transformation != nullptr && geometry->transform(transformation) != OGRERR_NONE) {
            error = transform_failed;
            return false;
        }
        if (!write_feature(target, geometry.get(), feature.get(), error))
            return false;
    }
    return true;
}

// Folds the mask's geometries into one, reprojected first when a transformation is given. Null has
// two meanings, told apart by `error`: filled when a step failed, untouched when the layer holds
// no geometry.
GeometryHolder mask_union(OGRLayer* mask, OGRCoordinateTransformation* transformation, std::string& error) {
    GeometryHolder result;
    mask->ResetReading();
    while (FeatureHolder feature{mask->GetNextFeature()}) {
        if (!has_geometry(*feature))
            continue;
        GeometryHolder geometry(feature->GetGeometryRef()->clone());
        if (transformation != nullptr && geometry->transform(transformation) != OGRERR_NONE) {
            error = "Could not transform a mask geometry.";
            return nullptr;
        }
        // The first geometry is taken as it is and later ones are joined to the running result, so
        // masks A, B and C give (A ∪ B) ∪ C.
        if (!result) {
            result = std::move(geometry);
            continue;
        }
        GeometryHolder combined(result->Union(geometry.get()));
        if (!combined) {
            error = "Could not combine vector geometries.";
            return nullptr;
        }
        result = std::move(combined);
    }
    return result;
}

} // namespace

// Picks the driver from the lower-cased text after the last dot: "Roads.GPKG" gives GPKG and
// "roads.v2.geojson" gives GeoJSON. A name without a dot, one whose only dot comes first (".gpkg")
// and an unlisted extension all give a Shapefile.
std::string vector_tool_driver_for_path(const fs::path& output) {
    const std::string name = output.filename().string();
    const std::size_t dot = name.rfind('.');
    std::string extension;
    if (dot != std::string::npos && dot != 0)
        extension = name.substr(dot);
    // The unsigned char parameter matters: tolower is undefined for negative values, which plain
    // char can hold for non-ASCII bytes.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".gpkg")
        return "GPKG";
    if (extension == ".geojson" || extension == ".json")
        return "GeoJSON";
    return "ESRI Shapefile";
}

// The caller owns the result and must release it; the operations below wrap it in an SrsHolder at
// once. Null stands both for empty text and for text that GDAL rejects.
OGRSpatialReference* vector_tool_parse_crs(const std::string& crs_text) {
    if (crs_text.empty())
        return nullptr;
    register_ogr_drivers();
    SrsHolder srs(new OGRSpatialReference());
    srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    // The text comes from a user or a file: GDAL must not read files or reach
    // the network on its behalf.
    if (srs->SetFromUserInput(crs_text.c_str(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) !=
        OGRERR_NONE)
        return nullptr;
    // Easting-first order keeps x as longitude or easting even where the authority lists latitude
    // first. In EPSG:4326, a point at 10° E, 50° N is x = 10, y = 50.
    srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return srs.release();
}

VectorFieldSchema vector_tool_field_schema(OGRLayer* layer) {
    VectorFieldSchema schema;
    if (layer == nullptr)
        return schema;
    OGRFeatureDefn* definition = layer->GetLayerDefn();
    for (int i = 0; i < definition->GetFieldCount(); ++i) {
        const OGRFieldDefn* field = definition->GetFieldDefn(i);
        OGRFieldType type = field->GetType();
        // Integer, 64-bit integer and real fields keep their type; dates, lists and the rest
        // become text. This fits write_feature, which copies values as strings anyway.
        if (type != OFTInteger && type != OFTInteger64 && type != OFTReal)
            type = OFTString;
        schema[field->GetNameRef()] = type;
    }
    return schema;
}

// Works in two passes. The first opens all inputs and gathers the combined fields and the CRS,
// because the output layer needs both before its first feature. The second copies every layer of
// every input into that one layer.
bool vector_tool_merge(const std::vector<fs::path>& inputs, const fs::path& output, const std::string& output_crs,
                       std::string& error) {
    error.clear();
    QuietGdalErrors quiet;
    if (inputs.empty()) {
        error = "Select at least one vector input.";
        return false;
    }
    SrsHolder target_srs(vector_tool_parse_crs(output_crs));
    std::vector<GdalDatasetCloser> datasets;
    VectorFieldSchema schema;
    for (const fs::path& path : inputs) {
        GdalDatasetCloser dataset = open_input(path, error);
        if (!dataset) {
            if (error.empty())
                error = "Could not open " + path.string();
            return false;
        }
        GDALDataset* ds = as_dataset(dataset);
        for (int i = 0; i < ds->GetLayerCount(); ++i)
            for (const auto& [name, type] : vector_tool_field_schema(ds->GetLayer(i)))
                schema.emplace(name, type); // the first input (and layer) with a field fixes its type
        // Without a requested CRS, the first input whose first layer has a usable one decides. If
        // none has, the target stays null and coordinates are copied as they are.
        if (!target_srs && ds->GetLayerCount() > 0)
            target_srs = clone_layer_crs(ds->GetLayer(0));
        datasets.push_back(std::move(dataset));
    }

    VectorOutput out;
    if (!out.create(output, inputs, error))
        return false;
    OGRLayer* layer = out.create_layer(target_srs.get(), wkbUnknown);
    if (layer == nullptr || !create_fields(layer, schema)) {
        error = "Could not create the merged vector schema.";
        return false;
    }
    for (const GdalDatasetCloser& dataset : datasets) {
        GDALDataset* ds = as_dataset(dataset);
        for (int i = 0; i < ds->GetLayerCount(); ++i) {
            OGRLayer* source = ds->GetLayer(i);
            // Layers can differ in CRS even within one file, so the transformation is worked out
            // anew for each of them.
            SrsHolder source_srs = clone_layer_crs(source);
            TransformationHolder transformation;
            if (!transformation_between(source_srs.get(), target_srs.get(), transformation, error) ||
                !copy_features(source, layer, transformation.get(), "Could not transform a merged feature.", error))
                return false;
        }
    }
    // Closes the inputs before the output is moved into place. target_srs is a separate object and
    // is not affected.
    datasets.clear();
    return out.finish(error);
}

// `distance` is in the units of the layer's CRS, as nothing is reprojected: 10 means ten metres in
// a metric system but ten degrees in a geographic one.
bool vector_tool_buffer(const fs::path& input, const fs::path& output, double distance, int segments_per_quadrant,
                        bool dissolve, std::string& error) {
    error.clear();
    QuietGdalErrors quiet;
    GdalDatasetCloser dataset = open_input(input, error);
    OGRLayer* source = first_layer(dataset);
    if (source == nullptr) {
        if (error.empty())
            error = kOpenInputFailed;
        return false;
    }
    SrsHolder srs = clone_layer_crs(source);
    VectorOutput out;
    if (!out.create(output, {input}, error))
        return false;
    OGRLayer* layer = out.create_layer(srs.get(), wkbMultiPolygon);
    if (layer == nullptr) {
        error = "Could not create the buffer output layer.";
        return false;
    }
    // A dissolved result stands for many features at once and has no single set of attributes, so
    // its layer gets no fields.
    if (!dissolve && !create_fields(layer, vector_tool_field_schema(source))) {
        error = "Could not create buffer fields.";
        return false;
    }
    // Zero and negative values are raised to 1. The count applies to a quarter circle, so 8 turns
    // the buffer of a point into a polygon of 32 sides.
    const int segments = std::max(1, segments_per_quadrant);
    GeometryHolder merged;
    source->ResetReading();
    while (FeatureHolder feature{source->GetNextFeature()}) {
        if (!has_geometry(*feature))
            continue;
        GeometryHolder buffer(feature->GetGeometryRef()->Buffer(distance, segments));
        if (!buffer) {
            error = "A vector feature could not be buffered.";
            return false;
        }
        if (!dissolve) {
            if (!write_feature(layer, buffer.get(), feature.get(), error))
                return false;
            continue;
        }
        if (!merged) {
            merged = std::move(buffer);
            continue;
        }
        GeometryHolder combined(merged->Union(buffer.get()));
        if (!combined) {
            error = "Buffered geometries could not be dissolved.";
            return false;
        }
        merged = std::move(combined);
    }
    // With no geometry in the input, `merged` is still null; nothing is written and an empty layer
    // is committed as a success.
    if (dissolve && merged && !write_feature(layer, merged.get(), nullptr, error))
        return false;
    dataset.reset();
    return out.finish(error);
}

bool vector_tool_clip(const fs::path& input, const fs::path& mask, const fs::path& output, std::string& error,
                      bool keep_inside) {
    error.clear();
    QuietGdalErrors quiet;
    GdalDatasetCloser input_dataset = open_input(input, error);
    GdalDatasetCloser mask_dataset = open_input(mask, error);
    OGRLayer* source = first_layer(input_dataset);
    OGRLayer* mask_layer = first_layer(mask_dataset);
    if (source == nullptr || mask_layer == nullptr) {
        if (error.empty())
            error = "Could not open the input or clipping layer.";
        return false;
    }
    SrsHolder source_srs = clone_layer_crs(source);
    SrsHolder mask_srs = clone_layer_crs(mask_layer);
    TransformationHolder transformation;
    // The mask is brought into the input's CRS and not the other way round, so features keep their
    // original coordinates and the output keeps the input's CRS.
    if (!transformation_between(mask_srs.get(), source_srs.get(), transformation, error))
        return false;
    GeometryHolder mask_geometry = mask_union(mask_layer, transformation.get(), error);
    if (!mask_geometry) {
        if (error.empty())
            error = "The clipping layer has no usable geometry.";
        return false;
    }

    VectorOutput out;
    if (!out.create(output, {input, mask}, error))
        return false;
    // Clipping can change the geometry type, for example when a polygon merely shares an edge with
    // the mask and their intersection is a line, so the layer is not tied to one type.
    OGRLayer* layer = out.create_layer(source_srs.get(), wkbUnknown);
    if (layer == nullptr || !create_fields(layer, vector_tool_field_schema(source))) {
        error = "Could not create the clipped vector schema.";
        return false;
    }
    source->ResetReading();
    while (FeatureHolder feature{source->GetNextFeature()}) {
        if (!has_geometry(*feature))
            continue;
        const OGRGeometry* geometry = feature->GetGeometryRef();
        GeometryHolder clipped;
        if (keep_inside) {
            // Features that miss the mask are passed over before an intersection is computed for
            // them.
            if (!geometry->Intersects(mask_geometry.get()))
                continue;
            clipped.reset(geometry->Intersection(mask_geometry.get()));
        } else {
            // A feature clear of the mask comes back whole, while one fully covered by it leaves
            // an empty geometry and is dropped by the check below.
            clipped.reset(geometry->Difference(mask_geometry.get()));
        }
        if (is_null_or_empty(clipped.get()))
            continue;
        if (!write_feature(layer, clipped.get(), feature.get(), error))
            return false;
    }
    input_dataset.reset();
    mask_dataset.reset();
    return out.finish(error);
}

bool vector_tool_dissolve(const fs::path& input, const fs::path& output, const std::string& field_name,
                          std::string& error) {
    error.clear();
    QuietGdalErrors quiet;
    GdalDatasetCloser dataset = open_input(input, error);
    OGRLayer* source = first_layer(dataset);
    if (source == nullptr) {
        if (error.empty())
            error = kOpenInputFailed;
        return false;
    }
    // -1 means no field was chosen. Every feature then gets the same empty key and the layer
    // dissolves into one group.
    int field_index = -1;
    if (!field_name.empty()) {
        field_index = source->GetLayerDefn()->GetFieldIndex(field_name.c_str());
        if (field_index < 0) {
            error = "The selected dissolve field was not found.";
            return false;
        }
    }
    // Groups are keyed by the field's text, and the map's order is the order of the output: "10"
    // comes before "9". For features with keys A, B, A, group A ends as the union of the first and
    // third.
    std::map<std::string, GeometryHolder> groups;
    source->ResetReading();
    while (FeatureHolder feature{source->GetNextFeature()}) {
        if (!has_geometry(*feature))
            continue;
        // Null and unset values keep the empty key, so they share a group with features whose text
        // is really empty.
        std::string key;
        if (field_index >= 0 && feature->IsFieldSetAndNotNull(field_index))
            key = feature->GetFieldAsString(field_index);
        GeometryHolder geometry(feature->GetGeometryRef()->clone());
        // The lookup creates an empty holder for a new key, and the reference lets the geometry be
        // stored or replaced in the map directly.
        GeometryHolder& group = groups[key];
        if (!group) {
            group = std::move(geometry);
            continue;
        }
        GeometryHolder combined(group->Union(geometry.get()));
        if (!combined) {
            error = "Vector geometries could not be dissolved.";
            return false;
        }
        group = std::move(combined);
    }

    SrsHolder srs = clone_layer_crs(source);
    VectorOutput out;
    if (!out.create(output, {input}, error))
        return false;
    OGRLayer* layer = out.create_layer(srs.get(), wkbUnknown);
    if (layer == nullptr) {
        error = "Could not create the dissolve output.";
        return false;
    }
    if (!field_name.empty()) {
        // The field is text whatever its source type was, because the group keys are text.
        OGRFieldDefn field(field_name.c_str(), OFTString);
        layer->CreateField(&field, TRUE);
    }
    // The value is written only if the layer really has a field. It is addressed by index 0, as
    // the one field created here, which still works if the driver has altered the name.
    const bool has_field = !field_name.empty() && layer->GetLayerDefn()->GetFieldCount() > 0;
    for (const auto& [key, geometry] : groups) {
        FeatureHolder feature(OGRFeature::CreateFeature(layer->GetLayerDefn()));
        if (has_field)
            feature->SetField(0, key.c_str());
        feature->SetGeometry(geometry.get());
        if (layer->CreateFeature(feature.get()) != OGRERR_NONE) {
            error = "Could not write a dissolved feature.";
            return false;
        }
    }
    dataset.reset();
    return out.finish(error);
}

// Changes the label and not the coordinates: the layer's own CRS is ignored and geometries are
// written as read. Converting coordinates is the job of vector_tool_reproject.
bool vector_tool_assign_crs(const fs::path& input, const fs::path& output, const std::string& crs_text,
                            std::string& error) {
    error.clear();
    QuietGdalErrors quiet;
    SrsHolder srs(vector_tool_parse_crs(crs_text));
    GdalDatasetCloser dataset = open_input(input, error);
    OGRLayer* source = first_layer(dataset);
    if (source == nullptr) {
        if (error.empty())
            error = kOpenInputFailed;
        return false;
    }
    if (!srs) {
        error = "The assigned CRS is not valid.";
        return false;
    }
    VectorOutput out;
    if (!out.create(output, {input}, error))
        return false;
    OGRLayer* layer = out.create_layer(srs.get(), source->GetGeomType());
    if (layer == nullptr || !create_fields(layer, vector_tool_field_schema(source))) {
        error = "Could not create the assigned-CRS vector schema.";
        return false;
    }
    source->ResetReading();
    while (FeatureHolder feature{source->GetNextFeature()}) {
        // Nothing alters the geometry here, so the feature's own one is passed without cloning.
        if (has_geometry(*feature) && !write_feature(layer, feature->GetGeometryRef(), feature.get(), error))
            return false;
    }
    dataset.reset();
    return out.finish(error);
}

bool vector_tool_reproject(const fs::path& input, const fs::path& output, const std::string& source_crs,
                           const std::string& target_crs, std::string& error) {
    error.clear();
    QuietGdalErrors quiet;
    GdalDatasetCloser dataset = open_input(input, error);
    OGRLayer* source = first_layer(dataset);
    if (source == nullptr) {
        if (error.empty())
            error = kOpenInputFailed;
        return false;
    }
    // A given source CRS overrides the one stored in the layer. If its text cannot be parsed,
    // `from` is null and the call fails; it does not fall back to the layer's CRS.
    SrsHolder from = source_crs.empty() ? clone_layer_crs(source) : SrsHolder(vector_tool_parse_crs(source_crs));
    SrsHolder to(vector_tool_parse_crs(target_crs));
    if (!from) {
        error = "The source vector has no usable CRS. Select its source CRS explicitly.";
        return false;
    }
    if (!to) {
        error = "The target CRS is not valid.";
        return false;
    }
    // Both systems are known to exist by now, so a null transformation can only mean they are the
    // same, and copy_features then writes the coordinates unchanged.
    TransformationHolder transformation;
    if (!transformation_between(from.get(), to.get(), transformation, error))
        return false;
    VectorOutput out;
    if (!out.create(output, {input}, error))
        return false;
    OGRLayer* layer = out.create_layer(to.get(), source->GetGeomType());
    if (layer == nullptr || !create_fields(layer, vector_tool_field_schema(source))) {
        error = "Could not create the reprojected vector schema.";
        return false;
    }
    if (!copy_features(source, layer, transformation.get(), "Could not transform a vector feature.", error))
        return false;
    dataset.reset();
    return out.finish(error);
}

} // namespace tarvik
