// The earth-imagery tool against a tile server the test runs on 127.0.0.1:
// usage and argument errors, the address rules, the GeoTIFF it writes (bands,
// tiling, compression, georeferencing, read back by gdalinfo), the built-in
// provider's zoom cap, the row order, and colourising a real plot from the
// downloaded image.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <QColor>
#include <QCoreApplication>
#include <QSettings>

#include <gdal.h>
#include <gtest/gtest.h>

#include "cli/tool_entry.h"
#include "cli/tool_table.h"
#include "cli_test_util.h"
#include "imagery/earth_imagery_tool.h"
#include "imagery/web_tiles.h"
#include "pointcloud/las/las_header.h"
#include "support/test_support.h"
#include "views/fake_tile_server.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::capture_console;
using test::CommandLine;

// Runs the imagery tool inside the test process and judges it by exit code, output streams, the
// tile addresses it asked for and the GeoTIFF it leaves. Each run goes through an ImageryRun,
// which owns a local tile server and the network manager that sends the tool's requests there
// while recording the addresses asked for. The fixture first sets up the one application object
// and the settings folder that Qt needs. Tests of option reading, bounds and the geotransform call
// those functions directly. The template here is a public-looking HTTPS address, so it passes the
// address rules that would refuse the local server itself.
constexpr const char* kFakeTiles = "https://tiles.example.test/{z}/{x}/{y}.png";

// The tool with its tile requests sent to the local server.
struct ImageryRun {
    // Declared before the manager, so it is built first, when its port is needed, and destroyed
    // last, after the manager that sends to it.
    test::FakeTileServer server;
    std::unique_ptr<test::LocalTileManager> manager;
    ImageryRun() {
        // Every tile is one flat colour, so any pixel of the mosaic, and any point coloured from
        // it, has a known value. A test may replace this handler before calling run.
        server.respond = [](const QByteArray&, int) { return test::FakeResponse{200, test::pngTile(QColor(30, 120, 210))}; };
        manager = std::make_unique<test::LocalTileManager>(server.port());
    }
    // The tool is called directly, not through the tool table, because this entry accepts a
    // manager. The manager stays owned here, so its list of requests can be read after the run.
    test::Captured run(const CommandLine& line) {
        return capture_console([&] { return run_earth_imagery_cli(line.argc(), line.argv(), manager.get()); });
    }
};

// The local server and the network manager need an application object, and
// the provider setting a private settings folder; both live for the program.
class EarthImageryTool : public ::testing::Test {
protected:
    // GoogleTest calls this once before the suite's first test. The objects are function statics
    // so that they outlive the suite.
    static void SetUpTestSuite() {
        static test::ScopedHome home;
        // QCoreApplication keeps a reference to argc and uses argv for its whole life, so both
        // must live as long as it does.
        static int argc = 1;
        static char name[] = "tests_cli";
        static char* argv[] = {name, nullptr};
        // Qt allows one application object per process, so one that already exists is kept.
        if (QCoreApplication::instance() == nullptr) {
            static QCoreApplication application(argc, argv);
            // A QSettings made without arguments finds its store through these two names, so they
            // must be set before any test touches a setting.
            QCoreApplication::setOrganizationName(QStringLiteral("Morthane"));
            QCoreApplication::setApplicationName(QStringLiteral("Tarvik"));
        }
    }
};

// With no newline, find returns npos and the whole text comes back.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Returns what the command writes to standard output, or an empty text if no pipe can be opened. A
// caller that wants error output too must redirect it in the command.
std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        // A pipe can deliver less than a full buffer, so only the n bytes read are appended; a
        // count of zero ends the loop.
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

