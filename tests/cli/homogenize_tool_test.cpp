// The homogenize tool: the cap per cell and the cell of a point, the sample of
// the thinning engine the desktop tool and Catalog runs use kept unchanged,
// counts of the output header, compression by extension, refusals, and a real
// forest plot checked cell by cell against that engine.

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli/homogenize_tool.h"
#include "cli/tool_table.h"
#include "metrics/point_density_homogenization.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/point_cloud.h"
#include "cli_test_util.h"
#include "pointcloud/las/las_reader.h"
#include "support/test_support.h"
#include "utility_tool_test_util.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::capture_console;
using test::CommandLine;
using test::raw_records;
using test::Record;
using test::run_tool;

// LAS 1.4 with format 3 and two extra bytes, so that both point counts of the
// header are written and every attribute of a record can be compared. The
// dense cell's points come in between the others.
std::vector<las::LasPoint> write_fixture(const fs::path& path) {
    // Point format 3 takes 34 bytes and the two extra bytes make 36. The record length has to
    // agree with the extra_bytes set on the points below, and the truncation test counts in these
    // 36-byte records.
    las::LasHeader header;
    header.version_minor = 4;
    header.point_data_format = 3;
    header.point_data_record_length = 36;
    header.scale_x = header.scale_y = header.scale_z = 0.001;
    std::vector<las::LasPoint> points;
    // Works the point's index, the list size before the push, into height, intensity, time, colour
    // and the first extra byte. No two records are therefore equal, and comparing raw records
    // tells exactly which points were kept. Coordinates are rounded to the 0.001 scale, so 0.999
    // is stored as 999 and not cut to 998 by a floating-point error.
    const auto add = [&](double x, double y) {
        las::LasPoint p;
        p.x = static_cast<std::int32_t>(std::llround(x * 1000));
        p.y = static_cast<std::int32_t>(std::llround(y * 1000));
        p.z = static_cast<std::int32_t>(points.size() * 7);
        p.intensity = static_cast<std::uint16_t>(100 + points.size());
        p.return_number = 1;
        p.number_of_returns = 2;
        p.classification = static_cast<std::uint8_t>(points.size() % 20);
        p.gps_time = 0.5 * static_cast<double>(points.size());
        p.rgb = {static_cast<std::uint16_t>(points.size()), 2, 3, 0};
        p.extra_bytes = {static_cast<std::uint8_t>(points.size()), 0xAB};
        points.push_back(p);
    };
    add(1.2, 0.5);
    // With k from 0 to 19, x runs from 0.01 to 0.77 and y from 0.999 down to 0.429, so all twenty
    // lie in cell (0, 0) at the default cell size of 1. With the point before and the three after,
    // the file has 24 points: three in cell (1, 0) and one in cell (-1, 0).
    for (int k = 0; k < 20; ++k)
        add(0.04 * k + 0.01, 0.999 - 0.03 * k);
    add(1.0, 0.0); // on the west and south edges of cell (1, 0)
    add(-0.5, 0.3); // floor puts it into cell (-1, 0)
    add(1.99, 0.99);
    test::write_las_file(path, header, points, false);
    return points;
}

// The records the desktop program keeps of `input`: the file loaded as it
// loads it (its centre as the origin) and thinned by the shared engine.
std::vector<Record> desktop_sample(const fs::path& input, double cell, double density) {
    std::string error;
    LasFileInfo info;
    EXPECT_TRUE(inspect_las_file(input, info, error)) << error;
    PointCloudLoadTransform frame;
    // Minus the middle of the extent on each axis moves the cloud's centre to the origin. The same
    // frame goes to the load and to the thinning, so both work with one set of shifts.
    frame.shift_x = -(info.min_x + info.max_x) * 0.5;
    frame.shift_y = -(info.min_y + info.max_y) * 0.5;
    frame.shift_z = -(info.min_z + info.max_z) * 0.5;
    PointCloud cloud;
    EXPECT_TRUE(cloud.load(input, info.point_count, frame, error)) << error;
    const std::vector<Record> source = raw_records(input);
    // The engine returns indices into the loaded cloud, and they are used below on the raw records
    // of the file. That holds only if the load dropped no point and kept the file order; a
    // different count would make the indices point at wrong records.
    EXPECT_EQ(cloud.points.size(), source.size());
    std::vector<Record> kept;
    for (const std::uint64_t i : homogenize_resident_points(cloud.points, frame, cell, density))
        kept.push_back(source[static_cast<std::size_t>(i)]);
    return kept;
}

