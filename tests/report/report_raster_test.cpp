/*
 * Follows a raster from a GeoTIFF on disk to the figure in a report. Files written through GDAL
 * are read back with a cell limit, and usable cells are turned into palette colours, an in-memory
 * PNG and an SVG map with colour bar, scale bar and north mark, optionally with contour lines
 * drawn over the picture. Later tests build a ReportRaster by hand, and must then set size,
 * validity and value range consistently themselves. Pictures and SVG are decoded again so that
 * pixels and coordinates can be compared with computed values.
 */
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cpl_vsi.h>
#include <gdal.h>
#include <ogr_api.h>

#include "report/report_raster.h"
#include "report/report_text.h"
#include "report_test_util.h"
#include "support/test_support.h"
#include "runtime/gdal_registration.h"

namespace tarvik {
namespace {

// A Float32 GeoTIFF written through GDAL's own API.
std::filesystem::path write_geotiff(const std::filesystem::path& path, int width, int height,
                                    const std::vector<float>& values, const double transform[6],
                                    const double* nodata = nullptr)
{
    // GDALGetDriverByName finds a driver only after registration.
    ensure_gdal_registered();
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    GDALDatasetH ds = GDALCreate(driver, path.string().c_str(), width, height, 1, GDT_Float32, nullptr);
    EXPECT_NE(ds, nullptr);
    // GDAL's C functions take non-const pointers here, although this call and the write below only
    // read from them.
    GDALSetGeoTransform(ds, const_cast<double*>(transform));
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    if (nodata)
        GDALSetRasterNoDataValue(band, *nodata);
    EXPECT_EQ(GDALRasterIO(band, GF_Write, 0, 0, width, height, const_cast<float*>(values.data()), width, height,
                           GDT_Float32, 0, 0),
              CE_None);
    // Closing flushes the data to disk; before that the returned path might not yet be a complete
    // file.
    GDALClose(ds);
    return path;
}

TEST(ReportRaster, ReadsWithACellLimitInsideTheRead)
{
    test::TempDir dir;
    // GDAL's order: origin x, pixel width, rotation, origin y, rotation, pixel height. The
    // negative height means rows run from north to south.
    const double transform[6] = {1000.0, 0.5, 0.0, 5000.0, 0.0, -0.5};
    std::vector<float> values(2000 * 600);
    // Each cell holds its own column number, so a value read back tells which column it was taken
    // from.
    for (int r = 0; r < 600; ++r)
        for (int c = 0; c < 2000; ++c)
            values[static_cast<std::size_t>(r) * 2000 + c] = static_cast<float>(c);
    const auto path = write_geotiff(dir / "wide.tif", 2000, 600, values, transform);

    ReportRaster raster;
    ASSERT_TRUE(report_read_geotiff(path, raster, 480));
    EXPECT_EQ(raster.width, 480);
    // The wider side comes down to the limit and the other follows in proportion: 600 x 480 / 2000
    // = 144.
    EXPECT_EQ(raster.height, 144);
    // Fewer cells cover the same ground, so each grows: 1000 m / 480 is about 2.083 m. Keeping 0.5
    // would shrink the map to 240 m.
    EXPECT_DOUBLE_EQ(raster.pixel_width, 0.5 * 2000.0 / 480.0);
    EXPECT_DOUBLE_EQ(raster.cell_size, 0.5 * 2000.0 / 480.0);
    EXPECT_DOUBLE_EQ(raster.pixel_height, -0.5 * 600.0 / 144.0);
    EXPECT_EQ(raster.origin_x, 1000.0);
    EXPECT_EQ(raster.origin_y, 5000.0);
    EXPECT_EQ(raster.values.size(), 480u * 144u);
    // Nearest-neighbour decimation keeps values of the file's columns across the whole width.
    EXPECT_LE(raster.min_value, 5.0f);
    EXPECT_GT(raster.max_value, 1990.0f);

    ReportRaster full;
    // A limit of 0 means no limit.
    ASSERT_TRUE(report_read_geotiff(path, full, 0));
    EXPECT_EQ(full.width, 2000);
    EXPECT_EQ(full.height, 600);
    EXPECT_EQ(full.cell_size, 0.5);
}

TEST(ReportRaster, SmallRasterKeepsItsSize)
{
    test::TempDir dir;
    const double transform[6] = {10.0, 2.0, 0.0, 20.0, 0.0, -2.0};
    const auto path = write_geotiff(dir / "small.tif", 300, 200, std::vector<float>(300 * 200, 1.0f), transform);
    ReportRaster raster;
    ASSERT_TRUE(report_read_geotiff(path, raster, 480));
    // The limit never enlarges: 300 cells are already below 480.
    EXPECT_EQ(raster.width, 300);
    EXPECT_EQ(raster.height, 200);
    EXPECT_EQ(raster.pixel_width, 2.0);
    EXPECT_EQ(raster.pixel_height, -2.0);
}

TEST(ReportRaster, NoDataAndNonFiniteCellsAreNotUsable)
{
    test::TempDir dir;
    const double transform[6] = {0.0, 1.0, 0.0, 0.0, 0.0, -1.0};
    const double nodata = 0.0;
    const float inf = std::numeric_limits<float>::infinity();
    // The nodata value is matched with a small tolerance: 5e-7 still counts as 0, while 2e-6 is a
    // real value. NaN and infinity are unusable whatever the nodata value is.
    const auto path = write_geotiff(dir / "nodata.tif", 5, 1, {0.0f, 5e-7f, 2e-6f, std::nanf(""), inf}, transform,
                                    &nodata);
    ReportRaster raster;
    ASSERT_TRUE(report_read_geotiff(path, raster, 480));
    EXPECT_EQ(raster.valid, (std::vector<std::uint8_t>{0, 0, 1, 0, 0}));
    // Unusable cells stay out of the range, so the one remaining cell is both minimum and maximum.
    EXPECT_EQ(raster.min_value, 2e-6f);
    EXPECT_EQ(raster.max_value, 2e-6f);

    const auto all_nodata = write_geotiff(dir / "empty.tif", 2, 2, std::vector<float>(4, 0.0f), transform, &nodata);
    ASSERT_TRUE(report_read_geotiff(all_nodata, raster, 480));
    // A minimum above the maximum is how a raster without usable cells shows itself. The read
    // itself still succeeds.
    EXPECT_GT(raster.min_value, raster.max_value);

    EXPECT_FALSE(report_read_geotiff("", raster, 480));
    EXPECT_FALSE(report_read_geotiff(dir / "missing.tif", raster, 480));
}

TEST(ReportRaster, PalettesAtTheirStops)
{
    const struct {
        int palette;
        const char* hex[5];
    } cases[] = {
        {0, {"#1e1e1e", "#505050", "#828282", "#b4b4b4", "#e6e6e6"}},
        {1, {"#ebe5cd", "#b6c998", "#82a767", "#527247", "#223d26"}},
        {7, {"#e1e9ee", "#b4c4ce", "#879faf", "#59798f", "#2c546f"}},
    };
    for (const auto& c : cases) {
        // The colours are checked at 0, 0.25, 0.5, 0.75 and 1; positions outside 0-1 take the
        // nearest end.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(report_palette_hex(c.palette, 0.25 * i), c.hex[i]) << c.palette << " " << i;
        EXPECT_EQ(report_palette_hex(c.palette, -0.3), c.hex[0]);
        EXPECT_EQ(report_palette_hex(c.palette, 7.0), c.hex[4]);
    }
    std::uint8_t r = 0, g = 0, b = 0;
    report_palette_color(1, 0.45, r, g, b);
    // A straight line between the colours at 0.25 and 0.5 would give about (140, 174, 113) here,
    // so the quarter points alone do not define this palette.
    EXPECT_EQ(r, 140);
    EXPECT_EQ(g, 178);
    EXPECT_EQ(b, 110);
}

TEST(ReportRaster, FillRectClipsToThePicture)
{
    ReportRgbImage image(10, 10, 0, 0, 0);
    // Corners are x0, y0, x1, y1 with the end left out. Clipped to the picture, columns 0-1 and
    // rows 0-1 remain, which is 4 pixels.
    image.fill_rect(-5, -5, 2, 2, 255, 0, 0);
    image.fill_rect(5, 5, 5, 9, 0, 255, 0);   // x1 <= x0 paints nothing
    int red = 0, green = 0;
    // Pixels are three bytes each, row by row, hence the step of 3; pixel (1, 1) starts at (1 * 10
    // + 1) * 3 = 33.
    for (std::size_t i = 0; i < image.pixels().size(); i += 3) {
        red += image.pixels()[i] == 255;
        green += image.pixels()[i + 1] == 255;
    }
    EXPECT_EQ(red, 4);
    EXPECT_EQ(green, 0);
    EXPECT_EQ(image.pixels()[0], 255);
    EXPECT_EQ(image.pixels()[(1 * 10 + 1) * 3], 255);
    EXPECT_TRUE(ReportRgbImage(0, 5, 1, 2, 3).pixels().empty());
}

TEST(ReportRaster, EncodesPngInMemory)
{
    ReportRgbImage pixel(1, 1, 12, 34, 56);
    std::string png;
    ASSERT_TRUE(ReportRgbImage::encode_png(pixel, png));
    ASSERT_GE(png.size(), 8u);
    // The eight bytes of the PNG signature, given with their length.
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    int w = 0, h = 0;
    EXPECT_EQ(test::decode_report_png(png, w, h), (std::vector<std::uint8_t>{12, 34, 56}));
    EXPECT_EQ(w, 1);
    EXPECT_EQ(h, 1);

    std::string untouched = "keep";
    // A picture without pixels is refused, and the output string must keep what it held.
    EXPECT_FALSE(ReportRgbImage::encode_png(ReportRgbImage(0, 3, 0, 0, 0), untouched));
    EXPECT_EQ(untouched, "keep");
}

TEST(ReportRaster, PictureSamplesEveryStepCell)
{
    ReportRaster raster;
    raster.width = 1200;
    raster.height = 900;
    raster.values.assign(1200u * 900u, 0.0f);
    // Everything starts unusable, so a sample taken off the 3-cell grid would show up as
    // background colour.
    raster.valid.assign(1200u * 900u, 0);
    // Only cells on rows and columns that are multiples of 3 are usable.
    for (int r = 0; r < 900; r += 3)
        for (int c = 0; c < 1200; c += 3) {
            raster.values[static_cast<std::size_t>(r) * 1200 + c] = static_cast<float>(c);
            raster.valid[static_cast<std::size_t>(r) * 1200 + c] = 1;
        }
    raster.min_value = 0.0f;
    // The last sampled column is 399 x 3 = 1197, so the top of the range falls exactly on the
    // picture's right edge.
    raster.max_value = 1197.0f;
    int w = 0, h = 0;
    const auto rgb = test::decode_report_png(report_raster_png(raster, 1), w, h);
    EXPECT_EQ(w, 400);
    EXPECT_EQ(h, 300);
    ASSERT_EQ(rgb.size(), 400u * 300u * 3u);
    // Every sampled cell is usable: no background pixel remains; first and last columns take the palette ends.
    for (std::size_t i = 0; i < rgb.size(); i += 3)
        ASSERT_FALSE(rgb[i] == 238 && rgb[i + 1] == 238 && rgb[i + 2] == 236) << i / 3;
    // 235 and 34 are the red parts of palette 1's ends, #ebe5cd and #223d26.
    EXPECT_EQ(rgb[0], 235);
    EXPECT_EQ(rgb[399 * 3], 34);

    // Unusable cells keep the background; equal values take the low end.
    ReportRaster flat;
    flat.width = 2;
    flat.height = 1;
    flat.values = {5.0f, 5.0f};
    flat.valid = {1, 0};
    // With equal limits, scaling by (value - min) / (max - min) would divide by zero. The usable
    // cell takes the low end, 30 30 30, and the other one the background.
    flat.min_value = flat.max_value = 5.0f;
    const auto flat_rgb = test::decode_report_png(report_raster_png(flat, 0), w, h);
    EXPECT_EQ(flat_rgb, (std::vector<std::uint8_t>{30, 30, 30, 238, 238, 236}));
    EXPECT_EQ(report_raster_png(ReportRaster{}, 0), "");
}

// Builds a fully usable raster whose values repeat 0 to 6. The range is set by hand to match,
// since nothing here computes it; the origin keeps its default.
ReportRaster uniform_raster(int width, int height, double cell)
{
    ReportRaster raster;
    raster.width = width;
    raster.height = height;
    raster.cell_size = cell;
    raster.pixel_width = cell;
    raster.pixel_height = -cell;
    raster.values.assign(static_cast<std::size_t>(width) * height, 0.0f);
    raster.valid.assign(static_cast<std::size_t>(width) * height, 1);
    for (std::size_t i = 0; i < raster.values.size(); ++i)
        raster.values[i] = static_cast<float>(i % 7);
    raster.min_value = 0.0f;
    raster.max_value = 6.0f;
    return raster;
}

TEST(ReportRaster, MapFigureLayout)
{
    const std::string svg = test::decode_svg_uri(report_colorbar_svg(uniform_raster(480, 240, 1.0), 0, "Elevation (m)"));
    ASSERT_FALSE(svg.empty());
    EXPECT_EQ(svg.rfind("<svg viewBox=\"0 0 850 520\" xmlns=\"http://www.w3.org/2000/svg\">", 0), 0u);
    // Fitting 480 x 240 cells to a width of 650 gives a height of 325. The area is 412 high and
    // starts at y = 28, so centring gives 28 + (412 - 325) / 2 = 71.5.
    EXPECT_NE(svg.find("<image x=\"10.0\" y=\"71.5\" width=\"650.0\" height=\"325.0\" href=\"data:image/png;base64,"),
              std::string::npos);
    EXPECT_NE(svg.find("<stop offset=\"0%\" stop-color=\"#1e1e1e\"/>"), std::string::npos);
    EXPECT_NE(svg.find("<stop offset=\"100%\" stop-color=\"#e6e6e6\"/>"), std::string::npos);
    // The low tick sits at the picture's lower edge, 71.5 + 325 = 396.5, and the high tick below
    // at its upper edge.
    EXPECT_NE(svg.find("<line x1=\"752.0\" y1=\"396.5\" x2=\"757.0\" y2=\"396.5\" stroke=\"#252a2e\"/>"),
              std::string::npos);
    EXPECT_NE(svg.find("<line x1=\"752.0\" y1=\"71.5\" x2=\"757.0\" y2=\"71.5\" stroke=\"#252a2e\"/>"),
              std::string::npos);
    EXPECT_NE(svg.find("<text x=\"760.0\" y=\"75.5\" font-size=\"14\">6.0</text>"), std::string::npos);
    // One metre is 650 / 480 units, so 50 m is 67.7 units and the bar runs from 18.0 to 85.7.
    EXPECT_NE(svg.find("<line x1=\"18.0\" y1=\"382.5\" x2=\"85.7\" y2=\"382.5\" stroke=\"#252a2e\" stroke-width=\"2.5\"/>"),
              std::string::npos);
    EXPECT_NE(svg.find("<text x=\"18.0\" y=\"373.5\" font-size=\"14\">50 m</text>"), std::string::npos);
    EXPECT_NE(svg.find("<text x=\"636.0\" y=\"87.5\" font-size=\"15\" font-weight=\"700\" text-anchor=\"middle\">N</text>"),
              std::string::npos);
    EXPECT_NE(svg.find("<text x=\"752.0\" y=\"61.5\" font-size=\"14\" text-anchor=\"end\">Elevation (m)</text>"),
              std::string::npos);
}

TEST(ReportRaster, MapFigureScaleBarsAndFitting)
{
    // The maps are 3 m and 1200 m wide, and the bar's round length follows the ground width: 1 m
    // and 200 m, against 50 m for the 480 m map above.
    const struct {
        int width, height;
        double cell;
        const char* label;
    } cases[] = {{3, 3, 1.0, ">1 m<"}, {480, 10, 2.5, ">200 m<"}};
    for (const auto& c : cases) {
        const std::string svg = test::decode_svg_uri(report_colorbar_svg(uniform_raster(c.width, c.height, c.cell), 1, "h"));
        EXPECT_NE(svg.find(c.label), std::string::npos) << c.label;
    }
    // Much higher than wide: the 412-unit height is filled and the picture centred across.
    const std::string tall = test::decode_svg_uri(report_colorbar_svg(uniform_raster(10, 400, 1.0), 1, "h"));
    // The scale is 412 / 400 = 1.03, so the picture is 10.3 wide and starts near 329.85. That lies
    // halfway between two tenths, so the expected text goes through report_format_fixed rather
    // than being typed in.
    const double x0 = (650.0 - 10.0 * 412.0 / 400.0) * 0.5 + 10.0;
    EXPECT_NE(tall.find("<image x=\"" + report_format_fixed(x0, 1) + "\" y=\"28.0\" width=\"10.3\" height=\"412.0\""),
              std::string::npos);

    // No usable cell: still a figure, every tick label reads 0.0.
    ReportRaster empty = uniform_raster(4, 4, 1.0);
    std::fill(empty.valid.begin(), empty.valid.end(), 0);
    // Minimum above maximum, the state the reader leaves when no cell is usable. The labels must
    // not show these huge numbers.
    empty.min_value = std::numeric_limits<float>::max();
    empty.max_value = -std::numeric_limits<float>::max();
    const std::string none = test::decode_svg_uri(report_colorbar_svg(empty, 1, "a < b & c"));
    EXPECT_EQ(test::count_of(none, "font-size=\"14\">0.0</text>"), 5u);
    // The title is escaped, since a bare "<" or "&" would break the SVG.
    EXPECT_NE(none.find(">a &lt; b &amp; c</text>"), std::string::npos);
    EXPECT_EQ(report_colorbar_svg(ReportRaster{}, 0, "x"), "");
}

TEST(ReportRaster, ContourLinesFromEveryLayerOverThePicture)
{
    test::TempDir dir;
    const auto path = dir / "contours.gpkg";
    {
        ensure_gdal_registered();
        // A vector dataset has no raster, so size and band count are 0.
        GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GPKG"), path.string().c_str(), 0, 0, 0, GDT_Unknown, nullptr);
        ASSERT_NE(ds, nullptr);
        const auto add = [&](const char* layer_name, OGRwkbGeometryType type, const char* wkt) {
            // The layer is reused if it exists, so both "lines" features land in one layer.
            OGRLayerH layer = GDALDatasetGetLayerByName(ds, layer_name);
            if (layer == nullptr)
                layer = GDALDatasetCreateLayer(ds, layer_name, nullptr, type, nullptr);
            OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(layer));
            OGRGeometryH geometry = nullptr;
            // OGR_G_CreateFromWkt moves the pointer it is given past the text it has read, so it
            // gets a variable of its own.
            char* text = const_cast<char*>(wkt);
            OGR_G_CreateFromWkt(&text, nullptr, &geometry);
            // The feature takes ownership of the geometry, so destroying the feature frees both
            // and the geometry must not be freed separately.
            OGR_F_SetGeometryDirectly(feature, geometry);
            OGR_L_CreateFeature(layer, feature);
            OGR_F_Destroy(feature);
        };
        add("lines", wkbLineString, "LINESTRING (0 -5, 10 -5)");
        add("lines", wkbLineString, "LINESTRING (3 3)");
        add("multi", wkbMultiLineString, "MULTILINESTRING ((5 0, 5 -10), (1 1, 2 2))");
        add("areas", wkbPolygon, "POLYGON ((0 0, 1 0, 1 1, 0 0))");
        // The file has to be closed before report_read_contour_lines opens it.
        GDALClose(ds);
    }
    const auto lines = report_read_contour_lines(path);
    // One line from "lines" and two parts from "multi". The one-point line and the polygon are
    // left out.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), 2u);
    EXPECT_EQ(lines[0][1].first, 10.0);
    EXPECT_TRUE(report_read_contour_lines(dir / "missing.gpkg").empty());

