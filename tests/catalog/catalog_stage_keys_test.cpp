// The keys of a tile's stage files: each changes with the settings of its own
// stage and of every stage upstream of it, and with nothing else, so a changed
// setting recomputes the stages it feeds and reuses the others.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_pipeline_options.h"
#include "catalog/catalog_tile_support.h"
#include "catalog_pipeline_fixture.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

// Ground, DTM, normalised heights and CHM keys of tile 0 under `o`.
std::array<std::string, 4> stageKeys(const CatalogTerrainPipelineOptions& o)
{
    const std::uint64_t terrain = catalog_terrain_signature(0, {0, 1}, {11, 22}, o, PointCloudLoadTransform{});
    const std::string dtm = catalog_dtm_stage_key(terrain, o);
    return {catalog_ground_stage_key(terrain), dtm, catalog_heights_stage_key(dtm, o),
            catalog_chm_stage_key(terrain, o)};
}

TEST(CatalogStageKeys, ASettingChangesTheKeysOfItsStageAndOfTheStagesDownstream)
{
    CatalogTerrainPipelineOptions base;
    base.apply_command_line_defaults();
    base.products = "terrain";
    base.chm = true;
    const std::array<std::string, 4> reference = stageKeys(base);
    const char* names[] = {"ground", "DTM", "heights", "CHM"};
    struct Case {
        const char* what;
        std::function<void(CatalogTerrainPipelineOptions&)> apply;
        std::array<bool, 4> changed; // ground, DTM, heights, CHM
    };
    const Case cases[] = {
        {"ground spacing", [](auto& o) { o.ground.ptd_spacing = 0.5f; }, {true, true, true, true}},
        {"noise removal", [](auto& o) { o.noise = true; }, {true, true, true, true}},
        {"DTM resolution", [](auto& o) { o.dtm.resolution = 2.0f; }, {false, true, true, true}},
        // The terrain the heights are measured on ends at this edge length.
        {"TIN edge limit", [](auto& o) { o.dtm.tin_max_edge = 5.0f; }, {false, true, true, true}},
        {"IDW neighbours", [](auto& o) { o.dtm.idw_k = 4; }, {false, true, true, true}},
        {"clamp negative heights", [](auto& o) { o.normalization.clamp_all_negative = true; },
         {false, false, true, true}},
        {"CHM resolution", [](auto& o) { o.chm_params.resolution = 0.25f; }, {false, false, false, true}},
        {"threads", [](auto& o) { o.dtm.threads = 5; o.normalization.threads = 5; o.threads = 7; },
         {false, false, false, false}},
    };
    for (const Case& c : cases) {
        CatalogTerrainPipelineOptions o = base;
        c.apply(o);
        const std::array<std::string, 4> keys = stageKeys(o);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(keys[k] != reference[k], c.changed[k]) << c.what << ": " << names[k] << " key";
    }
}

// The CHM tiles of a run over the synthetic 2 x 2 catalog, empty on failure.
std::vector<std::vector<float>> chmTiles(const CatalogTerrainPipelineOptions& o)
{
    CatalogPipelineRun run;
    run.options = o;
    run.hardware_threads = 2;
    std::string error;
    if (!prepare_catalog_pipeline(run, error)) {
        ADD_FAILURE() << error;
        return {};
    }
    run_catalog_pipeline_tiles(run);
    std::vector<std::vector<float>> tiles;
    for (const CatalogPipelineTileResult& r : run.results) {
        EXPECT_TRUE(r.ok) << r.error;
        tiles.push_back(r.chm_tile.values);
    }
    return tiles;
}

// A DTM setting that moves the heights (the edge limit of the terrain they
// are measured on leaves the ground under the roofs open) gives the CHM of a
// run that computes everything, not the one the cache kept from before.
TEST(CatalogStageKeys, AChangedTerrainIsNotAnsweredWithTheCachedChm)
{
    test::TempDir dir;
    test::write_plane_catalog(dir.path() / "in");
    CatalogTerrainPipelineOptions o;
    o.apply_command_line_defaults();
    o.input_dir = dir.path() / "in";
    o.output_dir = dir.path() / "out";
    o.buffer = 10.0;
    o.threads = 2;
    o.workers = 2;
    o.products = "terrain";
    o.chm = true;
    o.chm_params.resolution = 0.5f;
    const std::vector<std::vector<float>> before = chmTiles(o);
    ASSERT_EQ(before.size(), 4u);

    CatalogTerrainPipelineOptions edged = o;
    edged.dtm.tin_max_edge = 1.5f;
    const std::vector<std::vector<float>> cached = chmTiles(edged);
    CatalogTerrainPipelineOptions fresh = edged;
    fresh.output_dir = dir.path() / "fresh";
    const std::vector<std::vector<float>> reference = chmTiles(fresh);
    ASSERT_EQ(cached.size(), 4u);
    ASSERT_EQ(reference.size(), 4u);
    EXPECT_NE(reference, before) << "the edge limit must move the heights for this case to tell anything";
    for (std::size_t t = 0; t < 4; ++t)
        EXPECT_EQ(cached[t], reference[t]) << "tile " << t;
}

} // namespace
} // namespace tarvik
