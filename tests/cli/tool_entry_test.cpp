// The --tool entry of the GUI program and the point-cloud utility dispatcher:
// which tool a command line reaches and what the entry answers by itself.

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/console_output.h"
#include "cli/ground_tool.h"
#include "cli/exit_codes.h"
#include "cli/tool_entry.h"
#include "cli/tool_table.h"
#include "cli_test_util.h"
#include "imagery/earth_imagery_tool.h"

namespace tarvik {
namespace {

using test::capture_console;
using test::CommandLine;

// Written by recording_tiles and read back by the tests: a free function placed in a table has no
// object of its own to record into. The value outlives a single test, so whoever checks it clears
// it before the run.
std::string g_seen_input;

// The help branch returns before anything is recorded, so a help request leaves g_seen_input as it
// was.
int recording_tiles(const Args& args) {
    if (args.has("--help")) {
        cli_write_stdout("fake tiles usage\n");
        return 0;
    }
    g_seen_input = args.value("--input", "");
    return 0;
}

// Throws a type derived from std::exception, which the utility dispatcher turns into the line
// "ERROR: x" and exit code 3.
int throwing_merge(const Args&) { throw std::runtime_error("x"); }
// An int is not a std::exception, so it has to pass through the dispatcher and reach the caller
// unchanged.
int throwing_other(const Args&) { throw 7; }

// Stands for the vegetation tool: checks the tool name itself.
struct FakeVegetationOptions {
    std::string tool;
};

// Has the signature that cli_parse_then_run takes as its parser argument. False with error "help"
// asks for the usage; false with other text is a refusal. Arguments it does not know are skipped
// silently.
bool parse_fake_vegetation(int argc, CliArgv argv, FakeVegetationOptions& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Returns at once, so help wins even when the tool name is absent or wrong; the name is
        // checked only after the loop.
        if (arg == "--help" || arg == "-h") {
            error = "help";
            return false;
        }
        if (arg == "--tool") {
            const auto value = cli_next_value(i, argc, argv, error);
            if (!value)
                return false;
            options.tool = *value;
        }
    }
    // Checked after the loop, so the last --tool pair decides. Without any pair the name is still
    // empty and is refused here too.
    if (options.tool != "vegetation-classify") {
        error = "Use --tool vegetation-classify.";
        return false;
    }
    return true;
}

// Prints nothing and returns 0, so an empty console with code 0 shows that the parser accepted the
// line.
int run_fake_vegetation(const FakeVegetationOptions&) { return 0; }

const char* const kFakeVegetationUsage = "fake vegetation usage\n";

// The kind of a row decides which pointer is filled: Utility rows use the last one, Options rows
// carry a usage text and a parse-then-run function. The ground row uses the real parser and usage,
// so its messages are the shipped ones. The order of rows matters, because the usage test expects
// the names in this order.
const CliTool kTestTools[] = {
    {"tiles", CliToolKind::Utility, kBothPrograms, "", nullptr, nullptr, recording_tiles},
    {"merge", CliToolKind::Utility, kBothPrograms, "", nullptr, nullptr, throwing_merge},
    {"homogenize", CliToolKind::Utility, kBothPrograms, "", nullptr, nullptr, throwing_other},
    {"ground", CliToolKind::Options, kBothPrograms, kGroundUsage,
     &cli_parse_then_run<GroundCliOptions, parse_ground_cli, run_ground_cli>, nullptr, nullptr},
    {"vegetation-classify", CliToolKind::Options, kBothPrograms, kFakeVegetationUsage,
     &cli_parse_then_run<FakeVegetationOptions, parse_fake_vegetation, run_fake_vegetation>, nullptr, nullptr},
};

// The captured code is the return value of run_cli_if_requested; whether the entry took the
// command line comes back separately through handled.
test::Captured run_entry(const CommandLine& line, bool& handled) {
    return capture_console([&] { return run_cli_if_requested(kTestTools, line.argc(), line.argv(), handled); });
}

TEST(ToolEntry, LeavesOtherCommandLinesToTheGui) {
    for (const CommandLine& line : {CommandLine{}, CommandLine{"project.tarvk"}, CommandLine{"--edl-render-test"}}) {
        // Starts at the opposite of the expected value, so the check fails if the entry returns
        // without writing it.
        bool handled = true;
        const test::Captured result = run_entry(line, handled);
        EXPECT_FALSE(handled);
        EXPECT_EQ(result.code, 0);
        EXPECT_EQ(result.err, "");
    }
}

TEST(ToolEntry, AnswersHelpVersionAMissingNameAndAnUnknownNameItself) {
    struct Case {
        CommandLine line;
        std::string out;
        std::string err;
        int code;
    };
    const std::string usage = gui_program_usage(kTestTools);
    // A request for help gets the usage plus the exit-code table on stdout, while a missing tool
    // name gets the usage alone on stderr.
    const std::string help = usage + "\n" + cli_exit_code_table_text();
    // Begins with a space because it follows a finished sentence, either the "Did you mean"
    // question or the full stop after the unknown name.
    const std::string unknown = " Run Tarvik --help to list the available tools.\n";
    // 'Ground' shows that names match by exact case although the suggestion ignores that
    // difference; 'nosuch' is close to no name and gets no suggestion. The -h case shows that help
    // is found behind a project file. The last row is the one that reaches a tool, so its empty
    // output comes from the fake.
    const Case cases[] = {
        {CommandLine{"--tool", "grond", "--input", "a.laz"}, "",
         "ERROR: unknown tool 'grond'. Did you mean 'ground'?" + unknown, 2},
        {CommandLine{"--tool", "Ground"}, "", "ERROR: unknown tool 'Ground'. Did you mean 'ground'?" + unknown, 2},
        {CommandLine{"--tool", "nosuch"}, "", "ERROR: unknown tool 'nosuch'." + unknown, 2},
        {CommandLine{"--tool"}, "", "ERROR: Missing value after --tool\n\n" + usage, 2},
        {CommandLine{"--help"}, help, "", 0},
        {CommandLine{"project.tarvk", "-h"}, help, "", 0},
        {CommandLine{"--version"}, "Tarvik 0.1.8.11\n", "", 0},
        {CommandLine{"--tool", "vegetation-classify"}, "", "", 0},
    };
    for (const Case& c : cases) {
        bool handled = false;
        const test::Captured result = run_entry(c.line, handled);
        EXPECT_TRUE(handled);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.out, c.out);
    }
}

