// The colorize tool: option words to engine settings, the result line over an
// orthophoto covering half the points, band order, black for uncovered
// points, the missing-CRS hint, and refusals.

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include "cli/colorize_tool.h"
#include "cli/tool_table.h"
#include "cli_test_util.h"
#include "pointcloud/las/las_format.h"
#include "pointcloud/las_tiles.h"
#include "support/test_support.h"
#include "utility_tool_test_util.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::capture_console;
using test::CommandLine;
using test::run_tool;
using Rgb = std::array<std::uint16_t, 3>;

// ortho.tif: 3 Byte bands of 1 m pixels (10, 100, 200) in EPSG:32617 over
// x 500000..500010, y 4000000..4000010.
void write_ortho(const fs::path& path) {
    // Drivers must be registered before GDALGetDriverByName can find GTiff.
    GDALAllRegister();
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.string().c_str(), 10, 10, 3, GDT_Byte, nullptr);
    ASSERT_NE(ds, nullptr);
    // The origin is the top left corner and the pixel height is negative, so rows run south: ten
    // rows from 4000010 end at 4000000.
    double gt[6] = {500000.0, 1.0, 0.0, 4000010.0, 0.0, -1.0};
    GDALSetGeoTransform(ds, gt);
    OGRSpatialReference srs;
    srs.importFromEPSG(32617);
    char* wkt = nullptr;
    srs.exportToWkt(&wkt);
    GDALSetProjection(ds, wkt);
    // exportToWkt allocates the string and the caller must release it with CPLFree.
    CPLFree(wkt);
    const double values[3] = {10, 100, 200};
    // GDAL counts bands from 1, hence b + 1.
    for (int b = 0; b < 3; ++b)
        GDALFillRaster(GDALGetRasterBand(ds, b + 1), values[b], 0.0);
    // Closing writes the raster out to disk; the tool opens the file by path afterwards, so this
    // must come first.
    GDALClose(ds);
}

