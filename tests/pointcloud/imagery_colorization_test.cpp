// Colouring points from imagery: loading the bands, sampling, conversion to
// 16-bit colour, the CRS handling and the streaming copy with its format change.

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include "pointcloud/imagery_colorization.h"
#include "pointcloud/las/las_format.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "pointcloud/las_tiles.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Resolves user-style CRS text such as EPSG:32617 and returns its WKT. It returns a value, so it
// can only use EXPECT here: a failed lookup marks the test failed but still runs on to the export.
std::string wkt_of(const char* crs) {
    OGRSpatialReference srs;
    EXPECT_EQ(srs.SetFromUserInput(crs), OGRERR_NONE);
    char* wkt = nullptr;
    // exportToWkt hands over a buffer from GDAL's allocator, so it is copied into a std::string
    // and released with CPLFree, not delete or free. The null check matters because a std::string
    // cannot be built from a null pointer.
    srs.exportToWkt(&wkt);
    std::string text = wkt != nullptr ? wkt : "";
    CPLFree(wkt);
    return text;
}

// A GeoTIFF whose band k holds values[k] (row by row from the top).
void write_raster(const fs::path& path, int width, int height, GDALDataType type, const std::array<double, 6>& gt,
                  const char* crs, const std::vector<std::vector<double>>& values, const double* nodata = nullptr) {
    // Drivers must be registered before one can be looked up by name. Repeating the call in one
    // process does no harm, so each helper or test that needs a driver can make it for itself.
    GDALAllRegister();
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    ASSERT_NE(driver, nullptr);
    // The band count comes from values.size(), so callers choose it by how many vectors they pass.
    // Each vector must hold width * height numbers, since the write below reads that many from it.
    GDALDatasetH ds = GDALCreate(driver, path.string().c_str(), width, height, static_cast<int>(values.size()), type,
                                 nullptr);
    ASSERT_NE(ds, nullptr);
    // The const std::array is copied into a plain array of six doubles for the C call: origin x,
    // pixel width, row rotation, origin y, column rotation, pixel height, the last negative for
    // rasters stored from the top down.
    double transform[6];
    std::copy(gt.begin(), gt.end(), transform);
    GDALSetGeoTransform(ds, transform);
    if (crs != nullptr)
        GDALSetProjection(ds, wkt_of(crs).c_str());
    for (std::size_t k = 0; k < values.size(); ++k) {
        // GDAL numbers bands from 1 while the vector counts from 0, hence the + 1.
        GDALRasterBandH band = GDALGetRasterBand(ds, static_cast<int>(k) + 1);
        if (nodata != nullptr)
            GDALSetRasterNoDataValue(band, *nodata);
        // GDALRasterIO takes a non-const buffer even for writing, so the const input is copied.
        // The buffer is declared as GDT_Float64 and GDAL converts it to the band's own type; the
        // two trailing zeros mean tightly packed values.
        std::vector<double> data = values[k];
        ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, width, height, data.data(), width, height, GDT_Float64, 0, 0),
                  CE_None);
    }
    // Closing flushes the pixels and the georeferencing to disk. The tests reopen the file by
    // path, so it has to be closed before they read it.
    GDALClose(ds);
}

// The cast avoids a narrowing size, and the parentheses pick the count-and-value constructor;
// braces would build a vector of two elements.
std::vector<double> filled(int n, double v) { return std::vector<double>(static_cast<std::size_t>(n), v); }