TEST(ToolEntry, TheProgramsUsageNamesItselfAndTheToolsItOffers) {
    std::vector<CliTool> tools(std::begin(kTestTools), std::end(kTestTools));
    // Offered by the console program alone, so its name must be absent from the list below. The
    // null pointers do no harm here since the row is only listed and not run.
    tools.push_back({"console-only", CliToolKind::Arguments, kConsoleProgram, "", nullptr, nullptr, nullptr});
    const std::string usage = gui_program_usage(tools);
    const std::size_t mcp = usage.find("\nMCP server: ");
    ASSERT_NE(mcp, std::string::npos) << usage;
    // The match begins at the newline before "MCP server: ", so adding 1 keeps that newline, which
    // is the blank line closing the expected text. The assertion above has to stop the test on a
    // miss, because npos + 1 wraps to 0.
    EXPECT_EQ(usage.substr(0, mcp + 1),
              "Tarvik v0.1.8.11\n"
              "Usage: Tarvik [project.tarvk | point-cloud file]   Open the desktop program\n"
              "       Tarvik --tool <tool> [options]             Run one tool without a window\n"
              "       Tarvik --mcp [--show]                      Serve an AI client over MCP\n"
              "\n"
              "Tools: tiles, merge, homogenize, ground, vegetation-classify\n"
              "Use --tool <tool> --help for tool-specific options, --version for the version.\n"
              "\n");
    // The server mode says it needs no display and how a host starts it.
    EXPECT_NE(usage.find("needs no display", mcp), std::string::npos) << usage;
    EXPECT_NE(usage.find("\"mcpServers\"", mcp), std::string::npos) << usage;
}

