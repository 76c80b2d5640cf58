/*
 * Converts rasters, vector datasets and LAS/LAZ point clouds from one CRS to another, and turns
 * CRS texts into labels, WKT and GeoJSON members. CRS text goes through parse_crs, which fixes one
 * axis order, so that the WKT and transformations built from it agree on what x and y mean. The
 * three reprojections share a pattern: clear the error, refuse an output that is the source,
 * resolve both CRSs, and only then create the output; failures come back as false with a message.
 * Raster and vector results are written to a staged file and committed once GDAL has closed it
 * without an error. Point clouds are streamed through a LAS writer in batches, with scales and
 * offsets chosen anew for the target CRS.
 */
#include "pointcloud/crs_reprojection.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <string_view>
#include <system_error>
#include <vector>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <ogr_feature.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include "pointcloud/crs_equivalence.h"
#include "pointcloud/gdal_dataset_closer.h"
#include "pointcloud/las_header_cache.h"
#include "pointcloud/las/las_format.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "pointcloud/las_output_rules.h"
#include "pointcloud/las_tiles.h"
#include "pointcloud/staged_gdal_output.h"
#include "pointcloud/vector_import.h"
#include "runtime/atomic_file.h"
#include "runtime/gdal_registration.h"
#include "runtime/json_text.h"
#include "runtime/platform.h"

