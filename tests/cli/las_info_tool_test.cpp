// The LAS header summary and rectangle count tools: their key=value lines on
// small files of known records and on every real sample file, the height
// grid, the usage refusals, and the rectangle filter and transform.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/las_header_tools.h"
#include "cli_test_util.h"
#include "pointcloud/las/las_format.h"
#include "pointcloud/lax_index.h"
#include "runtime/number_text.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::capture_console;
using test::CommandLine;
using test::lines_of;

// Runs the tool inside the test process and returns its exit code with the text of both output
// streams, so a test can check that results and errors each go to their own stream.
test::Captured las_info(const CommandLine& line) {
    return capture_console([&] { return run_las_info_cli(line.argc(), line.argv()); });
}

test::Captured rect_count(const CommandLine& line) {
    return capture_console([&] { return run_las_rect_count_cli(line.argc(), line.argv()); });
}

// The value of the first line "key=value"; empty when there is none.
std::string value_of(const std::string& text, const std::string& key) {
    for (const std::string& line : lines_of(text)) {
        // The "=" is part of the search and the match must be at the start of the line, so a key
        // is found neither inside a longer key nor inside a value. For the key "points", the line
        // "points=2" gives "2".
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    }
    return {};
}

// Coordinates as a test states them, before write_points turns them into the file's scaled
// integers.
struct WorldXYZ {
    double x, y, z;
};

// A file of the given point format with one record per point; scale 0.01.
void write_points(const fs::path& path, std::uint8_t format, const std::vector<WorldXYZ>& points) {
    las::LasHeader header;
    // Point formats from 6 on belong to LAS 1.4. The lower ones are written as 1.2, so the version
    // lines the tests expect depend on the format.
    header.version_minor = format >= 6 ? 4 : 2;
    header.point_data_format = format;
    header.point_data_record_length = las::point_format_size(format);
    header.scale_x = header.scale_y = header.scale_z = 0.01;
    header.offset_x = 300000.0;
    header.offset_y = 5000000.0;
    header.system_identifier = "survey rig 7";
    std::vector<las::LasPoint> records;
    for (const WorldXYZ& w : points) {
        las::LasPoint p;
        // Stores the distance from the offset in steps of 0.01, so an easting of 300010 becomes
        // 1000. Rounding matters: the division can end just below a whole number, and a plain cast
        // would then lose a step. Heights have no offset, which is why the header line shows 0 as
        // the third one.
        p.x = static_cast<std::int32_t>(std::lround((w.x - header.offset_x) / header.scale_x));
        p.y = static_cast<std::int32_t>(std::lround((w.y - header.offset_y) / header.scale_y));
        p.z = static_cast<std::int32_t>(std::lround(w.z / header.scale_z));
        p.return_number = 1;
        p.number_of_returns = 1;
        // From format 6 on the return numbers are held in the extended fields, so both sets are
        // filled for those records.
        if (format >= 6) {
            p.extended_point_type = 1;
            p.extended_return_number = 1;
            p.extended_number_of_returns = 1;
        }
        records.push_back(p);
    }
    test::write_las_file(path, header, records, false);
}

