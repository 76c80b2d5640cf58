#include "cli/cli_args.h"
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
#include "cli/cli_point_cloud.h"
#include "pointcloud/gdal_dataset_closer.h"
#include "pointcloud/las/las_header.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/point_cloud.h"
#include "runtime/atomic_file.h"
#include "runtime/number_text.h"
#include "runtime/platform.h"
#include "terrain/dtm_interpolation.h"
#include "runtime/gdal_registration.h"

namespace tarvik {

const char* const kDtmUsage =
    "Tarvik DTM CLI v0.1.8.11\n"
    "\n"
    "  Tarvik --tool dtm --input classified.laz --output dtm.tif [options]\n"
    "\n"
    "Options:\n"
    "  --method tin|knn-idw|kriging\n"
    "  --resolution <m>                 Default 1.0 in CLI\n"
    "  --use-class 2,9                  Classes used as terrain support\n"
    "  --idw-k <n> --idw-p <p> --idw-radius <m>\n"
    "  --max-triangle-edge <m>          0 = unlimited\n"
    "  --tin-extrapolate <0|1>          Outside-hull TIN extrapolation (default 0)\n"
    "  --extrapolate-k <n> --extrapolate-p <p> --extrapolate-radius <m>\n"
    "  --restrict-support <0|1>         Deprecated/ignored in v13.1.0\n"
    "  --support-radius <m>             Deprecated/ignored in v13.1.0\n"
    "  --mls-k <n> --mls-radius <m> --mls-order <1|2> --mls-sigma <m>\n"
    "  --threads <n>                     0 = automatic\n";

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::pair<std::string_view, std::int32_t>, 17> kMethodWords = {{
    {"mean", 0}, {"cell_mean", 0}, {"minimum", 1}, {"cell_minimum", 1}, {"idw", 2}, {"knn_idw", 2},
    {"nearest", 3}, {"nearest_neighbor", 3}, {"tin", 4}, {"adaptive_idw", 5}, {"natural_neighbor", 6},
    {"kriging", 7}, {"mls", 8}, {"rbf", 9}, {"tps", 10}, {"thin_plate_spline", 10}, {"hybrid_tin_idw", 11},
}};

constexpr std::array<std::string_view, 22> kValueOptions = {
    "--tool", "--input", "-i", "--output", "-o", "--method", "--resolution", "--use-class", "--threads",
    "--idw-k", "--idw-p", "--idw-radius", "--max-triangle-edge", "--tin-extrapolate", "--restrict-support",
    "--support-radius", "--extrapolate-k", "--extrapolate-p", "--extrapolate-radius", "--mls-k", "--mls-sigma",
    "--mls-radius",
};

bool option_takes_value(std::string_view arg) {
    if (arg == "--search-radius" || arg == "--mls-order" || arg == "--polynomial-order")
        return true;
    return std::find(kValueOptions.begin(), kValueOptions.end(), arg) != kValueOptions.end();
}



// Seconds in the stream's default notation (six significant digits).
std::string seconds_text(std::chrono::steady_clock::duration d) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1e9;
    return out.str();
}

} // namespace

std::vector<std::int32_t> parse_cli_class_list(const std::string& text) {
    std::vector<std::int32_t> classes;
    std::size_t start = 0;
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
    if (classes.empty())
        classes = {2, 9};
    return classes;
}

bool parse_dtm_cli(int argc, CliArgv argv, DtmCliOptions& options, std::string& error) {
    std::string tool;
    std::string method = "tin";
    DTMParams& p = options.params;
    p.resolution = 1.0f;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
            if (arg == "--help" || arg == "-h") {
                error = "help";
                return false;
            }
            if (!option_takes_value(arg))
                continue; // unknown arguments are skipped
            const std::optional<std::string> value = cli_next_value(i, argc, argv, error);
            if (!value)
                return false;
            const std::string& v = *value;
            if (arg == "--tool")
                tool = v;
            else if (arg == "--input" || arg == "-i")
                options.input = fs::path(v);
            else if (arg == "--output" || arg == "-o")
                options.output = fs::path(v);
            else if (arg == "--method")
                method = v;
            else if (arg == "--resolution")
                p.resolution = text_to_float(v);
            else if (arg == "--use-class")
                options.classes = parse_cli_class_list(v);
            else if (arg == "--threads")
                p.threads = text_to_int(v);
            else if (arg == "--idw-k")
                p.idw_k = p.hybrid_idw_k = text_to_int(v);
            else if (arg == "--idw-p")
                p.idw_power = p.hybrid_idw_power = text_to_float(v);
            else if (arg == "--idw-radius")
                p.idw_rmax = p.hybrid_idw_rmax = text_to_float(v);
            else if (arg == "--max-triangle-edge")
                p.tin_max_edge = p.hybrid_tin_max_edge = text_to_float(v);
            else if (arg == "--tin-extrapolate")
                p.tin_extrapolate = text_to_int(v) != 0;
            else if (arg == "--restrict-support")
                p.clip_to_data_footprint = text_to_int(v) != 0;
            else if (arg == "--support-radius")
                p.footprint_support_radius = text_to_float(v);
            else if (arg == "--extrapolate-k")
                p.tin_extrapolate_k = text_to_int(v);
            else if (arg == "--extrapolate-p")
                p.tin_extrapolate_power = text_to_float(v);
            else if (arg == "--extrapolate-radius")
                p.tin_extrapolate_rmax = text_to_float(v);
            else if (arg == "--mls-k")
                p.mls_k = text_to_int(v);
            else if (arg == "--mls-radius" || arg == "--search-radius")
                p.mls_rmax = text_to_float(v);
            else if (arg == "--mls-order" || arg == "--polynomial-order")
                p.mls_order = text_to_int(v);
            else if (arg == "--mls-sigma")
                p.mls_sigma = text_to_float(v);
        }
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    if (!cli_check_tool_and_input(tool, "dtm", options.input, error))
        return false;
    if (options.output.empty())
        options.output = options.input.parent_path() / (options.input.stem().string() + "_DTM.tif");
    if (!(p.resolution > 0.0f)) {
        error = "Resolution must be > 0.";
        return false;
    }
    std::replace(method.begin(), method.end(), '-', '_');
    p.method = -1;
    for (const auto& [word, code] : kMethodWords) {
        if (method == word)
            p.method = code;
    }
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

