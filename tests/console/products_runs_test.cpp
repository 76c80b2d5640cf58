// The plot and area products tools as the console program runs them: the
// dispatcher rows, the fatal exit of an unreadable number, and the report
// built from the run's own folder.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli_test_util.h"
#include "cli/products_tool.h"
#include "console/console_dispatch.h"
#include "program_run.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::ProgramRun;
using test::run_program;

// The first test starts the built program as a child process and reads its exit code and two
// streams back from files. The second calls run_console_tool inside the test process, with
// capture_console collecting the same three results. Both give the tools an input folder holding
// only patch.las and an output folder that the test itself does not create.
TEST(ConsoleProgram, ProductsToolsAreConsoleRows) {
    test::TempDir dir;
    fs::create_directories(dir / "in");
    test::write_patch(dir / "in" / "patch.las");
    const std::string in = (dir / "in").string();
    const std::string out = (dir / "out").string();

    const ProgramRun help = run_program({"--tool", "plot-products", "--help"}, dir.path());
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, print_products_usage(true));
    EXPECT_EQ(help.err, "");

    // An unreadable number is refused with the option named.
    const ProgramRun bad =
        run_program({"--tool", "area-metrics", "--input-dir", in, "--output-dir", out, "--chm-resolution", "x"},
                    dir.path());
    // The whole error stream is compared, so one extra line before the message or after the short
    // usage text would fail here.
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.err, "ERROR: Invalid value for --chm-resolution: \"x\" (expected a number > 0)\n" +
                           std::string(print_products_usage(false)));

    const ProgramRun area = run_program({"--tool", "area-metrics", "--input-dir", in, "--output-dir", out,
                                         "--chm-method", "p2r", "--chm-resolution", "0.5"},
                                        dir.path());
    ASSERT_EQ(area.code, 0) << area.err;
    // The run names no plot shapes, so plots and clips are 0, while points counts the patch. The
    // search text stops at "seconds=" because the time differs from run to run.
    EXPECT_NE(area.err.find("AREA_METRICS_OK plots=0 clips=0 points=24 seconds="), std::string::npos) << area.err;
    EXPECT_TRUE(area.out.empty());
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "CHM_p2r.tif"));
}

TEST(ConsoleProgram, ProductsReportIsBuiltFromTheOutputFolder) {
    test::ScopedHome home;
    test::TempDir dir;
    fs::create_directories(dir / "in");
    test::write_patch(dir / "in" / "patch.las");
    const std::string in = (dir / "in").string();
    const std::string out = (dir / "out").string();
    // The report format is given in capitals here, and the run must still write the HTML page.
    const test::CommandLine line(
        {"--tool", "area-metrics", "--input-dir", in, "--output-dir", out, "--report", "HTML", "--chm-method", "p2r"});
    const test::Captured html =
        test::capture_console([&] { return run_console_tool(line.argc(), line.argv()); });
    ASSERT_EQ(html.code, 0) << html.err;
    const fs::path page = dir / "out" / "tarvikflow_and_catalog_processing_report.html";
    EXPECT_NE(html.err.find("REPORT_OK " + page.string() + "\n"), std::string::npos) << html.err;
    // The input folder names the source of the run.
    EXPECT_NE(test::read_text_file(page).find("<title>Processing report &middot; in</title>"), std::string::npos);
    // Only HTML was asked for, so no line about a PDF may appear.
    EXPECT_EQ(html.err.find("REPORT_PDF"), std::string::npos);

    // The same run without --report, into a folder of its own, so the page of the first run cannot
    // be mistaken for one made here.
    const test::CommandLine none({"--tool", "area-metrics", "--input-dir", in, "--output-dir",
                                  (dir / "plain").string(), "--chm-method", "p2r"});
    const test::Captured plain =
        test::capture_console([&] { return run_console_tool(none.argc(), none.argv()); });
    ASSERT_EQ(plain.code, 0) << plain.err;
    EXPECT_FALSE(fs::exists(dir / "plain" / "tarvikflow_and_catalog_processing_report.html"));
}

} // namespace
} // namespace tarvik
