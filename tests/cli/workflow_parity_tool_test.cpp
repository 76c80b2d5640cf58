// The workflow parity tool: a full pass on a synthetic forest and on a real
// plot, its exit table, a broken engine caught by the comparisons, and the
// chain giving the same bytes whatever the number of worker threads.

#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/ground_tool.h"
#include "cli/workflow_parity_tool.h"
#include "cli_test_util.h"
#include "pointcloud/las/las_format.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/point_cloud.h"
#include "runtime/memory_rule.h"
#include "runtime/worker_pool.h"
#include "support/synthetic_cloud.h"
#include "support/test_support.h"
#include "terrain/ground_processor.h"
#include "workflow/shared_terrain_engine.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::capture_console;
using test::CommandLine;

// Compared with the whole of stderr in the exit table, so the final newline counts and a change to
// the tool's usage text must be made here too.
constexpr const char* kUsage = "Usage: TarvikCLI --tool workflow-parity --input <las/laz> [--benchmark-only]\n";

// Inverts the LAS rule of stored integer times scale plus offset. With offset 1000 and scale 0.01,
// x = 1000.25 is stored as 25. lround matters because the division may land just under a whole
// number, and a bare cast would then drop a centimetre. Each record starts as return 1 of 1;
// write_forest overwrites that.
las::LasPoint to_record(const las::LasHeader& header, double x, double y, double z) {
    las::LasPoint p;
    p.x = static_cast<std::int32_t>(std::lround((x - header.offset_x) / header.scale_x));
    p.y = static_cast<std::int32_t>(std::lround((y - header.offset_y) / header.scale_y));
    p.z = static_cast<std::int32_t>(std::lround((z - header.offset_z) / header.scale_z));
    p.return_number = 1;
    p.number_of_returns = 1;
    return p;
}

las::LasHeader header_for(double x, double y) {
    las::LasHeader header;
    // The format and the record length must agree, or a reader would step through the records at
    // the wrong stride. Format 1 is the one that adds a GPS time to the basic record, which
    // write_forest fills in.
    header.point_data_format = 1;
    header.point_data_record_length = las::point_format_size(1);
    header.scale_x = header.scale_y = header.scale_z = 0.01;
    // An offset near the data keeps the stored integers small: 1200 m with offset 1000 and a scale
    // of 0.01 becomes 20000.
    header.offset_x = x;
    header.offset_y = y;
    return header;
}

// Takes the header by value, so the count and bounds filled in here do not reach the caller's
// copy, which ExitTable uses for several files. The records must not be empty: with none, the
// bounds would stay at their starting values of plus and minus 1e300.
void write_records(const fs::path& path, las::LasHeader header, const std::vector<las::LasPoint>& records) {
    header.legacy_point_count = static_cast<std::uint32_t>(records.size());
    double min_x = 1e300, min_y = 1e300, min_z = 1e300, max_x = -1e300, max_y = -1e300, max_z = -1e300;
    for (const las::LasPoint& p : records) {
        // The bounds come from the rounded integers, not from the doubles they were made of, so
        // they are the extremes that a reader of the file computes from its points.
        const double x = p.x * header.scale_x + header.offset_x, y = p.y * header.scale_y + header.offset_y,
                     z = p.z * header.scale_z + header.offset_z;
        min_x = std::min(min_x, x), max_x = std::max(max_x, x);
        min_y = std::min(min_y, y), max_y = std::max(max_y, y);
        min_z = std::min(min_z, z), max_z = std::max(max_z, z);
    }
    header.min_x = min_x, header.max_x = max_x, header.min_y = min_y, header.max_y = max_y;
    header.min_z = min_z, header.max_z = max_z;
    test::write_las_file(path, header, records, false);
}

