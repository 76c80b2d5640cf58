// The vegetation classification tool: option parsing and its silent limits,
// the entry's fallback to this tool, and whole runs on a synthetic forest and
// on the four bcts tiles, checking that only the class bytes change.

#include <cmath>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/console_output.h"
#include "cli/tool_entry.h"
#include "cli/vegetation_classify_tool.h"
#include "cli_test_util.h"
#include "pointcloud/las/las_format.h"
#include "support/bcts_strip.h"
#include "support/synthetic_cloud.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::capture_console;
using test::CommandLine;
using test::run_cli_tool;

// Hands the stored argc and argv straight to the parser, so the result and the error text that the
// tests compare are the parser's own.
bool parse_vegetation(const CommandLine& line, VegetationCliOptions& options, std::string& error) {
    return parse_vegetation_cli(line.argc(), line.argv(), options, error);
}

// A synthetic forest written as LAS 1.4 format 6 (or 1.2 format 1), every
// record with flags and a scanner channel; a few points carry class 9.
void write_forest(const fs::path& path, std::uint8_t format, double origin_x, double origin_y,
                  double density = 8.0) {
    test::SyntheticCloudOptions options;
    options.density = density;
    options.origin_x = origin_x;
    options.origin_y = origin_y;
    options.width = 60.0;
    options.depth = 60.0;
    options.tree_count = 8;
    const test::SyntheticCloud cloud = test::make_synthetic_cloud(options);
    las::LasHeader header;
    header.version_minor = format >= 6 ? 4 : 2;
    header.point_data_format = format;
    header.point_data_record_length = las::point_format_size(format);
    // The header offset is the forest's origin, and the same origin is taken off each x and y
    // below. The stored integers therefore count steps from the forest's corner and stay small
    // even at 6,000,000 m, well inside 32 bits.
    header.offset_x = origin_x;
    header.offset_y = origin_y;
    std::vector<las::LasPoint> points;
    for (std::size_t i = 0; i < cloud.points.size(); ++i) {
        const test::SyntheticPoint& s = cloud.points[i];
        las::LasPoint p;
        // Rounds to the nearest step; a plain cast would cut towards zero and pull points up to
        // one scale step off. Height has no origin to take off.
        p.x = static_cast<std::int32_t>(std::lround((s.x - origin_x) / header.scale_x));
        p.y = static_cast<std::int32_t>(std::lround((s.y - origin_y) / header.scale_y));
        p.z = static_cast<std::int32_t>(std::lround(s.z / header.scale_z));
        p.intensity = s.intensity;
        p.return_number = s.return_number;
        p.number_of_returns = s.number_of_returns;
        p.gps_time = s.gps_time;
        // Points 0, 50, 100 and so on get class 9, the rest class 1. Neither is a class the tool
        // may write, so a record whose class was left as it came is reported by
        // check_only_class_changed.
        p.classification = i % 50 == 0 ? 9 : 1;
        // In the legacy layout these flags share a byte with the class. Setting them on some
        // points, and both on point 21, shows whether writing a new class disturbs its
        // neighbouring bits.
        p.synthetic_flag = i % 3 == 0 ? 1 : 0;
        p.withheld_flag = i % 7 == 0 ? 1 : 0;
        // Wraps at 256, so point 300 carries 44.
        p.user_data = static_cast<std::uint8_t>(i);
        p.point_source_id = 17;
        // The extended layout has its own fields for returns, class and flags. They repeat the
        // legacy values so that both views of a point agree; overlap and scanner channel are set
        // here alone.
        if (format >= 6) {
            p.extended_point_type = 1;
            p.extended_return_number = s.return_number;
            p.extended_number_of_returns = s.number_of_returns;
            p.extended_classification = p.classification;
            // Point 15 is synthetic and overlap (15 divides by 3 and 5, not by 7) on channel 3;
            // point 35 is withheld and overlap, also on channel 3.
            p.extended_classification_flags =
                static_cast<std::uint8_t>((p.synthetic_flag ? las::kExtendedFlagSynthetic : 0) |
                                          (p.withheld_flag ? las::kExtendedFlagWithheld : 0) |
                                          (i % 5 == 0 ? las::kExtendedFlagOverlap : 0));
            p.extended_scanner_channel = static_cast<std::uint8_t>(i % 4);
        }
        points.push_back(p);
    }
    // The file name decides the compression: a path ending in .laz is written compressed, another
    // extension gives plain LAS.
    test::write_las_file(path, header, points, path.extension() == ".laz");
}