TEST(HomogenizeTool, KeepsTheSampleOfTheSharedEngineUnchanged) {
    test::TempDir dir;
    const fs::path input = dir / "in.las";
    write_fixture(input);
    const fs::path output = dir / "out.las";
    // Neither cell size nor density is given, so the defaults apply: 1 x 1 m at 8 points per
    // square metre is a cap of 8. Cell (1, 0) keeps its 3 points, (-1, 0) its 1 and the dense cell
    // 8 of 20, which makes 12 kept and 12 removed.
    const test::Captured run =
        run_tool(CommandLine{"--tool", "homogenize", "--input", input.string(), "--output", output.string()});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "HOMOGENIZE_OK input_points=24 kept=12 removed=12 cell=1 cap_per_cell=8 output=" +
                           output.string() + "\n");
    // The progress text ends in a carriage return, so that later progress can overwrite it on a
    // terminal. It goes to the error stream and leaves the result line on standard output alone.
    EXPECT_EQ(run.err, "  0/24\r");

    // Every point of the sparse cells and 8 of the 20 of the dense one, drawn
    // as the desktop tool and the Catalog draw them, not the first 8 in file
    // order.
    const std::vector<Record> source = raw_records(input);
    las::LasHeader header;
    // Starts as the opposite of what is expected, so the check below passes only when the reader
    // really sets it.
    bool compressed = true;
    const std::vector<Record> written = raw_records(output, &header, &compressed);
    EXPECT_EQ(written, desktop_sample(input, 1.0, 8.0));
    std::vector<Record> first_eight(source.begin() + 1, source.begin() + 9);
    // The output keeps the file order: the first point, then the dense cell's sample, then the
    // last three points. Cutting one record at the front and three at the end leaves 12 - 4 = 8 of
    // the dense cell. The source slice above takes records 1 to 8, the first eight points of that
    // cell.
    std::vector<Record> dense(written.begin() + 1, written.end() - 3);
    ASSERT_EQ(dense.size(), 8u);
    EXPECT_NE(dense, first_eight);
    EXPECT_EQ(written.front(), source.front());
    EXPECT_EQ(std::vector<Record>(written.end() - 3, written.end()), std::vector<Record>(source.end() - 3, source.end()));
    EXPECT_FALSE(compressed);
    // The header must count the points written, not the 24 read, in both count fields. All fixture
    // points are first returns, so the first slot of the counts by return holds 12 as well.
    EXPECT_EQ(header.legacy_point_count, 12u);
    EXPECT_EQ(header.extended_point_count, 12u);
    EXPECT_EQ(header.legacy_points_by_return[0], 12u);
}