TEST_F(EarthImageryTool, UsageAndArgumentErrors) {
    const test::TempDir dir;
    const std::string out = (dir / "x.tif").string();
    struct Case {
        CommandLine line;
        int code;
        std::string err_first_line; // for help: the first line on standard output
    };
    // Exit code 2 stands for faulty arguments, 3 for a request that reads well but cannot be
    // carried out, such as a blocked address or an unknown CRS. The third case has bad bounds
    // together with --help and still exits with 0, so help is answered before the bounds are
    // checked.
    const Case cases[] = {
        {{"--tool", "earth-imagery", "--output", out}, 2,
         "Tarvik earth-imagery: download online imagery for an extent as a GeoTIFF"},
        {{"--tool", "earth-imagery", "--bounds", "0,0,1,1"}, 2,
         "Tarvik earth-imagery: download online imagery for an extent as a GeoTIFF"},
        {{"--tool", "earth-imagery", "--bounds", "1,2,3", "--output", out, "--help"}, 0,
         "Tarvik earth-imagery: download online imagery for an extent as a GeoTIFF"},
        {{"--tool", "earth-imagery", "--bounds", "1,2,3", "--output", out}, 2,
         "ERROR: --bounds needs four comma-separated numbers"},
        {{"--tool", "earth-imagery", "--bounds", "1,2,3,4,5", "--output", out}, 2,
         "ERROR: --bounds needs four comma-separated numbers"},
        // A rectangle without width cannot be georeferenced.
        {{"--tool", "earth-imagery", "--bounds", "5,2,5,4", "--output", out}, 2,
         "ERROR: --bounds must enclose an area: minx and maxx, and miny and maxy, must differ"},
        {{"--tool", "earth-imagery", "--bounds", "nan,2,5,4", "--output", out}, 2,
         "ERROR: --bounds must enclose an area: minx and maxx, and miny and maxy, must differ"},
        // The address rules hold for every provider; nothing is requested.
        {{"--tool", "earth-imagery", "--provider", "xyz", "--url", "http://a.example/{z}/{x}/{y}.png", "--bounds",
          "0,0,1,1", "--output", out},
         3, "ERROR: Earth imagery connections must use HTTPS."},
        {{"--tool", "earth-imagery", "--provider", "xyz", "--url", "https://127.0.0.1/{z}/{x}/{y}.png", "--bounds",
          "0,0,1,1", "--output", out},
         3, "ERROR: Local and private-network imagery endpoints are blocked."},
        {{"--tool", "earth-imagery", "--provider", "xyz", "--url", "https://192.168.1.10/{z}/{x}/{y}.png", "--bounds",
          "0,0,1,1", "--output", out},
         3, "ERROR: Local and private-network imagery endpoints are blocked."},
        {{"--tool", "earth-imagery", "--provider", "xyz", "--bounds", "0,0,1,1", "--output", out}, 3,
         "ERROR: Enter a valid tile-service URL."},
        {{"--tool", "earth-imagery", "--provider", "xyz", "--url", "https://tiles.example.test/{z}/{x}.png",
          "--bounds", "0,0,1,1", "--output", out},
         3, "ERROR: XYZ/TMS URLs must contain {z}, {x}, and {y} (or {-y})."},
        {{"--tool", "earth-imagery", "--provider", "xyz", "--url", kFakeTiles, "--crs", "not a crs", "--bounds",
          "0,0,1,1", "--output", out},
         3, "ERROR: Could not transform the project extent from not a crs to WGS 84."},
    };
    for (const Case& c : cases) {
        // A new server and manager for each case, so the request list below belongs to this case
        // alone.
        ImageryRun imagery;
        const test::Captured result = imagery.run(c.line);
        EXPECT_EQ(result.code, c.code) << result.err;
        // Help is an answer on standard output; every refusal goes to
        // standard error.
        const bool help = c.code == 0;
        EXPECT_EQ(first_line(help ? result.out : result.err), c.err_first_line);
        // The other stream must stay silent, so that a script reading standard output never takes
        // an error for a result.
        EXPECT_TRUE((help ? result.err : result.out).empty()) << result.out;
        EXPECT_TRUE(imagery.manager->requested.isEmpty());
        // All cases share this path, so a file left by one would also fail the cases after it.
        EXPECT_FALSE(fs::exists(out));
    }
    // The usage text is the tool's, in full; the desktop program's entry
    // reaches the tool by name and the console program does not offer it.
    EXPECT_EQ(std::string(kEarthImageryUsage).substr(0, 73),
              "Tarvik earth-imagery: download online imagery for an extent as a GeoTIFF\n");
    const CommandLine help{"--tool", "earth-imagery", "-h"};
    bool handled = false;
    // This goes through the desktop program's tool table, so it also checks that the name is
    // registered there and that handled is set.
    const test::Captured entry = capture_console([&] { return run_cli_if_requested(gui_program_cli_tools(), help.argc(), help.argv(), handled); });
    EXPECT_TRUE(handled);
    EXPECT_EQ(entry.code, 0);
    EXPECT_EQ(entry.out, kEarthImageryUsage); // names the desktop program, as the text does
    EXPECT_EQ(entry.err, "");
    EXPECT_EQ(find_cli_tool(cli_tools(), "earth-imagery", kConsoleProgram), nullptr);
    // The table does contain the tool, yet asking on behalf of the console program finds nothing:
    // the lookup filters by program as well as by name.
    EXPECT_EQ(find_cli_tool(gui_program_cli_tools(), "earth-imagery", kConsoleProgram), nullptr);
    const std::vector<CliTool> gui = gui_program_cli_tools();
    EXPECT_NE(find_cli_tool(gui, "earth-imagery", kGuiProgram), nullptr);
}

