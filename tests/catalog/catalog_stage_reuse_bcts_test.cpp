// Stage reuse on a strip across the four real bcts tiles, with the settings
// the desktop run gives the engine (stage files per tile, buffered grids
// kept, a CHM): an unchanged second run takes every stage from its file and
// rewrites no file; a changed CHM setting computes the CHM again and reuses
// the ground, DTM and heights stages: only CHM stage files and CHM tile
// rasters are written, the normalised clouds and DTM tile rasters keep their
// bytes and their times.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_pipeline_options.h"
#include "catalog/stage_files.h"
#include "pointcloud/las_header_cache.h"
#include "support/raster_cells.h"
#include "support/bcts_strip.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

using Times = std::map<fs::path, fs::file_time_type>;

// Every file below `folder` with its modification time, but for the run's
// own record of its settings, which every run writes.
Times filesBelow(const fs::path& folder)
{
    Times times;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file() && e.path().filename() != ".tarvik_catalog_run")
            times[e.path()] = e.last_write_time();
    return times;
}

std::string bytesOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The files of `after` that are new or were written again since `before`.
std::vector<fs::path> written(const Times& before, const Times& after)
{
    std::vector<fs::path> out;
    for (const auto& [path, time] : after) {
        const auto it = before.find(path);
        if (it == before.end() || it->second != time)
            out.push_back(path);
    }
    return out;
}

std::vector<CatalogPipelineTileResult> runTiles(const CatalogTerrainPipelineOptions& o)
{
    CatalogPipelineRun run;
    run.options = o;
    std::string error;
    if (!prepare_catalog_pipeline(run, error)) {
        ADD_FAILURE() << error;
        return {};
    }
    run_catalog_pipeline_tiles(run);
    return run.results;
}

