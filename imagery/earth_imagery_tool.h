#pragma once
// The earth-imagery tool: downloads web-map imagery tiles over a rectangle and
// writes them as one three-band GeoTIFF spread over that rectangle.
//
//   Tarvik --tool earth-imagery --bounds minx,miny,maxx,maxy --crs EPSG:32617 --output naip.tif

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_args.h"
#include "cli/tool_table.h"

class QImage;
class QNetworkAccessManager;

namespace tarvik {

extern const char* const kEarthImageryUsage;

// The tool's options as typed; each holds its default until the command line
// names the option.
struct EarthImageryCliOptions {
    std::string bounds;
    std::string output;
    std::string crs = "EPSG:4326";
    std::string provider = "naip";
    std::string url;
    std::string zoom = "16";
    std::string tms = "0";
};

// Reads the options the tool's way: the value after the FIRST occurrence of an
// option among positions 1 to argc - 2, whatever it looks like; an option
// that is missing, or only the last argument, keeps its default.
EarthImageryCliOptions read_earth_imagery_options(int argc, CliArgv argv);

// "minx,miny,maxx,maxy": false unless the text has exactly four
// comma-separated parts (empty parts included); a part that is not a number
// reads as 0.
bool parse_earth_imagery_bounds(const std::string& text, double bounds[4]);

// The geotransform that spreads a width x height image evenly over the
// rectangle (min and max taken in either order): origin at the west and north
// edges, pixel height negative.
void earth_imagery_geotransform(const double bounds[4], int width, int height, double geotransform[6]);

enum class GeoTiffFailure { None, Create, Pixels };

// Writes the image as three Byte bands (red, green, blue), tiled and
// DEFLATE-compressed, at `path` (the caller stages it); `failure` tells
// whether the file could not be created or its pixels not written.
bool write_imagery_geotiff(const std::filesystem::path& path, const QImage& image, const double geotransform[6],
                           const std::string& wkt, GeoTiffFailure& failure);

// The CRS text as WKT; empty when GDAL does not read it as a CRS (read with
// the limits that keep it from naming a file or a server).
std::string earth_imagery_crs_wkt(const std::string& crs);

// The tile URL template of the built-in provider: the setting
// "imagery/naipTileUrl" when set, else the USGS National Map imagery service.
std::string earth_imagery_naip_url();

// Returns 0 on success or help, 2 on a usage error, 3 on a failure. Creates a
// core application object when the process has none yet.
int run_earth_imagery_cli(int argc, CliArgv argv);
// The same with the caller's network manager for the tile requests (null: the
// tool makes its own).
int run_earth_imagery_cli(int argc, CliArgv argv, QNetworkAccessManager* manager);

// The tool rows of the desktop program's --tool entry: the shared rows and
// earth-imagery, which only the desktop program offers (the console program
// stays free of Qt so that it starts at once).
std::vector<CliTool> gui_program_cli_tools();

} // namespace tarvik
