/*
 * Turns rasters, contour lines and tree positions into PNG bytes and a finished SVG map figure for
 * the report. A GeoTIFF is first read into a ReportRaster, shrunk if asked, with a validity mask
 * and value range; the painter then thins it to a small colour picture. Lines and tree markers are
 * drawn over that picture, using the raster's origin, pixel size and thinning step to place world
 * coordinates. The PNG is made in memory through GDAL. Failures come back as false or as an empty
 * result, so a figure can be left out without stopping the report.
 */
#include "report/report_raster.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

#include <cpl_error.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "pointcloud/crs_units.h"
#include "report/report_data.h"
#include "report/report_text.h"
#include "runtime/platform.h"
#include "runtime/gdal_registration.h"

namespace tarvik {

namespace {

// Report readers never raise errors to the user: GDAL's complaints about a
// missing or odd product stay off the console (the handler is per thread).

} // namespace


// A width or height of zero or less leaves the pixel buffer empty; fill_rect then draws nothing
// and encode_png returns false.
ReportRgbImage::ReportRgbImage(std::int32_t width, std::int32_t height, std::uint8_t red,
                               std::uint8_t green, std::uint8_t blue)
    : width_(width), height_(height)
{
    if (width <= 0 || height <= 0)
        return;
    // Both sides are widened before multiplying: 50000 by 50000 is 2.5 billion pixels, already too
    // many for a 32-bit int.
    pixels_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (std::size_t i = 0; i < pixels_.size(); i += 3) {
        pixels_[i] = red;
        pixels_[i + 1] = green;
        pixels_[i + 2] = blue;
    }
}

// The start is included and the end is not, and the rectangle is cut to the image. From -1 to 2 on
// both axes paints columns and rows 0 and 1. A rectangle wholly outside paints nothing.
void ReportRgbImage::fill_rect(int x0, int y0, int x1, int y1, std::uint8_t red,
                               std::uint8_t green, std::uint8_t blue)
{
    if (pixels_.empty())
        return;
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, width_);
    y1 = std::min(y1, height_);
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            // Rows are stored top to bottom with three bytes per pixel: in an image 100 wide, x =
            // 2 and y = 1 begin at byte (100 + 2) * 3 = 306.
            const std::size_t k = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                                   static_cast<std::size_t>(x)) * 3;
            pixels_[k] = red;
            pixels_[k + 1] = green;
            pixels_[k + 2] = blue;
        }
    }
}

void ReportRgbImage::set_pixel(int x, int y, std::uint8_t red, std::uint8_t green, std::uint8_t blue)
{
    fill_rect(x, y, x + 1, y + 1, red, green, blue);
}

// The PNG driver is given a complete dataset to copy, so the pixels go into a MEM dataset first,
// then into a PNG file in GDAL's memory file system, and its bytes into png. On failure png keeps
// its old content.
bool ReportRgbImage::encode_png(const ReportRgbImage& image, std::string& png)
{
    if (image.width_ <= 0 || image.height_ <= 0 || image.pixels_.empty())
        return false;
    ensure_gdal_registered();
    const QuietGdalErrors quiet;
    GDALDriverH mem_driver = GDALGetDriverByName("MEM");
    if (mem_driver == nullptr)
        return false;
    GDALDatasetH mem = GDALCreate(mem_driver, "", image.width_, image.height_, 3, GDT_Byte, nullptr);
    if (mem == nullptr)
        return false;
    const std::size_t count = static_cast<std::size_t>(image.width_) * static_cast<std::size_t>(image.height_);
    std::vector<std::uint8_t> channel(count);
    // The image holds red, green and blue side by side while GDAL is handed one band at a time, so
    // each channel is gathered into a plane of its own. GDAL numbers bands from 1.
    for (int band = 0; band < 3; ++band) {
        for (std::size_t i = 0; i < count; ++i)
            channel[i] = image.pixels_[i * 3 + static_cast<std::size_t>(band)];
        GDALRasterBandH handle = GDALGetRasterBand(mem, band + 1);
        if (handle == nullptr ||
            GDALRasterIO(handle, GF_Write, 0, 0, image.width_, image.height_, channel.data(),
                         image.width_, image.height_, GDT_Byte, 0, 0) != CE_None) {
            GDALClose(mem);
            return false;
        }
    }
    GDALDriverH png_driver = GDALGetDriverByName("PNG");
    if (png_driver == nullptr) {
        GDALClose(mem);
        return false;
    }
    // The object's address keeps the in-memory name unique among encodings
    // running at the same time.
    char name[96];
    std::snprintf(name, sizeof(name), "/vsimem/brennic_report_%llu.png",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&image)));
    GDALDatasetH out = GDALCreateCopy(png_driver, name, mem, FALSE, nullptr, nullptr, nullptr);
    // The copy has been made or has failed by now, so the source dataset is released on both
    // paths.
    GDALClose(mem);
    if (out == nullptr) {
        // A failed copy can leave a partial file under this name, which would hold memory until
        // removed.
        VSIUnlink(name);
        return false;
    }
    // Closing flushes the PNG to its memory file; the buffer has to be fetched after this or it
    // could be incomplete.
    GDALClose(out);
    vsi_l_offset length = 0;
    // TRUE hands the buffer over to this function and removes the memory file, so CPLFree below is
    // the whole cleanup and no unlink follows.
    GByte* buffer = VSIGetMemFileBuffer(name, &length, TRUE);
    if (buffer == nullptr) {
        VSIUnlink(name);
        return false;
    }
    png.assign(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
    CPLFree(buffer);
    return true;
}