TEST(LasInfo, PrintsTheHeaderLinesForEachPointFormat) {
    test::TempDir dir;
    struct Case {
        std::uint8_t format;
        const char* flags;
        const char* version;
    };
    // The four formats cover the combinations of colour and time: neither, colour alone, both, and
    // time alone.
    const Case cases[] = {
        {0, "rgb=0 gps_time=0", "1.2"},
        {2, "rgb=1 gps_time=0", "1.2"},
        {3, "rgb=1 gps_time=1", "1.2"},
        {6, "rgb=0 gps_time=1", "1.4"},
    };
    // The second point is the lower one, so the extent takes its minimum height from one point and
    // its minimum x and y from the other. The line lists the three minima first and then the three
    // maxima.
    const std::vector<WorldXYZ> points = {{300010.0, 5000020.0, 101.5}, {300030.0, 5000060.0, 99.25}};
    for (const Case& c : cases) {
        const fs::path file = dir / ("f" + std::to_string(c.format) + ".las");
        write_points(file, c.format, points);
        const test::Captured r = las_info(CommandLine{"--tool", "las-info", "--input", file.string()});
        ASSERT_EQ(r.code, 0) << r.err;
        // The whole text is compared, so the order of the lines is fixed too. There are eleven of
        // them, and the grid tests below count on that: grid rows start at index 11.
        const std::string expected = std::string("backend=native LASzip/.lax\n") +
                                     "points=2\n"
                                     "las_version=" +
                                     c.version + "\npoint_format=" + std::to_string(c.format) +
                                     "\n"
                                     "extent=300010,5000020,99.25,300030,5000060,101.5\n"
                                     "scale=0.01,0.01,0.01\n"
                                     "offset=300000,5000000,0\n" +
                                     c.flags +
                                     "\n"
                                     "system_identifier=survey rig 7\n"
                                     "generating_software=Tarvik 0.1.8.11\n"
                                     "crs=none\n";
        EXPECT_EQ(r.out, expected) << "format " << int(c.format);
        EXPECT_EQ(r.err, "");
    }
}

// The extent of real projected clouds reads back to the header's values at
// the file's scale: six significant digits lost metres of a northing.
TEST(LasInfo, TheExtentOfRealCloudsKeepsEveryDigitOfTheScale) {
    for (const char* name : {"Megaplot.laz", "bcts/bcts_1.laz"}) {
        TARVIK_REQUIRE_SHARED_FILE(path, name);
        SCOPED_TRACE(name);
        LasInfoSummary s;
        std::string error;
        ASSERT_TRUE(las_header_summary(path, s, error)) << error;
        const test::Captured r = las_info(CommandLine{"--tool", "las-info", "--input", path.string()});
        ASSERT_EQ(r.code, 0) << r.err;
        std::string extent;
        for (const std::string& line : lines_of(r.out))
            if (line.rfind("extent=", 0) == 0)
                extent = line.substr(7);
        std::vector<double> values;
        std::istringstream in(extent);
        for (std::string item; std::getline(in, item, ',');) {
            // An exponent would mean that the number was shortened to a few significant digits.
            EXPECT_EQ(item.find('e'), std::string::npos) << item;
            values.push_back(std::stod(item));
        }
        ASSERT_EQ(values.size(), 6u) << extent;
        const double header[6] = {s.min_x, s.min_y, s.min_z, s.max_x, s.max_y, s.max_z};
        const double scale[6] = {s.scale_x, s.scale_y, s.scale_z, s.scale_x, s.scale_y, s.scale_z};
        // Compares whole steps of the scale, so a difference in the last bits of a double does not
        // matter but a lost digit does. At scale 0.01 a northing of 5000020.37 is step 500002037;
        // printed with six digits it would read back as step 500002000.
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(std::llround(values[k] / scale[k]), std::llround(header[k] / scale[k])) << k << ": " << extent;
    }
}