namespace tarvik {

namespace {

constexpr const char* kCrsNotRecognized = "Source or target CRS is not recognized.";
constexpr const char* kTransformationFailed = "Could not create the coordinate transformation.";

// A transformation comes from a GDAL factory function, so it is released through GDAL's matching
// DestroyCT rather than a plain delete.
struct TransformationDeleter {
    void operator()(OGRCoordinateTransformation* t) const { OGRCoordinateTransformation::DestroyCT(t); }
};
using TransformationHolder = std::unique_ptr<OGRCoordinateTransformation, TransformationDeleter>;

// GDAL reports through its own error handler; the operations here turn
// failures into their messages, so GDAL's chatter stays off the output streams.

// Fills a spatial reference from a CRS text that came from outside. GDAL must
// not open files or reach the network on its behalf.
bool parse_crs(const std::string& text, OGRSpatialReference& srs) {
    // Traditional order keeps x as longitude or easting and y as latitude or northing, whatever
    // the authority defines. EPSG:4326 is defined latitude first, so without this line points
    // stored as x, y would be transformed with their coordinates swapped.
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    if (text.empty())
        return false;
    return srs.SetFromUserInput(text.c_str(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) ==
           OGRERR_NONE;
}

std::string export_wkt(const OGRSpatialReference& srs) {
    char* wkt = nullptr;
    std::string text;
    if (srs.exportToWkt(&wkt) == OGRERR_NONE && wkt != nullptr)
        text = wkt;
    // The buffer belongs to GDAL's allocator and is freed whether or not the export succeeded;
    // CPLFree accepts null. A failed export shows as an empty string, which callers test for.
    CPLFree(wkt);
    return text;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Compares the files themselves, so a link or another spelling of the same path is still
    // caught. The error_code overload keeps an output that does not exist yet, the usual case,
    // from throwing: the answer is then false.
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec);
}

// Meaningful only after a CPLErrorReset placed before the work being judged; without it, an older
// failure on this thread would be taken for a new one.
bool gdal_failed_since_reset() { return CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal; }

// ---- LAS ----------------------------------------------------------------

bool is_projection_record(const std::string& user_id, std::uint16_t record_id) {
    // A match on the user id is enough here, whatever the record id, so records under it that do
    // not describe a CRS count as well. declare_las_crs_as_wkt narrows this for its own use.
    if (las::user_id_equals(user_id, las::kProjectionUserId))
        return true;
    // The OGR WKT copy that libLAS writes beside the standard records would
    // otherwise keep naming the old CRS.
    return las::user_id_equals(user_id, "liblas") && record_id == las::kWktRecordId;
}

// The largest power of ten not above `value` (value > 0).
double power_of_ten_at_most(double value) {
    // The small addend stops a logarithm that lands just under a whole number from losing a power
    // of ten. For 0.001 / 0.3048 = 0.00328 the logarithm is about -2.48, the floor is -3 and the
    // result is 0.001.
    const int exponent = static_cast<int>(std::floor(std::log10(value) + 1e-9));
    // A division of exact integers rounds once, so 1e-7 comes out as the literal.
    return exponent >= 0 ? std::pow(10.0, exponent) : 1.0 / std::pow(10.0, -exponent);
}

// 1e-7 degree (about 1 cm) for angular units, 1 mm for linear ones, expressed
// in the CRS's own unit and rounded down to a power of ten.
double horizontal_scale_for(const OGRSpatialReference& srs) {
    if (srs.IsGeographic()) {
        // GDAL gives the size of the angular unit in radians. For degrees the factor below comes
        // to 1 and the scale to 1e-7; for gons it is 0.9, and 1.11e-7 is rounded down to 1e-7
        // again.
        const double radians_per_unit = srs.GetAngularUnits(nullptr);
        const double degrees_per_unit = radians_per_unit * 180.0 / std::numbers::pi;
        // Written as a negated comparison so that NaN is caught together with zero and negative
        // sizes. The fallback treats the unit as a degree.
        if (!(degrees_per_unit > 0.0) || !std::isfinite(degrees_per_unit))
            return 1e-7;
        return power_of_ten_at_most(1e-7 / degrees_per_unit);
    }
    // For a CRS in kilometres this is 1000, so the scale becomes 1e-6 of a unit, which is still
    // one millimetre on the ground.
    const double metres_per_unit = srs.GetLinearUnits(nullptr);
    if (!(metres_per_unit > 0.0) || !std::isfinite(metres_per_unit))
        return 0.001;
    return power_of_ten_at_most(0.001 / metres_per_unit);
}

// An offset near `centre`, on a round value; the stored integers then cover
// about +-2e9 steps of the scale around it.
double round_offset(double centre, double scale) {
    if (!std::isfinite(centre))
        return 0.0;
    // The step is ten million scale units: 10000 for a scale of 0.001, 1 for a scale of 1e-7. A
    // centre of 456789.12 at scale 0.001 gives round(45.68) * 10000 = 460000.
    const double step = scale * 1e7;
    return std::round(centre / step) * step;
}

// Inverts the LAS rule value = integer * scale + offset. With offset 460000 and scale 0.001, the
// value 456789.123 is stored as -3210877. When the result does not fit 32 bits it returns false
// and leaves `out` untouched.
bool to_stored_integer(double value, double offset, double scale, std::int32_t& out) {
    const double q = std::round((value - offset) / scale);
    // The range is tested on the double, before the cast, because converting an out-of-range
    // double to an integer is undefined behaviour. The negated form also turns NaN away.
    if (!(q >= static_cast<double>(std::numeric_limits<std::int32_t>::min()) &&
          q <= static_cast<double>(std::numeric_limits<std::int32_t>::max())))
        return false;
    out = static_cast<std::int32_t>(q);
    return true;
}

// LAS stores numbers low byte first, so the bytes are split by hand and do not depend on the byte
// order of the machine: 258 (0x0102) becomes 02, 01.
std::vector<std::uint8_t> to_le_bytes(const std::vector<std::uint16_t>& values) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(values.size() * 2);
    for (std::uint16_t v : values) {
        bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return bytes;
}

} // namespace

// Builds a label for display such as "EPSG:4326 (WGS 84)". Text that cannot be parsed gives an
// empty string; a CRS that parses but has no code is shown by its name.
std::string crs_identify(const std::string& crs_text) {
    if (crs_text.empty())
        return {};
    try {
        QuietGdalErrors quiet;
        OGRSpatialReference srs;
        if (!parse_crs(crs_text, srs))
            return {};
        // The result is not checked: when nothing is identified the code stays absent, and the
        // name is used further down.
        srs.AutoIdentifyEPSG();
        const char* code = srs.GetAuthorityCode(nullptr);
        const char* name = srs.GetName();
        if (code != nullptr && code[0] != '\0') {
            // The code belongs to its own authority: "EPSG:" in front of an
            // ESRI code would name another CRS, or none.
            const char* authority = srs.GetAuthorityName(nullptr);
            // A code without an authority name is labelled as EPSG.
            std::string label = (authority != nullptr && authority[0] != '\0') ? authority : "EPSG";
            label += ":";
            label += code;
            if (name != nullptr && name[0] != '\0')
                label += std::string(" (") + name + ")";
            return label;
        }
        return name != nullptr ? std::string(name) : crs_text;
    } catch (const std::exception&) {
        return {};
    }
}

std::string crs_text_wkt(const std::string& crs_text) {
    if (crs_text.empty())
        return {};
    ensure_gdal_registered();
    QuietGdalErrors quiet;
    OGRSpatialReference srs;
    // Text that does not parse and a CRS that cannot be exported both give an empty string, so the
    // caller sees one kind of failure.
    return parse_crs(crs_text, srs) ? export_wkt(srs) : std::string();
}

// Returns a fragment to be placed inside a GeoJSON object, trailing comma included, for example
// "crs":{"type":"name","properties":{"name":"urn:ogc:def:crs:EPSG::25832"}}, and so another member
// has to follow it. An empty string means that no member is to be written.
std::string geojson_crs_member(const std::string& crs_text) {
    if (crs_text.empty())
        return {};
    ensure_gdal_registered();
    QuietGdalErrors quiet;
    OGRSpatialReference srs;
    if (!parse_crs(crs_text, srs))
        return {};
    const char* authority = srs.GetAuthorityName(nullptr);
    const char* code = srs.GetAuthorityCode(nullptr);
    // Identification is tried only when the text brought no complete code of its own, so a code
    // that was given is not replaced. The pointers are fetched again because the call may have
    // changed the CRS they came from.
    if (authority == nullptr || code == nullptr) {
        srs.AutoIdentifyEPSG();
        authority = srs.GetAuthorityName(nullptr);
        code = srs.GetAuthorityCode(nullptr);
    }
    std::string epsg;
    std::string other_code; // "AUTHORITY::code" of another authority
    if (authority != nullptr && code != nullptr) {
        // EQUAL ignores letter case, so "epsg" is recognised too.
        if (EQUAL(authority, "EPSG"))
            epsg = code;
        else
            other_code = std::string(authority) + "::" + code;
    } else {
        // WKT written by ESRI software names no code; the one equivalent EPSG
        // definition is the one the header summary shows for the same file,
        // and without a code GeoJSON readers would take the file for WGS 84.
        // The database search costs about a second; every product of a survey
        // carries the same text.
        static std::mutex mutex;
        // Keyed by the exact CRS text, so two spellings of one CRS take two entries. An empty
        // result is stored as well, which spares a CRS without an equivalent the repeated search.
        static std::map<std::string, std::string> known;
        std::string equivalent;
        // Needed beside `equivalent`, because an empty string is a valid remembered answer and
        // cannot also stand for "not looked up yet".
        bool remembered = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto found = known.find(crs_text);
            if (found != known.end()) {
                equivalent = found->second;
                remembered = true;
            }
        }
        if (!remembered) {
            // The search runs without the lock, so a slow lookup does not hold up threads asking
            // for other texts. Two threads may search for the same text at once; emplace then
            // keeps the first entry.
            equivalent = crs_equivalent_code(srs);
            std::lock_guard<std::mutex> lock(mutex);
            // Bounds the memory used in a long-running process. Dropping all entries costs only
            // new searches, never a wrong answer.
            if (known.size() >= 64)
                known.clear();
            known.emplace(crs_text, equivalent);
        }
        constexpr std::string_view kEpsgPrefix = "EPSG:";
        // An equivalent from another authority is ignored here; the CRS is then named by its WKT
        // below.
        if (equivalent.starts_with(kEpsgPrefix))
            epsg = equivalent.substr(kEpsgPrefix.size());
    }
    // GeoJSON without a CRS member is read as WGS 84 longitude and latitude, so this CRS needs
    // none.
    if (epsg == "4326")
        return {};
    std::string name;
    if (!epsg.empty()) {
        name = "urn:ogc:def:crs:EPSG::" + epsg;
    } else if (!other_code.empty()) {
        name = "urn:ogc:def:crs:" + other_code;
    } else {
        // A CRS without any code (a user-defined projection) is named by its
        // WKT, on one line: GDAL reads any CRS text in this member, and
        // without it every reader would take the coordinates for WGS 84.
        name = export_wkt(srs);
        if (name.empty())
            return {};
    }
    return std::string(R"("crs":{"type":"name","properties":{"name":)") + json_quoted(name) + "}},";
}

