// A tile whose CHM fails in the Catalog's parallel step: on the four bcts
// tiles the step logs the tile's "parallel CHM failed" line and leaves it to
// the tile loop, which computes it with the others.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_stage_phase.h"
#include "catalog/catalog_pipeline_fixture.h"
#include "catalog/parallel_stage_fixture.h"
#include "catalog/parallel_stages.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace tarvik {
namespace {

// Sets an environment variable for the scope's lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    ~ScopedEnv() { ::unsetenv(name_); }

private:
    const char* name_;
};

TEST(CatalogParallelChmFailure, TheStepLogsTheTileAndTheTileLoopComputesIt)
{
    // Four small synthetic tiles: the failure's handling does not depend on
    // the data, only on a tile whose CHM fails in the step.
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    CatalogPipelineRun run;
    run.options.apply_command_line_defaults();
    run.options.input_dir = dir / "in";
    run.options.output_dir = dir / "out";
    run.options.cache_dir = dir / "cache";
    run.options.stage_dir = dir / "stages";
    run.options.products = "terrain";
    run.options.chm = true;
    run.options.terrain_cache = true;
    run.options.build_index = false;
    run.options.keep_buffered_grids = true;
    run.options.keep_dtm_tiles = true;
    run.options.workers = 2;
    std::string error;
    ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;
    ASSERT_EQ(run.inputs.size(), 4u);

    // The CHM of tile index 2 (plan id 3) fails in the step only.
    const std::uint64_t failing = 2;
    CatalogStagePhaseSetup setup;
    setup.tilesAtATime = 2;
    setup.workerCount = 2;
    setup.nodes = test::terrain_chain();
    CatalogParallelStages::Config config;
    const auto tiles = std::make_shared<CatalogStagePhaseTiles>();
    ASSERT_TRUE(catalog_stage_phase_config(run, setup, config, tiles));
    CatalogParallelStages stages;
    {
        const ScopedEnv fail("TARVIK_CATALOG_FAIL_CHM_TILE", std::to_string(failing + 1).c_str());
        test::run_to_end(stages, std::move(config));
    }
    const std::uint64_t failingId = catalog_stage_phase_tile_id(setup, failing);
    const std::vector<std::string> lines = stages.takeLogLines();
    const std::string expected =
        "Tile " + std::to_string(failingId) + " | parallel CHM failed (injected CHM failure)";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("failed") != std::string::npos; }),
              1)
        << ::testing::PrintToString(lines);
    for (std::uint64_t i = 0; i < stages.tileCount(); ++i)
        EXPECT_EQ(stages.tileState(i), stages.tileId(i) == failingId ? 3 : 2) << "tile " << stages.tileId(i);
    // The step's ground and DTM of that tile count for nothing: the loop
    // computes the tile.
    EXPECT_EQ(catalog_stage_phase_results(stages, setup, *tiles, run), 3u);
    ASSERT_EQ(run.staged.size(), 4u);
    for (std::uint64_t i = 0; i < 4; ++i)
        EXPECT_EQ(run.staged[i], i == failing ? 0 : 1) << "tile index " << i;

    run_catalog_pipeline_tiles(run);
    const std::size_t failed = first_failed_catalog_tile(run);
    ASSERT_EQ(failed, run.results.size()) << run.results[failed].error;
    const CatalogPipelineTileResult& computed = run.results[failing];
    EXPECT_TRUE(computed.ok);
    EXPECT_EQ(computed.stages_from_parallel_step, 0u);
    EXPECT_GT(computed.core_points, 0u) << "the loop read the tile's points";
    std::error_code ec;
    EXPECT_TRUE(fs::is_regular_file(catalog_chm_tile_path(run.options, run.inputs[failing]), ec));
    EXPECT_TRUE(fs::is_regular_file(catalog_dtm_tile_path(run.options, run.inputs[failing]), ec));
}

} // namespace
} // namespace tarvik
