/*
 * Runs a command-line download of map imagery into a GeoTIFF. The arguments are walked twice,
 * first to refuse unknown options and then to pick the values; the bounds text becomes a
 * rectangle, tarvikDownloadEarthImagery returns one image for it, and that image goes through a
 * temporary path into the output file. The rectangle and the image size together give the
 * geotransform. The application object must exist before the settings and the network manager are
 * used, and GDAL's drivers must be registered before the file is written.
 */
#include "imagery/earth_imagery_tool.h"

#include <QCoreApplication>
#include <QImage>
#include <QNetworkAccessManager>
#include <QSettings>

#include <gdal.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "cli/cli_options.h"
#include "cli/console_output.h"
#include "imagery/web_tiles.h"
#include "runtime/atomic_file.h"
#include "runtime/gdal_registration.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;
using E = EarthImageryCliOptions;

// The built-in provider's address is a setting; this is its value until a
// user sets another.
constexpr const char* kNaipDefaultUrl =
    "https://basemap.nationalmap.gov/arcgis/rest/services/USGSImageryOnly/MapServer/tile/{z}/{y}/{x}";
// Caps --zoom for the built-in provider only; a custom template keeps the typed zoom, which the
// downloader itself limits to 22.
constexpr int kNaipMaxZoom = 16;

// One table drives the usage text, the check for unknown options and the reading of values, so a
// new option needs a row here and a member in EarthImageryCliOptions. The --bounds and --output
// rows carry no help text; the example line in the heading shows them.
constexpr CliOption<E> kEarthImageryOptions[] = {
    cli_usage_lines<E>("Tarvik earth-imagery: download online imagery for an extent as a GeoTIFF\n"
                       "  Tarvik --tool earth-imagery --bounds minx,miny,maxx,maxy --crs EPSG:32617 --output naip.tif\n"
                       "Options:\n"),
    cli_value<&E::bounds>({.names = {"--bounds"}}),
    cli_value<&E::output>({.names = {"--output"}}),
    cli_value<&E::provider>(
        {.names = {"--provider"},
         .help = "  --provider naip|xyz   naip = USGS NAIP / Imagery Only (United States, default)\n"}),
    cli_value<&E::url>(
        {.names = {"--url"}, .help = "  --url <template>      HTTPS tile URL with {z},{x},{y} (or {-y}) for --provider xyz\n"}),
    cli_value<&E::zoom>({.names = {"--zoom"},
                         .help = "  --zoom <n>            Maximum zoom (default 16; the tool lowers it when the extent "
                                 "needs too many tiles)\n"}),
    cli_value<&E::tms>({.names = {"--tms"}, .help = "  --tms 0|1             TMS tile row order (default 0)\n"}),
    cli_value<&E::crs>(
        {.names = {"--crs"}, .help = "  --crs <crs>           CRS of --bounds and of the output (default EPSG:4326)\n"}),
    cli_usage_lines<E>("Imagery services have their own terms of use; you are responsible for using the imagery in "
                       "line with them.\n"),
};

// Built at compile time, with the array size computed from the same table. It has static storage,
// so the pointer published as kEarthImageryUsage stays valid for the whole run.
constexpr auto kEarthImageryUsageText =
    cli_usage_text<cli_usage_size(kEarthImageryOptions)>(kEarthImageryOptions);

// A decimal integer read from the start of the text (leading blanks and a sign
// allowed, the rest ignored); 0 without digits.
int leading_int(const std::string& text) {
    // Traced: " -12px" skips the blank, notes the sign, collects 12, stops at "p" and returns -12.
    // The cast in the blank test matters because std::isspace is undefined for negative char
    // values.
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    // The value is capped at the int maximum after each digit, so the next step reaches at most
    // 21474836479 and cannot overflow long long, however many digits follow. The negated cap fits
    // in int as well.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<long long>(std::numeric_limits<int>::max(), value * 10 + (text[i] - '0'));
    return static_cast<int>(negative ? -value : value);
}

// The whole (trimmed) text as a number; 0 when it is none.
double number_or_zero(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    // std::from_chars accepts a leading minus but not a plus, so the plus is removed first.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    double value = 0.0;
    // from_chars ignores the locale, so the decimal point is a dot on every system. It also reads
    // "inf" and "nan"; run_earth_imagery_cli refuses those with its finite test.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Requiring the end of the text makes "12m" read as 0, not 12. A number too large for a double
    // also gives 0.
    if (ec != std::errc() || end != text.data() + text.size())
        return 0.0;
    return value;
}