GDALResampleAlg raster_resampling_for_index(int resampling) {
    // Out-of-range indexes are pulled to the nearest end rather than refused: -5 becomes 0,
    // nearest neighbour, and 9 becomes 3, Lanczos.
    switch (std::clamp(resampling, 0, 3)) {
    case 1:
        return GRA_Bilinear;
    case 2:
        return GRA_Cubic;
    case 3:
        return GRA_Lanczos;
    default:
        return GRA_NearestNeighbour;
    }
}

bool reproject_raster(const std::filesystem::path& source, const std::filesystem::path& output,
                      const std::string& source_crs, const std::string& target_crs, std::string& error,
                      int resampling) {
    error.clear();
    try {
        ensure_gdal_registered();
        QuietGdalErrors quiet;
        if (same_file(source, output)) {
            error = "The output must not replace its source: " + output.string();
            return false;
        }
        // Runs before the open, so a path it refuses is not handed to GDAL. The check fills in the
        // error text itself.
        if (!check_regular_dataset(source, &error))
            return false;
        GdalDatasetCloser source_dataset(GDALOpen(source.c_str(), GA_ReadOnly));
        if (!source_dataset) {
            error = "Could not open the source raster.";
            return false;
        }
        OGRSpatialReference source_srs;
        OGRSpatialReference target_srs;
        bool source_ok = false;
        // A CRS given by the caller wins over the one stored in the raster. With neither,
        // source_ok stays false and the call ends with the "not recognized" message.
        if (source_crs.empty()) {
            if (const OGRSpatialReferenceH own = GDALGetSpatialRef(source_dataset.get())) {
                // Only the WKT of this copy is used further on, so its axis mapping needs no
                // adjustment here.
                source_srs = *OGRSpatialReference::FromHandle(own);
                source_ok = true;
            }
        } else {
            source_ok = parse_crs(source_crs, source_srs);
        }
        if (!source_ok || !parse_crs(target_crs, target_srs)) {
            error = kCrsNotRecognized;
            return false;
        }
        const std::string source_wkt = export_wkt(source_srs);
        const std::string target_wkt = export_wkt(target_srs);
        if (source_wkt.empty() || target_wkt.empty()) {
            error = kCrsNotRecognized;
            return false;
        }

        // The warped dataset is virtual: it works out the target grid now, but pixels are read and
        // resampled only when the copy below asks for them. It reads from source_dataset, which
        // therefore has to stay open until the copy is done. The 0.0 asks for exact coordinate
        // calculation instead of an approximation within a tolerance.
        GdalDatasetCloser warped(GDALAutoCreateWarpedVRT(source_dataset.get(), source_wkt.c_str(),
                                                         target_wkt.c_str(), raster_resampling_for_index(resampling),
                                                         0.0, nullptr));
        if (!warped) {
            error = "GDAL could not prepare the raster reprojection.";
            return false;
        }
        constexpr const char* kCreateFailed = "GDAL could not create the reprojected GeoTIFF.";
        GDALDriverH gtiff = GDALGetDriverByName("GTiff");
        if (gtiff == nullptr) {
            error = kCreateFailed;
            return false;
        }
        // Declared before the dataset that writes into it, so on an early return the dataset is
        // closed before the staged output is cleaned up.
        StagedGdalOutput staged;
        if (!staged.prepare(output, error))
            return false;
        CPLStringList options;
        options.SetNameValue("TILED", "YES");
        options.SetNameValue("COMPRESS", "DEFLATE");
        // The compressed size is not known in advance, so BigTIFF is chosen whenever the raster
        // might outgrow the 4 GB limit of a classic TIFF.
        options.SetNameValue("BIGTIFF", "IF_SAFER");
        // Clears what earlier calls left behind, so the check after closing sees only errors from
        // this write.
        CPLErrorReset();
        GdalDatasetCloser copy(
            GDALCreateCopy(gtiff, staged.file().c_str(), warped.get(), FALSE, options.List(), nullptr, nullptr));
        if (!copy) {
            error = kCreateFailed;
            return false;
        }
        GDALFlushCache(copy.get());
        // Closing writes out the last blocks and the TIFF directory, so a full disk may show up
        // only now. That is why the error state is read after both datasets are closed and before
        // the commit.
        copy.reset();
        warped.reset();
        if (gdal_failed_since_reset()) {
            error = kCreateFailed;
            return false;
        }
        return staged.commit(nullptr, error);
    } catch (const std::exception& e) {
        error = std::string("Raster reprojection failed: ") + e.what();
        return false;
    }
}

