// The console program: its dispatcher, its exit codes for escaped exceptions,
// and whole runs of the built TarvikCLI.

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli_test_util.h"
#include "cli/console_output.h"
#include "cli/exit_codes.h"
#include "cli/ground_tool.h"
#include "cli/tool_table.h"
#include "console/console_dispatch.h"
#include "program_run.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

using test::capture_console;
using test::CommandLine;
using test::ProgramRun;
using test::run_program;

// --- the dispatcher over the real table ---------------------------------------

test::Captured dispatch(const CommandLine& line) {
    return capture_console([&] { return run_console_tool(line.argc(), line.argv()); });
}

// An answer goes to standard output, and a mistake goes to standard error with code 2. A run
// without arguments sits between them, with code 0 but its overview on standard error.
TEST(ConsoleDispatch, WithoutAToolNameItAnswersHelpVersionOrNamesTheMissingTool) {
    struct Case {
        CommandLine line;
        int code;
        std::string out;
        std::string err;
    };
    // The expected help comes from the function itself, so the rows check which text is printed
    // and where; its ending is checked after the loop.
    const std::string help = console_program_help();
    const std::string overview = kConsoleOverview;
    // Help counts even after other options, as in --input a.las --help. The hint to write --tool
    // ground appears for the bare word ground, which is a tool's name, but not for --input x.
    const Case cases[] = {
        {CommandLine{}, 0, "", overview},
        {CommandLine{"--help"}, 0, help, ""},
        {CommandLine{"-h"}, 0, help, ""},
        {CommandLine{"help"}, 0, help, ""},
        {CommandLine{"--input", "a.las", "--help"}, 0, help, ""},
        {CommandLine{"--version"}, 0, "Tarvik CLI 0.1.8.11\n", ""},
        {CommandLine{"--tool"}, 2, "", "ERROR: Missing value after --tool\n\n" + overview},
        {CommandLine{"--input", "a.las", "--tool"}, 2, "", "ERROR: Missing value after --tool\n\n" + overview},
        {CommandLine{"ground", "--input", "x"}, 2, "",
         "ERROR: --tool is missing: name the tool with --tool <tool> (did you mean --tool ground?)\n\n" + overview},
        {CommandLine{"--input", "x"}, 2, "",
         "ERROR: --tool is missing: name the tool with --tool <tool>\n\n" + overview},
    };
    for (const Case& c : cases) {
        const test::Captured result = dispatch(c.line);
        EXPECT_EQ(result.code, c.code) << c.err;
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, c.out);
    }
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // begins with this prefix.
    EXPECT_EQ(overview.rfind("Tarvik CLI v0.1.8.11\nUsage: TarvikCLI --tool <tool> [options]\n\n", 0), 0u);
    EXPECT_TRUE(
        overview.ends_with("\nUse --tool <tool> --help for tool-specific options, --version for the version.\n"));
    EXPECT_TRUE(help.ends_with(cli_exit_code_table_text()));
}

// Ground with a capital is refused, so names are matched by case, and a near miss is suggested but
// not run. For help nothing is close enough, and after --tool it is a tool name rather than a
// request for help.
TEST(ConsoleDispatch, UnknownNamesAreRefusedWithTheClosestToolSuggested) {
    struct Case {
        const char* name;
        const char* suggestion;
    };
    for (const Case& c : {Case{"Ground", " Did you mean 'ground'?"}, Case{"grond", " Did you mean 'ground'?"},
                          Case{"hilshade", " Did you mean 'hillshade'?"}, Case{"help", ""}}) {
        const test::Captured result = dispatch(CommandLine{"--tool", c.name});
        EXPECT_EQ(result.code, 2);
        // A suggestion brings its own leading space, so an empty one leaves exactly one space
        // before "Run".
        EXPECT_EQ(result.err, std::string("ERROR: unknown tool '") + c.name + "'." + c.suggestion +
                                  " Run the CLI without arguments to list the available tools.\n");
    }
}

