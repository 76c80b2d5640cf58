// Every tool of the one tool table, through both programs' entries: its help
// on standard output naming the program that runs it, and an output it cannot
// write ending with the exit code of the exit-code table. And a long folder
// run showing its progress on a terminal.

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <exception>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli_test_util.h"
#include "cli/console_output.h"
#include "cli/exit_codes.h"
#include "cli/tool_entry.h"
#include "cli/tool_table.h"
#include "console/console_dispatch.h"
#include "program_run.h"
#include "support/test_support.h"
#include "tool_inputs.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::Captured;
using test::capture_console;

// Pairs a program's name with its entry function, so that the table tests can put the same
// arguments through both programs inside the test process. run_in builds the argument array and
// captures the code and streams of one such call. The tests loop over cli_tools(), so a tool added
// to the table is covered at once, but the output test also wants it in output_cases or in
// kToolsWithoutOutputs. The progress test works differently: it starts the built program, first on
// a pseudo-terminal and then with its streams in files.
struct Program {
    const char* name;
    std::function<int(int, CliArgv)> run;
};

// The desktop entry reports through `handled` whether the arguments were a command line call. The
// tests here pass --tool or --help, so a false value means that the call was not recognised,
// whatever code came back.
int run_gui_entry(int argc, CliArgv argv) {
    bool handled = false;
    const int code = run_cli_if_requested(cli_tools(), argc, argv, handled);
    EXPECT_TRUE(handled);
    return code;
}

// Each program's entry as its main runs it: an exception that escapes a tool
// ends the run with 100 or 101.
int run_gui_guarded(int argc, CliArgv argv) {
    try {
        return run_gui_entry(argc, argv);
    } catch (const std::exception& e) {
        // This text is what the output test searches for to tell an escaped exception from a
        // failure the tool reported itself. The branch for other exceptions writes nothing and
        // shows only in the exit code.
        cli_write_stderr(std::string("FATAL: ") + e.what() + "\n");
        return kExitStandardException;
    } catch (...) {
        return kExitUnknownException;
    }
}

// The names are more than labels: run_in passes them as argv[0], and the help test builds the
// expected call text from them.
const Program kPrograms[] = {
    {"TarvikCLI",
     [](int argc, CliArgv argv) {
         // The console counterpart of run_gui_guarded: the guard goes around the dispatcher, so
         // both rows of the table are run with their outer exception handling.
         return run_console_guarded([](int c, CliArgv v) { return run_console_tool(c, v); }, argc, argv);
     }},
    {"Tarvik", run_gui_guarded},
};

// The array only borrows the characters of `args` and the program name, which both outlive the
// captured call.
Captured run_in(const Program& program, const std::vector<std::string>& args) {
    std::vector<const char*> argv = {program.name};
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    // The closing null is part of the array but not of the count. For --tool dtm --help the array
    // has five entries and argc is 4.
    argv.push_back(nullptr);
    return capture_console([&] { return program.run(static_cast<int>(argv.size()) - 1, argv.data()); });
}

TEST(ToolTable, BothProgramsOfferEveryTool) {
    for (const CliTool& tool : cli_tools()) {
        EXPECT_NE(find_cli_tool(cli_tools(), tool.name, kConsoleProgram), nullptr) << tool.name;
        EXPECT_NE(find_cli_tool(cli_tools(), tool.name, kGuiProgram), nullptr) << tool.name;
    }
    // The desktop program's list names them all.
    const std::string usage = gui_program_usage(cli_tools());
    // The space in front makes the match start at the beginning of a word, so a name that is only
    // the tail of a longer one does not count.
    for (const CliTool& tool : cli_tools())
        EXPECT_NE(usage.find(std::string(" ") + tool.name), std::string::npos) << tool.name;
}