// Sloping terrain with trees over the whole extent, about 20,000 points.
void write_forest(const fs::path& path, double width = 100.0, double depth = 100.0) {
    test::SyntheticCloudOptions options;
    options.width = width;
    options.depth = depth;
    // For the default 100 by 100 m this gives 20000 / 10000 * 0.8 = 1.6. The value falls as the
    // extent grows, so density times area stays at 16,000; the trees account for the rest of the
    // stated total.
    options.density = 20000.0 / (width * depth) * 0.8;
    options.tree_count = 20;
    options.building = false;
    const test::SyntheticCloud cloud = test::make_synthetic_cloud(options);
    const las::LasHeader header = header_for(options.origin_x, options.origin_y);
    std::vector<las::LasPoint> records;
    for (const test::SyntheticPoint& s : cloud.points) {
        las::LasPoint p = to_record(header, s.x, s.y, s.z);
        // The return numbers must survive into the file, because the ground filter's default is to
        // search among last and single returns. Left at 1 of 1, every canopy point would count as
        // a single return.
        p.return_number = s.return_number;
        p.number_of_returns = s.number_of_returns;
        p.gps_time = s.gps_time;
        records.push_back(p);
    }
    write_records(path, header, records);
}

// `count` points of a gentle slope on a 1 m lattice starting at (x0, y0).
std::vector<las::LasPoint> lattice(const las::LasHeader& header, int count, double x0, double y0, int columns) {
    std::vector<las::LasPoint> records;
    for (int i = 0; i < count; ++i) {
        // Odd rows are shifted by a quarter metre. With 10 columns, i = 13 is row 1, column 3, so
        // x = x0 + 3.25 and y = y0 + 1.
        const double x = x0 + (i % columns) + 0.25 * ((i / columns) % 2);
        const double y = y0 + (i / columns);
        // The last term cycles through 0, 0.1 and 0.2 m with i, which keeps the slope from being a
        // perfect plane. For i = 13, 91 % 3 is 1, so 0.1 m is added.
        records.push_back(to_record(header, x, y, 100.0 + 0.05 * x + 0.02 * y + 0.1 * ((i * 7) % 3)));
    }
    return records;
}

test::Captured run_parity_tool(std::initializer_list<std::string> args) {
    // The arguments are held in a local that outlives the call, so the argv pointers stay valid
    // while the tool runs.
    const CommandLine line(args);
    return capture_console([&] { return run_workflow_parity_cli(line.argc(), line.argv()); });
}

// Compares whole lines rather than searching for a substring: "chm_max_abs_diff=0" must not be
// satisfied by a line reading "chm_max_abs_diff=0.5".
bool has_line(const std::string& text, const std::string& line) {
    for (const std::string& l : test::lines_of(text))
        if (l == line)
            return true;
    return false;
}

// Elapsed times differ from run to run, so lines with a "_seconds=" key are dropped before two
// outputs are compared. The remaining lines keep their order, so a reordering still shows up as a
// difference.
std::string without_timings(const std::string& text) {
    std::string kept;
    for (const std::string& l : test::lines_of(text))
        if (l.find("_seconds=") == std::string::npos)
            kept += l + "\n";
    return kept;
}

// The forest is written once for the suite and shared by its tests, while the process-wide
// settings a test may change, the ground classifier and the core limit, are put back after each
// one. A test that alters any other global has to restore it itself.
class WorkflowParityTool : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        write_forest(*dir_ / "forest.las");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Runs even when a fatal assertion has ended the test body early. Without it a classifier
    // installed by one test would stay active in the next, and one that captured locals by
    // reference would refer to variables that no longer exist.
    void TearDown() override {
        set_shared_ground_classifier({});
        processing_cores_limit = 0;
    }
    static fs::path forest() { return *dir_ / "forest.las"; }

    static test::TempDir* dir_;
};

// Held by pointer so that the directory is created in SetUpTestSuite and not during static
// initialisation.
test::TempDir* WorkflowParityTool::dir_ = nullptr;

