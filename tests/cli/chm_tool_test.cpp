// The canopy height model tool: its argument rules, the raster and manifest it
// writes, the order in which the point streaming feeds the algorithms, and
// runs over real clouds.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gdal.h>
#include <cpl_conv.h>
#include <gdal_utils.h>
#include <gtest/gtest.h>

#include "canopy/chm_registry.h"
#include "cli/chm_point_stream.h"
#include "cli/chm_tool.h"
#include "cli/normalize_tool.h"
#include "cli_test_util.h"
#include "runtime/gdal_registration.h"
#include "support/synthetic_cloud.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::capture_console;
using test::CommandLine;

// Exercises the canopy height model command end to end and the point reading beneath it. Scenes
// are built as world coordinates, written to temporary LAS/LAZ files, passed through the command
// with the console captured, and checked through exit code, stderr lines, manifest and the raster
// read back with GDAL. Exit code 2 marks refused arguments, 3 unreadable input and 5 a failed
// write. The streaming tests bypass the command: a recording algorithm keeps the points it is fed,
// and these are compared with a plain sequential read of the same files, so both order and values
// count.
test::Captured run_chm(const CommandLine& line) {
    return capture_console([&] { return run_chm_cli(line.argc(), line.argv()); });
}

// A point in world units before it is scaled to LAS integers. In the inputs given to the tool, z
// is a height above ground, since that is what the tool expects.
struct WorldPoint {
    double x, y, z;
    // The default lets scenes list three values per point. A value of 0 can be given on purpose to
    // store a return number outside the normal range, which the reader is expected to turn into 1.
    std::uint8_t return_number = 1;
};

// Writes the points with the given scale and offset; the header bounds are
// those of the points unless `bounds` (min x, min y, max x, max y) is given.
void write_points(const fs::path& path, const std::vector<WorldPoint>& points, bool compress,
                  std::uint8_t format = 1, double offset_x = 0.0, double offset_y = 0.0,
                  const std::vector<double>& bounds = {}) {
    las::LasHeader header;
    // Point formats from 6 upwards belong to LAS 1.4; the older ones are written here as LAS 1.2,
    // whose header is 227 bytes long.
    header.version_minor = format >= 6 ? 4 : 2;
    header.point_data_format = format;
    // These are the fixed record sizes: 20 bytes for format 0, 28 for format 1 and 30 for format
    // 6. Other formats have other sizes, so a new format needs its own length here.
    header.point_data_record_length = format >= 6 ? 30 : 28;
    if (format == 0)
        header.point_data_record_length = 20;
    // The scale must stay equal to the 0.01 used as divisor in the loop below, or the stored
    // integers decode to other coordinates. The z axis gets no offset, so the z conversion
    // subtracts none.
    header.scale_x = header.scale_y = header.scale_z = 0.01;
    header.offset_x = offset_x;
    header.offset_y = offset_y;
    // Inverted extremes make the first point set both ends of each axis. With no points the header
    // would keep these inverted bounds.
    header.min_x = header.min_y = header.min_z = 1e300;
    header.max_x = header.max_y = header.max_z = -1e300;
    std::vector<las::LasPoint> records;
    records.reserve(points.size());
    for (const WorldPoint& w : points) {
        las::LasPoint p;
        // Rounding matters because a quotient such as 0.25 / 0.01 may fall just below a whole
        // number, and truncation would then lose a full step. The result must fit 32 bits, which
        // at this scale allows about 21.4 million units from the offset: 4000000.5 with offset 0
        // becomes 400000050.
        p.x = static_cast<std::int32_t>(std::lround((w.x - offset_x) / 0.01));
        p.y = static_cast<std::int32_t>(std::lround((w.y - offset_y) / 0.01));
        p.z = static_cast<std::int32_t>(std::lround(w.z / 0.01));
        if (format >= 6) {
            // Formats 6 and up keep the return fields in the extended members, so the legacy ones
            // are left alone in this branch and the reverse holds in the other.
            p.extended_point_type = 1;
            p.extended_return_number = w.return_number;
            // A return number of 0 still gets one return in total, so the pulse count stays at
            // least 1.
            p.extended_number_of_returns = std::max<std::uint8_t>(1, w.return_number);
        } else {
            p.return_number = w.return_number;
            p.number_of_returns = std::max<std::uint8_t>(1, w.return_number);
        }
        records.push_back(p);
        header.min_x = std::min(header.min_x, w.x);
        header.max_x = std::max(header.max_x, w.x);
        header.min_y = std::min(header.min_y, w.y);
        header.max_y = std::max(header.max_y, w.y);
        header.min_z = std::min(header.min_z, w.z);
        header.max_z = std::max(header.max_z, w.z);
    }
    // Replaces the x and y bounds only; z keeps the range of the points. A list of another length,
    // such as the empty default, leaves the computed bounds in place.
    if (bounds.size() == 4) {
        header.min_x = bounds[0];
        header.min_y = bounds[1];
        header.max_x = bounds[2];
        header.max_y = bounds[3];
    }
    // The point count has a separate field for the newer formats, which is 64 bits wide, while the
    // legacy field holds 32 bits. Only the field that matches the format is filled.
    if (format >= 6)
        header.extended_point_count = points.size();
    else
        header.legacy_point_count = static_cast<std::uint32_t>(points.size());
    test::write_las_file(path, header, records, compress);
}

// Ground at 0 over 20 x 20 m from (500000, 4000000), a 10 x 10 m block at 5 m,
// and the south-east cell holding only a point at -0.01 m.
std::vector<WorldPoint> block_scene() {
    // One point falls in the centre of each 1 m cell, and each of the 100 block cells gets a
    // second one: 400 + 100 = 500 points. Of these, 101 lie at -0.01, namely the 100 extras and
    // the corner.
    std::vector<WorldPoint> points;
    for (int row = 0; row < 20; ++row) {
        for (int col = 0; col < 20; ++col) {
            const double x = 500000.5 + col;
            const double y = 4000000.5 + row;
            // Row 0 is the southern edge because y grows with the row. This cell holds nothing at
            // or above 0, so it must come out as nodata rather than as ground.
            if (row == 0 && col == 19) {
                points.push_back({x, y, -0.01});
                continue;
            }
            // Columns and rows 5 to 14 form the block, leaving a margin of 5 m on each side.
            const bool block = col >= 5 && col < 15 && row >= 5 && row < 15;
            points.push_back({x, y, block ? 5.0 : 0.0});
            // The extra point shares the cell with the 5 m one (x + 0.7, y + 0.3 within it), so a
            // cell that let the later or the lower point win would no longer read 5.
            if (block)
                points.push_back({x + 0.2, y - 0.2, -0.01});
        }
    }
    return points;
}

