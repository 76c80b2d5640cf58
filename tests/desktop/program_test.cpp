// The built desktop program as a user starts it: command-line tools without a
// display, and the settings taken over from the earlier product at start-up.

#include <gtest/gtest.h>

#include <QOpenGLContext>
#include <QSettings>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pointcloud/export_test_util.h"
#include "pointcloud/lax_index.h"
#include "support/bcts_strip.h"
#include "support/test_support.h"

extern char** environ;

namespace tarvik {
namespace {

namespace fs = std::filesystem;

struct ProgramRun {
    int code = -1; // -1: did not start, was killed or died by a signal
    std::string out;
    std::string err;
};

// The current environment with some variables replaced and some removed
// (an empty value removes).
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes)
{
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (!changes.count(name))
            result.push_back(text);
    }
    for (const auto& [name, value] : changes)
        if (!value.empty())
            result.push_back(name + "=" + value);
    return result;
}

// Runs a program with stdin from /dev/null and its output in files of
// `folder`. With `stopWhen`, the program is killed once it returns true
// (polled every 50 ms) or after `timeoutSeconds`.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args, const fs::path& folder,
                      const std::map<std::string, std::string>& env, int timeoutSeconds = 600,
                      const std::function<bool()>& stopWhen = nullptr)
{
    std::vector<std::string> texts = {program};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> envTexts = environmentWith(env);
    std::vector<char*> envp;
    for (std::string& text : envTexts)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    const std::string outPath = (folder / "stdout.txt").string();
    const std::string errPath = (folder / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ProgramRun run;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    pid_t done = 0;
    for (int waitedMs = 0; (done = waitpid(pid, &status, WNOHANG)) == 0; waitedMs += 50) {
        if (waitedMs >= timeoutSeconds * 1000 || (stopWhen && stopWhen())) {
            kill(pid, SIGKILL);
            done = waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (done == pid && WIFEXITED(status))
        run.code = WEXITSTATUS(status);
    run.out = test::read_text_file(outPath);
    run.err = test::read_text_file(errPath);
    return run;
}

// No display of any kind: a window would fail to start.
const std::map<std::string, std::string> kNoDisplay = {
    {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};

TEST(DesktopProgram, ToolsRunWithoutADisplayAndExitWithTheirCode)
{
    test::TempDir dir;
    const ProgramRun help = runProgram(TARVIK_GUI_PATH, {"--tool", "tiles", "--help"}, dir.path(), kNoDisplay, 120);
    EXPECT_EQ(help.code, 0) << help.err;
    EXPECT_NE(help.out.find("Tarvik tiles: split LAS/LAZ into tiles"), std::string::npos) << help.out;
    // Qt was never started: no platform plug-in was looked for.
    EXPECT_EQ(help.err.find("qt.qpa"), std::string::npos) << help.err;

    // The console program's tools run here too, their help naming this program.
    const ProgramRun chm = runProgram(TARVIK_GUI_PATH, {"--tool", "chm", "--help"}, dir.path(), kNoDisplay, 120);
    EXPECT_EQ(chm.code, 0) << chm.err;
    EXPECT_NE(chm.out.find("Tarvik CHM v0.1.8.11\n"), std::string::npos) << chm.out;

    // The program's own command line: its usage on standard output, its
    // version, and a name no tool has.
    const ProgramRun usage = runProgram(TARVIK_GUI_PATH, {"--help"}, dir.path(), kNoDisplay, 120);
    EXPECT_EQ(usage.code, 0) << usage.err;
    EXPECT_EQ(usage.out.rfind("Tarvik v0.1.8.11\nUsage: Tarvik [project.tarvk | point-cloud file]", 0), 0u)
        << usage.out;
    for (const char* tool : {"earth-imagery", "las-info", "canopy-gap", "chm", "area-metrics", "workflow-parity"})
        EXPECT_NE(usage.out.find(tool), std::string::npos) << tool << "\n" << usage.out;
    EXPECT_NE(usage.out.find("\nExit codes:\n"), std::string::npos) << usage.out;
    EXPECT_EQ(usage.out.find("vegetation classification CLI"), std::string::npos) << usage.out;
    const ProgramRun version = runProgram(TARVIK_GUI_PATH, {"--version"}, dir.path(), kNoDisplay, 120);
    EXPECT_EQ(version.code, 0) << version.err;
    EXPECT_EQ(version.out, "Tarvik 0.1.8.11\n");
    // The MCP server mode, its tools and a host configuration.
    EXPECT_NE(usage.out.find("Tarvik --mcp [--show]"), std::string::npos) << usage.out;
    EXPECT_NE(usage.out.find("needs no display"), std::string::npos) << usage.out;
    EXPECT_NE(usage.out.find("run_workflow"), std::string::npos) << usage.out;
    EXPECT_NE(usage.out.find("\"mcpServers\""), std::string::npos) << usage.out;
    const ProgramRun unknown = runProgram(TARVIK_GUI_PATH, {"--tool", "nosuch"}, dir.path(), kNoDisplay, 120);
    EXPECT_EQ(unknown.code, 2);
    EXPECT_EQ(unknown.err, "ERROR: unknown tool 'nosuch'. Run Tarvik --help to list the available tools.\n");
    const ProgramRun bare = runProgram(TARVIK_GUI_PATH, {"--tool"}, dir.path(), kNoDisplay, 120);
    EXPECT_EQ(bare.code, 2);
    EXPECT_EQ(bare.err.rfind("ERROR: Missing value after --tool\n\nTarvik v0.1.8.11\n", 0), 0u) << bare.err;

    const ProgramRun missing = runProgram(TARVIK_GUI_PATH, {"--tool", "ground", "--input", (dir / "none.laz").string(),
                                                            "--output", (dir / "out.laz").string()},
                                          dir.path(), kNoDisplay, 120);
    EXPECT_NE(missing.code, 0);
    EXPECT_NE(missing.code, -1) << "the program did not start or was killed";
    EXPECT_FALSE(fs::exists(dir / "out.laz"));
}

TEST(DesktopProgram, WindowStartWithoutADisplayEndsWithAMessageNotACrash)
{
    test::TempDir dir;
    const std::string home = (dir / "home").string();
    const ProgramRun run = runProgram(TARVIK_GUI_PATH, {}, dir.path(),
                                      {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""},
                                       {"HOME", home}, {"XDG_DATA_HOME", home + "/data"},
                                       {"XDG_CONFIG_HOME", home + "/config"}},
                                      120);
    EXPECT_EQ(run.code, 1) << run.err; // -1 would be an abort or a signal
    EXPECT_NE(run.err.find("ERROR: Tarvik needs a display"), std::string::npos) << run.err;
    // No crash report was left behind for a missing display.
    std::size_t reports = 0;
    if (fs::exists(home))
        for (const auto& entry : fs::recursive_directory_iterator(home))
            reports += entry.path().filename().string().find("crash") != std::string::npos;
    EXPECT_EQ(reports, 0u);
}

// A sandboxed user on the offscreen platform.
std::map<std::string, std::string> offscreenUser(const fs::path& home)
{
    return {{"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"QT_QPA_PLATFORM", "offscreen"}};
}

TEST(DesktopProgram, StartOptionsEndWithTheirCodeAndNeverWaitInTheHomeWindow)
{
    test::TempDir dir;
    const auto env = offscreenUser(dir.path());
    const ProgramRun smoke = runProgram(TARVIK_GUI_PATH, {"--qt-smoke-test"}, dir.path(), env, 120);
    EXPECT_EQ(smoke.code, 0) << smoke.err;
    const std::string log = test::read_text_file(dir / "data" / "Tarvik" / "Logs" / "Tarvik.log");
    EXPECT_NE(log.find("[INFO] Qt platform and window geometry smoke tests passed"), std::string::npos) << log;

    // The smoke tests of the main window's contracts pass in the built program.
    const std::pair<const char*, const char*> passing[] = {
        {"--parameter-parity-smoke-test", "[INFO] Standalone/TarvikFlow/Catalog parameter parity smoke test passed"},
        {"--ui-contract-smoke-test", "[INFO] Plugin/profile/toolbar UI contract smoke test passed"},
        {"--dialog-cancel-smoke-test", "[INFO] Colorize and Create Tiles cancel-path smoke test passed"},
    };
    for (const auto& [option, line] : passing) {
        const ProgramRun run = runProgram(TARVIK_GUI_PATH, {option}, dir.path(), env, 120);
        EXPECT_EQ(run.code, 0) << option << "\n" << run.err;
        EXPECT_NE(test::read_text_file(dir / "data" / "Tarvik" / "Logs" / "Tarvik.log").find(line), std::string::npos)
            << option;
    }

    // A full-HD offscreen screen holds the restored main window.
    const fs::path screens = dir / "screens.json";
    test::write_text_file(screens, "{\"synthesizedscreens\": false, \"screens\": [{\"name\": \"OffscreenScreen\", "
                                   "\"x\": 0, \"y\": 0, \"width\": 1920, \"height\": 1080, \"logicalDpi\": 96, "
                                   "\"logicalBaseDpi\": 96, \"dpr\": 1}]}\n");
    auto fullHd = env;
    fullHd["QT_QPA_PLATFORM"] = "offscreen:configfile=" + screens.string();
    const ProgramRun restored = runProgram(TARVIK_GUI_PATH, {"--window-state-smoke-test"}, dir.path(), fullHd, 120);
    EXPECT_EQ(restored.code, 0) << restored.err;
    EXPECT_NE(test::read_text_file(dir / "data" / "Tarvik" / "Logs" / "Tarvik.log")
                  .find("[INFO] Maximize/restore window-state smoke test passed"),
              std::string::npos);

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const Case cases[] = {
        {{"--bogus"}, 2, "ERROR: Unknown option '--bogus'. Run Tarvik --help for the usage.\n"},
        {{"--freeze-check", "only-one"}, 2,
         "ERROR: Option --freeze-check needs 2 values after it. Run Tarvik --help for the usage.\n"},
        // A cloud that does not open ends the check at once with its failure code.
        {{"--forest-fps-check", "a", "b", (dir / "out").string()}, 5, ""},
    };
    auto noDisplay = env;
    noDisplay["QT_QPA_PLATFORM"] = "";
    noDisplay["DISPLAY"] = "";
    noDisplay["WAYLAND_DISPLAY"] = "";
    struct EnvCase {
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const EnvCase envCases[] = {
        // A special option that needs a window, started without any display.
        {noDisplay, {"--catalog-overlay-smoke-test"}, 1, "ERROR: Tarvik needs a display"},
    };
    for (const EnvCase& c : envCases) {
        const ProgramRun run = runProgram(TARVIK_GUI_PATH, c.args, dir.path(), c.env, 60);
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
    std::size_t reports = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        reports += entry.path().filename().string().find("crash") != std::string::npos;
    EXPECT_EQ(reports, 0u);

    for (const Case& c : cases) {
        // A Home window would keep the program running until the time-out.
        const ProgramRun run = runProgram(TARVIK_GUI_PATH, c.args, dir.path(), env, 60);
        EXPECT_EQ(run.code, c.code) << c.args.front() << "\n" << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
}

TEST(DesktopProgram, MetricsPagesCheckWritesItsVerdictAndBothPagePictures)
{
    test::TempDir dir;
    const auto env = offscreenUser(dir.path());
    const fs::path out = dir / "pages" / "deeper";
    const ProgramRun run = runProgram(TARVIK_GUI_PATH, {"--metrics-pages-check", out.string()}, dir.path(), env, 120);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(test::read_text_file(out / "metrics_pages_results.txt"),
              "PASS Cloud and Grid Metrics share the same metric options\n"
              "PASS both metrics parameter pages captured\n");
    for (const char* name : {"tarvikflow_cloud_metrics_page.png", "tarvikflow_grid_metrics_page.png"})
        EXPECT_EQ(test::read_text_file(out / name).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;

    // A folder that cannot be made: no verdict file, and the check fails.
    test::write_text_file(dir / "plain", "a file, not a folder\n");
    const fs::path blocked = dir / "plain" / "out";
    const ProgramRun refused =
        runProgram(TARVIK_GUI_PATH, {"--metrics-pages-check", blocked.string()}, dir.path(), env, 120);
    EXPECT_EQ(refused.code, 4) << refused.err;
    EXPECT_FALSE(fs::exists(blocked / "metrics_pages_results.txt"));
}

// The modelling visual check as an operator runs it: the variable names a
// folder that does not exist yet, the program opens the modelling window off
// screen, runs every block and ends with exit 0; the verdict is in the files.
TEST(DesktopProgram, ModellingVisualCheckPassesEveryLineAndEndsTheProgram)
{
    test::TempDir dir;
    auto env = offscreenUser(dir.path());
    const fs::path out = dir / "modelling" / "deeper";
    env["TARVIK_MODELING_VISUAL_TEST"] = out.string();
    env["TARVIK_QA_RASTER"] = "";
    env["TARVIK_QA_GRID_CSV"] = "";
    env["TARVIK_QA_WORKSPACE"] = "";
    // Some minutes on a loaded machine: four report compositions with their
    // figures, a printed PDF and sixteen page pictures.
    const ProgramRun run = runProgram(TARVIK_GUI_PATH, {}, dir.path(), env, 1500);
    ASSERT_EQ(run.code, 0) << run.err;

    // The program runs on the same platform as this test: without OpenGL
    // (offscreen) the standalone 3D view cannot be drawn, and only the lines
    // that read its pictures may fail, which fails the run as a whole.
    QOpenGLContext probe;
    const bool openGl = probe.create();
    const std::set<std::string> needOpenGl = {
        "FAIL 3D raster preserves three distinct cell colors instead of the center-pixel fill",
        "FAIL Raster north/south and east/west orientation preserved",
        "FAIL No-data cell remains transparent to scene background",
        "FAIL 3D texture refreshes when raster colors change",
    };
    bool allPassed = true;
    // Each file: its lines in the order the check writes them, every one a
    // PASS, and the overall state last.
    const std::pair<const char*, std::size_t> files[] = {
        {"uncertainty_checks.txt", 35},     {"graphics_workflow_checks.txt", 24},
        {"raster_display_checks.txt", 8},   {"workspace_controls_checks.txt", 36},
        {"palette_density_checks.txt", 10}, {"catalog_grid_merge_checks.txt", 5},
        {"modeling_report_checks.txt", 8},
    };
    for (const auto& [name, count] : files) {
        std::istringstream lines(test::read_text_file(out / name));
        std::vector<std::string> all;
        for (std::string line; std::getline(lines, line);)
            all.push_back(line);
        ASSERT_FALSE(all.empty()) << name;
        const std::string closing = all.back();
        all.pop_back();
        EXPECT_EQ(all.size(), count) << name;
        for (const std::string& line : all) {
            const bool passed = line.substr(0, 5) == "PASS ";
            allPassed = allPassed && passed;
            if (!passed && !openGl && needOpenGl.count(line))
                continue;
            EXPECT_TRUE(passed) << name << ": " << line;
        }
        // The overall state is the run's so far: once a line failed, every
        // later file closes with FAIL.
        EXPECT_EQ(closing, allPassed ? "Overall state: PASS" : "Overall state: FAIL") << name;
    }
    const std::string result = test::read_text_file(out / "result.txt");
    EXPECT_EQ(result.substr(0, 5), allPassed ? "PASS\n" : "FAIL\n") << result;
    EXPECT_EQ(std::count(result.begin(), result.end(), '\n'), 5) << result;
    if (openGl)
        EXPECT_TRUE(allPassed);
    EXPECT_FALSE(fs::exists(out / "stand_overlay_checks.txt"));
    // Sixteen page pictures, eight pages at two widths, and the ten figures.
    for (int page = 1; page <= 8; ++page)
        for (const char* width : {"1320", "1000"}) {
            const fs::path picture = out / ("page_" + std::to_string(page) + "_" + width + ".png");
            EXPECT_EQ(test::read_text_file(picture).substr(0, 4), "\x89PNG") << picture;
        }
    for (int figure = 1; figure <= 10; ++figure) {
        const fs::path picture = out / ((figure < 10 ? "figure_0" : "figure_") + std::to_string(figure) + ".png");
        EXPECT_TRUE(fs::is_regular_file(picture)) << picture;
    }
    EXPECT_GT(fs::file_size(out / "combined_modeling_report.html"), 10000u);
}

// The reopen check on a strip across the four bcts tiles (four files, the
// project opening writes beside them). Its own limits are times; what is
// asserted here are the lines that hold whatever the load.
TEST(DesktopProgram, ProjectReopenCheckReopensTheTileCollectionAndWritesItsVerdict)
{
    test::TempDir dir;
    const fs::path tiles = dir / "tiles";
    const std::vector<fs::path> files = test::write_bcts_strip(tiles, 885100.0, 885160.0);
    if (files.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    std::uint64_t points = 0;
    for (const fs::path& file : files)
        points += test::las_point_count(file);
    const std::string total = std::to_string(points);
    const auto env = offscreenUser(dir.path());
    const fs::path out = dir / "out" / "reopen";
    const ProgramRun run =
        runProgram(TARVIK_GUI_PATH, {"--project-reopen-check", tiles.string(), out.string()}, dir.path(), env, 300);
    const std::string result = test::read_text_file(out / "project_reopen_check.txt");
    for (const std::string& line :
         {std::string("PASS the data folder holds a tile collection (4 files)\n"),
          std::string("PASS a project is created for the check \n"), std::string("PASS all 4 files are back as layers\n"),
          "PASS the collection reports the header point count (" + total + " of " + total + ")\n",
          "INFO 4 files, " + total + " points, streamed=1\n"})
        EXPECT_NE(result.find(line), std::string::npos) << line << result;
    EXPECT_NE(result.find("PASS points are displayed "), std::string::npos) << result;
    const bool passed = result.size() >= 12 && result.compare(result.size() - 12, 12, "RESULT PASS\n") == 0;
    EXPECT_TRUE(passed || result.find("\nRESULT FAIL\n") != std::string::npos) << result;
    EXPECT_EQ(run.code, passed ? 0 : 5) << run.err;
    fs::path project;
    for (const auto& entry : fs::directory_iterator(out))
        if (entry.is_directory() && entry.path().filename().string().rfind("Reopen_Project_", 0) == 0)
            project = entry.path();
    ASSERT_FALSE(project.empty());

    // Reopening that project again reports its time and the restore's own
    // phases; it passes no verdict.
    const fs::path timing = dir / "timing";
    const ProgramRun reopened =
        runProgram(TARVIK_GUI_PATH, {"--open-project-timing", project.string(), timing.string()}, dir.path(), env, 300);
    EXPECT_EQ(reopened.code, 0) << reopened.err;
    const std::string report = test::read_text_file(timing / "open_project_timing.txt");
    const std::string opened = "opened " + project.filename().string() + ".tarvk in ";
    EXPECT_EQ(report.rfind(opened, 0), 0u) << report;
    EXPECT_NE(report.find("| Project restore timing | point clouds | "), std::string::npos) << report;
    // No tree was detected: whatever is resident carries no tree id.
    for (const char* part : {"\npoints with a tree id: 0 of ", "; ground points with a tree id: 0 of ",
                             "; tree colours shown no\nRESULT PASS\n"})
        EXPECT_NE(report.find(part), std::string::npos) << part << report;
    EXPECT_EQ(test::read_text_file(timing / "reopened_3d.png").substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    // A folder without a project opens nothing: no timing passes for one.
    const fs::path empty = dir / "no_project";
    fs::create_directories(empty);
    const ProgramRun none =
        runProgram(TARVIK_GUI_PATH, {"--open-project-timing", empty.string(), (dir / "timing0").string()}, dir.path(),
                   env, 300);
    EXPECT_EQ(none.code, 5) << none.err;
    const std::string nothing = test::read_text_file(dir / "timing0" / "open_project_timing.txt");
    EXPECT_EQ(nothing, "no project file (*.tarvk) in " + empty.string() + "\nRESULT FAIL\n");

    // One file is no tile collection: that line fails, the check goes on and
    // fails with its code.
    const fs::path single = dir / "single";
    fs::create_directories(single);
    fs::copy_file(tiles / "bcts_1.las", single / "bcts_1.las");
    const fs::path out1 = dir / "out1";
    const ProgramRun one =
        runProgram(TARVIK_GUI_PATH, {"--project-reopen-check", single.string(), out1.string()}, dir.path(), env, 300);
    EXPECT_EQ(one.code, 5) << one.err;
    const std::string failed = test::read_text_file(out1 / "project_reopen_check.txt");
    EXPECT_EQ(failed.rfind("FAIL the data folder holds a tile collection (1 files)\n", 0), 0u) << failed;
    EXPECT_NE(failed.find("PASS all 1 files are back as layers\n"), std::string::npos) << failed;
    EXPECT_EQ(failed.substr(failed.size() - 12), "RESULT FAIL\n");
}

// The .lax check on eight copies of one small file. Its building line is a
// race of times; what is asserted here is what holds whatever the load.
TEST(DesktopProgram, LaxBenefitCheckIndexesTheFilesAndReadsTheSamePointsEitherWay)
{
    const fs::path source = test::shared_data_file("MixedConifer.laz");
    if (source.empty())
        GTEST_SKIP() << "sample data file 'MixedConifer.laz' not found (../shared/data is absent)";
    test::TempDir dir;
    const fs::path folder = dir / "sources";
    fs::create_directories(folder);
    for (int i = 1; i <= 7; ++i) {
        fs::copy_file(source, folder / ("plot_" + std::to_string(i) + ".laz"));
        fs::permissions(folder / ("plot_" + std::to_string(i) + ".laz"), fs::perms::owner_read | fs::perms::owner_write);
    }
    const auto env = offscreenUser(dir.path());

    // Seven files are too few: one failed line and the end of the check.
    const ProgramRun few =
        runProgram(TARVIK_GUI_PATH, {"--lax-benefit-check", folder.string(), (dir / "few").string()}, dir.path(), env,
                   300);
    EXPECT_EQ(few.code, 5) << few.err;
    EXPECT_EQ(test::read_text_file(dir / "few" / "lax_benefit_check.txt"), "FAIL 7 source files\nRESULT FAIL\n");
    EXPECT_FALSE(fs::exists(folder / "plot_1.lax"));

    fs::copy_file(source, folder / "plot_8.laz");
    fs::permissions(folder / "plot_8.laz", fs::perms::owner_read | fs::perms::owner_write);
    const fs::path out = dir / "out";
    const ProgramRun run =
        runProgram(TARVIK_GUI_PATH, {"--lax-benefit-check", folder.string(), out.string()}, dir.path(), env, 600);
    const std::string result = test::read_text_file(out / "lax_benefit_check.txt");
    EXPECT_EQ(result.rfind("PASS 8 source files\n", 0), 0u) << result;
    EXPECT_NE(result.find(" .lax indexes takes "), std::string::npos) << result;
    EXPECT_NE(result.find("\nINFO the other 0 indexes built in "), std::string::npos) << result;
    EXPECT_NE(result.find("\nPASS the tiles get the same "), std::string::npos) << result;
    EXPECT_NE(result.find("\nINFO the indexes cost "), std::string::npos) << result;
    const bool passed = result.find("\nRESULT PASS\n") != std::string::npos;
    EXPECT_TRUE(passed || result.find("\nRESULT FAIL\n") != std::string::npos) << result;
    EXPECT_EQ(run.code, passed ? 0 : 5) << run.err;
    // Every source keeps a valid index.
    for (int i = 1; i <= 8; ++i) {
        const fs::path cloud = folder / ("plot_" + std::to_string(i) + ".laz");
        std::string reason;
        EXPECT_TRUE(check_lax_sidecar(cloud, &reason)) << cloud << ": " << reason;
    }
}

// The Catalog parallel check on a strip across the four bcts tiles, the
// second run two tiles at a time. Its workflow holds a Clip and a Cloud metrics
// node, both carried out by a Catalog run: the two runs reach the end and
// write the same products.
TEST(DesktopProgram, CatalogParallelCheckRunsBothRunsAndFindsTheSameProducts)
{
    test::TempDir dir;
    const fs::path tiles = dir / "tiles";
    // A 40 m strip across the four bcts tiles (four files, every border)
    // whose width is the plot's.
    if (test::write_bcts_strip(tiles, 885080.0, 885120.0).empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    const fs::path plots = dir / "plots.geojson";
    test::write_text_file(plots, "{\"type\":\"FeatureCollection\",\"features\":[{\"type\":\"Feature\",\"properties\":"
                                 "{\"plot\":\"P1\"},\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[[[885080,"
                                 "629250],[885120,629250],[885120,629290],[885080,629290],[885080,629250]]]}}]}\n");
    const auto env = offscreenUser(dir.path());
    const fs::path out = dir / "out";
    const ProgramRun run = runProgram(TARVIK_GUI_PATH,
                                      {"--catalog-parallel-check", tiles.string(), plots.string(), "plot", out.string(),
                                       "2"},
                                      dir.path(), env, 1800);
    const std::string result = test::read_text_file(out / "catalog_parallel_check.txt");
    EXPECT_EQ(result.rfind("PASS 4 tiles to process\n", 0), 0u) << result;
    EXPECT_NE(result.find("\nPASS both runs write the same "), std::string::npos) << result;
    EXPECT_EQ(result.find("cannot carry out"), std::string::npos) << result;
    // Whether two tiles at a time beat one depends on how busy the machine
    // is; every other line must pass, and the verdict and exit code follow
    // the lines.
    std::istringstream lines(result);
    bool speedFailed = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("FAIL ", 0) != 0)
            continue;
        EXPECT_NE(line.find(" tiles at a time is faster "), std::string::npos) << line << "\n" << result;
        speedFailed = true;
    }
    EXPECT_NE(result.find(speedFailed ? "\nRESULT FAIL\n" : "\nRESULT PASS\n"), std::string::npos) << result;
    EXPECT_EQ(run.code, speedFailed ? 5 : 0) << run.err;
}

// The ticking check on a strip across the four bcts tiles (four files; the
// streamed display writes beside them): a file ticked again after all were
// unticked streams its points back, and only its points.
TEST(DesktopProgram, StreamTickCheckShowsOnlyTheFileTickedAgain)
{
    test::TempDir dir;
    const fs::path tiles = dir / "tiles";
    if (test::write_bcts_strip(tiles, 885100.0, 885160.0).empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    const auto env = offscreenUser(dir.path());
    const fs::path out = dir / "out";
    const ProgramRun run =
        runProgram(TARVIK_GUI_PATH, {"--stream-tick-check", tiles.string(), out.string()}, dir.path(), env, 600);
    const std::string result = test::read_text_file(out / "stream_tick_check.txt");
    for (const char* line : {"PASS 4 tiles open as a streamed collection\n", "\nPASS all files shown: ",
                             "\nPASS every file unticked: nothing on screen\n",
                             "\nPASS ticking one file again shows its points: ",
                             "\nPASS only the ticked file is drawn (0 point(s) of other files)\n",
                             "\nPASS at the whole-collection view the ticked file's points are drawn inside its outline",
                             "\nPASS zoomed to the ticked file, its points are drawn on the 2D map"})
        EXPECT_NE(result.find(line), std::string::npos) << line << "\n" << result;
    EXPECT_EQ(run.code, 0) << run.err;
    for (const char* picture : {"stream_tick_full_view.png", "stream_tick_one_file.png"})
        EXPECT_EQ(test::read_text_file(out / picture).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << picture;

    // One tile is no collection: one failed line.
    const fs::path single = dir / "single";
    fs::create_directories(single);
    fs::copy_file(tiles / "bcts_1.las", single / "bcts_1.las");
    const ProgramRun one = runProgram(TARVIK_GUI_PATH, {"--stream-tick-check", single.string(), (dir / "one").string()},
                                      dir.path(), env, 300);
    EXPECT_EQ(one.code, 5) << one.err;
    EXPECT_EQ(test::read_text_file(dir / "one" / "stream_tick_check.txt"), "FAIL the tiles open\nRESULT FAIL\n");
}

TEST(DesktopProgram, GroundToolWritesWhatTheConsoleProgramWrites)
{
    TARVIK_REQUIRE_SHARED_FILE(input, "Topography.laz");
    test::TempDir dir;
    fs::create_directories(dir / "gui");
    fs::create_directories(dir / "cli");
    const ProgramRun gui = runProgram(TARVIK_GUI_PATH,
                                      {"--tool", "ground", "--input", input.string(), "--output",
                                       (dir / "gui" / "ground.laz").string()},
                                      dir / "gui", kNoDisplay);
    const ProgramRun cli = runProgram(TARVIK_CLI_PATH,
                                      {"--tool", "ground", "--input", input.string(), "--output",
                                       (dir / "cli" / "ground.laz").string()},
                                      dir / "cli", kNoDisplay);
    ASSERT_EQ(gui.code, 0) << gui.err;
    ASSERT_EQ(cli.code, 0) << cli.err;
    EXPECT_EQ(gui.out, cli.out);
    const std::string guiBytes = test::read_text_file(dir / "gui" / "ground.laz");
    ASSERT_GT(guiBytes.size(), 1000u);
    EXPECT_TRUE(guiBytes == test::read_text_file(dir / "cli" / "ground.laz"))
        << "the two programs wrote different files";
}

TEST(DesktopProgram, StartUpTakesOverTheEarlierProductsSettingsOnce)
{
    test::TempDir dir;
    const fs::path config = dir / "config";
    const fs::path store = config / "Morthane";
    fs::create_directories(store);
    test::write_text_file(store / "Brennic.conf", "[gui]\ntheme=Light\n\n[x]\ny=1\n");
    const std::map<std::string, std::string> env = {
        {"HOME", dir.path().string()},
        {"XDG_CONFIG_HOME", config.string()},
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_CACHE_HOME", (dir / "cache").string()},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"TARVIK_THEME", "Studio Dark"},
    };
    const fs::path current = store / "Tarvik.conf";
    const auto read = [&](const char* key) {
        return QSettings(QString::fromStdString(current.string()), QSettings::IniFormat).value(QLatin1String(key));
    };
    // The unresolvable project waits in its message box: the run is ended
    // once the settings are there and the look has had time to be applied.
    std::chrono::steady_clock::time_point seen{};
    const auto settled = [&] {
        if (seen == std::chrono::steady_clock::time_point{}) {
            if (read("x/y").toInt() == 1)
                seen = std::chrono::steady_clock::now();
            return false;
        }
        return std::chrono::steady_clock::now() - seen > std::chrono::milliseconds(1500);
    };
    runProgram(TARVIK_GUI_PATH, {(dir / "missing.tarvk").string()}, dir.path(), env, 60, settled);
    EXPECT_EQ(read("gui/theme").toString(), QStringLiteral("Light")); // the override is not saved
    EXPECT_EQ(read("x/y").toInt(), 1);

    // The new store has settings now: a changed old store is not copied again.
    test::write_text_file(store / "Brennic.conf", "[gui]\ntheme=Dark Gray\n\n[x]\ny=5\n");
    const auto started = std::chrono::steady_clock::now();
    runProgram(TARVIK_GUI_PATH, {(dir / "missing.tarvk").string()}, dir.path(), env, 60,
               [&] { return std::chrono::steady_clock::now() - started > std::chrono::seconds(3); });
    EXPECT_EQ(read("gui/theme").toString(), QStringLiteral("Light"));
    EXPECT_EQ(read("x/y").toInt(), 1);
    EXPECT_EQ(test::read_text_file(store / "Brennic.conf"), "[gui]\ntheme=Dark Gray\n\n[x]\ny=5\n");
}

// A run with no project folder set: the products go under the fallback
// folder in the user's Documents, nothing beside the program. A workflow
// without a ground node leaves no product there, and the check fails.
TEST(DesktopProgram, WorkflowWithoutAProjectWritesUnderTheFallbackFolder)
{
    // The shipped template cut down to its input and ground nodes.
    std::istringstream shipped(test::read_text_file(TARVIK_DEFAULT_WORKFLOW));
    std::string ground, inputOnly;
    for (std::string line; std::getline(shipped, line);) {
        const bool head = line.rfind("TARVIKFLOW,", 0) == 0 || line.rfind("NODE,1,", 0) == 0;
        if (head || line.rfind("NODE,2,", 0) == 0 || line.rfind("LINK,1,2,", 0) == 0)
            ground += line + "\n";
        if (head)
            inputOnly += line + "\n";
    }
    struct Case {
        const char* what;
        const std::string& workflow;
        int code;
        const char* productLine;
    };
    const Case cases[] = {
        {"input and ground", ground, 0, "PASS products are written under "},
        {"input only", inputOnly, 5, "FAIL products are written under "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        std::vector<las::LasPoint> points;
        for (int y = 0; y < 60; ++y)
            for (int x = 0; x < 60; ++x)
                points.push_back(test::las_point_at((500000 + x) * 100, (4100000 + y) * 100, 10000 + (x * y) % 40));
        test::write_las_file(dir / "cloud.las", test::make_las_header(1, -1, 0.01), points);
        test::write_text_file(dir / "flow.tfw", c.workflow);
        const fs::path result = dir / "no_project.txt";
        const ProgramRun run = runProgram(TARVIK_GUI_PATH,
                                          {"--tarvikflow-no-project-check", (dir / "cloud.las").string(),
                                           (dir / "flow.tfw").string(), result.string()},
                                          dir.path(), offscreenUser(dir.path()), 300);
        EXPECT_EQ(run.code, c.code) << run.err;
        const std::string text = test::read_text_file(result);
        const fs::path fallback = dir / "Documents" / "Tarvik";
        EXPECT_EQ(text.rfind("PASS no project folder is set after New project\nPASS the workflow loads\n" +
                                 std::string(c.productLine) + fallback.string() + " (ground_filtered.laz)\n"
                                 "PASS nothing was written into the installation folder\n"
                                 "TARVIKFLOW NO PROJECT CHECK RESULT: ",
                             0),
                  0u)
            << text;
        EXPECT_EQ(fs::exists(fallback / "TarvikFlow" / "Products" / "GroundFiltering" / "ground_filtered.laz"),
                  c.code == 0);
    }
}

} // namespace
} // namespace tarvik

namespace tarvik {
namespace {

// The forester check walks in the real 3D view, so it needs OpenGL: the
// program runs under a virtual X server with Mesa's software renderer.
TEST(DesktopProgram, ForesterCheckWalksOverASlopedTileAndWritesItsVerdict)
{
    TARVIK_REQUIRE_SHARED_FILE(tile, "bcts/bcts_1.laz");
    std::string xvfbRun;
    for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (fs::exists(fs::path(folder) / "xvfb-run"))
            xvfbRun = (fs::path(folder) / "xvfb-run").string();
    if (xvfbRun.empty())
        GTEST_SKIP() << "xvfb-run not found: the forester check needs an X display with OpenGL";
    test::TempDir dir;
    const fs::path cloud = dir / "bcts_1.laz";
    fs::copy_file(tile, cloud);
    const fs::path out = dir / "out" / "forester";
    auto env = offscreenUser(dir.path());
    env["QT_QPA_PLATFORM"] = "xcb";
    env["LIBGL_ALWAYS_SOFTWARE"] = "1";
    const ProgramRun run = runProgram(xvfbRun,
                                      {"-a", "-s", "-screen 0 1920x1080x24 +extension GLX", TARVIK_GUI_PATH,
                                       "--forester-check", cloud.string(), out.string()},
                                      dir.path(), env, 600);
    const std::string result = test::read_text_file(out / "forester_check.txt");
    ASSERT_FALSE(result.empty()) << run.err;
    // Every line of a complete run, in order; the button, the switch into
    // walk mode, the sloped ground and Esc hold whatever the load.
    std::size_t at = 0;
    for (const char* start :
         {"PASS the 2D map has the forester button\n",
          "PASS the forester button is right above the compass, Street View style\n",
          "PASS the drop switches to the 3D view in walk mode\n", " dragged east onto spot A: walking ",
          " dragged east onto spot A: the feet are ", " while walking, the 2D map shows the forester and the view cone (",
          " dragged north onto spot B: walking ", " dragged north onto spot B: the feet are ",
          "PASS each spot stands on its own ground (", " dragged south-west on a map rotated by 40 deg: walking ",
          " dragged south-west on a map rotated by 40 deg: the feet are ",
          " a click on the button turns the map cursor into the forester\n", " clicked onto spot D: walking ",
          " clicked onto spot D: the feet are ", " Page Up x3, Page Down and Home move the eyes ",
          " Alt+click on the ground ahead (15 m, or where the terrain hides it, ",
          " a drop outside the point-cloud extent leaves the walker where it was\n", "PASS Esc ends the walk\n",
          " after the walk the forester is no longer on the map ("}) {
        const std::size_t found = result.find(start, at);
        ASSERT_NE(found, std::string::npos) << start << "\n" << result;
        at = found + 1;
    }
    const bool passed = result.find("\nFAIL ") == std::string::npos && result.rfind("FAIL ", 0) != 0;
    EXPECT_TRUE(result.ends_with(passed ? "\nRESULT PASS\n" : "\nRESULT FAIL\n")) << result;
    EXPECT_EQ(run.code, passed ? 0 : 5) << run.err;
    for (const char* name : {"forester_0_map_button.png", "forester_1_walk_east.png", "forester_2_marker_on_map.png",
                             "forester_3_walk_north.png", "forester_4_click_to_place.png", "forester_4b_raised.png",
                             "forester_5_after_alt_click.png"})
        EXPECT_EQ(test::read_text_file(out / name).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
}

// The eight Quick Clip combinations in the real window with OpenGL: the 3D
// rings come back from the screen onto the ground where they were drawn.
TEST(DesktopProgram, QuickClipMatrixCheckPassesEveryCombinationWithOpenGL)
{
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    std::string xvfbRun;
    for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (fs::exists(fs::path(folder) / "xvfb-run"))
            xvfbRun = (fs::path(folder) / "xvfb-run").string();
    if (xvfbRun.empty())
        GTEST_SKIP() << "xvfb-run not found: the 3D Quick Clip combinations need an X display with OpenGL";
    test::TempDir dir;
    const fs::path cloud = dir / "MixedConifer.laz";
    fs::copy_file(source, cloud);
    const fs::path out = dir / "out";
    auto env = offscreenUser(dir.path());
    env["QT_QPA_PLATFORM"] = "xcb";
    env["LIBGL_ALWAYS_SOFTWARE"] = "1";
    const ProgramRun run = runProgram(xvfbRun,
                                      {"-a", "-s", "-screen 0 1920x1080x24 +extension GLX", TARVIK_GUI_PATH,
                                       "--quickclip-matrix-check", cloud.string(), out.string()},
                                      dir.path(), env, 600);
    const std::string result = test::read_text_file(out / "clip_matrix_check.txt");
    ASSERT_FALSE(result.empty()) << run.err;
    EXPECT_EQ(result.rfind("CLIP MATRIX CHECK | source=MixedConifer.laz | resident=37657 | combinations=8 | failures=0\n", 0),
              0u)
        << result;
    for (const char* line :
         {"\n  2D box IN | selected=5853 (expected 5853) | layer=5853 | appended=none | visible alone=5853/5853 | "
          "drawn=5853 | alignment=0.00 px | PASS\n",
          "\n  2D box OUT | selected=31804 (expected 31804) | ", "\n  3D box IN | selected=5853 (expected 5853) | ",
          "\n  3D polygon OUT | ", "\nCLIP MATRIX CHECK RESULT: PASS\n"})
        EXPECT_NE(result.find(line), std::string::npos) << line << "\n" << result;
    EXPECT_EQ(run.code, 0) << run.err;
}

// The default workflow twice over a real stand: trees, their colours and
// layers after both runs, and the report message after the second.
TEST(DesktopProgram, WorkflowDisplayCheckShowsTheTreesAfterBothRuns)
{
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    test::TempDir dir;
    const fs::path cloud = dir / "MixedConifer.laz";
    fs::copy_file(source, cloud);
    const fs::path out = dir / "out";
    const ProgramRun run = runProgram(TARVIK_GUI_PATH,
                                      {"--tarvikflow-display-check", cloud.string(), TARVIK_DEFAULT_WORKFLOW, out.string()},
                                      dir.path(), offscreenUser(dir.path()), 900);
    const std::string result = test::read_text_file(out / "tarvikflow_display_check.txt");
    ASSERT_FALSE(result.empty()) << run.err;
    std::size_t at = 0;
    for (const char* start :
         {"INFO without the report: colour mode 4, ", "PASS without the report: the trees are detected",
          "PASS without the report: the point cloud is coloured by tree id at the end",
          "PASS without the report: Tree Tops and Crown Boundaries are in the layers at the end",
          "INFO with the report: colour mode 4, ", "PASS with the report: the trees are detected",
          "PASS with the report: a message says the report is ready", "RESULT PASS\n"}) {
        const std::size_t found = result.find(start, at);
        ASSERT_NE(found, std::string::npos) << start << "\n" << result;
        at = found;
    }
    EXPECT_EQ(run.code, 0) << run.err;
    for (const char* name : {"tarvikflow_window_without_report.png", "tarvikflow_window_with_report.png"})
        EXPECT_EQ(test::read_text_file(out / name).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
}

// The flight through a strip across the four bcts tiles with OpenGL (four
// files, every border; the path runs along the strip through the middle
// tile): every step writes its line, in order, and passes; the path lies over
// the tiles, so at each of its three places the corridor covers more of the
// view than the overview.
TEST(DesktopProgram, FlightCorridorCheckFliesThroughTheTilesAndWritesEveryLine)
{
    std::string xvfbRun;
    for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (fs::exists(fs::path(folder) / "xvfb-run"))
            xvfbRun = (fs::path(folder) / "xvfb-run").string();
    if (xvfbRun.empty())
        GTEST_SKIP() << "xvfb-run not found: the flight needs an X display with OpenGL";
    test::TempDir dir;
    const fs::path tiles = dir / "tiles";
    // Opening the tiles builds index files beside them: a strip of our own.
    if (test::write_bcts_strip(tiles, 885100.0, 885160.0).empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    const fs::path out = dir / "out";
    auto env = offscreenUser(dir.path());
    env["QT_QPA_PLATFORM"] = "xcb";
    env["LIBGL_ALWAYS_SOFTWARE"] = "1";
    const ProgramRun run = runProgram(xvfbRun,
                                      {"-a", "-s", "-screen 0 1920x1080x24 +extension GLX", TARVIK_GUI_PATH,
                                       "--flight-corridor-check", tiles.string(), out.string()},
                                      dir.path(), env, 900);
    const std::string result = test::read_text_file(out / "flight_corridor_check.txt");
    ASSERT_FALSE(result.empty()) << run.err;
    std::size_t at = 0;
    for (const char* start :
         {"PASS the flight path is set\n", "PASS the points along the path are read before the flight (",
          "PASS during the flight the display is held (no reload replaces the corridor)\n",
          "PASS flying at 25% of the path, the lower part of the view is covered by points: ",
          "PASS flying at 50% of the path, ", "PASS flying at 75% of the path, ",
          "PASS after the flight the display follows the camera again\n"}) {
        const std::size_t found = result.find(start, at);
        ASSERT_NE(found, std::string::npos) << start << "\n" << result;
        at = found;
    }
    EXPECT_EQ(result.find("FAIL "), std::string::npos) << result;
    EXPECT_TRUE(result.ends_with("\nRESULT PASS\n")) << result;
    EXPECT_EQ(run.code, 0) << run.err;
    for (const char* name : {"flight_overview_25.png", "flight_overview_50.png", "flight_overview_75.png",
                             "flight_corridor_25.png", "flight_corridor_50.png", "flight_corridor_75.png"})
        EXPECT_EQ(test::read_text_file(out / name).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;

    // One tile is no collection.
    const fs::path single = dir / "single";
    fs::create_directories(single);
    fs::copy_file(tiles / "bcts_1.las", single / "bcts_1.las");
    const ProgramRun one = runProgram(TARVIK_GUI_PATH, {"--flight-corridor-check", single.string(), (dir / "one").string()},
                                      dir.path(), offscreenUser(dir.path()), 300);
    EXPECT_EQ(one.code, 5) << one.err;
    EXPECT_EQ(test::read_text_file(dir / "one" / "flight_corridor_check.txt"), "FAIL the tiles open\nRESULT FAIL\n");
}

// Three zooms of the 3D view onto the centre of a strip across the four bcts
// tiles (four files, every border; opening them writes beside them): every
// line in order, the density lines held (the centre never thins out), and the
// exit code agreeing with the verdict. The pauses of software OpenGL on a
// loaded machine are measured, not asserted.
TEST(DesktopProgram, Stream3DZoomCheckKeepsTheCentreDensityAtEveryZoom)
{
    std::string xvfbRun;
    for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (fs::exists(fs::path(folder) / "xvfb-run"))
            xvfbRun = (fs::path(folder) / "xvfb-run").string();
    if (xvfbRun.empty())
        GTEST_SKIP() << "xvfb-run not found: the 3D zoom needs an X display with OpenGL";
    test::TempDir dir;
    const fs::path tiles = dir / "tiles";
    if (test::write_bcts_strip(tiles, 885100.0, 885160.0).empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    const fs::path out = dir / "out";
    auto env = offscreenUser(dir.path());
    env["QT_QPA_PLATFORM"] = "xcb";
    env["LIBGL_ALWAYS_SOFTWARE"] = "1";
    const ProgramRun run = runProgram(xvfbRun,
                                      {"-a", "-s", "-screen 0 1920x1080x24 +extension GLX", TARVIK_GUI_PATH,
                                       "--stream-3d-zoom-check", tiles.string(), out.string()},
                                      dir.path(), env, 900);
    const std::string result = test::read_text_file(out / "stream_3d_zoom_check.txt");
    ASSERT_FALSE(result.empty()) << run.err;
    std::size_t at = 0;
    for (const char* start :
         {"PASS the 3D view shows the collection in ", "PASS the overview of the collection is ready ",
          "INFO zoom 2000 m: read area ", "PASS zoomed to 2000 m: ", " zoomed to 2000 m: the window keeps responding",
          "INFO zoom 600 m: ", "PASS zoomed to 600 m: ", "INFO zoom 200 m: ", "PASS zoomed to 200 m: ",
          "PASS at the closest zoom the centre shows the survey's detail ("}) {
        const std::size_t found = result.find(start, at);
        ASSERT_NE(found, std::string::npos) << start << "\n" << result;
        at = found;
    }
    // On a software renderer a long pause is the processor's speed: measured
    // with the renderer's name, never a failure.
    if (result.find("INFO the 3D view draws with the software renderer ") != std::string::npos)
        EXPECT_EQ(result.find("FAIL zoomed to"), std::string::npos) << result;
    const bool passed = result.find("\nFAIL ") == std::string::npos && result.rfind("FAIL ", 0) != 0;
    EXPECT_TRUE(result.ends_with(passed ? "\nRESULT PASS\n" : "\nRESULT FAIL\n")) << result;
    EXPECT_EQ(run.code, passed ? 0 : 5) << run.err;
    for (const char* name : {"zoom3d_overview.png", "zoom3d_2000m.png", "zoom3d_600m.png", "zoom3d_200m.png"})
        EXPECT_EQ(test::read_text_file(out / name).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
}

// A cloud that does not open fails its one line and every step still runs:
// the file names each step's pause and ends with the two verdict kinds.
TEST(DesktopProgram, FreezeCheckMeasuresEveryStepEvenWhenTheCloudDoesNotOpen)
{
    test::TempDir dir;
    const fs::path out = dir / "out";
    const ProgramRun run = runProgram(TARVIK_GUI_PATH, {"--freeze-check", (dir / "missing.laz").string(), out.string()},
                                      dir.path(), offscreenUser(dir.path()), 600);
    const std::string result = test::read_text_file(out / "freeze_check.txt");
    ASSERT_EQ(result.rfind("FAIL the point cloud opens\n", 0), 0u) << result << run.err;
    std::size_t at = 0;
    for (const char* start :
         {"INFO open the point cloud, shown: longest pause ", "INFO switch to the 3D view: longest pause ",
          "INFO orbit the 3D view (left drag, 60 moves): longest pause ",
          "INFO pan the 3D view (right drag, 40 moves): ", "INFO zoom the 3D view (10 wheel notches): ",
          "INFO switch to the 2D map: ", "INFO pan the 2D map (left drag, 40 moves): ",
          "INFO zoom the 2D map (10 wheel notches): ", "INFO back to the 3D view: ", "INFO toolbar: TarvikFlow: ",
          "INFO toolbar: TarvikFlow (again): ", " orbit the 3D view (left drag, 60 moves) stays smooth: longest pause ",
          " pan the 3D view (right drag, 40 moves) stays smooth: ", " zoom the 3D view (10 wheel notches) stays smooth: ",
          " no step of ordinary use freezes the window for more than 600 ms (longest: "}) {
        const std::size_t found = result.find(start, at);
        ASSERT_NE(found, std::string::npos) << start << "\n" << result;
        at = found;
    }
    // The skipped buttons are never pressed.
    for (const char* skipped : {"toolbar: New", "toolbar: Save", "toolbar: 3DEP LiDAR", "toolbar: TarvikAI"})
        EXPECT_EQ(result.find(skipped), std::string::npos) << skipped;
    EXPECT_TRUE(result.ends_with("\nRESULT FAIL\n")) << result;
    EXPECT_EQ(run.code, 5) << run.err;
}

// Eye-dome lighting over a strip across the four bcts tiles saved as a
// streamed project (by the Quick Clip source check, which also checks the
// full-resolution clip of the collection's middle against the points its
// sources hold there): the stretch stays put while the camera moves and EDL
// changes the picture.
TEST(DesktopProgram, EdlRenderTestSeesEyeDomeLightingChangeThePicture)
{
    std::string xvfbRun;
    for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (fs::exists(fs::path(folder) / "xvfb-run"))
            xvfbRun = (fs::path(folder) / "xvfb-run").string();
    if (xvfbRun.empty())
        GTEST_SKIP() << "xvfb-run not found: eye-dome lighting needs an X display with OpenGL";
    test::TempDir dir;
    const fs::path tiles = dir / "tiles";
    if (test::write_bcts_strip(tiles, 885100.0, 885160.0).empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    const auto offscreen = offscreenUser(dir.path());
    const ProgramRun clip = runProgram(TARVIK_GUI_PATH, {"--quickclip-source-check", tiles.string(), (dir / "clip").string()},
                                       dir.path(), offscreen, 600);
    EXPECT_EQ(clip.code, 0) << clip.err;
    const fs::path log = dir / "data" / "Tarvik" / "Logs" / "Tarvik.log";
    {
        // Every point of the middle quarter written, none more: the clip's
        // count is the sources' own, exactly.
        const std::string text = test::read_text_file(log);
        const std::string head = "[INFO] QUICKCLIP CHECK | counted=yes readable=yes fuller_than_sample=yes | written=";
        const std::size_t at = text.find(head);
        ASSERT_NE(at, std::string::npos) << text;
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        unsigned long long written = 0, expected = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + head.size(), "%llu expected=%llu", &written, &expected), 2) << line;
        EXPECT_EQ(written, expected) << line;
        EXPECT_GT(expected, 100000u) << line;
    }
    // The check's output folder is its project folder, whose cache keeps
    // the streamed project; the tiles' folder stays as it was.
    const fs::path streamed = dir / "clip" / "Cache" / "QuickClipCheck.tkp";
    ASSERT_TRUE(fs::exists(streamed));
    EXPECT_FALSE(fs::exists(tiles / "QuickClipCheck.tkp"));

    auto env = offscreen;
    env["QT_QPA_PLATFORM"] = "xcb";
    env["LIBGL_ALWAYS_SOFTWARE"] = "1";
    fs::create_directories(dir / "edl");
    const ProgramRun run = runProgram(xvfbRun,
                                      {"-a", "-s", "-screen 0 1920x1080x24 +extension GLX", TARVIK_GUI_PATH,
                                       "--edl-render-test", streamed.string(),
                                       (dir / "edl" / "shot").string()},
                                      dir.path(), env, 600);
    const std::string text = test::read_text_file(log);
    EXPECT_NE(text.find("[INFO] EDL TEST | elevation stretch before=["), std::string::npos) << text;
    const std::size_t summary = text.find("[INFO] EDL TEST | resident_points=");
    ASSERT_NE(summary, std::string::npos) << text << run.err;
    EXPECT_NE(text.find("| EDL changes the image=yes", summary), std::string::npos) << text.substr(summary);
    EXPECT_EQ(run.code, 0) << run.err;
    for (const char* name : {"shot_edl_off.png", "shot_edl_on.png"})
        EXPECT_EQ(test::read_text_file(dir / "edl" / name).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
}

} // namespace
} // namespace tarvik