TEST_F(WorkflowParityTool, PassesOnAForestAndReportsEveryCheck) {
    const test::Captured r = run_parity_tool({"--tool", "workflow-parity", "--input", forest().string()});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    for (const char* line : {"PARITY PASS", "param_wiring_check_ground=pass", "normalized_max_abs_diff=0",
                             "dtm_max_abs_diff=0", "chm_max_abs_diff=0", "standalone_vs_tarvikflow_ground_mismatch=0",
                             "catalog_buffered_tiles_passed=4/4", "engine=execute_shared_als_node"})
        EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;
    // Matched by its beginning, since the rest of the line carries a measured difference.
    EXPECT_NE(r.out.find("param_wiring_check_dtm=pass (max IDW k/power difference="), std::string::npos) << r.out;
    // The result block follows the two wiring lines, in the documented order.
    const std::vector<std::string> lines = test::lines_of(r.out);
    // Fatal, because the fixed indices below, up to 14, would otherwise read past the end of a
    // shorter output.
    ASSERT_EQ(lines.size(), 15u) << r.out;
    EXPECT_EQ(lines[2], "PARITY PASS");
    EXPECT_EQ(lines[3].rfind("points=", 0), 0u);
    EXPECT_EQ(lines[14], "engine=execute_shared_als_node");
    // The chain's ground count is the stand-alone engine's.
    std::string ground, standalone;
    for (const std::string& l : lines) {
        // The key has to stand at the start of the line; a plain search for "ground=" would also
        // hit "standalone_ground=". The offsets 7 and 18 are the lengths of the two keys with
        // their equals signs.
        if (l.rfind("ground=", 0) == 0)
            ground = l.substr(7);
        if (l.rfind("standalone_ground=", 0) == 0)
            standalone = l.substr(18);
    }
    // Two missing lines would leave both strings empty and therefore equal, so presence is checked
    // first.
    EXPECT_FALSE(ground.empty());
    EXPECT_EQ(ground, standalone);
}