TEST(ToolTable, EveryToolPrintsItsHelpOnStandardOutputNamingTheProgramThatRunsIt) {
    for (const Program& program : kPrograms) {
        const std::string call = std::string(program.name) + " --tool ";
        // The two call texts cannot be confused although one name begins with the other: "Tarvik
        // --tool " is not found in "TarvikCLI --tool ", because "CLI" stands before the space.
        const std::string other = std::string(program.name) == "Tarvik" ? "TarvikCLI --tool " : "Tarvik --tool ";
        for (const CliTool& tool : cli_tools()) {
            for (const char* help : {"--help", "-h"}) {
                const Captured r = run_in(program, {"--tool", tool.name, help});
                const std::string what = std::string(program.name) + " --tool " + tool.name + " " + help;
                EXPECT_EQ(r.code, kExitSuccess) << what << "\n" << r.err;
                EXPECT_EQ(r.err, "") << what;
                EXPECT_NE(r.out.find(call), std::string::npos) << what << "\n" << r.out;
                EXPECT_EQ(r.out.find(other), std::string::npos) << what << "\n" << r.out;
                // The name is set only after the run was captured, so the tool had to find its
                // program's name through its own entry. The scope serves just the expected text in
                // the next line.
                const CliProgramNameScope running(program.name);
                EXPECT_EQ(r.out, cli_usage_for_program(tool.usage)) << what;
            }
        }
    }
}

// A folder in the way of every output: each output is asked for under a
// regular file, so no tool can create it.
struct OutputFixture {
    // Must stay the first member: members are initialised in the order of declaration, and the
    // paths below are built from it.
    test::TempDir dir;
    fs::path plot = dir / "plot.las";
    fs::path dtm = dir / "dtm.tif";
    fs::path ortho = dir / "ortho.tif";
    fs::path plots = dir / "plots.shp";
    fs::path folder = dir / "in";       // a catalog of one source
    fs::path lax_folder = dir / "lax";  // a source whose sidecar is a folder
    fs::path blocker = dir / "blocker"; // a regular file

    OutputFixture() {
        test::write_plot(plot, false);
        // The values run from 200 to 209 in steps of 1.5. The gap threshold of 205 therefore has
        // cells on both sides: 204.5 is below it and 206 above.
        test::write_raster(dtm, 1, 200.0f);
        // With three bands the raster is stored as bytes. The values go from 20 to 20 + 6 * 20 =
        // 140, which fits.
        test::write_raster(ortho, 3, 20.0f);
        test::write_plot_shapefile(plots);
        fs::create_directories(folder);
        fs::copy_file(plot, folder / "plot.las");
        // create_directories makes plot.lax itself a folder, so the name the sidecar file needs is
        // already taken.
        fs::create_directories(lax_folder / "plot.lax");
        fs::copy_file(plot, lax_folder / "plot.las");
        test::write_text_file(blocker, "not a folder");
    }
    // A path below a regular file cannot be created by any user. Removed write permission would
    // not do, since it does not stop a run as root.
    std::string out(const std::string& name) const { return (blocker / name).string(); }
};

struct OutputCase {
    int code;
    // The arguments that follow --tool and the tool's name; the test puts those two in front.
    std::vector<std::string> args;
    std::string named; // what the message names
};

