#include "cli/products_tool.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <set>
#include <system_error>
#include <vector>

#include <ogr_spatialref.h>

#include "canopy/chm_registry.h"
#include "cli/area_products.h"
#include "cli/chm_plugins.h"
#include "cli/cli_length_units.h"
#include "cli/cli_options.h"
#include "cli/cli_point_cloud.h"
#include "cli/console_output.h"
#include "cli/exit_codes.h"
#include "cli/las_folder.h"
#include "cli/run_progress.h"
#include "cli/run_report.h"
#include "metrics/cloud_metrics_params.h"
#include "workflow/parameter_lengths.h"
#include "metrics/polygon_clip.h"
#include "pointcloud/crs_reprojection.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_header_box.h"
#include "pointcloud/vector_import.h"
#include "runtime/atomic_file.h"
#include "runtime/number_text.h"

namespace tarvik {

namespace fs = std::filesystem;

namespace {

constexpr const char* kVersion = "0.1.8.11";

// What the walk fills: the options record and the tool word.
struct ProductsCommandLine {
    ProductsCliOptions* options;
    std::string tool;
};

using P = ProductsCommandLine;
using O = ProductsCliOptions;

// "--list-chm-methods" with a non-zero integer turns the method into the list
// request; 0 leaves the method as it is.
void read_list_request(std::string& method, const std::string& value) {
    if (text_to_int(value) != 0)
        method = kListChmMethods;
}

// "--grid-rasters" is on only for the exact value "1".
void read_exact_one(bool& field, const std::string& value) { field = value == "1"; }

// Each option once; the two usage texts attach their own lines to some of them.
constexpr CliOption<P> kTool = cli_value<&P::tool>({.names = {"--tool"}});
constexpr CliOption<P> kInputDir = cli_value<&P::options, &O::input_dir>({.names = {"--input-dir"}});
constexpr CliOption<P> kShape = cli_value<&P::options, &O::shape>({.names = {"--shape"}});
constexpr CliOption<P> kOutputDir = cli_value<&P::options, &O::output_dir>({.names = {"--output-dir"}});
constexpr CliOption<P> kIdField = cli_value<&P::options, &O::id_field>({.names = {"--id-field"}});
constexpr CliOption<P> kChmResolution =
    cli_value<&P::options, &O::chm_resolution>({.names = {"--chm-resolution"}, .range = cli_above(0.0)});
constexpr CliOption<P> kGridResolution =
    cli_value<&P::options, &O::grid_resolution>({.names = {"--grid-resolution"}, .range = cli_above(0.0)});
constexpr CliOption<P> kCanopyThreshold =
    cli_value<&P::options, &O::canopy_threshold>({.names = {"--canopy-threshold"}});
constexpr CliOption<P> kChmSubcircle = cli_value<&P::options, &O::chm_subcircle>({.names = {"--chm-subcircle"},
                                                                                  .range = cli_at_least(0.0)});
constexpr CliOption<P> kChmMethod = cli_value<&P::options, &O::chm_method>({.names = {"--chm-method"}});
constexpr CliOption<P> kListChmMethodsOption =
    cli_value_read_by<read_list_request, &P::options, &O::chm_method>({.names = {"--list-chm-methods"}});
constexpr CliOption<P> kChmPluginDir = cli_value<&P::options, &O::chm_plugin_dir>({.names = {"--chm-plugin-dir"}});
constexpr CliOption<P> kClipSeparate = cli_value<&P::options, &O::clip_separate>({.names = {"--clip-separate"}});
constexpr CliOption<P> kClipMerged = cli_value<&P::options, &O::clip_merged>({.names = {"--clip-merged"}});
constexpr CliOption<P> kGridRasters =
    cli_value_read_by<read_exact_one, &P::options, &O::grid_rasters>({.names = {"--grid-rasters"}});
constexpr CliOption<P> kVoxelXy = cli_value<&P::options, &O::voxel_xy>({.names = {"--voxel-xy"},
                                                                        .range = cli_at_least(0.0)});
constexpr CliOption<P> kVoxelZ = cli_value<&P::options, &O::voxel_z>({.names = {"--voxel-z"},
                                                                      .range = cli_at_least(0.0)});
constexpr CliOption<P> kReport = cli_value<&P::options, &O::report>({.names = {"--report"}});
constexpr CliOption<P> kLengthUnits = cli_length_units_option<&P::options, &O::length_units>();
constexpr CliOption<P> kHomogenizeDensity =
    cli_value<&P::options, &O::homogenize_density>({.names = {"--homogenize-density"}});

constexpr CliOption<P> with_usage(CliOption<P> row, const char* help) {
    row.text.help = help;
    return row;
}

constexpr const char* kCanopyThresholdHelp = "  --canopy-threshold <m>   Canopy-cover threshold (default 2)\n";
constexpr const char* kReportHelp =
    "  --report <none|html|pdf> Write the processing report in --output-dir (default none)\n";

// Both modes read every option; each usage names only some of them.
constexpr CliOption<P> kPlotOptions[] = {
    cli_usage_lines<P>("Tarvik plot-products v0.1.8.11\n"
                       "Usage: TarvikCLI --tool plot-products --input-dir <LAS/LAZ folder> --shape <plots.shp> "
                       "--output-dir <folder> [options]\n"
                       "Polygon-driven products, one set per plot polygon:\n"
                       "  * one clipped LAZ per plot, plus an optional merged LAZ containing every plot\n"
                       "  * CloudMetrics per plot (plot_cloudmetrics.csv and plot_cloudmetrics.geojson)\n"
                       "  * a processing report covering the run\n"
                       "Options:\n"),
    with_usage(kIdField, "  --id-field <name>        Polygon ID/name field (default Id)\n"),
    with_usage(kCanopyThreshold, kCanopyThresholdHelp),
    with_usage(kClipSeparate, "  --clip-separate <0|1>    One LAZ per polygon (default 1)\n"),
    with_usage(kClipMerged, "  --clip-merged <0|1>      One LAZ containing all polygons (default 1)\n"),
    with_usage(kReport, kReportHelp),
    kLengthUnits,
    kTool, kInputDir, kShape, kOutputDir, kChmResolution, kGridResolution, kChmSubcircle, kChmMethod,
    kListChmMethodsOption, kChmPluginDir, kGridRasters, kVoxelXy, kVoxelZ, kHomogenizeDensity,
};

constexpr CliOption<P> kAreaOptions[] = {
    cli_usage_lines<P>("Tarvik area-metrics v0.1.8.11\n"
                       "Usage: TarvikCLI --tool area-metrics --input-dir <LAS/LAZ folder> --output-dir <folder> "
                       "[options]\n"
                       "Extent-driven products, computed over the whole input folder. No polygon layer is read.\n"
                       "  * canopy height model rasters\n"
                       "  * grid metrics (CSV; one raster per metric with --grid-rasters 1)\n"
                       "  * optional voxel metrics\n"
                       "  * a processing report covering the run\n"
                       "Options:\n"),
    with_usage(kChmResolution, "  --chm-resolution <m>     CHM resolution (default 1.0)\n"),
    with_usage(kChmMethod, "  --chm-method <id|all>    p2r,p2r-subcircle,streaming-p2r,pitfree,tin,idw,"
                           "natural-neighbor,hybrid,gpu-p2r (default p2r-subcircle)\n"),
    with_usage(kChmSubcircle, "  --chm-subcircle <m>      Subcircle radius for P2R/pit-free (default 0.15)\n"),
    with_usage(kChmPluginDir, "  --chm-plugin-dir <dir>   Load external CHM plugins (.so libraries) from directory\n"),
    with_usage(kListChmMethodsOption, "  --list-chm-methods <0|1> Print registered CHM methods and exit\n"),
    with_usage(kGridResolution, "  --grid-resolution <m>    Grid metrics resolution (default 20)\n"),
    with_usage(kGridRasters, "  --grid-rasters <0|1>     Also write one GeoTIFF per grid metric (default 0: "
                             "grid_metrics.csv only)\n"),
    with_usage(kCanopyThreshold, kCanopyThresholdHelp),
    with_usage(kVoxelXy, "  --voxel-xy <m>           Also export Voxel Metrics using this horizontal size "
                         "(default off)\n"),
    with_usage(kVoxelZ, "  --voxel-z <m>            Vertical voxel size used with --voxel-xy (default 1.0)\n"),
    with_usage(kHomogenizeDensity, "  --homogenize-density <auto|pts_per_m2> Opt-in: cap point density per grid cell "
                                   "before CHM/GridMetrics (default off)\n"),
    with_usage(kReport, kReportHelp),
    kLengthUnits,
    kTool, kInputDir, kShape, kOutputDir, kIdField, kClipSeparate, kClipMerged,
};

constexpr auto kPlotUsage = cli_usage_text<cli_usage_size(kPlotOptions)>(kPlotOptions);
constexpr auto kAreaUsage = cli_usage_text<cli_usage_size(kAreaOptions)>(kAreaOptions);

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e9;
}

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool write_manifest(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& rows) {
    std::string text = "product,value\n";
    for (const auto& [key, value] : rows)
        text += key + "," + value + "\n";
    std::string error;
    if (write_file_atomically(path, text, &error))
        return true;
    cli_write_stderr("ERROR: could not write " + path.string() + (error.empty() ? "" : ": " + error) + "\n");
    return false;
}

bool write_products_report(const fs::path& output, const ProductsCliOptions& o) {
    bool catalog = false;
    // The first of the catalog manifests that exists marks a catalog run folder.
    for (const fs::path& marker : {output / "catalog_pipeline_manifest.csv",
                                   output / "Reports" / "catalog_manifest.csv",
                                   output / "Catalog" / "catalog_manifest.csv"}) {
        std::error_code ec;
        if (fs::exists(marker, ec)) {
            catalog = true;
            break;
        }
    }
    if (write_cli_processing_report(output, catalog, cli_folder_label(o.input_dir), o.report == "pdf"))
        return true;
    cli_write_stderr("ERROR: the requested report " + cli_report_path(output, o.report == "pdf").string() +
                     " was not written\n");
    return false;
}

// Every feature of the plot layer is a plot the user asked for: one that gave
// no plot polygon (no geometry, a degenerate ring) must not silently drop out
// of the tables.
bool every_plot_was_read(const VectorImport& import, const std::vector<MetricPolygon>& polygons,
                         const std::string& id_field, std::string& error) {
    std::set<std::int64_t> plots;
    for (const MetricPolygon& polygon : polygons)
        plots.insert(polygon.id);
    std::vector<std::string> missing;
    std::set<std::int64_t> named;
    auto check = [&](const VectorPart& feature) {
        if (feature.feature_id < 0 || plots.count(feature.feature_id) != 0 || !named.insert(feature.feature_id).second)
            return;
        MetricPolygon probe;
        probe.attributes = feature.attributes;
        std::string name = find_plot_attribute(probe, id_field);
        if (name.empty())
            name = feature.name;
        missing.push_back("plot " + name + " (feature " + std::to_string(feature.feature_id) + ")");
    };
    for (const VectorPart& part : import.parts)
        check(part);
    for (const VectorPart& feature : import.features_without_parts)
        check(feature);
    if (missing.empty())
        return true;
    error = missing.front();
    if (missing.size() > 1)
        error += " and " + std::to_string(missing.size() - 1) + " more";
    error += " of " + import.path.string() + (missing.size() > 1 ? " have" : " has") + " no readable plot polygon";
    return false;
}

// A shapefile is three files at least: without its attribute table (.dbf)
// the plots lose their ids and names.
bool plot_file_is_whole(const fs::path& shape, std::string& error) {
    if (lower_ascii(shape.extension().string()) != ".shp")
        return true;
    std::error_code ec;
    for (const char* extension : {".dbf", ".DBF"}) {
        fs::path table = shape;
        table.replace_extension(extension);
        // Whatever is there is judged by the loader (a FIFO is refused as one).
        if (fs::exists(fs::symlink_status(table, ec)))
            return true;
    }
    error = "the shapefile " + shape.string() + " has no attribute table (.dbf)";
    return false;
}

// The .prj beside a shapefile names the plots' CRS: one GDAL cannot read
// leaves them in coordinates of an unknown CRS, and one other than the
// clouds' would clip other ground. (Other formats are taken as they are: a
// GeoJSON file without a "crs" member claims longitude/latitude whatever its
// coordinates are.)
bool plot_file_crs_fits(const fs::path& shape, const VectorImport& import, const std::string& cloud_crs,
                        std::string& error) {
    if (lower_ascii(shape.extension().string()) != ".shp")
        return true;
    fs::path prj;
    std::error_code ec;
    for (const char* extension : {".prj", ".PRJ"}) {
        fs::path candidate = shape;
        candidate.replace_extension(extension);
        if (fs::exists(candidate, ec))
            prj = candidate;
    }
    if (prj.empty())
        return true;
    if (import.crs_wkt.empty()) {
        error = "the CRS in " + prj.string() + " cannot be read";
        return false;
    }
    if (cloud_crs.empty())
        return true;
    OGRSpatialReference plots;
    OGRSpatialReference clouds;
    if (plots.SetFromUserInput(import.crs_wkt.c_str(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) !=
            OGRERR_NONE ||
        clouds.SetFromUserInput(cloud_crs.c_str(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) !=
            OGRERR_NONE ||
        plots.IsSame(&clouds))
        return true;
    const char* plots_name = plots.GetName();
    const char* clouds_name = clouds.GetName();
    error = "the plots of " + shape.string() + " are in " + (plots_name ? plots_name : "another CRS") +
            " but the clouds in " + (clouds_name ? clouds_name : "another CRS");
    return false;
}

bool segments_cross(const std::pair<double, double>& a, const std::pair<double, double>& b,
                    const std::pair<double, double>& c, const std::pair<double, double>& d) {
    const auto side = [](const std::pair<double, double>& p, const std::pair<double, double>& q,
                         const std::pair<double, double>& r) {
        const double v = (q.first - p.first) * (r.second - p.second) - (q.second - p.second) * (r.first - p.first);
        return (v > 0.0) - (v < 0.0);
    };
    return side(a, b, c) * side(a, b, d) < 0 && side(c, d, a) * side(c, d, b) < 0;
}

// Why a plot cannot be clipped, or empty: a vertex that is no number, a ring
// of no area, or a ring that crosses itself (a bow-tie, whose halves would
// count points by the orientation of each).
std::string plot_polygon_fault(const MetricPolygon& polygon) {
    // Beyond this many vertices the crossing test is left out; plots are small.
    constexpr std::size_t kCrossingTestVertices = 4096;
    for (const auto& ring : polygon.rings) {
        for (const auto& [x, y] : ring)
            if (!std::isfinite(x) || !std::isfinite(y))
                return "has a vertex that is not a number";
        std::size_t n = ring.size();
        if (n >= 2 && ring.front() == ring.back())
            --n; // the closing vertex
        double twice_area = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const auto& p = ring[i];
            const auto& q = ring[(i + 1) % n];
            twice_area += p.first * q.second - q.first * p.second;
        }
        if (n <= kCrossingTestVertices)
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = i + 2; j < n; ++j) {
                    if (i == 0 && j == n - 1)
                        continue; // the two edges at the first vertex
                    if (segments_cross(ring[i], ring[(i + 1) % n], ring[j], ring[(j + 1) % n]))
                        return "has a ring that crosses itself";
                }
        if (n < 3 || !(std::fabs(twice_area) > 0.0))
            return "has a ring of no area";
    }
    return {};
}

} // namespace