TEST_F(WorkflowParityTool, BenchmarkRunsTheChainOnce) {
    const test::Captured r =
        run_parity_tool({"--tool", "workflow-parity", "--input", forest().string(), "--benchmark-only"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = test::lines_of(r.out);
    // The benchmark output is a shorter block of its own, with the verdict on the first line and
    // no wiring lines ahead of it.
    ASSERT_EQ(lines.size(), 8u) << r.out;
    EXPECT_EQ(lines[0], "BENCHMARK PASS");
    EXPECT_EQ(lines[4], "chm_resolution=1");
    EXPECT_EQ(lines[5], "ptd_seed_resolution=20");
    EXPECT_EQ(lines[7], "engine=execute_shared_als_node");
}

TEST_F(WorkflowParityTool, PointBudgetIsStatedNeverMet) {
    LasFileInfo info;
    std::string error;
    ASSERT_TRUE(inspect_las_file(forest(), info, error)) << error;
    // The count is read from the file because the generator's total is only approximately known.
    // One point below it must be refused, and exactly that number accepted.
    const std::string n = std::to_string(info.point_count);
    const std::string below = std::to_string(info.point_count - 1);

    const test::Captured refused =
        run_parity_tool({"--tool", "workflow-parity", "--input", forest().string(), "--max-points", below});
    EXPECT_EQ(refused.code, 3);
    EXPECT_EQ(refused.err, "ERROR: --max-points would reduce processing from " + n + " to " + below +
                               ". Reduced-point processing is not allowed. Use Catalog for large data.\n");
    EXPECT_TRUE(refused.out.empty());

    const test::Captured equal = run_parity_tool(
        {"--tool", "workflow-parity", "--input", forest().string(), "--max-points", n, "--benchmark-only"});
    EXPECT_EQ(equal.code, 0) << equal.err;
}

TEST_F(WorkflowParityTool, ExitTable) {
    test::TempDir dir;
    const las::LasHeader header = header_for(1000.0, 2000.0);
    // 99 and 100 points lie on either side of the tool's minimum: the first is refused with exit
    // code 3, the second runs.
    write_records(dir / "99.las", header, lattice(header, 99, 1000.0, 2000.0, 10));
    write_records(dir / "100.las", header, lattice(header, 100, 1000.0, 2000.0, 10));
    // 2,500 points in the south-west quarter of a 200 m extent, one point in
    // the far corner: only one buffered tile reaches 100 points.
    std::vector<las::LasPoint> corner = lattice(header, 2500, 1000.0, 2000.0, 50);
    // This single point stretches the extent to 1000..1200 by 2000..2200, so the quarters meet at
    // 1100 and 2100. The 50 by 50 lattice ends at 1049.25 and 2049, which leaves 2,500 points in
    // tile 0,0, one in tile 1,1 and none in the other two.
    corner.push_back(to_record(header, 1200.0, 2200.0, 110.0));
    write_records(dir / "corner.las", header, corner);

    // A null err means that only the "ERROR: " prefix is checked, as for the missing file, whose
    // message is not pinned down. An empty string is different: it demands that nothing was
    // written to stderr.
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* err;
    };
    const std::string input = (dir / "99.las").string();
    const Case cases[] = {
        {{"--tool", "workflow-parity"}, 2, kUsage},
        {{"--tool", "workflow-parity", "--input"}, 2, kUsage},
        {{"--tool", "workflow-parity", "--max-points", "5"}, 2, kUsage},
        {{"--tool", "workflow-parity", "--input", (dir / "missing.las").string()}, 3, nullptr},
        {{"--tool", "workflow-parity", "--input", input}, 3, "ERROR: too few points\n"},
        {{"--tool", "workflow-parity", "--input", (dir / "100.las").string(), "--benchmark-only"}, 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"TarvikCLI"};
        // Iterates by reference because c_str() must point into the strings held by the case;
        // pointers into loop copies would dangle before the call.
        for (const std::string& a : c.args)
            argv.push_back(a.c_str());
        // argv ends with a null pointer as it does for main, and argc leaves that entry out, hence
        // size() - 1.
        argv.push_back(nullptr);
        const test::Captured r = capture_console(
            [&] { return run_workflow_parity_cli(static_cast<int>(argv.size() - 1), argv.data()); });
        EXPECT_EQ(r.code, c.code) << c.args.back() << "\n" << r.err;
        if (c.err != nullptr)
            EXPECT_EQ(r.err, c.err) << c.args.back();
        else
            EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
    }

    // Tiles left out are checks not made: the result line says which.
    const test::Captured quarter = run_parity_tool({"--tool", "workflow-parity", "--input", (dir / "corner.las").string()});
    // A run in which tiles were skipped has a code of its own, although none of the comparisons it
    // did make is reported as failing.
    EXPECT_EQ(quarter.code, 11) << quarter.err;
    const std::string verdict = "PARITY FAIL: only 1 of 4 buffered tiles ran; tiles 1,0 (0 points), 0,1 (0 points), "
                                "1,1 (1 points) held fewer than 100 points";
    EXPECT_TRUE(has_line(quarter.out, verdict)) << quarter.out;
    EXPECT_FALSE(has_line(quarter.out, "PARITY PASS")) << quarter.out;
    EXPECT_TRUE(has_line(quarter.out, "catalog_buffered_tiles_passed=1/4")) << quarter.out;
    // The verdict goes to both streams, so a caller that reads only stderr still learns which
    // tiles were left out.
    EXPECT_EQ(quarter.err, verdict + "\n");
}

// Every copy the checks hold must fit before the cloud is loaded.
TEST_F(WorkflowParityTool, RefusesACloudThatCannotBeHeldInMemory) {
    // Makes the machine appear to have 257 MiB of physical memory. The setter hands back the
    // previous query, which is put back straight after the run, before any expectation, because
    // the fixture's TearDown does not do it.
    const PhysicalMemoryQuery saved =
        set_physical_memory_query([]() -> std::optional<std::uint64_t> { return std::uint64_t{257} << 20; });
    const test::Captured r = run_parity_tool({"--tool", "workflow-parity", "--input", forest().string()});
    set_physical_memory_query(saved);
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err.rfind("ERROR: not enough memory to hold ", 0), 0u) << r.err;
    // Empty output shows that the refusal came before any wiring or comparison line was printed.
    EXPECT_TRUE(r.out.empty());
}

