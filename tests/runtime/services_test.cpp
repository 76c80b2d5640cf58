#include <csignal>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/crash_report.h"
#include "runtime/ffmpeg_locator.h"
#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/process.h"
#include "runtime/startup_environment.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tarvik;
using tarvik::test::read_text_file;
using tarvik::test::ScopedHome;
using tarvik::test::TempDir;
using tarvik::test::write_script;
using tarvik::test::write_text_file;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");

[[noreturn]] void fault_now_for_scope() {
    std::raise(SIGSEGV);
    std::abort();
}

} // namespace

TEST(DiagnosticsLog, AppendsStampedEntriesUnderXdgDataHome) {
    ScopedHome home;
    EXPECT_EQ(app_data_directory(), home.app_data());
    write_log_line("INFO", "first\nsecond line");
    write_log_line("", "no level");
    const std::string text = read_text_file(home.app_data() / "Logs" / "Tarvik.log");
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_search(lines[0], kStamp));
    EXPECT_EQ(lines[0].substr(20), "[INFO] first");
    EXPECT_EQ(lines[1], "second line");
    EXPECT_EQ(lines[2].substr(20), "[] no level");

    // A Logs folder removed while running is recreated by the next entry.
    fs::remove_all(home.app_data() / "Logs");
    write_log_line("WARN", "again");
    EXPECT_EQ(lines_of(read_text_file(home.app_data() / "Logs" / "Tarvik.log")).size(), 1u);
}

TEST(DiagnosticsLog, FallsBackToHomeThenBesideTheProgram) {
    ScopedHome home;
    ::setenv("XDG_DATA_HOME", "relative/path", 1);
    EXPECT_EQ(app_data_directory(), home.home() / ".local" / "share" / "Tarvik");
    ::unsetenv("HOME");
    EXPECT_EQ(app_data_directory(), executable_directory() / "Tarvik_Data");
}

TEST(StartupEnvironment, LogsTheStartLine) {
    ScopedHome home;
    configure_startup_environment();
    const std::string text = read_text_file(home.app_data() / "Logs" / "Tarvik.log");
    EXPECT_NE(text.find("[INFO] Tarvik 0.1.8.11 starting from " + executable_directory().string()), std::string::npos)
        << text;
}

#if defined(__GLIBC__)
static void* volatile g_large_block = nullptr;

// From the programs' start on, a freed block does not raise the bound: a
// block of 2 MiB after one of 8 MiB was freed still comes from the system (the
// library's own rule would keep it in its pool), and each goes back when freed.
TEST(StartupEnvironment, LargeFreedBlocksGoBackToTheSystem) {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables != nullptr && std::strstr(tunables, "mmap_threshold") != nullptr)
        GTEST_SKIP() << "GLIBC_TUNABLES sets the bound";
    ScopedHome home;
    configure_startup_environment();
    for (const std::size_t bytes : {std::size_t{8} << 20, std::size_t{2} << 20, kLargeBlockBytes}) {
        const std::size_t before = mallinfo2().hblks;
        g_large_block = std::malloc(bytes);
        ASSERT_NE(g_large_block, nullptr);
        EXPECT_EQ(mallinfo2().hblks, before + 1) << bytes;
        std::free(g_large_block);
        EXPECT_EQ(mallinfo2().hblks, before) << bytes;
    }
}
#endif

