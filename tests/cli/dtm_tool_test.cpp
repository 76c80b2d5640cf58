// The DTM tool: option parsing, the class list and whole runs over a flat
// ground whose height is known.

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <gdal.h>
#include <ogr_srs_api.h>
#include <gtest/gtest.h>

#include "cli/dtm_tool.h"
#include "cli/tool_entry.h"
#include "cli_test_util.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

using test::capture_console;
using test::CommandLine;
using test::run_cli_tool;

// Checks the terrain tool at three depths: option parsing alone, whole runs in process over small
// LAS files the tests write, and the raster writer called directly. Tests of full command lines
// pass through one wrapper that turns a line into argc and argv and hands back options or an error
// text. The run tests build their input with write_flat_ground, capture the exit code and error
// output, and read the finished raster back with GDAL. Options and temporary folders are made
// inside the tests that need them, so no test relies on another having run first.
bool parse_dtm(const CommandLine& line, DtmCliOptions& options, std::string& error) {
    return parse_dtm_cli(line.argc(), line.argv(), options, error);
}

// Only the input is given, so every other value comes from the parser. The output path is derived:
// the input's folder, its stem and "_DTM.tif", so /data/Tile_07.laz becomes /data/Tile_07_DTM.tif.
TEST(DtmCliParse, DefaultsAreTinAtOneMetreOnGroundAndWater) {
    DtmCliOptions options;
    std::string error;
    ASSERT_TRUE(parse_dtm(CommandLine{"--tool", "dtm", "--input", "/data/Tile_07.laz"}, options, error)) << error;
    // Code 4 is pinned here as the default; the word table in the next test covers the other codes
    // from 0 to 11.
    EXPECT_EQ(options.params.method, 4);
    EXPECT_FLOAT_EQ(options.params.resolution, 1.0f);
    EXPECT_EQ(options.classes, (std::vector<std::int32_t>{2, 9}));
    EXPECT_TRUE(options.params.tin_extrapolate);
    EXPECT_EQ(options.output, std::filesystem::path("/data/Tile_07_DTM.tif"));
}

// Each option gets a value unlike its default, so an option that is accepted but dropped shows up
// in the checks below.
TEST(DtmCliParse, OptionsReachTheirFieldsAndMethodWordsMap) {
    DtmCliOptions options;
    std::string error;
    const CommandLine line{"--tool", "dtm", "-i", "a.laz", "-o", "b.tif", "--idw-k", "5", "--idw-p", "3",
                           "--idw-radius", "12", "--max-triangle-edge", "7", "--tin-extrapolate", "0",
                           "--search-radius", "9", "--polynomial-order", "2", "--mls-sigma", "1.5",
                           "--resolution", "0.25", "--use-class", "2,x,9,11", "--threads", "3"};
    ASSERT_TRUE(parse_dtm(line, options, error)) << error;
    const DTMParams& p = options.params;
    EXPECT_EQ(options.output, std::filesystem::path("b.tif"));
    EXPECT_EQ(p.idw_k, 5);
    // One --idw-k value feeds two fields, the plain IDW count and the hybrid method's count; both
    // must change together.
    EXPECT_EQ(p.hybrid_idw_k, 5);
    EXPECT_FLOAT_EQ(p.hybrid_idw_power, 3.0f);
    EXPECT_FLOAT_EQ(p.hybrid_idw_rmax, 12.0f);
    EXPECT_FLOAT_EQ(p.hybrid_tin_max_edge, 7.0f);
    EXPECT_FALSE(p.tin_extrapolate);
    // The generic --search-radius and --polynomial-order land in the MLS fields, so renaming those
    // fields or options affects this mapping.
    EXPECT_FLOAT_EQ(p.mls_rmax, 9.0f);
    EXPECT_EQ(p.mls_order, 2);
    EXPECT_FLOAT_EQ(p.resolution, 0.25f);
    EXPECT_EQ(p.threads, 3);
    // The piece "x" in "2,x,9,11" is dropped without failing the parse, and the order of the rest
    // is kept.
    EXPECT_EQ(options.classes, (std::vector<std::int32_t>{2, 9, 11}));

    // Words may be joined by hyphens or underscores, as nearest_neighbor beside cell-mean shows,
    // and two words may share a code: tps and thin-plate-spline both give 10.
    const std::pair<const char*, int> words[] = {
        {"cell-mean", 0}, {"minimum", 1}, {"knn-idw", 2}, {"nearest_neighbor", 3}, {"adaptive-idw", 5},
        {"natural-neighbor", 6}, {"kriging", 7}, {"mls", 8}, {"rbf", 9}, {"thin-plate-spline", 10},
        {"tps", 10}, {"hybrid-tin-idw", 11}};
    for (const auto& [word, code] : words) {
        // Fresh options for every word, so a code left by the previous word cannot make a failed
        // mapping pass.
        DtmCliOptions each;
        ASSERT_TRUE(parse_dtm(CommandLine{"--tool", "dtm", "--input", "a.las", "--method", word}, each, error)) << word;
        EXPECT_EQ(each.params.method, code) << word;
    }
}

