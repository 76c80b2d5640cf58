// The slope, aspect and contours tools: parsing, the GeoJSON layout and whole
// runs over small DTM rasters whose relief is known.

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gdal.h>
#include <gtest/gtest.h>

#include "cli/terrain_product_tool.h"
#include "cli/tool_entry.h"
#include "cli_test_util.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

using test::capture_console;
using test::CommandLine;

// Adapts the argc/argv view of a CommandLine to the parser. The tests pass temporaries, which live
// until the end of the full call expression, so the argv pointers stay valid while the parser
// reads them.
bool parse_terrain_product(const CommandLine& line, TerrainProductCliOptions& options, std::string& error) {
    return parse_terrain_product_cli(line.argc(), line.argv(), options, error);
}

TEST(TerrainProductCliParse, DefaultOutputsAndRefusals) {
    // Without --output the product lands beside the input, named stem + "_" + tool. The rasters
    // get .tif, while contours, being vector data, get .geojson.
    const std::pair<const char*, const char*> tools[] = {
        {"slope", "/d/dtm_slope.tif"}, {"aspect", "/d/dtm_aspect.tif"}, {"contours", "/d/dtm_contours.geojson"}};
    for (const auto& [tool, output] : tools) {
        TerrainProductCliOptions options;
        std::string error;
        ASSERT_TRUE(parse_terrain_product(CommandLine{"--tool", tool, "--input", "/d/dtm.tif"}, options, error)) << error;
        EXPECT_EQ(options.output, std::filesystem::path(output));
        EXPECT_FLOAT_EQ(options.interval, 1.0f);
        EXPECT_FLOAT_EQ(options.base, 0.0f);

        TerrainProductCliOptions zero;
        // The interval is checked for slope and aspect too, although they draw no contours, so the
        // refusal does not depend on the tool.
        EXPECT_FALSE(parse_terrain_product(CommandLine{"--tool", tool, "--input", "a.tif", "--interval", "0"}, zero, error));
        EXPECT_EQ(error, "Invalid value for --interval: \"0\" (expected a number > 0)") << tool;
    }
    // Messages are compared whole. The value 11 sits one above the highest allowed pass count, and
    // --base stands last so that no value follows it.
    const std::pair<CommandLine, std::string> refusals[] = {
        {CommandLine{"--tool", "hillshade", "--input", "a.tif"}, "Use --tool slope, aspect, or contours."},
        {CommandLine{"--tool", "slope"}, "--input is required."},
        {CommandLine{"--tool", "aspect", "--input", "a.tif", "--smooth", "Gaussian"},
         "Unknown smoothing method: Gaussian"},
        {CommandLine{"--tool", "contours", "--input", "a.tif", "--interval", "-2"},
         "Invalid value for --interval: \"-2\" (expected a number > 0)"},
        {CommandLine{"--tool", "slope", "--input", "a.tif", "--smooth-passes", "11"},
         "Invalid value for --smooth-passes: \"11\" (expected a whole number from 1 to 10)"},
        {CommandLine{"--tool", "contours", "--input", "a.tif", "--base"}, "Missing value after --base"},
    };
    for (const auto& [line, message] : refusals) {
        TerrainProductCliOptions options;
        std::string error;
        EXPECT_FALSE(parse_terrain_product(line, options, error));
        EXPECT_EQ(error, message);
    }
}

TEST(ContourGeoJson, ByteLayoutAndFullCoordinatePrecision) {
    ContourPolyline line;
    line.points = {{10.5f, 20.25f, 100.0f}, {11.0f, 21.0f, 100.0f}, {11.5f, 21.75f, 100.0f}};
    line.elevation = 100.0f;
    ContourPolyline single; // a line of one point is never written
    single.points = {{1.0f, 1.0f, 101.0f}};
    single.elevation = 101.0f;
    // The one-point line comes last in the input, so dropping it must also leave no comma after
    // the feature that is written. The coordinates are exact binary fractions, which keeps the
    // expected digits short.
    EXPECT_EQ(contour_geojson_text({line, single}, 0.0, 0.0),
              "{\n\"type\":\"FeatureCollection\",\n\"features\":[\n"
              "{\"type\":\"Feature\",\"properties\":{\"elevation\":100},\"geometry\":{\"type\":\"LineString\","
              "\"coordinates\":[[10.5,20.25],[11,21],[11.5,21.75]]}}\n"
              "]}\n");
    // Features are joined by ",\n" between a fixed head and tail, so an empty list leaves one
    // blank line where they would stand.
    EXPECT_EQ(contour_geojson_text({}, 0.0, 0.0), "{\n\"type\":\"FeatureCollection\",\n\"features\":[\n\n]}\n");

    // Projected coordinates keep their millimetres.
    ContourPolyline far;
    // Points are floats relative to an origin that is passed separately as doubles. Near 4100000 a
    // float can only step by 0.25, so the sum has to be formed in double: 4100000 + 0.25 =
    // 4100000.25. Printing with six significant digits would also spoil it, giving 4.1e+06.
    far.points = {{0.5f, 0.25f, 102.5f}, {1.0f, 1.0f, 102.5f}};
    far.elevation = 102.5f;
    const std::string text = contour_geojson_text({far}, 512345.0, 4100000.0);
    EXPECT_NE(text.find("\"elevation\":102.5},"), std::string::npos) << text;
    EXPECT_NE(text.find("[[512345.5,4100000.25],[512346,4100001]]"), std::string::npos) << text;
}