// Pins down the lenient reading of std::stoull: leading blanks and a plus sign are accepted, and
// text after the digits is ignored.
TEST(WorkflowParityOptions, MaxPointsReadsAsAnUnsignedStandardConversion) {
    EXPECT_EQ(text_to_uint64("42"), 42u);
    EXPECT_EQ(text_to_uint64("  7 points"), 7u);
    EXPECT_EQ(text_to_uint64("+3"), 3u);
    EXPECT_EQ(text_to_uint64("18446744073709551615"), 18446744073709551615ull);
    // A minus sign negates modulo 2^64, so "-1" becomes the largest 64-bit value instead of an
    // error.
    EXPECT_EQ(text_to_uint64("-1"), 18446744073709551615ull);
    // Returns a marker text when nothing is thrown, so a value wrongly accepted fails the
    // comparison with a readable message.
    const auto message_of = [](const char* text) {
        try {
            text_to_uint64(text);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(message_of("x"), "invalid stoull argument");
    EXPECT_EQ(message_of(""), "invalid stoull argument");
    EXPECT_EQ(message_of("18446744073709551616"), "stoull argument out of range");

    // The tool refuses the value with the option named.
    const CommandLine line({"--tool", "workflow-parity", "--input", "a.las", "--max-points", "x"});
    const test::Captured refused =
        test::capture_console([&] { return run_workflow_parity_cli(line.argc(), line.argv()); });
    // Code 2, not the 3 given for a missing input: the option is rejected before the tool gets as
    // far as a.las.
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(refused.err, "ERROR: Invalid value for --max-points: \"x\" (invalid stoull argument)\n");
}

// A ground engine that answers differently on its second call: the two
// adapter runs then disagree and the tool must say so, not pass.
TEST_F(WorkflowParityTool, AnEngineThatDriftsBetweenRunsFails) {
    // Captured by reference and counted across the tool's calls to the engine. The lambda outlives
    // this variable only until TearDown removes it.
    int calls = 0;
    set_shared_ground_classifier([&](const std::vector<Point>& points, const GroundParams& params,
                                     GroundProgressCallback progress) {
        GroundResult result = GroundProcessor().classify(points, params, std::move(progress));
        // Flips the lowest bit of one mask entry in the middle, on the second call only, so a
        // single differing point has to be enough to fail the run.
        if (++calls == 2 && !result.mask.empty())
            result.mask[result.mask.size() / 2] ^= 1;
        return result;
    });
    const test::Captured r = run_parity_tool({"--tool", "workflow-parity", "--input", forest().string()});
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(r.err, "PARITY FAIL: ground masks differ\n");
    EXPECT_EQ(r.out.find("PARITY PASS"), std::string::npos);
}

// A chain whose ground filter is not the stand-alone tool's: both adapter
// runs agree with each other, and the stand-alone comparison catches it.
TEST_F(WorkflowParityTool, AChainThatDepartsFromTheStandaloneToolFails) {
    set_shared_ground_classifier([](const std::vector<Point>& points, const GroundParams& params,
                                    GroundProgressCallback progress) {
        GroundResult result = GroundProcessor().classify(points, params, std::move(progress));
        // Clears entries 0, 97, 194 and so on, the same ones on every call. That repeatability is
        // what lets the two adapter runs agree, so the failure can only come from the later
        // comparison, with its own exit code 12.
        for (std::size_t i = 0; i < result.mask.size(); i += 97)
            result.mask[i] = 0;
        return result;
    });
    const test::Captured r = run_parity_tool({"--tool", "workflow-parity", "--input", forest().string()});
    EXPECT_EQ(r.code, 12) << r.err;
    // Only the beginning is checked, since the number that follows depends on how many of the
    // cleared points had been ground.
    EXPECT_EQ(r.err.rfind("PARITY FAIL: standalone PTD vs TarvikFlow PTD differs at ", 0), 0u) << r.err;
}

// The stand-alone comparison runs the ground tool as a user runs it: its
// defaults are the workflow node's, and any difference in the method, the
// returns searched among or a value is one the check names and fails on.
TEST(WorkflowParityGround, ComparesTheGroundToolsDefaultsWithTheNodes) {
    const CommandLine line({"--tool", "ground", "--input", "a.laz"});
    GroundCliOptions tool;
    std::string error;
    ASSERT_TRUE(parse_ground_cli(line.argc(), line.argv(), tool, error)) << error;
    WorkflowNode node;
    // Picks the ground node out of the chain; the assertion after the loop is there for a chain
    // that has none.
    for (const WorkflowNode& n : workflow_parity_chain_nodes())
        if (n.type == WorkflowTaskType::GroundFiltering)
            node = n;
    ASSERT_EQ(node.type, WorkflowTaskType::GroundFiltering);
    const std::string node_settings = workflow_parity_ground_settings(ground_params_for_node(node));
    EXPECT_EQ(workflow_parity_ground_settings(tool.params), node_settings);
    // Comparing the two sides alone would still pass if both defaults changed together, so the
    // method and the returns searched are also pinned by name.
    EXPECT_EQ(node_settings.rfind("ptd among last and single returns, ", 0), 0u) << node_settings;

    GroundParams other = tool.params;
    other.algorithm = 7;
    EXPECT_NE(workflow_parity_ground_settings(other), node_settings);
    // Each variation starts again from the tool's own parameters, so every comparison tests one
    // difference by itself.
    other = tool.params;
    other.last_and_single_returns_only = false;
    EXPECT_NE(workflow_parity_ground_settings(other), node_settings);
    other = tool.params;
    // A cloth setting counts as a difference even though the method in use is ptd, so the settings
    // text has to cover values of methods that are not selected.
    other.csf_cloth_resolution = 0.75f;
    EXPECT_NE(workflow_parity_ground_settings(other), node_settings);
}

// A node whose own parameters never reach the engine fails the wiring check.
TEST_F(WorkflowParityTool, GroundParametersThatNeverArriveFail) {
    set_shared_ground_classifier([](const std::vector<Point>& points, const GroundParams& params,
                                    GroundProgressCallback progress) {
        // Overwrites just the two PMF values and passes the rest through. The engine still gives
        // usable ground, but its result no longer changes when the tool varies the cell size or
        // window.
        GroundParams fixed = params;
        fixed.pmf_cell_size = 1.0f;
        fixed.pmf_max_window_size = 20.0f;
        return GroundProcessor().classify(points, fixed, std::move(progress));
    });
    const test::Captured r = run_parity_tool({"--tool", "workflow-parity", "--input", forest().string()});
    EXPECT_EQ(r.code, 14) << r.err;
    EXPECT_NE(r.err.find("PARAM WIRING CHECK FAILED: PMF ground_params (cell size/window) had no effect"),
              std::string::npos)
        << r.err;
}

// The outputs of one chain run, kept so that two runs can be compared value by value. The valid
// vectors are held beside the grids because a cell may carry the same number and yet differ in
// whether it counts.
struct ChainBytes {
    std::vector<std::uint8_t> ground;
    std::vector<float> dtm;
    std::vector<std::uint8_t> dtm_valid;
    std::vector<float> heights;
    std::vector<float> chm;
    std::vector<std::uint8_t> chm_valid;
};

// Runs the chain on a private copy, because it rewrites the points' z in place; the next worker
// count must start from the original heights. The core limit is global and is set back to 0 as
// soon as the chain returns.
ChainBytes chain_with_workers(const std::vector<Point>& points, int workers) {
    processing_cores_limit = workers;
    std::vector<Point> copy = points;
    SharedEngineState state;
    ChainBytes bytes;
    const bool ok = run_workflow_parity_chain(workflow_parity_dtm_params(), copy, state, "test");
    processing_cores_limit = 0;
    // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used in
    // a function that returns one.
    EXPECT_TRUE(ok);
    bytes.ground = state.ground_mask;
    bytes.dtm = state.dtm.values;
    bytes.dtm_valid = state.dtm.valid;
    // After the chain, z in the copy holds the normalized height, so this captures the
    // normalization result.
    for (const Point& p : copy)
        bytes.heights.push_back(p.z);
    bytes.chm = state.chm.values;
    bytes.chm_valid = state.chm.valid;
    return bytes;
}

// Compares bit patterns, which is stricter and steadier than ==: 0.0 and -0.0 count as different,
// while identical NaNs count as equal. The sizes are compared first, so memcmp never reads past
// the shorter vector.
bool same_bytes(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Takes the one-worker run as the reference and holds the runs with 2 and 8 workers against it. A
// fatal assertion here leaves only this function; the calling test carries on.
void expect_same_chain_bytes(const fs::path& path) {
    LasFileInfo info;
    std::string error;
    ASSERT_TRUE(inspect_las_file(path, info, error)) << error;
    PointCloud cloud;
    // The file's full point count is passed as the limit, and the size check that follows makes
    // sure the chain is tested on the whole cloud.
    ASSERT_TRUE(cloud.load(path, info.point_count, PointCloudLoadTransform{}, error)) << error;
    ASSERT_EQ(cloud.points.size(), info.point_count);
    const ChainBytes one = chain_with_workers(cloud.points, 1);
    for (int workers : {2, 8}) {
        const ChainBytes many = chain_with_workers(cloud.points, workers);
        EXPECT_EQ(one.ground, many.ground) << workers;
        EXPECT_TRUE(same_bytes(one.dtm, many.dtm)) << workers;
        EXPECT_EQ(one.dtm_valid, many.dtm_valid) << workers;
        EXPECT_TRUE(same_bytes(one.heights, many.heights)) << workers;
        EXPECT_TRUE(same_bytes(one.chm, many.chm)) << workers;
        EXPECT_EQ(one.chm_valid, many.chm_valid) << workers;
    }
}

TEST_F(WorkflowParityTool, ChainGivesTheSameBytesForAnyWorkerCount) {
    expect_same_chain_bytes(forest());
    // And the whole tool prints the same result lines, timings aside.
    processing_cores_limit = 1;
    const test::Captured one = run_parity_tool({"--tool", "workflow-parity", "--input", forest().string()});
    processing_cores_limit = 8;
    const test::Captured many = run_parity_tool({"--tool", "workflow-parity", "--input", forest().string()});
    // Reset before the fatal assertion that follows. Only the first run's code is checked, because
    // the second run's verdict line is among the lines compared.
    processing_cores_limit = 0;
    ASSERT_EQ(one.code, 0) << one.err;
    EXPECT_EQ(without_timings(one.out), without_timings(many.out));
}

// A plain test without the fixture, so nothing is reset afterwards; chain_with_workers puts the
// core limit back itself.
TEST(WorkflowParityRealData, MixedConiferPasses) {
    TARVIK_REQUIRE_SHARED_FILE(path, "MixedConifer.laz");
    const test::Captured r = run_parity_tool({"--tool", "workflow-parity", "--input", path.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has_line(r.out, "PARITY PASS")) << r.out;
    EXPECT_TRUE(has_line(r.out, "points=37657")) << r.out;
    EXPECT_TRUE(has_line(r.out, "catalog_buffered_tiles_passed=4/4")) << r.out;
    expect_same_chain_bytes(path);
}

// The value of the result line "<key>=" in the tool's output; empty when
// there is none.
std::string result_value(const std::string& out, const std::string& key) {
    // The key must begin the line, so asking for "ground" does not return the value of
    // "standalone_ground". A missing line gives an empty string, which cannot equal a count and so
    // fails the caller's comparison.
    for (const std::string& l : test::lines_of(out))
        if (l.rfind(key + "=", 0) == 0)
            return l.substr(key.size() + 1);
    return {};
}

// The class-2 points the console ground tool, with its defaults, finds in a
// copy of `source` (the copy also takes the tool's run of workflow-parity).
std::uint64_t ground_tool_count(const fs::path& source, const fs::path& copy) {
    // copy_file throws if the destination already exists, so each caller passes a path in a fresh
    // temporary directory. The tool's output lands beside the copy and goes away with that
    // directory.
    fs::copy_file(source, copy);
    const fs::path output = copy.parent_path() / "ground.laz";
    const CommandLine line({"--tool", "ground", "--input", copy.string(), "--output", output.string()});
    GroundCliOptions tool;
    std::string error;
    EXPECT_TRUE(parse_ground_cli(line.argc(), line.argv(), tool, error)) << error;
    EXPECT_EQ(capture_console([&] { return run_ground_cli(tool); }).code, 0);
    std::uint64_t ground = 0;
    las::LasReader reader;
    EXPECT_TRUE(reader.open_reader(output));
    // The low five bits hold the class, and the upper three are flags in the older point formats.
    // A byte of 34 (32 + 2) is therefore still class 2 and is counted.
    while (reader.read_point())
        ground += (reader.point().classification & 31u) == 2 ? 1 : 0;
    return ground;
}

// The check runs on the points as the console tools hold them, with the
// filter's grids on the world lattice and the file as its own collection: on
// files of projected coordinates the chain's and the stand-alone ground are
// the ground tool's. In file coordinates (northing 5.27 million metres)
// single precision keeps only half-metre steps, and both sides agreed on
// 23,826 ground points of Topography where the tool finds 24,405; with the
// grids on the frame's own origin bcts_1 gave 169,994 against 170,049.
TEST(WorkflowParityRealData, TopographyGroundIsTheGroundToolsOfTheSameFile) {
    TARVIK_REQUIRE_SHARED_FILE(source, "Topography.laz");
    test::TempDir dir;
    const fs::path input = dir / "Topography.laz";
    // Has to come before the parity run, because this call also creates the copy that the run
    // reads.
    const std::uint64_t ground = ground_tool_count(source, input);
    // Guards against an empty agreement: if the ground tool found next to nothing, equal counts
    // would prove little.
    ASSERT_GT(ground, 20000u);
    const test::Captured r = run_parity_tool({"--tool", "workflow-parity", "--input", input.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has_line(r.out, "PARITY PASS")) << r.out;
    EXPECT_EQ(result_value(r.out, "ground"), std::to_string(ground)) << r.out;
    EXPECT_EQ(result_value(r.out, "standalone_ground"), std::to_string(ground)) << r.out;
}

// A forest tile of half a million points, the size Catalog hands the chain.
TEST(WorkflowParityRealData, BctsTilePasses) {
    TARVIK_REQUIRE_SHARED_FILE(source, "bcts/bcts_1.laz");
    test::TempDir dir;
    const fs::path path = dir / "bcts_1.laz";
    const std::uint64_t ground = ground_tool_count(source, path);
    const test::Captured r = run_parity_tool({"--tool", "workflow-parity", "--input", path.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has_line(r.out, "PARITY PASS")) << r.out;
    EXPECT_TRUE(has_line(r.out, "points=531662")) << r.out;
    EXPECT_EQ(result_value(r.out, "ground"), std::to_string(ground)) << r.out;
    EXPECT_EQ(result_value(r.out, "standalone_ground"), std::to_string(ground)) << r.out;
    // Equal totals could hide points swapped between ground and not ground, so the mismatch count
    // between the chain and the stand-alone result is checked as well.
    EXPECT_TRUE(has_line(r.out, "standalone_vs_tarvikflow_ground_mismatch=0")) << r.out;
    EXPECT_TRUE(has_line(r.out, "catalog_buffered_tiles_passed=4/4")) << r.out;
}

} // namespace
} // namespace tarvik
