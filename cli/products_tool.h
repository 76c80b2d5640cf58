#pragma once
// The plot and area products tools of the console program. One entry serves
// both: `plot-products` clips the points of a folder of LAS/LAZ files to a
// polygon layer (one LAZ per plot and/or one merged LAZ) and measures cloud
// metrics per plot; `area-metrics` works on the union of the files' extents
// and writes canopy height models, grid metrics and optional voxel metrics
// (see area_products.h). Heights are the Z values as stored: the tools run no
// ground classification or normalisation of their own.

#include <filesystem>
#include <string>

#include "pointcloud/length_units.h"
#include "cli/cli_args.h"
#include "metrics/plot_polygons.h"

namespace tarvik {

// The parsed options of one run.
struct ProductsCliOptions {
    std::filesystem::path input_dir;
    std::filesystem::path shape;
    std::filesystem::path output_dir;
    std::string id_field = "Id";
    double chm_resolution = 1.0;
    double grid_resolution = 20.0;
    double canopy_threshold = 2.0;
    double chm_subcircle = 0.15;
    // "__list__" when the registered methods are to be listed.
    std::string chm_method = "p2r-subcircle";
    std::string chm_plugin_dir;
    bool clip_separate = true;
    bool clip_merged = true;
    bool grid_rasters = false;
    double voxel_xy = 0.0; // 0 = no voxel metrics
    // As given; the run uses 1 m for any value not above 0, the manifest
    // records the stored value.
    double voxel_z = 0.0;
    std::string report = "none";
    // "off", "auto" or a positive density in points per square metre.
    std::string homogenize_density = "off";
    LengthUnits length_units = LengthUnits::Metres; // the unit of every length above
};

// The method word that asks for the list of registered CHM methods.
inline constexpr const char* kListChmMethods = "__list__";

// The usage text of the mode.
const char* print_products_usage(bool plot_mode);
extern const char* const kPlotProductsUsage;
extern const char* const kAreaMetricsUsage;

// Reads the whole argument vector into `options` (later occurrences win) and
// checks it. False with the reason in `error` ("help" for a help request).
// Unreadable numbers raise the standard conversion errors ("invalid stod
// argument", ...), which the console program turns into its fatal exit.
bool parse_products_cli(int argc, CliArgv argv, ProductsCliOptions& options, std::string& error, bool plot_mode);

// Runs one tool over the whole argument vector and returns the exit code:
// 0 success or help, 2 usage error or no input, 3 unreadable polygon layer or
// inputs, 4 clip or plot-table failure, 5 a raster or table of the area
// products that could not be written. A folder that cannot be listed or
// created and a voxel coordinate out of range are raised to the program's
// fatal-error exit.
int run_products_cli(int argc, CliArgv argv, bool plot_mode);
int run_plot_products_cli(int argc, CliArgv argv);
int run_area_metrics_cli(int argc, CliArgv argv);

// The value of the polygon's first attribute (in the map's name order) whose
// name equals `field` without regard to ASCII case; empty when there is none.
std::string find_plot_attribute(const MetricPolygon& polygon, const std::string& field);

} // namespace tarvik