// Points on a 1 m grid at pixel centres x = 500000.5 + i (i < columns), y =
// 4000000.5 + j (j < rows), scale 0.01, each with RGB 7, 8, 9 where the format has it.
void write_points(const fs::path& path, std::uint8_t format, std::uint8_t minor, int columns, int rows,
                  std::uint16_t extra_bytes = 0, int epsg = 32617) {
    las::LasHeader header;
    header.version_minor = minor;
    header.point_data_format = format;
    // A record is the fixed size of its format plus the extra bytes. The same extra_bytes count
    // sizes each point's payload below, and the two must agree.
    header.point_data_record_length = static_cast<std::uint16_t>(las::point_format_size(format) + extra_bytes);
    // Stored integers become world coordinates as value * scale + offset: for i = 3, p.x = 350
    // gives 350 * 0.01 + 500000 = 500003.5, the centre of the fourth pixel.
    header.scale_x = header.scale_y = header.scale_z = 0.01;
    header.offset_x = 500000.0;
    header.offset_y = 4000000.0;
    las::LasWriter writer;
    ASSERT_TRUE(writer.set_header(header)) << writer.get_error();
    // An epsg of 0 writes a file with no CRS record at all.
    if (epsg != 0) {
        CrsInfo crs;
        ASSERT_TRUE(crs_info_from_text("EPSG:" + std::to_string(epsg), crs));
        std::vector<std::uint8_t> bytes;
        // GeoTIFF keys are 16-bit numbers stored low byte first in the record. 32617 is 0x7F69, so
        // it goes out as 0x69 and then 0x7F, whatever the byte order of the machine.
        for (std::uint16_t v : geo_key_directory_for(crs)) {
            bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
            bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        ASSERT_TRUE(writer.add_vlr(las::kProjectionUserId, las::kGeoKeyDirectoryRecordId, "", bytes));
    }
    // Header and CRS record are set before the file is opened, because in a LAS file both stand
    // ahead of the points.
    ASSERT_TRUE(writer.open_writer(path, false)) << writer.get_error();
    int n = 0;
    // Points go out row by row from the south, so n = j * columns + i. Tests rely on this order:
    // with 20 columns, n % 20 is the column again.
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < columns; ++i, ++n) {
            las::LasPoint p;
            p.x = 50 + 100 * i;
            p.y = 50 + 100 * j;
            // Height, intensity and GPS time all grow with n, so a copy that drops, repeats or
            // reorders points shows up in a comparison.
            p.z = 1000 + n;
            p.intensity = static_cast<std::uint16_t>(n);
            p.return_number = p.number_of_returns = 1;
            // Return counts and class are set in both the plain and the extended fields, so one
            // helper serves the old formats 0 to 5 and the newer 6 to 10.
            p.extended_return_number = p.extended_number_of_returns = 1;
            p.classification = p.extended_classification = 5;
            p.gps_time = 1000.25 + n;
            p.rgb = {7, 8, 9, 11};
            // The payload repeats the low byte of n. It differs between neighbouring points, so
            // extra bytes read from a wrong offset or a wrong record do not match.
            p.extra_bytes.assign(extra_bytes, static_cast<std::uint8_t>(n & 0xFF));
            writer.set_point(p);
            ASSERT_TRUE(writer.write_point()) << writer.get_error();
        }
    ASSERT_TRUE(writer.close_writer()) << writer.get_error();
}

// Reads until the header's point count is reached or a read fails. A failed read only shortens the
// result, so callers check the size before comparing points.
std::vector<las::LasPoint> read_points(const fs::path& path, las::LasHeader* header = nullptr) {
    las::LasReader reader;
    EXPECT_TRUE(reader.open_reader(path)) << reader.get_error();
    if (header != nullptr)
        *header = reader.header();
    std::vector<las::LasPoint> points;
    while (reader.current_index() < reader.point_count() && reader.read_point())
        points.push_back(reader.point());
    return points;
}

