// The ground tool on a cloud too sparse for AMT v2: a run that finds no
// ground ends with an error and writes no classified copy.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/tool_entry.h"
#include "cli_test_util.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

// The COPC sample: 1,065 points over about 15 km2, one per 14,600 m2, so no
// 10 m cell of AMT v2 holds the three points a seed needs.
TEST(GroundToolSparse, AmtOnACloudTooSparseToSeedFailsAndWritesNothing) {
    TARVIK_REQUIRE_SHARED_FILE(source, "1.2-with-color.copc.laz");
    test::TempDir dir;
    const std::filesystem::path input = dir / "sparse.copc.laz";
    std::filesystem::copy_file(source, input);
    const std::filesystem::path output = dir / "sparse_ground.laz";
    const test::CommandLine line{"--tool", "ground", "--input", input.string(), "--output", output.string(),
                                 "--method", "amt"};
    bool handled = false;
    const test::Captured run =
        test::capture_console([&] { return run_cli_if_requested(line.argc(), line.argv(), handled); });
    EXPECT_EQ(run.code, 1) << run.err;
    // Ground is searched among the 901 last and single returns.
    EXPECT_NE(run.err.find("\nERROR: AMT v2 found no ground point among the 901 points it searched"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("Ground points:"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(output));
}

} // namespace
} // namespace tarvik