TEST(ToolEntry, GroundParseFailuresPrintTheMessageAndTheGroundUsage) {
    const CliProgramNameScope running("Tarvik"); // what the expected usage names
    struct Case {
        CommandLine line;
        std::string message;
    };
    // The preset is refused even though --method ptd selects another method, so a wrong word is
    // reported whether or not it would be used.
    const Case cases[] = {
        {CommandLine{"--tool", "ground", "--input", "a.txt"}, "Input must be LAS/LAZ."},
        {CommandLine{"--tool", "ground", "--input", "a.las", "--ptd-res", "abc"},
         "Invalid value for --ptd-res: \"abc\" (expected a number > 0)"},
        {CommandLine{"--tool", "ground", "--input", "a.las", "--preset", "quick", "--method", "ptd"},
         "Unknown AMT preset: quick"},
        {CommandLine{"--tool", "ground", "--input", "a.las", "--threads"}, "Missing value after --threads"},
    };
    for (const Case& c : cases) {
        bool handled = false;
        const test::Captured result = run_entry(c.line, handled);
        // The whole of stderr is compared: the message, a blank line and the usage, with nothing
        // before or after.
        EXPECT_EQ(result.err, "ERROR: " + c.message + "\n\n" + cli_usage_for_program(kGroundUsage));
        EXPECT_EQ(result.code, 2);
    }
    // Inside the desktop program the usage names it.
    EXPECT_NE(cli_usage_for_program(kGroundUsage).find("\n  Tarvik --tool ground --input"), std::string::npos);
    bool handled = false;
    // The bogus method would be refused on its own; with --help on the line the usage goes to
    // stdout and the code is 0.
    const test::Captured help = run_entry(CommandLine{"--tool", "ground", "--help", "--method", "bogus"}, handled);
    EXPECT_EQ(help.out, cli_usage_for_program(kGroundUsage));
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.code, 0);
}

TEST(ToolEntry, TheLastToolPairWinsAndUtilityNamesGoToTheUtilityDispatcher) {
    bool handled = false;
    // Were the first pair to win, the ground usage would be printed here instead of the fake one.
    const test::Captured result = run_entry(CommandLine{"--tool", "ground", "--tool", "tiles", "--help"}, handled);
    EXPECT_TRUE(handled);
    EXPECT_EQ(result.out, "fake tiles usage\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.code, 0);

    g_seen_input.clear();
    // The option stands before the --tool pair, so a dispatcher that passed on only what follows
    // the tool name would leave the recorded input empty.
    run_entry(CommandLine{"--input", "in.laz", "--tool", "tiles"}, handled);
    EXPECT_EQ(g_seen_input, "in.laz"); // the tool sees the whole vector
}

TEST(UtilityDispatcher, ClaimsOnlyItsOwnNamesExactly) {
    const CommandLine line{"--tool", "Tiles"};
    // An arbitrary start value that must survive: a dispatcher that declines a name returns false
    // and leaves the code alone. "ground" is in the table, but it is an Options row and so not a
    // utility.
    int code = 42;
    EXPECT_FALSE(run_point_cloud_utility_cli(kTestTools, "Tiles", line.argc(), line.argv(), code));
    EXPECT_FALSE(run_point_cloud_utility_cli(kTestTools, "ground", line.argc(), line.argv(), code));
    EXPECT_EQ(code, 42);
}

TEST(UtilityDispatcher, ReportsAStandardExceptionAsAFailureOfTheTool) {
    const CommandLine line{"--tool", "merge"};
    int code = 0;
    const test::Captured result = capture_console([&] {
        // Two results are kept apart: the captured code is 1 when the dispatcher claimed the name,
        // and the variable code holds the exit code of the tool.
        return run_point_cloud_utility_cli(kTestTools, "merge", line.argc(), line.argv(), code) ? 1 : 0;
    });
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "ERROR: x\n");
    EXPECT_EQ(code, 3);

    // Anything else is left to the program's own handling.
    const CommandLine other{"--tool", "homogenize"};
    EXPECT_THROW(run_point_cloud_utility_cli(kTestTools, "homogenize", other.argc(), other.argv(), code), int);
}

