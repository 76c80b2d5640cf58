/*
 * Turns a classified point cloud into a terrain raster from the command line. parse_dtm_cli fills
 * a DtmCliOptions through the kDtmOptions table, which is also the source of the usage text, and
 * run_dtm_cli then loads the points, marks the wanted classes in a mask, builds the grid and
 * writes it as a GeoTIFF. Points are held in a centred frame, so the transform from loading must
 * reach write_dtm_geotiff to bring edges and heights back to file coordinates. Point buffers are
 * freed between stages to keep peak memory down.
 */
#include "cli/dtm_tool.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <sstream>
#include <string_view>
#include <utility>

#include <cpl_error.h>
#include <gdal.h>

#include "cli/console_output.h"
#include "cli/exit_codes.h"
#include "cli/cli_length_units.h"
#include "cli/cli_options.h"
#include "cli/cli_point_cloud.h"
#include "pointcloud/grid_lattice.h"
#include "pointcloud/crs_reprojection.h"
#include "pointcloud/gdal_dataset_closer.h"
#include "pointcloud/las/las_header.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/point_cloud.h"
#include "runtime/atomic_file.h"
#include "runtime/number_text.h"
#include "runtime/platform.h"
#include "terrain/dtm_interpolation.h"
#include "terrain/dtm_methods.h"
#include "workflow/parameter_lengths.h"
#include "runtime/gdal_registration.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

// What the walk fills: the options record and the words checked after it.
struct DtmCommandLine {
    // Both pointers lead into the same caller-owned record, which must outlive this object; values
    // the walk stores through params land in options.params.
    explicit DtmCommandLine(DtmCliOptions& o) : options(&o), params(&o.params) {}

    DtmCliOptions* options;
    DTMParams* params;
    std::string tool;
    std::string method;
};

using D = DtmCommandLine;

// The --method usage line: every method of the DTM method table by its word.
constexpr std::string_view kMethodLineStart = "  --method ";
constexpr std::string_view kMethodLineEnd = "  (default tin)\n";

// Counts the characters of the line ahead of time, since an array's size must be a constant. The -
// 1 belongs to the separators: three words need two bars.
constexpr std::size_t method_line_size() {
    std::size_t size = kMethodLineStart.size() + kMethodLineEnd.size() + kDtmMethodWords.size() - 1;
    for (std::string_view word : kDtmMethodWords)
        size += word.size();
    return size;
}

// Built at compile time. The array is one longer than the text and starts as zeros, so the last
// byte stays the terminator that data() needs as a C string.
constexpr std::array<char, method_line_size() + 1> method_line() {
    std::array<char, method_line_size() + 1> text{};
    std::size_t at = 0;
    auto put = [&](std::string_view part) {
        for (char c : part)
            text[at++] = c;
    };
    put(kMethodLineStart);
    for (std::size_t i = 0; i < kDtmMethodWords.size(); ++i) {
        if (i > 0)
            put("|");
        put(kDtmMethodWords[i]);
    }
    put(kMethodLineEnd);
    return text;
}

constexpr auto kMethodLine = method_line();