namespace {

// Non-finite input gives 0, tested before lround because rounding NaN has no defined result.
// Otherwise 187.5 becomes 188, and values outside 0 to 255 stop at the nearer end.
std::uint8_t channel_byte(double value)
{
    if (!std::isfinite(value))
        return 0;
    const long rounded = std::lround(value);   // halves away from zero
    return static_cast<std::uint8_t>(std::clamp<long>(rounded, 0, 255));
}

} // namespace

// Palette 0 is a grey ramp, 1 runs through three colour stops, and other numbers give a pale to
// dark blue ramp. Positions outside 0 to 1, infinities included, take the colour of the nearer
// end.
void report_palette_color(int palette, double t, std::uint8_t& red, std::uint8_t& green,
                          std::uint8_t& blue)
{
    if (!std::isnan(t))
        t = std::clamp(t, 0.0, 1.0);
    if (palette == 0) {
        // A NaN position (never produced by the figures) falls to the low end.
        const double v = std::isnan(t) ? 30.0 : 30.0 + 200.0 * t;
        // Greys run from 30 to 230, so position 0.5 gives 130 in the three channels.
        red = green = blue = channel_byte(v);
        return;
    }
    if (palette == 1) {
        struct Stop { double t; double r, g, b; };
        static constexpr Stop kStops[] = {{0.0, 235, 229, 205}, {0.45, 140, 178, 110}, {1.0, 34, 61, 38}};
        // Finds the two stops around t and blends them. For t = 0.225, halfway from 0 to 0.45, f
        // is 0.5 and the colour is 188, 204, 158. At 0.45 the first pair matches, and the second
        // would give the same colour.
        for (int s = 0; s + 1 < 3; ++s) {
            const Stop& a = kStops[s];
            const Stop& b = kStops[s + 1];
            if (a.t <= t && t <= b.t) {
                const double f = (t - a.t) / std::max(b.t - a.t, 1e-9);
                red = channel_byte(a.r + (b.r - a.r) * f);
                green = channel_byte(a.g + (b.g - a.g) * f);
                blue = channel_byte(a.b + (b.b - a.b) * f);
                return;
            }
        }
        // After the clamp just a NaN gets past both segments, as its comparisons are false; it
        // takes the last stop's colour.
        red = 34;
        green = 61;
        blue = 38;
        return;
    }
    if (std::isnan(t))
        t = 0.0;
    // Runs from 225, 233, 238 at position 0 to 44, 84, 111 at position 1.
    red = channel_byte(225.0 - 181.0 * t);
    green = channel_byte(233.0 - 149.0 * t);
    blue = channel_byte(238.0 - 127.0 * t);
}

// Gives the same colours as the painted pixels in the form SVG gradients need; palette 0 at
// position 0 is #1e1e1e.
std::string report_palette_hex(int palette, double t)
{
    std::uint8_t r = 0, g = 0, b = 0;
    report_palette_color(palette, t, r, g, b);
    char text[8];
    std::snprintf(text, sizeof(text), "#%02x%02x%02x", r, g, b);
    return text;
}