TEST(ExternalProcess, ReportsFailuresWithTheCapturedOutput) {
    ScopedHome home;
    TempDir dir;
    const fs::path log = home.app_data() / "Logs" / "last_external_tool_output.txt";
    std::string error;

    write_script(dir / "exit3.sh", "exit 3");
    EXPECT_FALSE(run_external_process(dir / "exit3.sh", {}, 5000, &error));
    EXPECT_EQ(error, "External tool exited with code 3.\n\nDiagnostic log: " + log.string());

    write_script(dir / "slow.sh", "echo started\nsleep 30");
    EXPECT_FALSE(run_external_process(dir / "slow.sh", {}, 500, &error));
    EXPECT_EQ(error.rfind("External tool exited with code 124. The process timed out.", 0), 0u) << error;
    EXPECT_NE(error.find("started"), std::string::npos);

    EXPECT_FALSE(run_external_process(dir / "missing", {}, 500, &error));
    EXPECT_EQ(error, "Executable does not exist: " + (dir / "missing").string());
    EXPECT_FALSE(run_external_process(fs::path(), {}, 500, &error));
    EXPECT_EQ(error, "Executable does not exist: ");

    write_script(dir / "loud.sh", "head -c 1048576 /dev/zero | tr '\\0' 'x'\nexit 1");
    EXPECT_FALSE(run_external_process(dir / "loud.sh", {}, 10000, &error));
    const std::size_t xs = std::count(error.begin(), error.end(), 'x');
    EXPECT_GE(xs, 65536u);
    EXPECT_LE(xs, 65536u + 4096u + 16u); // a few from the message words
    EXPECT_EQ(fs::file_size(log), 1048576u);
}

TEST(ExternalProcess, PassesArgumentsVerbatimWithoutAShell) {
    ScopedHome home;
    TempDir dir;
    const fs::path out = dir / "args.txt";
    // Each argument on its own line; stdin must be empty (not this process's).
    write_script(dir / "args.sh", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out.string() +
                                      "'\ncat >> '" + out.string() + "'\npwd >> '" + out.string() + "'");
    const std::vector<std::string> args = {"a b", "$HOME", "x;rm -rf /", "`id`", "back\\slash\""};
    std::string error;
    ASSERT_TRUE(run_external_process(dir / "args.sh", args, 5000, &error)) << error;
    const std::vector<std::string> lines = lines_of(read_text_file(out));
    ASSERT_EQ(lines.size(), args.size() + 1);
    for (std::size_t i = 0; i < args.size(); ++i)
        EXPECT_EQ(lines[i], args[i]);
    // Started in the executable's own folder.
    EXPECT_EQ(fs::canonical(lines.back()), fs::canonical(dir.path()));
}

TEST(ExternalProcess, QuotesForDisplay) {
    EXPECT_EQ(quote_process_argument("a \"b\" c\\"), "\"a \\\"b\\\" c\\\"");
}

TEST(FfmpegSearch, EnvironmentChoiceWinsAndIsRemembered) {
    ScopedHome home;
    TempDir dir;
    write_script(dir / "ffmpeg-env", "[ \"$1\" = -version ] && exit 0\nexit 1");
    write_script(dir / "ffmpeg-saved", "exit 0");
    write_text_file(home.app_data() / "ffmpeg_path.txt", (dir / "ffmpeg-saved").string() + "\n");
    ::setenv("TARVIK_FFMPEG", (dir / "ffmpeg-env").c_str(), 1);
    EXPECT_EQ(find_ffmpeg_with_system_folders({}), dir / "ffmpeg-env");
    EXPECT_EQ(read_text_file(home.app_data() / "ffmpeg_path.txt"), (dir / "ffmpeg-env").string() + "\n");
    EXPECT_NE(read_text_file(home.app_data() / "Logs" / "Tarvik.log").find("[INFO] FFmpeg found at " +
                                                                           (dir / "ffmpeg-env").string()),
              std::string::npos);
}

