#pragma once
// Reading points, lines and polygons of vector files (GeoPackage, Shapefile,
// GeoJSON and whatever else OGR opens) into flat runs of vertices, optionally
// reprojected into the project's CRS.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/gdal_registration.h"

class OGRGeometry;
class OGRCoordinateTransformation;
class OGRSpatialReference;

namespace tarvik {

struct VectorVertex {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0; // 0 for 2D data
};

// One run of vertices: a point, a line or one ring of a polygon.
struct VectorPart {
    std::vector<VectorVertex> points; // in the target CRS when a transformation was made
    bool closed = false;              // a ring (polygon boundary or linear ring)
    std::int64_t feature_id = 0;      // the OGR feature id
    std::string name;                 // the feature's display name
    std::map<std::string, std::string> attributes; // every set field, as text
};

struct VectorImport {
    std::filesystem::path path; // the file read
    std::string name;           // file name with extension
    std::string crs_wkt;        // WKT of the last layer that has a spatial reference
    std::vector<VectorPart> parts; // layer by layer, feature by feature
    // Features that gave no part (no geometry, an empty one or a type that is
    // not read), with their id, name and attributes and no points, so that a
    // caller that needs every feature can name the ones it did not get.
    std::vector<VectorPart> features_without_parts;
    bool visible = true;
    // Display settings carried for the callers that draw vector layers; the
    // import leaves them at these defaults.
    std::array<float, 5> display_values{1.0f, 2.0f, 1.0f, 0.75f, 0.1f};
};

// ensure_gdal_registered, then the OGR (vector) drivers.
void register_ogr_drivers();

// True for the placeholders a GeoPackage reports for layers stored without a
// CRS ("Undefined geographic SRS", "Undefined Cartesian SRS"): they name no
// real CRS, so nothing can be reprojected from them.
bool is_undefined_crs(const OGRSpatialReference& srs);

// Reads every point, line and polygon of every layer of the file into
// out.parts. When target_crs is not empty and a layer has a spatial
// reference, its vertices are transformed into target_crs; a layer without a
// spatial reference keeps its coordinates. A target CRS that cannot be read or
// reached, and a vertex that cannot be transformed, are errors: a silent
// fallback would hand back coordinates in the wrong CRS. A damaged file is an
// error too: a feature the driver could not read (a corrupt shapefile record,
// a truncated file) is named, and a shapefile whose attribute table (.dbf) is
// there but cannot be read is refused rather than read without its
// attributes. On failure `out` is left as it was and `error` names the cause.
bool load_vector_features(const std::filesystem::path& path, const std::string& target_crs, VectorImport& out,
                          std::string& error);

// Appends the parts of one geometry to out: points, line strings and rings as
// runs; polygons as their exterior then interior rings; multi geometries and
// collections member by member. Curves, surfaces and other types add nothing.
// Vertices that fail to transform are dropped; the result is how many were.
std::size_t flatten_ogr_geometry(const OGRGeometry* geometry, VectorImport& out,
                                 OGRCoordinateTransformation* transformation, std::int64_t feature_id,
                                 const std::string& name, const std::map<std::string, std::string>& attributes);

} // namespace tarvik