// Reads the first band. Fields are filled along the way, so after false the raster may be half set
// and should not be used. A max_dimension below 1 keeps the full size.
bool report_read_geotiff(const std::filesystem::path& path, ReportRaster& raster, int max_dimension)
{
    if (path.empty() || !check_regular_dataset(path, nullptr))
        return false;
    ensure_gdal_registered();
    const QuietGdalErrors quiet;
    GDALDatasetH dataset = GDALOpenEx(path.string().c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY,
                                      nullptr, nullptr, nullptr);
    if (dataset == nullptr)
        return false;
    // Closes the dataset on each of the returns that follow, whether the read succeeded or not.
    struct Closer {
        GDALDatasetH handle;
        ~Closer() { GDALClose(handle); }
    } closer{dataset};

    const int source_width = GDALGetRasterXSize(dataset);
    const int source_height = GDALGetRasterYSize(dataset);
    if (source_width <= 0 || source_height <= 0)
        return false;
    raster.width = source_width;
    raster.height = source_height;

    double transform[6] = {0.0, 1.0, 0.0, 0.0, 0.0, -1.0};
    // A failed call may still have written to the array, so the defaults are put back: unit cells
    // from the origin, with y falling from row to row.
    if (GDALGetGeoTransform(dataset, transform) != CE_None) {
        const double fallback[6] = {0.0, 1.0, 0.0, 0.0, 0.0, -1.0};
        std::copy(fallback, fallback + 6, transform);
    }
    raster.origin_x = transform[0];
    raster.pixel_width = transform[1];
    raster.origin_y = transform[3];
    raster.pixel_height = transform[5];
    raster.cell_size = transform[1] > 0.0 ? transform[1] : 1.0;
    const char* wkt = GDALGetProjectionRef(dataset);
    // Without a projection the unit label keeps whatever the caller's raster already had.
    if (wkt != nullptr && *wkt != '\0') {
        const CoordinateUnits units = crs_coordinate_units(wkt);
        raster.length_unit = length_unit_label(units.horizontal_m, units.horizontal_name);
    }

    if (GDALGetRasterCount(dataset) < 1)
        return false;
    GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
    if (band == nullptr)
        return false;
    int has_nodata = 0;
    const double nodata = GDALGetRasterNoDataValue(band, &has_nodata);

    int width = source_width;
    int height = source_height;
    const int larger = std::max(source_width, source_height);
    // With a limit of 1000, a 4000 by 3000 raster has f = 4 and is read as 1000 by 750. The max
    // with 1 keeps a very narrow raster from losing its short side.
    if (max_dimension >= 1 && larger > max_dimension) {
        const double f = static_cast<double>(larger) / static_cast<double>(max_dimension);
        width = std::max(1, static_cast<int>(std::lround(source_width / f)));
        height = std::max(1, static_cast<int>(std::lround(source_height / f)));
        const double old_cell = raster.cell_size;
        // Each axis is scaled by its own ratio, since rounding can make them differ: 1001 by 10
        // cells under a limit of 500 become 500 by 5, with ratios 2.002 and 2. The covered ground
        // stays the same, so overlays still fit.
        raster.pixel_width *= static_cast<double>(source_width) / width;
        raster.pixel_height *= static_cast<double>(source_height) / height;
        raster.cell_size = raster.pixel_width > 0.0
                               ? raster.pixel_width
                               : old_cell * static_cast<double>(source_width) / width;
        raster.width = width;
        raster.height = height;
    }

    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // A full-size read of a huge product is refused rather than letting the
    // process be killed; the figure is then left out like any unreadable raster.
    if (!check_allocation(static_cast<std::uint64_t>(count) * (sizeof(float) + 1), "report raster", nullptr))
        return false;
    raster.values.assign(count, 0.0f);
    // The whole source window is read into a buffer of the reduced size, so GDAL does the thinning
    // itself. The two zeros at the end mean tightly packed cells and rows.
    if (GDALRasterIO(band, GF_Read, 0, 0, source_width, source_height, raster.values.data(), width,
                     height, GDT_Float32, 0, 0) != CE_None)
        return false;

    raster.valid.assign(count, 0);
    // The extremes start the wrong way round so that the first valid cell replaces both. With no
    // valid cell they stay so, and the function still returns true.
    raster.min_value = std::numeric_limits<float>::max();
    raster.max_value = -std::numeric_limits<float>::max();
    for (std::size_t i = 0; i < count; ++i) {
        const float v = raster.values[i];
        // Also drops NaN cells where NaN is the nodata value, which the difference test below
        // could not match.
        if (!std::isfinite(v))
            continue;
        if (has_nodata && std::fabs(static_cast<double>(v) - nodata) <= 1e-6)
            continue;
        raster.valid[i] = 1;
        raster.min_value = std::min(raster.min_value, v);
        raster.max_value = std::max(raster.max_value, v);
    }
    return true;
}