TEST(FfmpegSearch, StaleSavedPathFallsThroughToTrustedPlaces) {
    ScopedHome home;
    TempDir dir;
    const std::string saved = (dir / "deleted-ffmpeg").string() + "\n";
    write_text_file(home.app_data() / "ffmpeg_path.txt", saved);
    const char* old_path = std::getenv("PATH");
    const std::string keep = old_path ? old_path : "";
    ::setenv("PATH", "/nonexistent", 1);

    // Nothing anywhere: one warning, empty result, the saved file untouched.
    EXPECT_TRUE(find_ffmpeg_with_system_folders({}).empty());
    EXPECT_EQ(read_text_file(home.app_data() / "ffmpeg_path.txt"), saved);
    const std::string log = read_text_file(home.app_data() / "Logs" / "Tarvik.log");
    EXPECT_NE(log.find("[WARN] FFmpeg was not found after checking current, persistent, previous-version, "
                       "package-manager, and PATH locations"),
              std::string::npos);

    // The tools folder of the application data is a trusted place.
    const fs::path tools = home.app_data() / "tools" / "ffmpeg" / "bin" / "ffmpeg";
    write_script(tools, "exit 0");
    EXPECT_EQ(find_ffmpeg_with_system_folders({}), tools);
    EXPECT_EQ(read_text_file(home.app_data() / "ffmpeg_path.txt"), tools.string() + "\n");

    // Binaries lying in download folders are never run.
    fs::remove(tools);
    write_script(home.home() / "Downloads" / "Tarvik-old" / "tools" / "ffmpeg" / "bin" / "ffmpeg", "exit 0");
    EXPECT_TRUE(find_ffmpeg_with_system_folders({}).empty());
    ::setenv("PATH", keep.c_str(), 1);
}

// The opener is started detached: the call returns while the program still
// runs, which keeps running in a session of its own; one that fails is logged.
TEST(ExternalProcess, OpensPathsDetachedAndNeverKillsTheOpener) {
    ScopedHome home;
    TempDir dir;
    const fs::path bin = dir / "bin";
    const fs::path marker = dir / "opened.txt";
    write_script(bin / "xdg-open", "printf '%s\\n%s\\n' \"$$\" \"$1\" > '" + (dir / "opening").string() + "'\nmv '" +
                                       (dir / "opening").string() + "' '" + marker.string() + "'\nexec sleep 60");
    const std::string keep = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + keep).c_str(), 1);
    const fs::path target = dir / "a folder; $(rm -rf x)";
    std::string error;
    const bool opened = open_path_in_shell(target, &error);
    ::setenv("PATH", keep.c_str(), 1);
    ASSERT_TRUE(opened) << error;
    // The marker is written by the opener itself, so its presence waits for
    // the start; the bound only keeps a broken start from hanging the test.
    for (int i = 0; i < 1000 && !fs::exists(marker); ++i)
        ::usleep(10000);
    const std::vector<std::string> lines = lines_of(read_text_file(marker));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], target.string());
    const pid_t pid = static_cast<pid_t>(std::stol(lines[0]));
    EXPECT_EQ(::kill(pid, 0), 0) << "the opener was ended";
    EXPECT_EQ(::getsid(pid), pid);
    ::kill(pid, SIGTERM);

    // An opener that fails leaves an error line in the diagnostics log.
    write_script(bin / "xdg-open", "exit 4");
    ::setenv("PATH", (bin.string() + ":" + keep).c_str(), 1);
    EXPECT_TRUE(open_path_in_shell(target, &error)) << error;
    ::setenv("PATH", keep.c_str(), 1);
    std::string log;
    for (int i = 0; i < 1000 && log.find("xdg-open failed with code 4") == std::string::npos; ++i) {
        ::usleep(10000);
        log = read_text_file(home.app_data() / "Logs" / "Tarvik.log");
    }
    EXPECT_NE(log.find("[ERROR] xdg-open failed with code 4"), std::string::npos) << log;
}