// A 6 x 5 DTM in UTM-like coordinates: flat at 250 m, or a ramp rising 1 m
// per 2 m cell to the east; one no-data cell in the first line.
void write_dtm(const std::filesystem::path& path, bool ramp) {
    // Drivers must be registered before GDALGetDriverByName can find GTiff. Repeating the call in
    // each test does no harm.
    GDALAllRegister();
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), 6, 5, 1, GDT_Float32, nullptr);
    // The origin is the outer corner of the north-west pixel and the negative height makes rows
    // run south. The raster spans 512340 to 512352 east and 4100000 to 4100010 north, so row
    // centres go from 4100009 (row 0) down to 4100001 (row 4).
    double geo[6] = {512340.0, 2.0, 0.0, 4100010.0, 0.0, -2.0};
    GDALSetGeoTransform(ds, geo);
    std::vector<float> values(30);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 6; ++c)
            values[r * 6 + c] = ramp ? 100.25f + static_cast<float>(c) : 250.0f;
    // Overwrites the north-west cell after the fill. It counts as no-data because the value equals
    // the one declared on the band below.
    values[0] = -9999.0f;
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    GDALSetRasterNoDataValue(band, -9999.0);
    EXPECT_EQ(GDALRasterIO(band, GF_Write, 0, 0, 6, 5, values.data(), 6, 5, GDT_Float32, 0, 0), CE_None);
    // Closing flushes the raster to disk, so it must happen before a tool opens the path.
    GDALClose(ds);
}

// Goes through the program's own --tool entry, not the tool function, so dispatch is covered as
// well. The lambda's result is the exit code that the tests read as code.
test::Captured run_captured_tool(const CommandLine& line) {
    return capture_console([&] {
        bool handled = false;
        return run_cli_if_requested(line.argc(), line.argv(), handled);
    });
}

std::vector<float> read_band(const std::filesystem::path& path) {
    std::vector<float> values(30);
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    // ASSERT macros return void and cannot be used in a function with a result, hence EXPECT plus
    // an explicit empty return. The buffer is fixed at 6 x 5, the size write_dtm creates.
    EXPECT_NE(ds, nullptr);
    if (ds == nullptr)
        return {};
    EXPECT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, 6, 5, values.data(), 6, 5, GDT_Float32, 0, 0),
              CE_None);
    GDALClose(ds);
    return values;
}

TEST(TerrainProductCliRun, FlatDtmHasAspectMinusOneAndSlopeZero) {
    test::TempDir dir;
    const std::filesystem::path dtm = dir / "dtm.tif";
    write_dtm(dtm, false);
    const test::Captured slope = run_captured_tool(CommandLine{"--tool", "slope", "--input", dtm.string()});
    ASSERT_EQ(slope.code, 0) << slope.err;
    // The fixture declares no CRS: the product carries none, and a line says so.
    EXPECT_EQ(slope.err, "Tarvik terrain product v0.1.8.11: slope\nWARNING: " + dtm.string() +
                             " declares no coordinate system; its products carry none.\nslope: 6 x 5\n");
    const test::Captured aspect = run_captured_tool(CommandLine{"--tool", "aspect", "--input", dtm.string()});
    ASSERT_EQ(aspect.code, 0) << aspect.err;
    const std::vector<float> slopes = read_band(dir / "dtm_slope.tif");
    const std::vector<float> aspects = read_band(dir / "dtm_aspect.tif");
    ASSERT_EQ(aspects.size(), 30u);
    EXPECT_EQ(slopes[0], -9999.0f);
    EXPECT_EQ(aspects[0], -9999.0f);
    // Index 0 is the no-data cell, checked above. The remaining cells include the raster's edge
    // and the neighbours of the gap, so those must get a value too. A flat cell faces no
    // direction, and -1 cannot be mistaken for a bearing.
    for (std::size_t i = 1; i < 30; ++i) {
        EXPECT_EQ(aspects[i], -1.0f) << i;
        EXPECT_EQ(slopes[i], 0.0f) << i;
    }
}

