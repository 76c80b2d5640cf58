// The catalog engine hands one tile's stages to the run's sample hook as they
// end (the processing report pictures them), reads that tile again even when
// the cache holds it whole, and marks a run whose tile ran out of memory.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog_pipeline.h"
#include "catalog_pipeline_fixture.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tarvik;

namespace {

CatalogTerrainPipelineOptions sampleOptions(const fs::path& dir)
{
    CatalogTerrainPipelineOptions o;
    o.apply_command_line_defaults();
    o.input_dir = dir / "in";
    o.output_dir = dir / "out";
    o.buffer = 10.0;
    o.threads = 2;
    o.workers = 2;
    o.products = "terrain";
    o.chm = true;
    return o;
}

std::string bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the hook saw of each stage.
struct Seen {
    std::vector<CatalogSampleStage> stages;
    std::set<std::uint64_t> tiles;
    std::size_t groundPoints = 0;
    std::set<int> groundClasses;
    bool dtmUsable = false;
    std::size_t normalizedPoints = 0;
    bool chm = false;
};

struct SampledRun {
    CatalogPipelineRun run;
    Seen seen;
    std::mutex lock;
    std::string error;
    explicit SampledRun(const CatalogTerrainPipelineOptions& o, std::uint64_t sample)
    {
        run.options = o;
        run.hardware_threads = 2;
        run.sample_tile = sample;
        run.tile_sample = [this](const CatalogTileSample& s) {
            std::lock_guard<std::mutex> guard(lock);
            seen.stages.push_back(s.stage);
            seen.tiles.insert(s.tile);
            if (s.stage == CatalogSampleStage::Ground && s.points) {
                seen.groundPoints = s.points->size();
                for (const Point& p : *s.points)
                    seen.groundClasses.insert(p.classification);
            }
            if (s.stage == CatalogSampleStage::Dtm && s.dtm)
                seen.dtmUsable = s.dtm->usable();
            if (s.stage == CatalogSampleStage::Normalize && s.points)
                seen.normalizedPoints = s.points->size();
            if (s.stage == CatalogSampleStage::Chm && s.chm)
                seen.chm = !s.chm->empty();
        };
    }
    bool go()
    {
        if (!prepare_catalog_pipeline(run, error))
            return false;
        run_catalog_pipeline_tiles(run);
        return true;
    }
};

} // namespace

TEST(CatalogPipelineSamples, TheSampleTileHandsOverEveryStageAndIsReadAgainWhenCached)
{
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    const CatalogTerrainPipelineOptions o = sampleOptions(dir.path());

    // One run at a time holds the output folder.
    auto first = std::make_unique<SampledRun>(o, 1);
    ASSERT_TRUE(first->go()) << first->error;
    ASSERT_EQ(first->run.results.size(), 4u);
    EXPECT_EQ(first_failed_catalog_tile(first->run), 4u);
    EXPECT_EQ(first->seen.tiles, (std::set<std::uint64_t>{1}));
    EXPECT_EQ(first->seen.stages, (std::vector<CatalogSampleStage>{CatalogSampleStage::Ground, CatalogSampleStage::Dtm,
                                                                  CatalogSampleStage::Normalize,
                                                                  CatalogSampleStage::Chm}));
    // The buffered tile: more points than its core, ground and the rest.
    EXPECT_GT(first->seen.groundPoints, first->run.results[1].core_points);
    EXPECT_EQ(first->seen.groundClasses, (std::set<int>{1, 2}));
    EXPECT_TRUE(first->seen.dtmUsable);
    EXPECT_GT(first->seen.normalizedPoints, 0u);
    EXPECT_TRUE(first->seen.chm);
    const fs::path normalized = catalog_normalized_output_path(o, first->run.inputs[1]);
    const std::string before = bytes(normalized);
    ASSERT_FALSE(before.empty());
    first.reset();

    // Everything cached: the other tiles come whole from the cache, the
    // sample tile is read (read ahead, as the one tile the run reads) and its
    // stages come from its stage files, with the same products.
    auto second = std::make_unique<SampledRun>(o, 1);
    second->run.read_ahead_workers = 2;
    std::string messages;
    std::mutex messagesLock;
    second->run.message = [&](const std::string& line) {
        std::lock_guard<std::mutex> guard(messagesLock);
        messages += line;
    };
    ASSERT_TRUE(second->go()) << second->error;
    EXPECT_NE(messages.find("Catalog read-ahead: 2 worker(s) reading tiles ahead; "), std::string::npos) << messages;
    for (std::uint64_t t = 0; t < 4; ++t) {
        ASSERT_TRUE(second->run.results[t].ok) << t << ": " << second->run.results[t].error;
        EXPECT_EQ(second->run.results[t].product_cache_hit, t != 1) << t;
    }
    EXPECT_GT(second->run.results[1].stages_reused, 0u);
    EXPECT_EQ(second->seen.stages.size(), 4u);
    EXPECT_EQ(bytes(normalized), before);
    second.reset();

    // Without a hook no tile is sampled and every tile is served whole.
    CatalogPipelineRun plain;
    plain.options = o;
    plain.hardware_threads = 2;
    plain.sample_tile = 1;
    std::string error;
    ASSERT_TRUE(prepare_catalog_pipeline(plain, error)) << error;
    run_catalog_pipeline_tiles(plain);
    for (std::uint64_t t = 0; t < 4; ++t)
        EXPECT_TRUE(plain.results[t].ok && plain.results[t].product_cache_hit) << t;
}

TEST(CatalogPipelineSamples, ATileThatRunsOutOfMemoryMarksTheRun)
{
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    CatalogTerrainPipelineOptions o = sampleOptions(dir.path());
    o.chm = false;
    struct FailTile {
        FailTile() { ::setenv("TARVIK_CATALOG_FAIL_TILE", "3", 1); }
        ~FailTile() { ::unsetenv("TARVIK_CATALOG_FAIL_TILE"); }
    } failTile;
    CatalogPipelineRun run;
    run.options = o;
    run.hardware_threads = 2;
    std::string error;
    ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;
    run_catalog_pipeline_tiles(run);
    EXPECT_TRUE(run.memory_failure.load());
    EXPECT_EQ(run.memory_failure_tile.load(), 2u);
    EXPECT_FALSE(run.results[2].ok);
    EXPECT_EQ(run.results[2].error, "std::bad_alloc");
    for (const std::uint64_t t : {0u, 1u, 3u})
        EXPECT_TRUE(run.results[t].ok) << t << ": " << run.results[t].error;
}