// Loads a whole file as raw record bytes in file order. The loop runs to the count the reader
// reports, so a file that ends early fails the test. EXPECT is used because the fatal ASSERT
// macros cannot stand in a function that returns a value.
std::vector<std::vector<std::uint8_t>> read_records(const fs::path& path) {
    std::vector<std::vector<std::uint8_t>> records;
    las::LasReader reader;
    EXPECT_TRUE(reader.open_reader(path)) << reader.get_error();
    for (std::uint64_t i = 0; i < reader.point_count(); ++i) {
        EXPECT_TRUE(reader.read_record()) << reader.get_error();
        records.push_back(reader.record());
    }
    return records;
}

// Tally of the classes found in an output file. A record with a class other than 2, 5 or 6 is not
// counted, so total() equals the record count only when the whole file was walked and each class
// was one of the three.
struct Counts {
    std::uint64_t ground = 0, vegetation = 0, other = 0;
    std::uint64_t total() const { return ground + vegetation + other; }
};

// Streams both files side by side: the headers agree on format and count,
// every record is the input's but for its class, and that class is 2, 5 or 6.
Counts check_only_class_changed(const fs::path& input, const fs::path& output) {
    Counts counts;
    las::LasReader in, out;
    EXPECT_TRUE(in.open_reader(input)) << in.get_error();
    EXPECT_TRUE(out.open_reader(output)) << out.get_error();
    EXPECT_EQ(in.header().point_data_format, out.header().point_data_format);
    EXPECT_EQ(in.point_count(), out.point_count());
    const bool extended = las::is_extended_point_format(in.header().point_data_format);
    // Formats 6 and up keep the class as the whole of byte 16. The older formats keep it in the
    // low five bits of byte 15, with flags in the upper three. A legacy byte 0xA1 is thus class 1
    // with the synthetic and withheld flags.
    const std::size_t class_byte = extended ? 16 : 15;
    const std::uint8_t class_mask = extended ? 0xFF : 0x1F;
    std::vector<std::uint8_t> a, b;
    // Stops at the shorter file; the difference in counts has already been reported above, and the
    // shared records are still worth comparing.
    for (std::uint64_t i = 0; i < std::min(in.point_count(), out.point_count()); ++i) {
        if (!in.read_record() || !out.read_record()) {
            ADD_FAILURE() << "cannot read record " << i;
            break;
        }
        // Both records are copied, since their class bits are cleared below before the comparison.
        a = in.record();
        b = out.record();
        const std::uint8_t cls = b[class_byte] & class_mask;
        if (cls == 2)
            ++counts.ground;
        else if (cls == 5)
            ++counts.vegetation;
        else if (cls == 6)
            ++counts.other;
        else
            ADD_FAILURE() << "record " << i << " has class " << int(cls);
        // Clears the class bits on both sides and leaves the rest: the legacy byte 0xA1 becomes
        // 0xA0, so its flags still take part in the comparison. Without this, each reclassified
        // record would count as a difference.
        a[class_byte] &= static_cast<std::uint8_t>(~class_mask);
        b[class_byte] &= static_cast<std::uint8_t>(~class_mask);
        // Compares length and content together. The first difference ends the walk, because one
        // shifted record would make the following ones fail too; the counts returned are then
        // partial.
        if (a != b) {
            ADD_FAILURE() << "record " << i << " differs beyond its class";
            break;
        }
    }
    return counts;
}

// Builds the tool's closing line from classes read back from the output file, so a match shows
// that the reported totals are what was written. Counts of 3, 2 and 1 give "Complete. Ground=3
// Vegetation=2 Non-vegetation=1" and a line end.
std::string complete_line(const Counts& c) {
    return "Complete. Ground=" + std::to_string(c.ground) + " Vegetation=" + std::to_string(c.vegetation) +
           " Non-vegetation=" + std::to_string(c.other) + "\n";
}