// The IDW and TIN-edge options set the hybrid method's copies as well.
constexpr CliOption<D> kDtmOptions[] = {
    cli_usage_lines<D>("Tarvik DTM CLI v0.1.8.11\n"
                       "\n"
                       "  Tarvik --tool dtm --input classified.laz --output dtm.tif [options]\n"
                       "\n"
                       "Options:\n"),
    cli_value<&D::tool>({.names = {"--tool"}}),
    cli_value<&D::options, &DtmCliOptions::input>({.names = {"--input", "-i"}}),
    cli_value<&D::options, &DtmCliOptions::output>({.names = {"--output", "-o"}}),
    cli_value<&D::method>({.names = {"--method"}, .help = kMethodLine.data(), .preset = "tin"}),
    cli_value<&D::params, &DTMParams::resolution>(
        {.names = {"--resolution"}, .help = "  --resolution <m>                 Default 1.0 in CLI\n", .preset = "1",
         .range = cli_at_least(kMinimumDtmResolution)}),
    cli_value_read_by<parse_cli_class_list, &D::options, &DtmCliOptions::classes>(
        {.names = {"--use-class"}, .help = "  --use-class 2,9                  Classes used as terrain support\n"}),
    cli_value<&D::params, &DTMParams::idw_k>(
        {.names = {"--idw-k"}, .help = "  --idw-k <n> --idw-p <p> --idw-radius <m>\n", .range = cli_at_least(1)}),
    cli_value<&D::params, &DTMParams::hybrid_idw_k>({.names = {"--idw-k"}}),
    cli_value<&D::params, &DTMParams::idw_power>({.names = {"--idw-p"}, .range = cli_above(0.0)}),
    cli_value<&D::params, &DTMParams::hybrid_idw_power>({.names = {"--idw-p"}}),
    cli_value<&D::params, &DTMParams::idw_rmax>({.names = {"--idw-radius"}, .range = cli_at_least(0.0)}),
    cli_value<&D::params, &DTMParams::hybrid_idw_rmax>({.names = {"--idw-radius"}}),
    cli_value<&D::params, &DTMParams::tin_max_edge>(
        {.names = {"--max-triangle-edge"}, .help = "  --max-triangle-edge <m>          0 = unlimited\n",
         .range = cli_at_least(0.0)}),
    cli_value<&D::params, &DTMParams::hybrid_tin_max_edge>({.names = {"--max-triangle-edge"}}),
    cli_value<&D::params, &DTMParams::tin_extrapolate>(
        {.names = {"--tin-extrapolate"},
         .help = "  --tin-extrapolate <0|1>          Outside-hull TIN extrapolation (default 0)\n"}),
    cli_value<&D::params, &DTMParams::tin_extrapolate_k>(
        {.names = {"--extrapolate-k"}, .help = "  --extrapolate-k <n> --extrapolate-p <p> --extrapolate-radius <m>\n",
         .range = cli_at_least(1)}),
    cli_value<&D::params, &DTMParams::tin_extrapolate_power>({.names = {"--extrapolate-p"}, .range = cli_above(0.0)}),
    cli_value<&D::params, &DTMParams::tin_extrapolate_rmax>({.names = {"--extrapolate-radius"},
                                                             .range = cli_at_least(0.0)}),
    cli_value<&D::params, &DTMParams::clip_to_data_footprint>(
        {.names = {"--restrict-support"},
         .help = "  --restrict-support <0|1>         Deprecated/ignored in v13.1.0\n"}),
    cli_value<&D::params, &DTMParams::footprint_support_radius>(
        {.names = {"--support-radius"}, .help = "  --support-radius <m>             Deprecated/ignored in v13.1.0\n"}),
    cli_value<&D::params, &DTMParams::mls_k>(
        {.names = {"--mls-k"}, .help = "  --mls-k <n> --mls-radius <m> --mls-order <1|2> --mls-sigma <m>\n",
         .range = cli_at_least(1)}),
    cli_value<&D::params, &DTMParams::mls_rmax>({.names = {"--mls-radius", "--search-radius"},
                                                 .range = cli_at_least(0.0)}),
    cli_value<&D::params, &DTMParams::mls_order>({.names = {"--mls-order", "--polynomial-order"},
                                                  .range = cli_from_to(1, 2)}),
    cli_value<&D::params, &DTMParams::mls_sigma>({.names = {"--mls-sigma"}, .range = cli_above(0.0)}),
    cli_value<&D::params, &DTMParams::threads>(
        {.names = {"--threads"}, .help = "  --threads <n>                     0 = automatic\n",
         .range = cli_at_least(0)}),
    cli_length_units_option<&D::options, &DtmCliOptions::length_units>(),
};

// Generated from the option table, so a help line is changed there and nowhere else.
constexpr auto kDtmUsageText = cli_usage_text<cli_usage_size(kDtmOptions)>(kDtmOptions);

} // namespace

const char* const kDtmUsage = kDtmUsageText.data();

