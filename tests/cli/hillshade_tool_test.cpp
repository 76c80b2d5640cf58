// The hillshade tool, the DTM reader and the float GeoTIFF writer: option
// corrections and whole runs over small DTM rasters with a coordinate system.

#include <array>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_srs_api.h>

#include "cli/hillshade_tool.h"
#include "cli/tool_entry.h"
#include "cli_test_util.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

using test::capture_console;
using test::CommandLine;

// Unpacks a CommandLine for the parser. On refusal the result is false and error holds the whole
// message, which the tests compare word for word.
bool parse_hillshade(const CommandLine& line, HillshadeCliOptions& options, std::string& error) {
    return parse_hillshade_cli(line.argc(), line.argv(), options, error);
}

TEST(HillshadeCliParse, AnglesWrapAndValuesOutsideTheirRangesAreRefused) {
    HillshadeCliOptions options;
    std::string error;
    // The limits belong to the ranges: gamma 3, ambient 0.95 and z-factor 0.01 pass unchanged.
    // Azimuth is an angle, so -45 becomes -45 + 360 = 315. Altitude 90 is accepted but held just
    // below the zenith at 89.9. With --smooth given twice the last one counts, so "none" switches
    // off what "median" had switched on, and 2 switches --multidirectional on.
    ASSERT_TRUE(parse_hillshade(CommandLine{"--tool", "hillshade", "--input", "/d/dtm.tif", "--azimuth", "-45", "--altitude",
                                            "90", "--gamma", "3", "--ambient", "0.95", "--z-factor", "0.01", "--multidirectional",
                                            "2", "--smooth", "median", "--smooth", "none"},
                                options, error))
        << error;
    EXPECT_FLOAT_EQ(options.azimuth, 315.0f);
    EXPECT_FLOAT_EQ(options.elevation, 89.9f);
    EXPECT_FLOAT_EQ(options.gamma, 3.0f);
    EXPECT_FLOAT_EQ(options.ambient, 0.95f);
    EXPECT_FLOAT_EQ(options.z_factor, 0.01f);
    // These lines carry neither --tool nor --input, yet the message is about the value: a value is
    // judged while the options are read, before the required options are looked for. "nan" and
    // "inf" are refused although they can be read as floating-point numbers.
    const std::pair<CommandLine, std::string> refused[] = {
        {CommandLine{"--altitude", "95"}, "Invalid value for --altitude: \"95\" (expected a number from 0 to 90)"},
        {CommandLine{"--gamma", "10"}, "Invalid value for --gamma: \"10\" (expected a number from 0.25 to 3)"},
        {CommandLine{"--ambient", "1"}, "Invalid value for --ambient: \"1\" (expected a number from 0 to 0.95)"},
        {CommandLine{"--z-factor", "0"}, "Invalid value for --z-factor: \"0\" (expected a number from 0.01 to 100)"},
        {CommandLine{"--z-factor", "nan"},
         "Invalid value for --z-factor: \"nan\" (expected a number from 0.01 to 100)"},
        {CommandLine{"--azimuth", "inf"}, "Invalid value for --azimuth: \"inf\" (expected a number)"},
        {CommandLine{"--smooth-window", "0"},
         "Invalid value for --smooth-window: \"0\" (expected a whole number from 1 to 31)"},
    };
    for (const auto& [line, message] : refused) {
        // Fresh options for each line, so nothing parsed before can influence the result. The
        // error string is shared on purpose of the comparison below: a new message must replace
        // the old one, not be appended to it.
        HillshadeCliOptions each;
        EXPECT_FALSE(parse_hillshade(line, each, error)) << message;
        EXPECT_EQ(error, message);
    }
    EXPECT_TRUE(options.multidirectional);
    EXPECT_FALSE(options.smoothing.enabled);
    // No --output was given, so the name comes from the input: same folder, "_hillshade" added to
    // the stem, extension .tif.
    EXPECT_EQ(options.output, std::filesystem::path("/d/dtm_hillshade.tif"));

    // Two full turns, 720, come back as 0 and not as 360. A relative input path gives a relative
    // output path.
    HillshadeCliOptions wrap;
    ASSERT_TRUE(parse_hillshade(CommandLine{"--tool", "hillshade", "-i", "dtm.tif", "--azimuth", "720", "--smooth",
                                            "bilateral"},
                                wrap, error));
    EXPECT_FLOAT_EQ(wrap.azimuth, 0.0f);
    EXPECT_TRUE(wrap.smoothing.enabled);
    EXPECT_EQ(wrap.smoothing.method, 3);
    EXPECT_EQ(wrap.output, std::filesystem::path("dtm_hillshade.tif"));

    // Method names are case-sensitive, so "Median" is unknown while "median" passes above. The
    // last two lines have well-formed values and fail on what the command line as a whole lacks or
    // names.
    const std::pair<CommandLine, std::string> refusals[] = {
        {CommandLine{"--tool", "hillshade", "--input", "a.tif", "--smooth", "Median"},
         "Unknown smoothing method: Median"},
        {CommandLine{"--tool", "hillshade", "--input", "a.tif", "--multidirectional", "yes"},
         "Invalid value for --multidirectional: \"yes\" (expected a whole number)"},
        {CommandLine{"--tool", "hillshade"}, "--input is required."},
        {CommandLine{"--tool", "slope", "--input", "a.tif"}, "Use --tool hillshade."},
    };
    for (const auto& [line, message] : refusals) {
        HillshadeCliOptions each;
        EXPECT_FALSE(parse_hillshade(line, each, error));
        EXPECT_EQ(error, message);
    }
}