// Each accepted row adds its arguments to a valid command line and checks the fields they touch.
// Several values sit on a limit: a cell size of 0.1 and a ground radius of 4 pass, while 0.05 and
// 9 are refused.
TEST(VegetationCliParse, ValuesInsideTheirRangesAreTakenAndOthersRefused) {
    struct Case {
        std::vector<std::string> args;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*check)(const BinaryVegetationParams&);
    };
    const Case cases[] = {
        {{"--cell-size", "0.1"},
         [](const BinaryVegetationParams& p) {
             EXPECT_FLOAT_EQ(p.cell_size, 0.1f);
             // Two cells of 0.1 m make 0.2 m, far below 5, so the ground cell keeps its 5 m. The 3
             // m row below needs 6 m and raises it.
             EXPECT_FLOAT_EQ(p.ground_cell_size, 5.0f);
         }},
        // The coarse ground grid holds at least two structure cells.
        {{"--cell-size", "3"}, [](const BinaryVegetationParams& p) { EXPECT_FLOAT_EQ(p.ground_cell_size, 6.0f); }},
        {{"--ground-radius", "4"}, [](const BinaryVegetationParams& p) { EXPECT_EQ(p.ground_radius, 4); }},
        {{"--vegetation-score", "7"}, [](const BinaryVegetationParams& p) { EXPECT_EQ(p.vegetation_score, 7); }},
        {{"--coarse-feature-scale", "1.5"},
         [](const BinaryVegetationParams& p) { EXPECT_FLOAT_EQ(p.coarse_feature_scale, 1.5f); }},
        {{"--min-height", "-3"}, [](const BinaryVegetationParams& p) { EXPECT_FLOAT_EQ(p.min_height, -3.0f); }},
        {{"--strict-vegetation", "2"}, [](const BinaryVegetationParams& p) { EXPECT_TRUE(p.strict_vegetation); }},
        {{"--strict-vegetation", "0"}, [](const BinaryVegetationParams& p) { EXPECT_FALSE(p.strict_vegetation); }},
        {{"--no-geometry-filter", "--no-object-refinement"},
         [](const BinaryVegetationParams& p) {
             EXPECT_FALSE(p.geometry_filter);
             EXPECT_FALSE(p.object_refinement);
             // Turning the refinement off must leave its other settings alone: the point minimum
             // still reads 18.
             EXPECT_EQ(p.object_min_points, 18);
         }},
    };
    // A refusal has to name the option, quote the text as typed and state the accepted range, so
    // the messages are compared whole. A change of a limit in the parser has to be repeated here.
    const std::pair<CommandLine, std::string> refused[] = {
        {CommandLine({"--tool", "vegetation-classify", "--input", "t.laz", "--cell-size", "0.05"}),
         "Invalid value for --cell-size: \"0.05\" (expected a number >= 0.1)"},
        {CommandLine({"--tool", "vegetation-classify", "--input", "t.laz", "--ground-radius", "9"}),
         "Invalid value for --ground-radius: \"9\" (expected a whole number from 0 to 4)"},
        {CommandLine({"--tool", "vegetation-classify", "--input", "t.laz", "--vegetation-score", "1"}),
         "Invalid value for --vegetation-score: \"1\" (expected a whole number from 2 to 7)"},
        {CommandLine({"--tool", "vegetation-classify", "--input", "t.laz", "--linearity-threshold", "1.5"}),
         "Invalid value for --linearity-threshold: \"1.5\" (expected a number from 0 to 1)"},
        {CommandLine({"--tool", "vegetation-classify", "--input", "t.laz", "--object-voxel-size", "0.01"}),
         "Invalid value for --object-voxel-size: \"0.01\" (expected a number >= 0.08)"},
    };
    for (const auto& [line, message] : refused) {
        // Fresh options and error text for each row, so that nothing from an earlier parse can
        // make this one pass.
        VegetationCliOptions options;
        std::string error;
        EXPECT_FALSE(parse_vegetation(line, options, error)) << message;
        EXPECT_EQ(error, message);
    }
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--tool", "vegetation-classify", "--input", "/data/t.laz"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The argument array is built by hand because the rows differ in length. It holds pointers
        // into args, so args must stay unchanged until the parse is done.
        std::vector<const char*> argv = {"Tarvik"};
        for (const std::string& a : args)
            argv.push_back(a.c_str());
        // Ends the array with a null pointer, as main receives it, and the count passed below
        // leaves it out. With "--cell-size 0.1" there are seven strings and eight entries, so argc
        // is 7.
        argv.push_back(nullptr);
        VegetationCliOptions options;
        std::string error;
        // Stops the test on a refusal, since checking the fields of a failed parse would only add
        // misleading failures.
        ASSERT_TRUE(parse_vegetation_cli(static_cast<int>(argv.size() - 1), argv.data(), options, error))
            << c.args[0] << ": " << error;
        c.check(options.params);
    }
}