namespace {

// Other words for some methods, besides those of the method table.
constexpr std::array<std::pair<std::string_view, std::int32_t>, 5> kMethodAliases = {{
    {"cell_mean", 0}, {"cell_minimum", 1}, {"knn_idw", 2}, {"nearest_neighbor", 3}, {"thin_plate_spline", 10},
}};

// The method code of a command-line word ("-" and "_" alike), or -1.
std::int32_t method_code_of(std::string word) {
    // Both sides are brought to underscores, so thin-plate-spline meets the alias
    // thin_plate_spline and gives 10.
    std::replace(word.begin(), word.end(), '-', '_');
    // The position of a word in kDtmMethodWords is its code, so reordering that table changes
    // which method a word selects.
    for (std::size_t code = 0; code < kDtmMethodWords.size(); ++code) {
        std::string known(kDtmMethodWords[code]);
        std::replace(known.begin(), known.end(), '-', '_');
        if (word == known)
            return static_cast<std::int32_t>(code);
    }
    for (const auto& [alias, code] : kMethodAliases)
        if (word == alias)
            return code;
    return -1;
}

// Seconds in the stream's default notation (six significant digits).
std::string seconds_text(std::chrono::steady_clock::duration d) {
    std::ostringstream out;
    // The classic locale keeps the decimal point a dot whatever locale the process uses;
    // 12.3456789 seconds come out as 12.3457.
    out.imbue(std::locale::classic());
    out << static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1e9;
    return out.str();
}

} // namespace