// A scope names its tool and stage and gives the earlier ones back, nested
// scopes unwinding in order; the project's Logs folder is kept.
TEST(CrashReportDeathTest, ToolScopesNameWhatRunsAndUnwind) {
    GTEST_FLAG_SET(death_test_style, "fast");
    ScopedHome home;
    TempDir project;
    const fs::path project_logs = project / "Logs";
    set_crash_context(project_logs, "GUI", "idle");
    {
        CrashToolScope flow("TarvikFlow", "node Ground filtering");
        EXPECT_EQ(crash_tool(), "TarvikFlow");
        {
            CrashToolScope tool("Ground Filtering", "");
            EXPECT_EQ(crash_tool(), "Ground Filtering");
            EXPECT_EQ(crash_stage(), "unknown");
        }
        EXPECT_EQ(crash_tool(), "TarvikFlow");
        EXPECT_EQ(crash_stage(), "node Ground filtering");
        EXPECT_EXIT(
            {
                install_crash_handler();
                fault_now_for_scope();
            },
            ::testing::KilledBySignal(SIGSEGV), "");
    }
    EXPECT_EQ(crash_tool(), "GUI");
    EXPECT_EQ(crash_stage(), "idle");
    const std::vector<std::string> lines = lines_of(read_text_file(project_logs / "last_crash.txt"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(20), "Unhandled signal 11 (SIGSEGV) | tool=TarvikFlow | stage=node Ground filtering");
    set_crash_context({}, "startup", "startup");
}

// Crash reports: the child process installs the handler, sets a context and faults.
namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wterminate"
void throw_through_noexcept() noexcept { throw std::runtime_error("grid too large"); }
#pragma GCC diagnostic pop

[[noreturn]] void fault_now() {
    std::raise(SIGSEGV);
    std::abort();
}

} // namespace

TEST(CrashReportDeathTest, FaultLeavesReportsWithToolAndStage) {
    // "fast" forks without re-running the test, so the child sees this sandbox.
    GTEST_FLAG_SET(death_test_style, "fast");
    ScopedHome home;
    TempDir project;
    const fs::path project_logs = project / "P" / "Logs";
    EXPECT_EXIT(
        {
            install_crash_handler();
            set_crash_context(project_logs, "ground", "classify");
            fault_now();
        },
        ::testing::KilledBySignal(SIGSEGV), "Tarvik encountered an unexpected error");
    const std::string global = read_text_file(home.app_data() / "Logs" / "last_crash.txt");
    const std::string local = read_text_file(project_logs / "last_crash.txt");
    for (const std::string& text : {global, local}) {
        const std::vector<std::string> lines = lines_of(text);
        ASSERT_EQ(lines.size(), 1u) << text;
        EXPECT_TRUE(std::regex_search(lines[0], kStamp)) << lines[0];
        EXPECT_EQ(lines[0].substr(20), "Unhandled signal 11 (SIGSEGV) | tool=ground | stage=classify");
    }
    EXPECT_NE(read_text_file(home.app_data() / "Logs" / "Tarvik.log")
                  .find("[FATAL] Unhandled signal 11 (SIGSEGV) | tool=ground | stage=classify"),
              std::string::npos);

    // A fault before any context: startup/startup, global file only, appended.
    EXPECT_EXIT(
        {
            install_crash_handler();
            set_crash_stage("");
            fault_now();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const std::vector<std::string> lines = lines_of(read_text_file(home.app_data() / "Logs" / "last_crash.txt"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(20), "Unhandled signal 11 (SIGSEGV) | tool=startup | stage=unknown");
    EXPECT_EQ(lines_of(read_text_file(project_logs / "last_crash.txt")).size(), 1u);
}

TEST(CrashReportDeathTest, UncaughtExceptionIsReported) {
    // "fast" forks without re-running the test, so the child sees this sandbox.
    GTEST_FLAG_SET(death_test_style, "fast");
    ScopedHome home;
    EXPECT_EXIT(
        {
            install_crash_handler();
            set_crash_context({}, "dtm", "interpolate");
            throw_through_noexcept();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    const std::string text = read_text_file(home.app_data() / "Logs" / "last_crash.txt");
    EXPECT_NE(text.find("Unhandled C++ exception: grid too large | tool=dtm | stage=interpolate"), std::string::npos)
        << text;
}