std::map<std::string, OutputCase> output_cases(const OutputFixture& f) {
    const std::string plot = f.plot.string();
    const std::string dtm = f.dtm.string();
    const std::string chm = f.dtm.string(); // heights 200 and more: a gap below 205
    // Each row gives real, readable inputs, so that the output is what stops the run. The keys
    // must equal the names in the tool table, or the lookup misses the row. build-lax takes no
    // output option here: it is stopped by the folder named plot.lax, and its message has to name
    // that instead of the blocker.
    return {
        {"ground", {kExitFailed, {"--input", plot, "--output", f.out("g.las")}, "blocker"}},
        {"dtm", {kExitFailed, {"--input", plot, "--output", f.out("d.tif")}, "blocker"}},
        {"normalize", {kExitFailed, {"--input", plot, "--output", f.out("n.las")}, "blocker"}},
        {"terrain-pipeline", {kExitFailed, {"--input", plot, "--output-dir", f.out("pipeline")}, "blocker"}},
        {"catalog-pipeline",
         {kExitFailed, {"--input-dir", f.folder.string(), "--output-dir", f.out("catalog")}, "blocker"}},
        {"hillshade", {kExitFailed, {"--input", dtm, "--output", f.out("h.tif")}, "blocker"}},
        {"slope", {kExitFailed, {"--input", dtm, "--output", f.out("s.tif")}, "blocker"}},
        {"aspect", {kExitFailed, {"--input", dtm, "--output", f.out("a.tif")}, "blocker"}},
        {"contours", {kExitFailed, {"--input", dtm, "--output", f.out("c.geojson")}, "blocker"}},
        {"trees", {kExitFailed, {"--input", plot, "--output", f.out("t.las")}, "blocker"}},
        {"li2012", {kExitFailed, {"--input", plot, "--output", f.out("t.las")}, "blocker"}},
        {"vegetation-classify", {kExitFailed, {"--input", plot, "--output", f.out("v.las")}, "blocker"}},
        {"tiles", {kExitToolFailed, {"--input", plot, "--output-dir", f.out("tiles")}, "blocker"}},
        {"merge", {kExitToolFailed, {"--input", plot, "--output", f.out("m.las")}, "blocker"}},
        {"homogenize", {kExitToolFailed, {"--input", plot, "--output", f.out("h.las")}, "blocker"}},
        {"colorize",
         {kExitToolFailed,
          {"--input", plot, "--imagery", f.ortho.string(), "--output", f.out("rgb.las"), "--point-crs", "EPSG:32632"},
          "blocker"}},
        {"chm", {kExitOutputNotWritten, {"--input", plot, "--output", f.out("c.tif")}, "blocker"}},
        {"canopy-gap",
         {kExitOutputNotWritten, {"--input", chm, "--output", f.out("gaps"), "--threshold", "205"}, "blocker"}},
        {"area-metrics",
         {kExitOutputNotWritten, {"--input-dir", f.folder.string(), "--output-dir", f.out("area")}, "blocker"}},
        {"plot-products",
         {kExitNoProduct,
          {"--input-dir", f.folder.string(), "--shape", f.plots.string(), "--output-dir", f.out("plots")},
          "blocker"}},
        {"build-lax", {kExitFailed, {"--input-dir", f.lax_folder.string()}, "plot.lax"}},
    };
}

// Tools that write no file: they only read and print.
const std::set<std::string> kToolsWithoutOutputs = {"las-info", "las-rect-count", "workflow-parity"};

TEST(ToolTable, AnOutputThatCannotBeWrittenEndsWithTheCodeOfTheExitCodeTable) {
    test::ScopedHome home;
    const OutputFixture f;
    const std::map<std::string, OutputCase> cases = output_cases(f);
    for (const CliTool& tool : cli_tools()) {
        const auto found = cases.find(tool.name);
        // A tool without a row must be listed as one that writes nothing. A new tool in neither
        // place fails here by name, so it cannot go untested unnoticed.
        if (found == cases.end()) {
            EXPECT_EQ(kToolsWithoutOutputs.count(tool.name), 1u) << tool.name << " has no output case";
            continue;
        }
        // One fixture serves all runs, because nothing can be created under the blocker that would
        // change the result of the next program.
        for (const Program& program : kPrograms) {
            std::vector<std::string> args = {"--tool", tool.name};
            args.insert(args.end(), found->second.args.begin(), found->second.args.end());
            const Captured r = run_in(program, args);
            const std::string what = std::string(program.name) + " --tool " + tool.name;
            EXPECT_EQ(r.code, found->second.code) << what << "\n" << r.err << r.out;
            // The two streams are joined, so the message may come on either one, as long as it
            // names what was in the way.
            EXPECT_NE((r.err + r.out).find(found->second.named), std::string::npos) << what << "\n" << r.err;
            // The exit code alone does not show how the run ended; this checks that no exception
            // reached the guard around the entry.
            EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << what << "\n" << r.err;
        }
    }
}