TEST_F(EarthImageryTool, OptionsReadTheFirstValueAndBoundsKeepEmptyParts) {
    // --output appears twice to show that the first value wins, and --crs comes last without a
    // value.
    const CommandLine line{"--output", "a.tif", "--tool", "earth-imagery", "--output", "b.tif", "--zoom", "12x",
                           "--tms", "true", "--crs"};
    const EarthImageryCliOptions options = read_earth_imagery_options(line.argc(), line.argv());
    EXPECT_EQ(options.output, "a.tif");
    // Values are kept as raw text at this stage; "12x" is neither refused nor cut down to 12.
    EXPECT_EQ(options.zoom, "12x");
    EXPECT_EQ(options.tms, "true");
    EXPECT_EQ(options.crs, "EPSG:4326"); // an option in the last place keeps its default
    EXPECT_EQ(options.provider, "naip");

    double bounds[4];
    // An empty part still holds its place and reads as 0, so "1,,3,4" gives 1, 0, 3, 4 and later
    // numbers do not shift left.
    ASSERT_TRUE(parse_earth_imagery_bounds("1,,3,4", bounds));
    EXPECT_EQ(bounds[0], 1.0);
    EXPECT_EQ(bounds[1], 0.0);
    EXPECT_EQ(bounds[2], 3.0);
    EXPECT_EQ(bounds[3], 4.0);
    // Spaces around a number are ignored, exponents are understood, and a part that is no number
    // reads as 0.
    ASSERT_TRUE(parse_earth_imagery_bounds(" -2.5 ,x,1e3,4", bounds));
    EXPECT_EQ(bounds[0], -2.5);
    EXPECT_EQ(bounds[1], 0.0);
    EXPECT_EQ(bounds[2], 1000.0);
    EXPECT_FALSE(parse_earth_imagery_bounds("1,2,3", bounds));
    // The trailing comma opens a fifth, empty part, and exactly four are accepted.
    EXPECT_FALSE(parse_earth_imagery_bounds("1,2,3,4,", bounds));

    // A 3 x 2 image over 0,0,300,200, in either corner order.
    const double in_order[4] = {0, 0, 300, 200};
    const double swapped[4] = {300, 200, 0, 0};
    // Both orders must give the same transform: the origin is the smallest x and largest y, 0 and
    // 200, and the pixel size is 300 / 3 = 100 by 200 / 2 = 100, negative in y because rows run
    // southwards.
    for (const double* corners : {in_order, swapped}) {
        double gt[6];
        earth_imagery_geotransform(corners, 3, 2, gt);
        EXPECT_EQ(gt[0], 0.0);
        EXPECT_EQ(gt[1], 100.0);
        EXPECT_EQ(gt[2], 0.0);
        EXPECT_EQ(gt[3], 200.0);
        EXPECT_EQ(gt[4], 0.0);
        EXPECT_EQ(gt[5], -100.0);
    }
}