TEST(LasInfo, SummaryShowsTheFilesOwnHeaderTexts) {
    test::TempDir dir;
    // Format 7 carries both colour and GPS time, so both flags must be set.
    write_points(dir / "a.las", 7, {{300001.0, 5000001.0, 1.0}});
    LasInfoSummary s;
    std::string error;
    ASSERT_TRUE(las_header_summary(dir / "a.las", s, error)) << error;
    EXPECT_TRUE(s.valid);
    EXPECT_TRUE(s.has_rgb);
    EXPECT_TRUE(s.has_gps_time);
    EXPECT_EQ(s.system_identifier, "survey rig 7");
    EXPECT_EQ(s.generating_software, "Tarvik 0.1.8.11");

    // A file another program made, with a control byte in its texts.
    {
        las::LasHeader header;
        header.scale_x = header.scale_y = header.scale_z = 0.01;
        header.system_identifier = "OTHER";
        // The space after \x01 ends the escape; a digit directly behind it would be read as part
        // of the code. The summary shows the control byte as "?", which keeps the output to one
        // clean line per key.
        header.generating_software = "lidar suite\x01 4.2";
        las::LasWriter writer;
        // Called before the header is set, so that the file keeps the header's own software text.
        // The file above was written without this text and names Tarvik.
        writer.keep_generating_software();
        ASSERT_TRUE(writer.set_header(header)) << writer.get_error();
        ASSERT_TRUE(writer.open_writer(dir / "b.las", false)) << writer.get_error();
        writer.point().return_number = 1;
        ASSERT_TRUE(writer.write_point()) << writer.get_error();
        ASSERT_TRUE(writer.close_writer()) << writer.get_error();
    }
    ASSERT_TRUE(las_header_summary(dir / "b.las", s, error)) << error;
    EXPECT_EQ(s.system_identifier, "OTHER");
    EXPECT_EQ(s.generating_software, "lidar suite? 4.2");
    const test::Captured r = las_info(CommandLine{"--tool", "las-info", "--input", (dir / "b.las").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("backend=native LASzip/.lax\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nsystem_identifier=OTHER\ngenerating_software=lidar suite? 4.2\n"), std::string::npos)
        << r.out;

    // The summary still holds the values of b.las. A failed read has to clear them, or a caller
    // would see the count of an earlier file.
    EXPECT_FALSE(las_header_summary(dir / "missing.las", s, error));
    EXPECT_FALSE(s.valid);
    EXPECT_EQ(s.point_count, 0u);
    EXPECT_FALSE(error.empty());
}

// Every real sample: the counts, version, format and coordinate system the
// data folder's description gives.
TEST(LasInfo, RealSamplesMatchTheirDescription) {
    struct Case {
        const char* file;
        const char* points;
        const char* version;
        const char* format;
        const char* crs; // start of the crs value
    };
    // The values are compared as the text the tool prints. The crs column gives only the start of
    // the value, and a case that gives none asks just for a crs line that is not blank.
    const Case cases[] = {
        {"MixedConifer.laz", "37657", "1.2", "1", "EPSG:26912"},
        {"MixedConifer.las", "37657", "1.2", "1", "EPSG:26912"},
        {"Megaplot.laz", "81590", "1.2", "1", "EPSG:26917"},
        {"Topography.laz", "73403", "1.2", "1", "EPSG:2949"},
        {"autzen_trim.laz", "110000", "1.2", "3", ""},
        {"autzen_trim.las", "110000", "1.2", "3", ""},
        {"autzen_trim_7.las", "110000", "1.4", "7", "NAD_1983_HARN_Lambert_Conformal_Conic"},
        {"file_with_both_wkt_and_geotiff_vlrs.las", "25408", "1.4", "6", "EPSG:6880 (NAD83_2011_Nebraska_ft)"},
        {"las14_pdrf6.laz", "135", "1.4", "6", "UTM_10N"},
        {"las_with_several_extra_byte_bloc.laz", "697721", "1.4", "8", "EPSG:2154"},
        {"1.2-with-color.copc.laz", "1065", "1.4", "7", ""},
        {"simple_with_page.copc.laz", "1065", "1.4", "7", ""},
        {"lone-star.copc.laz", "518862", "1.4", "6", ""},
        {"extra_byte.las", "62", "1.2", "1", ""},
        {"bcts/bcts_1.laz", "531662", "1.2", "1", "EPSG:3005"},
        {"bcts/bcts_2.laz", "823945", "1.2", "1", "EPSG:3005"},
        {"bcts/bcts_3.laz", "887254", "1.2", "1", "EPSG:3005"},
        {"bcts/bcts_4.laz", "591489", "1.2", "1", "EPSG:3005"},
    };
    for (const Case& c : cases) {
        TARVIK_REQUIRE_SHARED_FILE(file, c.file);
        const test::Captured r = las_info(CommandLine{"--tool", "las-info", "--input", file.string()});
        ASSERT_EQ(r.code, 0) << c.file << ": " << r.err;
        EXPECT_EQ(value_of(r.out, "points"), c.points) << c.file;
        EXPECT_EQ(value_of(r.out, "las_version"), c.version) << c.file;
        EXPECT_EQ(value_of(r.out, "point_format"), c.format) << c.file;
        const std::string crs = value_of(r.out, "crs");
        EXPECT_FALSE(crs.empty()) << c.file;
        if (*c.crs != '\0')
            EXPECT_EQ(crs.rfind(c.crs, 0), 0u) << c.file << ": crs=" << crs;
        // The same eleven lines as for the small files: without --spatial-grid no file adds or
        // drops one.
        EXPECT_EQ(lines_of(r.out).size(), 11u) << c.file;
    }
}

// Four cells over a 10 x 10 m file: the south-west cell holds two points,
// the south-east one, the north-east twenty and the north-west none.
fs::path write_grid_file(const fs::path& dir) {
    // These points and the last one of the loop span 300000 to 300010 and 5000000 to 5000010, so a
    // 2 x 2 grid has its inner borders at 300005 and 5000005.
    std::vector<WorldXYZ> points = {{300000.0, 5000000.0, 3.0}, {300002.0, 5000002.0, 5.0}, {300009.0, 5000001.0, 7.0}};
    // The points run diagonally from 6.2 m to 10 m, all in the north-east cell, the last on its
    // outer corner. Heights fall from 20 to 1 while k rises, so the percentile comes out right
    // only if the heights are sorted.
    for (int k = 1; k <= 20; ++k)
        points.push_back({300006.0 + 0.2 * k, 5000006.0 + 0.2 * k, static_cast<double>(21 - k)});
    const fs::path file = dir / "grid.las";
    write_points(file, 1, points);
    return file;
}

TEST(LasInfo, SpatialGridPrintsNorthRowsFirstWithNanForEmptyCells) {
    test::TempDir dir;
    const fs::path file = write_grid_file(dir.path());
    // A grid size of 1 is raised to 2, which gives two rows for the maxima and two for the
    // percentiles: 11 + 4 = 15 lines.
    const test::Captured r =
        las_info(CommandLine{"--tool", "las-info", "--input", file.string(), "--spatial-grid", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 15u) << r.out;
    // The 95th percentile of 20 heights 1..20 is the one at index 18 (19 m);
    // one point gives its own height in both passes.
    EXPECT_EQ(lines[11], "spatial_zmax_row_1=nan,20");
    EXPECT_EQ(lines[12], "spatial_zmax_row_0=5,7");
    EXPECT_EQ(lines[13], "spatial_zp95_row_1=nan,19");
    // The south-west cell holds the heights 3 and 5. The index is floor(0.95 x 1) = 0, so its
    // percentile is the lower height, 3, while its maximum is 5.
    EXPECT_EQ(lines[14], "spatial_zp95_row_0=3,7");
}

// The grid as one rectangle query per cell answers it: each cell's points
// read through count_points_in_rect, edges included, then the maximum and the
// 95th percentile of their heights.
std::vector<std::string> grid_by_cell_queries(const fs::path& file, int n) {
    LasInfoSummary s;
    std::string error;
    // Failures are thrown because GoogleTest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    if (!las_header_summary(file, s, error))
        throw std::runtime_error(error);
    // The grid divides the extent of the header, so cell sizes follow the file and need not be
    // square.
    const double w = (s.max_x - s.min_x) / n, h = (s.max_y - s.min_y) / n;
    std::vector<std::string> maxima, percentiles;
    for (int r = n - 1; r >= 0; --r) {
        std::string top = "spatial_zmax_row_" + std::to_string(r) + "=";
        std::string p95 = "spatial_zp95_row_" + std::to_string(r) + "=";
        for (int c = 0; c < n; ++c) {
            const double x0 = s.min_x + c * w, y0 = s.min_y + r * h;
            // A new list for each cell, because count_points_in_rect adds to the list it is given.
            // Neighbouring cells share their edge coordinates, so a point on a border is found by
            // both queries.
            std::vector<Point> points;
            if (!count_points_in_rect(file, x0, y0, x0 + w, y0 + h, points, {}, {}, error))
                throw std::runtime_error(error);
            std::vector<float> z;
            for (const Point& p : points)
                z.push_back(p.z);
            std::sort(z.begin(), z.end());
            const std::string sep = c > 0 ? "," : "";
            // An empty cell must be dealt with here: below, back() would have no element to
            // return, and size() - 1 would wrap round to a huge number.
            if (z.empty()) {
                top += sep + "nan";
                p95 += sep + "nan";
                continue;
            }
            // Rounds the rank down and does not interpolate. Twenty heights give floor(0.95 x 19)
            // = floor(18.05) = 18; one height gives 0, the height itself.
            const auto k = static_cast<std::size_t>(std::floor(0.95 * static_cast<double>(z.size() - 1)));
            top += sep + format_coordinate(z.back(), s.scale_z);
            p95 += sep + format_coordinate(z[k], s.scale_z);
        }
        maxima.push_back(top);
        percentiles.push_back(p95);
    }
    // Rows of maxima come first and rows of percentiles after them, both from north to south, as
    // the tool prints them.
    maxima.insert(maxima.end(), percentiles.begin(), percentiles.end());
    return maxima;
}

std::vector<std::string> grid_lines(const fs::path& file, int n) {
    const test::Captured r = las_info(
        CommandLine{"--tool", "las-info", "--input", file.string(), "--spatial-grid", std::to_string(n)});
    if (r.code != 0)
        throw std::runtime_error(r.err);
    const std::vector<std::string> lines = lines_of(r.out);
    // Drops the eleven header lines. The smaller of 11 and the line count keeps the start inside
    // the list, so a shorter output gives an empty result.
    return std::vector<std::string>(lines.begin() + std::min<std::size_t>(11, lines.size()), lines.end());
}

// The grid reads the file once, yet gives every cell what a query of that
// cell alone gives: a point on a border or a corner is in every cell it
// touches. On a fixture whose points sit on the borders of a 3 x 3 grid, and
// on real LAS (with its sidecar), LAZ and COPC files.
TEST(LasInfo, SpatialGridGivesEachCellWhatItsOwnQueryGives) {
    test::TempDir dir;
    std::vector<WorldXYZ> border;
    // A hundred points 1 m apart span 9 m, so the cells of a 3 x 3 grid are 3 m wide and their
    // borders pass through points. Heights grow by 2.5 per step east and 0.25 per step north, so
    // the maximum of a cell shows which borders it includes.
    for (int i = 0; i <= 9; ++i)
        for (int j = 0; j <= 9; ++j)
            border.push_back({300000.0 + i, 5000000.0 + j, static_cast<double>(i * 10 + j) / 4.0});
    const fs::path fixture = dir / "border.las";
    write_points(fixture, 1, border);
    const std::vector<std::string> fixture_grid = grid_lines(fixture, 3);
    EXPECT_EQ(fixture_grid, grid_by_cell_queries(fixture, 3));
    // The points 3 m and 6 m from the west and south edges lie on cell
    // borders and count in both cells: the middle column's maxima are those
    // of its east border, the middle row's those of its north border.
    ASSERT_EQ(fixture_grid.size(), 6u);
    // The west column reaches x = 3 and the north row y = 9, so the first maximum is (3 x 10 + 9)
    // / 4 = 9.75. If border points went to the eastern cell alone, it would be (2 x 10 + 9) / 4 =
    // 7.25.
    EXPECT_EQ(fixture_grid[0], "spatial_zmax_row_2=9.75,17.25,24.75");
    EXPECT_EQ(fixture_grid[1], "spatial_zmax_row_1=9,16.5,24");

    for (const char* name : {"MixedConifer.las", "autzen_trim.laz", "lone-star.copc.laz"}) {
        TARVIK_REQUIRE_SHARED_FILE(source, name);
        const fs::path file = dir / fs::path(name).filename();
        fs::copy_file(source, file);
        // The sidecar has the file's name with .lax for the last extension. It is copied along
        // when there is one, so that the copy in the temporary folder has its index beside it as
        // well.
        fs::path lax = source;
        lax.replace_extension(".lax");
        if (fs::exists(lax))
            fs::copy_file(lax, dir / lax.filename());
        EXPECT_EQ(grid_lines(file, 3), grid_by_cell_queries(file, 3)) << name;
    }
}

TEST(LasInfo, SpatialGridSizeIsHeldBetweenTwoAndThirtyTwo) {
    test::TempDir dir;
    const fs::path file = write_grid_file(dir.path());
    struct Case {
        const char* value;
        std::size_t rows_per_pass;
    };
    // One value above the range, one below it and one that is no number get the same message, and
    // nothing is printed to standard output.
    for (const char* refused : {"100", "-4", "x"}) {
        const test::Captured r =
            las_info(CommandLine{"--tool", "las-info", "--input", file.string(), "--spatial-grid", refused});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, std::string("ERROR: Invalid value for --spatial-grid: \"") + refused +
                             "\" (expected a whole number from 0 to 32)\n");
        EXPECT_EQ(r.out, "");
    }
    // Within the range, 1 is raised to the smallest grid of 2 and 0 means no grid at all.
    for (const Case& c : {Case{"32", 32}, Case{"3", 3}, Case{"1", 2}, Case{"0", 0}}) {
        const test::Captured r =
            las_info(CommandLine{"--tool", "las-info", "--input", file.string(), "--spatial-grid", c.value});
        ASSERT_EQ(r.code, 0) << r.err;
        const std::vector<std::string> lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 11 + 2 * c.rows_per_pass) << "--spatial-grid " << c.value;
        if (c.rows_per_pass > 0) {
            // The first row printed has the highest number, since row 0 is the southernmost.
            EXPECT_EQ(lines[11].rfind("spatial_zmax_row_" + std::to_string(c.rows_per_pass - 1) + "=", 0), 0u);
            EXPECT_EQ(lines[11 + c.rows_per_pass].rfind("spatial_zp95_row_", 0), 0u);
            // Every row has one value per column.
            const std::string& row = lines[11];
            EXPECT_EQ(static_cast<std::size_t>(std::count(row.begin(), row.end(), ',')), c.rows_per_pass - 1);
        }
    }
}

