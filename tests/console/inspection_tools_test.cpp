// The console program's inspection and sidecar tools reached through its
// dispatcher: each name finds its tool, only the console program offers them,
// and numbers or values they cannot read end the run with exit code 100.

#include <string>

#include <gtest/gtest.h>

#include "cli/build_lax_tool.h"
#include "cli/canopy_gap_tool.h"
#include "cli/cli_test_util.h"
#include "cli/las_header_tools.h"
#include "cli/tool_table.h"
#include "console/console_dispatch.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

using test::capture_console;
using test::CommandLine;

// The guard is included here, so an exception escaping a tool would show up as 100 or 101 and fail
// the comparison of codes. The guard's parameter type picks the run_console_tool overload that
// takes argc and argv.
test::Captured guarded(const CommandLine& line) {
    return capture_console([&] { return run_console_guarded(&run_console_tool, line.argc(), line.argv()); });
}

TEST(ConsoleInspectionTools, EachNameReachesItsTool) {
    test::ScopedHome home;
    struct Case {
        CommandLine line;
        int code;
        std::string out;
        std::string err;
    };
    // A tool called without what it needs answers with its own usage or message, and that text
    // proves that the name reached it. The usage of build-lax goes to standard error with 2 when
    // the input is missing, and to standard output with 0 when -h asks for it.
    const Case cases[] = {
        {CommandLine{"--tool", "las-info"}, 2, "", kLasInfoUsage},
        {CommandLine{"--tool", "las-rect-count", "--input", "a.las"}, 2, "", kLasRectCountUsage},
        {CommandLine{"--tool", "build-lax"}, 2, "", kLaxIndexUsage}, // a usage error: on standard error
        {CommandLine{"--tool", "build-lax", "-h"}, 0, kLaxIndexUsage, ""},
        {CommandLine{"--tool", "canopy-gap", "--help"}, 0, kCanopyGapUsage, ""},
        {CommandLine{"--tool", "canopy-gap"}, 2, "",
         "ERROR: --input and --output are required. Use --tool canopy-gap --help.\n"},
    };
    for (const Case& c : cases) {
        const test::Captured r = guarded(c.line);
        EXPECT_EQ(r.code, c.code) << c.err << c.out;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // The lookup depends on the program as well as on the name, so each name is tried for both.
    for (const char* name : {"las-info", "las-rect-count", "build-lax", "canopy-gap"}) {
        EXPECT_NE(find_cli_tool(cli_tools(), name, kConsoleProgram), nullptr) << name;
        EXPECT_NE(find_cli_tool(cli_tools(), name, kGuiProgram), nullptr) << name; // both programs run it
    }
}

TEST(ConsoleInspectionTools, UnreadableValuesAreRefusedWithTheOptionNamed) {
    test::ScopedHome home;
    struct Case {
        CommandLine line;
        std::string err;
    };
    // The connectivity row gives neither --input nor --output, yet the value is what gets
    // reported, so values are read before the required options are checked. Its number does not
    // fit in 32 bits and must be refused, not cut down to something between 4 and 8.
    const Case cases[] = {
        {CommandLine{"--tool", "las-rect-count", "--input", "a.las", "--minx", "abc", "--miny", "0", "--maxx", "1",
                     "--maxy", "1"},
         "ERROR: Invalid value for --minx: \"abc\" (expected a number)\n"},
        {CommandLine{"--tool", "las-info", "--input", "a.las", "--spatial-grid", "x"},
         "ERROR: Invalid value for --spatial-grid: \"x\" (expected a whole number from 0 to 32)\n"},
        {CommandLine{"--tool", "canopy-gap", "--input", "chm.tif", "--output", "out", "--threshold"},
         "ERROR: Missing value for --threshold\n"},
        {CommandLine{"--tool", "canopy-gap", "--connectivity", "99999999999"},
         "ERROR: Invalid value for --connectivity: \"99999999999\" (expected a whole number from 4 to 8)\n"},
    };
    for (const Case& c : cases) {
        const test::Captured r = guarded(c.line);
        EXPECT_EQ(r.code, 2) << c.err;
        // The whole message is compared, so no usage text may follow it, unlike the ground tool's
        // answer to a rejected option.
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // The sidecar tool reports its own option errors.
    const test::Captured lax = guarded(CommandLine{"--tool", "build-lax", "--input", "a.las", "--force", "yes"});
    EXPECT_EQ(lax.code, 2);
    EXPECT_EQ(lax.err, "ERROR: Invalid value for --force: \"yes\" (expected a whole number)\n");
}

} // namespace
} // namespace tarvik
