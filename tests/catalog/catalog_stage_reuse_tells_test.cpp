// A stage the tile loop reads back from its stage files is told once, whole,
// with a message saying it was reused; a computed stage never says so. The
// workflow editor marks the stage's node reused from that message.

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog_pipeline.h"
#include "catalog_pipeline_fixture.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace tarvik {
namespace {

using S = CatalogPipelineStage;

// What the tiles of one run told as reused, per tile: "<stage>:<percent>:<message>".
struct Told {
    std::map<std::uint64_t, std::vector<std::string>> reused;
    std::map<std::uint64_t, std::vector<S>> computedReports; // stages with any other report
};

Told run_and_listen(const CatalogTerrainPipelineOptions& options)
{
    CatalogPipelineRun run;
    run.options = options;
    run.hardware_threads = 2;
    std::mutex lock;
    Told told;
    run.stage_progress = [&](std::uint64_t tile, S stage, int percent, const std::string& message) {
        std::lock_guard<std::mutex> guard(lock);
        if (message.find("Reused") != std::string::npos)
            told.reused[tile].push_back(std::to_string(static_cast<int>(stage)) + ":" + std::to_string(percent) +
                                        ":" + message);
        else
            told.computedReports[tile].push_back(stage);
    };
    std::string error;
    EXPECT_TRUE(prepare_catalog_pipeline(run, error)) << error;
    run_catalog_pipeline_tiles(run);
    EXPECT_EQ(first_failed_catalog_tile(run), run.results.size());
    return told;
}

bool reports(const Told& t, std::uint64_t tile, S stage)
{
    const auto it = t.computedReports.find(tile);
    return it != t.computedReports.end() && std::find(it->second.begin(), it->second.end(), stage) != it->second.end();
}

TEST(CatalogStageReuseTells, StagesReadBackFromTheirFilesSayReusedOnceAtTheirWhole)
{
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    CatalogTerrainPipelineOptions o;
    o.apply_command_line_defaults();
    o.input_dir = dir / "in";
    o.output_dir = dir / "out";
    o.buffer = 10.0;
    o.threads = 2;
    o.workers = 2;
    o.products = "terrain";
    o.chm = true;

    const Told first = run_and_listen(o);
    EXPECT_TRUE(first.reused.empty()) << "nothing to reuse on the first run";
    ASSERT_EQ(first.computedReports.size(), 4u);

    // Another CHM resolution: the ground, the DTM and the heights are read
    // back, the CHM computed.
    o.chm_params.resolution *= 2.0f;
    const Told second = run_and_listen(o);
    const std::string ground = std::to_string(static_cast<int>(S::Ground));
    const std::string dtm = std::to_string(static_cast<int>(S::Dtm));
    const std::string heights = std::to_string(static_cast<int>(S::Normalize));
    for (std::uint64_t tile = 0; tile < 4; ++tile) {
        SCOPED_TRACE(tile);
        ASSERT_TRUE(second.reused.count(tile));
        EXPECT_EQ(second.reused.at(tile), (std::vector<std::string>{ground + ":100:Reused cached ground classification",
                                                                    dtm + ":100:Reused cached DTM",
                                                                    heights + ":100:Reused cached normalized heights"}));
        EXPECT_FALSE(reports(second, tile, S::Ground)) << "a reused ground is not filtered again";
        EXPECT_FALSE(reports(second, tile, S::Normalize)) << "a reused normalised cloud is not written again";
        EXPECT_TRUE(reports(second, tile, S::Chm)) << "the CHM is computed";
    }

    // A DTM run whose DTM stage is on disk reads the tile's ground mask and
    // DTM back without a point read.
    o.products = "dtm";
    const Told dtmFirst = run_and_listen(o);
    const Told dtmAgain = run_and_listen(o);
    for (std::uint64_t tile = 0; tile < 4; ++tile) {
        SCOPED_TRACE(tile);
        ASSERT_TRUE(dtmAgain.reused.count(tile));
        EXPECT_EQ(dtmAgain.reused.at(tile), (std::vector<std::string>{ground + ":100:Reused cached ground classification",
                                                                      dtm + ":100:Reused cached DTM"}));
        EXPECT_FALSE(dtmAgain.computedReports.count(tile));
    }
    (void)dtmFirst;
}

} // namespace
} // namespace tarvik
