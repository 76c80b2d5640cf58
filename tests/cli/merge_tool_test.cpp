// The merge tool: records of every input in order under the first input's
// header, the result line, and the refusals (missing options, inputs of
// another layout, an output over an input).

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/merge_tool.h"
#include "cli/tool_table.h"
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

// Only the first offset and the two scales passed in can vary. The y offset stays at 200.0, so two
// headers built here differ in nothing the caller did not ask for. One scale serves both x and y,
// and a changed scale therefore changes both axes.
las::LasHeader layout(std::uint8_t format, std::uint16_t length, double scale, double offset_x) {
    las::LasHeader header;
    header.point_data_format = format;
    header.point_data_record_length = length;
    header.scale_x = header.scale_y = scale;
    header.scale_z = 0.01;
    header.offset_x = offset_x;
    header.offset_y = 200.0;
    return header;
}

// Coordinates are raw integers: under scale 0.01 and offset 100, record k = 0 lies at x = 1000 *
// 0.01 + 100 = 110. They repeat from file to file, so first_id is what tells the files' records
// apart, through z, intensity and GPS time. Callers keep the id ranges from overlapping, as with 0
// to 9 and 100 to 114.
void write_cloud(const fs::path& path, const las::LasHeader& header, int n, int first_id, bool compress = false) {
    std::vector<las::LasPoint> points;
    for (int k = 0; k < n; ++k) {
        las::LasPoint p;
        p.x = 1000 + 10 * k;
        p.y = 2000 - 3 * k;
        p.z = first_id + k;
        p.intensity = static_cast<std::uint16_t>(first_id + k);
        p.return_number = p.number_of_returns = 1;
        p.gps_time = first_id + k;
        points.push_back(p);
    }
    test::write_las_file(path, header, points, compress);
}

TEST(MergeTool, JoinsInputsInOrderUnderTheFirstHeader) {
    test::TempDir dir;
    const las::LasHeader header = layout(1, 28, 0.01, 100.0);
    write_cloud(dir / "a.las", header, 10, 0);
    write_cloud(dir / "b.laz", header, 15, 100, true);
    // Nothing here creates "sub", so the run can succeed only if the missing directory gets made
    // along the way.
    const fs::path output = dir / "sub" / "m.laz";
    const test::Captured run = run_tool(CommandLine{"--tool", "merge", "--input",
                                                   (dir / "a.las").string() + "," + (dir / "b.laz").string(),
                                                   "--output", output.string()});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "MERGE_OK files=2 points=25 output=" + output.string() + "\n");

    // The expected records are read back from the two inputs and joined in command-line order, so
    // a swapped order, a lost record or a changed field shows up as a difference. One input is
    // plain and the other compressed, which must not affect the records.
    std::vector<Record> expected = raw_records(dir / "a.las");
    const std::vector<Record> b = raw_records(dir / "b.laz");
    expected.insert(expected.end(), b.begin(), b.end());
    las::LasHeader merged;
    // This call also fills merged, which the header checks below rely on.
    EXPECT_EQ(raw_records(output, &merged), expected);
    EXPECT_EQ(merged.point_data_format, 1);
    EXPECT_EQ(merged.scale_x, 0.01);
    EXPECT_EQ(merged.offset_x, 100.0);
    EXPECT_EQ(merged.offset_y, 200.0);
    // The layout fields come from the first header, but the count has to cover both files: 10 + 15
    // = 25.
    EXPECT_EQ(merged.legacy_point_count, 25u);
}

TEST(MergeTool, RefusesInputsOfAnotherLayoutBeforeWriting) {
    const las::LasHeader first = layout(1, 28, 0.01, 100.0);
    struct Case {
        const char* what;
        las::LasHeader other;
    };
    // Each text must appear in the error for its header. Format 0 also brings a shorter record (20
    // bytes against 28), yet the format is the difference to be named; the second case keeps
    // format 1 and changes the length alone.
    const Case cases[] = {
        {"point data format", layout(0, 20, 0.01, 100.0)},
        {"point record length", layout(1, 30, 0.01, 100.0)},
        {"x scale factor", layout(1, 28, 0.001, 100.0)},
        {"x offset", layout(1, 28, 0.01, 150.0)},
    };
    for (const Case& c : cases) {
        // A new directory for each case keeps the --input-dir scan to a.las and b.las. The error
        // must blame b.las, so a.las has to be taken as the reference.
        test::TempDir dir;
        write_cloud(dir / "a.las", first, 5, 0);
        write_cloud(dir / "b.las", c.other, 5, 50);
        const fs::path output = dir / "m.las";
        const test::Captured run = run_tool(
            CommandLine{"--tool", "merge", "--input-dir", dir.path().string(), "--output", output.string()});
        EXPECT_EQ(run.code, 3) << c.what;
        EXPECT_EQ(run.out, "") << c.what;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. The reason may then stand anywhere in the text.
        EXPECT_EQ(run.err.rfind("ERROR: Cannot merge " + (dir / "b.las").string(), 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.what), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(output)) << c.what;
    }
}

TEST(MergeTool, RefusesMissingOptionsAndAnOutputOverAnInput) {
    test::TempDir dir;
    const las::LasHeader header = layout(1, 28, 0.01, 100.0);
    write_cloud(dir / "a.las", header, 10, 0);
    write_cloud(dir / "b.las", header, 10, 10);
    const std::string a_before = test::read_text_file(dir / "a.las");
    const std::string inputs = (dir / "a.las").string() + "," + (dir / "b.las").string();
    struct Case {
        CommandLine line;
        std::string err_start;
    };
    // The last case spells b.las as sub/../b.las, though "sub" does not exist. The paths must
    // therefore be compared in a normalised form, and the message names the plain path.
    const Case cases[] = {
        {CommandLine{"--tool", "merge", "--input", inputs}, "ERROR: --input (or --input-dir) and --output are required."},
        {CommandLine{"--tool", "merge", "--output", "m.las"},
         "ERROR: --input (or --input-dir) and --output are required."},
        {CommandLine{"--tool", "merge", "--input", inputs, "--output"}, "ERROR: Missing value after --output"},
        {CommandLine{"--tool", "merge", "--input", inputs, "--outptu", "m.las"},
         "ERROR: Unknown option --outptu (did you mean --output?)"},
        {CommandLine{"--tool", "merge", "--input", inputs, "--output", (dir / "a.las").string()},
         "ERROR: --output names the input " + (dir / "a.las").string()},
        {CommandLine{"--tool", "merge", "--input-dir", dir.path().string(), "--output",
                     (dir / "sub" / ".." / "b.las").string()},
         "ERROR: --output names the input " + (dir / "b.las").string()},
    };
    for (const Case& c : cases) {
        const test::Captured run = run_tool(c.line);
        EXPECT_EQ(run.code, 2) << run.err;
        EXPECT_EQ(run.err.rfind(c.err_start, 0), 0u) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // One comparison after all the cases is enough, since a write to a.las by an earlier case
    // would still show here.
    EXPECT_EQ(test::read_text_file(dir / "a.las"), a_before);

    const test::Captured help = run_tool(CommandLine{"--tool", "merge", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, kMergeUsage);
}

} // namespace
} // namespace tarvik