TEST(HomogenizeTool, CellSizeAndDensityGiveTheCap) {
    struct Case {
        std::vector<std::string> options;
        const char* cell;
        unsigned cap;
    };
    // The cap is density times cell area, rounded, and at least 1. At the default density 8, a 0.5
    // m cell gives 8 x 0.25 = 2 and a 2 m cell 8 x 4 = 32. The product 0.01 x 0.0025 rounds to 0
    // and is raised to 1, as a cap of 0 would empty the file. "2x" is read as 2: the text after
    // the number is ignored.
    const Case cases[] = {
        {{}, "1", 8},
        {{"--cell-size", "0.5"}, "0.5", 2},
        {{"--cell-size", "2"}, "2", 32},
        {{"--cell-size", "2.5", "--target-density", "1"}, "2.5", 6}, // 6.25 rounds to 6
        {{"--cell-size", "0.05", "--target-density", "0.01"}, "0.05", 1},
        {{"--target-density", "2x"}, "1", 2},
    };
    test::TempDir dir;
    const fs::path input = dir / "in.las";
    write_fixture(input);
    for (const Case& c : cases) {
        // The cases have different numbers of options, so the argument list is built by hand with
        // the program name first. The argv pointers point into the strings of args, which must
        // therefore stay unchanged until the run is over. The closing null pointer is not part of
        // the count.
        std::vector<std::string> args = {"Tarvik", "--tool", "homogenize", "--input", input.string(), "--output",
                                         (dir / "out.las").string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::vector<const char*> argv;
        for (const std::string& a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        const test::Captured run = capture_console([&] { return run_homogenize(Args(int(args.size()), argv.data())); });
        ASSERT_EQ(run.code, 0) << run.err;
        // The keys on both sides close the numbers in, so a cap of 2 cannot match a longer number
        // that begins with 2.
        const std::string expected =
            std::string(" cell=") + c.cell + " cap_per_cell=" + std::to_string(c.cap) + " output=";
        EXPECT_NE(run.out.find(expected), std::string::npos) << run.out;
    }
}

TEST(HomogenizeTool, CellsFloorNegativeCoordinatesAndStartOnTheirEdges) {
    // One point per cell of the fixture's four cells beside the dense one,
    // with a cap of 1: (1.0, 0.0) and (1.99, 0.99) share cell (1, 0), and
    // (-0.5, 0.3) lies in cell (-1, 0), not in the dense cell (0, 0).
    test::TempDir dir;
    const fs::path input = dir / "in.las";
    write_fixture(input);
    const fs::path output = dir / "out.las";
    // A cell size of 1 and a density of 1 give a cap of 1, so the kept count equals the number of
    // occupied cells. Cutting -0.5 towards zero instead of flooring it would put that point into
    // the dense cell and leave 2.
    const test::Captured run = run_tool(CommandLine{"--tool", "homogenize", "--input", input.string(), "--output",
                                                   output.string(), "--target-density", "1"});
    ASSERT_EQ(run.code, 0) << run.err;
    // Cells (1, 0) [the first point, (1.0, 0.0) and (1.99, 0.99)], (0, 0) and (-1, 0).
    EXPECT_NE(run.out.find(" kept=3 "), std::string::npos) << run.out;
    EXPECT_EQ(raw_records(output), desktop_sample(input, 1.0, 1.0));
}

TEST(HomogenizeTool, CompressionFollowsTheOutputExtension) {
    test::TempDir dir;
    const fs::path input = dir / "in.las";
    write_fixture(input);
    const std::vector<Record> uncompressed = raw_records(dir / "in.las");
    // The extension decides whatever its case, and one that is not .laz gives plain LAS. The
    // folders sub/dir do not exist yet, so that run also needs the tool to create them.
    for (const auto& [name, compress] : std::vector<std::pair<std::string, bool>>{
             {"out.LAZ", true}, {"out.laz", true}, {"sub/dir/out.las", false}, {"out.bin", false}}) {
        const fs::path output = dir / name;
        const test::Captured run = run_tool(
            CommandLine{"--tool", "homogenize", "--input", input.string(), "--output", output.string()});
        ASSERT_EQ(run.code, 0) << run.err;
        // Set to the wrong answer first, so a reader that leaves it alone fails the check.
        bool compressed = !compress;
        EXPECT_EQ(raw_records(output, nullptr, &compressed).size(), 12u) << name;
        EXPECT_EQ(compressed, compress) << name;
        // LAS and LAZ files begin with the same four-byte signature, so this holds for compressed
        // and plain output alike.
        EXPECT_EQ(test::read_text_file(output).substr(0, 4), "LASF");
    }
}

TEST(HomogenizeTool, SparseAndEmptyInputsKeepEverything) {
    test::TempDir dir;
    const fs::path input = dir / "in.las";
    write_fixture(input);
    const fs::path all = dir / "all.laz";
    // The cap is 50 and the fullest cell has 20 points, so nothing is removed. The comparison then
    // shows that the records, extra bytes included, survive being compressed to LAZ.
    const test::Captured sparse = run_tool(CommandLine{"--tool", "homogenize", "--input", input.string(), "--output",
                                                      all.string(), "--target-density", "50"});
    ASSERT_EQ(sparse.code, 0) << sparse.err;
    EXPECT_EQ(raw_records(all), raw_records(input));

    const fs::path empty = dir / "empty.las";
    // A file with a header and no points is a valid input. The run succeeds, reports zeros and
    // still writes an output that can be read.
    las::LasHeader header;
    test::write_las_file(empty, header, {}, false);
    const fs::path out = dir / "empty_out.las";
    const test::Captured none =
        run_tool(CommandLine{"--tool", "homogenize", "--input", empty.string(), "--output", out.string()});
    ASSERT_EQ(none.code, 0) << none.err;
    EXPECT_EQ(none.out, "HOMOGENIZE_OK input_points=0 kept=0 removed=0 cell=1 cap_per_cell=8 output=" +
                            out.string() + "\n");
    EXPECT_TRUE(raw_records(out).empty());
}

TEST(HomogenizeTool, RefusesMissingOptionsUnreadableInputsAndOutputsOverTheInput) {
    test::TempDir dir;
    const fs::path input = dir / "in.las";
    write_fixture(input);
    // The bytes before the refusals are compared with those after them. Two of the cases name the
    // input as the output, and opening it for writing would already have emptied it.
    const std::string before = test::read_text_file(input);
    struct Case {
        CommandLine line;
        int code;
        std::string err_start;
    };
    // Code 2 stands for a command line that cannot be used and code 3 for a file that cannot be
    // opened or created. The path through "." is spelled differently but is the same file, so a
    // comparison of the texts would miss it. In the last case a regular file stands where a folder
    // is needed, so creating the output must fail.
    const Case cases[] = {
        {CommandLine{"--tool", "homogenize", "--input", input.string()}, 2,
         "ERROR: --input and --output are required. Use --help.\n"},
        {CommandLine{"--tool", "homogenize", "--output", "x.las"}, 2,
         "ERROR: --input and --output are required. Use --help.\n"},
        {CommandLine{"--tool", "homogenize", "--input", input.string(), "--output", input.string()}, 2,
         "ERROR: --output names the input file"},
        {CommandLine{"--tool", "homogenize", "--input", input.string(), "--output",
                     (dir / "." / "in.las").string()},
         2, "ERROR: --output names the input file"},
        {CommandLine{"--tool", "homogenize", "--input", (dir / "absent.las").string(), "--output", "x.las"}, 3,
         "ERROR: cannot open " + (dir / "absent.las").string() + "\n"},
        {CommandLine{"--tool", "homogenize", "--input", input.string(), "--output", (input / "x.las").string()}, 3,
         "ERROR: cannot create " + (input / "x.las").string() + "\n"},
    };
    const std::string out = (dir / "out.las").string();
    // Values outside their range are refused before the input is opened.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--cell-size", "0"}, "ERROR: Invalid value for --cell-size: \"0\" (expected a number >= 0.05)\n"},
        {{"--cell-size", "abc"}, "ERROR: Invalid value for --cell-size: \"abc\" (expected a number >= 0.05)\n"},
        {{"--target-density", "-1"},
         "ERROR: Invalid value for --target-density: \"-1\" (expected a number >= 0.01)\n"},
        {{"--target-density", "nan"},
         "ERROR: Invalid value for --target-density: \"nan\" (expected a number >= 0.01)\n"},
    };
    for (const auto& [options, err] : refused) {
        // The input is absent, which alone would end with code 3. Getting code 2 therefore shows
        // the order of the checks.
        const CommandLine line{"--tool", "homogenize", "--input", (dir / "absent.las").string(), "--output", out,
                               options[0], options[1]};
        const test::Captured run = run_tool(line);
        EXPECT_EQ(run.code, 2) << run.err;
        EXPECT_EQ(run.err, err);
        EXPECT_FALSE(fs::exists(out));
    }
    for (const Case& c : cases) {
        const test::Captured run = run_tool(c.line);
        EXPECT_EQ(run.code, c.code) << run.err;
        // Searching backwards from position 0 can match only at the start, so this tests a prefix.
        // The message about the input file goes on after the part given in the case.
        EXPECT_EQ(run.err.rfind(c.err_start, 0), 0u) << run.err;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(test::read_text_file(input), before);

    // Help needs neither input nor output. It counts as success and goes to standard output, while
    // refusals go to the error stream.
    const test::Captured help = run_tool(CommandLine{"--tool", "homogenize", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, kHomogenizeUsage);
}

TEST(HomogenizeTool, TruncatedInputStopsWithTheFailingPoint) {
    test::TempDir dir;
    const fs::path input = dir / "in.las";
    write_fixture(input);
    // Takes off four whole 36-byte records and 10 bytes of a fifth. The header still promises 24
    // points but 19 complete ones are left, so the reading fails part of the way and no
    // HOMOGENIZE_OK line may appear.
    fs::resize_file(input, fs::file_size(input) - 36 * 4 - 10);
    const test::Captured run = run_tool(
        CommandLine{"--tool", "homogenize", "--input", input.string(), "--output", (dir / "out.las").string()});
    EXPECT_EQ(run.code, 3);
    EXPECT_NE(run.err.find("ERROR:"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

TEST(HomogenizeTool, MixedConiferCellsHoldAtMostTheirCapAsTheDesktopToolKeepsThem) {
    TARVIK_REQUIRE_SHARED_FILE(input, "MixedConifer.laz");
    test::TempDir dir;
    const fs::path output = dir / "thin.laz";
    // Two points per square metre on 2 x 2 m cells give a cap of 2 x 4 = 8.
    const test::Captured run = run_tool(CommandLine{"--tool", "homogenize", "--input", input.string(), "--output",
                                                   output.string(), "--cell-size", "2", "--target-density", "2"});
    ASSERT_EQ(run.code, 0) << run.err;

    // Counted on cell coordinates from the stored integers: no cell holds
    // more than its cap, and a cell keeps all its points or exactly the cap.
    las::LasHeader header;
    const std::vector<Record> source = raw_records(input, &header);
    ASSERT_EQ(source.size(), 37657u);
    const auto cell_of = [&header](const Record& r) {
        // A LAS record begins with X and Y as 32-bit integers. They are copied out with memcpy
        // because the bytes of a record need not be aligned for an integer. Scale and offset turn
        // them into coordinates, and half of that, floored, is the index of a 2 m cell.
        std::int32_t xi = 0, yi = 0;
        std::memcpy(&xi, r.data(), 4);
        std::memcpy(&yi, r.data() + 4, 4);
        return std::make_pair(static_cast<std::int64_t>(std::floor((xi * header.scale_x + header.offset_x) / 2)),
                              static_cast<std::int64_t>(std::floor((yi * header.scale_y + header.offset_y) / 2)));
    };
    std::map<std::pair<std::int64_t, std::int64_t>, int> before, after;
    for (const Record& r : source)
        ++before[cell_of(r)];
    const std::vector<Record> written = raw_records(output);
    for (const Record& r : written)
        ++after[cell_of(r)];
    // No cell may lose all its points. This has to come before the loop, because after[cell] adds
    // an entry with 0 for a cell that is missing and would make the sizes agree.
    EXPECT_EQ(before.size(), after.size());
    for (const auto& [cell, count] : before)
        EXPECT_EQ(after[cell], std::min(count, 8)) << cell.first << "," << cell.second;
    // Makes sure that some cell was above its cap; otherwise the checks above would also pass for
    // a plain copy.
    EXPECT_LT(written.size(), source.size());
    EXPECT_EQ(run.out, "HOMOGENIZE_OK input_points=37657 kept=" + std::to_string(written.size()) +
                           " removed=" + std::to_string(source.size() - written.size()) +
                           " cell=2 cap_per_cell=8 output=" + output.string() + "\n");
    // The very points the desktop tool keeps of the file.
    EXPECT_TRUE(written == desktop_sample(input, 2.0, 2.0));
}

} // namespace
} // namespace tarvik