std::string las_projection_text(const fs::path& input) {
    las::LasHeader header;
    if (!las::read_las_header_block(input, header, nullptr, nullptr))
        return {};
    return las::wkt_text(header);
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
    if (output.has_parent_path())
        fs::create_directories(output.parent_path());

    const std::size_t cols = static_cast<std::size_t>(grid.cols);
    const std::size_t rows = static_cast<std::size_t>(grid.rows);
    if (!check_allocation(cols * rows * sizeof(float), "the DTM raster buffer", &error))
        return false;
    const double s = std::max(transform.scale, 1e-15);
    const double g = 1.0 / s;

    auto write = [&](const fs::path& temporary, std::string* message) -> bool {
        QuietGdalErrors quiet;
        CPLErrorReset();
        const char* creation[] = {"TILED=YES", "COMPRESS=DEFLATE", "PREDICTOR=3", "BIGTIFF=IF_SAFER", nullptr};
        GdalDatasetCloser dataset(GDALCreate(driver, temporary.c_str(), grid.cols, grid.rows, 1, GDT_Float32,
                                             const_cast<char**>(creation)));
        if (!dataset) {
            *message = "Could not create DTM GeoTIFF.";
            return false;
        }
        const double cell = static_cast<double>(grid.cell_size) * g;
        double geo[6] = {static_cast<double>(grid.origin_x) * g - transform.shift_x,
                         cell,
                         0.0,
                         static_cast<double>(grid.origin_y) * g - transform.shift_y +
                             static_cast<double>(grid.rows) * cell,
                         0.0,
                         -cell};
        GDALSetGeoTransform(dataset.get(), geo);
        // The raster lies in the input's own coordinates, so the input's system
        // is the raster's; a text GDAL cannot take leaves the raster without one.
        if (!projection.empty())
            GDALSetProjection(dataset.get(), projection.c_str());
        CPLErrorReset();
        std::vector<float> buffer(cols * rows, -9999.0f);
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t line = rows - 1 - r; // grid row 0 is the southern row
            for (std::size_t c = 0; c < cols; ++c) {
                const std::size_t index = r * cols + c;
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
            GDALFlushCache(dataset.get());
            failed = CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal;
        }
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
        return 1;
    }
    const Clock::time_point read_end = Clock::now();

    std::vector<std::uint8_t> mask(cloud.points.size(), 0);
    std::uint64_t support = 0;
    for (std::size_t i = 0; i < cloud.points.size(); ++i) {
        const std::int32_t cls = cloud.points[i].classification;
        if (std::find(options.classes.begin(), options.classes.end(), cls) != options.classes.end()) {
            mask[i] = 1;
            ++support;
        }
    }
    if (cloud.points.empty() || support < 3) {
        cli_write_stderr("ERROR: Too few points in requested terrain classes.\n");
        return 1;
    }

    const Clock::time_point compute_start = Clock::now();
    const DTMGrid grid = TerrainSurfaceBuilder().build(
        cloud.points, mask, options.params,
        [](int percent, const std::string& message) { cli_write_progress("", message, percent); });
    const Clock::time_point compute_end = Clock::now();

    const Clock::time_point write_start = Clock::now();
    bool written = false;
    try {
        written = write_dtm_geotiff(options.output, grid, transform, error, las_projection_text(options.input));
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!written) {
        cli_write_error(error);
        return 1;
    }
    const Clock::time_point write_end = Clock::now();

    cli_write_stderr("\nDTM: " + std::to_string(grid.cols) + " x " + std::to_string(grid.rows) +
                     ", support points=" + std::to_string(support) + "\n");
    cli_write_stderr("DTM_TIMING read_seconds=" + seconds_text(read_end - read_start) +
                     " compute_seconds=" + seconds_text(compute_end - compute_start) +
                     " write_seconds=" + seconds_text(write_end - write_start) +
                     " total_seconds=" + seconds_text(write_end - total_start) + "\n");
    return 0;
}

} // namespace tarvik