// A 3-band Byte raster of 1 m pixels over the west half of the point grid
// (columns 0..half-1), constant 10, 100, 200.
ColorizeOptions west_half_imagery(const TempDir& dir, int half, int rows) {
    const fs::path tif = dir / "ortho.tif";
    // The origin is the top left corner, so y starts at 4000000 + rows and falls by 1 per pixel.
    // With half = 10 and rows = 10 the raster spans x 500000 to 500010 and y 4000000 to 4000010,
    // and the points fall on pixel centres.
    write_raster(tif, half, rows, GDT_Byte, {500000.0, 1.0, 0.0, 4000000.0 + rows, 0.0, -1.0}, "EPSG:32617",
                 {filled(half * rows, 10), filled(half * rows, 100), filled(half * rows, 200)});
    ColorizeOptions options;
    std::string error;
    EXPECT_TRUE(read_imagery_bands(tif, 1, 2, 3, options, error)) << error;
    return options;
}

// Sets only the point CRS; the remaining settings keep their defaults unless a test changes them.
ColorizeSettings settings_for(const char* point_crs) {
    ColorizeSettings settings;
    settings.point_crs = point_crs;
    return settings;
}

TEST(ImageryColorization, ReadsBandsWithTypeNoDataAndStretchRange) {
    TempDir dir;
    const fs::path tif = dir / "float.tif";
    const double nodata = -9999.0;
    // Twelve values for the 4 x 3 pixels, evenly spaced from 10 to 20: the last is 10 + 11 * (10 /
    // 11) = 20. That makes the expected minimum and maximum known exactly.
    std::vector<double> ramp;
    for (int k = 0; k < 12; ++k)
        ramp.push_back(10.0 + k * (10.0 / 11.0));
    write_raster(tif, 4, 3, GDT_Float32, {100.0, 2.0, 0.0, 50.0, 0.0, -2.0}, "EPSG:32617", {ramp, ramp, ramp},
                 &nodata);
    ColorizeOptions options;
    std::string error;
    // Bands are asked for as 3, 1, 2, so the loader must accept an order other than the file's.
    // The three bands hold the same ramp, so the checks below fit each of them.
    ASSERT_TRUE(read_imagery_bands(tif, 3, 1, 2, options, error)) << error;
    EXPECT_EQ(options.width, 4);
    EXPECT_EQ(options.height, 3);
    EXPECT_EQ(options.geotransform, (std::array<double, 6>{100.0, 2.0, 0.0, 50.0, 0.0, -2.0}));
    EXPECT_NE(options.projection.find("32617"), std::string::npos);
    for (const ColorizeBand& band : options.bands) {
        EXPECT_EQ(band.data_type, GDT_Float32);
        EXPECT_TRUE(band.has_nodata);
        EXPECT_EQ(band.nodata, -9999.0);
        ASSERT_EQ(band.values.size(), 12u);
        EXPECT_FLOAT_EQ(band.values[11], 20.0f);
        EXPECT_NEAR(band.minimum, 10.0, 1e-5);
        EXPECT_NEAR(band.maximum, 20.0, 1e-5);
    }
    // GDAL can save computed statistics in an .aux.xml file beside the raster. Finding the stretch
    // range must not leave one behind.
    EXPECT_FALSE(fs::exists(dir / "float.tif.aux.xml")) << "reading leaves the raster's folder as it was";
}

TEST(ImageryColorization, RefusesMissingBandsFilesAndRastersWithoutGeotransform) {
    TempDir dir;
    const fs::path tif = dir / "rgb.tif";
    write_raster(tif, 2, 2, GDT_Byte, {0, 1, 0, 2, 0, -1}, "EPSG:32617", {filled(4, 1), filled(4, 2), filled(4, 3)});
    struct Case {
        fs::path path;
        std::array<int, 3> bands;
        const char* message;
    };
    const fs::path plain = dir / "plain.tif";
    {
        GDALAllRegister();
        // Created with a size and three bands but no geotransform, so opening succeeds and the
        // georeferencing check is what refuses it.
        GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), plain.string().c_str(), 2, 2, 3, GDT_Byte, nullptr);
        ASSERT_NE(ds, nullptr);
        GDALClose(ds);
    }
    // Band numbers start at 1, so in a three-band file 0 and 4 are the nearest invalid values on
    // either side.
    const Case cases[] = {
        {tif, {0, 2, 3}, "A selected imagery band does not exist."},
        {tif, {1, 2, 4}, "A selected imagery band does not exist."},
        {dir / "absent.tif", {1, 2, 3}, "Could not open the imagery raster."},
        {plain, {1, 2, 3}, "The imagery raster has invalid dimensions or no geotransform."},
    };
    for (const Case& c : cases) {
        ColorizeOptions options;
        // A leftover width is planted so that the check below proves a failed read clears the
        // record instead of keeping old contents.
        options.width = 9;
        std::string error;
        EXPECT_FALSE(read_imagery_bands(c.path, c.bands[0], c.bands[1], c.bands[2], options, error)) << c.path;
        EXPECT_EQ(error, c.message) << c.path;
        EXPECT_EQ(options.width, 0) << "the record is reset";
    }
}