std::vector<std::int32_t> parse_cli_class_list(const std::string& text) {
    std::vector<std::int32_t> classes;
    std::size_t start = 0;
    // start may equal the size: a text ending in a comma has an empty last piece there, and substr
    // accepts that position.
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        try {
            classes.push_back(static_cast<std::int32_t>(text_to_int(piece)));
        } catch (const std::exception&) {
            // a piece without a leading number is left out
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    // With no usable piece the default is classes 2 and 9, so the list returned is never empty.
    if (classes.empty())
        classes = {2, 9};
    return classes;
}

bool parse_dtm_cli(int argc, CliArgv argv, DtmCliOptions& options, std::string& error) {
    DtmCommandLine line(options);
    if (!cli_read_options(kDtmOptions, argc, argv, line, error))
        return false;
    DTMParams& p = options.params;
    std::string& method = line.method;
    if (!cli_check_tool_and_input(line.tool, "dtm", options.input, error))
        return false;
    // Without --output the raster goes beside the input: tiles/a.laz gives tiles/a_DTM.tif. This
    // comes before the comparison with the input, so a derived name is checked too.
    if (options.output.empty())
        options.output = options.input.parent_path() / (options.input.stem().string() + "_DTM.tif");
    std::replace(method.begin(), method.end(), '-', '_');
    p.method = method_code_of(method);
    if (p.method < 0) {
        error = "Unknown DTM method: " + method;
        return false;
    }
    if (cli_paths_name_same_file(options.input, options.output)) {
        error = "Output must differ from input.";
        return false;
    }
    return true;
}

bool write_dtm_geotiff(const fs::path& output, const DTMGrid& grid, const PointCloudLoadTransform& transform,
                       std::string& error, const std::string& projection) {
    if (grid.cols < 1 || grid.rows < 1 || grid.values.empty()) {
        error = "DTM is empty.";
        return false;
    }
    ensure_gdal_registered();
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    if (driver == nullptr) {
        error = "GDAL GTiff driver unavailable.";
        return false;
    }
    // This overload throws when a folder cannot be made; run_dtm_cli catches that and reports it
    // as an output error.
    if (output.has_parent_path())
        fs::create_directories(output.parent_path());

    const std::size_t cols = static_cast<std::size_t>(grid.cols);
    const std::size_t rows = static_cast<std::size_t>(grid.rows);
    if (!check_allocation(cols * rows * sizeof(float), "the DTM raster buffer", &error))
        return false;
    // s is the frame's scale, kept above zero for the division, and g turns frame lengths into
    // file lengths: at scale 0.5, g is 2 and a cell of 1 is 2 in the file.
    const double s = std::max(transform.scale, 1e-15);
    const double g = 1.0 / s;
    const std::string wkt = crs_text_wkt(projection);

    auto write = [&](const fs::path& temporary, std::string* message) -> bool {
        QuietGdalErrors quiet;
        CPLErrorReset();
        // Predictor 3 is the TIFF predictor for floating-point samples and fits the Float32 band;
        // BIGTIFF=IF_SAFER lets GDAL switch to BigTIFF when the file might outgrow the classic
        // format. The list ends in nullptr, as GDAL expects.
        const char* creation[] = {"TILED=YES", "COMPRESS=DEFLATE", "PREDICTOR=3", "BIGTIFF=IF_SAFER", nullptr};
        GdalDatasetCloser dataset(GDALCreate(driver, temporary.c_str(), grid.cols, grid.rows, 1, GDT_Float32,
                                             const_cast<char**>(creation)));
        if (!dataset) {
            *message = "Could not create DTM GeoTIFF.";
            return false;
        }
        const double cell = float_as_typed(grid.cell_size) * g;
        const double west = world_grid_edge(grid.origin_x, cell, transform.shift_x, s);
        const double south = world_grid_edge(grid.origin_y, cell, transform.shift_y, s);
        // GDAL counts rows from the top, so the origin is the north-west corner and the row step
        // is negative: south 100 with 3 rows of 2 puts the top edge at 106.
        double geo[6] = {west, cell, 0.0, south + static_cast<double>(grid.rows) * cell, 0.0, -cell};
        GDALSetGeoTransform(dataset.get(), geo);
        // The raster lies in the input's own coordinates, so the input's system
        // is the raster's; a text GDAL cannot take leaves the raster without one.
        if (!wkt.empty())
            GDALSetProjection(dataset.get(), wkt.c_str());
        // Clears an error left by a refused projection, so that it is not taken for a write error
        // further down.
        CPLErrorReset();
        // Starts as all no-data; only valid cells are overwritten, so gaps in the grid need no
        // handling of their own.
        std::vector<float> buffer(cols * rows, -9999.0f);
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t line = rows - 1 - r; // grid row 0 is the southern row
            for (std::size_t c = 0; c < cols; ++c) {
                const std::size_t index = r * cols + c;
                // values and valid are each checked for length, so a grid with short arrays leaves
                // no-data cells and is not read past its end. The height is divided by the scale
                // and the shift taken off again: 2.5 with shift_z -100 at scale 1 becomes 102.5.
                if (index < grid.values.size() && index < grid.valid.size() && grid.valid[index] != 0)
                    buffer[line * cols + c] =
                        static_cast<float>(static_cast<double>(grid.values[index]) * g - transform.shift_z);
            }
        }
        GDALRasterBandH band = GDALGetRasterBand(dataset.get(), 1);
        GDALSetRasterNoDataValue(band, -9999.0);
        GDALSetDescription(band, "Tarvik DTM");
        bool failed = GDALRasterIO(band, GF_Write, 0, 0, grid.cols, grid.rows, buffer.data(), grid.cols, grid.rows,
                                   GDT_Float32, 0, 0) != CE_None;
        if (!failed) {
            // GDAL may hold blocks back in its cache, so a full disk can show only on flushing.
            // The state is saved in failed before the dataset is closed.
            GDALFlushCache(dataset.get());
            failed = CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal;
        }
        // Closing can still write to the file, so it comes before the last error check and before
        // the file is moved into place.
        dataset.reset();
        if (failed || CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal) {
            *message = "GeoTIFF write failed.";
            return false;
        }
        return true;
    };
    return write_output_atomically(output, write, &error);
}