// Holds what the tests need from a raster after the dataset is closed. Zero sizes with empty cells
// mean the file did not open; sizes with empty cells mean the pixel read failed. Check the sizes
// or the cells before indexing.
struct Raster {
    int cols = 0, rows = 0;
    double transform[6] = {};
    std::vector<float> cells; // north row first, as stored
    std::string info;         // what gdalinfo prints
    std::string projection;
};

Raster read_raster(const fs::path& path) {
    // GDAL finds no driver until its drivers are registered, so this has to come before the open.
    ensure_gdal_registered();
    Raster r;
    GDALDatasetH dataset = GDALOpen(path.c_str(), GA_ReadOnly);
    if (dataset == nullptr)
        return r;
    r.cols = GDALGetRasterXSize(dataset);
    r.rows = GDALGetRasterYSize(dataset);
    GDALGetGeoTransform(dataset, r.transform);
    // GDAL owns the returned text, and it is copied into the string while the dataset is still
    // open.
    r.projection = GDALGetProjectionRef(dataset) != nullptr ? GDALGetProjectionRef(dataset) : "";
    r.cells.resize(static_cast<std::size_t>(r.cols) * static_cast<std::size_t>(r.rows));
    // Reads band 1 at full size in one call. The buffer has the same width and height as the
    // window, so no resampling takes place, and GDAL converts to 32-bit floats if the band has
    // another type.
    if (GDALRasterIO(GDALGetRasterBand(dataset, 1), GF_Read, 0, 0, r.cols, r.rows, r.cells.data(), r.cols, r.rows,
                     GDT_Float32, 0, 0) != CE_None)
        r.cells.clear();
    // GDALInfo hands over a buffer that the caller must release with CPLFree. It is called before
    // the dataset is closed because it reads from the open handle.
    char* info = GDALInfo(dataset, nullptr);
    if (info != nullptr) {
        r.info = info;
        CPLFree(info);
    }
    GDALClose(dataset);
    return r;
}

// Binary mode keeps the bytes unchanged, which the byte-for-byte comparison of two runs depends
// on. A file that cannot be opened gives an empty string, so callers check existence first.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// --- arguments ------------------------------------------------------------------

TEST(ChmToolArguments, RefusalsAndTheirExitCodes) {
    test::TempDir dir;
    const std::string las = (dir / "n.las").string();
    // The two points lie 100 km apart. At a resolution of 0.000001 that asks for about 100 billion
    // cells per side, which triggers the extent refusal in the last case, while the file itself
    // stays tiny.
    write_points(las, {{0.5, 0.5, 1.0}, {100000.5, 100000.5, 2.0}}, false);
    test::write_text_file(dir / "notes.txt", "x");
    const std::string out = (dir / "o.tif").string();
    struct Case {
        CommandLine line;
        std::string error;
    };
    // The text file exists but has no LAS/LAZ extension, and the absent file has the extension but
    // does not exist; both get the same message. Content is not judged at this stage: a .las file
    // holding plain text passes the argument rules and fails later with code 3. Method names are
    // case-sensitive, so ALL is unknown while all is merely refused for a single file.
    const Case cases[] = {
        {CommandLine{"--tool", "chm"}, "use --input/--output for one file or --input-dir/--output-dir for a catalog"},
        {CommandLine{"--tool", "chm", "--input-dir", dir.path().string()},
         "use --input/--output for one file or --input-dir/--output-dir for a catalog"},
        {CommandLine{"--tool", "chm", "--input", las}, "single-file CHM requires both --input and --output"},
        {CommandLine{"--tool", "chm", "--output", out}, "single-file CHM requires both --input and --output"},
        {CommandLine{"--tool", "chm", "--input", (dir / "notes.txt").string(), "--output", out},
         "--input must be an existing LAS/LAZ file"},
        {CommandLine{"--tool", "chm", "--input", (dir / "absent.las").string(), "--output", out},
         "--input must be an existing LAS/LAZ file"},
        {CommandLine{"--tool", "chm", "--input", las, "--output", out, "--method", "all"},
         "--method all requires --input-dir/--output-dir catalog mode"},
        {CommandLine{"--tool", "chm", "--input", las, "--output", las}, "Output must differ from input."},
        {CommandLine{"--tool", "chm", "--input", las, "--output", out, "--resolution", "0"},
         "Invalid value for --resolution: \"0\" (expected a number > 0)"},
        {CommandLine{"--tool", "chm", "--input", las, "--output", out, "--resolution", "nan"},
         "Invalid value for --resolution: \"nan\" (expected a number > 0)"},
        {CommandLine{"--tool", "chm", "--input", las, "--output", out, "--idw-k", "0"},
         "Invalid value for --idw-k: \"0\" (expected a whole number >= 1)"},
        {CommandLine{"--tool", "chm", "--input", las, "--output", out, "--spike-freeze-distance", "0"},
         "Invalid value for --spike-freeze-distance: \"0\" (expected a number > 0)"},
        {CommandLine{"--tool", "chm", "--input", las, "--output", out, "--subcircle", "-1"},
         "Invalid value for --subcircle: \"-1\" (expected a number >= 0)"},
        {CommandLine{"--tool", "chm", "--input", las, "--output", out, "--method", "ALL"}, "unknown CHM method ALL"},
        {CommandLine{"--tool", "chm", "--input-dir", (dir / "empty").string(), "--output-dir", (dir / "o").string()},
         "no LAS/LAZ inputs"},
        {CommandLine{"--tool", "chm", "--input", las, "--output", out, "--resolution", "0.000001"},
         "CHM raster extent is too large"},
    };
    // The empty catalog folder must exist before the loop runs, so that its case reaches the
    // search for inputs instead of failing on a missing folder.
    fs::create_directories(dir / "empty");
    for (const Case& c : cases) {
        const test::Captured r = run_chm(c.line);
        EXPECT_EQ(r.code, 2) << c.error;
        // Only the start of the message is compared, so a case may leave out whatever the tool
        // prints after it.
        EXPECT_TRUE(r.err.starts_with("ERROR: " + c.error)) << r.err;
        EXPECT_EQ(r.out, "") << c.error;
    }
    // One check after the loop covers all the cases that named this output: none of them may leave
    // a raster behind.
    EXPECT_FALSE(fs::exists(out));
    // The refusal of an output equal to the input kept the input intact.
    EXPECT_EQ(fs::file_size(las), 227u + 2u * 28u);
}