// Covers command lines refused for their shape, and the output name derived from the input. The
// compared texts are exact.
TEST(VegetationCliParse, RefusalsAndDefaultOutput) {
    struct Case {
        CommandLine line;
        std::string error;
    };
    // Two rows are special. "nan" reads as a number but compares false with each bound, so a
    // simple "below the minimum" check would let it through. The "-h" row is a request, not a
    // mistake: the parser still returns false and sets the error to "help", by which a caller can
    // tell it apart.
    const Case cases[] = {
        {CommandLine({"--tool", "vegetation-classify", "--input", "t.laz", "--strict-vegetation", "yes"}),
         "Invalid value for --strict-vegetation: \"yes\" (expected a whole number)"},
        {CommandLine({"--tool", "ground", "--input", "t.laz"}), "Use --tool vegetation-classify."},
        {CommandLine({"--tool", "vegetation-classify"}), "--input is required."},
        {CommandLine({"--tool", "vegetation-classify", "--input", "t.xyz"}), "Input must be a .las or .laz file."},
        {CommandLine({"--tool", "vegetation-classify", "--input", "t.laz", "--output", "result.txt"}),
         "Output must use the .las extension for uncompressed LAS or .laz for compressed LAZ."},
        {CommandLine({"--tool", "vegetation-classify", "--input", "t.laz", "--output", "t.laz"}),
         "Output must differ from input."},
        {CommandLine({"--tool", "vegetation-classify", "--input", "t.laz", "--cell-size", "nan"}),
         "Invalid value for --cell-size: \"nan\" (expected a number >= 0.1)"},
        {CommandLine({"--tool", "vegetation-classify", "--input", "t.laz", "--cell-size"}),
         "Missing value after --cell-size"},
        {CommandLine({"--tool", "vegetation-classify", "--input", "t.laz", "-h"}), "help"},
    };
    for (const Case& c : cases) {
        VegetationCliOptions options;
        std::string error;
        EXPECT_FALSE(parse_vegetation(c.line, options, error)) << c.error;
        EXPECT_EQ(error, c.error);
    }

    VegetationCliOptions options;
    std::string error;
    // The input is valid here, so the refusal can come only from the unknown option, which the
    // message must name.
    EXPECT_FALSE(parse_vegetation(CommandLine({"--tool", "vegetation-classify", "-i", "/data/tile3.LAZ", "--unknown"}), options,
                                  error));
    EXPECT_EQ(error, "Unknown option --unknown");
    ASSERT_TRUE(parse_vegetation(CommandLine({"--tool", "vegetation-classify", "-i", "/data/tile3.LAZ"}), options, error))
        << error;
    // The default output stays in the input's folder and takes "_vegetation" after the stem. The
    // upper-case .LAZ is accepted as input and comes out in lower case.
    EXPECT_EQ(options.output, fs::path("/data/tile3_vegetation.laz"));
}

// Goes through the program's entry rather than the parser, so it sees exit codes: 2 for a command
// line that is refused, 0 for help. Help goes to standard output and leaves the error stream
// empty.
TEST(VegetationCliEntry, OnlyItsOwnNameReachesThisToolsParser) {
    const test::Captured unknown =
        capture_console([] { return run_cli_tool(CommandLine({"--tool", "no-such-tool", "--input", "t.laz"})); });
    EXPECT_EQ(unknown.code, 2);
    EXPECT_EQ(unknown.err, "ERROR: unknown tool 'no-such-tool'. Run Tarvik --help to list the available tools.\n");

    const test::Captured help =
        capture_console([] { return run_cli_tool(CommandLine({"--tool", "vegetation-classify", "--help"})); });
    EXPECT_EQ(help.code, 0);
    const CliProgramNameScope desktop("Tarvik"); // the entry this test runs
    EXPECT_EQ(help.out, cli_usage_for_program(kVegetationClassifyUsage));
    EXPECT_EQ(help.err, "");

    const test::Captured bad_output = capture_console([] {
        return run_cli_tool(CommandLine({"--tool", "vegetation-classify", "--input", "t.laz", "--output", "r.txt"}));
    });
    EXPECT_EQ(bad_output.code, 2);
}