TEST(TerrainProductCliRun, RampContoursAreOneJoinedLinePerLevelAtProjectedCoordinates) {
    test::TempDir dir;
    const std::filesystem::path dtm = dir / "dtm.tif";
    write_dtm(dtm, true);
    const test::Captured run =
        run_captured_tool(CommandLine{"--tool", "contours", "--input", dtm.string(), "--interval", "2", "--base", "1"});
    ASSERT_EQ(run.code, 0) << run.err;
    // The match holds iterators into the searched string, so it is run only against strings that
    // outlive it: run.err here and lines[i] further down.
    std::smatch match;
    ASSERT_TRUE(std::regex_search(run.err, match,
                                  std::regex(R"(\nContour segments: (\d+)\nContour lines: (\d+) \(the segments joined, as one feature each\)\n$)")))
        << run.err;
    const std::size_t count = std::stoul(match[2]);
    EXPECT_GT(count, 0u);
    // Joining must reduce the count. Levels 101, 103 and 105 cross the ramp, and lines of 4, 5 and
    // 5 vertices have 3 + 4 + 4 = 11 pieces for 3 features.
    EXPECT_GT(std::stoul(match[1]), count);

    std::ifstream in(dir / "dtm_contours.geojson", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Three head lines, one line for each feature and the closing line make count + 4.
    ASSERT_EQ(lines.size(), count + 4);
    EXPECT_EQ(lines[0], "{");
    EXPECT_EQ(lines[1], "\"type\":\"FeatureCollection\",");
    EXPECT_EQ(lines[2], "\"features\":[");
    EXPECT_EQ(lines.back(), "]}");
    const std::regex feature(
        R"(\{"type":"Feature","properties":\{"elevation":(\d+)\},"geometry":\{"type":"LineString","coordinates":\[(.*)\]\}\},?)");
    // Groups 1 and 3 are x and y; 2 and 4 are their optional fractions. The iterator below skips
    // text that does not match, so a vertex outside this range shows up as a wrong vertex count.
    const std::regex vertex(R"(\[(5123\d\d(\.\d+)?),(41000\d\d(\.\d+)?)\])");
    std::set<int> levels;
    for (std::size_t i = 3; i < 3 + count; ++i) {
        ASSERT_TRUE(std::regex_match(lines[i], match, feature)) << lines[i];
        const int level = std::stoi(match[1]);
        EXPECT_EQ(level % 2, 1) << lines[i]; // levels 1 + 2k only
        EXPECT_TRUE(levels.insert(level).second) << "one line per level: " << lines[i];
        // A comma follows each feature except the last.
        EXPECT_EQ(lines[i].back() == ',', i + 1 < 3 + count);
        // Column c holds 100.25 + c and belongs to its pixel centre
        // 512340 + 2 c + 1, so each level's line runs north-south there, from
        // the centre of the southern row through every row to the northern
        // one (level 101 to the row below it: the no-data cell stops it).
        const double x = 512340.0 + 2.0 * (level - 100.25) + 1.0;
        // A named copy, because the regex iterator keeps pointing into the string it walks.
        const std::string coordinates = match[2];
        std::vector<double> ys;
        for (auto it = std::sregex_iterator(coordinates.begin(), coordinates.end(), vertex);
             it != std::sregex_iterator(); ++it) {
            // Level 103 lies 2.75 columns from the first centre: 512340 + 5.5 + 1 = 512346.5.
            EXPECT_NEAR(std::stod((*it)[1]), x, 1e-3) << lines[i];
            ys.push_back(std::stod((*it)[3]));
        }
        ASSERT_GE(ys.size(), 2u) << lines[i];
        // Sorting makes the check independent of the direction in which the line was joined.
        std::sort(ys.begin(), ys.end());
        EXPECT_NEAR(ys.front(), 4100001.0, 1e-3) << lines[i];
        // Level 101 runs between columns 0 (100.25) and 1 (101.25), and the top cell of column 0
        // is the missing one. The line therefore ends at row 1, whose centre is 4100007, with four
        // vertices instead of five.
        EXPECT_NEAR(ys.back(), level == 101 ? 4100007.0 : 4100009.0, 1e-3) << lines[i];
        EXPECT_EQ(ys.size(), level == 101 ? 4u : 5u) << lines[i];
    }
}

TEST(TerrainProductCliRun, MissingInputFailsWithExitOne) {
    test::TempDir dir;
    // The fresh temporary folder guarantees that the file does not exist.
    const test::Captured run = run_captured_tool(CommandLine{"--tool", "slope", "--input", (dir / "none.tif").string()});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("ERROR: Could not open input DTM GeoTIFF.\n"), std::string::npos);
}

} // namespace
} // namespace tarvik