// Mode 0 follows the data type: bytes are multiplied by 257 (255 becomes 65535), 16-bit values
// pass unchanged and floats are stretched. Mode 1 stretches between minimum and maximum: (15 - 10)
// / (20 - 10) * 65535 = 32767.5, rounded to 32768. Mode 2 takes the value as it is, rounded and
// held within 0 to 65535.
TEST(ImageryColorization, ConvertsBandValuesByScalingMode) {
    ColorizeBand byte_band;
    byte_band.data_type = GDT_Byte;
    ColorizeBand uint16_band;
    uint16_band.data_type = GDT_UInt16;
    ColorizeBand float_band;
    float_band.data_type = GDT_Float32;
    float_band.minimum = 10.0;
    float_band.maximum = 20.0;
    // Equal minimum and maximum would make the stretch divide by zero; the expected colour is 0.
    ColorizeBand flat = float_band;
    flat.maximum = flat.minimum;
    struct Case {
        const ColorizeBand* band;
        int scaling;
        double value;
        std::uint16_t expected;
    };
    const Case cases[] = {
        {&byte_band, 0, 255.0, 65535}, {&byte_band, 0, 1.0, 257},        {&uint16_band, 0, 1234.0, 1234},
        {&float_band, 0, 15.0, 32768}, {&float_band, 1, 15.0, 32768},    {&float_band, 1, 10.0, 0},
        {&float_band, 1, 25.0, 65535}, {&flat, 1, 15.0, 0},              {&float_band, 2, -3.0, 0},
        {&float_band, 2, 70000.0, 65535}, {&byte_band, 2, 200.4, 200},   {&byte_band, 2, 200.5, 201},
    };
    for (const Case& c : cases)
        EXPECT_EQ(imagery_value_to_color(c.value, *c.band, c.scaling), c.expected)
            << "scaling " << c.scaling << " value " << c.value;
}

TEST(ImageryColorization, SamplesNearestAndBilinearInsideTheRasterOnly) {
    ColorizeOptions options;
    options.width = 3;
    options.height = 2;
    ColorizeBand band;
    // Row 0 is 0, 10, 20 and row 1 is 100, 110, 120. Nearest drops the fraction: (1.9, 1.2) reads
    // column 1, row 1, which is 110. Bilinear at (0.5, 0.5) averages 0, 10, 100 and 110 to 55.
    // Past the last column or row the edge value is repeated, so (2.5, 0) gives 20.
    band.values = {0, 10, 20, 100, 110, 120};
    options.bands = {band, band, band};
    struct Case {
        double column, row;
        bool bilinear;
        bool covered;
        double value;
    };
    // Coverage is half open: column 0 is inside, 3.0 on a width of 3 is outside, and so is -0.001.
    // NaN must come out as uncovered too, before it can be turned into an index.
    const Case cases[] = {
        {0.0, 0.0, false, true, 0},     {1.9, 1.2, false, true, 110},  {0.5, 0.5, true, true, 55},
        {2.5, 0.0, true, true, 20},     {2.999, 1.5, true, true, 120}, {3.0, 0.0, false, false, 0},
        {0.0, 2.0, true, false, 0},     {-0.001, 0.0, true, false, 0}, {std::nan(""), 0.0, false, false, 0},
    };
    for (const Case& c : cases) {
        double value = -1.0;
        EXPECT_EQ(sample_imagery_band(options, options.bands[0], c.column, c.row, c.bilinear, value), c.covered)
            << c.column << "," << c.row;
        if (c.covered)
            EXPECT_NEAR(value, c.value, 1e-9) << c.column << "," << c.row;
    }
}