// MixedConifer's plot in its own UTM zone: the tool writes the image as a
// tiled, DEFLATE-compressed 3-band Byte GeoTIFF over the bounds, and the
// colorize tool colours every point of the plot from it (the rectangle is a
// metre wider than the points on every side).
TEST_F(EarthImageryTool, DownloadsAGeoTiffThatColoursMixedConifer) {
    TARVIK_REQUIRE_SHARED_FILE(input, "MixedConifer.laz");
    const test::TempDir dir;
    // The test does not create "sub", so the tool has to make the missing folder before writing.
    const fs::path tif = dir / "sub" / "imagery.tif";
    ImageryRun imagery;
    // Swapped corners give the same rectangle.
    const test::Captured run = imagery.run(CommandLine{"--tool", "earth-imagery", "--provider", "xyz", "--url",
                                                       kFakeTiles, "--crs", "EPSG:26912", "--bounds",
                                                       "481351,3813012,481259,3812920", "--zoom", "19", "--output",
                                                       tif.string()});
    ASSERT_EQ(run.code, 0) << run.err;
    int zoom = 0, tiles = 0, width = 0, height = 0;
    char path[1024] = {};
    // The width 1023 leaves room for the terminator in the 1024-byte buffer, and the bracket form
    // reads a path with spaces up to the newline. A result of 5 means that every field was found.
    ASSERT_EQ(std::sscanf(run.out.c_str(), "EARTH_IMAGERY_OK zoom=%d tiles=%d size=%dx%d output=%1023[^\n]", &zoom,
                          &tiles, &width, &height, path),
              5)
        << run.out;
    EXPECT_EQ(zoom, 19);
    // The reported count must equal the requests really sent; more than one tile means that the
    // image had to be joined from pieces.
    EXPECT_EQ(tiles, imagery.manager->requested.size());
    EXPECT_GT(tiles, 1);
    EXPECT_EQ(std::string(path), tif.string());
    EXPECT_EQ(run.out.back(), '\n');
    // About 0.3 m Web-Mercator pixels at zoom 19 and 33 degrees north.
    EXPECT_GT(width, 250);
    // At this latitude such a pixel covers roughly 0.25 m of ground, so the 92 m wide rectangle
    // needs about 370 pixels. The range leaves room for rounding in the reprojection.
    EXPECT_LT(width, 450);
    // Progress goes to standard error, which keeps standard output to the single result line
    // parsed above.
    EXPECT_NE(run.err.find("  download 100%\n"), std::string::npos) << run.err;
    for (const QUrl& url : imagery.manager->requested)
        EXPECT_TRUE(url.toString().startsWith(QStringLiteral("https://tiles.example.test/19/"))) << url.toString().toStdString();

    GDALAllRegister();
    GDALDatasetH ds = GDALOpen(tif.c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(GDALGetRasterCount(ds), 3);
    EXPECT_EQ(GDALGetRasterXSize(ds), width);
    EXPECT_EQ(GDALGetRasterYSize(ds), height);
    double gt[6];
    ASSERT_EQ(GDALGetGeoTransform(ds, gt), CE_None);
    // The bounds were passed with swapped corners, so the origin must be the smaller x, 481259,
    // and the larger y, 3813012. Both sides measure 92 m, hence the pixel sizes 92 / width and 92
    // / height.
    EXPECT_DOUBLE_EQ(gt[0], 481259.0);
    EXPECT_DOUBLE_EQ(gt[1], 92.0 / width);
    EXPECT_DOUBLE_EQ(gt[3], 3813012.0);
    EXPECT_DOUBLE_EQ(gt[5], -92.0 / height);
    EXPECT_EQ(gt[2], 0.0);
    EXPECT_EQ(gt[4], 0.0);
    for (int b = 1; b <= 3; ++b)
        EXPECT_EQ(GDALGetRasterDataType(GDALGetRasterBand(ds, b)), GDT_Byte);
    // Closed before other readers, gdalinfo and the colorize tool, open the same file.
    GDALClose(ds);

    // An independent reader agrees on tiling, compression and the CRS.
    const std::string info = command_output("gdalinfo '" + tif.string() + "' 2>&1");
    // Without gdalinfo the shell's message arrives as the output and lacks the driver line, so
    // these checks are skipped with a log entry and the test goes on.
    if (info.find("Driver: GTiff") == std::string::npos) {
        GTEST_LOG_(INFO) << "gdalinfo not available: " << info;
    } else {
        EXPECT_NE(info.find("COMPRESSION=DEFLATE"), std::string::npos) << info;
        EXPECT_NE(info.find("Block=256x256 Type=Byte"), std::string::npos) << info;
        EXPECT_NE(info.find("Origin = (481259.000000000000000,3813012.000000000000000)"), std::string::npos) << info;
        EXPECT_NE(info.find("UTM zone 12N"), std::string::npos) << info;
        EXPECT_NE(info.find("Band 3 Block=256x256 Type=Byte"), std::string::npos) << info;
    }

    const fs::path coloured = dir / "coloured.laz";
    const CommandLine colorize{"--tool", "colorize", "--input", input.string(), "--imagery", tif.string(), "--output",
                               coloured.string()};
    const test::Captured painted = capture_console([&] {
        bool handled = false;
        return run_cli_if_requested(colorize.argc(), colorize.argv(), handled);
    });
    ASSERT_EQ(painted.code, 0) << painted.err;
    // With the rectangle wider than the plot, no point may fall outside the image: coloured equals
    // total and uncovered is 0.
    EXPECT_EQ(painted.out, "COLORIZE_OK total=37657 colored=37657 uncovered=0 output=" + coloured.string() + "\n");
    las::LasHeader header;
    std::vector<las::LasPoint> points;
    test::read_las_file(coloured, header, points);
    ASSERT_EQ(points.size(), 37657u);
    // Point format 3 has RGB fields, which the colours need.
    EXPECT_EQ(header.point_data_format, 3);
    // The first, middle and last points stand for the whole file, as the image has one colour
    // throughout.
    for (const las::LasPoint& p : {points.front(), points[points.size() / 2], points.back()}) {
        // LAS colours have 16 bits, and multiplying by 257 spreads a byte over that range: 255
        // becomes 65535 and 30 becomes 7710.
        EXPECT_EQ(p.rgb[0], 30 * 257);
        EXPECT_EQ(p.rgb[1], 120 * 257);
        EXPECT_EQ(p.rgb[2], 210 * 257);
    }
}

TEST_F(EarthImageryTool, ProviderZoomCapRowOrderAndFailuresKeepTheOldFile) {
    const test::TempDir dir;
    const fs::path tif = dir / "naip.tif";
    // The built-in provider's address is a setting; the test points it at the local server.
    QSettings().setValue(QStringLiteral("imagery/naipTileUrl"),
                         QStringLiteral("https://tiles.example.test/naip/{z}/{y}/{x}"));
    {
        // The braces end this server and manager before the later runs create their own.
        ImageryRun imagery;
        // No --provider is given, so the built-in one is used. It is asked for zoom 19 and must
        // fall back to its limit of 16, both in the report and in the addresses requested.
        const test::Captured run = imagery.run(CommandLine{"--tool", "earth-imagery", "--bounds",
                                                           "-122.001,45.0,-122.0,45.001", "--zoom", "19", "--output",
                                                           tif.string()});
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out.rfind("EARTH_IMAGERY_OK zoom=16 ", 0), 0u) << run.out;
        ASSERT_FALSE(imagery.manager->requested.isEmpty());
        for (const QUrl& url : imagery.manager->requested)
            EXPECT_TRUE(url.path().startsWith(QStringLiteral("/naip/16/"))) << url.toString().toStdString();
        GDALAllRegister();
        GDALDatasetH ds = GDALOpen(tif.c_str(), GA_ReadOnly);
        ASSERT_NE(ds, nullptr);
        // No --crs was given either, so the bounds and the raster are in the default EPSG:4326.
        EXPECT_NE(std::string(GDALGetProjectionRef(ds)).find("WGS 84"), std::string::npos);
        GDALClose(ds);
    }
    // The settings store is shared by every test in the program, so the changed address is removed
    // again.
    QSettings().remove(QStringLiteral("imagery/naipTileUrl"));

    // Row order: only the value 1 selects TMS rows (counted from the south).
    const int row = static_cast<int>(tarvikLatToTileRow(45.0005, 10));
    // Zoom 10 has 1024 rows. Latitude 45.0005 lies in row 368 counted from the north, so "1" must
    // request 1023 - 368 = 655, while "true" leaves the row at 368.
    for (const auto& [tms, expected] : {std::pair{"1", (1 << 10) - 1 - row}, std::pair{"true", row}}) {
        ImageryRun imagery;
        const test::Captured run = imagery.run(CommandLine{"--tool", "earth-imagery", "--provider", "xyz", "--url",
                                                           kFakeTiles, "--bounds", "-122.001,45.0,-122.0,45.001",
                                                           "--zoom", "10", "--tms", tms, "--output",
                                                           (dir / "rows.tif").string()});
        ASSERT_EQ(run.code, 0) << run.err;
        // The extent is small enough to lie within one tile, so the single request shows the row
        // without doubt.
        ASSERT_EQ(imagery.manager->requested.size(), 1);
        // The template ends in {y}.png, so the end of the path is the row number.
        EXPECT_TRUE(imagery.manager->requested.front().path().endsWith(QStringLiteral("/%1.png").arg(expected)))
            << imagery.manager->requested.front().toString().toStdString();
    }

    // A failed download leaves an earlier output as it was.
    const std::uintmax_t size = fs::file_size(tif);
    // The output is the GeoTIFF from the first run in this test, so there is a real file to lose.
    ImageryRun failing;
    // Every tile now answers with HTTP status 500, which makes the download fail before there is
    // an image to write.
    failing.server.respond = [](const QByteArray&, int) { return test::FakeResponse{500}; };
    const test::Captured failed = failing.run(CommandLine{"--tool", "earth-imagery", "--provider", "xyz", "--url",
                                                          kFakeTiles, "--bounds", "-122.001,45.0,-122.0,45.001",
                                                          "--zoom", "10", "--output", tif.string()});
    EXPECT_EQ(failed.code, 3);
    // Only the start is compared, since the text after it depends on the network layer.
    EXPECT_EQ(failed.err.rfind("ERROR: Tile request failed: ", 0), 0u) << failed.err;
    EXPECT_TRUE(failed.out.empty());
    EXPECT_EQ(fs::file_size(tif), size);

    // An output that is a folder is refused without touching it.
    ImageryRun folder;
    // This server answers normally, so the tiles arrive and the failure comes from creating the
    // file at a path that is a folder.
    const test::Captured refused = folder.run(CommandLine{"--tool", "earth-imagery", "--provider", "xyz", "--url",
                                                          kFakeTiles, "--bounds", "-122.001,45.0,-122.0,45.001",
                                                          "--zoom", "10", "--output", dir.path().string()});
    EXPECT_EQ(refused.code, 3);
    // Searched for anywhere in the text, because download progress may come before it on the same
    // stream.
    EXPECT_NE(refused.err.find("ERROR: could not create the GeoTIFF\n"), std::string::npos) << refused.err;
    EXPECT_TRUE(fs::is_directory(dir.path()));
}

} // namespace
} // namespace tarvik