// Pairs format 6 with LAZ and format 1 with plain LAS, so both places of the class byte and both
// encodings are run. No --output is given, which also tests the derived file name on disk.
TEST(VegetationCliRun, OnlyTheClassChangesInExtendedAndLegacyFormats) {
    for (const std::uint8_t format : {std::uint8_t{6}, std::uint8_t{1}}) {
        test::TempDir dir;
        const fs::path input = dir / (format == 6 ? "forest.laz" : "forest.las");
        write_forest(input, format, 500000.0, 6000000.0);
        const test::Captured run = capture_console(
            [&] { return run_cli_tool(CommandLine({"--tool", "vegetation-classify", "--input", input.string(),
                                               "--ground-radius", "4"})); });
        ASSERT_EQ(run.code, 0) << run.err;
        // The report goes to the error stream; standard output must stay empty.
        EXPECT_TRUE(run.out.empty());
        // Searching backwards from position 0 can match only at the very start, so this is a
        // "begins with" check.
        EXPECT_EQ(run.err.rfind("Tarvik conservative binary vegetation classification v0.1.8.11\nInput: ", 0), 0u);
        const fs::path output = dir / (format == 6 ? "forest_vegetation.laz" : "forest_vegetation.las");
        ASSERT_TRUE(fs::exists(output));
        const Counts counts = check_only_class_changed(input, output);
        // The total leaves out foreign classes and records after an early stop, so equality shows
        // that the comparison reached the end of the file.
        EXPECT_EQ(counts.total(), read_records(input).size());
        EXPECT_GT(counts.ground, 0u);
        EXPECT_GT(counts.vegetation, 0u);
        // Guards the subtraction below: with a shorter text the unsigned difference would wrap to
        // a huge position and substr would throw instead of the test failing cleanly.
        ASSERT_GE(run.err.size(), complete_line(counts).size());
        EXPECT_EQ(run.err.substr(run.err.size() - complete_line(counts).size()), complete_line(counts));
        if (format == 6) {
            // The decoded legacy class mirrors the extended byte.
            std::vector<las::LasPoint> points;
            las::LasHeader header;
            test::read_las_file(output, header, points);
            for (const las::LasPoint& p : points)
                ASSERT_EQ(p.classification, p.extended_classification);
        }
    }
}

// The value that follows `option` in a text, up to the next blank.
std::string value_after(const std::string& text, const std::string& option) {
    // The blank added to the option keeps a longer option that merely starts the same from
    // matching. In "use --cell-size 1.2 and" the option is at 4, the value begins at 4 + 11 + 1 =
    // 16 and the next blank is at 19, which gives "1.2".
    const std::size_t at = text.find(option + " ");
    if (at == std::string::npos)
        return {};
    const std::size_t begin = at + option.size() + 1;
    // If no blank follows, the end is npos and the length is huge; substr then simply takes the
    // rest of the text.
    return text.substr(begin, text.find_first_of(" \n", begin) - begin);
}

// A cloud too sparse for the rules that count points around a candidate finds
// no vegetation; the run says so in one line with the density and the sizes
// from which the rules can fire, and those sizes do find vegetation.
TEST(VegetationCliRun, SparseCloudGetsOneDensityWarningWithWorkingSizes) {
    test::TempDir dir;
    const fs::path sparse = dir / "sparse.las";
    write_forest(sparse, 1, 0.0, 0.0, 1.0);
    const test::Captured run = capture_console([&] {
        return run_cli_tool(CommandLine({"--tool", "vegetation-classify", "--input", sparse.string()}));
    });
    ASSERT_EQ(run.code, 0) << run.err;
    // The leading line end ties the match to the start of a line, so "at" points at that line end
    // and the word begins one further on.
    const std::size_t at = run.err.find("\nWARNING: at ");
    ASSERT_NE(at, std::string::npos) << run.err;
    // Starts behind the W of the warning just found, so a hit here would be a second warning.
    EXPECT_EQ(run.err.find("WARNING", at + 2), std::string::npos);
    // Cuts out the warning without its line ends. With "at" at 100 and the next line end at 250 it
    // takes 149 characters, from 101 to 249.
    const std::string line = run.err.substr(at + 1, run.err.find('\n', at + 1) - at - 1);
    EXPECT_NE(line.find(" points per m2 a vegetation point's 0.60 m column holds "), std::string::npos) << line;
    EXPECT_NE(line.find("(5 needed)"), std::string::npos) << line;
    // The sizes are kept as the printed text and passed on unchanged to the second run. That
    // proves the advice a user would copy, including its rounding.
    const std::string cell = value_after(line, "--cell-size");
    const std::string voxel = value_after(line, "--feature-voxel-size");
    ASSERT_FALSE(cell.empty()) << line;
    ASSERT_FALSE(voxel.empty()) << line;
    // The suggested cell has to be wider than the 0.60 m column the warning complains about, since
    // a wider one gathers more points.
    EXPECT_GT(std::stod(cell), 0.6) << line;
    // Confirms the warning's claim on the output itself: the first run found no vegetation.
    EXPECT_EQ(check_only_class_changed(sparse, dir / "sparse_vegetation.las").vegetation, 0u);

    const fs::path output = dir / "sized.las";
    const test::Captured sized = capture_console([&] {
        return run_cli_tool(CommandLine({"--tool", "vegetation-classify", "--input", sparse.string(), "--output",
                                     output.string(), "--cell-size", cell, "--feature-voxel-size", voxel}));
    });
    ASSERT_EQ(sized.code, 0) << sized.err;
    EXPECT_EQ(sized.err.find("WARNING"), std::string::npos) << sized.err;
    EXPECT_GT(check_only_class_changed(sparse, output).vegetation, 0u);

    // A dense cloud needs no word.
    const fs::path dense = dir / "dense.las";
    // Five times the density the other synthetic runs use by default, to show that the warning
    // depends on the cloud and is not printed on each run.
    write_forest(dense, 1, 0.0, 0.0, 40.0);
    const test::Captured quiet = capture_console([&] {
        return run_cli_tool(CommandLine({"--tool", "vegetation-classify", "--input", dense.string()}));
    });
    ASSERT_EQ(quiet.code, 0) << quiet.err;
    EXPECT_EQ(quiet.err.find("WARNING"), std::string::npos) << quiet.err;
}