// The CRS as WKT for the dataset; empty when the text is not one (the file then
// has no projection). Read with the limits that keep a CRS text from naming a
// file to read or a server to contact.
std::string crs_wkt(const std::string& crs) {
    OGRSpatialReference srs;
    QuietGdalErrors quiet;
    if (srs.SetFromUserInput(crs.c_str(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) != OGRERR_NONE)
        return {};
    // exportToWkt hands over a string that the caller must release with CPLFree, hence the free on
    // both paths; CPLFree accepts a null pointer.
    char* wkt = nullptr;
    if (srs.exportToWkt(&wkt) != OGRERR_NONE || wkt == nullptr) {
        CPLFree(wkt);
        return {};
    }
    std::string text(wkt);
    CPLFree(wkt);
    return text;
}

// Creates the dataset, sets its position and CRS, writes the bands and closes it. Success is
// judged partly by GDAL's last error, so the caller must reset the error state first, or an older
// failure would count against this file. On success `failure` is left as it was.
bool write_imagery_geotiff_here(const fs::path& path, const QImage& image, const double geotransform[6],
                           const std::string& wkt, GeoTiffFailure& failure) {
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    if (driver == nullptr) {
        failure = GeoTiffFailure::Create;
        return false;
    }
    // GDAL's option lists end with a null pointer.
    const char* options[] = {"TILED=YES", "COMPRESS=DEFLATE", nullptr};
    GDALDatasetH dataset = GDALCreate(driver, path.c_str(), image.width(), image.height(), 3, GDT_Byte,
                                      const_cast<char**>(options));
    if (dataset == nullptr) {
        failure = GeoTiffFailure::Create;
        return false;
    }
    GDALSetGeoTransform(dataset, const_cast<double*>(geotransform));
    if (!wkt.empty())
        GDALSetProjection(dataset, wkt.c_str());
    // RGBA8888 fixes the byte order in memory as red, green, blue, alpha on every platform, which
    // the byte offsets below rely on. A null result means the conversion failed, and it is
    // reported as a pixel failure.
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    bool written = !rgba.isNull();
    for (int band = 0; band < 3 && written; ++band) {
        // Each band reads every fourth byte of the RGBA rows, starting at its own.
        auto* first = const_cast<uchar*>(rgba.constBits()) + band;
        // GDAL numbers bands from 1. The pixel step is 4 bytes and the line step is the image's
        // full row length, padding included: green starts at byte 1 and reads bytes 1, 5, 9 and so
        // on. The alpha byte is never written.
        written = GDALRasterIO(GDALGetRasterBand(dataset, band + 1), GF_Write, 0, 0, rgba.width(), rgba.height(),
                               first, rgba.width(), rgba.height(), GDT_Byte, 4,
                               static_cast<GSpacing>(rgba.bytesPerLine())) == CE_None;
    }
    // Compressed blocks can stay in GDAL's cache until the flush or the close, so a full disk may
    // show only here, after each band write has succeeded. The last error is therefore checked
    // after both steps, and the dataset is closed even when a band failed.
    GDALFlushCache(dataset);
    written = written && CPLGetLastErrorType() < CE_Failure;
    GDALClose(dataset);
    written = written && CPLGetLastErrorType() < CE_Failure;
    if (!written)
        failure = GeoTiffFailure::Pixels;
    return written;
}

} // namespace

bool write_imagery_geotiff(const fs::path& path, const QImage& image, const double geotransform[6],
                           const std::string& wkt, GeoTiffFailure& failure) {
    return write_imagery_geotiff_here(path, image, geotransform, wkt, failure);
}

std::string earth_imagery_crs_wkt(const std::string& crs) { return crs_wkt(crs); }

const char* const kEarthImageryUsage = kEarthImageryUsageText.data();

EarthImageryCliOptions read_earth_imagery_options(int argc, CliArgv argv) {
    EarthImageryCliOptions options;
    std::string ignored;
    // The outer loop goes over the options and the inner one over the arguments, so each option
    // finds its own first occurrence independently. Values are not stepped over: in "--output
    // --crs x" the output becomes "--crs" and the CRS becomes "x".
    for (const CliOption<E>& row : kEarthImageryOptions) {
        if (!row.takes_value())
            continue;
        // Stopping one short of the end keeps argv[i + 1] inside the argument list.
        for (int i = 1; i + 1 < argc; ++i) {
            if (argv[i] != nullptr && argv[i + 1] != nullptr && row.matches(argv[i])) {
                row.store(options, argv[i + 1], argv[i], ignored);
                break;
            }
        }
    }
    return options;
}