TEST(LasInfo, RefusesMissingInputAndReportsUnreadableFiles) {
    test::TempDir dir;
    const test::Captured usage = las_info(CommandLine{"--tool", "las-info"});
    EXPECT_EQ(usage.code, 2);
    EXPECT_EQ(usage.err, kLasInfoUsage);
    EXPECT_EQ(usage.out, "");
    // The check above compares the output with the constant itself, so the wording has to be
    // pinned here.
    EXPECT_EQ(std::string(kLasInfoUsage), "Usage: TarvikCLI --tool las-info --input <file.las|file.laz>\n");

    // The extension is right in both cases, so the refusal has to come from looking at the content
    // and the kind of the path, not at the name.
    test::write_text_file(dir / "notes.las", "this is not a point cloud");
    fs::create_directories(dir / "folder.laz");
    // Each line names the path and why it could not be read, as the other
    // tools' lines do.
    const struct {
        fs::path path;
        const char* reason;
    } cases[] = {
        {dir / "notes.las", "does not start with the LAS signature"},
        {dir / "missing.laz", "No such file or directory"},
        {dir / "folder.laz", "is a folder"},
    };
    for (const auto& c : cases) {
        const test::Captured r = las_info(CommandLine{"--tool", "las-info", "--input", c.path.string()});
        // A file that cannot be read gives code 3, apart from code 2 for a missing --input.
        EXPECT_EQ(r.code, 3) << c.path;
        EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.path.string()), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(LasRectCount, CountsThePointsInsideTheRectangle) {
    test::TempDir dir;
    const fs::path file = write_grid_file(dir.path());
    struct Case {
        const char* minx;
        const char* miny;
        const char* maxx;
        const char* maxy;
        const char* points;
    };
    const Case cases[] = {
        {"300000", "5000000", "300010", "5000010", "23"}, // the whole extent: the header count
        {"300000", "5000000", "300004.9", "5000004.9", "2"},
        {"300005", "5000005", "300010", "5000010", "20"},
        {"300009", "5000001", "300009", "5000001", "1"},  // a point on the rectangle's edges
        {"310000", "5100000", "310010", "5100010", "0"},  // off the file
        {"300010", "5000010", "300000", "5000000", "0"},  // minimum above maximum
    };
    for (const Case& c : cases) {
        // The minimum-above-maximum case runs like the others: it is not refused but ends with
        // code 0 and a count of 0, just as a rectangle off the file does.
        const test::Captured r = rect_count(CommandLine{"--tool", "las-rect-count", "--input", file.string(), "--minx",
                                                        c.minx, "--miny", c.miny, "--maxx", c.maxx, "--maxy", c.maxy});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, std::string("backend=native LASzip/.lax\npoints=") + c.points + "\n")
            << c.minx << " " << c.miny << " " << c.maxx << " " << c.maxy;
    }
}