// A 6 x 5 ramp (rising 1 m per cell to the east) in UTM 33N with a no-data
// cell in the first line.
std::string write_ramp(const std::filesystem::path& path, const std::array<double, 6>& geo) {
    // Drivers must be registered before one can be looked up by name; without this GTiff is not
    // found.
    GDALAllRegister();
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    GDALDatasetH ds = GDALCreate(driver, path.c_str(), 6, 5, 1, GDT_Float32, nullptr);
    // The copy yields a pointer to non-const doubles, which the const reference geo cannot give.
    std::array<double, 6> g = geo;
    GDALSetGeoTransform(ds, g.data());
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, 32633);
    char* wkt = nullptr;
    OSRExportToWkt(srs, &wkt);
    // GDAL allocates the WKT text and the caller must release it with CPLFree. The string takes
    // its own copy first, because the text is returned after that release.
    const std::string projection = wkt;
    GDALSetProjection(ds, wkt);
    CPLFree(wkt);
    OSRDestroySpatialReference(srs);
    std::vector<float> values(30);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 6; ++c)
            values[r * 6 + c] = 100.0f + static_cast<float>(c);
    // Replaces the north-west corner. The other four lines still hold 100 in that column, so the
    // lowest valid height stays 100.
    values[0] = -9999.0f;
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    GDALSetRasterNoDataValue(band, -9999.0);
    EXPECT_EQ(GDALRasterIO(band, GF_Write, 0, 0, 6, 5, values.data(), 6, 5, GDT_Float32, 0, 0), CE_None);
    // Closing writes out what GDAL still buffers, so the file is complete before a test opens it.
    GDALClose(ds);
    return projection;
}

TEST(DtmGeoTiffReader, RowsRunFromTheSouthAndNoDataIsInvalid) {
    test::TempDir dir;
    // The top edge is at 6000010 and five lines of 2 m lie below it, so the south edge is 6000010
    // - 5 x 2 = 6000000. That is the origin_y expected below, since the grid counts its rows from
    // the south.
    const std::array<double, 6> geo = {500000.0, 2.0, 0.0, 6000010.0, 0.0, -2.0};
    write_ramp(dir / "dtm.tif", geo);
    DTMGrid grid;
    std::array<double, 6> read_geo{};
    std::string projection, error;
    ASSERT_TRUE(read_dtm_geotiff(dir / "dtm.tif", grid, read_geo, projection, error)) << error;
    EXPECT_EQ(read_geo, geo);
    EXPECT_NE(projection.find("UTM zone 33N"), std::string::npos);
    EXPECT_EQ(grid.cols, 6);
    EXPECT_EQ(grid.rows, 5);
    EXPECT_FLOAT_EQ(grid.cell_size, 2.0f);
    EXPECT_FLOAT_EQ(grid.origin_y, 6000000.0f);
    EXPECT_EQ(grid.valid[4 * 6 + 0], 0); // first raster line is the northern grid row
    EXPECT_EQ(grid.valid[0], 1);
    EXPECT_FLOAT_EQ(grid.values[4 * 6 + 5], 105.0f);
    // The no-data value -9999 must stay out of the minimum, or it would replace 100 here.
    EXPECT_FLOAT_EQ(grid.min_value, 100.0f);

    EXPECT_FALSE(read_dtm_geotiff(dir / "missing.tif", grid, read_geo, projection, error));
    EXPECT_EQ(error, "Could not open input DTM GeoTIFF.");
}

