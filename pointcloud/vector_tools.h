#pragma once
// The vector tools: merge several vector files into one layer, buffer, clip by
// a mask layer, dissolve, label with another CRS and reproject, on GDAL/OGR.
//
// Each operation reads its inputs, writes one new file (GeoPackage, GeoJSON or
// Shapefile, chosen by the output's extension) and answers true, or false with
// one English message in `error`. The output is written under a temporary name
// beside the target, every Shapefile companion included, and moved into place
// only once complete: a failure leaves an earlier file at the output path as it
// was, and inputs are never changed. An output path that names an input or a
// folder is refused before anything is written.
//
// CRS texts are anything GDAL's user-input parser accepts without reading files
// or the network (authority codes, WKT, PROJJSON, PROJ strings); empty means none.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <ogr_core.h>

class OGRLayer;
class OGRSpatialReference;

namespace tarvik {

// Field name -> type, ordered byte-wise by name. Integer, Integer64 and Real
// keep their type; every other type is carried as String.
using VectorFieldSchema = std::map<std::string, OGRFieldType>;

// "GPKG" for .gpkg, "GeoJSON" for .geojson or .json (extension compared in
// lower case), "ESRI Shapefile" for anything else, no extension included.
std::string vector_tool_driver_for_path(const std::filesystem::path& output);

// Spatial reference of a CRS text in easting/longitude-first order; null for an
// empty or unrecognised text. The caller owns the result (Release()).
OGRSpatialReference* vector_tool_parse_crs(const std::string& crs_text);

// The layer's fields with the type reduction above; later duplicates win.
VectorFieldSchema vector_tool_field_schema(OGRLayer* layer);

bool vector_tool_merge(const std::vector<std::filesystem::path>& inputs, const std::filesystem::path& output,
                       const std::string& output_crs, std::string& error);

// `distance` is in the units of the input layer's coordinates; fewer than one
// segment per quadrant counts as one.
bool vector_tool_buffer(const std::filesystem::path& input, const std::filesystem::path& output, double distance,
                        int segments_per_quadrant, bool dissolve, std::string& error);

// keep_inside true keeps the parts inside the mask, false the parts outside.
bool vector_tool_clip(const std::filesystem::path& input, const std::filesystem::path& mask,
                      const std::filesystem::path& output, std::string& error, bool keep_inside);

// An empty field name dissolves every feature into one.
bool vector_tool_dissolve(const std::filesystem::path& input, const std::filesystem::path& output,
                          const std::string& field_name, std::string& error);

bool vector_tool_assign_crs(const std::filesystem::path& input, const std::filesystem::path& output,
                            const std::string& crs_text, std::string& error);

// An empty source CRS means the input layer's own CRS.
bool vector_tool_reproject(const std::filesystem::path& input, const std::filesystem::path& output,
                           const std::string& source_crs, const std::string& target_crs, std::string& error);

} // namespace tarvik