bool reproject_vector(const std::filesystem::path& source, const std::filesystem::path& output,
                      const std::string& source_crs, const std::string& target_crs, std::string& error) {
    error.clear();
    try {
        ensure_gdal_registered();
        QuietGdalErrors quiet;

        // The format follows the extension in any letter case; anything else
        // is refused rather than written as a format its name does not say.
        const std::string extension = lower_extension(output);
        const bool shapefile = extension == ".shp";
        if (extension != ".gpkg" && !shapefile) {
            error = "Unsupported vector output format \"" + output.extension().string() +
                    "\": use .gpkg (GeoPackage) or .shp (Shapefile).";
            return false;
        }
        if (same_file(source, output)) {
            error = "The output must not replace its source: " + output.string();
            return false;
        }

        if (!check_regular_dataset(source, &error))
            return false;
        GdalDatasetCloser source_dataset(
            GDALOpenEx(source.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
        if (!source_dataset) {
            error = "Could not open the source vector dataset.";
            return false;
        }
        auto* src = GDALDataset::FromHandle(source_dataset.get());

        OGRSpatialReference target_srs;
        OGRSpatialReference given_source_srs;
        // The target is always needed, while the source text is parsed only when one was given;
        // otherwise each layer supplies its own CRS below.
        if (!parse_crs(target_crs, target_srs) ||
            (!source_crs.empty() && !parse_crs(source_crs, given_source_srs))) {
            error = kCrsNotRecognized;
            return false;
        }

        // Everything that can be checked is checked before the output exists.
        struct LayerPlan {
            // Borrowed from the source dataset, which has to stay open until the last plan has
            // been written.
            OGRLayer* layer = nullptr;
            TransformationHolder transformation;
        };
        std::vector<LayerPlan> plans;
        for (int i = 0; i < src->GetLayerCount(); ++i) {
            OGRLayer* layer = src->GetLayer(i);
            if (layer == nullptr)
                continue;
            LayerPlan plan;
            plan.layer = layer;
            OGRSpatialReference layer_srs;
            // A given source CRS applies to every layer, even one that declares another. Without
            // it, each layer may have a different CRS, which is why the transformation is kept per
            // layer.
            if (!source_crs.empty()) {
                layer_srs = given_source_srs;
            } else if (const OGRSpatialReference* own = layer->GetSpatialRef();
                       own != nullptr && !is_undefined_crs(*own)) {
                layer_srs = *own;
                // The copy carries the layer's own axis mapping along. Setting it anew gives
                // source and target the same x, y order as parse_crs does.
                layer_srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
            } else {
                error = "Layer \"" + std::string(layer->GetName()) +
                        "\" has no CRS of its own; give the source CRS.";
                return false;
            }
            plan.transformation.reset(OGRCreateCoordinateTransformation(&layer_srs, &target_srs));
            if (!plan.transformation) {
                error = kTransformationFailed;
                return false;
            }
            plans.push_back(std::move(plan));
        }
        // Catches no layers as well as several, and does so before any output exists. A GeoPackage
        // has no such limit: an empty source gives a file without layers.
        if (shapefile && plans.size() != 1) {
            error = plans.empty() ? "The source vector dataset has no layers to write."
                                  : "A Shapefile holds one layer, but the source has " +
                                        std::to_string(plans.size()) + "; write a .gpkg instead.";
            return false;
        }

        GDALDriverH driver = GDALGetDriverByName(shapefile ? "ESRI Shapefile" : "GPKG");
        if (driver == nullptr) {
            error = "Required vector output driver is unavailable.";
            return false;
        }
        StagedGdalOutput staged;
        if (!staged.prepare(output, error))
            return false;
        CPLErrorReset();
        GdalDatasetCloser output_dataset(GDALCreate(driver, staged.file().c_str(), 0, 0, 0, GDT_Unknown, nullptr));
        if (!output_dataset) {
            error = "Could not create the output vector dataset.";
            return false;
        }
        auto* dst = GDALDataset::FromHandle(output_dataset.get());

        for (LayerPlan& plan : plans) {
            OGRLayer* in = plan.layer;
            // A Shapefile layer is named after the final output, so roads.shp holds the layer
            // "roads"; in a GeoPackage each layer keeps its source name.
            const std::string layer_name = shapefile ? output.stem().string() : std::string(in->GetName());
            OGRLayer* out = dst->CreateLayer(layer_name.c_str(), &target_srs, in->GetGeomType(), nullptr);
            if (out == nullptr) {
                error = "Could not create an output vector layer.";
                return false;
            }
            // Fields are mapped by position: a Shapefile shortens long names,
            // and a match by name would drop those fields.
            const OGRFeatureDefn* in_definition = in->GetLayerDefn();
            // Entry f holds the output index of source field f, and -1 marks a field that was not
            // created and is left out. If the second of three fields is refused, the map is 0, -1,
            // 1.
            std::vector<int> field_map(static_cast<std::size_t>(in_definition->GetFieldCount()), -1);
            for (int f = 0; f < in_definition->GetFieldCount(); ++f) {
                OGRFieldDefn field(in_definition->GetFieldDefn(f));
                // TRUE accepts an approximate field definition where the format cannot hold the
                // exact one. A new field is appended last, so its index is the field count minus
                // one, whatever name it ended up with.
                if (out->CreateField(&field, TRUE) == OGRERR_NONE)
                    field_map[static_cast<std::size_t>(f)] = out->GetLayerDefn()->GetFieldCount() - 1;
            }
            in->ResetReading();
            while (OGRFeature* raw = in->GetNextFeature()) {
                const std::unique_ptr<OGRFeature> feature(raw);
                const std::unique_ptr<OGRFeature> copy(OGRFeature::CreateFeature(out->GetLayerDefn()));
                // SetFrom copies the geometry too, still in source coordinates; the transformed
                // one replaces it below. A feature without geometry is written with its attributes
                // only.
                copy->SetFrom(feature.get(), field_map.empty() ? nullptr : field_map.data(), TRUE);
                if (const OGRGeometry* geometry = feature->GetGeometryRef()) {
                    // The transformation changes a geometry in place, so it works on a clone and
                    // the source feature stays as read. One geometry that fails ends the whole run
                    // rather than leaving a gap in the output.
                    std::unique_ptr<OGRGeometry> transformed(geometry->clone());
                    if (transformed->transform(plan.transformation.get()) != OGRERR_NONE) {
                        error = "A vector geometry could not be transformed.";
                        return false;
                    }
                    // Hands ownership to the feature, hence the release from the smart pointer.
                    copy->SetGeometryDirectly(transformed.release());
                }
                if (out->CreateFeature(copy.get()) != OGRERR_NONE) {
                    error = "Could not write a transformed vector feature.";
                    return false;
                }
            }
        }
        dst->FlushCache();
        // The dataset must be closed before the commit, because some content reaches the disk only
        // on closing, and an error raised there would otherwise go unnoticed.
        output_dataset.reset();
        if (gdal_failed_since_reset()) {
            error = "Could not write a transformed vector feature.";
            return false;
        }
        // A Shapefile is a set of files (.shp, .shx, .dbf and others), so its driver is passed
        // along; a GeoPackage is a single file.
        return staged.commit(shapefile ? driver : nullptr, error);
    } catch (const std::exception& e) {
        error = std::string("Vector reprojection failed: ") + e.what();
        return false;
    }
}

std::string las_file_crs_text(const las::LasHeader& header) {
    // The same reading as the header summary, so that a reprojection starts
    // from the CRS that las-info and the catalog show.
    LasHeaderInfo info;
    LasCrsSummary crs = las_crs_summary(&header);
    info.crs = std::move(crs.label);
    info.crs_wkt = std::move(crs.wkt);
    return las_header_crs_text(info);
}

std::string las_path_crs_text(const std::filesystem::path& path) {
    LasHeaderInfo info;
    std::string error;
    // A header that cannot be read and a file without a CRS both give an empty string; the
    // reader's error text is dropped.
    return read_las_header_cached(path, info, error) ? las_header_crs_text(info) : std::string();
}

// Rewrites the header's CRS records as one WKT record, without touching coordinates. The text is
// taken from the existing records first, since those are erased later, and each check that can
// refuse comes before the first change to the header.
bool declare_las_crs_as_wkt(las::LasHeader& header) {
    try {
        const std::string text = las_file_crs_text(header);
        if (text.empty())
            return false;
        ensure_gdal_registered();
        QuietGdalErrors quiet;
        OGRSpatialReference srs;
        if (!parse_crs(text, srs))
            return false;
        const std::string wkt = export_wkt(srs);
        if (wkt.empty())
            return false;
        // Every record that could still name a CRS goes, so that no reader can
        // find another one beside the WKT.
        const auto names_crs = [](const std::string& user_id, std::uint16_t id) {
            // Under the projection user id only the WKT and the three GeoKey records go; others
            // stay, whereas is_projection_record would match them all.
            if (las::user_id_equals(user_id, las::kProjectionUserId))
                return id == las::kWktRecordId || id == las::kGeoKeyDirectoryRecordId ||
                       id == las::kGeoDoubleParamsRecordId || id == las::kGeoAsciiParamsRecordId;
            return is_projection_record(user_id, id);
        };
        std::erase_if(header.vlrs, [&](const las::LasVlr& v) { return names_crs(v.user_id, v.record_id); });
        std::erase_if(header.evlrs, [&](const las::LasEvlr& v) { return names_crs(v.user_id, v.record_id); });
        std::vector<std::uint8_t> data(wkt.begin(), wkt.end());
        data.push_back(0); // the record is a NUL-terminated string
        // The length field of an ordinary record has 16 bits. A WKT of 65534 characters plus its
        // NUL just fits; one character more goes into an extended record, whose length field is
        // wider.
        if (data.size() <= std::numeric_limits<std::uint16_t>::max())
            header.vlrs.push_back({0, las::kProjectionUserId, las::kWktRecordId, "OGC WKT", std::move(data)});
        else
            header.evlrs.push_back({0, las::kProjectionUserId, las::kWktRecordId, "OGC WKT", std::move(data)});
        // This bit tells readers to look for the CRS in a WKT record instead of GeoKeys, so it has
        // to change together with the records.
        header.global_encoding |= las::kGlobalEncodingWkt;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool reproject_las(const std::filesystem::path& source, const std::filesystem::path& output,
                   const std::string& source_crs, const std::string& target_crs, std::string& error) {
    error.clear();
    try {
        ensure_gdal_registered();
        QuietGdalErrors quiet;
        if (target_crs.empty()) {
            error = "No target CRS was given.";
            return false;
        }
        if (las_extension_kind(output) == 0) {
            error = "Unsupported point cloud output format \"" + output.extension().string() +
                    "\": use .las or .laz.";
            return false;
        }
        if (same_file(source, output)) {
            error = "The output must not replace its source: " + output.string();
            return false;
        }
        las::LasReader reader;
        if (!reader.open_reader(source)) {
            error = "Could not open the source LAS/LAZ file: " + reader.get_error();
            return false;
        }
        const las::LasHeader& source_header = reader.header();

        // A CRS given by the caller overrides what the file declares, which also allows a file
        // with a missing or wrong record to be reprojected.
        const std::string source_text = source_crs.empty() ? las_file_crs_text(source_header) : source_crs;
        if (source_text.empty()) {
            error = "The source file declares no CRS that could be read; give the source CRS.";
            return false;
        }
        OGRSpatialReference source_srs;
        OGRSpatialReference target_srs;
        if (!parse_crs(source_text, source_srs) || !parse_crs(target_crs, target_srs)) {
            error = kCrsNotRecognized;
            return false;
        }
        TransformationHolder transformation(OGRCreateCoordinateTransformation(&source_srs, &target_srs));
        if (!transformation) {
            error = kTransformationFailed;
            return false;
        }

        // The record is made from the CRS the points are transformed into, so
        // that the two can never disagree.
        CrsInfo crs;
        const std::string target_wkt = export_wkt(target_srs);
        // The exported WKT is tried first because it comes from target_srs itself; the caller's
        // text is only the second choice.
        if (!crs_info_from_text(target_wkt, crs) && !crs_info_from_text(target_crs, crs)) {
            error = "The target CRS cannot be written as a CRS record: " + target_crs;
            return false;
        }

        // A copy is edited because the source header is still needed: its scales and offsets
        // decode each point read later.
        las::LasHeader header = source_header;
        std::erase_if(header.vlrs, [](const las::LasVlr& v) { return is_projection_record(v.user_id, v.record_id); });
        std::erase_if(header.evlrs,
                      [](const las::LasEvlr& v) { return is_projection_record(v.user_id, v.record_id); });
        const bool las14 = header.version_major == 1 && header.version_minor >= 4;
        // GeoKey values are 16-bit numbers, so a code outside 1 to 65535, or a CRS without a
        // usable code, cannot be expressed there and is written as WKT even in a file older than
        // LAS 1.4.
        const bool wkt_record = las14 || crs.epsg < 1 || crs.epsg > 65535;
        if (las14)
            header.global_encoding |= las::kGlobalEncodingWkt;
        else
            header.global_encoding &= static_cast<std::uint16_t>(~las::kGlobalEncodingWkt);

        const double xy_scale = horizontal_scale_for(target_srs);
        // Heights keep a finer source scale but are not stored coarser than 0.001: a source scale
        // of 0.0001 stays, and 0.01 becomes 0.001. A zero, negative or non-finite scale gives
        // 0.001.
        const double z_scale = (source_header.scale_z > 0.0 && std::isfinite(source_header.scale_z))
                                   ? std::min(0.001, source_header.scale_z)
                                   : 0.001;
        header.scale_x = xy_scale;
        header.scale_y = xy_scale;
        header.scale_z = z_scale;

        const std::uint64_t total = reader.point_count();
        // Points pass through buffers of this fixed size, so memory use does not grow with the
        // file.
        constexpr std::size_t kBatch = 8192;
        std::vector<las::LasPoint> batch(kBatch);
        std::vector<double> xs(kBatch), ys(kBatch), zs(kBatch);
        std::vector<int> ok(kBatch);
        std::uint64_t done = 0;

        // Reads and transforms the next batch; false with `error` set on failure.
        std::size_t batch_size = 0;
        // Leaves the number of points in batch_size, and zero signals the end. It counts from
        // `done`, which the write loop must advance before calling again. With 20000 points the
        // sizes are 8192, 8192, 3616 and 0.
        auto next_batch = [&]() {
            batch_size = static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, total - done));
            for (std::size_t i = 0; i < batch_size; ++i) {
                if (!reader.read_point()) {
                    error = "Could not read point " + std::to_string(done + i) + " of the source: " +
                            reader.get_error();
                    return false;
                }
                // The whole record is kept, so attributes other than the position pass through
                // unchanged; its x, y and z stay source integers until the write loop replaces
                // them.
                batch[i] = reader.point();
                xs[i] = batch[i].x * source_header.scale_x + source_header.offset_x;
                ys[i] = batch[i].y * source_header.scale_y + source_header.offset_y;
                zs[i] = batch[i].z * source_header.scale_z + source_header.offset_z;
            }
            if (batch_size == 0)
                return true;
            // Flags are cleared first, so if Transform gives up without filling them in, the
            // points count as failed. The per-point flags decide, not the return value of the
            // call.
            std::fill(ok.begin(), ok.begin() + static_cast<std::ptrdiff_t>(batch_size), 0);
            transformation->Transform(static_cast<std::size_t>(batch_size), xs.data(), ys.data(), zs.data(), nullptr,
                                      ok.data());
            for (std::size_t i = 0; i < batch_size; ++i) {
                if (!ok[i] || !std::isfinite(xs[i]) || !std::isfinite(ys[i]) || !std::isfinite(zs[i])) {
                    error = "Point " + std::to_string(done + i) + " could not be transformed to the target CRS.";
                    return false;
                }
            }
            return true;
        };
        // The first batch is read before the output is created: its first point may be needed for
        // the offsets, and a source that fails here leaves no output behind.
        if (!next_batch())
            return false;

        // Offsets sit near the middle of the source's bounds in the target
        // CRS; when those bounds do not transform (an empty or damaged header),
        // near the first point.
        double centre[3] = {(source_header.min_x + source_header.max_x) / 2.0,
                            (source_header.min_y + source_header.max_y) / 2.0,
                            (source_header.min_z + source_header.max_z) / 2.0};
        int centre_ok = 0;
        if (std::isfinite(centre[0]) && std::isfinite(centre[1]) && std::isfinite(centre[2]))
            transformation->Transform(1, &centre[0], &centre[1], &centre[2], nullptr, &centre_ok);
        // With no points at all the centre falls back to zero, so an empty file still gets valid
        // offsets.
        if (!centre_ok || !std::isfinite(centre[0]) || !std::isfinite(centre[1]) || !std::isfinite(centre[2])) {
            centre[0] = batch_size > 0 ? xs[0] : 0.0;
            centre[1] = batch_size > 0 ? ys[0] : 0.0;
            centre[2] = batch_size > 0 ? zs[0] : 0.0;
        }
        header.offset_x = round_offset(centre[0], xy_scale);
        header.offset_y = round_offset(centre[1], xy_scale);
        header.offset_z = round_offset(centre[2], z_scale);

        // The copied header still carries the source's totals. They start from zero here, and
        // update_inventory is called for each point that is written.
        header.legacy_point_count = 0;
        header.legacy_points_by_return.fill(0);
        header.extended_point_count = 0;
        header.extended_points_by_return.fill(0);

        las::LasWriter writer;
        // Takes the writer's message before discarding the output, then returns false so that a
        // caller can report and leave in one statement.
        auto writer_error = [&](const std::string& message) {
            error = writer.get_error().empty() ? message : message + ": " + writer.get_error();
            writer.discard();
            return false;
        };
        if (!writer.set_header(header))
            return writer_error("Could not prepare the output header for " + output.string());
        // In a LAS file these records sit between the header and the points, so the CRS has to be
        // added before open_writer and the first point.
        const bool added =
            wkt_record
                ? writer.add_vlr(las::kProjectionUserId, las::kWktRecordId, "OGC WKT",
                                 [&] {
                                     std::vector<std::uint8_t> data(crs.wkt.begin(), crs.wkt.end());
                                     // The WKT record is a NUL-terminated string, so the
                                     // terminator is part of its data.
                                     data.push_back(0);
                                     return data;
                                 }())
                : writer.add_vlr(las::kProjectionUserId, las::kGeoKeyDirectoryRecordId, "GeoKeyDirectoryTag",
                                 to_le_bytes(geo_key_directory_for(crs)));
        if (!added)
            return writer_error("Could not write the CRS into " + output.string());
        if (!writer.open_writer(output, is_laz_path(output)))
            return writer_error("Could not create the output file " + output.string());

        // Writes the batch already in memory, then fetches the next, until next_batch reports a
        // size of zero.
        while (batch_size > 0) {
            for (std::size_t i = 0; i < batch_size; ++i) {
                las::LasPoint& point = batch[i];
                // Can fail for data spread far from the offset. At scale 1e-7 the integers reach
                // about 214.7 degrees either way, so with an offset of 100 the lowest longitude is
                // about -114.7 and a point at -170 is refused.
                if (!to_stored_integer(xs[i], header.offset_x, xy_scale, point.x) ||
                    !to_stored_integer(ys[i], header.offset_y, xy_scale, point.y) ||
                    !to_stored_integer(zs[i], header.offset_z, z_scale, point.z)) {
                    writer.discard();
                    error = "Point " + std::to_string(done + i) +
                            " lies outside the coordinate range of the output after reprojection.";
                    return false;
                }
                writer.set_point(point);
                if (!writer.update_inventory() || !writer.write_point())
                    return writer_error("Could not write point " + std::to_string(done + i));
            }
            // Advanced only after the whole batch is written, so `done + i` in the messages is the
            // point's index in the source file.
            done += batch_size;
            // next_batch has already set the error, so the partial output is discarded without
            // going through writer_error, which would overwrite that message.
            if (!next_batch()) {
                writer.discard();
                return false;
            }
        }
        // Finishing the file can fail even when each point was accepted, so success is reported
        // only after the close.
        if (!writer.close_writer())
            return writer_error("Could not finish the output file " + output.string());
        return true;
    } catch (const std::exception& e) {
        error = std::string("LAS reprojection failed: ") + e.what();
        return false;
    }
}

} // namespace tarvik