namespace {

// Steps shared by the plain picture and the picture with lines.
struct RasterPicture {
    // Raster cells per picture pixel; the overlays divide by it to land on the thinned picture.
    int step = 1;
    ReportRgbImage image{0, 0, 0, 0, 0};
};

// Paints one picture pixel per block of step by step cells, taking the block's first cell rather
// than a mean. It returns false if the size is not positive or the arrays are too short for it.
bool paint_raster(const ReportRaster& raster, int palette, RasterPicture& out)
{
    if (raster.width <= 0 || raster.height <= 0)
        return false;
    const std::size_t expected = static_cast<std::size_t>(raster.width) * static_cast<std::size_t>(raster.height);
    if (raster.values.size() < expected || raster.valid.size() < expected)
        return false;
    const int larger = std::max(raster.width, raster.height);
    // Rounds up so that the longer side stays within 480 pixels: 480 cells give step 1, 481 give
    // 2, and 1000 give 3 and a side of 333.
    const int step = std::max(1, (larger + 479) / 480);
    const int w = std::max(1, raster.width / step);
    const int h = std::max(1, raster.height / step);
    out.step = step;
    // Cells without data are skipped below, so this light grey shows through there.
    out.image = ReportRgbImage(w, h, 238, 238, 236);
    // The lower limit avoids dividing by zero on a flat raster, whose cells then take the low end
    // of the palette. The subtraction is done in double because the float extremes could overflow.
    const double range = std::max(static_cast<double>(raster.max_value) - static_cast<double>(raster.min_value), 1e-6);
    for (int i = 0; i < h; ++i) {
        const int row = std::min(i * step, raster.height - 1);
        for (int j = 0; j < w; ++j) {
            const int col = std::min(j * step, raster.width - 1);
            const std::size_t k = static_cast<std::size_t>(row) * static_cast<std::size_t>(raster.width) +
                                  static_cast<std::size_t>(col);
            if (!raster.valid[k])
                continue;
            std::uint8_t r = 0, g = 0, b = 0;
            report_palette_color(palette, (static_cast<double>(raster.values[k]) - raster.min_value) / range, r, g, b);
            out.image.set_pixel(j, i, r, g, b);
        }
    }
    return true;
}

} // namespace

std::string report_raster_png(const ReportRaster& raster, int palette)
{
    RasterPicture picture;
    if (!paint_raster(raster, palette, picture))
        return std::string();
    std::string png;
    if (!ReportRgbImage::encode_png(picture.image, png))
        return std::string();
    return png;
}

