/*
 * Gives points the colour of the imagery beneath them. read_imagery_bands loads three bands as
 * floats into a ColorizeOptions, which the two colouring functions then only read: one works on
 * coordinate vectors, the other copies a LAS/LAZ file record by record. Both take a point along
 * the same path: from the point CRS to the imagery CRS, through the inverse geotransform to a
 * column and row, to a sampled value per band, and from there to a 16-bit component. Results come
 * back as a bool with an error text, and the working state of a run lives in locals.
 */
#include "pointcloud/imagery_colorization.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>

#include <cpl_error.h>
#include <gdal.h>
#include <ogr_spatialref.h>

#include "pointcloud/las/las_format.h"
#include "pointcloud/las/las_header.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "pointcloud/las_output_rules.h"
#include "runtime/platform.h"
#include "runtime/raster_checks.h"

namespace tarvik {

namespace {

constexpr const char* kStreamingCrsMissing =
    "Both the LAS/LAZ and imagery coordinate reference systems are required. One of them has no CRS record: "
    "choose or type it (for example EPSG:32617) in the Point-cloud CRS / Imagery CRS boxes, or pass --point-crs "
    "/ --raster-crs on the command line.";
constexpr const char* kMemoryCrsMissing =
    "Both the point cloud and the imagery coordinate reference systems are required. Set the missing CRS and try "
    "again.";
// The streaming loop reports at points 0, 65536, 131072 and so on. A cancel is noticed only at
// those points, so a larger interval makes cancelling slower and a smaller one calls back more
// often.
constexpr std::uint64_t kProgressInterval = 65536;

// GDAL needs its drivers registered before a dataset is opened. The once_flag lets several threads
// load imagery at the same time and still register a single time.
void register_gdal_once() {
    static std::once_flag once;
    std::call_once(once, [] { GDALAllRegister(); });
}

// Reads a CRS text the way a user types it. The reader may not open files or
// reach the network on behalf of a text. Texts such as
// "EPSG:26912 (NAD83 / UTM zone 12N)" fall back to their leading code.
bool parse_crs(const std::string& text, OGRSpatialReference& srs) {
    if (text.empty())
        return false;
    const char* const* limits = OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get();
    // A failed first attempt is normal for a text with a trailing name, so GDAL's messages are
    // silenced. The handler is a stack: there must be no return between this push and the pop
    // below.
    CPLPushErrorHandler(CPLQuietErrorHandler);
    bool ok = srs.SetFromUserInput(text.c_str(), limits) == OGRERR_NONE;
    if (!ok) {
        // For "EPSG:26912 (NAD83 / UTM zone 12N)" the first blank is at index 10, which leaves
        // "EPSG:26912". A text that starts with a blank or a parenthesis has no leading code and
        // stays rejected.
        const std::size_t end = text.find_first_of(" \t(");
        if (end != std::string::npos && end > 0) {
            // Drops whatever the failed attempt left in the object before it is filled again.
            srs.Clear();
            ok = srs.SetFromUserInput(text.substr(0, end).c_str(), limits) == OGRERR_NONE;
        }
    }
    CPLPopErrorHandler();
    // Some systems, EPSG:4326 among them, define latitude as the first axis. Traditional order
    // makes x the longitude or easting and y the latitude or northing, which is the order the
    // geotransform and the point coordinates use. Without it the two would be swapped for such
    // systems.
    if (ok)
        srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return ok && !srs.IsEmpty();
}

// GDAL allocates the transformation, so it has to be released through GDAL's own DestroyCT rather
// than a plain delete.
struct TransformDeleter {
    void operator()(OGRCoordinateTransformation* t) const { OGRCoordinateTransformation::DestroyCT(t); }
};
using TransformPtr = std::unique_ptr<OGRCoordinateTransformation, TransformDeleter>;

// Returns null when GDAL finds no way between the two systems. Both systems must already have
// their axis order set by parse_crs, since the transformation is built from them as they are here.
TransformPtr create_transform(OGRSpatialReference& from, OGRSpatialReference& to) {
    CPLPushErrorHandler(CPLQuietErrorHandler);
    TransformPtr transform(OGRCreateCoordinateTransformation(&from, &to));
    CPLPopErrorHandler();
    return transform;
}

bool imagery_is_valid(const ColorizeOptions& options) {
    if (options.width < 1 || options.height < 1)
        return false;
    // Widened before multiplying: 50000 x 50000 is 2.5 billion cells, more than an int holds. Each
    // band must have exactly this many values, because sampling indexes them as row times width
    // plus column.
    const std::uint64_t cells = static_cast<std::uint64_t>(options.width) * static_cast<std::uint64_t>(options.height);
    for (const ColorizeBand& band : options.bands)
        if (band.values.size() != cells)
            return false;
    return true;
}

// The shared preparation of both colouring functions: the imagery check and
// the inverse geotransform.
bool prepare_imagery(const ColorizeOptions& options, double inverse[6], std::string& error) {
    if (!imagery_is_valid(options)) {
        error = "The imagery source is invalid.";
        return false;
    }
    // The geotransform leads from pixels to world coordinates, while colouring needs the way back.
    // The inversion fails when the matrix is singular, for example with a pixel width of zero and
    // no rotation.
    if (!GDALInvGeoTransform(const_cast<double*>(options.geotransform.data()), inverse)) {
        error = "The imagery geotransform cannot be inverted.";
        return false;
    }
    return true;
}

// The colour of one point in imagery coordinates; false when uncovered.
bool color_at(const ColorizeOptions& options, const ColorizeSettings& settings, const double inverse[6], double x,
              double y, std::array<std::uint16_t, 3>& rgb) {
    // With an origin of (500000, 4000000) and pixels of 0.5 by -0.5, the inverse gives column =
    // -1000000 + 2x and row = 8000000 - 2y. The point (500010.25, 3999995) then lies at column
    // 20.5, row 10.
    const double column = inverse[0] + x * inverse[1] + y * inverse[2];
    const double row = inverse[3] + x * inverse[4] + y * inverse[5];
    const bool bilinear = settings.sampling != 0;
    double values[3];
    // All three bands are sampled before rgb is touched, so a point with one unusable band leaves
    // the caller's triple as it was instead of half coloured.
    for (int k = 0; k < 3; ++k)
        if (!sample_imagery_band(options, options.bands[k], column, row, bilinear, values[k]))
            return false;
    for (int k = 0; k < 3; ++k)
        rgb[k] = imagery_value_to_color(values[k], options.bands[k], settings.scaling);
    return true;
}

// Transforms (x, y) in place when a transformation is given; false when it fails.
bool to_imagery_crs(OGRCoordinateTransformation* transform, double& x, double& y) {
    // No transformation means that both systems are the same, and the coordinates pass through
    // unchanged.
    if (transform == nullptr)
        return true;
    int success = 0;
    // A failed transformation may still have overwritten x and y, so callers pass local copies and
    // never the stored coordinates.
    if (!transform->Transform(1, &x, &y, nullptr, &success) || !success)
        return false;
    return std::isfinite(x) && std::isfinite(y);
}

bool usable(double v, const ColorizeBand& band) {
    if (!std::isfinite(v))
        return false;
    if (band.has_nodata) {
        // The values were narrowed to float while the nodata value is a double, so an exact
        // comparison could miss. Narrowing shifts a value by at most about 6 parts in 100 million,
        // which the relative 1e-7 covers: for -9999 the tolerance is about 0.001. The fixed 1e-8
        // serves a nodata value at or near zero.
        const double tolerance = std::max(1e-8, 1e-7 * std::fabs(band.nodata));
        if (std::fabs(v - band.nodata) <= tolerance)
            return false;
    }
    return true;
}

// Settles the range used for stretching from the first source that gives a real span: the minimum
// and maximum stored with the raster, then computed ones, then a default by data type. The data
// type must be set in `out` beforehand, since the default depends on it.
void settle_stretch_range(GDALRasterBandH band, ColorizeBand& out) {
    int has_min = 0;
    int has_max = 0;
    const double stored_min = GDALGetRasterMinimum(band, &has_min);
    const double stored_max = GDALGetRasterMaximum(band, &has_max);
    if (has_min && has_max && stored_max > stored_min) {
        out.minimum = stored_min;
        out.maximum = stored_max;
        return;
    }
    double computed[2] = {0.0, 0.0};
    CPLPushErrorHandler(CPLQuietErrorHandler);
    // TRUE allows an approximate answer from overviews or a subset of blocks, which saves a full
    // pass over a large raster. True extremes may therefore lie outside the range;
    // imagery_value_to_color clamps them.
    const CPLErr err = GDALComputeRasterMinMax(band, TRUE, computed);
    CPLPopErrorHandler();
    if (err == CE_None && computed[0] < computed[1]) {
        out.minimum = computed[0];
        out.maximum = computed[1];
        return;
    }
    // Reached by a band with a single value or no valid ones, for instance. A byte band that is 40
    // throughout then stretches to 40 x 65535 / 255 = 10280 instead of having no span to divide
    // by.
    out.minimum = 0.0;
    out.maximum = out.data_type == GDT_Byte ? 255.0 : 65535.0;
}

} // namespace

// A format not listed comes back unchanged, which the streaming path takes as the sign that record
// length and version can stay as they are.
std::uint8_t colorized_point_format(std::uint8_t format) {
    switch (format) {
    case 0: return 2;
    case 1: return 3;
    case 4: return 5;
    case 6: return 7;
    case 9: return 10;
    default: return format;
    }
}

bool sample_imagery_band(const ColorizeOptions& options, const ColorizeBand& band, double column, double row,
                         bool bilinear, double& value) {
    const int w = options.width;
    const int h = options.height;
    // Written so that NaN coordinates fall outside as well.
    if (!(column >= 0.0) || !(row >= 0.0) || !(column < w) || !(row < h))
        return false;
    // Checked here too because this function can be called directly, without prepare_imagery, and
    // the lookups below do no bounds checking of their own.
    const std::uint64_t cells = static_cast<std::uint64_t>(std::max(w, 0)) * static_cast<std::uint64_t>(std::max(h, 0));
    if (band.values.size() != cells)
        return false;
    // The range test above puts these in 0..w-1 and 0..h-1, so the conversion to int cannot
    // overflow.
    const int x0 = static_cast<int>(std::floor(column));
    const int y0 = static_cast<int>(std::floor(row));
    const auto at = [&](int x, int y) {
        return static_cast<double>(band.values[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                                               static_cast<std::size_t>(x)]);
    };
    // Nearest sampling takes the pixel that contains the position: column 7.9 reads pixel 7, not
    // 8.
    if (!bilinear) {
        const double v = at(x0, y0);
        if (!usable(v, band))
            return false;
        value = v;
        return true;
    }
    // The four values are those at the pixels' corners (integer coordinates);
    // the last column and row are used twice rather than dropped.
    const int x1 = std::min(x0 + 1, w - 1);
    // With 100 rows, row 99.6 gives y0 = y1 = 99. Both rows of the blend are then the same and fy
    // has no effect.
    const int y1 = std::min(y0 + 1, h - 1);
    const double fx = column - x0;
    const double fy = row - y0;
    const double v00 = at(x0, y0), v10 = at(x1, y0), v01 = at(x0, y1), v11 = at(x1, y1);
    // One unusable value rejects the position, even where its weight is zero. Blending a nodata
    // value such as -9999 in would give a colour found nowhere in the image.
    if (!usable(v00, band) || !usable(v10, band) || !usable(v01, band) || !usable(v11, band))
        return false;
    // Blends along the row first, then between the rows. With values 10, 20 above and 30, 40
    // below, fx = 0.25 and fy = 0.5, the rows give 12.5 and 32.5 and the result is 22.5.
    value = (v00 * (1.0 - fx) + v10 * fx) * (1.0 - fy) + (v01 * (1.0 - fx) + v11 * fx) * fy;
    return true;
}

std::uint16_t imagery_value_to_color(double value, const ColorizeBand& band, int scaling) {
    double scaled = value;
    // Automatic mode stretches every type except unsigned 8-bit and 16-bit, whose full ranges map
    // to colour without statistics. Unsigned 16-bit values pass as they are, as does any type in
    // direct mode, where a byte of 200 stays 200.
    const bool stretch = scaling == 1 || (scaling == 0 && band.data_type != GDT_Byte && band.data_type != GDT_UInt16);
    if (stretch) {
        // Over a range of 0 to 2 the value 0.5 becomes 16383.75, rounded to 16384. A range without
        // span gives 0 rather than a division by zero.
        scaled = band.maximum > band.minimum ? (value - band.minimum) * 65535.0 / (band.maximum - band.minimum) : 0.0;
    } else if (scaling == 0 && band.data_type == GDT_Byte) {
        // 257 is 65535 / 255, so that 255 reaches exactly full scale and 0 stays 0.
        scaled = value * 257.0;
    }
    // True only for NaN, which would slip past both limits below and reach an integer conversion
    // that is undefined for it.
    if (!(scaled == scaled))
        return 0;
    const double rounded = std::round(scaled); // halves away from zero
    // Both limits are applied before the cast, because converting a double outside the target's
    // range is undefined.
    if (rounded <= 0.0)
        return 0;
    if (rounded >= 65535.0)
        return 65535;
    return static_cast<std::uint16_t>(rounded);
}

// Every false return leaves `options` in its default state, so a caller cannot mistake a partly
// loaded raster for a usable one. Later failures reset it explicitly, as its fields are filled
// along the way.
bool read_imagery_bands(const std::filesystem::path& raster, int red_band, int green_band, int blue_band,
                        ColorizeOptions& options, std::string& error) {
    error.clear();
    options = ColorizeOptions{};
    // GDAL would block on a FIFO until something writes into it.
    if (!check_regular_dataset(raster, &error))
        return false;
    try {
        register_gdal_once();
        CPLPushErrorHandler(CPLQuietErrorHandler);
        GdalDatasetCloser dataset(GDALOpenEx(raster.string().c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr,
                                             nullptr, nullptr));
        CPLPopErrorHandler();
        if (!dataset) {
            error = "Could not open the imagery raster.";
            return false;
        }
        const int width = GDALGetRasterXSize(dataset.get());
        const int height = GDALGetRasterYSize(dataset.get());
        double transform[6] = {0.0, 1.0, 0.0, 0.0, 0.0, -1.0};
        // A raster without a geotransform is refused. The identity-like default above would
        // otherwise pass pixel numbers off as map coordinates.
        if (width < 1 || height < 1 || GDALGetGeoTransform(dataset.get(), transform) != CE_None ||
            !geotransform_places_cells(transform)) {
            error = "The imagery raster has invalid dimensions or no geotransform.";
            return false;
        }
        options.width = width;
        options.height = height;
        std::copy(transform, transform + 6, options.geotransform.begin());
        if (const char* wkt = GDALGetProjectionRef(dataset.get()))
            options.projection = wkt;

        const std::uint64_t cells = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
        const int numbers[3] = {red_band, green_band, blue_band};
        const int band_count = GDALGetRasterCount(dataset.get());
        // Band numbers count from 1, as in GDAL, and are checked before any band handle is
        // requested.
        for (int k = 0; k < 3; ++k)
            if (numbers[k] < 1 || numbers[k] > band_count) {
                options = ColorizeOptions{};
                error = "A selected imagery band does not exist.";
                return false;
            }
        if (!check_raster_band_read(dataset.get(), {red_band, green_band, blue_band}, "imagery raster", &error)) {
            options = ColorizeOptions{};
            return false;
        }
        // Three whole bands of floats: refuse a raster that cannot fit rather
        // than be stopped by the system halfway through.
        if (!check_allocation(cells * 3u * sizeof(float), "the imagery bands", &error)) {
            options = ColorizeOptions{};
            return false;
        }
        for (int k = 0; k < 3; ++k) {
            GDALRasterBandH band = GDALGetRasterBand(dataset.get(), numbers[k]);
            ColorizeBand& out = options.bands[k];
            out.data_type = static_cast<int>(GDALGetRasterDataType(band));
            int has_nodata = 0;
            const double nodata = GDALGetRasterNoDataValue(band, &has_nodata);
            out.has_nodata = has_nodata != 0;
            out.nodata = out.has_nodata ? nodata : 0.0;
            out.values.resize(static_cast<std::size_t>(cells));
            CPLPushErrorHandler(CPLQuietErrorHandler);
            // Reads the band at full resolution and lets GDAL convert it to float, whatever its
            // stored type. Integers beyond 2^24 lose their lowest digits in this.
            const CPLErr read = GDALRasterIO(band, GF_Read, 0, 0, width, height, out.values.data(), width, height,
                                             GDT_Float32, 0, 0);
            CPLPopErrorHandler();
            if (read != CE_None) {
                options = ColorizeOptions{};
                error = "Could not read the selected imagery bands.";
                return false;
            }
            settle_stretch_range(band, out);
        }
        dataset.reset();
        if (!imagery_is_valid(options)) {
            options = ColorizeOptions{};
            error = "Could not read the selected imagery bands.";
            return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        // Releases the bands loaded before memory ran out.
        options = ColorizeOptions{};
        error = "Could not read the selected imagery bands.";
        return false;
    }
}

bool ColorizeOptions::colorize_points_from_imagery(const ColorizeSettings& settings, const std::vector<double>& xs,
                                                   const std::vector<double>& ys,
                                                   std::vector<std::array<std::uint16_t, 3>>& colors,
                                                   ColorizeStats& stats, std::string& error) const {
    stats = ColorizeStats{};
    error.clear();
    // Extra entries in the longer vector are ignored, so the index is valid for both.
    const std::size_t n = std::min(xs.size(), ys.size());
    // Sized and blackened before any check, so a call that fails later still leaves n zero
    // triples, and uncovered points need no write of their own.
    colors.assign(n, std::array<std::uint16_t, 3>{0, 0, 0});
    double inverse[6];
    if (!prepare_imagery(*this, inverse, error))
        return false;
    // A CRS given in the settings takes precedence over the one stored in the raster.
    const std::string& imagery_crs = settings.imagery_crs.empty() ? projection : settings.imagery_crs;
    if (settings.point_crs.empty() || imagery_crs.empty()) {
        error = kMemoryCrsMissing;
        return false;
    }
    OGRSpatialReference point_srs;
    OGRSpatialReference imagery_srs;
    const bool point_ok = parse_crs(settings.point_crs, point_srs);
    const bool imagery_ok = parse_crs(imagery_crs, imagery_srs);
    TransformPtr transform;
    // The comparison runs only when both texts were parsed. An unreadable CRS and a pair without a
    // transformation end in the same message, because in both cases the pointer stays null.
    if (!point_ok || !imagery_ok || !point_srs.IsSame(&imagery_srs)) {
        if (point_ok && imagery_ok)
            transform = create_transform(point_srs, imagery_srs);
        if (!transform) {
            error = "The point cloud and imagery coordinate reference systems could not be related.";
            return false;
        }
    }

    stats.total = n;
    for (std::size_t i = 0; i < n; ++i) {
        double x = xs[i];
        double y = ys[i];
        if (to_imagery_crs(transform.get(), x, y) && color_at(*this, settings, inverse, x, y, colors[i]))
            ++stats.colored;
        else
            ++stats.uncovered;
    }
    // Also the outcome for empty input, where the loop never runs.
    if (stats.colored == 0) {
        error = "No loaded point falls inside the imagery footprint. Check that the imagery covers the point cloud "
                "and that both CRS values are right.";
        return false;
    }
    return true;
}

bool colorize_las_from_imagery(const std::filesystem::path& input, const std::filesystem::path& output,
                               const ColorizeOptions& options, const ColorizeSettings& settings,
                               ColorizeStats& stats, std::string& error, const ColorizeProgress& progress) {
    stats = ColorizeStats{};
    error.clear();
    try {
        double inverse[6];
        if (!prepare_imagery(options, inverse, error))
            return false;
        const std::string& imagery_crs = settings.imagery_crs.empty() ? options.projection : settings.imagery_crs;
        if (settings.point_crs.empty() || imagery_crs.empty()) {
            error = kStreamingCrsMissing;
            return false;
        }
        OGRSpatialReference point_srs;
        OGRSpatialReference imagery_srs;
        if (!parse_crs(settings.point_crs, point_srs) || !parse_crs(imagery_crs, imagery_srs)) {
            error = "The point-cloud or imagery CRS is not recognized.";
            return false;
        }
        TransformPtr transform;
        if (!point_srs.IsSame(&imagery_srs)) {
            transform = create_transform(point_srs, imagery_srs);
            if (!transform) {
                error = "Could not create the point-cloud to imagery CRS transformation.";
                return false;
            }
        }

        // The copy is written under a temporary name and renamed over the
        // target when finished, which would replace the source itself.
        std::error_code same_ec;
        // Compares the files themselves, so a link or another spelling of the path is caught too.
        // An output that does not exist yet only sets same_ec and returns false, which lets the
        // run go on.
        if (std::filesystem::equivalent(input, output, same_ec)) {
            error = "The colorized output must not replace its input LAS/LAZ file.";
            return false;
        }

        las::LasReader reader;
        if (!reader.open_reader(input)) {
            error = "Could not open the LAS/LAZ input and output streams.";
            if (!reader.get_error().empty())
                error += " " + reader.get_error();
            return false;
        }
        const las::LasHeader& source = reader.header();
        stats.total = source.point_count();

        // Changes go into a copy because the source's format, record length, scales and offsets
        // are still needed below.
        las::LasHeader header = source;
        const std::uint8_t format = colorized_point_format(source.point_data_format);
        if (format != source.point_data_format) {
            // The record grows by the new format's own fields (RGB, and for
            // format 10 the near infrared beside it); extra bytes keep their size.
            const int grown = static_cast<int>(source.point_data_record_length) +
                              las::point_format_size(format) - las::point_format_size(source.point_data_format);
            if (grown > 65535) {
                error = "Could not create the colorized LAS/LAZ output.";
                return false;
            }
            header.point_data_format = format;
            header.point_data_record_length = static_cast<std::uint16_t>(grown);
            // Point formats 2 and 3 came with LAS 1.2, so a 1.0 or 1.1 header has to be raised to
            // match.
            if (format <= 5 && header.version_minor < 2)
                header.version_minor = 2;
        }
        // The copy holds no points yet, so the source's counts are cleared; the loop calls
        // update_inventory for each point before writing it.
        header.legacy_point_count = 0;
        header.legacy_points_by_return.fill(0);
        header.extended_point_count = 0;
        header.extended_points_by_return.fill(0);

        las::LasWriter writer;
        if (!writer.set_header(header) || !writer.open_writer(output, is_laz_path(output))) {
            error = "Could not create the colorized LAS/LAZ output.";
            if (!writer.get_error().empty())
                error += " " + writer.get_error();
            return false;
        }
        // A run that fails leaves nothing under the output name: a copy that
        // holds only the points read before the failure looks like a whole
        // file to every later tool.
        const auto fail = [&](const std::string& message) {
            // Returns false so that a caller can write `return fail(...)`. The message is built
            // before the call, so the reader's error text is fetched while the reader is still
            // open.
            reader.close_reader();
            writer.discard();
            error = message;
            return false;
        };

        // Records hold coordinates as scaled integers: 1234567 x 0.01 + 500000 is 512345.67. The
        // header copy keeps scale and offset, so the integers can be copied without rounding.
        const double sx = source.scale_x, ox = source.offset_x;
        const double sy = source.scale_y, oy = source.offset_y;
        for (std::uint64_t i = 0; i < stats.total; ++i) {
            if (!reader.read_point())
                return fail("The LAS/LAZ input ended unexpectedly." +
                            (reader.get_error().empty() ? std::string() : " " + reader.get_error()));
            las::LasPoint& point = writer.point();
            // The whole record is copied before its colour is set. In the other order the copy
            // would overwrite the new RGB.
            point = reader.point();
            double x = point.x * sx + ox;
            double y = point.y * sy + oy;
            std::array<std::uint16_t, 3> rgb{0, 0, 0};
            // Only the local x and y are transformed. The point written keeps its position in its
            // own CRS.
            if (to_imagery_crs(transform.get(), x, y) && color_at(options, settings, inverse, x, y, rgb)) {
                point.rgb[0] = rgb[0];
                point.rgb[1] = rgb[1];
                point.rgb[2] = rgb[2];
                ++stats.colored;
            } else {
                if (!settings.keep_existing) {
                    point.rgb[0] = 0;
                    point.rgb[1] = 0;
                    point.rgb[2] = 0;
                }
                ++stats.uncovered;
            }
            if (!writer.update_inventory() || !writer.write_point())
                return fail("Could not write a colorized LAS/LAZ point.");
            // An empty callback counts as none. The total cannot be zero inside the loop, so the
            // fraction is always defined.
            if (i % kProgressInterval == 0 && progress &&
                !progress(static_cast<double>(i) / static_cast<double>(stats.total), "Colorizing point cloud"))
                return fail("Cancelled");
        }
        reader.close_reader();
        // Tested before the writer is closed, so that a copy without a single new colour is
        // discarded rather than finished. A file with no points ends here as well.
        if (stats.colored == 0)
            return fail("No LAS/LAZ points overlapped valid imagery pixels. Verify both coordinate reference systems "
                        "and extents.");
        if (!writer.close_writer()) {
            error = "Could not finalize the colorized LAS/LAZ output.";
            if (!writer.get_error().empty())
                error += " " + writer.get_error();
            return false;
        }
        // The answer is ignored, since the output is complete by now and there is nothing left to
        // cancel.
        if (progress)
            progress(1.0, "Colorized point cloud written");
        return true;
    } catch (const std::bad_alloc&) {
        error = "Could not write a colorized LAS/LAZ point.";
        return false;
    }
}

} // namespace tarvik