TEST(VegetationCliRun, WorldOffsetDoesNotChangeTheClasses) {
    // The same forest near the origin and 500 km away: the analysis runs in a
    // local frame, so single-precision world coordinates do not blur it.
    test::TempDir dir;
    std::vector<std::uint8_t> classes[2];
    const double origins[2] = {0.0, 500000.0};
    for (int k = 0; k < 2; ++k) {
        const fs::path input = dir / ("f" + std::to_string(k) + ".las");
        // The second forest lies at x 500,000 and y 6,000,000. A single-precision number there
        // moves in steps of about 0.03 m in x and 0.5 m in y, coarse enough to change classes if
        // world coordinates were used directly.
        write_forest(input, 1, origins[k], origins[k] * 12.0);
        const fs::path output = dir / ("o" + std::to_string(k) + ".las");
        const test::Captured run = capture_console([&] {
            return run_cli_tool(CommandLine(
                {"--tool", "vegetation-classify", "--input", input.string(), "--output", output.string()}));
        });
        ASSERT_EQ(run.code, 0) << run.err;
        for (const std::vector<std::uint8_t>& r : read_records(output))
            classes[k].push_back(r[15] & 0x1F);
    }
    ASSERT_EQ(classes[0].size(), classes[1].size());
    // The allowance below is a whole-number division: 25,500 points permit 25 differences, and
    // fewer than 1,000 permit none.
    std::size_t differ = 0;
    for (std::size_t i = 0; i < classes[0].size(); ++i)
        differ += classes[0][i] != classes[1][i] ? 1 : 0;
    // Float rounding of the two coordinate sums may move a point across a
    // voxel edge now and then; anything more would mean lost precision.
    EXPECT_LE(differ, classes[0].size() / 1000);
}

// Tells a file that cannot be opened from one that opens but is no point cloud. Both end with code
// 1, unlike the 2 for a refused command line.
TEST(VegetationCliRun, MissingOrBrokenInputFails) {
    test::TempDir dir;
    const fs::path broken = dir / "broken.laz";
    test::write_text_file(broken, "not a point cloud at all, only text");
    struct Case {
        fs::path input;
        const char* message;
    };
    for (const Case& c : {Case{dir / "missing.laz", "ERROR: Could not open input\n"},
                          Case{broken, "ERROR: Could not read header/points\n"}}) {
        const test::Captured run = capture_console(
            [&] { return run_cli_tool(CommandLine({"--tool", "vegetation-classify", "--input", c.input.string()})); });
        EXPECT_EQ(run.code, 1);
        // Keeps the position of the suffix comparison below from wrapping when the output is
        // shorter than the message.
        ASSERT_GE(run.err.size(), std::string(c.message).size());
        EXPECT_EQ(run.err.substr(run.err.size() - std::string(c.message).size()), c.message);
        // A failed run must not leave a file under the default output name, where it could be
        // taken for a result.
        EXPECT_FALSE(fs::exists(dir / (c.input.stem().string() + "_vegetation.laz")));
    }
}