const char* const kPlotProductsUsage = kPlotUsage.data();
const char* const kAreaMetricsUsage = kAreaUsage.data();

const char* print_products_usage(bool plot_mode) { return plot_mode ? kPlotUsage.data() : kAreaUsage.data(); }

std::string find_plot_attribute(const MetricPolygon& polygon, const std::string& field) {
    const std::string wanted = lower_ascii(field);
    for (const auto& [name, value] : polygon.attributes)
        if (lower_ascii(name) == wanted)
            return value;
    return {};
}

bool parse_products_cli(int argc, CliArgv argv, ProductsCliOptions& options, std::string& error, bool plot_mode) {
    ProductsCommandLine line{&options, {}};
    const CliWalkEnd end = plot_mode ? cli_walk_options(kPlotOptions, CliWalkRules{}, argc, argv, line, error)
                                     : cli_walk_options(kAreaOptions, CliWalkRules{}, argc, argv, line, error);
    if (end == CliWalkEnd::Help) {
        error = "help";
        return false;
    }
    if (end == CliWalkEnd::Failed)
        return false;

    const char* required =
        plot_mode ? "--input-dir, --shape and --output-dir are required" : "--input-dir and --output-dir are required";
    if (options.input_dir.empty() || options.output_dir.empty()) {
        error = required;
        return false;
    }
    if (plot_mode && options.shape.empty()) {
        error = required;
        return false;
    }
    if (!plot_mode && !options.shape.empty()) {
        error = "--shape belongs to plot-products; area-metrics works on the whole input extent";
        return false;
    }
    const std::string& density = options.homogenize_density;
    if (density != "off" && density != "auto") {
        bool valid = false;
        try {
            valid = text_to_double(density) > 0.0;
        } catch (const std::exception&) {
            valid = false;
        }
        if (!valid) {
            error = "--homogenize-density must be 'off', 'auto', or a positive points/m^2 value";
            return false;
        }
    }
    // The clips and the plot metrics always take every point, so a cap there
    // would only cost a full extra read.
    if (plot_mode && density != "off") {
        error = "--homogenize-density belongs to area-metrics; plot-products keeps every point of each plot";
        return false;
    }
    return true;
}