TEST(ConsoleOutput, ProgressLinesOverwriteEachOther) {
    const test::Captured result = capture_console([] {
        cli_write_progress("", "Ground classification complete", 100);
        cli_write_progress("DTM ", "Interpolating", 7);
        cli_write_banner("ground filtering");
        return 0;
    });
    // A progress line ends in three spaces and a carriage return without a newline, so the next
    // text starts in the same column 0 and the spaces blank out up to three leftover characters.
    EXPECT_EQ(result.err, "Ground classification complete: 100%   \rDTM Interpolating: 7%   \r"
                          "Tarvik ground filtering v0.1.8.11\n");
    EXPECT_EQ(result.out, "");
    // A total of zero gives 0 percent instead of a division by zero; 1 of 3 is 33.3 and is shown
    // as 33.
    EXPECT_EQ(cli_percent_of(5, 0), 0);
    EXPECT_EQ(cli_percent_of(1, 3), 33);
    EXPECT_EQ(cli_percent_of(3, 3), 100);
}

TEST(ToolTable, NamesAreUniqueAndEveryRowCanRun) {
    const auto tools = cli_tools();
    for (std::size_t i = 0; i < tools.size(); ++i) {
        const CliTool& tool = tools[i];
        // Starting at i + 1 compares each pair once and no row with itself. EXPECT_STRNE compares
        // the characters, not the pointers.
        for (std::size_t j = i + 1; j < tools.size(); ++j)
            EXPECT_STRNE(tool.name, tools[j].name);
        // Each kind is started through a different pointer, so the one belonging to the row's kind
        // must be set; an Options row also needs a usage text to print on refusal.
        switch (tool.kind) {
        case CliToolKind::Utility: EXPECT_NE(tool.run_utility, nullptr) << tool.name; break;
        case CliToolKind::Options:
            EXPECT_NE(tool.parse_and_run, nullptr) << tool.name;
            EXPECT_NE(std::string(tool.usage), "") << tool.name;
            break;
        case CliToolKind::Arguments: EXPECT_NE(tool.run_arguments, nullptr) << tool.name; break;
        }
        // The value is a set of program flags; zero would mean a tool that no program offers.
        EXPECT_NE(tool.programs, 0u) << tool.name;
    }
    EXPECT_NE(find_cli_tool(tools, "ground", kConsoleProgram), nullptr);
    EXPECT_NE(find_cli_tool(tools, "ground", kGuiProgram), nullptr);
    EXPECT_EQ(find_cli_tool(tools, "Ground", kConsoleProgram), nullptr);
}

// Runs one row of a tool table the way its program's entry does.
test::Captured run_tool_row(const CliTool& tool, const CommandLine& line) {
    return capture_console([&] {
        switch (tool.kind) {
        case CliToolKind::Utility: {
            // Stays at -1 if the dispatcher does not claim the name, which cannot be mistaken for
            // the expected code 2.
            int code = -1;
            // A span over just this row, so the dispatcher can find no other tool.
            run_point_cloud_utility_cli(std::span<const CliTool>(&tool, 1), tool.name, line.argc(), line.argv(), code);
            return code;
        }
        case CliToolKind::Options: return run_cli_options_tool(tool, line.argc(), line.argv());
        case CliToolKind::Arguments: return tool.run_arguments(line.argc(), line.argv());
        }
        return -1;
    });
}

