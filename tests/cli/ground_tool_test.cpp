// The ground tool: option parsing, the classified rewrite and whole runs on a
// synthetic terrain whose ground is known.

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/catalog_pipeline_tool.h"
#include "cli/ground_tool.h"
#include "cli/tool_entry.h"
#include "pointcloud/point_cloud.h"
#include "cli_test_util.h"
#include "support/file_size_limit.h"
#include "support/sample_file.h"
#include "support/synthetic_cloud.h"
#include "support/test_support.h"
#include "workflow/parameter_text_terrain.h"
#include "workflow/shared_terrain_engine.h"

namespace tarvik {
namespace {

using test::capture_console;
using test::CommandLine;

// Returns false for a refusal and for a help request alike; `error` tells them apart, as a help
// request leaves the plain word help in it.
bool parse_ground(const CommandLine& line, GroundCliOptions& options, std::string& error) {
    return parse_ground_cli(line.argc(), line.argv(), options, error);
}

// The line names nothing but the tool and the input, so what the checks see comes from the
// parser's defaults.
TEST(GroundCliParse, DefaultsAreTheGroundRecordsOnLastReturnsWithTheGroundSuffix) {
    GroundCliOptions options;
    std::string error;
    ASSERT_TRUE(parse_ground(CommandLine{"--tool", "ground", "--input", "/data/Tile_07.LAZ"}, options, error)) << error;
    // The method every other path starts from (the workflow node, the
    // catalog pipeline, the desktop tools): PTD.
    EXPECT_EQ(options.params.algorithm, GroundParams{}.algorithm);
    // The literal pins the default itself. The comparison above would still hold if the default in
    // GroundParams moved, since both sides would move together. Code 0 is the method the command
    // line calls ptd.
    EXPECT_EQ(options.params.algorithm, 0);
    // Mode 1 is the one the preset word balanced selects.
    EXPECT_EQ(options.params.amt_mode, 1);
    EXPECT_EQ(options.params.amt_threads, 0);
    EXPECT_TRUE(options.params.last_and_single_returns_only);
    // The derived name keeps the folder and the stem, adds _ground and writes the extension in
    // lower case, so Tile_07.LAZ becomes Tile_07_ground.laz.
    EXPECT_EQ(options.output, std::filesystem::path("/data/Tile_07_ground.laz"));
}

// The ground step's settings as every path holds them: the parameter text
// and the return rule, which the text does not carry.
std::string ground_step(const GroundParams& p) {
    // Joining both parts into one string lets a single comparison cover the whole step, and a
    // failure prints the two settings side by side.
    return ground_params_to_text(p) + (p.last_and_single_returns_only ? "|last-and-single" : "|all-returns");
}

// Parses a catalog pipeline line made of the required words plus `extra` and hands back its ground
// settings. A failed parse is reported with EXPECT because ASSERT needs a void function; the
// caller then goes on with whatever the options hold.
GroundParams catalog_ground(std::initializer_list<const char*> extra, std::string& error) {
    std::vector<const char*> argv = {"TarvikCLI", "--tool", "catalog-pipeline", "--input-dir", "/data/tiles"};
    argv.insert(argv.end(), extra);
    CatalogTerrainPipelineOptions o;
    EXPECT_TRUE(parse_catalog_pipeline_cli(static_cast<int>(argv.size()), argv.data(), o, error)) << error;
    return o.ground;
}

// Compares the ground tool, the catalog pipeline and the workflow node through `ground_step`,
// first with nothing set and then, for the two command lines, with the same options set.
TEST(GroundCliParse, GroundStepHasOneOptionSetAndOneSetOfDefaultsInEveryPath) {
    std::string error;
    GroundCliOptions tool;
    ASSERT_TRUE(parse_ground(CommandLine{"--tool", "ground", "--input", "a.laz"}, tool, error)) << error;
    // A node with just its type set carries no ground parameters of its own, so the conversion has
    // to supply the defaults.
    WorkflowNode node;
    node.type = WorkflowTaskType::GroundFiltering;
    const std::string defaults = ground_step(GroundParams{});
    EXPECT_EQ(ground_step(tool.params), defaults);
    EXPECT_EQ(ground_step(catalog_ground({}, error)), defaults);
    EXPECT_EQ(ground_step(ground_params_for_node(node)), defaults);

    // The same words set the same fields in both tools, the return rule among them.
    const std::vector<const char*> shared = {"--all-returns", "--csf-resolution", "0.7", "--csf-rigidness", "2",
                                             "--ptd-res", "12", "--smrf-window", "9", "--preset", "fast"};
    // The method is added apart from the shared words because the two tools spell that option
    // differently: --method here, --ground-method in the catalog pipeline.
    std::vector<std::string> ground_line = {"--tool", "ground", "--input", "a.laz", "--method", "csf"};
    ground_line.insert(ground_line.end(), shared.begin(), shared.end());
    std::vector<const char*> ground_argv = {"Tarvik"};
    // The pointers borrow the strings' buffers, so `ground_line` must not change or go out of
    // scope before the parse is done.
    for (const std::string& a : ground_line)
        ground_argv.push_back(a.c_str());
    GroundCliOptions set;
    ASSERT_TRUE(parse_ground_cli(static_cast<int>(ground_argv.size()), ground_argv.data(), set, error)) << error;
    // `catalog_ground` takes an initializer list, so the shared words are spelled out again here.
    // An option added to `shared` has to be added to this list too, or the comparison at the end
    // fails.
    const GroundParams catalog =
        catalog_ground({"--ground-method", "csf", "--all-returns", "--csf-resolution", "0.7", "--csf-rigidness", "2",
                        "--ptd-res", "12", "--smrf-window", "9", "--preset", "fast"},
                       error);
    // Equality alone would also pass if both tools ignored the same words. This check and the next
    // show that the options had an effect: the return rule left its default and csf gave code 2.
    EXPECT_FALSE(set.params.last_and_single_returns_only);
    EXPECT_EQ(set.params.algorithm, 2);
    EXPECT_EQ(ground_step(catalog), ground_step(set.params));
}

TEST(GroundCliParse, OptionsReachTheirFields) {
    GroundCliOptions options;
    std::string error;
    // The order is mixed on purpose of coverage: short -i and -o come before --tool, and --method
    // stands near the start and again at the end. Most values differ from one another, so an
    // option stored in the wrong field shows up below.
    const CommandLine line{"-i", "a.las", "-o", "b.laz", "--tool", "ground", "--method", "csf", "--preset",
                           "high_accuracy", "--ptd-res", "1.5x", "--ptd-angle", "5", "--ptd-distance", "3",
                           "--ptd-spacing", "0.5", "--all-returns", "--csf-rigidness", "2", "--csf-resolution",
                           "0.75", "--csf-threshold", "0.25", "--csf-slope-smooth", "2", "--threads", "3",
                           "--csf-time-step", "0.5", "--csf-iterations", "200", "--mcc-passes", "4", "--pmf-cell",
                           "2", "--smrf-window", "9", "--method", "smrf"};
    ASSERT_TRUE(parse_ground(line, options, error)) << error;
    const GroundParams& p = options.params;
    EXPECT_EQ(options.input, std::filesystem::path("a.las"));
    EXPECT_EQ(options.output, std::filesystem::path("b.laz"));
    EXPECT_EQ(p.algorithm, 4); // a repeated option keeps the later value
    // The word high_accuracy selects the same mode 2 as the shorter word high checked further
    // down.
    EXPECT_EQ(p.amt_mode, 2);
    // The option was given as 1.5x: a trailing x is accepted and the number before it is kept.
    EXPECT_FLOAT_EQ(p.ptd_seed_resolution, 1.5f);
    EXPECT_FLOAT_EQ(p.ptd_max_angle_deg, 5.0f);
    EXPECT_FLOAT_EQ(p.ptd_max_distance, 3.0f);
    EXPECT_FLOAT_EQ(p.ptd_spacing, 0.5f);
    EXPECT_FALSE(p.last_and_single_returns_only);
    // The cloth options are stored although the method ends up as smrf. Options of a method that
    // is not selected are kept, not refused or dropped.
    EXPECT_EQ(p.csf_rigidness, 2);
    EXPECT_FLOAT_EQ(p.csf_cloth_resolution, 0.75f);
    EXPECT_FLOAT_EQ(p.csf_class_threshold, 0.25f);
    // The line gives the value 2, so a nonzero number other than 1 also turns the switch on.
    EXPECT_TRUE(p.csf_slope_smooth);
    EXPECT_EQ(p.amt_threads, 3);
    // The options of every ground method, the same set as the catalog pipeline's.
    EXPECT_FLOAT_EQ(p.csf_time_step, 0.5f);
    EXPECT_EQ(p.csf_iterations, 200);
    EXPECT_EQ(p.mcc_passes, 4);
    EXPECT_FLOAT_EQ(p.pmf_cell_size, 2.0f);
    EXPECT_FLOAT_EQ(p.smrf_window, 9.0f);

    // The position in this table is the algorithm code the word must give: ptd is 0, csf is 2, amt
    // is 7. Reordering the words would break the loop, which uses the index as the expected value.
    const char* methods[] = {"ptd", "mcc", "csf", "pmf", "smrf", "wls", "mvhcs", "amt"};
    for (int code = 0; code < 8; ++code) {
        GroundCliOptions each;
        ASSERT_TRUE(parse_ground(CommandLine{"--tool", "ground", "--input", "a.las", "--method", methods[code]}, each, error));
        EXPECT_EQ(each.params.algorithm, code) << methods[code];
    }
    // Each word is paired with its mode because the parser also knows a second spelling for mode
    // 2, so position alone would not describe the full set.
    const std::pair<const char*, int> presets[] = {{"fast", 0}, {"balanced", 1}, {"high", 2}};
    for (const auto& [word, mode] : presets) {
        GroundCliOptions each;
        ASSERT_TRUE(parse_ground(CommandLine{"--tool", "ground", "--input", "a.las", "--preset", word}, each, error));
        EXPECT_EQ(each.params.amt_mode, mode) << word;
    }
}

TEST(GroundCliParse, RefusalsNameTheProblem) {
    // A command line and the exact text it must leave in `error`.
    struct Case {
        CommandLine line;
        std::string error;
    };
    // Some cases sit just past a rule. 1e99 is a valid double but too large for a float, so the
    // message adds the limit. 99999999999 does not fit a 32-bit integer and gets the ordinary
    // range message. PTD fails because method words are case-sensitive. A near miss such as
    // --csf-time-stp earns a suggestion, --bogus-option does not. The paths a.las and ./a.las
    // differ as text but name the same file.
    const Case cases[] = {
        {CommandLine{"--tool", "grond", "--input", "a.las"}, "Use --tool ground."},
        {CommandLine{"--tool", "ground"}, "--input is required."},
        {CommandLine{"--tool", "ground", "--input", "a.txt"}, "Input must be LAS/LAZ."},
        {CommandLine{"--tool", "ground", "--input", "a.las", "--ptd-res", "abc"},
         "Invalid value for --ptd-res: \"abc\" (expected a number > 0)"},
        {CommandLine{"--tool", "ground", "--input", "a.las", "--ptd-res", "1e99"},
         "Invalid value for --ptd-res: \"1e99\" (expected a number > 0 of at most 3.4028235e+38 in magnitude)"},
        {CommandLine{"--tool", "ground", "--input", "a.las", "--threads", "x1"},
         "Invalid value for --threads: \"x1\" (expected a whole number >= 0)"},
        {CommandLine{"--tool", "ground", "--input", "a.las", "--csf-rigidness", "99999999999"},
         "Invalid value for --csf-rigidness: \"99999999999\" (expected a whole number from 1 to 3)"},
        {CommandLine{"--tool", "ground", "--input", "a.las", "--csf-time-step", "0"},
         "Invalid value for --csf-time-step: \"0\" (expected a number > 0)"},
        {CommandLine{"--tool", "ground", "--input", "a.las", "--csf-time-stp", "1"},
         "Unknown option --csf-time-stp (did you mean --csf-time-step?)"},
        {CommandLine{"--tool", "ground", "--input", "a.las", "--bogus-option", "7"}, "Unknown option --bogus-option"},
        {CommandLine{"--tool", "ground", "--input", "a.las", "--threads"}, "Missing value after --threads"},
        {CommandLine{"--tool", "ground", "--input", "a.las", "--method", "PTD"}, "Unknown ground method: PTD"},
        {CommandLine{"--tool", "ground", "--input", "a.las", "--method", "ptd", "--preset", "quick"},
         "Unknown AMT preset: quick"},
        // An error met before the help flag wins; the help flag stops the walk.
        {CommandLine{"--tool", "ground", "--ptd-res", "abc", "--help"},
         "Invalid value for --ptd-res: \"abc\" (expected a number > 0)"},
        {CommandLine{"--tool", "ground", "--help", "--ptd-res", "abc"}, "help"},
        {CommandLine{"-h"}, "help"},
        {CommandLine{"--tool", "ground", "--input", "a.las", "--output", "./a.las"}, "Output must differ from input."},
    };
    for (const Case& c : cases) {
        // Fresh options for each case keep values stored by an earlier, partly parsed line out of
        // the next one.
        GroundCliOptions options;
        std::string error;
        EXPECT_FALSE(parse_ground(c.line, options, error)) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

// A small LAS 1.2 (format 1) or LAS 1.4 (format 6) file with the records given.
las::LasHeader test_header(std::uint8_t format) {
    las::LasHeader header;
    // Point formats 6 and up belong to LAS 1.4, so the version has to follow the format.
    header.version_minor = format >= 6 ? 4 : 2;
    header.point_data_format = format;
    // These are the standard's record sizes without extra bytes: 28 for format 1, 30 for format 6.
    // The size must agree with the format, which is why both are set from the same argument.
    header.point_data_record_length = format >= 6 ? 30 : 28;
    // Records store integers, and the real coordinate is integer times scale plus offset. A record
    // with x = 3 therefore lies at 500000.03.
    header.scale_x = header.scale_y = header.scale_z = 0.01;
    header.offset_x = 500000.0;
    header.offset_y = 6000000.0;
    return header;
}

// Derives the fields from `x` so that records can be told apart: x = 3 gives y 6, z 103, intensity
// 30 and time 1003.5. A swapped or lost record then shows in a field comparison. Intensity is 16
// bits wide, so values stay distinct up to x = 6553; the largest used here is 1999.
las::LasPoint record(std::int32_t x, std::uint8_t cls, bool extended) {
    las::LasPoint p;
    p.x = x;
    p.y = 2 * x;
    p.z = 100 + x;
    p.intensity = static_cast<std::uint16_t>(10 * x);
    p.return_number = 1;
    p.number_of_returns = 1;
    p.gps_time = 1000.5 + x;
    p.point_source_id = 7;
    // Format 6 has its own, wider fields for class and return numbers. The class goes into the
    // extended field alone, while the return numbers are set in both sets of fields.
    if (extended) {
        p.extended_point_type = 1;
        p.extended_classification = cls;
        p.extended_return_number = 1;
        p.extended_number_of_returns = 1;
    } else {
        p.classification = cls;
    }
    return p;
}

TEST(GroundClassifiedRewrite, SetsGroundDemotesFormerGroundAndKeepsEverythingElse) {
    // Both formats run through the same records because class and flags live in different fields
    // in each.
    for (const std::uint8_t format : {std::uint8_t{1}, std::uint8_t{6}}) {
        SCOPED_TRACE("point format " + std::to_string(format));
        const bool extended = format >= 6;
        test::TempDir dir;
        const std::filesystem::path input = dir / (extended ? "in.laz" : "in.las");
        std::vector<las::LasPoint> points = {
            record(1, 2, extended),  // former ground, not in the mask -> 1
            record(2, 6, extended),  // building, not in the mask -> stays 6
            record(3, 7, extended),  // noise, withheld, in the mask -> 2, still withheld
            record(4, 1, extended),  // in the mask -> 2
            record(5, 2, extended),  // ground and in the mask -> 2
            record(6, 5, extended),  // vegetation -> stays 5
        };
        if (extended)
            points[2].extended_classification_flags = las::kExtendedFlagWithheld;
        else
            points[2].withheld_flag = 1;
        // A second flag on another record, set for format 1 only, to be carried over unchanged by
        // the rewrite.
        points[3].synthetic_flag = extended ? 0 : 1;
        test::write_las_file(input, test_header(format), points, extended);

        GroundCliOptions options;
        options.input = input;
        GroundResult result;
        // One byte per record, in file order. The three ones agree with `ground_count`, set by
        // hand below.
        result.mask = {0, 0, 1, 1, 1, 0};
        result.ground_count = 3;
        std::string error;
        // Neither sub nor deeper exists yet, so the writer has to create the folders. The
        // upper-case .LAS also checks that the extension is matched without regard to case.
        const std::filesystem::path output = dir / "sub" / "deeper" / (extended ? "out.laz" : "out.LAS");
        ASSERT_TRUE(write_ground_classified_las(options, output, result, error)) << error;

        las::LasHeader in_header, out_header;
        std::vector<las::LasPoint> in_points, out_points;
        // Starts out as the wrong answer, so the check below cannot pass unless reading the file
        // sets it.
        bool compressed = !extended;
        test::read_las_file(input, in_header, in_points);
        test::read_las_file(output, out_header, out_points, &compressed);
        EXPECT_EQ(compressed, extended); // .LAS is written plain, .laz compressed
        ASSERT_EQ(out_points.size(), in_points.size());
        EXPECT_EQ(out_header.point_data_format, in_header.point_data_format);
        EXPECT_EQ(out_header.version_minor, in_header.version_minor);
        EXPECT_EQ(out_header.point_count(), in_header.point_count());
        EXPECT_DOUBLE_EQ(out_header.offset_x, in_header.offset_x);
        EXPECT_DOUBLE_EQ(out_header.scale_z, in_header.scale_z);
        // In order: the former ground point outside the mask drops to 1, the building keeps 6, the
        // three masked points become 2 whatever they were, and the vegetation keeps 5.
        const std::uint8_t expected[] = {1, 6, 2, 2, 2, 5};
        for (std::size_t i = 0; i < out_points.size(); ++i) {
            EXPECT_TRUE(test::same_except_class(in_points[i], out_points[i])) << "point " << i;
            // The plain class field is checked for both formats; format 6 must show the same class
            // in its extended field as well.
            EXPECT_EQ(out_points[i].classification, expected[i]) << "point " << i;
            if (extended)
                EXPECT_EQ(out_points[i].extended_classification, expected[i]) << "point " << i;
        }
        // This record changes from class 7 to 2, and the flag beside the class has to survive that
        // change.
        EXPECT_TRUE(extended ? (out_points[2].extended_classification_flags & las::kExtendedFlagWithheld) != 0
                             : out_points[2].withheld_flag != 0);
    }
}

TEST(GroundClassifiedRewrite, RefusesBeforeWritingAnything) {
    test::TempDir dir;
    const std::filesystem::path input = dir / "in.las";
    test::write_las_file(input, test_header(1), {record(1, 1, false), record(2, 1, false)}, false);
    GroundCliOptions options;
    options.input = input;
    GroundResult two;
    // The file holds two points, so this mask fits and `three` is one byte too long. With `two`, a
    // refusal must come from the paths and not from the mask.
    two.mask = {1, 0};
    GroundResult three;
    three.mask = {1, 0, 0};

    struct Case {
        std::filesystem::path input;
        std::filesystem::path output;
        const GroundResult* result;
        std::string error;
    };
    // Each case breaks one rule and leaves the rest in order, so the message shows which check
    // refused. In the last one the path takes a detour through the current folder, so comparing
    // the text of the paths would miss that it is the input.
    const Case cases[] = {
        {dir / "missing.las", dir / "a.las", &two, "Could not open input LAS/LAZ for classification output."},
        {input, dir / "a.las", &three, "Ground mask size does not match LAS point count."},
        {input, dir / "a.txt", &two,
         "Output must use the .las extension for uncompressed LAS or .laz for compressed LAZ."},
        {input, dir / "." / "in.las", &two, "Output must differ from input."},
    };
    for (const Case& c : cases) {
        options.input = c.input;
        std::string error;
        EXPECT_FALSE(write_ground_classified_las(options, c.output, *c.result, error));
        EXPECT_EQ(error, c.error);
        // The last case names the input itself as output, and that file must of course still
        // exist.
        if (c.output.filename() != "in.las")
            EXPECT_FALSE(std::filesystem::exists(c.output)) << c.output;
    }
    las::LasHeader header;
    std::vector<las::LasPoint> points;
    test::read_las_file(input, header, points);
    EXPECT_EQ(points.size(), 2u); // the input is untouched
    // One entry, the input, may remain in the folder. This also catches leftovers under other
    // names, which the existence check above would not see.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

// A write that fails part way (a full disk, a spent quota; here a file-size
// limit) ends with the writer's own reason, and nothing under the output's name.
TEST(GroundClassifiedRewrite, FailedWriteNamesTheSystemReason) {
    test::TempDir dir;
    const std::filesystem::path input = dir / "in.las";
    std::vector<las::LasPoint> points;
    // 2000 records of 28 bytes make 56,000 bytes of plain point data, well over the limit set
    // below.
    for (std::int32_t i = 0; i < 2000; ++i)
        points.push_back(record(i, 1, false));
    test::write_las_file(input, test_header(1), points, false);
    GroundCliOptions options;
    options.input = input;
    GroundResult result;
    result.mask.assign(points.size(), 1);
    for (const char* name : {"out.las", "out.laz"}) {
        SCOPED_TRACE(name);
        std::string error;
        bool ok = false;
        {
            // The limit lives in its own block, after the input has been written and read into
            // place, and is gone before the checks run.
            test::FileSizeLimit limit(4096);
            ASSERT_TRUE(limit.ready);
            ok = write_ground_classified_las(options, dir / name, result, error);
        }
        EXPECT_FALSE(ok);
        // EFBIG is the system's error for a file grown past the allowed size. Its text must reach
        // the user, not just a general remark that writing failed.
        EXPECT_NE(error.find(std::strerror(EFBIG)), std::string::npos) << error;
        // The input is the one file left, so neither a partial output nor a temporary file stays
        // behind. It also gives the second name a clean start.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
                  1);
    }
}

// A sloping synthetic terrain with trees and a building; some tree points
// carry class 2 from an "earlier run", the building class 6, and every
// seventh point is withheld.
struct SyntheticInput {
    // Runs parallel to `points`: index i is the same point in both, here with the true class and
    // the terrain, there as the record written to the file.
    test::SyntheticCloud cloud;
    std::vector<las::LasPoint> points;
};

SyntheticInput write_synthetic_input(const std::filesystem::path& path) {
    test::SyntheticCloudOptions options;
    options.width = 50.0;
    options.depth = 50.0;
    options.density = 3.0;
    options.tree_count = 4;
    SyntheticInput input{test::make_synthetic_cloud(options), {}};
    las::LasHeader header = test_header(1);
    for (std::size_t i = 0; i < input.cloud.points.size(); ++i) {
        const test::SyntheticPoint& s = input.cloud.points[i];
        las::LasPoint p = test::sample_file_point(s, header);
        // Buildings get 6, each tree point whose index divides by 5 gets 2, and the rest get 1,
        // true ground included. A tree point at index 10 is thus written as ground and one at
        // index 11 is not, so the file's classes cannot pass for the right answer.
        p.classification = s.classification == test::kClassBuilding ? 6 : (s.tree_id != 0 && i % 5 == 0 ? 2 : 1);
        // Independent of the class: index 35 on a tree is both former ground and withheld.
        p.withheld_flag = i % 7 == 0 ? 1 : 0;
        input.points.push_back(p);
    }
    test::write_las_file(path, header, input.points, false);
    return input;
}

// Runs the tool through its entry point, then checks the output twice: record by record against
// the input, and in total against the known terrain.
TEST(GroundTool, ClassifiesASyntheticTerrainAndRewritesEveryRecord) {
    test::TempDir dir;
    const std::filesystem::path input = dir / "flat.las";
    const SyntheticInput truth = write_synthetic_input(input);
    const std::filesystem::path output = dir / "g.las";

    const CommandLine line{"--tool", "ground", "--input", input.string(), "--output", output.string()};
    bool handled = false;
    const test::Captured run = capture_console([&] { return run_cli_if_requested(line.argc(), line.argv(), handled); });
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    // Searching from position 0 and expecting 0 means the text must start with this banner. The
    // version is part of it, so a new version number has to be entered here too.
    EXPECT_EQ(run.err.rfind("Tarvik ground filtering v0.1.8.11\n", 0), 0u) << run.err;
    std::smatch match;
    const std::string n = std::to_string(truth.points.size());
    // Captures the reported number of ground points, compared further down with a count taken from
    // the output file. The total must be the full number of records, not just the returns that
    // were searched.
    ASSERT_TRUE(std::regex_search(run.err, match, std::regex("\nGround points: ([0-9]+) / " + n + "\n$"))) << run.err;

    las::LasHeader header;
    std::vector<las::LasPoint> out;
    test::read_las_file(output, header, out);
    ASSERT_EQ(out.size(), truth.points.size());
    std::size_t ground = 0, true_ground = 0, true_ground_found = 0, high = 0, high_found = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const las::LasPoint& in = truth.points[i];
        ASSERT_TRUE(test::same_except_class(in, out[i])) << "point " << i;
        const std::uint8_t cls = out[i].classification;
        // A point not classified as ground follows one of two rules: former class 2 falls back to
        // 1, any other class stays as it was.
        if (cls == 2)
            ++ground;
        else if (in.classification == 2)
            EXPECT_EQ(cls, 1) << "former ground point " << i;
        else
            EXPECT_EQ(cls, in.classification) << "point " << i;
        // The truth comes from the synthetic cloud, not from the class in the file, which was
        // deliberately falsified for some trees.
        const test::SyntheticPoint& s = truth.cloud.points[i];
        if (s.classification == test::kClassGround) {
            ++true_ground;
            true_ground_found += cls == 2;
        } else if (s.z - truth.cloud.terrain_z(s.x, s.y) > 2.0) {
            // Counts points more than 2 above the terrain directly below them. Lower points that
            // are not ground enter neither tally, since a filter may reasonably take them for
            // ground.
            ++high;
            high_found += cls == 2;
        }
    }
    EXPECT_EQ(std::to_string(ground), match[1].str());
    // More than 80 % of the true ground has to be found.
    EXPECT_GT(true_ground_found, true_ground * 8 / 10);
    // At most about 2 % of the high points may pass as ground. The added 1 keeps the strict
    // comparison satisfiable for small counts: with 1000 high points the bound is 21, so 20 may
    // slip through, and with none it is 1.
    EXPECT_LT(high_found, high / 50 + 1);
}

TEST(GroundTool, AWrongOutputExtensionFailsAfterTheClassification) {
    test::TempDir dir;
    const std::filesystem::path input = dir / "flat.las";
    write_synthetic_input(input);
    const CommandLine line{"--tool", "ground", "--input", input.string(), "--output", (dir / "out.txt").string(),
                           "--method", "smrf"};
    bool handled = false;
    const test::Captured run = capture_console([&] { return run_cli_if_requested(line.argc(), line.argv(), handled); });
    EXPECT_EQ(run.code, 1);
    // The progress line shows that the run got through the classification, so the refusal comes
    // from the writing step and not from the option parser.
    EXPECT_NE(run.err.find("Ground classification complete: 100%"), std::string::npos) << run.err;
    EXPECT_TRUE(run.err.ends_with(
        "ERROR: Output must use the .las extension for uncompressed LAS or .laz for compressed LAZ.\n"))
        << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.txt"));
}

TEST(GroundTool, FailuresOfLoadingAndOfTheEngineEndWithCodeOne) {
    test::TempDir dir;
    const std::filesystem::path input = dir / "flat.las";
    write_synthetic_input(input);
    // Begins with the LAS signature, so the file looks right for its first four bytes, but has no
    // complete header behind them.
    test::write_text_file(dir / "broken.las", "LASF but nothing else");
    // `output` is the name the tool derives from the input, as no case passes --output.
    struct Case {
        CommandLine line;
        const char* output;
    };
    const Case cases[] = {
        {CommandLine{"--tool", "ground", "--input", (dir / "missing.las").string()}, "missing_ground.las"},
        {CommandLine{"--tool", "ground", "--input", (dir / "broken.las").string()}, "broken_ground.las"},
        // A cloth of more particles than memory holds is refused by the engine.
        {CommandLine{"--tool", "ground", "--input", input.string(), "--method", "csf", "--csf-resolution", "1e-6"},
         "flat_ground.las"},
    };
    for (const Case& c : cases) {
        bool handled = false;
        const test::Captured run = capture_console([&] { return run_cli_if_requested(c.line.argc(), c.line.argv(), handled); });
        EXPECT_EQ(run.code, 1) << run.err;
        // The leading line break requires the error to start a line of its own after earlier
        // output.
        EXPECT_NE(run.err.find("\nERROR: "), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("Ground points:"), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir / c.output)) << c.output;
    }
}


// Reads each file twice, through the tool's loader and through the plain record reader, and
// compares them index by index.
TEST(GroundCliLoad, LoadsEveryPointInFileOrderAroundTheExtentCentre) {
    for (const char* name : {"1.2-with-color.copc.laz", "MixedConifer.laz"}) {
        SCOPED_TRACE(name);
        TARVIK_REQUIRE_SHARED_FILE(source, name);
        PointCloud cloud;
        PointCloudLoadTransform transform;
        std::string error;
        ASSERT_TRUE(load_cli_point_cloud(source, cloud, transform, error)) << error;
        las::LasHeader header;
        std::vector<las::LasPoint> records;
        test::read_las_file(source, header, records);
        ASSERT_EQ(cloud.points.size(), records.size());
        // The shift is minus the middle of the header's extent: a range from 100 to 300 gives
        // -200, which puts the centre at 0.
        EXPECT_DOUBLE_EQ(transform.shift_x, -(header.min_x + header.max_x) * 0.5);
        EXPECT_DOUBLE_EQ(transform.shift_z, -(header.min_z + header.max_z) * 0.5);
        // Colour and intensity are not imported, which is why the intensity check below expects 0
        // whatever the record holds.
        EXPECT_FALSE(transform.import_rgb);
        EXPECT_FALSE(transform.import_intensity);
        // The classified rewrite pairs the i-th mask byte with the i-th record.
        for (std::size_t i = 0; i < records.size(); ++i) {
            // The sum is done in double and narrowed to float only after the shift. Around 500,000
            // neighbouring floats are about 0.03 apart, so narrowing first would lose the
            // centimetres.
            const double x = records[i].x * header.scale_x + header.offset_x + transform.shift_x;
            const double z = records[i].z * header.scale_z + header.offset_z + transform.shift_z;
            // The comparison is exact, without a tolerance, so the loader has to reach the same
            // float as this calculation. A changed point order would fail here as well.
            ASSERT_EQ(cloud.points[i].x, static_cast<float>(x)) << "point " << i;
            ASSERT_EQ(cloud.points[i].z, static_cast<float>(z)) << "point " << i;
            ASSERT_EQ(cloud.points[i].intensity, 0) << "point " << i;
        }
    }
}

} // namespace
} // namespace tarvik