    // A 10 x 10 raster of 1 m cells with its origin at (0, 0): the line y = -5 runs along row 5.
    ReportRaster raster = uniform_raster(10, 10, 1.0);
    int w = 0, h = 0;
    const auto rgb = test::decode_report_png(report_raster_png_with_lines(raster, 0, {lines[0]}), w, h);
    ASSERT_EQ(w, 10);
    // Tests for the contour colour, 197 145 61, which the grey palette 0 cannot produce from a
    // cell.
    const auto is_line = [&](int x, int y) {
        const std::size_t k = (static_cast<std::size_t>(y) * 10 + x) * 3;
        return rgb[k] == 197 && rgb[k + 1] == 145 && rgb[k + 2] == 61;
    };
    for (int x = 0; x < 10; ++x) {
        EXPECT_TRUE(is_line(x, 5)) << x;
        EXPECT_TRUE(is_line(x, 6)) << x;   // two pixels wide
        EXPECT_FALSE(is_line(x, 4)) << x;
    }
    // No pixel width: no lines at all.
    raster.pixel_width = 0.0;
    const auto plain = test::decode_report_png(report_raster_png_with_lines(raster, 0, {lines[0]}), w, h);
    EXPECT_EQ(plain, test::decode_report_png(report_raster_png(raster, 0), w, h));
    // The contour figure embeds the picture with lines.
    raster.pixel_width = 1.0;
    EXPECT_NE(report_colorbar_svg(raster, 0, "Elevation (m)", &lines), report_colorbar_svg(raster, 0, "Elevation (m)"));
}

} // namespace
} // namespace tarvik