TEST(LasRectCount, PointsOneCoordinateStepOutsideAreNotCounted) {
    // Points on each edge of 300005..300006 x 5000005..5000006 count; a point
    // one step (0.01) beyond an edge does not, whether the file is scanned or
    // read through its .lax.
    test::TempDir dir;
    const fs::path file = dir / "edges.las";
    // The two far points stretch the extent to 10 x 10 m, so the rectangle covers just a part of
    // the file and the header's point count cannot be the answer. Expected are the inner point and
    // the four on the edges, 5 of 11.
    write_points(file, 1,
                 {{300005.5, 5000005.5, 1.0},                                                   // inside
                  {300005.0, 5000005.5, 1.0}, {300006.0, 5000005.5, 1.0},                       // on x edges
                  {300005.5, 5000005.0, 1.0}, {300005.5, 5000006.0, 1.0},                       // on y edges
                  {300004.99, 5000005.5, 1.0}, {300006.01, 5000005.5, 1.0},                     // a step outside
                  {300005.5, 5000004.99, 1.0}, {300005.5, 5000006.01, 1.0},
                  {300000.0, 5000000.0, 1.0}, {300010.0, 5000010.0, 1.0}});                     // far away
    const CommandLine line{"--tool", "las-rect-count", "--input", file.string(), "--minx", "300005", "--miny",
                           "5000005", "--maxx", "300006", "--maxy", "5000006"};
    const test::Captured scanned = rect_count(line);
    EXPECT_EQ(scanned.code, 0) << scanned.err;
    EXPECT_EQ(value_of(scanned.out, "points"), "5");
    std::string error;
    // The sidecar is built after the first count, so that count had none to use. Both ways must
    // give the same number, so the check that the new sidecar is accepted matters: if it were
    // passed over, the second count would just repeat the scan.
    ASSERT_TRUE(build_lax_sidecar(file, 1.0, error)) << error;
    ASSERT_TRUE(check_lax_sidecar(file));
    const test::Captured indexed = rect_count(line);
    EXPECT_EQ(indexed.code, 0) << indexed.err;
    EXPECT_EQ(value_of(indexed.out, "points"), "5");
}