// pts.las: 20 x 10 points at the centres of 1 m cells from (500000, 4000000),
// format 3 with RGB 7, 8, 9; the west half lies under the ortho.
// With a WKT, the points carry it as their only CRS record and lie
// `easting_shift` metres east of the same ground in EPSG:32617.
void write_points(const fs::path& path, bool with_crs, const std::string& wkt = {}, double easting_shift = 0.0) {
    las::LasHeader header;
    header.point_data_format = 3;
    header.point_data_record_length = 34;
    // Only the offset moves with the shift. The stored integers stay the same, so the layout is
    // identical in either grid.
    header.offset_x = 500000.0 + easting_shift;
    header.offset_y = 4000000.0;
    las::LasWriter writer;
    ASSERT_TRUE(writer.set_header(header));
    if (with_crs) {
        CrsInfo crs;
        ASSERT_TRUE(crs_info_from_text("EPSG:32617", crs));
        std::vector<std::uint8_t> bytes;
        // Each 16-bit key value is stored low byte first: 32617 (0x7F69) becomes 0x69, 0x7F.
        for (std::uint16_t v : geo_key_directory_for(crs)) {
            bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
            bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        ASSERT_TRUE(writer.add_vlr(las::kProjectionUserId, las::kGeoKeyDirectoryRecordId, "", bytes));
    }
    if (!wkt.empty()) {
        std::vector<std::uint8_t> bytes(wkt.begin(), wkt.end());
        // The WKT record ends with a zero byte.
        bytes.push_back(0);
        ASSERT_TRUE(writer.add_vlr(las::kProjectionUserId, las::kWktRecordId, "", bytes));
    }
    // The CRS records are added before this call because they stand ahead of the points in a LAS
    // file.
    ASSERT_TRUE(writer.open_writer(path, false));
    // Columns run fastest, so point k lies in column k % 20. Column 9 has its centre at 500009.5,
    // inside the ortho, and column 10 at 500010.5, outside it. The tests tell covered points from
    // uncovered ones by k % 20 < 10.
    for (int j = 0; j < 10; ++j)
        for (int i = 0; i < 20; ++i) {
            las::LasPoint p;
            p.x = 50 + 100 * i;
            p.y = 50 + 100 * j;
            p.return_number = p.number_of_returns = 1;
            // A colour found neither in the ortho nor in black, so a kept colour can be told from
            // a written one.
            p.rgb = {7, 8, 9, 0};
            writer.set_point(p);
            ASSERT_TRUE(writer.write_point());
        }
    ASSERT_TRUE(writer.close_writer());
}

// Reads back the first three colour values of each point in file order. A failed assertion in
// read_las_file only leaves that helper, so the result can come back short; callers check its size
// before indexing.
std::vector<Rgb> colours(const fs::path& path) {
    std::vector<las::LasPoint> points;
    las::LasHeader header;
    test::read_las_file(path, header, points);
    std::vector<Rgb> out;
    for (const las::LasPoint& p : points)
        out.push_back({p.rgb[0], p.rgb[1], p.rgb[2]});
    return out;
}

// dir is declared first because members are initialised in order and the paths below are built
// from it. The constructor body then writes one file with a CRS record and one without.
struct Fixture {
    test::TempDir dir;
    fs::path ortho = dir / "ortho.tif";
    fs::path points = dir / "pts.las";
    fs::path bare = dir / "bare.las";
    Fixture() {
        write_ortho(ortho);
        write_points(points, true);
        write_points(bare, false);
    }
};

TEST(ColorizeTool, ColoursThePointsTheOrthoCovers) {
    Fixture f;
    struct Case {
        std::vector<std::string> options;
        Rgb covered;
        Rgb uncovered;
    };
    // Without --scaling, 8-bit values are widened by 257, so 10 becomes 2570 and 200 becomes
    // 51400; direct stores them unchanged. The band list sets which band fills red, green and
    // blue. Uncovered points keep 7, 8, 9 unless --keep-existing is no, which turns them black.
    const Case cases[] = {
        {{}, {2570, 25700, 51400}, {7, 8, 9}},
        {{"--bands", "3,2,1"}, {51400, 25700, 2570}, {7, 8, 9}},
        {{"--keep-existing", "no", "--sampling", "nearest"}, {2570, 25700, 51400}, {0, 0, 0}},
        {{"--scaling", "direct"}, {10, 100, 200}, {7, 8, 9}},
    };
    for (const Case& c : cases) {
        // Each case writes to the same path, so the tool must also replace an output left by the
        // case before.
        const fs::path output = f.dir / "c.las";
        std::vector<std::string> args = {"Tarvik", "--tool", "colorize", "--input", f.points.string(),
                                         "--imagery", f.ortho.string(), "--output", output.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // Pointers are taken only once args is complete, since a later insert could move the
        // strings.
        std::vector<const char*> argv;
        for (const std::string& a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        // Starts at -1, so a dispatch that never sets the code cannot pass for success.
        int code = -1;
        const test::Captured run = capture_console([&] {
            EXPECT_TRUE(run_point_cloud_utility_cli("colorize", int(args.size()), argv.data(), code));
            return code;
        });
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out, "COLORIZE_OK total=200 colored=100 uncovered=100 output=" + output.string() + "\n");
        // Progress goes to standard error with carriage returns, which leaves standard output with
        // the result line alone.
        EXPECT_EQ(run.err, "  colorize 0%\r  colorize 100%\r");
        const std::vector<Rgb> rgb = colours(output);
        ASSERT_EQ(rgb.size(), 200u);
        for (std::size_t k = 0; k < rgb.size(); ++k)
            EXPECT_EQ(rgb[k], k % 20 < 10 ? c.covered : c.uncovered) << k;
    }
}

TEST(ColorizeTool, FileWithoutCrsNeedsThePointCrsOption) {
    Fixture f;
    const fs::path output = f.dir / "c.las";
    // The engine's general message comes first, then the tool's hint, which names the option to
    // pass.
    const test::Captured bare = run_tool(CommandLine{"--tool", "colorize", "--input", f.bare.string(), "--imagery",
                                                    f.ortho.string(), "--output", output.string()});
    EXPECT_EQ(bare.code, 3);
    EXPECT_EQ(bare.out, "");
    EXPECT_EQ(bare.err,
              "ERROR: Both the LAS/LAZ and imagery coordinate reference systems are required. One of them has no CRS "
              "record: choose or type it (for example EPSG:32617) in the Point-cloud CRS / Imagery CRS boxes, or pass "
              "--point-crs / --raster-crs on the command line.\n"
              "Hint: the file has no CRS record. Pass --point-crs EPSG:<code> (and --raster-crs if the raster has "
              "none).\n");

    // The same file and ortho with only --point-crs added, so the success is down to that option.
    const test::Captured given = run_tool(CommandLine{"--tool", "colorize", "--input", f.bare.string(), "--imagery",
                                                     f.ortho.string(), "--output", output.string(), "--point-crs",
                                                     "EPSG:32617"});
    EXPECT_EQ(given.code, 0) << given.err;
    EXPECT_EQ(given.err.find("Hint"), std::string::npos);

    // A raster CRS that moves the ortho away leaves nothing covered: the
    // engine's message, no hint.
    const test::Captured moved = run_tool(CommandLine{"--tool", "colorize", "--input", f.points.string(), "--imagery",
                                                     f.ortho.string(), "--output", output.string(), "--raster-crs",
                                                     "EPSG:32618"});
    EXPECT_EQ(moved.code, 3);
    EXPECT_NE(moved.err.find("ERROR: No LAS/LAZ points overlapped valid imagery pixels."), std::string::npos)
        << moved.err;
    EXPECT_EQ(moved.err.find("Hint"), std::string::npos);
}

// A file whose WKT names no code: the WKT itself reaches the engine, so the
// points land on the ortho of another CRS without --point-crs.
TEST(ColorizeTool, TakesAWktWithoutCodeFromTheHeader) {
    Fixture f;
    // UTM zone 17N under another name and with its false easting moved 100 km west.
    const std::string wkt =
        "PROJCS[\"site grid\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],"
        "PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],PROJECTION[\"Transverse_Mercator\"],"
        "PARAMETER[\"latitude_of_origin\",0],PARAMETER[\"central_meridian\",-81],PARAMETER[\"scale_factor\",0.9996],"
        "PARAMETER[\"false_easting\",400000],PARAMETER[\"false_northing\",0],UNIT[\"metre\",1]]";
    const fs::path site = f.dir / "site.las";
    // The false easting is 400000 instead of 500000, so the same ground reads 100000 m lower: the
    // first point, at 500000.5 in EPSG:32617, is stored at 400000.5. The geo key record is left
    // out, so the WKT is the only source of the CRS.
    write_points(site, false, wkt, -100000.0);
    const fs::path output = f.dir / "c.las";
    const test::Captured run = run_tool(CommandLine{"--tool", "colorize", "--input", site.string(), "--imagery",
                                                   f.ortho.string(), "--output", output.string()});
    ASSERT_EQ(run.code, 0) << run.err;
    // Half the points are coloured only if they were transformed; their raw eastings lie 100 km
    // west of the ortho.
    EXPECT_EQ(run.out, "COLORIZE_OK total=200 colored=100 uncovered=100 output=" + output.string() + "\n");
    const std::vector<Rgb> rgb = colours(output);
    ASSERT_EQ(rgb.size(), 200u);
    for (std::size_t k = 0; k < rgb.size(); ++k)
        EXPECT_EQ(rgb[k], k % 20 < 10 ? Rgb({2570, 25700, 51400}) : Rgb({7, 8, 9})) << k;
}

TEST(ColorizeTool, RefusesMissingOptionsBadImageryAndOutputsOverSources) {
    Fixture f;
    // Taken before any case runs, because one of them names this file as its output; the
    // comparison after the loop shows the refusal left it unchanged.
    const std::string before = test::read_text_file(f.points);
    struct Case {
        CommandLine line;
        int code;
        std::string err_start;
    };
    const std::string required = "ERROR: --input, --imagery and --output are required. Use --help.\n";
    // Code 2 means the command line was refused, code 3 that the work itself failed. Bands 1,2,4
    // are well formed and fail only against the three-band ortho, so they give 3, while "abc" and
    // "0" are refused as option text and give 2.
    const Case cases[] = {
        {CommandLine{"--tool", "colorize", "--input", f.points.string(), "--imagery", f.ortho.string()}, 2, required},
        {CommandLine{"--tool", "colorize", "--input", f.points.string(), "--output", "c.las"}, 2, required},
        {CommandLine{"--tool", "colorize", "--imagery", f.ortho.string(), "--output", "c.las"}, 2, required},
        {CommandLine{"--tool", "colorize", "--input", f.points.string(), "--imagery", f.ortho.string(), "--output",
                     f.points.string()},
         2, "ERROR: --output names the input " + f.points.string()},
        {CommandLine{"--tool", "colorize", "--input", f.points.string(), "--imagery", f.ortho.string(), "--output",
                     f.ortho.string()},
         2, "ERROR: --output names the input " + f.ortho.string()},
        {CommandLine{"--tool", "colorize", "--input", f.points.string(), "--imagery", f.ortho.string(), "--output",
                     "c.las", "--bands", "1,2,4"},
         3, "ERROR: A selected imagery band does not exist.\n"},
        {CommandLine{"--tool", "colorize", "--input", f.points.string(), "--imagery", f.ortho.string(), "--output",
                     "c.las", "--bands", "abc"},
         2, "ERROR: Invalid value for --bands: \"abc\" (expected three band numbers >= 1, such as 1,2,3)\n"},
        {CommandLine{"--tool", "colorize", "--input", f.points.string(), "--imagery", f.ortho.string(), "--output",
                     "c.las", "--bands", "0"},
         2, "ERROR: Invalid value for --bands: \"0\" (expected three band numbers >= 1, such as 1,2,3)\n"},
        {CommandLine{"--tool", "colorize", "--input", (f.dir / "absent.las").string(), "--imagery",
                     f.ortho.string(), "--output", (f.dir / "c.las").string()},
         3, "ERROR: Could not read LAS/LAZ header\n"},
    };
    for (const Case& c : cases) {
        const test::Captured run = run_tool(c.line);
        EXPECT_EQ(run.code, c.code) << run.err;
        // rfind with position 0 can match only at the start, so this is a prefix test; the text
        // may go on after err_start.
        EXPECT_EQ(run.err.rfind(c.err_start, 0), 0u) << run.err;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(test::read_text_file(f.points), before);
    // Help is answered although the required options are missing.
    const test::Captured help = run_tool(CommandLine{"--tool", "colorize", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, kColorizeUsage);
}

TEST(ColorizeTool, MixedConiferTakesItsCrsFromTheHeader) {
    TARVIK_REQUIRE_SHARED_FILE(input, "MixedConifer.laz");
    test::TempDir dir;
    // 1 m pixels over the west half of the plot, in the file's own UTM zone.
    const fs::path ortho = dir / "ortho.tif";
    {
        GDALAllRegister();
        GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), ortho.string().c_str(), 45, 100, 3, GDT_Byte,
                                     nullptr);
        ASSERT_NE(ds, nullptr);
        // 45 x 100 pixels of 1 m cover x 481260 to 481305 and y 3812920 to 3813020.
        double gt[6] = {481260.0, 1.0, 0.0, 3813020.0, 0.0, -1.0};
        GDALSetGeoTransform(ds, gt);
        OGRSpatialReference srs;
        srs.importFromEPSG(26912);
        char* wkt = nullptr;
        srs.exportToWkt(&wkt);
        GDALSetProjection(ds, wkt);
        CPLFree(wkt);
        for (int b = 1; b <= 3; ++b)
            GDALFillRaster(GDALGetRasterBand(ds, b), 40.0 * b, 0.0);
        GDALClose(ds);
    }
    las::LasHeader header;
    std::vector<las::LasPoint> points;
    test::read_las_file(input, header, points);
    // The expected count is worked out from the input points, independently of the tool.
    std::uint64_t west = 0;
    for (const las::LasPoint& p : points) {
        // Records hold scaled integers; the header's scale and offset turn them into ground
        // coordinates.
        const double x = p.x * header.scale_x + header.offset_x;
        const double y = p.y * header.scale_y + header.offset_y;
        // The edges follow the pixel grid. x = 481305 would fall in column 45 and y = 3812920 in
        // row 100, both past the raster, so those sides are open. The west and north edges belong
        // to column 0 and row 0. The comparison adds 1 or 0.
        west += x >= 481260.0 && x < 481305.0 && y > 3812920.0 && y <= 3813020.0;
    }
    const fs::path output = dir / "coloured.laz";
    const test::Captured run = run_tool(CommandLine{"--tool", "colorize", "--input", input.string(), "--imagery",
                                                   ortho.string(), "--output", output.string()});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "COLORIZE_OK total=37657 colored=" + std::to_string(west) +
                           " uncovered=" + std::to_string(37657 - west) + " output=" + output.string() + "\n");
    las::LasHeader out_header;
    std::vector<las::LasPoint> coloured;
    test::read_las_file(output, out_header, coloured);
    EXPECT_EQ(out_header.point_data_format, 3);
    // Format 3 takes 34 bytes, so 8 extra bytes per point are carried over into the output.
    EXPECT_EQ(out_header.point_data_record_length, 42);
    ASSERT_EQ(coloured.size(), points.size());
    EXPECT_TRUE(coloured[0].extra_bytes == points[0].extra_bytes);
}

TEST(ColorizeTool, OptionWordsSelectEngineSettings) {
    struct Bands {
        const char* text;
        std::array<int, 3> bands;
    };
    // Spaces around a number and empty pieces are ignored: "1,,2,3" still gives three bands.
    for (const Bands& b : {Bands{"3,2,1", {3, 2, 1}}, Bands{" 4, 2 ,1", {4, 2, 1}}, Bands{"1,,2,3", {1, 2, 3}}})
        EXPECT_EQ(parse_colorize_bands(b.text), b.bands) << b.text;
    // Exactly three numbers of at least 1 are needed; too few, too many, a zero or other text
    // gives nullopt.
    for (const char* refused : {"0,2,3", "1,2", "2x,-4, 3", "1,2,3,4", "abc", "0", ""})
        EXPECT_EQ(parse_colorize_bands(refused), std::nullopt) << refused;

    // Words are matched by case: "Nearest" gives sampling 1 where "nearest" gives 0, and "DIRECT"
    // gives scaling 0 where "direct" gives 2.
    const CommandLine words{"--tool", "colorize", "--sampling", "Nearest", "--scaling", "DIRECT", "--keep-existing",
                            "no", "--point-crs", "EPSG:1", "--raster-crs", "EPSG:2"};
    const ColorizeSettings odd = colorize_settings_from_args(words.args());
    EXPECT_EQ(odd.sampling, 1);
    EXPECT_EQ(odd.scaling, 0);
    EXPECT_FALSE(odd.keep_existing);
    EXPECT_EQ(odd.point_crs, "EPSG:1");
    EXPECT_EQ(odd.imagery_crs, "EPSG:2");
    const CommandLine exact{"--tool", "colorize", "--sampling", "nearest", "--scaling", "stretch"};
    const ColorizeSettings set = colorize_settings_from_args(exact.args());
    EXPECT_EQ(set.sampling, 0);
    EXPECT_EQ(set.scaling, 1);
    // Without --keep-existing the present colours are kept.
    EXPECT_TRUE(set.keep_existing);
    // The temporary CommandLine lives until the end of the full expression, so the pointers behind
    // args() stay valid while the settings are read.
    EXPECT_EQ(colorize_settings_from_args(CommandLine{"--scaling", "direct"}.args()).scaling, 2);
}

} // namespace
} // namespace tarvik