bool parse_earth_imagery_bounds(const std::string& text, double bounds[4]) {
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    for (;;) {
        const std::size_t comma = rest.find(',');
        // Without a further comma, substr takes the whole remainder, so the last part is stored
        // before the loop ends. "1,2,,4" and "1,2,3," both give four parts, with 0 for the blank
        // one.
        parts.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    // `bounds` is written only after the count is right; on false it keeps the caller's values.
    if (parts.size() != 4)
        return false;
    for (int k = 0; k < 4; ++k)
        bounds[k] = number_or_zero(parts[static_cast<std::size_t>(k)]);
    return true;
}

// For example, bounds 0,0,100,50 and a 200 x 100 image give {0, 0.5, 0, 50, 0, -0.5}. A width or
// height below 1 counts as 1, which avoids a division by zero.
void earth_imagery_geotransform(const double bounds[4], int width, int height, double geotransform[6]) {
    const double minX = std::min(bounds[0], bounds[2]), maxX = std::max(bounds[0], bounds[2]);
    const double minY = std::min(bounds[1], bounds[3]), maxY = std::max(bounds[1], bounds[3]);
    geotransform[0] = minX;
    geotransform[1] = (maxX - minX) / std::max(width, 1);
    geotransform[2] = 0.0;
    geotransform[3] = maxY;
    geotransform[4] = 0.0;
    geotransform[5] = -(maxY - minY) / std::max(height, 1);
}

std::string earth_imagery_naip_url() {
    // QSettings without arguments finds its store by the application's organization and name, so
    // those must be set before this call. A setting of blanks only counts as not set.
    const QString value = QSettings().value(QStringLiteral("imagery/naipTileUrl")).toString().trimmed();
    return value.isEmpty() ? std::string(kNaipDefaultUrl) : value.toStdString();
}

int run_earth_imagery_cli(int argc, CliArgv argv) { return run_earth_imagery_cli(argc, argv, nullptr); }

int run_earth_imagery_cli(int argc, CliArgv argv, QNetworkAccessManager* manager) {
    // Help is looked for among all arguments before anything is checked, so it wins over an
    // unknown option or a missing value elsewhere on the line.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
        if (arg == "--help" || arg == "-h") {
            cli_write_usage(kEarthImageryUsage, true);
            return 0;
        }
    }
    {
        // The values are read the tool's own way below; the shared walk
        // refuses an option the tool does not know.
        EarthImageryCliOptions checked;
        std::string option_error;
        // `checked` is thrown away; only the verdict counts. An option standing last without its
        // value is let through here, and the reader below then leaves it at its default.
        if (cli_walk_options(kEarthImageryOptions, CliWalkRules{.missing_value_fails = false}, argc, argv, checked,
                             option_error) == CliWalkEnd::Failed) {
            cli_write_error(option_error);
            return 2;
        }
    }
    const EarthImageryCliOptions options = read_earth_imagery_options(argc, argv);
    if (options.bounds.empty() || options.output.empty()) {
        cli_write_usage(kEarthImageryUsage, false);
        return 2;
    }

    // The network manager needs an application object; a GUI process or a
    // test may already have one.
    std::vector<std::string> argumentText;
    std::vector<char*> argumentVector;
    // QCoreApplication keeps a reference to this count and the pointer to the argument array, so
    // both must outlive it. They are declared before `application` and are thus destroyed after
    // it.
    int applicationArgc = argc;
    std::unique_ptr<QCoreApplication> application;
    if (QCoreApplication::instance() == nullptr) {
        for (int i = 0; i < argc; ++i)
            argumentText.emplace_back(argv[i] != nullptr ? argv[i] : "");
        // The pointers are taken only once all strings are in place, because a growing vector
        // would move the strings and leave earlier pointers dangling.
        for (std::string& text : argumentText)
            argumentVector.push_back(text.data());
        argumentVector.push_back(nullptr);
        application = std::make_unique<QCoreApplication>(applicationArgc, argumentVector.data());
        // The same settings store as the desktop program's.
        QCoreApplication::setOrganizationName(QStringLiteral("Morthane"));
        QCoreApplication::setApplicationName(QStringLiteral("Tarvik"));
    }

    double bounds[4] = {0, 0, 0, 0};
    if (!parse_earth_imagery_bounds(options.bounds, bounds)) {
        cli_write_stderr("ERROR: --bounds needs four comma-separated numbers\n");
        return 2;
    }
    // The corners may be typed in either order. If one value is NaN, std::min and std::max both
    // return their first argument, so the rectangle fails either the finite test or the test for a
    // positive extent.
    const double minX = std::min(bounds[0], bounds[2]), maxX = std::max(bounds[0], bounds[2]);
    const double minY = std::min(bounds[1], bounds[3]), maxY = std::max(bounds[1], bounds[3]);
    // A rectangle without width or height would give the GeoTIFF a pixel size
    // of 0, which no reader can place.
    if (!std::isfinite(minX) || !std::isfinite(maxX) || !std::isfinite(minY) || !std::isfinite(maxY) ||
        !(maxX > minX) || !(maxY > minY)) {
        cli_write_stderr("ERROR: --bounds must enclose an area: minx and maxx, and miny and maxy, must differ\n");
        return 2;
    }

    EarthImagerySource source;
    source.crs = QString::fromStdString(options.crs);
    // A zoom text without leading digits gives 0, the level at which one tile shows the whole
    // world.
    source.maxZoom = leading_int(options.zoom);
    // The downloader stops at once with an error unless this is set; the usage text carries the
    // note on terms of use.
    source.authorized = true;
    // Only the exact text "1" turns the flipped row order on; any other value leaves it off.
    source.tms = options.tms == "1";
    if (options.provider == "naip") {
        source.name = QStringLiteral("USGS NAIP Imagery");
        source.urlTemplate = QString::fromStdString(earth_imagery_naip_url());
        source.attribution = QStringLiteral("USDA, USGS The National Map: Orthoimagery");
        // A lower typed zoom is kept: 19 becomes 16, while 12 stays 12.
        source.maxZoom = std::min(source.maxZoom, kNaipMaxZoom);
    } else {
        // Any provider text other than "naip" lands here. The template comes from --url, and the
        // downloader validates it before it sends a request.
        source.name = QStringLiteral("Custom imagery");
        source.urlTemplate = QString::fromStdString(options.url);
    }

    // Starting at -1 lets the first report print even at 0 %. After that a line appears only when
    // the tens digit changes: of 12, 17 and 25, the reports 12 and 25 are printed.
    int lastTenth = -1;
    const ImageryProgress progress = [&lastTenth](int percent, const QString&) {
        if (percent / 10 != lastTenth) {
            lastTenth = percent / 10;
            cli_write_stderr("  download " + std::to_string(percent) + "%\n");
        }
        // True means carry on; the command line offers no cancel through this callback.
        return true;
    };
    // Declared after `application`, so an own manager is destroyed while the application object
    // still exists.
    std::unique_ptr<QNetworkAccessManager> ownManager;
    if (manager == nullptr) {
        ownManager = std::make_unique<QNetworkAccessManager>();
        manager = ownManager.get();
    }
    const EarthImageryResult result =
        tarvikDownloadEarthImagery(manager, source, bounds[0], bounds[1], bounds[2], bounds[3], progress);
    // A null image is the sign of failure; the downloader then leaves the reason in `error`.
    if (result.image.isNull()) {
        cli_write_error(result.error.toStdString());
        return 3;
    }

    // Until the drivers are registered, looking up "GTiff" finds nothing and the write would fail.
    ensure_gdal_registered();
    const fs::path output(options.output);
    if (output.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(output.parent_path(), ec); // a failure shows when the file is created
    }
    const int width = result.image.width();
    const int height = result.image.height();
    // The image keeps its Web-Mercator pixel grid; its columns and rows are
    // spread evenly over the requested rectangle.
    double geotransform[6];
    earth_imagery_geotransform(bounds, width, height, geotransform);
    const std::string wkt = crs_wkt(options.crs);

    GeoTiffFailure failure = GeoTiffFailure::None;
    std::string error;
    // The writer receives a temporary path and reports through the captured `failure`. When
    // something fails outside the writer, `failure` stays None and the user gets the "could not
    // create" message.
    const bool written = write_output_atomically(
        output,
        [&](const fs::path& temporary, std::string*) {
            QuietGdalErrors quiet;
            // The writer reads GDAL's last error to judge its own success, so anything left over
            // from earlier calls is cleared first.
            CPLErrorReset();
            return write_imagery_geotiff(temporary, result.image, geotransform, wkt, failure);
        },
        &error);
    if (!written) {
        cli_write_stderr(failure == GeoTiffFailure::Pixels ? "ERROR: could not write the GeoTIFF pixels\n"
                                                           : "ERROR: could not create the GeoTIFF\n");
        return 3;
    }
    // Only this result line goes to standard output; progress and errors go to standard error, so
    // a script can read the result alone. The zoom is the level used, which may be lower than the
    // one asked for.
    cli_write_stdout("EARTH_IMAGERY_OK zoom=" + std::to_string(result.zoom) + " tiles=" + std::to_string(result.tiles) +
                     " size=" + std::to_string(width) + "x" + std::to_string(height) + " output=" + options.output +
                     "\n");
    return 0;
}

std::vector<CliTool> gui_program_cli_tools() {
    const std::span<const CliTool> shared = cli_tools();
    std::vector<CliTool> tools(shared.begin(), shared.end());
    // The function has two overloads; the cast selects the one with two arguments, since the bare
    // name would be ambiguous here.
    tools.push_back({"earth-imagery", CliToolKind::Arguments, kGuiProgram, kEarthImageryUsage, nullptr,
                     static_cast<int (*)(int, CliArgv)>(&run_earth_imagery_cli), nullptr});
    return tools;
}

} // namespace tarvik
