#pragma once
// The slope, aspect and contours tools: one options record, parser and runner
// that turn a DTM GeoTIFF into a slope or aspect GeoTIFF in degrees, or into
// contour lines as a GeoJSON FeatureCollection.
//
//   Tarvik --tool slope|aspect|contours --input dtm.tif [--output out] [options]

#include <filesystem>
#include <string>
#include <vector>

#include "pointcloud/length_units.h"
#include "cli/cli_args.h"
#include "terrain/contour_lines.h"
#include "terrain/terrain_derivatives.h"

namespace tarvik {

struct TerrainProductCliOptions {
    std::string tool;
    std::filesystem::path input;
    std::filesystem::path output; // filled by the parser when not given
    DtmSmoothingOptions smoothing;
    float interval = 1.0f; // in the DTM's z unit, whatever --length-units says
    float base = 0.0f;     // likewise
    LengthUnits length_units = LengthUnits::Metres; // the unit of the smoothing's height sigma
};

extern const char* const kTerrainProductUsage;

bool parse_terrain_product_cli(int argc, CliArgv argv, TerrainProductCliOptions& options, std::string& error);
int run_terrain_product_cli(const TerrainProductCliOptions& options);

// The FeatureCollection text of the contour lines, one LineString feature per
// polyline with its "elevation" (lines of fewer than two points are left
// out). Coordinates are relative to (origin_x, origin_y), which are added in
// double precision so projected coordinates keep sub-millimetre detail in the
// text. The collection names the DTM's CRS in its `crs` member
// (geojson_crs_member).
std::string contour_geojson_text(const std::vector<ContourPolyline>& lines, double origin_x, double origin_y,
                                 const std::string& crs = {});

} // namespace tarvik