TEST(ConsoleDispatch, TheGroundToolAnswersHelpAndRejectedOptionsWithItsUsage) {
    const std::string usage = cli_usage_for_program(kGroundUsage);
    EXPECT_NE(usage.find("\n  TarvikCLI --tool ground --input"), std::string::npos) << usage;
    const test::Captured help = dispatch(CommandLine{"--tool", "ground", "--input", "a.las", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, usage);
    EXPECT_EQ(help.err, "");

    const test::Captured rejected = dispatch(CommandLine{"--tool", "ground", "--input", "a.las", "--ptd-res", "abc"});
    EXPECT_EQ(rejected.code, 2);
    EXPECT_EQ(rejected.err,
              std::string("ERROR: Invalid value for --ptd-res: \"abc\" (expected a number > 0)\n\n") + usage);
    EXPECT_EQ(rejected.out, "");

    // The last --tool pair names the tool.
    const test::Captured last = dispatch(CommandLine{"--tool", "Ground", "--tool", "ground", "--help"});
    // Had the first pair won, Ground would be refused with code 2.
    EXPECT_EQ(last.code, 0);
    EXPECT_EQ(last.out, usage);
}

// --- exceptions that escape a tool --------------------------------------------

int throwing_standard(int, CliArgv) { throw std::runtime_error("x"); }
// An int does not derive from std::exception, so only a catch-all handler can take it; that is
// what separates code 101 from 100.
int throwing_other(int, CliArgv) { throw 42; }
int throwing_utility(const Args&) { throw std::runtime_error("x"); }
int quiet_utility(const Args&) { return 0; }

// Each row fills only the function slot that its kind calls for and leaves the other null.
// gui-only throws as well, so running it by mistake from the console would give 100 instead of the
// 2 for an unknown tool.
const CliTool kThrowingTools[] = {
    {"tiles", CliToolKind::Utility, kBothPrograms, "", nullptr, nullptr, quiet_utility},
    {"merge", CliToolKind::Utility, kBothPrograms, "", nullptr, nullptr, throwing_utility},
    {"throws-standard", CliToolKind::Arguments, kConsoleProgram, "", nullptr, throwing_standard, nullptr},
    {"throws-other", CliToolKind::Arguments, kConsoleProgram, "", nullptr, throwing_other, nullptr},
    {"gui-only", CliToolKind::Arguments, kGuiProgram, "", nullptr, throwing_standard, nullptr},
};

// Binds the test table, since the guard takes a function of argc and argv only.
int dispatch_throwing_tools(int argc, CliArgv argv) { return run_console_tool(kThrowingTools, argc, argv); }

// Returns the last line that has text, without its newline. With "a\nb\n", end is 2, the newline
// before it is at 1, and the substring starts at 2 with length 1, giving "b".
std::string last_log_line(const test::ScopedHome& home) {
    const std::string text = test::read_text_file(home.app_data() / "Logs" / "Tarvik.log");
    const std::size_t end = text.find_last_not_of('\n');
    // An empty log, or one of newlines alone, has no last line.
    if (end == std::string::npos)
        return "";
    const std::size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
}

TEST(ConsoleGuard, EscapedExceptionsEndWith100Or101AndAreLogged) {
    struct Case {
        const char* tool;
        int code;
        std::string err;
        std::string log_pattern;
    };
    // Matches the shape of the time stamp and not its value, which changes from run to run.
    const std::string stamp = R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[FATAL\] )";
    const Case cases[] = {
        {"throws-standard", 100, "FATAL: x\n", stamp + "CLI exception: x$"},
        {"throws-other", 101, "FATAL: unknown exception\n", stamp + "CLI unknown exception$"},
    };
    for (const Case& c : cases) {
        test::ScopedHome home;
        const CommandLine line{"--tool", c.tool};
        const test::Captured result =
            capture_console([&] { return run_console_guarded(dispatch_throwing_tools, line.argc(), line.argv()); });
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.err, c.err);
        EXPECT_TRUE(std::regex_search(last_log_line(home), std::regex(c.log_pattern))) << last_log_line(home);
    }
}

// A utility's exception is turned into code 3 and an ERROR line before it reaches the guard, which
// would have answered with 100 and FATAL.
TEST(ConsoleGuard, UtilityToolsReportTheirOwnExceptionsAndGuiOnlyToolsAreUnknown) {
    test::ScopedHome home;
    const CommandLine merge{"--tool", "merge"};
    const test::Captured failed =
        capture_console([&] { return run_console_guarded(dispatch_throwing_tools, merge.argc(), merge.argv()); });
    EXPECT_EQ(failed.code, 3);
    EXPECT_EQ(failed.err, "ERROR: x\n");

    const CommandLine tiles{"--tool", "tiles"};
    EXPECT_EQ(run_console_guarded(dispatch_throwing_tools, tiles.argc(), tiles.argv()), 0);

    const CommandLine gui{"--tool", "gui-only"};
    const test::Captured unknown =
        capture_console([&] { return run_console_guarded(dispatch_throwing_tools, gui.argc(), gui.argv()); });
    EXPECT_EQ(unknown.code, 2);
    EXPECT_EQ(unknown.err.rfind("ERROR: unknown tool 'gui-only'.", 0), 0u);
}

// --- the built program ----------------------------------------------------------

TEST(ConsoleProgram, StartsLogsAndPrintsTheOverview) {
    test::ScopedHome home;
    test::TempDir dir;
    const ProgramRun bare = run_program({}, dir.path());
    EXPECT_EQ(bare.code, 0);
    EXPECT_EQ(bare.err, kConsoleOverview);
    EXPECT_EQ(bare.out, "");
    EXPECT_NE(test::read_text_file(home.app_data() / "Logs" / "Tarvik.log").find("[INFO] Tarvik 0.1.8.11 starting from "),
              std::string::npos);

    // As the value of --tool, help is looked up as a tool and refused; the same word is answered
    // below when it is the first argument.
    const ProgramRun unknown = run_program({"--tool", "help"}, dir.path());
    EXPECT_EQ(unknown.code, 2);
    EXPECT_EQ(unknown.err,
              "ERROR: unknown tool 'help'. Run the CLI without arguments to list the available tools.\n");

    // Help and version are answers, on standard output.
    for (const char* ask : {"--help", "-h", "help"}) {
        const ProgramRun help = run_program({ask}, dir.path());
        EXPECT_EQ(help.code, 0) << ask;
        EXPECT_EQ(help.out, console_program_help()) << ask;
        EXPECT_EQ(help.err, "") << ask;
    }
    const ProgramRun version = run_program({"--version"}, dir.path());
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "Tarvik CLI 0.1.8.11\n");
}

