// The console catalog pipeline killed (SIGKILL) once its first tile is
// written, on a copy of the narrow strip across the four bcts tiles (four
// files, the three borders between them, real forest), and started again: it finishes,
// leaves no partial file or lock behind, and its final DTM and normalised
// tiles are byte for byte those of a run that was never interrupted.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"
#include "support/bcts_strip.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

std::string bytesOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> pipelineArgs(const fs::path& tiles, const fs::path& out)
{
    return {"--tool", "catalog-pipeline", "--input-dir", tiles.string(), "--output-dir", out.string(),
            "--products", "terrain", "--workers", "1"};
}

// Finished normalised tiles (no partial name) in `out`.
int finishedTiles(const fs::path& out)
{
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out / "normalized", ec))
        n += e.path().extension() == ".laz";
    return n;
}

TEST(CatalogPipelineKill, ARunKilledHalfWayAndStartedAgainGivesTheUninterruptedProducts)
{
    test::TempDir dir;
    const fs::path tiles = dir.path() / "tiles";
    // The killed run is compared with a run of the same points, not with
    // figures of the data: the narrow strip serves.
    if (test::copy_bcts_strip(tiles, test::shared_bcts_narrow_strip()).empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    // The whole run, never interrupted (it also writes the .lax sidecars the
    // killed run then finds).
    const fs::path whole = dir.path() / "whole";
    fs::create_directories(whole);
    const test::ProgramRun reference = test::run_program(pipelineArgs(tiles, whole / "out"), whole, 1200);
    ASSERT_EQ(reference.code, 0) << reference.err;

    // Started, and killed once its first tile is written.
    const fs::path killed = dir.path() / "killed";
    fs::create_directories(killed);
    const fs::path out = killed / "out";
    std::vector<std::string> texts = {TARVIK_CLI_PATH};
    for (const std::string& a : pipelineArgs(tiles, out))
        texts.push_back(a);
    std::vector<char*> argv;
    for (std::string& t : texts)
        argv.push_back(t.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    bool ended = false;
    const auto start = std::chrono::steady_clock::now();
    while (finishedTiles(out) < 1 && std::chrono::steady_clock::now() - start < std::chrono::minutes(20)) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    const int before = finishedTiles(out);
    std::printf("killed with %d of 4 normalised tiles written%s\n", before, ended ? " (the run had ended)" : "");
    EXPECT_FALSE(ended) << "the run ended before it could be killed";
    EXPECT_LT(before, 4);

    const test::ProgramRun again = test::run_program(pipelineArgs(tiles, out), killed, 1200);
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(bytesOf(out / "Tarvik_FINAL_MERGED_DTM.tif"), bytesOf(whole / "out" / "Tarvik_FINAL_MERGED_DTM.tif"));
    for (int i = 1; i <= 4; ++i) {
        const std::string name = "bcts_" + std::to_string(i) + "_normalized.laz";
        EXPECT_EQ(bytesOf(out / "normalized" / name), bytesOf(whole / "out" / "normalized" / name)) << name;
    }
    // No partial output and no lock of the killed run stay behind.
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.find(".part"), std::string::npos) << e.path();
        EXPECT_NE(name, ".tarvik_catalog.lock") << e.path();
    }
}

} // namespace
} // namespace tarvik