TEST(CatalogStageReuseBcts, UnchangedRunRewritesNothingAndACHMSettingRecomputesOnlyTheCHM)
{
    test::TempDir dir;
    // A 20 m strip across the four tiles (each run is compared with the
    // one before it), in a folder of the test's own (the run writes the
    // sources' spatial indexes beside them).
    const fs::path in = dir.path() / "tiles";
    if (test::copy_bcts_strip(in, test::shared_bcts_narrow_strip()).empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    ASSERT_FALSE(::testing::Test::HasFailure());
    CatalogTerrainPipelineOptions o;
    o.apply_command_line_defaults();
    o.input_dir = in;
    o.output_dir = dir.path() / "Products";
    o.cache_dir = dir.path() / "Cache" / "terrain";
    o.stage_dir = dir.path() / "Cache" / "stages";
    o.buffer = 25.0;
    o.workers = 2;
    o.products = "terrain";
    o.chm = true;
    o.keep_dtm_tiles = true;
    o.keep_buffered_grids = true;

    const std::vector<CatalogPipelineTileResult> first = runTiles(o);
    ASSERT_EQ(first.size(), 4u);
    for (const CatalogPipelineTileResult& r : first)
        ASSERT_TRUE(r.ok) << r.error;
    // Each tile's DTM and CHM rasters: no-data -9999, the source's CRS, and
    // a georeference in source coordinates over the tile.
    for (int i = 1; i <= 4; ++i) {
        const fs::path source = in / ("bcts_" + std::to_string(i) + ".las");
        LasHeaderInfo header;
        std::string error;
        ASSERT_TRUE(read_las_header_cached(source, header, error)) << error;
        for (const fs::path& raster : {catalog_dtm_tile_path(o, source), catalog_chm_tile_path(o, source)}) {
            const test::RasterCells cells = test::read_raster_cells(raster);
            ASSERT_FALSE(cells.values.empty()) << raster;
            EXPECT_TRUE(cells.hasNoData && cells.noData == -9999.0) << raster;
            EXPECT_FALSE(cells.projection.empty()) << raster;
            const double west = cells.transform[0], north = cells.transform[3];
            EXPECT_NEAR(west, header.min_x, o.buffer) << raster;
            EXPECT_NEAR(north, header.max_y, o.buffer) << raster;
        }
    }
    const Times afterFirst = filesBelow(dir.path());
    std::map<fs::path, std::string> normalized;
    for (int i = 1; i <= 4; ++i) {
        const fs::path source = in / ("bcts_" + std::to_string(i) + ".las");
        normalized[source] = bytesOf(catalog_normalized_output_path(o, source));
    }

    // Unchanged: ground, DTM, normalisation and CHM from the cache, no file written.
    const std::vector<CatalogPipelineTileResult> second = runTiles(o);
    ASSERT_EQ(second.size(), 4u);
    for (std::size_t t = 0; t < 4; ++t) {
        ASSERT_TRUE(second[t].ok) << second[t].error;
        EXPECT_EQ(second[t].stages_reused, 4u) << t;
        EXPECT_EQ(second[t].chm_tile.values, first[t].chm_tile.values) << t;
        EXPECT_EQ(second[t].dtm_tile.values, first[t].dtm_tile.values) << t;
    }
    const Times afterSecond = filesBelow(dir.path());
    const std::vector<fs::path> rewritten = written(afterFirst, afterSecond);
    EXPECT_TRUE(rewritten.empty()) << rewritten.front();
    std::printf("bcts unchanged rerun: %zu files, %zu written again\n", afterSecond.size(), rewritten.size());

    // A CHM setting: the ground and DTM stage files stay; the CHM is new.
    CatalogTerrainPipelineOptions coarse = o;
    coarse.chm_params.resolution = o.chm_params.resolution * 2.0f;
    const std::vector<CatalogPipelineTileResult> third = runTiles(coarse);
    ASSERT_EQ(third.size(), 4u);
    const Times afterThird = filesBelow(dir.path());
    const std::vector<fs::path> changed = written(afterSecond, afterThird);
    std::string names;
    for (const fs::path& path : changed)
        names += " " + path.lexically_relative(dir.path()).string();
    std::printf("bcts CHM resolution %.2f -> %.2f m: %zu files written:%s\n", o.chm_params.resolution,
                coarse.chm_params.resolution, changed.size(), names.c_str());
    for (const fs::path& path : changed) {
        const std::string name = path.filename().string();
        EXPECT_TRUE(name.rfind("chm", 0) == 0 || name.find("_CHM") != std::string::npos ||
                    path.parent_path() == o.cache_dir)
            << path;
    }
    for (std::size_t t = 0; t < 4; ++t) {
        ASSERT_TRUE(third[t].ok) << third[t].error;
        EXPECT_DOUBLE_EQ(third[t].chm_tile.cell_size, coarse.chm_params.resolution) << t;
        EXPECT_EQ(third[t].dtm_tile.values, first[t].dtm_tile.values) << t;
        // Ground, DTM and heights reused; the CHM computed.
        EXPECT_EQ(third[t].stages_reused, 3u) << t;
        std::printf("bcts tile %zu: %u stage(s) reused after the CHM change\n", t + 1, third[t].stages_reused);
        const fs::path folder = catalog_tile_stage_folder(o, t);
        for (const char* stage : {kStageGround, kStageDtm}) {
            const std::string key = stage == std::string(kStageGround)
                                        ? catalog_ground_stage_key(first[t].terrain_signature)
                                        : catalog_dtm_stage_key(first[t].terrain_signature, o);
            const fs::path file = catalog_stage_file(folder, key, stage);
            ASSERT_TRUE(afterThird.count(file)) << file;
            EXPECT_EQ(afterThird.at(file), afterFirst.at(file)) << file;
        }
        // The normalised clouds and DTM tiles do not depend on the CHM: the
        // same bytes, not written again.
        const fs::path source = in / ("bcts_" + std::to_string(t + 1) + ".las");
        EXPECT_EQ(bytesOf(catalog_normalized_output_path(o, source)), normalized.at(source)) << source;
        for (const fs::path& product : {catalog_normalized_output_path(o, source), catalog_dtm_tile_path(o, source)}) {
            ASSERT_TRUE(afterThird.count(product)) << product;
            EXPECT_EQ(afterThird.at(product), afterFirst.at(product)) << product;
        }
        const fs::path chm =
            catalog_stage_file(folder, catalog_chm_stage_key(third[t].terrain_signature, coarse), kStageChm);
        EXPECT_TRUE(afterThird.count(chm) && !afterFirst.count(chm)) << chm;
    }
}

} // namespace
} // namespace tarvik