int run_products_cli(int argc, CliArgv argv, bool plot_mode) {
    ProductsCliOptions o;
    std::string error;
    if (!parse_products_cli(argc, argv, o, error, plot_mode)) {
        const bool help = error == "help";
        if (!help)
            cli_write_error(error);
        cli_write_usage(print_products_usage(plot_mode), help);
        return help ? 0 : 2;
    }

    if (const std::string refusal = chm_plugin_folder_refusal("--chm-plugin-dir", o.chm_plugin_dir);
        !refusal.empty()) {
        cli_write_error(refusal);
        return 2;
    }
    chm::Registry registry = chm::make_builtin_registry();
    std::vector<std::string> plugin_messages;
    const std::uint64_t external_plugins = load_chm_plugins(&registry, o.chm_plugin_dir, plugin_messages);
    if (!plot_mode) {
        for (const std::string& message : plugin_messages)
            cli_write_stderr("CHM_PLUGIN: " + message + "\n");
        if (o.chm_method == kListChmMethods) {
            for (const chm::RegistryEntry& entry : registry.entries())
                cli_write_stdout(entry.id + "\n");
            return 0;
        }
    }

    const std::vector<fs::path> inputs = list_las_folder(o.input_dir);
    if (inputs.empty()) {
        cli_write_error("no LAS/LAZ files");
        return kExitUsage;
    }
    // Every length in the clouds' units, from the first cloud's CRS; the
    // manifest keeps the values as given.
    const ProductsCliOptions given = o;
    const LengthConversion lengths = cli_las_lengths(inputs.front(), o.length_units);
    for (double* length : {&o.chm_resolution, &o.grid_resolution, &o.chm_subcircle, &o.voxel_xy})
        *length = lengths.x(*length);
    o.canopy_threshold = lengths.z(o.canopy_threshold);
    o.voxel_z = lengths.z(o.voxel_z > 0.0 ? o.voxel_z : 1.0);
    const fs::path output = o.output_dir;
    {
        // A folder that cannot be made is an output not written, like any
        // other write of the run.
        std::error_code ec;
        fs::create_directories(output / "plots", ec);
        if (ec) {
            cli_write_output_error(output / "plots", ec.message());
            return plot_mode ? kExitNoProduct : kExitOutputNotWritten;
        }
    }

    register_ogr_drivers();
    // The clouds' CRS (the first cloud's, as the products carry): a
    // shapefile's .prj must name it, or the plots would clip other ground.
    const std::string cloud_crs = las_path_crs_text(inputs.front());
    VectorImport import;
    std::vector<MetricPolygon> polygons;
    if (plot_mode) {
        if (!plot_file_is_whole(o.shape, error) || !load_vector_features(o.shape, "", import, error) ||
            !plot_file_crs_fits(o.shape, import, cloud_crs, error)) {
            cli_write_error(error);
            return kExitToolFailed;
        }
        polygons = build_plot_polygons(import);
        for (MetricPolygon& polygon : polygons) {
            std::string name = find_plot_attribute(polygon, o.id_field);
            if (!name.empty())
                polygon.name = std::move(name);
        }
        if (polygons.empty()) {
            cli_write_error("no polygons");
            return kExitToolFailed;
        }
        if (!every_plot_was_read(import, polygons, o.id_field, error)) {
            cli_write_error(error);
            return kExitToolFailed;
        }
        for (const MetricPolygon& polygon : polygons)
            if (const std::string fault = plot_polygon_fault(polygon); !fault.empty()) {
                cli_write_error("plot " + polygon.name + " of " + o.shape.string() + " " + fault);
                return 3;
            }
    }
    cli_write_stderr(std::string(plot_mode ? "Plot-products: " : "Area-metrics: ") + std::to_string(inputs.size()) +
                     " LAS/LAZ files, " + std::to_string(polygons.size()) + " polygons\n");
    const Clock::time_point t0 = Clock::now();

    // Header scan: the point total and the union of the extents. Every file
    // of the folder was asked for: one that cannot be read would leave a hole
    // in the products while the run looked complete, so it stops the run.
    ProductBounds bounds;
    std::uint64_t source_points = 0;
    double lowest_z = std::numeric_limits<double>::infinity();
    double highest_z = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        las::LasHeader header;
        std::string header_error;
        if (!las::read_las_header_block(inputs[i], header, nullptr, &header_error)) {
            cli_write_error("could not read " + inputs[i].string() + (header_error.empty() ? "" : ": " + header_error));
            return kExitToolFailed;
        }
        // Grids are laid over the union of the headers' boxes: a box far too
        // large for its points is held against them first.
        if (las_box_is_implausible(header.max_x - header.min_x, header.max_y - header.min_y, o.grid_resolution,
                                   header.point_count()) &&
            !check_las_header_box(inputs[i], o.grid_resolution, header_error)) {
            cli_write_error(header_error);
            return 3;
        }
        source_points += header.point_count();
        if (header.point_count() > 0) {
            lowest_z = std::min(lowest_z, header.min_z);
            highest_z = std::max(highest_z, header.max_z);
        }
        bounds.min_x = std::min(bounds.min_x, header.min_x);
        bounds.max_x = std::max(bounds.max_x, header.max_x);
        bounds.min_y = std::min(bounds.min_y, header.min_y);
        bounds.max_y = std::max(bounds.max_y, header.max_y);
    }

    AreaProductState area;
    area.metres_per_unit = lengths.file.horizontal_m;
    int setup_code = 0;
    if (!setup_area_products(area, o, bounds, source_points, registry, !plot_mode, error, setup_code)) {
        cli_write_error(error);
        return setup_code;
    }
    // The products lie in the clouds' coordinates; clouds that declare no CRS
    // leave the plots' own, in which the polygons were drawn.
    std::string crs = cli_source_crs(inputs);
    if (crs.empty())
        crs = import.crs_wkt;

    CloudMetricsParams params;
    params.height_mode = 0; // the stored Z values, no ground reference
    params.canopy_threshold = given.canopy_threshold;
    const CloudMetricsParams in_metres = params;
    // Heights, strata and the area unit of polygon_area and point_density.
    cloud_metrics_lengths_to_file(params, lengths);
    // The plot metrics count the heights within their range; clouds whose z
    // lies wholly outside it hold elevations, not heights above ground, and
    // every plot would count no point while the clips hold them all.
    if (plot_mode && lowest_z <= highest_z &&
        (lowest_z > params.maximum_height || highest_z < params.minimum_height)) {
        cli_write_error("the clouds hold z from " + format_number(lowest_z) + " to " + format_number(highest_z) +
                        ", outside the heights " + format_number(in_metres.minimum_height) + " to " +
                        format_number(in_metres.maximum_height) +
                        " m that the plot metrics count: normalise them to heights above ground first");
        return 3;
    }
    params.exact_percentiles = true;
    params.percentiles = {1, 5, 10, 20, 25, 30, 40, 50, 60, 70, 75, 80, 90, 95, 98, 99};

    ClipOutputSpec clip_spec;
    clip_spec.layout = o.clip_separate && o.clip_merged ? 3 : o.clip_separate ? 1 : o.clip_merged ? 2 : 0;
    clip_spec.folder = output / "plots";
    clip_spec.merged_path = output / "plots" / "ALL_PLOTS.laz";
    clip_spec.prefix = "plot";
    std::vector<fs::path> clips;

    if (o.homogenize_density != "off")
        prepare_density_cap(area, o.homogenize_density, inputs);

    std::uint64_t reported_points = source_points;
    if (plot_mode) {
        CloudMetricsResult result;
        std::string clip_error;
        CliRunProgress progress("plot-products", inputs.size(), "files");
        // The clip reports percent of the sources read; each whole source
        // read reaches the next multiple of 100 / sources.
        const std::uint64_t sources = inputs.size();
        const ClipProgress clip_progress = [&progress, sources](int percent, const std::string&) {
            const std::uint64_t p = static_cast<std::uint64_t>(std::clamp(percent, 0, 100));
            progress.set_done((p * sources + sources - 1) / 100);
            return true;
        };
        run_polygon_clip_and_metrics(result, inputs, polygons, params, clip_spec, clips, clip_error, {},
                                     clip_progress);
        progress.finish();
        if (!clip_error.empty()) {
            cli_write_error(clip_error);
            return kExitNoProduct;
        }
        if (!write_cloud_metrics_csv(result, output / "plot_cloudmetrics.csv", error)) {
            cli_write_error(error);
            return kExitNoProduct;
        }
        if (!write_cloud_metrics_geojson(result, polygons, output / "plot_cloudmetrics.geojson", crs,
                                         error)) {
            cli_write_error(error);
            return kExitNoProduct;
        }
    } else {
        std::string read_error;
        CliRunProgress progress("area-metrics", inputs.size(), "files");
        const bool read = run_area_point_pass(area, inputs, reported_points, read_error,
                                              [&progress](std::size_t done) { progress.set_done(done); });
        progress.finish();
        if (!read) {
            cli_write_error(read_error);
            return kExitToolFailed;
        }
    }
    const Clock::time_point t1 = Clock::now();
    if (!plot_mode) {
        const int code = write_area_products(area, o, output, crs);
        if (code != 0)
            return code;
    }
    const Clock::time_point t2 = Clock::now();

    // The manifest and a requested report are outputs like the rasters: one
    // that was not written fails the run before its result line, with the
    // mode's code for an output not written.
    const int unwritten = plot_mode ? kExitNoProduct : kExitOutputNotWritten;
    if (!write_manifest(output / (plot_mode ? "plot_products_manifest.csv" : "area_metrics_manifest.csv"),
                   {
                       {"version", kVersion},
                       {"source_files", std::to_string(inputs.size())},
                       {"source_points", std::to_string(source_points)},
                       {"polygons", std::to_string(polygons.size())},
                       {"clip_outputs", std::to_string(clips.size())},
                       {"plot_clip_metrics_seconds", cli_number_text(seconds_between(t0, t1))},
                       {"chm_grid_metrics_seconds", cli_number_text(seconds_between(t1, t2))},
                       {"total_seconds", cli_number_text(seconds_between(t0, t2))},
                       {"chm_resolution", cli_number_text(given.chm_resolution)},
                       {"chm_method", o.chm_method},
                       {"external_chm_plugins", std::to_string(external_plugins)},
                       {"grid_resolution", cli_number_text(given.grid_resolution)},
                       {"voxel_xy", cli_number_text(given.voxel_xy)},
                       {"voxel_z", cli_number_text(given.voxel_z)},
                       {"occupied_voxels", std::to_string(area.voxels.size())},
                   }))
        return unwritten;
    if (o.report != "none" && !write_products_report(output, o))
        return unwritten;

    cli_write_stderr(std::string(plot_mode ? "PLOT_PRODUCTS_OK" : "AREA_METRICS_OK") +
                     " plots=" + std::to_string(polygons.size()) + " clips=" + std::to_string(clips.size()) +
                     " points=" + std::to_string(reported_points) +
                     " seconds=" + cli_number_text(seconds_between(t0, t2)) + "\n");

    return 0;
}

int run_plot_products_cli(int argc, CliArgv argv) { return run_products_cli(argc, argv, true); }

int run_area_metrics_cli(int argc, CliArgv argv) { return run_products_cli(argc, argv, false); }

} // namespace tarvik