// The dynamic loader's own trace (LD_DEBUG) names every library it loads.
TEST(ConsoleProgram, LoadsGdalOnlyWhenAToolFirstUsesIt) {
#ifndef TARVIK_CLI_GDAL_ON_FIRST_USE
    GTEST_SKIP() << "this build binds GDAL at start-up";
#endif
    TARVIK_REQUIRE_SHARED_FILE(source, "bcts/bcts_1.laz");
    test::ScopedHome home;
    test::TempDir dir;
    // Child processes inherit the variable. It makes the loader write its trace to standard error,
    // which is why bare.err is searched below and not compared whole.
    ASSERT_EQ(setenv("LD_DEBUG", "files", 1), 0);
    const ProgramRun bare = run_program({}, dir.path());
    const ProgramRun info = run_program({"--tool", "las-info", "--input", source.string()}, dir.path());
    // Cleared before the first check on the results, so a failing one cannot leave the trace on
    // for later tests.
    unsetenv("LD_DEBUG");
    EXPECT_EQ(bare.code, 0);
    EXPECT_EQ(bare.err.find("libgdal"), std::string::npos);
    // Naming the file's CRS is GDAL's work, so the library comes in then, and
    // with it the CRS database.
    EXPECT_EQ(info.code, 0) << info.err;
    EXPECT_NE(info.err.find("libgdal"), std::string::npos);
    EXPECT_NE(info.out.find("crs=EPSG:3005 (NAD83 / BC Albers)\n"), std::string::npos) << info.out;
}

TEST(ConsoleProgram, GroundRunOnTopographyKeepsEveryPointAndAttribute) {
    TARVIK_REQUIRE_SHARED_FILE(source, "Topography.laz");
    test::ScopedHome home;
    test::TempDir dir;
    // No --output is passed below, so the tool writes Topography_ground.laz beside its input;
    // working on a copy keeps that file out of the shared data.
    const std::filesystem::path input = dir / "Topography.laz";
    std::filesystem::copy_file(source, input);

    const ProgramRun run = run_program({"--tool", "ground", "--input", input.string()}, dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("Tarvik ground filtering v0.1.8.11\n", 0), 0u);
    EXPECT_TRUE(std::regex_search(run.err, std::regex("\nGround points: [0-9]+ / 73403\n$"))) << run.err;

    las::LasHeader in_header, out_header;
    std::vector<las::LasPoint> in, out;
    bool compressed = false;
    test::read_las_file(input, in_header, in);
    test::read_las_file(dir / "Topography_ground.laz", out_header, out, &compressed);
    EXPECT_TRUE(compressed);
    // This has to stop the test on a mismatch, because the loop indexes out with the positions of
    // in.
    ASSERT_EQ(out.size(), in.size());
    EXPECT_EQ(out_header.global_encoding, in_header.global_encoding);
    EXPECT_EQ(out_header.legacy_points_by_return, in_header.legacy_points_by_return);
    EXPECT_EQ(out_header.vlrs.size(), in_header.vlrs.size());
    std::size_t changed = 0, ground = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Adds 1 for each point that differs in more than its class, so a broken run gives one
        // failure with a count and not one per point.
        changed += !test::same_except_class(in[i], out[i]);
        ground += out[i].classification == 2;
        // Class 2 is ground. A point may enter or leave it, but one that is ground in neither file
        // must keep its class: 5 to 2 and 2 to 1 pass, while 5 to 1 fails.
        if (out[i].classification != 2 && in[i].classification != 2)
            EXPECT_EQ(out[i].classification, in[i].classification) << "point " << i;
    }
    EXPECT_EQ(changed, 0u);
    EXPECT_GT(ground, 0u);
}

TEST(ConsoleProgram, AnOutputNamingTheInputIsRefusedBeforeAnythingIsWritten) {
    test::ScopedHome home;
    test::TempDir dir;
    test::write_text_file(dir / "a.las", "not really a LAS file");
    // The path sub/../a.las differs from a.las as text but names the same file once it is
    // normalised, so comparing the strings alone would miss it.
    const ProgramRun run =
        run_program({"--tool", "ground", "--input", (dir / "a.las").string(), "--output",
                     (dir / "sub" / ".." / "a.las").string()},
                    dir.path());
    // The input holds plain text, so getting this refusal shows that the paths are compared before
    // the content is judged.
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, std::string("ERROR: Output must differ from input.\n\n") + cli_usage_for_program(kGroundUsage));
    EXPECT_EQ(test::read_text_file(dir / "a.las"), "not really a LAS file");
}

} // namespace
} // namespace tarvik