TEST(DtmCliParse, RefusalsNameTheProblem) {
    struct Case {
        CommandLine line;
        std::string error;
    };
    // The cases also fix details of the checks. Method words have hyphens turned into underscores
    // but keep their case, which is why Thin-Plate-Spline is unknown and is reported with
    // underscores. "./a.las" counts as the same file as "a.las", although the texts differ. Help
    // comes back as a failed parse with the error "help", even with no input given, so a caller
    // must tell it apart from a real error.
    const Case cases[] = {
        {CommandLine{"--tool", "dtm", "--input", "a.las", "--method", "Thin-Plate-Spline"},
         "Unknown DTM method: Thin_Plate_Spline"},
        {CommandLine{"--tool", "dtm", "--input", "a.las", "--resolution", "0"},
         "Invalid value for --resolution: \"0\" (expected a number >= 0.02)"},
        {CommandLine{"--tool", "dtm", "--input", "a.las", "--resolution", "-1"},
         "Invalid value for --resolution: \"-1\" (expected a number >= 0.02)"},
        {CommandLine{"--tool", "dtm", "--input", "a.las", "--resolution", "x"},
         "Invalid value for --resolution: \"x\" (expected a number >= 0.02)"},
        // Finer than the engine makes: refused, not silently coarsened.
        {CommandLine{"--tool", "dtm", "--input", "a.las", "--resolution", "1e-9"},
         "Invalid value for --resolution: \"1e-9\" (expected a number >= 0.02)"},
        {CommandLine{"--tool", "dtm", "--input", "a.las", "--resolution", "0.001"},
         "Invalid value for --resolution: \"0.001\" (expected a number >= 0.02)"},
        // Beyond single precision: the message says so.
        {CommandLine{"--tool", "dtm", "--input", "a.las", "--resolution", "1e308"},
         "Invalid value for --resolution: \"1e308\" (expected a number >= 0.02 of at most 3.4028235e+38 in "
         "magnitude)"},
        {CommandLine{"--tool", "dtm", "--input", "a.las", "--idw-k", "0"},
         "Invalid value for --idw-k: \"0\" (expected a whole number >= 1)"},
        {CommandLine{"--tool", "dtm", "--input", "a.las", "--mls-order", "3"},
         "Invalid value for --mls-order: \"3\" (expected a whole number from 1 to 2)"},
        {CommandLine{"--tool", "dtm", "--input", "a.las", "--restrict-suport", "0"},
         "Unknown option --restrict-suport (did you mean --restrict-support?)"},
        {CommandLine{"--tool", "dtm", "--input", "a.las", "--idw-k"}, "Missing value after --idw-k"},
        {CommandLine{"--tool", "dtm"}, "--input is required."},
        {CommandLine{"--tool", "ground", "--input", "a.las"}, "Use --tool dtm."},
        {CommandLine{"--tool", "dtm", "--input", "a.las", "--output", "./a.las"}, "Output must differ from input."},
        {CommandLine{"--tool", "dtm", "-h"}, "help"},
    };
    for (const Case& c : cases) {
        DtmCliOptions options;
        std::string error;
        // The expected message doubles as the label that tells which case failed.
        EXPECT_FALSE(parse_dtm(c.line, options, error)) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

// A piece counts when it starts with a number, so "7abc" gives 7, and values are not held to one
// byte, so 300 stays 300. When no piece yields a number, as in "a,b", the result is the default
// pair 2 and 9.
TEST(DtmCliClassList, PiecesWithoutANumberAreSkipped) {
    const std::pair<const char*, std::vector<std::int32_t>> cases[] = {
        {"2,9", {2, 9}}, {"2, 9", {2, 9}}, {"2,x,9", {2, 9}}, {"2,,9", {2, 9}},
        {"6", {6}},      {"a,b", {2, 9}},  {"", {2, 9}},      {"300", {300}}, {"7abc", {7}}};
    for (const auto& [text, classes] : cases)
        EXPECT_EQ(parse_cli_class_list(text), classes) << text;
}

// A flat ground at 250 m (class 2) over 20 x 10 m, a few class-5 points above it.
void write_flat_ground(const std::filesystem::path& path, int ground_points_wanted = -1,
                       const std::string& wkt = {}) {
    las::LasHeader header;
    header.version_minor = 2;
    // Point format 1 has records of 28 bytes in LAS, so this line and the next must change
    // together.
    header.point_data_format = 1;
    header.point_data_record_length = 28;
    // Stored coordinates are whole hundredths of a metre added to the offsets: a raw x of 2000
    // means 2000 * 0.01 + 500000 = 500020 m, and a raw z of 25000 means 250 m.
    header.scale_x = header.scale_y = header.scale_z = 0.01;
    header.offset_x = 500000.0;
    header.offset_y = 6000000.0;
    std::vector<las::LasPoint> points;
    int ground = 0;
    // Both loops include their upper end, giving 11 rows of 21 points one metre apart, 231 in all.
    // The support count expected in the flat-ground run comes from here.
    for (int y = 0; y <= 10; ++y) {
        for (int x = 0; x <= 20; ++x) {
            las::LasPoint p;
            p.x = x * 100;
            p.y = y * 100;
            p.z = 25000;
            p.return_number = p.number_of_returns = 1;
            // A negative count makes every grid point ground. Otherwise the first points in row
            // order get class 2 and the rest class 1, so a count of 3 picks x = 0, 1 and 2 on the
            // row y = 0, a straight line.
            const bool as_ground = ground_points_wanted < 0 || ground < ground_points_wanted;
            p.classification = as_ground ? 2 : 1;
            ground += as_ground ? 1 : 0;
            points.push_back(p);
        }
    }
    // One class-5 point at 10 m, 5 m and a height of 270 m. If the class filter let it through,
    // the support count would become 232 and nearby cells could rise above 250 m.
    las::LasPoint tree;
    tree.x = 1000;
    tree.y = 500;
    tree.z = 27000;
    tree.classification = 5;
    points.push_back(tree);
    header.legacy_point_count = static_cast<std::uint32_t>(points.size());
    // The bounds are written by hand and must follow the points: the grid sets x, y and the lowest
    // z, the class-5 point the highest z.
    header.min_x = 500000.0;
    header.max_x = 500020.0;
    header.min_y = 6000000.0;
    header.max_y = 6000010.0;
    header.min_z = 250.0;
    header.max_z = 270.0;
    // A coordinate system is added only when the caller passes WKT.
    if (!wkt.empty())
        test::set_wkt_crs(header, wkt);
    test::write_las_file(path, header, points, false);
}

TEST(DtmCliRun, FlatGroundGivesItsWorldHeightInACompressedTiledFloatRaster) {
    test::TempDir dir;
    const std::filesystem::path input = dir / "g.las";
    write_flat_ground(input);
    const test::Captured run =
        capture_console([&] { return run_cli_tool({"--tool", "dtm", "--input", input.string()}); });
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(std::regex_search(run.err, std::regex(R"(^Tarvik DTM v\S+\n)")));
    // The raster size is left open, but the support count is exact: the 231 ground points without
    // the class-5 point.
    EXPECT_TRUE(std::regex_search(run.err, std::regex(R"(\nDTM: \d+ x \d+, support points=231\n)"))) << run.err;
    EXPECT_TRUE(std::regex_search(
        run.err, std::regex(R"(\nDTM_TIMING read_seconds=\S+ compute_seconds=\S+ write_seconds=\S+ total_seconds=\S+\n$)")))
        << run.err;
    // No --output was given, so this also checks the derived name in a real run.
    const std::filesystem::path output = dir / "g_DTM.tif";
    ASSERT_TRUE(std::filesystem::exists(output));

    // Drivers must be registered before GDALOpen can recognise a GeoTIFF; registering them again
    // is harmless.
    GDALAllRegister();
    GDALDatasetH dataset = GDALOpen(output.c_str(), GA_ReadOnly);
    ASSERT_NE(dataset, nullptr);
    GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
    EXPECT_EQ(GDALGetRasterDataType(band), GDT_Float32);
    // The flag tells a nodata value stored in the file from the number GDAL returns when there is
    // none, so it is checked after the call that fills it.
    int has_nodata = 0;
    EXPECT_EQ(GDALGetRasterNoDataValue(band, &has_nodata), -9999.0);
    EXPECT_TRUE(has_nodata);
    EXPECT_STREQ(GDALGetDescription(band), "Tarvik DTM");
    const char* compression = GDALGetMetadataItem(dataset, "COMPRESSION", "IMAGE_STRUCTURE");
    ASSERT_NE(compression, nullptr);
    EXPECT_STREQ(compression, "DEFLATE");
    int block_x = 0, block_y = 0;
    GDALGetBlockSize(band, &block_x, &block_y);
    EXPECT_GT(block_y, 1); // tiled, not strips of one line
    double geo[6] = {};
    ASSERT_EQ(GDALGetGeoTransform(dataset, geo), CE_None);
    // The origin may differ by up to a metre, one cell, from the data's upper left corner, while
    // the cell size below must be exact. The negative row step means that the first row is the
    // northernmost.
    EXPECT_NEAR(geo[0], 500000.0, 1.0);
    EXPECT_NEAR(geo[3], 6000010.0, 1.0);
    EXPECT_DOUBLE_EQ(geo[1], 1.0);
    EXPECT_DOUBLE_EQ(geo[5], -1.0);
    const int cols = GDALGetRasterXSize(dataset);
    const int rows = GDALGetRasterYSize(dataset);
    // Widening one factor first makes the product a size_t, not an int that could overflow.
    std::vector<float> cells(static_cast<std::size_t>(cols) * rows);
    ASSERT_EQ(GDALRasterIO(band, GF_Read, 0, 0, cols, rows, cells.data(), cols, rows, GDT_Float32, 0, 0), CE_None);
    GDALClose(dataset);
    int valid = 0;
    for (float v : cells) {
        // Exact comparison works because -9999 has an exact float form and marks cells without a
        // height.
        if (v == -9999.0f)
            continue;
        ++valid;
        EXPECT_NEAR(v, 250.0f, 1e-3f);
    }
    // Without this count a raster holding nothing but nodata would pass the loop above.
    EXPECT_GT(valid, cols * rows / 2);
}

TEST(DtmCliRun, TheInputCoordinateSystemReachesTheRaster) {
    test::TempDir dir;
    const std::filesystem::path input = dir / "g.las";
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, 32633);
    char* wkt = nullptr;
    OSRExportToWkt(srs, &wkt);
    write_flat_ground(input, -1, wkt);
    // GDAL allocated the text, so it is released with CPLFree, and only after the input file has
    // been written from it.
    CPLFree(wkt);
    const test::Captured run = capture_console([&] {
        return run_cli_tool({"--tool", "dtm", "--input", input.string(), "--output", (dir / "d.tif").string()});
    });
    ASSERT_EQ(run.code, 0) << run.err;
    GDALDatasetH dataset = GDALOpen((dir / "d.tif").c_str(), GA_ReadOnly);
    ASSERT_NE(dataset, nullptr);
    OGRSpatialReferenceH written = OSRNewSpatialReference(GDALGetProjectionRef(dataset));
    // The systems are compared by meaning, since the WKT text may change on its way through LAS
    // and GeoTIFF.
    EXPECT_TRUE(OSRIsSame(written, srs));
    OSRDestroySpatialReference(written);
    OSRDestroySpatialReference(srs);
    GDALClose(dataset);
}

TEST(DtmCliRun, TooFewSupportPointsFailWithExitOne) {
    test::TempDir dir;
    const std::filesystem::path input = dir / "g.las";
    write_flat_ground(input);
    // No point in the file has class 7, so the filter leaves zero support points: the run must
    // exit with 1 and leave no raster.
    const test::Captured missing = capture_console(
        [&] { return run_cli_tool({"--tool", "dtm", "--input", input.string(), "--use-class", "7"}); });
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("ERROR: Too few points in requested terrain classes.\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "g_DTM.tif"));

    // Two and three sit on either side of the minimum. The remaining grid points have class 1,
    // outside the default classes, so they add no support.
    for (const int support : {2, 3}) {
        const std::filesystem::path few = dir / ("few" + std::to_string(support) + ".las");
        write_flat_ground(few, support);
        const test::Captured run = capture_console(
            [&] { return run_cli_tool({"--tool", "dtm", "--input", few.string(), "--method", "nearest"}); });
        // Three collinear support points pass the count test; what the engine
        // then makes of a line is its own affair.
        const bool refused = run.err.find("ERROR: Too few points in requested terrain classes.\n") != std::string::npos;
        EXPECT_EQ(refused, support < 3) << run.err;
        // The exit code is fixed only for the refused count; with three points just the absence of
        // the message is checked.
        if (support < 3)
            EXPECT_EQ(run.code, 1);
    }
}

TEST(DtmCliRun, ParseFailuresExitTwoWithTheUsage) {
    const test::Captured run =
        capture_console([&] { return run_cli_tool({"--tool", "dtm", "--input", "a.las", "--resolution", "0"}); });
    // A bad option exits with 2, a run that fails later with 1, so scripts can tell them apart.
    EXPECT_EQ(run.code, 2);
    // Searching backwards from position 0 is a starts-with test: the error, a blank line and the
    // usage heading must come first, and the rest of the usage is free to change.
    EXPECT_EQ(run.err.rfind("ERROR: Invalid value for --resolution: \"0\" (expected a number >= 0.02)\n\n"
                            "Tarvik DTM CLI v0.1.8.11\n",
                            0),
              0u)
        << run.err;
}

// Calls the writer directly with a default-made grid. The refusal must come before a file is
// created, as the last check shows.
TEST(DtmWriter, EmptyGridIsRefused) {
    test::TempDir dir;
    std::string error;
    EXPECT_FALSE(write_dtm_geotiff(dir / "e.tif", DTMGrid{}, PointCloudLoadTransform{}, error));
    EXPECT_EQ(error, "DTM is empty.");
    EXPECT_FALSE(std::filesystem::exists(dir / "e.tif"));
}

} // namespace
} // namespace tarvik