TEST(ImageryColorization, NoDataRejectsValuesWithinItsTolerance) {
    ColorizeOptions options;
    options.width = 2;
    options.height = 1;
    ColorizeBand band;
    band.has_nodata = true;
    band.nodata = -9999.0;
    // Floats near 9999 step by about 0.00098, so the first value is held one step from the no-data
    // value and is still rejected. The second lies about 0.01 away and counts as real data.
    band.values = {-9999.0005f, -9998.99f};
    options.bands = {band, band, band};
    double value = 0.0;
    EXPECT_FALSE(sample_imagery_band(options, band, 0.2, 0.5, false, value));
    EXPECT_TRUE(sample_imagery_band(options, band, 1.2, 0.5, false, value));
    // Bilinear needs all four corner values usable.
    EXPECT_FALSE(sample_imagery_band(options, band, 0.5, 0.5, true, value));
    // NaN is unusable whether or not it matches the declared no-data value. Only the local band
    // changes here, so the sampler has to read the band it is handed and not the copies in
    // options.bands.
    band.values = {std::nanf(""), 3.0f};
    EXPECT_FALSE(sample_imagery_band(options, band, 0.2, 0.5, false, value));
}

TEST(ImageryColorization, ColoursPointsInMemoryAcrossCoordinateSystems) {
    TempDir dir;
    const ColorizeOptions options = west_half_imagery(dir, 10, 10);
    // Two points inside (one given in geographic coordinates) and one outside.
    OGRSpatialReference utm, geo;
    utm.SetFromUserInput("EPSG:32617");
    geo.SetFromUserInput("EPSG:4326");
    // EPSG:4326 officially puts latitude first. The traditional order makes x longitude and y
    // latitude, which is how the coordinates are passed on below.
    geo.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    utm.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    OGRCoordinateTransformation* to_geo = OGRCreateCoordinateTransformation(&utm, &geo);
    ASSERT_NE(to_geo, nullptr);
    // Transform overwrites its arguments, so these start as UTM metres and end as degrees. Easting
    // 500004.5 lies inside the raster, which ends at 500010; 500020.5 lies outside it.
    double lon = 500004.5, lat = 4000004.5;
    ASSERT_TRUE(to_geo->Transform(1, &lon, &lat));
    double far_lon = 500020.5, far_lat = 4000004.5;
    ASSERT_TRUE(to_geo->Transform(1, &far_lon, &far_lat));
    OGRCoordinateTransformation::DestroyCT(to_geo);

    std::vector<std::array<std::uint16_t, 3>> colors;
    ColorizeStats stats;
    std::string error;
    // Three x values meet two y values on purpose. The imagery is in UTM, so the degrees have to
    // be converted back before sampling.
    ASSERT_TRUE(options.colorize_points_from_imagery(settings_for("EPSG:4326"), {lon, far_lon, lon},
                                                     {lat, far_lat}, colors, stats, error))
        << error;
    ASSERT_EQ(colors.size(), 2u) << "the shorter coordinate array decides the count";
    // The bytes 10, 100 and 200 times 257 give 2570, 25700 and 51400. An uncovered point stays
    // black.
    EXPECT_EQ(colors[0], (std::array<std::uint16_t, 3>{2570, 25700, 51400}));
    EXPECT_EQ(colors[1], (std::array<std::uint16_t, 3>{0, 0, 0}));
    EXPECT_EQ(stats.total, 2u);
    EXPECT_EQ(stats.colored, 1u);
    EXPECT_EQ(stats.uncovered, 1u);

    EXPECT_FALSE(options.colorize_points_from_imagery(settings_for(""), {1.0}, {1.0}, colors, stats, error));
    EXPECT_EQ(error, "Both the point cloud and the imagery coordinate reference systems are required. Set the "
                     "missing CRS and try again.");
    EXPECT_FALSE(options.colorize_points_from_imagery(settings_for("no such crs"), {1.0}, {1.0}, colors, stats,
                                                      error));
    EXPECT_EQ(error, "The point cloud and imagery coordinate reference systems could not be related.");
    // The CRS is valid here, but (0, 0) is far from the raster. A run that colours no point counts
    // as a failure, not as an empty success.
    EXPECT_FALSE(options.colorize_points_from_imagery(settings_for("EPSG:32617"), {0.0}, {0.0}, colors, stats, error));
    EXPECT_EQ(error, "No loaded point falls inside the imagery footprint. Check that the imagery covers the point "
                     "cloud and that both CRS values are right.");
    ColorizeOptions broken = options;
    // One value fewer than width * height. The point lists are empty, so the error has to come
    // from checking the imagery and not from missing coverage.
    broken.bands[1].values.pop_back();
    EXPECT_FALSE(broken.colorize_points_from_imagery(settings_for("EPSG:32617"), {}, {}, colors, stats, error));
    EXPECT_EQ(error, "The imagery source is invalid.");
    broken = options;
    // A geotransform of zeros has determinant 0, so there is no way back from world coordinates to
    // pixels.
    broken.geotransform = {0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(broken.colorize_points_from_imagery(settings_for("EPSG:32617"), {}, {}, colors, stats, error));
    EXPECT_EQ(error, "The imagery geotransform cannot be inverted.");
}

TEST(ImageryColorization, StreamsACopyWithRgbAndKeepsOtherAttributes) {
    TempDir dir;
    const fs::path input = dir / "pts.las";
    // Format 3 already has RGB, so the record layout stays as it is and the 7, 8, 9 written by the
    // helper can be kept or blackened.
    write_points(input, 3, 2, 20, 10, 4);
    const ColorizeOptions options = west_half_imagery(dir, 10, 10);
    for (const bool keep : {true, false}) {
        // The CRS is given as a code followed by a name in brackets; the streaming copy must
        // accept that form as well as a bare code.
        ColorizeSettings settings = settings_for("EPSG:32617 (WGS 84 / UTM zone 17N)");
        settings.keep_existing = keep;
        // The .laz ending is what asks for compression, and the probe below confirms it from the
        // written file.
        const fs::path output = dir / (keep ? "keep.laz" : "black.laz");
        ColorizeStats stats;
        std::string error;
        ASSERT_TRUE(colorize_las_from_imagery(input, output, options, settings, stats, error)) << error;
        EXPECT_EQ(stats.total, 200u);
        EXPECT_EQ(stats.colored, 100u);
        EXPECT_EQ(stats.uncovered, 100u);
        bool compressed = false;
        las::LasReader probe;
        ASSERT_TRUE(probe.open_reader(output, &compressed));
        EXPECT_TRUE(compressed);
        const std::vector<las::LasPoint> source = read_points(input);
        las::LasHeader header;
        const std::vector<las::LasPoint> copy = read_points(output, &header);
        EXPECT_EQ(header.point_data_format, 3);
        EXPECT_EQ(header.point_count(), 200u);
        ASSERT_EQ(copy.size(), source.size());
        for (std::size_t k = 0; k < copy.size(); ++k) {
            // The raster covers columns 0 to 9 of 20, so k % 20 < 10 picks the coloured half. This
            // holds only while the copy keeps the point order.
            const bool west = k % 20 < 10;
            const std::array<std::uint16_t, 3> expected =
                west ? std::array<std::uint16_t, 3>{2570, 25700, 51400}
                     : (keep ? std::array<std::uint16_t, 3>{7, 8, 9} : std::array<std::uint16_t, 3>{0, 0, 0});
            EXPECT_EQ((std::array<std::uint16_t, 3>{copy[k].rgb[0], copy[k].rgb[1], copy[k].rgb[2]}), expected) << k;
            las::LasPoint a = copy[k];
            las::LasPoint b = source[k];
            a.rgb = b.rgb = {};
            // Attributes are compared by name, so a field left out of this list is not covered by
            // the test.
            EXPECT_TRUE(a.x == b.x && a.y == b.y && a.z == b.z && a.intensity == b.intensity &&
                        a.gps_time == b.gps_time && a.classification == b.classification &&
                        a.extra_bytes == b.extra_bytes)
                << k;
        }
    }
}

TEST(ImageryColorization, FormatsWithoutRgbBecomeTheirRgbSibling) {
    struct Case {
        std::uint8_t format, minor;
        std::uint8_t out_format, out_minor;
        int growth;
    };
    // Format 10 carries near infrared beside RGB, so 9 grows by 8 bytes.
    const Case cases[] = {{0, 0, 2, 2, 6}, {1, 1, 3, 2, 6}, {3, 2, 3, 2, 0}, {4, 3, 5, 3, 6},
                          {6, 4, 7, 4, 6}, {8, 4, 8, 4, 0}, {9, 4, 10, 4, 8}};
    TempDir dir;
    // A raster of 2 x 1 pixels under four points: point 0 is coloured, point 3 is not.
    const ColorizeOptions options = west_half_imagery(dir, 2, 1);
    for (const Case& c : cases) {
        const fs::path input = dir / ("f" + std::to_string(c.format) + ".las");
        const fs::path output = dir / ("f" + std::to_string(c.format) + "_rgb.las");
        // Three extra bytes follow the standard fields, so they must move back by the growth when
        // colour is inserted before them.
        write_points(input, c.format, c.minor, 4, 1, 3);
        ColorizeStats stats;
        std::string error;
        ASSERT_TRUE(colorize_las_from_imagery(input, output, options, settings_for("EPSG:32617"), stats, error))
            << error << " (format " << int(c.format) << ")";
        las::LasHeader in_header, out_header;
        const std::vector<las::LasPoint> source = read_points(input, &in_header);
        const std::vector<las::LasPoint> copy = read_points(output, &out_header);
        EXPECT_EQ(out_header.point_data_format, c.out_format);
        EXPECT_EQ(out_header.version_minor, c.out_minor);
        // Both lengths include the three extra bytes, so their difference is the growth of the
        // standard fields alone.
        EXPECT_EQ(out_header.point_data_record_length, in_header.point_data_record_length + c.growth);
        ASSERT_EQ(copy.size(), 4u);
        EXPECT_EQ(copy[0].rgb[0], 2570);
        EXPECT_EQ(copy[3].extra_bytes, source[3].extra_bytes);
        EXPECT_EQ(copy[3].gps_time, source[3].gps_time);
        EXPECT_EQ(copy[3].z, source[3].z);
    }
}

TEST(ImageryColorization, StreamingFailuresNameTheirCause) {
    TempDir dir;
    const fs::path input = dir / "pts.las";
    // The file carries an EPSG:32617 record, yet the empty point_crs case below must still fail:
    // the streaming copy goes by the settings, not by the file's own record.
    write_points(input, 1, 2, 20, 10);
    const ColorizeOptions options = west_half_imagery(dir, 10, 10);
    ColorizeOptions no_projection = options;
    no_projection.projection.clear();
    struct Case {
        const ColorizeOptions* imagery;
        const char* point_crs;
        fs::path input;
        std::string message;
    };
    // In the last case the CRS is valid but one UTM zone off. The same eastings then lie about six
    // degrees further east, so no point meets the raster.
    const Case cases[] = {
        {&options, "", input,
         "Both the LAS/LAZ and imagery coordinate reference systems are required. One of them has no CRS record: "
         "choose or type it (for example EPSG:32617) in the Point-cloud CRS / Imagery CRS boxes, or pass "
         "--point-crs / --raster-crs on the command line."},
        {&no_projection, "EPSG:32617", input,
         "Both the LAS/LAZ and imagery coordinate reference systems are required. One of them has no CRS record: "
         "choose or type it (for example EPSG:32617) in the Point-cloud CRS / Imagery CRS boxes, or pass "
         "--point-crs / --raster-crs on the command line."},
        {&options, "EPSG:not-a-code", input, "The point-cloud or imagery CRS is not recognized."},
        {&options, "EPSG:32617", dir / "absent.las",
         "Could not open the LAS/LAZ input and output streams. Could not open " + (dir / "absent.las").string() +
             ": No such file or directory"},
        {&options, "EPSG:32618", input,
         "No LAS/LAZ points overlapped valid imagery pixels. Verify both coordinate reference systems and extents."},
    };
    for (const Case& c : cases) {
        ColorizeStats stats;
        std::string error;
        EXPECT_FALSE(colorize_las_from_imagery(c.input, dir / "out.las", *c.imagery, settings_for(c.point_crs), stats,
                                               error));
        EXPECT_EQ(error, c.message) << c.point_crs;
    }
    // The copy is renamed over its target when finished: never over the source.
    ColorizeStats stats;
    std::string error;
    // Size and first colour together show the source was left alone. Format 1 has no RGB and reads
    // as 0, while point 0 lies under the imagery and would read 2570 after a conversion.
    const std::uintmax_t size = fs::file_size(input);
    EXPECT_FALSE(colorize_las_from_imagery(input, input, options, settings_for("EPSG:32617"), stats, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(fs::file_size(input), size);
    EXPECT_EQ(read_points(input)[0].rgb[0], 0);
}

TEST(ImageryColorization, ProgressReportsEveryBlockAndCanCancel) {
    TempDir dir;
    const fs::path input = dir / "pts.las";
    write_points(input, 1, 1, 20, 10);
    const ColorizeOptions options = west_half_imagery(dir, 10, 10);
    std::vector<std::pair<double, std::string>> calls;
    ColorizeStats stats;
    std::string error;
    // The callback gets a fraction and a message, and returning true lets the work go on. For 200
    // points just two calls are expected, one at the start and one after the copy is written.
    ASSERT_TRUE(colorize_las_from_imagery(input, dir / "a.las", options, settings_for("EPSG:32617"), stats, error,
                                          [&](double f, const std::string& m) {
                                              calls.emplace_back(f, m);
                                              return true;
                                          }));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::pair<double, std::string>{0.0, "Colorizing point cloud"}));
    EXPECT_EQ(calls[1], (std::pair<double, std::string>{1.0, "Colorized point cloud written"}));

    const fs::path cancelled = dir / "cancelled.las";
    // Refusing on the first call stops the run at fraction 0. The outcome is reported as a failure
    // with its own text, so callers can tell it from a real error.
    EXPECT_FALSE(colorize_las_from_imagery(input, cancelled, options, settings_for("EPSG:32617"), stats, error,
                                           [](double, const std::string&) { return false; }));
    EXPECT_EQ(error, "Cancelled");
    // A cancelled copy holding only the points done so far would pass for a
    // whole file: nothing is left under the output name, nor a temporary.
    EXPECT_FALSE(fs::exists(cancelled));
    // Scans the whole folder, so a .part file left by the successful run above would fail the test
    // as well.
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
}

} // namespace
} // namespace tarvik
