// The canopy gap tool: a whole run on a CHM made with GDAL (result lines,
// the three products, their placement and coordinate system), the boundary
// switch, the option refusals and the progress lines.

#include <cmath>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_srs_api.h>

#include "cli/canopy_gap_tool.h"
#include "cli_test_util.h"
#include "runtime/gdal_registration.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::capture_console;
using test::CommandLine;
using test::lines_of;

// A corner that single precision cannot hold.
constexpr double kWest = 500000.3;
// Single precision would move the corner visibly: floats near 500000 are 0.03125 apart and turn
// 500000.3 into 500000.3125, and near 4000100 they are 0.25 apart and turn 4000100.7 into
// 4000100.75. Both errors are far above the 1e-6 allowed when the id raster's corner is checked.
constexpr double kNorth = 4000100.7;

// 100 x 100 cells of 1 m at height 20 with an interior 10 x 10 hole and a
// 3 x 3 hole on the west edge, both of height 0; UTM 33N.
void write_chm(const fs::path& path) {
    // Has to come first: GDALGetDriverByName finds only drivers that are already registered.
    ensure_gdal_registered();
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    GDALDatasetH ds = GDALCreate(driver, path.c_str(), 100, 100, 1, GDT_Float32, nullptr);
    // ASSERT macros leave the enclosing function with a plain return, so a helper that uses them
    // has to return void.
    ASSERT_NE(ds, nullptr);
    // Origin x, cell width, row rotation, origin y, column rotation, cell height. The height is
    // negative because rows run south, so the top left corner of cell (r, c) is at (kWest + c,
    // kNorth - r).
    double gt[6] = {kWest, 1.0, 0.0, kNorth, 0.0, -1.0};
    GDALSetGeoTransform(ds, gt);
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, 32633);
    char* wkt = nullptr;
    OSRExportToWkt(srs, &wkt);
    GDALSetProjection(ds, wkt);
    // OSRExportToWkt allocated the string and left it to the caller; the dataset has its own copy
    // by now.
    CPLFree(wkt);
    OSRDestroySpatialReference(srs);
    std::vector<float> cells(100 * 100, 20.0f);
    // Rows 40 to 49 and columns 30 to 39 make 100 cells that touch no raster edge.
    for (int r = 40; r < 50; ++r)
        for (int c = 30; c < 40; ++c)
            cells[static_cast<std::size_t>(r * 100 + c)] = 0.0f;
    // Rows 70 to 72 and columns 0 to 2 make 9 cells. Column 0 is the raster's edge, which is what
    // turns this hole into a boundary gap.
    for (int r = 70; r < 73; ++r)
        for (int c = 0; c < 3; ++c)
            cells[static_cast<std::size_t>(r * 100 + c)] = 0.0f;
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, 100, 100, cells.data(), 100, 100, GDT_Float32, 0,
                           0),
              CE_None);
    // Closing flushes the cells to disk. The tool opens the file by its path, so the dataset must
    // be closed before any run.
    GDALClose(ds);
}

// Runs the tool inside the test process and collects its return code and both output streams, so a
// test can compare them as plain values.
test::Captured canopy_gap(const CommandLine& line) {
    return capture_console([&] { return run_canopy_gap_cli(line.argc(), line.argv()); });
}