// Coordinates are kept as stored, with no reprojection, so lines meet a raster if both use the
// same coordinate system. A file that cannot be opened gives an empty list.
std::vector<ReportPolyline> report_read_contour_lines(const std::filesystem::path& path)
{
    std::vector<ReportPolyline> lines;
    if (path.empty() || !check_regular_dataset(path, nullptr))
        return lines;
    ensure_gdal_registered();
    const QuietGdalErrors quiet;
    GDALDatasetH dataset = GDALOpenEx(path.string().c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    if (dataset == nullptr)
        return lines;
    const auto add_line = [&](const OGRLineString* line) {
        if (line == nullptr || line->getNumPoints() < 2)
            return;
        ReportPolyline polyline;
        polyline.reserve(static_cast<std::size_t>(line->getNumPoints()));
        for (int i = 0; i < line->getNumPoints(); ++i)
            polyline.emplace_back(line->getX(i), line->getY(i));
        lines.push_back(std::move(polyline));
    };
    const int layer_count = GDALDatasetGetLayerCount(dataset);
    for (int l = 0; l < layer_count; ++l) {
        OGRLayerH layer = GDALDatasetGetLayer(dataset, l);
        if (layer == nullptr)
            continue;
        OGR_L_ResetReading(layer);
        OGRFeatureH feature = nullptr;
        while ((feature = OGR_L_GetNextFeature(layer)) != nullptr) {
            // The geometry belongs to the feature, so its points are copied into a polyline before
            // the feature is destroyed.
            const OGRGeometry* geometry = OGRFeature::FromHandle(feature)->GetGeometryRef();
            if (geometry != nullptr) {
                // Flattening removes the Z and M variants of the type, so contours that carry
                // heights are accepted as well.
                const OGRwkbGeometryType type = wkbFlatten(geometry->getGeometryType());
                if (type == wkbLineString) {
                    add_line(geometry->toLineString());
                } else if (type == wkbMultiLineString) {
                    // The parts stay separate polylines; joined up, they would show false strokes
                    // across the gaps.
                    const OGRMultiLineString* multi = geometry->toMultiLineString();
                    for (int p = 0; p < multi->getNumGeometries(); ++p)
                        add_line(multi->getGeometryRef(p));
                }
            }
            OGR_F_Destroy(feature);
        }
    }
    GDALClose(dataset);
    return lines;
}

std::string report_raster_png_with_lines(const ReportRaster& raster, int palette,
                                         const std::vector<ReportPolyline>& polylines)
{
    RasterPicture picture;
    if (!paint_raster(raster, palette, picture))
        return std::string();
    // A zero pixel size cannot be divided by; the picture then goes out without lines.
    if (raster.pixel_width != 0.0 && raster.pixel_height != 0.0) {
        const double step = picture.step;
        const auto mark = [&](long c, long r) {
            // Two pixels wide: the pixel, its right and its lower neighbour.
            const long w = picture.image.width();
            const long h = picture.image.height();
            // The bounds are tested while the values are still long, before the casts to int.
            const auto put = [&](long x, long y) {
                if (x >= 0 && y >= 0 && x < w && y < h)
                    picture.image.set_pixel(static_cast<int>(x), static_cast<int>(y), 197, 145, 61);
            };
            put(c, r);
            put(c + 1, r);
            put(c, r + 1);
        };
        for (const ReportPolyline& line : polylines) {
            if (line.size() < 2)
                continue;
            for (std::size_t s = 0; s + 1 < line.size(); ++s) {
                // World to picture: with origin 500, pixel width 2 and step 3, x = 560 gives 60 /
                // 2 / 3 = column 10. A negative pixel height turns falling y into growing rows.
                const double c0 = (line[s].first - raster.origin_x) / raster.pixel_width / step;
                const double r0 = (line[s].second - raster.origin_y) / raster.pixel_height / step;
                const double c1 = (line[s + 1].first - raster.origin_x) / raster.pixel_width / step;
                const double r1 = (line[s + 1].second - raster.origin_y) / raster.pixel_height / step;
                if (!std::isfinite(c0) || !std::isfinite(r0) || !std::isfinite(c1) || !std::isfinite(r1))
                    continue;
                // The longer of the two axis distances sets how many positions are drawn along the
                // segment.
                const double extent = std::max(std::fabs(r1 - r0), std::fabs(c1 - c0));
                // A segment far outside the picture would take forever pixel by pixel
                // and draws nothing; skip what cannot touch the picture.
                const double w = picture.image.width();
                const double h = picture.image.height();
                if ((c0 < -2 && c1 < -2) || (r0 < -2 && r1 < -2) || (c0 > w + 2 && c1 > w + 2) ||
                    (r0 > h + 2 && r1 > h + 2) || extent > 1.0e7)
                    continue;
                // One position per pixel of the longer axis leaves no gaps: from 0, 0 to 10, 4
                // there are 10 steps, and k = 5 marks column 5, row 2. At least one step keeps the
                // division valid for a segment of zero length.
                const long n = std::max(1L, static_cast<long>(std::ceil(extent)));
                for (long k = 0; k <= n; ++k) {
                    const long c = std::lround(c0 + k * (c1 - c0) / n);
                    const long r = std::lround(r0 + k * (r1 - r0) / n);
                    mark(c, r);
                }
            }
        }
    }
    std::string png;
    if (!ReportRgbImage::encode_png(picture.image, png))
        return std::string();
    return png;
}

// Places trees by the same mapping as the contour lines; later trees are drawn over earlier ones.
std::string report_raster_png_with_markers(const ReportRaster& raster, int palette,
                                           const std::vector<ReportTreePoint>& trees)
{
    RasterPicture picture;
    if (!paint_raster(raster, palette, picture))
        return std::string();
    if (raster.pixel_width != 0.0 && raster.pixel_height != 0.0) {
        const long w = picture.image.width();
        const long h = picture.image.height();
        for (const ReportTreePoint& tree : trees) {
            const double column = (tree.x - raster.origin_x) / raster.pixel_width / picture.step;
            const double row = (tree.y - raster.origin_y) / raster.pixel_height / picture.step;
            if (!std::isfinite(column) || !std::isfinite(row))
                continue;
            const long b = std::lround(column);
            const long c = std::lround(row);
            // The stamp reaches 3 pixels from its centre, so a tree further out than that cannot
            // touch the picture.
            if (b < -3 || b > w + 3 || c < -3 || c > h + 3)
                continue;
            // A dark dot in a white ring reads on every ramp colour.
            for (int dy = -3; dy <= 3; ++dy) {
                for (int dx = -3; dx <= 3; ++dx) {
                    const long x = b + dx, y = c + dy;
                    if (x < 0 || y < 0 || x >= w || y >= h)
                        continue;
                    // Offset 1, 1 is 1.41 away and dark, 2, 1 is 2.24 away and white, and 2, 2 at
                    // 2.83 keeps the raster colour, which rounds off the corners.
                    const double d = std::sqrt(static_cast<double>(dx * dx + dy * dy));
                    if (d <= 1.6)
                        picture.image.set_pixel(static_cast<int>(x), static_cast<int>(y), 20, 20, 20);
                    else if (d <= 2.6)
                        picture.image.set_pixel(static_cast<int>(x), static_cast<int>(y), 255, 255, 255);
                }
            }
        }
    }
    std::string png;
    if (!ReportRgbImage::encode_png(picture.image, png))
        return std::string();
    return png;
}

// Lays out the map picture, a colour bar with five ticks, a scale bar and a north arrow. A null
// polylines pointer gives the plain picture. An empty string means there was no picture to show.
std::string report_colorbar_svg(const ReportRaster& raster, int palette, const std::string& legend,
                                const std::vector<ReportPolyline>* polylines)
{
    if (raster.width < 1 || raster.height < 1)
        return std::string();
    const std::string png = polylines ? report_raster_png_with_lines(raster, palette, *polylines)
                                      : report_raster_png(raster, palette);
    if (png.empty())
        return std::string();
    const std::string source = "data:image/png;base64," + base64_encode(png);
    const auto f1 = [](double v) { return report_format_fixed(v, 1); };

    // Absolute values, because pixel_height is usually negative; the lower limit keeps the scale
    // below finite.
    const double W = std::max(std::fabs(raster.width * raster.pixel_width), 1e-9);
    const double H = std::max(std::fabs(raster.height * raster.pixel_height), 1e-9);
    // Fits the map into 650 by 412 without distortion. For 1000 by 500 units s is 0.65, so it is
    // drawn 650 by 325, starting at x = 10 and y = 71.5.
    const double s = std::min(412.0 / H, 650.0 / W);
    const double w = s * W;
    const double h = s * H;
    const double x0 = (650.0 - w) * 0.5 + 10.0;
    const double y0 = (412.0 - h) * 0.5 + 28.0;

    const double G = std::max(raster.width * raster.cell_size, 1.0);
    // The scale bar aims at a fifth of the map width, then drops to 1, 2 or 5 times a power of
    // ten. A width of 1000 gives target 200 and a bar of 200; 750 gives target 150, q = 1.5 and a
    // bar of 100.
    const double target = 0.2 * G;
    // Taking at least 1 keeps the power at 1 or above, so L is a whole number and its label needs
    // no decimals.
    const double p = std::pow(10.0, std::floor(std::log10(std::max(target, 1.0))));
    const double q = target / p;
    const double m = q >= 5.0 ? 5.0 : (q >= 2.0 ? 2.0 : 1.0);
    const double L = m * p;
    const double xs = x0 + 8.0;
    const double xe = xs + L / G * w;
    const double ys = y0 + h - 14.0;
    const double xn = x0 + w - 24.0;
    const double yn = y0 + 30.0;

    std::string svg;
    // The encoded picture makes up most of the text, so room for it is reserved up front.
    svg.reserve(source.size() + 4096);
    svg += "<svg viewBox=\"0 0 850 520\" xmlns=\"http://www.w3.org/2000/svg\">";
    svg += "<defs><linearGradient id=\"cbar\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\">";
    for (int i = 0; i <= 4; ++i) {
        svg += "<stop offset=\"" + std::to_string(25 * i) + "%\" stop-color=\"" +
               report_palette_hex(palette, 0.25 * i) + "\"/>";
    }
    svg += "</linearGradient></defs>";
    svg += "<rect width=\"850\" height=\"520\" fill=\"#ffffff\"/>";
    // The pixelated style keeps raster cells sharp when the small picture is enlarged.
    svg += "<image x=\"" + f1(x0) + "\" y=\"" + f1(y0) + "\" width=\"" + f1(w) + "\" height=\"" + f1(h) +
           "\" href=\"" + source +
           "\" preserveAspectRatio=\"xMidYMid meet\" style=\"image-rendering:pixelated;image-rendering:crisp-edges;\"/>";
    svg += "<rect x=\"" + f1(x0) + "\" y=\"" + f1(y0) + "\" width=\"" + f1(w) + "\" height=\"" + f1(h) +
           "\" fill=\"none\" stroke=\"#c9c5bb\"/>";
    svg += "<rect x=\"730.0\" y=\"" + f1(y0) + "\" width=\"22.0\" height=\"" + f1(h) +
           "\" fill=\"url(#cbar)\" stroke=\"#252a2e\"/>";
    // The difference and its multiple are taken in single precision, so a raster
    // without usable cells (extremes at +-FLT_MAX) prints 0.0 on every tick.
    const float difference = raster.max_value - raster.min_value;
    // Ticks climb from the foot of the bar: for values from 100 to 180 the second one sits a
    // quarter of the way up and reads 120.0.
    for (int i = 0; i <= 4; ++i) {
        const double yt = y0 + h - i * h * 0.25;
        const float multiple = difference * static_cast<float>(i);
        const double label = static_cast<double>(raster.min_value) + static_cast<double>(multiple) * 0.25;
        svg += "<line x1=\"752.0\" y1=\"" + f1(yt) + "\" x2=\"757.0\" y2=\"" + f1(yt) + "\" stroke=\"#252a2e\"/>";
        svg += "<text x=\"760.0\" y=\"" + f1(yt + 4.0) + "\" font-size=\"14\">" + f1(label) + "</text>";
    }
    svg += "<text x=\"752.0\" y=\"" + f1(y0 - 10.0) + "\" font-size=\"14\" text-anchor=\"end\">" +
           html_escape(legend) + "</text>";
    svg += "<line x1=\"" + f1(xs) + "\" y1=\"" + f1(ys) + "\" x2=\"" + f1(xe) + "\" y2=\"" + f1(ys) +
           "\" stroke=\"#252a2e\" stroke-width=\"2.5\"/>";
    svg += "<line x1=\"" + f1(xs) + "\" y1=\"" + f1(ys - 5.0) + "\" x2=\"" + f1(xs) + "\" y2=\"" + f1(ys + 5.0) +
           "\" stroke=\"#252a2e\" stroke-width=\"2\"/>";
    svg += "<line x1=\"" + f1(xe) + "\" y1=\"" + f1(ys - 5.0) + "\" x2=\"" + f1(xe) + "\" y2=\"" + f1(ys + 5.0) +
           "\" stroke=\"#252a2e\" stroke-width=\"2\"/>";
    svg += "<text x=\"" + f1(xs) + "\" y=\"" + f1(ys - 9.0) + "\" font-size=\"14\">" + report_format_fixed(L, 0) +
           " " + html_escape(raster.length_unit) + "</text>";
    svg += "<text x=\"" + f1(xn) + "\" y=\"" + f1(yn - 14.0) +
           "\" font-size=\"15\" font-weight=\"700\" text-anchor=\"middle\">N</text>";
    svg += "<polygon points=\"" + f1(xn) + "," + f1(yn - 8.0) + " " + f1(xn - 7.0) + "," + f1(yn + 10.0) + " " +
           f1(xn + 7.0) + "," + f1(yn + 10.0) + "\" fill=\"#252a2e\"/>";
    svg += "</svg>";
    return "data:image/svg+xml;base64," + base64_encode(svg);
}

} // namespace tarvik