// Every tool of both programs refuses an option it does not declare, names it
// and suggests the declared option it is closest to; the refusal comes before
// the tool's own checks, so nothing else is looked at.
TEST(ToolOptions, EveryToolRefusesAnOptionItDoesNotDeclare) {
    struct Case {
        const char* tool;
        const char* unknown;
        std::string message;
    };
    // One row for each tool of the desktop program. "aspect" has an option close to nothing
    // declared, so its message ends without a suggestion; "li2012" shows that a single dash is
    // matched to the double-dash name.
    const Case cases[] = {
        {"tiles", "--tile-sise", "Unknown option --tile-sise (did you mean --tile-size?)"},
        {"merge", "--ouput", "Unknown option --ouput (did you mean --output?)"},
        {"homogenize", "--cell_size", "Unknown option --cell_size (did you mean --cell-size?)"},
        {"colorize", "--band", "Unknown option --band (did you mean --bands?)"},
        {"ground", "--csf-timestep", "Unknown option --csf-timestep (did you mean --csf-time-step?)"},
        {"dtm", "--resolutoin", "Unknown option --resolutoin (did you mean --resolution?)"},
        {"normalize", "--idw-kk", "Unknown option --idw-kk (did you mean --idw-k?)"},
        {"terrain-pipeline", "--use-classes", "Unknown option --use-classes (did you mean --use-class?)"},
        {"catalog-pipeline", "--bufer", "Unknown option --bufer (did you mean --buffer?)"},
        {"hillshade", "--zfactor", "Unknown option --zfactor (did you mean --z-factor?)"},
        {"slope", "--smooth-passs", "Unknown option --smooth-passs (did you mean --smooth-passes?)"},
        {"aspect", "--bogus-option", "Unknown option --bogus-option"},
        {"contours", "--intervall", "Unknown option --intervall (did you mean --interval?)"},
        {"trees", "--th-sead", "Unknown option --th-sead (did you mean --th-seed?)"},
        {"li2012", "-hmin", "Unknown option -hmin (did you mean --hmin?)"},
        {"vegetation-classify", "--min-heigth", "Unknown option --min-heigth (did you mean --min-height?)"},
        {"chm", "--resolutio", "Unknown option --resolutio (did you mean --resolution?)"},
        {"canopy-gap", "--min_area", "Unknown option --min_area (did you mean --min-area?)"},
        {"las-info", "--spatial-grids", "Unknown option --spatial-grids (did you mean --spatial-grid?)"},
        {"las-rect-count", "--min-x", "Unknown option --min-x (did you mean --minx?)"},
        {"build-lax", "--worker", "Unknown option --worker (did you mean --workers?)"},
        {"plot-products", "--id-feld", "Unknown option --id-feld (did you mean --id-field?)"},
        {"area-metrics", "--grid-raster", "Unknown option --grid-raster (did you mean --grid-rasters?)"},
        {"workflow-parity", "--benchmark", "Unknown option --benchmark (did you mean --benchmark-only?)"},
        {"earth-imagery", "--zoom-level", "Unknown option --zoom-level (did you mean --zoom?)"},
    };
    const std::vector<CliTool> tools = gui_program_cli_tools();
    for (const CliTool& tool : tools) {
        const Case* found = nullptr;
        for (const Case& c : cases)
            if (std::string_view(c.tool) == tool.name)
                found = &c;
        // A newly added tool fails here until it gets a case, and the assertion also protects the
        // dereference of found below.
        ASSERT_NE(found, nullptr) << "no case for the tool " << tool.name;
        // The "7" gives the unknown option a value. No --input is given, so a tool that checked
        // its required options first would answer with another message.
        const test::Captured r = run_tool_row(tool, CommandLine{"--tool", tool.name, found->unknown, "7"});
        EXPECT_EQ(r.code, 2) << tool.name << ": " << r.err;
        // rfind from position 0 tests for a prefix, so whatever follows the message, such as a
        // usage text, is not compared.
        EXPECT_EQ(r.err.rfind("ERROR: " + found->message + "\n", 0), 0u) << tool.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << tool.name;
    }
    // Catches the opposite gap: a case left behind for a tool that the program no longer offers.
    EXPECT_EQ(tools.size(), std::size(cases));
}

} // namespace
} // namespace tarvik