TEST(ChmToolArguments, AcceptedValuesAndHelp) {
    test::TempDir dir;
    // The upper-case extension checks that the test for LAS/LAZ names ignores case.
    const std::string las = (dir / "n.LAZ").string();
    write_points(las, {{0.5, 0.5, 1.0}, {1.5, 1.5, 2.0}}, true);
    // The 1 x 1 raster proves that "1.5m" was read as 1.5: x and y run from 0.5 to 1.5, which
    // snaps to 0 to 1.5, a single cell. At a resolution of 1 the snapped range would be 0 to 2,
    // giving two cells each way. A spike height buffer of 0 is allowed, unlike a freeze distance
    // of 0.
    const test::Captured ok = run_chm(CommandLine{"--tool", "chm", "--input", las, "--output", (dir / "o.tif").string(),
                                                  "--spike-height-buffer", "0", "--resolution", "1.5m"});
    EXPECT_EQ(ok.code, 0) << ok.err;
    EXPECT_TRUE(std::regex_search(ok.err, std::regex("\nCHM_OK method=p2r backend=\\S+ rows=1 cols=1 points=2\n")))
        << ok.err;

    // Help ends the parsing where it stands. The unreadable --idw-k value after it is never
    // reported, and the usage text goes to stdout with code 0 and an empty stderr.
    const test::Captured help = run_chm(CommandLine{"--tool", "chm", "--resolution", "2", "--help", "--idw-k", "x"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, kChmUsage);
    EXPECT_TRUE(
        help.out.starts_with("Tarvik CHM v0.1.8.11\n  Single file: TarvikCLI --tool chm --input <normalized.laz>"));
    EXPECT_EQ(help.err, "");

    // A value is taken as it is, even one that looks like an option.
    const test::Captured value = run_chm(CommandLine{"--tool", "chm", "--method", "--help"});
    EXPECT_EQ(value.code, 2);
}

TEST(ChmToolArguments, UnreadableNumbersAreRefusedWithTheOptionNamed) {
    struct Case {
        CommandLine line;
        std::string err;
    };
    // Neither line names an input or output, yet the error is about the number. Values are
    // therefore checked while the options are read, before the rules about paths apply.
    const Case cases[] = {
        {CommandLine{"--tool", "chm", "--resolution", "x"},
         "ERROR: Invalid value for --resolution: \"x\" (expected a number > 0)\n"},
        {CommandLine{"--tool", "chm", "--idw-k", "k"},
         "ERROR: Invalid value for --idw-k: \"k\" (expected a whole number >= 1)\n"},
    };
    for (const Case& c : cases) {
        const test::Captured r = test::capture_console([&] { return run_chm_cli(c.line.argc(), c.line.argv()); });
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(ChmToolArguments, Thresholds) {
    // Items that are empty, unreadable or too large for a double (1e999) are dropped, and the rest
    // are sorted with duplicates kept. Thus "a,5,,2" gives 2 and 5. If nothing usable remains, the
    // five default thresholds are returned. A space before a number does no harm.
    const std::pair<std::string, std::vector<double>> cases[] = {
        {"a,5,,2", {2.0, 5.0}},
        {"", {0.0, 2.0, 5.0, 10.0, 15.0}},
        {"x", {0.0, 2.0, 5.0, 10.0, 15.0}},
        {"10, 3,3,1e999", {3.0, 3.0, 10.0}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parse_chm_thresholds(text), expected) << text;
}

// --- one run ----------------------------------------------------------------------

TEST(ChmTool, SingleFileRasterManifestAndLines) {
    test::TempDir dir;
    const fs::path input = dir / "n.las";
    const std::vector<WorldPoint> scene = block_scene();
    write_points(input, scene, false);
    // The folder "out" does not exist yet, so the run also has to create it.
    const fs::path output = dir / "out" / "chm.tif";
    const test::Captured r = run_chm(CommandLine{"--tool", "chm", "--input", input.string(), "--output",
                                                 output.string(), "--method", "p2r", "--resolution", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");

    // Finishing an algorithm that was fed nothing is enough to learn its backend and description.
    // Taking them from the registry spares the test from repeating those texts.
    const chm::ChmResult p2r = chm::make_builtin_registry().find("p2r")->factory()->finish();
    const std::string p2r_backend = p2r.backend;
    // The fixture declares no CRS: the raster carries none, and a line says so.
    const std::regex lines("CHM_TIMING read_consume_seconds=[0-9.e+-]+\n"
                           "WARNING: " + input.string() + " declares no coordinate system; its products carry none\\.\n"
                           "CHM_OK method=p2r backend=" + p2r_backend + " rows=20 cols=20 points=" +
                           std::to_string(scene.size()) +
                           "\n"
                           "CHM_TIMING method=p2r compute_seconds=[0-9.e+-]+ write_seconds=[0-9.e+-]+\n"
                           "CHM_TIMING total_seconds=[0-9.e+-]+\n");
    // A full match, not a search: stderr must hold these five lines in this order and nothing
    // else. The point count is 500, so it includes the 101 records below 0 that never reach a
    // cell.
    EXPECT_TRUE(std::regex_match(r.err, lines)) << r.err;

    const Raster raster = read_raster(output);
    ASSERT_EQ(raster.cols, 20);
    ASSERT_EQ(raster.rows, 20);
    EXPECT_NE(raster.info.find("Type=Float32"), std::string::npos) << raster.info;
    // Type, nodata, compression and predictor are looked up in the gdalinfo text. Predictor 3 is
    // the floating-point one and goes with the Float32 type.
    EXPECT_NE(raster.info.find("NoData Value=-9999"), std::string::npos);
    EXPECT_NE(raster.info.find("COMPRESSION=DEFLATE"), std::string::npos);
    EXPECT_NE(raster.info.find("PREDICTOR=3"), std::string::npos);
    EXPECT_EQ(raster.projection, "");
    // The transform gives the north-west corner and the cell size. Points run from 500000.5 to
    // 500019.5 in x and 4000000.5 to 4000019.5 in y, so the edges snap to whole metres and the top
    // lies at 4000000 + 20. The negative row step means rows run southwards.
    EXPECT_EQ(raster.transform[0], 500000.0);
    EXPECT_EQ(raster.transform[3], 4000020.0);
    EXPECT_EQ(raster.transform[1], 1.0);
    EXPECT_EQ(raster.transform[5], -1.0);
    for (int row = 0; row < 20; ++row) {
        for (int col = 0; col < 20; ++col) {
            // The raster stores the north row first while the scene counts rows from the south, so
            // raster row 19 is scene row 0.
            const int south_row = 19 - row;
            const bool block = col >= 5 && col < 15 && south_row >= 5 && south_row < 15;
            float expected = block ? 5.0f : 0.0f;
            if (south_row == 0 && col == 19)
                expected = -9999.0f; // only a point below ground fell there
            EXPECT_EQ(raster.cells[static_cast<std::size_t>(row) * 20 + col], expected) << row << "," << col;
        }
    }
    EXPECT_EQ(test::read_text_file(dir / "out" / "chm_manifest.csv"),
              "method,backend,note,rows,cols,resolution,source_points,external_plugins\n"
              "p2r," + p2r_backend + ",\"" + p2r.description + "\",20,20,1," + std::to_string(scene.size()) +
                  ",0\n");
}

TEST(ChmTool, OutputWithoutFolderGoesToTheCurrentFolder) {
    test::TempDir dir;
    write_points(dir / "n.laz", block_scene(), true);
    const fs::path previous = fs::current_path();
    // The current folder belongs to the whole process. It is restored right after the run and
    // before the assertion, because a failing ASSERT returns from the test and would leave later
    // tests in a folder that is about to be removed.
    fs::current_path(dir.path());
    const test::Captured r = run_chm(CommandLine{"--tool", "chm", "--input", "n.laz", "--output", "c.tif"});
    fs::current_path(previous);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "c.tif"));
    // The manifest follows the raster, so with a bare file name it also lands in the current
    // folder.
    EXPECT_TRUE(fs::exists(dir / "chm_manifest.csv"));
    EXPECT_NE(r.err.find("CHM_OK method=p2r "), std::string::npos) << r.err;
}

TEST(ChmTool, ExtentsSnapOutward) {
    test::TempDir dir;
    // No resolution is passed below, so the expected size also fixes the default of 0.5.
    write_points(dir / "a.las", {{100.2, 50.3, 1.0}, {100.9, 50.6, 2.0}}, false);
    const test::Captured r = run_chm(CommandLine{"--tool", "chm", "--input", (dir / "a.las").string(), "--output",
                                                 (dir / "a.tif").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const Raster raster = read_raster(dir / "a.tif");
    // Resolution 0.5: x 100.0 to 101.0, y 50.0 to 51.0.
    EXPECT_EQ(raster.cols, 2);
    EXPECT_EQ(raster.rows, 2);
    EXPECT_EQ(raster.transform[0], 100.0);
    EXPECT_EQ(raster.transform[3], 51.0);
}

TEST(ChmTool, UnreadableInputIsNeverReportedAsSuccess) {
    test::TempDir dir;
    fs::create_directories(dir / "in");
    std::vector<WorldPoint> points;
    for (int i = 0; i < 30000; ++i)
        points.push_back({0.5 + (i % 150) * 0.3, 0.5 + (i / 150) * 0.3, 1.0 + (i % 7)});
    write_points(dir / "in" / "a.laz", points, true);
    write_points(dir / "in" / "b.laz", points, true);
    // b loses the second half of its points.
    fs::resize_file(dir / "in" / "b.laz", fs::file_size(dir / "in" / "b.laz") / 2);
    const test::Captured r = run_chm(CommandLine{"--tool", "chm", "--input-dir", (dir / "in").string(), "--output-dir",
                                                 (dir / "out").string()});
    // One bad file fails the whole catalog run: the first input is intact, yet no result line and
    // no raster may appear. Where the damage shows depends on how the cut file is read, so either
    // warning is accepted, but the error line must name the file.
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_TRUE(r.err.find("WARNING: read stopped at point ") != std::string::npos ||
                r.err.find("WARNING: could not read " + (dir / "in" / "b.laz").string()) != std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("ERROR: read failure in " + (dir / "in" / "b.laz").string() + "\n"), std::string::npos);
    EXPECT_EQ(r.err.find("CHM_OK"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "out" / "CHM_p2r.tif"));

    // This file is added after the catalog run so that it cannot affect it. Here the header itself
    // is unreadable, and the exit code is the same 3.
    test::write_text_file(dir / "in" / "c.las", "not a LAS file");
    const test::Captured header = run_chm(CommandLine{"--tool", "chm", "--input", (dir / "in" / "c.las").string(),
                                                      "--output", (dir / "c.tif").string()});
    EXPECT_EQ(header.code, 3);
    EXPECT_NE(header.err.find("WARNING: could not read " + (dir / "in" / "c.las").string()), std::string::npos);
}

TEST(ChmTool, WriteFailureStopsAtThatMethod) {
    test::TempDir dir;
    fs::create_directories(dir / "in");
    write_points(dir / "in" / "a.las", block_scene(), false);
    // A folder where the second raster of the run belongs cannot be replaced by a file.
    fs::create_directories(dir / "out" / "CHM_p2r-subcircle.tif");
    const test::Captured r = run_chm(CommandLine{"--tool", "chm", "--input-dir", (dir / "in").string(), "--output-dir",
                                                 (dir / "out").string(), "--method", "all", "--resolution", "2"});
    // Methods are written one after another, so the raster finished before the failure stays on
    // disk and the later ones are not attempted.
    EXPECT_EQ(r.code, 5);
    EXPECT_NE(r.err.find("ERROR: "), std::string::npos);
    EXPECT_NE(r.err.find("CHM_OK method=p2r "), std::string::npos);
    EXPECT_EQ(r.err.find("CHM_OK method=p2r-subcircle"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "out" / "CHM_p2r.tif"));
    const std::string manifest = test::read_text_file(dir / "out" / "chm_manifest.csv");
    // Two line ends are the column header and the row for p2r: the manifest lists the rasters that
    // were written, not those that were requested.
    EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\n'), 2) << manifest;

    // A refused single output gets no manifest beside it either.
    fs::create_directories(dir / "single" / "chm.tif");
    const test::Captured single = run_chm(CommandLine{"--tool", "chm", "--input", (dir / "in" / "a.las").string(),
                                                      "--output", (dir / "single" / "chm.tif").string()});
    EXPECT_EQ(single.code, 5) << single.err;
    EXPECT_FALSE(fs::exists(dir / "single" / "chm_manifest.csv"));
}

// Height-normalised synthetic forest.
std::vector<WorldPoint> synthetic_heights(double density, std::uint64_t seed) {
    // A fixed seed makes the cloud repeatable, and noise is switched off so that stray points do
    // not become false heights. The terrain height under each point is subtracted, which turns
    // elevations into heights above ground.
    test::SyntheticCloudOptions options;
    options.width = 60.0;
    options.depth = 40.0;
    options.density = density;
    options.seed = seed;
    options.noise_points = 0;
    const test::SyntheticCloud cloud = test::make_synthetic_cloud(options);
    std::vector<WorldPoint> points;
    points.reserve(cloud.points.size());
    for (const test::SyntheticPoint& p : cloud.points)
        points.push_back({p.x, p.y, p.z - cloud.terrain_z(p.x, p.y), p.return_number});
    return points;
}

TEST(ChmTool, AllMethodsRepeatByteForByte) {
    test::TempDir dir;
    fs::create_directories(dir / "in");
    write_points(dir / "in" / "forest.laz", synthetic_heights(6.0, 7), true);
    std::vector<std::string> first_bytes;
    // Both runs read the same input and write to separate folders, so a difference between them
    // can come only from the processing or the writing.
    for (const char* out : {"run1", "run2"}) {
        const test::Captured r = run_chm(CommandLine{"--tool", "chm", "--input-dir", (dir / "in").string(),
                                                     "--output-dir", (dir / out).string(), "--method", "all"});
        ASSERT_EQ(r.code, 0) << r.err;
        const std::regex result_line("(^|\n)CHM_(OK|TIMING) ");
        const auto lines = std::distance(std::sregex_iterator(r.err.begin(), r.err.end(), result_line),
                                         std::sregex_iterator());
        // The two fixed lines are the read timing and the total. Each of the 13 registered methods
        // adds one result line and one timing line, giving 28.
        EXPECT_EQ(lines, 2 + 2 * 13) << r.err;
    }
    // Twelve names for thirteen registered methods: p2r-knnidw-fill occurs twice. Both entries
    // write to the same file name, so the folder holds 12 rasters while the manifest has 13 rows
    // and a header.
    const std::vector<std::string> ids = {"p2r",     "p2r-subcircle", "p2r-tin-fill", "p2r-knnidw-fill",
                                          "streaming-p2r", "gpu-p2r", "pitfree", "spikefree", "tin", "idw",
                                          "natural-neighbor", "hybrid"};
    for (const std::string& id : ids) {
        const fs::path a = dir / "run1" / ("CHM_" + id + ".tif");
        ASSERT_TRUE(fs::exists(a)) << id;
        EXPECT_EQ(file_bytes(a), file_bytes(dir / "run2" / ("CHM_" + id + ".tif"))) << id;
    }
    std::size_t tifs = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(dir / "run1"))
        tifs += e.path().extension() == ".tif";
    EXPECT_EQ(tifs, ids.size());
    const std::string manifest = test::read_text_file(dir / "run1" / "chm_manifest.csv");
    EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\n'), 14);
    std::size_t alias_rows = 0;
    // The leading line end ties the match to the start of a row, so the name is not counted if it
    // turns up in a note. The search resumes one character further on to move past the match just
    // found.
    for (std::size_t at = manifest.find("\np2r-knnidw-fill,"); at != std::string::npos;
         at = manifest.find("\np2r-knnidw-fill,", at + 1))
        ++alias_rows;
    EXPECT_EQ(alias_rows, 2u);
}

// --- streaming ------------------------------------------------------------------

// Records what it is fed and hands back nothing else.
class RecordingAlgorithm : public chm::Algorithm {
public:
    std::string id() override { return "record"; }
    std::string name() override { return "record"; }
    bool capability() const override { return true; }
    // The context is ignored and the list is not cleared, so use a fresh recorder for each stream,
    // as the tests do.
    void begin(const chm::Context&) override {}
    void add(const chm::Point& p) override { seen.push_back(p); }
    chm::ChmResult finish() override { return {}; }
    std::vector<chm::Point> seen;
};

// Compares with exact equality and in order, without tolerance, because both sides should come
// from the same stored integers through the same conversion. Scale and offset are included so that
// a point paired with the wrong header is noticed even if its coordinates agree.
bool same_points(const std::vector<chm::Point>& a, const std::vector<chm::Point>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].z != b[i].z || a[i].return_number != b[i].return_number ||
            a[i].scale_x != b[i].scale_x || a[i].offset_x != b[i].offset_x || a[i].offset_y != b[i].offset_y)
            return false;
    }
    return true;
}

TEST(ChmPointStream, PointConversionAndKeepRule) {
    test::TempDir dir;
    // Format 1 and format 6: heights below 0 dropped, exactly 0 kept, return 0 read as 1.
    for (std::uint8_t format : {std::uint8_t{1}, std::uint8_t{6}}) {
        const fs::path path = dir / ("f" + std::to_string(format) + ".laz");
        // The offsets 10 and 20 differ from each other and from 0, so a missing or swapped offset
        // shows in the decoded coordinates. The points store return numbers 0, 2 and 3, and the
        // one with 2 is the one below ground.
        write_points(path, {{10.25, 20.5, 0.0, 0}, {11.0, 21.0, -0.01, 2}, {12.0, 22.0, 3.5, 3}}, true, format, 10.0,
                     20.0);
        std::vector<chm::Point> points;
        const ChmFileRead read = read_chm_points(path, points);
        EXPECT_TRUE(read.complete());
        // The read count covers all three records, including the one dropped for its height,
        // whereas the vector holds the two that were kept.
        EXPECT_EQ(read.read, 3u);
        ASSERT_EQ(points.size(), 2u);
        EXPECT_DOUBLE_EQ(points[0].x, 10.25);
        EXPECT_DOUBLE_EQ(points[0].y, 20.5);
        EXPECT_EQ(points[0].z, 0.0f);
        EXPECT_EQ(points[0].return_number, 1);
        EXPECT_EQ(points[1].return_number, 3);
        EXPECT_FLOAT_EQ(points[1].z, 3.5f);
        EXPECT_EQ(points[1].scale_x, 0.01);
        EXPECT_EQ(points[1].offset_x, 10.0);
        EXPECT_EQ(points[1].offset_y, 20.0);
    }
    std::vector<chm::Point> none;
    const ChmFileRead missing = read_chm_points(dir / "absent.las", none);
    // A missing file is reported through the result and leaves the vector untouched.
    EXPECT_FALSE(missing.opened);
    EXPECT_TRUE(none.empty());
}

TEST(ChmPointStream, BlockSizes) {
    // count, threads, chunk size, block size
    const std::uint64_t cases[][4] = {
        {16'000'000, 8, 50'000, 500'000},  // at most half a million points
        {2'834'350, 8, 50'000, 100'000},   // four per reader, whole chunks
        {2'834'350, 8, 0, 88'574},         // no chunks: any size
        {30'000, 8, 50'000, 50'000},       // never less than one chunk
        {1000, 4, 0, 63},
        {10, 0, 0, 10},
    };
    // The size is the count divided by four times the threads, rounded up, then raised to whole
    // chunks. So 2,834,350 / 32 gives 88,574 points, which becomes 100,000 with chunks of 50,000.
    // Likewise 1000 / 16 gives 63. With zero threads the ten points stay in one block.
    for (const auto& c : cases)
        EXPECT_EQ(chm_block_size(c[0], static_cast<int>(c[1]), c[2]), c[3]) << c[0] << " " << c[1] << " " << c[2];
}

TEST(ChmPointStream, FilesReachTheAlgorithmsInListOrder) {
    test::TempDir dir;
    // The first file is by far the largest, so later files finish reading first.
    std::vector<fs::path> inputs;
    std::vector<chm::Point> expected;
    for (int f = 0; f < 5; ++f) {
        std::vector<WorldPoint> points;
        // The small files differ in length (501 to 504 points) and each file has its own x range
        // starting at 100 times its index, so swapped or missing files change the recorded
        // sequence. Every eleventh point has height -1 and is dropped.
        const int count = f == 0 ? 60'000 : 500 + f;
        for (int i = 0; i < count; ++i)
            points.push_back({f * 100.0 + (i % 97) * 0.5, (i / 97) * 0.5, (i % 11) - 1.0});
        inputs.push_back(dir / ("f" + std::to_string(f) + ".laz"));
        write_points(inputs.back(), points, true);
        // The reader appends to the vector, so reading the files in turn builds the reference
        // sequence for the whole list.
        ASSERT_TRUE(read_chm_points(inputs.back(), expected).complete());
    }
    RecordingAlgorithm a, b;
    ChmStreamOptions options;
    options.threads = 4;
    const ChmStreamResult result = stream_chm_points(inputs, {&a, &b}, options);
    EXPECT_TRUE(result.complete);
    // Counts each kept point once, however many algorithms receive it.
    EXPECT_EQ(result.points_streamed, expected.size());
    EXPECT_TRUE(same_points(a.seen, expected));
    EXPECT_TRUE(same_points(b.seen, expected));
}

TEST(ChmPointStream, EveryThreadCountAndBlockSizeFeedsTheFileOrder) {
    test::TempDir dir;
    std::vector<WorldPoint> points;
    for (int i = 0; i < 130'000; ++i)
        points.push_back({(i % 331) * 0.3, (i / 331) * 0.3, ((i * 7919) % 2000) / 100.0 - 1.0,
                          static_cast<std::uint8_t>(i % 4)});
    const fs::path path = dir / "big.laz";
    write_points(path, points, true, 6);
    std::vector<chm::Point> expected;
    ASSERT_TRUE(read_chm_points(path, expected).complete());

    // threads, block size (45,000 starts blocks inside compressed chunks)
    const std::pair<int, std::uint64_t> runs[] = {{1, 0}, {3, 45'000}, {8, 0}, {4, 7'000}};
    for (const auto& [threads, block] : runs) {
        RecordingAlgorithm seen;
        ChmStreamOptions options;
        options.threads = threads;
        options.block_points = block;
        const ChmStreamResult result = stream_chm_points({path}, {&seen}, options);
        EXPECT_TRUE(result.complete) << threads;
        EXPECT_EQ(result.points_streamed, expected.size()) << threads;
        EXPECT_TRUE(same_points(seen.seen, expected)) << threads << " " << block;
    }

    // A damaged file hands on the points before the damage, says where it
    // stopped, and the next input follows.
    const fs::path damaged = dir / "damaged.laz";
    fs::copy_file(path, damaged);
    // Cuts the end of the compressed file. Whether any points can still be read is left open, so
    // the checks below also hold when the damaged file yields none.
    fs::resize_file(damaged, fs::file_size(damaged) - 5000);
    const fs::path after = dir / "after.las";
    write_points(after, {{1.0, 2.0, 3.0, 1}}, false);
    for (const int threads : {1, 4}) {
        RecordingAlgorithm seen;
        ChmStreamOptions options;
        options.threads = threads;
        options.block_points = 20'000;
        const ChmStreamResult broken = stream_chm_points({damaged, after}, {&seen}, options);
        EXPECT_FALSE(broken.complete);
        EXPECT_EQ(broken.failed_path, damaged.string());
        // One warning for the damaged file and none for the intact one after it.
        ASSERT_EQ(broken.warnings.size(), 1u);
        EXPECT_TRUE(broken.warnings[0].starts_with("read stopped at point ") ||
                    broken.warnings[0] == "could not read " + damaged.string())
            << broken.warnings[0];
        ASSERT_FALSE(seen.seen.empty());
        // The intact file adds one point, so this bound means that the damaged file gave fewer
        // points than the whole one. It also keeps the range into the expected points valid, just
        // as the check above allows the last element to be split off.
        ASSERT_LT(seen.seen.size(), expected.size() + 1);
        // Leaves out the last point, which belongs to the second input. The rest must be an
        // unbroken prefix of the original order: damage may shorten the sequence but not leave
        // gaps or change values.
        EXPECT_TRUE(same_points(std::vector<chm::Point>(seen.seen.begin(), seen.seen.end() - 1),
                                std::vector<chm::Point>(expected.begin(), expected.begin() + (seen.seen.size() - 1))));
        EXPECT_DOUBLE_EQ(seen.seen.back().x, 1.0);
    }
}

TEST(ChmPointStream, AnInputThatCannotBeOpenedIsNamedInItsPlaceAndTheOthersFollow) {
    test::TempDir dir;
    write_points(dir / "a.las", {{1.0, 1.0, 1.0, 1}, {2.0, 2.0, 2.0, 1}}, false);
    write_points(dir / "b.laz", {{3.0, 3.0, 3.0, 2}}, true);
    test::write_text_file(dir / "bad.las", "not a LAS file");
    for (const int threads : {1, 3}) {
        RecordingAlgorithm seen;
        ChmStreamOptions options;
        options.threads = threads;
        const ChmStreamResult result =
            stream_chm_points({dir / "a.las", dir / "missing.las", dir / "bad.las", dir / "b.laz"}, {&seen}, options);
        EXPECT_FALSE(result.complete);
        // With two failing inputs, the first in list order is named, whichever thread notices its
        // failure first. The warnings keep list order as well.
        EXPECT_EQ(result.failed_path, (dir / "missing.las").string());
        EXPECT_EQ(result.warnings, (std::vector<std::string>{"could not read " + (dir / "missing.las").string(),
                                                             "could not read " + (dir / "bad.las").string()}));
        // The points from both readable files arrive, two from the first and one from the last, so
        // the failures between them do not end the stream.
        ASSERT_EQ(seen.seen.size(), 3u);
        EXPECT_DOUBLE_EQ(seen.seen[0].x, 1.0);
        EXPECT_DOUBLE_EQ(seen.seen[2].x, 3.0);
        EXPECT_EQ(seen.seen[2].return_number, 2);
        EXPECT_EQ(result.points_streamed, 3u);
    }
}

// Two million points in one compressed file and the same points split in two
// uncompressed files with the same scale, offset and header bounds: the stream
// hands on the same points and the rasters agree cell for cell.
TEST(ChmTool, LargeSingleFileAndItsSplitGiveTheSameRasters) {
    test::TempDir dir;
    std::vector<WorldPoint> points;
    points.reserve(2'000'000);
    // A fixed seed gives the same cloud on each run.
    test::SyntheticRandom random(99);
    for (int i = 0; i < 2'000'000; ++i) {
        const double x = 700000.0 + random.uniform(0.0, 200.0);
        const double y = 5000000.0 + random.uniform(0.0, 100.0);
        // Each 20 m square holds one cone: 0.02 * 50 makes the height fall by 1 m per metre, from
        // 20 m at the centre to about 5.9 m in the corners. The point's height is a random share
        // of that, which leaves cells with many different values to compare.
        const double crown = 20.0 - 0.02 * std::hypot(std::fmod(x, 20.0) - 10.0, std::fmod(y, 20.0) - 10.0) * 50.0;
        points.push_back({x, y, std::max(-0.5, crown * random.uniform()), 1});
    }
    // The bounds of the full cloud are computed once and given to all three files, since a half on
    // its own may cover a slightly smaller area.
    std::vector<double> bounds = {1e300, 1e300, -1e300, -1e300};
    for (const WorldPoint& p : points) {
        bounds[0] = std::min(bounds[0], p.x);
        bounds[1] = std::min(bounds[1], p.y);
        bounds[2] = std::max(bounds[2], p.x);
        bounds[3] = std::max(bounds[3], p.y);
    }
    fs::create_directories(dir / "one");
    fs::create_directories(dir / "two");
    write_points(dir / "one" / "all.laz", points, true, 1, 700000.0, 5000000.0, bounds);
    // The halves stay uncompressed: what is under test is the block read of the compressed file.
    write_points(dir / "two" / "a.las", std::vector<WorldPoint>(points.begin(), points.begin() + 1'000'000), false, 1,
                 700000.0, 5000000.0, bounds);
    write_points(dir / "two" / "b.las", std::vector<WorldPoint>(points.begin() + 1'000'000, points.end()), false, 1,
                 700000.0, 5000000.0, bounds);
    // From here on the files are the source of the points, so the vector is emptied.
    points = {};

    // The stream itself, point for point.
    RecordingAlgorithm ranged, piped;
    ChmStreamOptions options;
    options.threads = 4;
    const ChmStreamResult one = stream_chm_points({dir / "one" / "all.laz"}, {&ranged}, options);
    const ChmStreamResult two = stream_chm_points({dir / "two" / "a.las", dir / "two" / "b.las"}, {&piped}, options);
    // Without this an early stop in both streams could leave two equally short lists that compare
    // as equal.
    ASSERT_TRUE(one.complete && two.complete);
    EXPECT_TRUE(same_points(ranged.seen, piped.seen));
    // The recorded points have been compared and are not needed for the tool runs.
    ranged.seen = {};
    piped.seen = {};

    // The tool on both folders with methods that differ in how they use points.
    for (const char* method : {"p2r", "p2r-subcircle"}) {
        for (const char* folder : {"one", "two"}) {
            const test::Captured r = run_chm(CommandLine{"--tool", "chm", "--input-dir", (dir / folder).string(),
                                                         "--output-dir", (dir / (std::string(folder) + "_out")).string(),
                                                         "--method", method, "--resolution", "1", "--subcircle", "0.2"});
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_NE(r.err.find("points=2000000\n"), std::string::npos) << r.err;
        }
        const std::string name = std::string("CHM_") + method + ".tif";
        const Raster a = read_raster(dir / "one_out" / name);
        const Raster b = read_raster(dir / "two_out" / name);
        // Two rasters that both failed to load would have equal, empty cells, so the comparison
        // needs at least one known to be filled.
        ASSERT_FALSE(a.cells.empty()) << method;
        EXPECT_EQ(a.cols, b.cols);
        EXPECT_EQ(a.cells, b.cells) << method;
    }
}

// --- real clouds ----------------------------------------------------------------

TEST(ChmToolRealData, NormalisedMixedConiferGivesAReadableGeoTiff) {
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    test::ScopedHome home;
    test::TempDir dir;
    const fs::path normalized = dir / "mc_normalized.laz";
    NormalizeCliOptions normalize;
    // The tool works on heights above ground, so the cloud goes through the normalising command
    // first. Its options are parsed and run as two separate steps, and each is checked so that a
    // failure there is not mistaken for one in the height model.
    std::string error;
    const CommandLine nline{"--tool", "normalize", "--input", source.string(), "--output", normalized.string()};
    ASSERT_TRUE(parse_normalize_cli(nline.argc(), nline.argv(), normalize, error)) << error;
    const test::Captured n = capture_console([&] { return run_normalize_cli(normalize); });
    ASSERT_EQ(n.code, 0) << n.err;

    const fs::path chm_path = dir / "chm" / "mc_chm.tif";
    const test::Captured r = run_chm(CommandLine{"--tool", "chm", "--input", normalized.string(), "--output",
                                                 chm_path.string(), "--method", "pitfree", "--resolution", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("CHM_OK method=pitfree backend="), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" points=37657\n"), std::string::npos) << r.err;
    const Raster raster = read_raster(chm_path);
    ASSERT_FALSE(raster.cells.empty());
    EXPECT_NE(raster.info.find("Driver: GTiff/GeoTIFF"), std::string::npos) << raster.info;
    EXPECT_EQ(raster.cols, 90);
    EXPECT_EQ(raster.rows, 90);
    // Starts below any valid height. If all cells were nodata, this would stay at -1 and the
    // height check would fail.
    float highest = -1.0f;
    std::size_t filled = 0;
    for (float v : raster.cells) {
        if (v == -9999.0f)
            continue;
        ++filled;
        highest = std::max(highest, v);
        EXPECT_GE(v, 0.0f);
    }
    // The stand is about 32 m tall and the CHM covers nearly the whole plot.
    EXPECT_GT(highest, 25.0f);
    EXPECT_LT(highest, 40.0f);
    // Multiplying before dividing keeps the whole-number arithmetic exact: 8100 cells * 9 / 10
    // requires more than 7290 filled ones.
    EXPECT_GT(filled, raster.cells.size() * 9 / 10);
}

TEST(ChmToolRealData, BctsTilesStreamedMatchTheResidentPoints) {
    TARVIK_REQUIRE_SHARED_FILE(tile, "bcts/bcts_1.laz");
    test::TempDir dir;
    // The required tile serves to locate the folder, and the tool then takes the whole folder as
    // its catalog.
    const fs::path folder = tile.parent_path();
    const test::Captured r = run_chm(CommandLine{"--tool", "chm", "--input-dir", folder.string(), "--output-dir",
                                                 (dir / "out").string(), "--method", "p2r", "--resolution", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(" points=2834350\n"), std::string::npos) << r.err;

    // Resident: every record read here, converted here and fed in file order.
    chm::Context context;
    double min_x = 1e300, min_y = 1e300, max_x = -1e300, max_y = -1e300;
    std::vector<chm::Point> resident;
    // The tiles are read in the order of their numbers, without the streaming code, so this side
    // gives an independent result.
    for (int t = 1; t <= 4; ++t) {
        las::LasReader reader;
        ASSERT_TRUE(reader.open_reader(folder / ("bcts_" + std::to_string(t) + ".laz"))) << reader.get_error();
        const las::LasHeader& h = reader.header();
        min_x = std::min(min_x, h.min_x);
        min_y = std::min(min_y, h.min_y);
        max_x = std::max(max_x, h.max_x);
        max_y = std::max(max_y, h.max_y);
        for (std::uint64_t i = 0; i < reader.point_count(); ++i) {
            ASSERT_TRUE(reader.read_point());
            const las::LasPoint& p = reader.point();
            chm::Point c;
            c.x = p.x * h.scale_x + h.offset_x;
            c.y = p.y * h.scale_y + h.offset_y;
            const double z = p.z * h.scale_z + h.offset_z;
            c.z = static_cast<float>(z);
            // The sign is tested on the double, before the narrowing to float takes part in the
            // decision. A height of exactly 0 is kept, as in the streamed reading.
            if (z >= 0.0)
                resident.push_back(c);
        }
    }
    // The plain floor and ceiling reproduce the outward snapping of the tool only because the
    // resolution is 1; another resolution would need bounds snapped to its multiples.
    context.min_x = std::floor(min_x);
    context.min_y = std::floor(min_y);
    context.max_x = std::ceil(max_x);
    context.max_y = std::ceil(max_y);
    context.resolution = 1.0;
    context.subcircle_radius = 0.0;
    std::unique_ptr<chm::Algorithm> p2r = chm::make_builtin_registry().find("p2r")->factory();
    // The algorithm needs its extent and resolution before the first point, and finish may follow
    // only after the last one.
    p2r->begin(context);
    for (const chm::Point& p : resident)
        p2r->add(p);
    resident = {};
    const chm::ChmResult expected = p2r->finish();

    const Raster raster = read_raster(dir / "out" / "CHM_p2r.tif");
    // Equal sizes are a precondition for the loop below, which uses the raster's rows and columns
    // to index both arrays.
    ASSERT_EQ(raster.cols, expected.cols);
    ASSERT_EQ(raster.rows, expected.rows);
    EXPECT_EQ(raster.transform[0], expected.origin_x);
    // The result's origin is the south-west corner, whereas the GeoTIFF is anchored at the
    // north-west, so the full height is added.
    EXPECT_EQ(raster.transform[3], expected.origin_y + expected.rows * expected.resolution);
    std::size_t differing = 0;
    for (int row = 0; row < raster.rows; ++row)
        for (int col = 0; col < raster.cols; ++col)
            differing += raster.cells[static_cast<std::size_t>(row) * raster.cols + col] !=
                         expected.cells[static_cast<std::size_t>(raster.rows - 1 - row) * expected.cols + col];
    EXPECT_EQ(differing, 0u);
}

} // namespace
} // namespace tarvik