TEST(LasRectCount, RefusesIncompleteOptionsAndUnreadableNumbers) {
    test::TempDir dir;
    const fs::path file = write_grid_file(dir.path());
    const std::string f = file.string();
    // One line lacks a single bound, one lacks the input and one lacks everything. The rectangle
    // has no default bounds, so a partly given one is refused as a whole.
    for (const CommandLine& line :
         {CommandLine{"--tool", "las-rect-count", "--input", f, "--minx", "0", "--miny", "0", "--maxx", "1"},
          CommandLine{"--tool", "las-rect-count", "--minx", "0", "--miny", "0", "--maxx", "1", "--maxy", "1"},
          CommandLine{"--tool", "las-rect-count"}}) {
        const test::Captured r = rect_count(line);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, "Usage: TarvikCLI --tool las-rect-count --input <file> --minx X --miny Y --maxx X --maxy Y\n");
        EXPECT_EQ(r.out, "");
    }
    // "nan" and "-inf" have to be refused by name: comparisons with nan are false, so such a bound
    // would quietly give a wrong count instead of an error.
    for (const char* refused : {"abc", "nan", "-inf", ""}) {
        const test::Captured r = rect_count(CommandLine{"--tool", "las-rect-count", "--input", f, "--minx", refused,
                                                        "--miny", "0", "--maxx", "1", "--maxy", "1"});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, std::string("ERROR: Invalid value for --minx: \"") + refused + "\" (expected a number)\n");
    }
    const std::string none = (dir / "none.las").string();
    // The options are complete and readable here, so the run gets as far as opening the file and
    // ends with code 3 instead of 2.
    const test::Captured missing = rect_count(CommandLine{"--tool", "las-rect-count", "--input", none,
                                                          "--minx", "0", "--miny", "0", "--maxx", "1", "--maxy", "1"});
    EXPECT_EQ(missing.code, 3);
    EXPECT_EQ(missing.err, "ERROR: Point-cloud file not found\n");
}