int run_dtm_cli(const DtmCliOptions& options) {
    using Clock = std::chrono::steady_clock;
    cli_write_banner("DTM");
    const Clock::time_point total_start = Clock::now();

    const Clock::time_point read_start = Clock::now();
    PointCloud cloud;
    PointCloudLoadTransform transform;
    std::string error;
    if (!load_cli_point_cloud(options.input, cloud, transform, error)) {
        cli_write_error(error);
        return kExitFailed;
    }
    const Clock::time_point read_end = Clock::now();

    // The surface needs only each point's coordinates and the mask: 13 bytes
    // instead of the 48 of a whole point. The points already copied give their
    // pages back as the copy proceeds, so the two never add up.
    const std::size_t count = cloud.points.size();
    // Entry i belongs to point i, here and in xyz; the builder gets both, so neither may be
    // filtered or sorted alone.
    std::vector<std::uint8_t> mask(count, 0);
    std::vector<TerrainWorkPoint> xyz;
    if (!check_allocation(count * sizeof(TerrainWorkPoint), "the point coordinates", &error)) {
        cli_write_error(error);
        return kExitFailed;
    }
    xyz.reserve(count);
    std::uint64_t support = 0;
    // A table by class number makes the test in the loop one lookup. Numbers outside 0 to 255 are
    // dropped and repeats change nothing.
    bool wanted[256] = {};
    for (const std::int32_t cls : options.classes)
        if (cls >= 0 && cls < 256)
            wanted[cls] = true;
    // 65536 points, which at 48 bytes each is 3 MiB per release.
    constexpr std::size_t kReleaseBlock = std::size_t{1} << 16;
    for (std::size_t i = 0; i < count; ++i) {
        const Point& p = cloud.points[i];
        if (wanted[p.classification]) {
            mask[i] = 1;
            ++support;
        }
        xyz.push_back({p.x, p.y, p.z});
        // Runs at i = 65535, 131071 and so on, releasing the block that ends at point i. Its
        // contents must not be read afterwards.
        if ((i + 1) % kReleaseBlock == 0)
            release_memory_pages(cloud.points.data() + (i + 1 - kReleaseBlock), kReleaseBlock * sizeof(Point));
    }
    // Drops the whole cloud, including a last part block that the loop did not release.
    cloud = PointCloud{};
    // Three points are the least that form a triangle; the limit holds for every method, not only
    // the TIN ones.
    if (count == 0 || support < 3) {
        cli_write_stderr("ERROR: Too few points in requested terrain classes.\n");
        return kExitFailed;
    }

    // The cells lie on whole multiples of the resolution in the input's
    // coordinates, not in the centred frame the points are held in.
    DTMParams params = options.params;
    // Applied to a copy, since options is const. The lengths must be in the file's unit before the
    // grid is built from them.
    dtm_lengths_to_file(params, cli_las_lengths(options.input, options.length_units));
    const GridAnchor anchor = world_grid_anchor(transform);
    params.align_origin_x = anchor.x;
    params.align_origin_y = anchor.y;
    const Clock::time_point compute_start = Clock::now();
    const DTMGrid grid = TerrainSurfaceBuilder().build(
        xyz, mask, params,
        [](int percent, const std::string& message) { cli_write_progress("", message, percent); });
    const Clock::time_point compute_end = Clock::now();
    // Swapping with an empty vector gives the memory back before the raster buffer is allocated;
    // clear would keep the capacity.
    std::vector<TerrainWorkPoint>().swap(xyz);
    std::vector<std::uint8_t>().swap(mask);

    const Clock::time_point write_start = Clock::now();
    bool written = false;
    try {
        written = write_dtm_geotiff(options.output, grid, transform, error, cli_source_crs({options.input}));
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!written) {
        cli_write_output_error(options.output, error);
        return kExitFailed;
    }
    const Clock::time_point write_end = Clock::now();

    // The leading newline ends the progress line, which stops at \r and would otherwise be partly
    // overwritten.
    cli_write_stderr("\nDTM: " + std::to_string(grid.cols) + " x " + std::to_string(grid.rows) +
                     ", support points=" + std::to_string(support) + "\n");
    // The three stages do not add up to the total: copying the coordinates falls between read and
    // compute and is counted only in total_seconds.
    cli_write_stderr("DTM_TIMING read_seconds=" + seconds_text(read_end - read_start) +
                     " compute_seconds=" + seconds_text(compute_end - compute_start) +
                     " write_seconds=" + seconds_text(write_end - write_start) +
                     " total_seconds=" + seconds_text(write_end - total_start) + "\n");
    return 0;
}

} // namespace tarvik
