// The progress of long console runs: its line, the time left, plain lines in
// a log, and the status line on a terminal that other output never tears.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/console_output.h"
#include "cli/run_progress.h"
#include "cli_test_util.h"

namespace tarvik {
namespace {

using test::capture_console;
using test::lines_of;

TEST(RunProgress, TheLineCountsTheItemsAndEstimatesTheTimeLeft) {
    struct Case {
        double seconds;
        const char* text;
    };
    for (const Case& c : {Case{0.0, "0 s"}, Case{4.6, "5 s"}, Case{59.4, "59 s"}, Case{125.0, "2 min 05 s"},
                          Case{3725.0, "1 h 02 min"}, Case{-3.0, "0 s"}})
        EXPECT_EQ(cli_duration_text(c.seconds), c.text) << c.seconds;

    // 2 of 8 in 10 s: 6 more at 5 s each.
    EXPECT_EQ(cli_run_progress_line("tiles", 2, 8, "tiles", 10.0), "tiles: 2/8 tiles done, about 30 s left");
    EXPECT_EQ(cli_run_progress_line("merge", 0, 8, "files", 10.0), "merge: 0/8 files done");
    EXPECT_EQ(cli_run_progress_line("merge", 8, 8, "files", 10.0), "merge: 8/8 files done");
}

TEST(RunProgress, ALogGetsPlainLinesAtMostOnePerPercent) {
    struct Case {
        std::uint64_t total;
        std::size_t lines;
    };
    // Short runs: a line per item; long ones: the first item and one per
    // percent reached.
    for (const Case& c : {Case{5, 5}, Case{100, 100}, Case{1000, 101}, Case{1, 0}}) {
        const test::Captured r = capture_console([&] {
            CliRunProgress progress("run", c.total, "tiles", false);
            for (std::uint64_t i = 0; i < c.total; ++i)
                progress.item_done();
            return 0;
        });
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find('\r'), std::string::npos);
        const std::vector<std::string> lines = lines_of(r.err);
        EXPECT_EQ(lines.size(), c.lines) << c.total;
        if (!lines.empty())
            EXPECT_EQ(lines.back(), "run: " + std::to_string(c.total) + "/" + std::to_string(c.total) +
                                        " tiles done");
    }
}

TEST(RunProgress, OnATerminalOneLineIsRewrittenAndOtherOutputGoesAboveIt) {
    const test::Captured r = capture_console([] {
        CliRunProgress progress("run", 3, "files", true);
        progress.item_done();
        cli_write_stderr("WARNING: a\n");
        cli_write_stdout("RESULT\n");
        progress.set_done(3);
        cli_write_stderr("after\n");
        return 0;
    });
    // Drawn, cleared for the warning and drawn again below it, cleared for
    // the result line, drawn again; the last count stays as a line of its own.
    const std::string line1 = "\rrun: 1/3 files done, about 0 s left\x1b[K";
    EXPECT_EQ(r.err.rfind(line1 + "\r\x1b[KWARNING: a\n" + line1 + "\r\x1b[K" + line1, 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with("\rrun: 3/3 files done\x1b[K\nafter\n")) << r.err;
    EXPECT_EQ(r.out, "RESULT\n");
}

} // namespace
} // namespace tarvik