TEST(LasRectCount, FilterAndTransformApplyToKeptPointsOnly) {
    test::TempDir dir;
    const fs::path file = write_grid_file(dir.path());
    std::string error;
    // A marked point that is in the list before the call. Its height lies outside the filter's
    // range, so it also shows that the filter leaves earlier entries alone.
    std::vector<Point> points(1);
    points[0].z = -42.0f;
    RectPointFilter filter;
    // The range applies to the heights in the file, before shift and scale. Tested afterwards, the
    // height 3 would pass as (3 + 1) x 2 = 8 and the height 5 would be dropped as 12.
    filter.z_range_test = true;
    filter.min_z = 4.0;
    filter.max_z = 10.0;
    RectPointTransform transform;
    transform.apply = true;
    transform.shift_x = -300000.0;
    transform.shift_y = -5000000.0;
    transform.shift_z = 1.0;
    transform.scale = 2.0;
    // The rectangle is given in the file's coordinates too; the transform changes what is put into
    // the list, not what is selected.
    ASSERT_TRUE(count_points_in_rect(file, 300000.0, 5000000.0, 300010.0, 5000010.0, points, filter, transform, error))
        << error;
    // The point already in the list stays; heights 5, 7, and 4..10 of the twenty.
    ASSERT_EQ(points.size(), 1u + 2u + 7u);
    EXPECT_EQ(points[0].z, -42.0f);
    for (std::size_t i = 1; i < points.size(); ++i) {
        // Kept heights from 4 to 10 become 10 to 22, and the 10 m wide extent becomes 0 to 20
        // after the shift and the doubling.
        EXPECT_GE(points[i].z, (4.0f + 1.0f) * 2.0f);
        EXPECT_LE(points[i].z, (10.0f + 1.0f) * 2.0f);
        EXPECT_GE(points[i].x, 0.0f);
        EXPECT_LE(points[i].x, 20.0f);
    }
    // New points follow in file order. The first point of the file has height 3 and is filtered
    // out, so the second one comes right after the marked entry.
    EXPECT_FLOAT_EQ(points[1].x, 4.0f); // (300002 - 300000) x 2
    EXPECT_FLOAT_EQ(points[1].z, 12.0f); // (5 + 1) x 2

    std::vector<Point> none;
    RectPointFilter classes;
    classes.class_test = true;
    classes.class_value = 5;
    // write_points assigns no class, so no point passes a filter for class 5. Finding nothing is
    // still a success: the call returns true and the list stays empty.
    ASSERT_TRUE(count_points_in_rect(file, 300000.0, 5000000.0, 300010.0, 5000010.0, none, classes,
                                     RectPointTransform{}, error));
    EXPECT_TRUE(none.empty());
}

} // namespace
} // namespace tarvik