// The strip across the four bcts tiles: real forest on a slope, every record
// of each tile's part as the tile holds it.
TEST(VegetationCliRun, BctsTilesKeepEveryRecordButTheClass) {
    test::TempDir dir;
    const std::vector<fs::path> inputs = test::copy_bcts_strip(dir / "bcts");
    // An empty list means the sample tiles are absent; the test is then skipped, not failed.
    if (inputs.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    for (const fs::path& input : inputs) {
        const std::string name = input.filename().string();
        const fs::path output = dir / (input.stem().string() + "_vegetation.laz");
        const test::Captured run = capture_console([&] {
            return run_cli_tool(CommandLine(
                {"--tool", "vegetation-classify", "--input", input.string(), "--output", output.string()}));
        });
        ASSERT_EQ(run.code, 0) << run.err;
        const Counts counts = check_only_class_changed(input, output);
        // Opened again just for the point count in its header, without loading the records into
        // memory.
        las::LasReader source;
        ASSERT_TRUE(source.open_reader(input));
        EXPECT_EQ(counts.total(), source.point_count()) << name;
        EXPECT_GT(counts.ground, 0u) << name;
        EXPECT_GT(counts.vegetation, 0u) << name;
        // Looks for the closing line anywhere in the report, a looser check than the synthetic
        // runs make, where it must come last.
        EXPECT_NE(run.err.find(complete_line(counts)), std::string::npos) << name;
    }
}

// The class bytes of a LAS file's records, in file order.
std::vector<std::uint8_t> record_classes(const fs::path& path) {
    // Byte 15 with five bits holds the class only in formats 0 to 5, so the file must have a
    // legacy format. In formats 6 and up that byte carries flags, and the result would be
    // meaningless.
    std::vector<std::uint8_t> classes;
    for (const std::vector<std::uint8_t>& record : read_records(path))
        classes.push_back(record[15] & 0x1F);
    return classes;
}

// The analysis frame follows the file's extent, and its grids must not: one
// stray return 1.1 km away moves the extent's centre to the next kilometre,
// and the forest's points keep every class they had without it.
TEST(VegetationCliRun, ExtentOfTheFileDoesNotMoveTheGrids) {
    test::TempDir dir;
    const fs::path forest = dir / "forest.las";
    // The forest spans x 885,400 to 885,460, so its centre, near 885,430, rounds to kilometre 885.
    // The stray point stretches the extent past 886,500 and moves the centre to about 885,950 or
    // more, which rounds to 886.
    write_forest(forest, 1, 885400.0, 629400.0, 12.0);
    const fs::path stray = dir / "stray.las";
    {
        // Copies the forest record by record and appends the stray point. The block ends the
        // reader and writer before the tool opens the file.
        las::LasReader reader;
        ASSERT_TRUE(reader.open_reader(forest)) << reader.get_error();
        las::LasWriter writer;
        ASSERT_TRUE(writer.set_header(reader.header())) << writer.get_error();
        ASSERT_TRUE(writer.open_writer(stray, false)) << writer.get_error();
        std::vector<std::uint8_t> last;
        // Records pass through as raw bytes. The last one is kept because the stray point is made
        // from it, so that point differs from a real one in x alone.
        while (reader.read_record()) {
            last = reader.record();
            ASSERT_TRUE(writer.write_record(last.data())) << writer.get_error();
        }
        ASSERT_FALSE(last.empty());
        std::int32_t x = 0;
        // A LAS record begins with x as a 32-bit little-endian integer. It is moved with memcpy
        // because a byte buffer gives no promise of alignment.
        std::memcpy(&x, last.data(), sizeof x);
        // Turns metres into the file's steps; at a scale of 0.01 this adds 110,000.
        x += static_cast<std::int32_t>(std::lround(1100.0 / reader.header().scale_x));
        std::memcpy(last.data(), &x, sizeof x);
        ASSERT_TRUE(writer.write_record(last.data())) << writer.get_error();
        // Closed explicitly so that a failure while finishing the file is caught here, not later
        // as a puzzling error from the tool.
        ASSERT_TRUE(writer.close_writer()) << writer.get_error();
    }
    std::vector<std::uint8_t> classes[2];
    const fs::path inputs[2] = {forest, stray};
    for (int k = 0; k < 2; ++k) {
        const fs::path output = dir / (inputs[k].stem().string() + "_vegetation.las");
        const test::Captured run = capture_console([&] {
            return run_cli_tool(CommandLine(
                {"--tool", "vegetation-classify", "--input", inputs[k].string(), "--output", output.string()}));
        });
        ASSERT_EQ(run.code, 0) << run.err;
        classes[k] = record_classes(output);
    }
    ASSERT_EQ(classes[1].size(), classes[0].size() + 1);
    // The stray point was written last and the output keeps the input's order, so dropping the
    // last class lines both lists up by index.
    classes[1].pop_back();
    std::size_t vegetation = 0, differing = 0;
    for (std::size_t i = 0; i < classes[0].size(); ++i) {
        vegetation += classes[0][i] == 5 ? 1 : 0;
        differing += classes[0][i] != classes[1][i] ? 1 : 0;
    }
    // Without some vegetation, two results that found nothing would agree and the test would prove
    // little.
    EXPECT_GT(vegetation, 0u);
    EXPECT_EQ(differing, 0u) << "of " << classes[0].size() << " points";
}

// The classifier looks a bounded distance around each point: a cut of the
// forest gives every point farther than one ground cell (5 m) from its cut
// edge the class the wider cut gives it. Sizes at which the rules fire at
// this density, so that vegetation is found.
TEST(VegetationCliRun, NarrowCutKeepsTheWiderCutsClassesAwayFromItsEdge) {
    const fs::path narrow = test::shared_bcts_narrow_strip(), wide = test::shared_bcts_strip();
    if (narrow.empty() || wide.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    test::TempDir dir;
    std::vector<std::uint8_t> classes[2];
    // The same tile from both cuts, so the records in common are the same points.
    const fs::path inputs[2] = {narrow / "bcts_1.las", wide / "bcts_1.las"};
    for (int k = 0; k < 2; ++k) {
        const fs::path output = dir / ("cut" + std::to_string(k) + ".las");
        const test::Captured run = capture_console([&] {
            return run_cli_tool(CommandLine({"--tool", "vegetation-classify", "--input", inputs[k].string(),
                                             "--output", output.string(), "--feature-voxel-size", "0.6"}));
        });
        ASSERT_EQ(run.code, 0) << run.err;
        classes[k] = record_classes(output);
    }
    // The narrow cut holds the wide cut's records west of 885120, in order.
    las::LasReader reader;
    // Positions come from the wide input while the classes come from its output. The pairing by
    // index relies on the tool keeping the record order.
    ASSERT_TRUE(reader.open_reader(inputs[1])) << reader.get_error();
    const las::LasHeader& h = reader.header();
    std::size_t common = 0, compared = 0, vegetation = 0, differing = 0;
    // Here i walks the wide cut and common walks the narrow one. For x of 885,110, 885,117,
    // 885,125 and 885,100, the third is skipped without moving common, so the fourth, i = 3, pairs
    // with narrow record 2.
    for (std::size_t i = 0; i < classes[1].size() && reader.read_record(); ++i) {
        std::int32_t x = 0;
        std::memcpy(&x, reader.record().data(), sizeof x);
        const double metres = x * h.scale_x + h.offset_x;
        if (metres >= 885120.0)
            continue;
        // Stops before reading past the narrow list if the cuts do not match as expected.
        ASSERT_LT(common, classes[0].size());
        // The step forward must come before the next check: points in the edge band are not
        // compared, yet they do use up a narrow record.
        const std::uint8_t mine = classes[0][common++];
        // The cut edge at 885,120 less one 5 m ground cell. Points between the two may lack
        // neighbours in the narrow cut, so their classes may differ.
        if (metres >= 885115.0)
            continue;
        ++compared;
        vegetation += mine == 5 ? 1 : 0;
        differing += mine != classes[1][i] ? 1 : 0;
    }
    // The narrow records must be used up exactly; a remainder would mean the pairs above were not
    // the same points.
    EXPECT_EQ(common, classes[0].size());
    // Asks for more than a tenth of the compared points as vegetation, so that agreement is not
    // reached by finding next to none.
    EXPECT_GT(vegetation, compared / 10);
    EXPECT_EQ(differing, 0u) << "of " << compared << " points";
}

} // namespace
} // namespace tarvik