// One run with default options, followed from the printed lines to the files they name. The id
// raster is then opened again and compared with the CHM cell by cell at chosen places, so a result
// that is right in number but wrong in position still fails.
TEST(CanopyGapTool, WritesTheThreeProductsAndItsResultLines) {
    test::TempDir dir;
    write_chm(dir / "chm.tif");
    // Neither "gaps" nor "run" exists yet, so the tool has to create both levels.
    const fs::path out = dir / "gaps" / "run";
    const std::string chm_path = (dir / "chm.tif").string();
    const test::Captured r =
        canopy_gap(CommandLine{"--tool", "canopy-gap", "--input", chm_path, "--output", out.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    // The two holes give 100 + 9 = 109 cells. A cell covers 1 m2, so the area is also 109, and 109
    // of 10000 cells is 1.09 percent.
    const std::vector<std::string> expected = {
        "gaps=2",
        "gap_cells=109",
        "gap_area_m2=109",
        "gap_fraction_pct=1.09",
        "", // the exponent, checked below
        "raster=" + (out / "canopy_gap_ids.tif").string(),
        "polygons=" + (out / "canopy_gaps.gpkg").string(),
        "statistics=" + (out / "canopy_gap_statistics.csv").string(),
    };
    const std::vector<std::string> lines = lines_of(r.out);
    // Must stop the test on a mismatch, because the loop below uses the same index for both
    // vectors.
    ASSERT_EQ(lines.size(), expected.size()) << r.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Only the key of the exponent line is compared; its value is left open.
        if (i == 4)
            EXPECT_EQ(lines[i].rfind("power_law_lambda=", 0), 0u);
        else
            EXPECT_EQ(lines[i], expected[i]);
    }

    const std::string gpkg = test::read_text_file(out / "canopy_gaps.gpkg");
    // A GeoPackage is an SQLite database, and such a file begins with this text.
    EXPECT_EQ(gpkg.rfind("SQLite format 3", 0), 0u);
    const std::string csv = test::read_text_file(out / "canopy_gap_statistics.csv");
    // Three lines fit a header and one row for each of the two gaps.
    EXPECT_EQ(lines_of(csv).size(), 3u) << csv;

    // The id raster lies exactly on the CHM, in the CHM's coordinate system.
    GDALDatasetH chm = GDALOpen((dir / "chm.tif").c_str(), GA_ReadOnly);
    GDALDatasetH ids = GDALOpen((out / "canopy_gap_ids.tif").c_str(), GA_ReadOnly);
    ASSERT_NE(chm, nullptr);
    ASSERT_NE(ids, nullptr);
    double gt[6];
    ASSERT_EQ(GDALGetGeoTransform(ids, gt), CE_None);
    EXPECT_NEAR(gt[0], kWest, 1e-6);
    EXPECT_NEAR(gt[3], kNorth, 1e-6);
    EXPECT_DOUBLE_EQ(gt[1], 1.0);
    EXPECT_DOUBLE_EQ(gt[5], -1.0);
    EXPECT_EQ(GDALGetRasterXSize(ids), 100);
    EXPECT_EQ(GDALGetRasterYSize(ids), 100);
    OGRSpatialReferenceH a = OSRNewSpatialReference(GDALGetProjectionRef(chm));
    OGRSpatialReferenceH b = OSRNewSpatialReference(GDALGetProjectionRef(ids));
    // The parsed systems are compared, not their WKT, since the same system can be written in more
    // than one way.
    EXPECT_TRUE(OSRIsSame(a, b));
    OSRDestroySpatialReference(a);
    OSRDestroySpatialReference(b);
    // The interior hole's cells carry one id, placed where the CHM has them.
    std::vector<std::int32_t> values(100 * 100);
    // GDAL converts to the buffer's type while reading, so the check doesn't depend on how the ids
    // are stored.
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ids, 1), GF_Read, 0, 0, 100, 100, values.data(), 100, 100, GDT_Int32, 0,
                           0),
              CE_None);
    // Row 45, column 35 lies inside the large hole, and row 71, column 1 is the middle of the edge
    // hole. The test asks only for two different nonzero ids, not for particular numbers.
    const std::int32_t interior = values[45 * 100 + 35];
    const std::int32_t edge = values[71 * 100 + 1];
    EXPECT_NE(interior, 0);
    EXPECT_NE(edge, 0);
    EXPECT_NE(interior, edge);
    // Row 39 is just above the hole, column 40 just right of it, and (49, 39) is its last cell.
    // Together they catch a shift of a single cell up or to the left, and one down or to the right
    // through the last check.
    EXPECT_EQ(values[39 * 100 + 35], 0);
    EXPECT_EQ(values[45 * 100 + 40], 0);
    EXPECT_EQ(values[49 * 100 + 39], interior);
    GDALClose(chm);
    GDALClose(ids);

    // Progress percentages are printed only when they change.
    std::vector<std::string> reports;
    std::istringstream progress(r.err);
    // Reports are separated by carriage returns, so the stream is split there and cut at the
    // percent sign. A piece holding only the closing newline is no report and is dropped.
    for (std::string piece; std::getline(progress, piece, '\r');)
        if (!piece.empty() && piece != "\n")
            reports.push_back(piece.substr(0, piece.find('%')));
    ASSERT_FALSE(reports.empty()) << r.err;
    for (std::size_t i = 1; i < reports.size(); ++i)
        EXPECT_NE(reports[i], reports[i - 1]) << r.err;
}