TEST(HillshadeCliRun, WritesAPlainRasterOnTheInputGrid) {
    test::TempDir dir;
    const std::array<double, 6> geo = {500000.0, 2.0, 0.0, 6000010.0, 0.0, -2.0};
    const std::string projection = write_ramp(dir / "dtm.tif", geo);
    const CommandLine line{"--tool", "hillshade", "--input", (dir / "dtm.tif").string(), "--azimuth", "-45"};
    const test::Captured run = capture_console([&] {
        bool handled = false;
        return run_cli_if_requested(line.argc(), line.argv(), handled);
    });
    ASSERT_EQ(run.code, 0) << run.err;
    // The pattern ends at the end of the error stream, so this summary is its last line, and it
    // shows the azimuth after wrapping: 315 for the -45 given.
    EXPECT_TRUE(std::regex_search(
        run.err, std::regex(R"(\nHillshade: 6 x 5, azimuth=315, elevation=45, z-factor=1, gamma=0.9, ambient=0.15\n$)")))
        << run.err;

    GDALDatasetH ds = GDALOpen((dir / "dtm_hillshade.tif").c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    std::array<double, 6> out_geo{};
    GDALGetGeoTransform(ds, out_geo.data());
    EXPECT_EQ(out_geo, geo);
    OGRSpatialReferenceH a = OSRNewSpatialReference(GDALGetProjectionRef(ds));
    OGRSpatialReferenceH b = OSRNewSpatialReference(projection.c_str());
    // Compares the two systems by meaning. The WKT text may be worded differently after a trip
    // through GeoTIFF keys.
    EXPECT_TRUE(OSRIsSame(a, b));
    OSRDestroySpatialReference(a);
    OSRDestroySpatialReference(b);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    EXPECT_STREQ(GDALGetDescription(band), "Tarvik hillshade");
    // GDAL reports a compression scheme in this metadata domain; a null item means the raster is
    // stored plain.
    EXPECT_EQ(GDALGetMetadataItem(ds, "COMPRESSION", "IMAGE_STRUCTURE"), nullptr);
    std::vector<float> values(30);
    ASSERT_EQ(GDALRasterIO(band, GF_Read, 0, 0, 6, 5, values.data(), 6, 5, GDT_Float32, 0, 0), CE_None);
    GDALClose(ds);
    // The no-data cell is back in the first raster line. The reader puts that line into the last
    // grid row, so the writer has to turn the rows round again. The loop below starts at 1 to
    // leave this cell out of the 0 to 255 range.
    EXPECT_EQ(values[0], -9999.0f);
    for (std::size_t i = 1; i < values.size(); ++i) {
        EXPECT_GE(values[i], 0.0f);
        EXPECT_LE(values[i], 255.0f);
    }
}

TEST(HillshadeWriter, RefusesAValueCountThatDoesNotFitTheGrid) {
    test::TempDir dir;
    DTMGrid grid;
    grid.cols = 2;
    grid.rows = 2;
    grid.values.assign(4, 1.0f);
    grid.valid.assign(4, 1);
    std::string error;
    // Three values for a 2 x 2 grid. The count is checked before the file is created, so a refusal
    // leaves no o.tif behind.
    EXPECT_FALSE(write_hillshade_geotiff(dir / "o.tif", grid, std::vector<float>(3), {0, 1, 0, 2, 0, -1}, "", error));
    EXPECT_EQ(error, "Output raster is empty.");
    EXPECT_FALSE(std::filesystem::exists(dir / "o.tif"));
}

} // namespace
} // namespace tarvik