TEST(ToolTable, TheProgramsHelpListsTheExitCodeTable) {
    const std::string table = cli_exit_code_table_text();
    // The line break, the indentation and the space after the number make each match a whole code:
    // the row for 100 does not satisfy the search for 1.
    for (const char* code : {"\n  0 ", "\n  1 ", "\n  2 ", "\n  3 ", "\n  4 ", "\n  5 ", "\n  100 ", "\n  101 "})
        EXPECT_NE(table.find(code), std::string::npos) << code;
    for (const Program& program : kPrograms) {
        const Captured r = run_in(program, {"--help"});
        EXPECT_EQ(r.code, kExitSuccess) << program.name;
        EXPECT_EQ(r.err, "") << program.name;
        // The table must be the very end of the help and, because of the line break in front,
        // start on a line of its own.
        EXPECT_TRUE(r.out.ends_with("\n" + table)) << program.name << "\n" << r.out;
    }
}

// --- progress of a long folder run ----------------------------------------------

// Runs the built program on a new pseudo-terminal and returns all it wrote
// there (standard output and standard error both).
std::string run_on_terminal(const std::vector<std::string>& args, int& code) {
    // The argument array is complete before the fork, so the child has nothing left to do but
    // execv. The pointers refer into `texts`, which must not change after they are taken.
    std::vector<std::string> texts = {TARVIK_CLI_PATH};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    int master = -1;
    // In the child the new terminal becomes standard input, output and error. The parent gets the
    // other end in `master`.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit leaves without running the exit handlers copied
        // from the test program, and the parent sees 127.
        _exit(127);
    }
    std::string output;
    // Without a child `code` is not set, so the caller's starting value of -1 stands.
    if (pid < 0)
        return output;
    char buffer[4096];
    for (;;) {
        // Everything is read before waitpid is called. The other way round, a child that fills the
        // terminal's buffer would wait for a reader while the parent waits for its exit.
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break; // EIO once the child has closed its side
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(master);
    int status = 0;
    // Collects the ended child, which would otherwise remain as a zombie, and supplies its status.
    // Death by a signal becomes -1.
    waitpid(pid, &status, 0);
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

TEST(ConsoleProgram, AFolderRunShowsItsProgressOnATerminalAndAsLinesInALog) {
    test::ScopedHome home;
    test::TempDir dir;
    const fs::path folder = dir / "tiles";
    fs::create_directories(folder);
    test::write_plot(folder / "a.las", false);
    for (const char* name : {"b.las", "c.las"})
        fs::copy_file(folder / "a.las", folder / name);

    int code = -1;
    const std::string terminal = run_on_terminal({"--tool", "build-lax", "--input-dir", folder.string()}, code);
    EXPECT_EQ(code, 0) << terminal;
    // One line rewritten in place: each count starts the line again, and the
    // first one already estimates the time left.
    EXPECT_TRUE(std::regex_search(terminal, std::regex("\rbuild-lax: 1/3 files done, about [0-9]+ s left")))
        << terminal;
    // The last text is shorter than the ones with an estimate. The sequence after it clears the
    // rest of the line, where the end of the older text would otherwise stay visible.
    EXPECT_NE(terminal.find("\rbuild-lax: 3/3 files done\x1b[K"), std::string::npos) << terminal;
    EXPECT_NE(terminal.find("LAX_SUMMARY|files=3|ready=3"), std::string::npos) << terminal;

    // Standard error in a file: plain lines, one per count, nothing rewritten.
    for (const char* name : {"a.lax", "b.lax", "c.lax"})
        fs::remove(folder / name);
    // The sidecars of the first run were removed above, so this run starts from the same state
    // with three files to do.
    const test::ProgramRun logged =
        test::run_program({"--tool", "build-lax", "--input-dir", folder.string()}, dir.path());
    EXPECT_EQ(logged.code, 0) << logged.err;
    EXPECT_EQ(logged.err.find('\r'), std::string::npos) << logged.err;
    EXPECT_EQ(logged.err.find("\x1b"), std::string::npos) << logged.err;
    // Only the first two counts carry an estimate; the last one, checked below, ends after "done".
    // The line breaks on both sides demand that each count has a line to itself.
    for (const char* count : {"1/3", "2/3"})
        EXPECT_TRUE(std::regex_search(logged.err, std::regex(std::string("\nbuild-lax: ") + count +
                                                             " files done, about [0-9]+ s left\n")))
            << logged.err;
    EXPECT_NE(logged.err.find("\nbuild-lax: 3/3 files done\n"), std::string::npos) << logged.err;
}

} // namespace
} // namespace tarvik