// Same CHM, but the 9 edge cells must go: 109 - 9 = 100 cells in one gap. The heights are only 0
// and 20, so a threshold of 2.5 separates them clearly, and the solid square stays one gap with 4
// neighbours as well.
TEST(CanopyGapTool, ExcludingBoundaryGapsDropsTheEdgeHole) {
    test::TempDir dir;
    write_chm(dir / "chm.tif");
    const test::Captured r = canopy_gap(CommandLine{"--tool", "canopy-gap", "--input", (dir / "chm.tif").string(),
                                                    "--output", (dir / "out").string(), "--exclude-boundary",
                                                    "--threshold", "2.5m", "--connectivity", "4"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "gaps=1");
    EXPECT_EQ(lines[1], "gap_cells=100");
}

TEST(CanopyGapTool, OptionReading) {
    CanopyGapCliOptions options;
    // The threshold is given twice and the later value, " 3", wins despite its leading space. The
    // word after --input is taken as its value even though it starts with dashes.
    const CommandLine line{"--tool", "canopy-gap", "--threshold", "2.5m", "--min-area", "0", "--max-area", "50",
                           "--connectivity", "4", "--input", "--odd.tif", "--threshold", " 3"};
    std::string error;
    ASSERT_TRUE(parse_canopy_gap_cli(line.argc(), line.argv(), options, error)) << error;
    EXPECT_EQ(options.params.height_threshold, 3.0);
    EXPECT_EQ(options.params.min_gap_area, 0.0);
    EXPECT_EQ(options.params.max_gap_area, 50.0);
    EXPECT_EQ(options.params.connectivity, 4);
    // None of these switches was on the line, so the checks from here on pin their defaults.
    EXPECT_FALSE(options.params.exclude_boundary_gaps);
    EXPECT_TRUE(options.params.write_statistics);
    EXPECT_TRUE(options.params.estimate_size_distribution);
    EXPECT_EQ(options.input, fs::path("--odd.tif"));
    EXPECT_FALSE(options.help);

    struct Refused {
        CommandLine line;
        std::string message;
    };
    // "1e999" is beyond the range of a double and "nan" is not >= 0, so both get the same message
    // as plain text does. The connectivity message speaks of 4 to 8, so a 6 passes here and is
    // refused only by the run itself.
    const Refused refused[] = {
        {CommandLine{"--tool", "canopy-gap", "--input", "a.tif", "--threshold"}, "Missing value for --threshold"},
        {CommandLine{"--tool", "canopy-gap", "--min-area", "big"},
         "Invalid value for --min-area: \"big\" (expected a number >= 0)"},
        {CommandLine{"--tool", "canopy-gap", "--connectivity", "eight"},
         "Invalid value for --connectivity: \"eight\" (expected a whole number from 4 to 8)"},
        {CommandLine{"--tool", "canopy-gap", "--max-area", "1e999"},
         "Invalid value for --max-area: \"1e999\" (expected a number >= 0)"},
        {CommandLine{"--tool", "canopy-gap", "--threshold", "nan"},
         "Invalid value for --threshold: \"nan\" (expected a number >= 0)"},
        {CommandLine{"--tool", "canopy-gap", "--threshold", "-1"},
         "Invalid value for --threshold: \"-1\" (expected a number >= 0)"},
    };
    for (const Refused& r : refused) {
        // Fresh options and a fresh message for each case, so nothing left by an earlier refusal
        // can satisfy a later check.
        CanopyGapCliOptions each;
        std::string message;
        EXPECT_FALSE(parse_canopy_gap_cli(r.line.argc(), r.line.argv(), each, message)) << r.message;
        EXPECT_EQ(message, r.message);
    }
}

// Exit codes pinned here: 2 for a refused command line, 3 for an input that is missing, 5 for an
// output folder that can't be made, and 0 for help.
TEST(CanopyGapTool, RefusalsAndTheirExitCodes) {
    test::TempDir dir;
    write_chm(dir / "chm.tif");
    const std::string chm = (dir / "chm.tif").string();
    const std::string out = (dir / "out").string();
    struct Case {
        CommandLine line;
        int code;
        std::string err;
    };
    // Reading each option alone can't catch a minimum of 100 above a maximum of 50. That check
    // comes after parsing and shares its message with connectivity 6.
    const Case cases[] = {
        {CommandLine{"--tool", "canopy-gap", "--output", out, "--threshold", "5"}, 2,
         "ERROR: --input and --output are required. Use --tool canopy-gap --help.\n"},
        {CommandLine{"--tool", "canopy-gap", "--input", chm}, 2,
         "ERROR: --input and --output are required. Use --tool canopy-gap --help.\n"},
        {CommandLine{"--tool", "canopy-gap", "--input", chm, "--output", out, "--min-area", "100", "--max-area", "50"},
         2, "ERROR: invalid area range or connectivity.\n"},
        {CommandLine{"--tool", "canopy-gap", "--input", chm, "--output", out, "--connectivity", "6"}, 2,
         "ERROR: invalid area range or connectivity.\n"},
        {CommandLine{"--tool", "canopy-gap", "--input", chm, "--output", out, "--min-area", "-1"}, 2,
         "ERROR: Invalid value for --min-area: \"-1\" (expected a number >= 0)\n"},
        {CommandLine{"--tool", "canopy-gap", "--input", chm, "--output", out, "--min-area", "nan"}, 2,
         "ERROR: Invalid value for --min-area: \"nan\" (expected a number >= 0)\n"},
        {CommandLine{"--tool", "canopy-gap", "--input", chm, "--output", out, "--threshold", "nan"}, 2,
         "ERROR: Invalid value for --threshold: \"nan\" (expected a number >= 0)\n"},
        {CommandLine{"--tool", "canopy-gap", "--input", chm, "--output", out, "--threshold", "-1"}, 2,
         "ERROR: Invalid value for --threshold: \"-1\" (expected a number >= 0)\n"},
        {CommandLine{"--tool", "canopy-gap", "--input", (dir / "missing.tif").string(), "--output", out}, 3, ""},
    };
    for (const Case& c : cases) {
        const test::Captured r = canopy_gap(c.line);
        EXPECT_EQ(r.code, c.code) << c.err;
        // An empty expected text marks the missing input, where only the "ERROR: " prefix is
        // fixed.
        if (!c.err.empty())
            EXPECT_EQ(r.err, c.err);
        else
            EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
        // All cases share one output path, so the folder must not appear even when the options are
        // fine and only the input is missing.
        EXPECT_FALSE(fs::exists(out)) << c.err;
    }

    // Help stops the walk: nothing is read or written, whatever follows.
    const test::Captured help = canopy_gap(
        CommandLine{"--tool", "canopy-gap", "--input", chm, "--output", out, "--help", "--threshold"});
    // The last --threshold has no value and would be refused on its own. It comes after --help and
    // is never reached.
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, kCanopyGapUsage);
    EXPECT_EQ(help.err, "");
    EXPECT_FALSE(fs::exists(out));

    // The CHM itself is never a product's target.
    fs::create_directories(dir / "same");
    // The copy bears the name of the id raster product, and its folder is then passed as the
    // output, so input and product would be one file.
    fs::copy_file(chm, dir / "same" / "canopy_gap_ids.tif");
    const std::string before = test::read_text_file(dir / "same" / "canopy_gap_ids.tif");
    const test::Captured same = canopy_gap(CommandLine{"--tool", "canopy-gap", "--input",
                                                       (dir / "same" / "canopy_gap_ids.tif").string(), "--output",
                                                       (dir / "same").string()});
    EXPECT_EQ(same.code, 2);
    EXPECT_EQ(same.err, "ERROR: Output must differ from input.\n");
    EXPECT_EQ(test::read_text_file(dir / "same" / "canopy_gap_ids.tif"), before);

    // An output folder that cannot be made (here under a file; a folder the
    // user may not write fails the same way) is a failed run with its reason,
    // not an escaped exception.
    test::write_text_file(dir / "plain", "a file, not a folder");
    const fs::path unmakeable = dir / "plain" / "gaps";
    const test::Captured blocked =
        canopy_gap(CommandLine{"--tool", "canopy-gap", "--input", chm, "--output", unmakeable.string()});
    EXPECT_EQ(blocked.code, 5); // an output not written
    // Only the text up to the colon is compared, because the reason after it can differ between
    // systems.
    EXPECT_EQ(blocked.err.rfind("ERROR: Could not create the output folder " + unmakeable.string() + ": ", 0), 0u)
        << blocked.err;
    EXPECT_EQ(blocked.out, "");
    EXPECT_EQ(test::read_text_file(dir / "plain"), "a file, not a folder");
}

} // namespace
} // namespace tarvik
