// Parallel tile stages on real data: a 120 x 120 m window of the bcts
// collection across the seam of two source files, cut into four buffered
// tiles. The DTM cells of the tile cores, put side by side, must match a DTM
// of the whole window away from its outer edge: no seams at tile borders.

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include <gtest/gtest.h>

#include "catalog/parallel_stage_fixture.h"
#include "catalog/parallel_stages.h"
#include "catalog/stage_files.h"
#include "pointcloud/point_cloud.h"
#include "pointcloud/spatial_las_reader.h"
#include "support/test_support.h"
#include "workflow/shared_terrain_engine.h"

namespace tarvik {
namespace {

using Cell = std::pair<std::int64_t, std::int64_t>;

// Cells of a grid keyed by their lattice position, optionally only those whose
// centre lies in [min, max) on both axes.
void collect_cells(const DTMGrid& g, double min_x, double min_y, double max_x, double max_y,
                   std::map<Cell, float>& out)
{
    for (std::int32_t r = 0; r < g.rows; ++r) {
        for (std::int32_t c = 0; c < g.cols; ++c) {
            const std::size_t i = static_cast<std::size_t>(r) * g.cols + c;
            if (i >= g.valid.size() || !g.valid[i])
                continue;
            const double cx = g.origin_x + (c + 0.5) * g.cell_size;
            const double cy = g.origin_y + (r + 0.5) * g.cell_size;
            if (cx < min_x || cx >= max_x || cy < min_y || cy >= max_y)
                continue;
            out[{std::llround(cx / g.cell_size - 0.5), std::llround(cy / g.cell_size - 0.5)}] = g.values[i];
        }
    }
}

// Sorted |tile-core DTM - whole-window DTM| of the cells at least one buffer
// inside the window.
void window_differences(const std::filesystem::path& one, const std::filesystem::path& two,
                        std::vector<double>& differences)
{
    test::TempDir dir;
    // The samples stay where they are; the run sees them through links.
    std::vector<std::filesystem::path> sources;
    for (const auto& src : {one, two}) {
        for (const char* ext : {".laz", ".lax"}) {
            std::filesystem::path from = src;
            from.replace_extension(ext);
            const auto to = dir.path() / from.filename();
            std::filesystem::create_symlink(from, to);
            if (std::string(ext) == ".laz")
                sources.push_back(to);
        }
    }

    test::TileGrid g;
    g.world_x0 = 885000.0;
    g.world_y0 = 629000.0;
    g.core_x0 = 60.0;  // 885060
    g.core_y0 = 340.0; // 629340: the seam of the two files at 629400 runs through the window
    g.size = 60.0;
    g.buffer = 10.0;
    CatalogParallelStages::Config cfg = test::grid_config(g, sources, dir.path() / "cache");
    cfg.nodes.resize(2); // Ground, DTM
    cfg.tilesAtOnce = 2;
    cfg.threadsPerTile = 1;
    const std::vector<CatalogParallelTile> tiles = cfg.tiles;
    CatalogParallelStages stages;
    test::run_to_end(stages, cfg);
    for (std::uint64_t i = 0; i < stages.tileCount(); ++i)
        ASSERT_EQ(stages.tileState(i), 2) << ::testing::PrintToString(stages.takeLogLines());
    EXPECT_EQ(stages.completedStages().size(), 8u);

    std::map<Cell, float> mosaic;
    for (const CatalogParallelTile& t : tiles) {
        DTMGrid dtm;
        ASSERT_TRUE(read_stage_grid(test::stage_path(t, 2, kStageDtm), dtm));
        collect_cells(dtm, t.coreMinX, t.coreMinY, t.coreMaxX, t.coreMaxY, mosaic);
    }

    // The whole window with the same buffer, read and filtered in one piece.
    CatalogParallelTile whole = tiles.front();
    whole.request.max_x = tiles.back().request.max_x;
    whole.request.max_y = tiles.back().request.max_y;
    std::vector<Point> points;
    for (std::size_t s = 0; s < sources.size(); ++s) {
        SpatialLasReader reader;
        std::string error;
        ASSERT_TRUE(reader.open(sources[s], nullptr, error)) << error;
        std::vector<Point> part;
        ASSERT_TRUE(reader.read_rect_replace(whole.request, part, error)) << error;
        for (Point& p : part)
            p.source_index = static_cast<std::uint32_t>(s);
        points.insert(points.end(), part.begin(), part.end());
    }
    remove_overlap_duplicates(points, sources.size(), 1.0, nullptr);
    SharedEngineState state;
    SharedTerrainSettings settings;
    settings.dtm_params = cfg.dtmParams;
    settings.anchor_x = cfg.dtmParams.align_origin_x;
    settings.anchor_y = cfg.dtmParams.align_origin_y;
    std::string error;
    for (const WorkflowNode& node : cfg.nodes)
        ASSERT_TRUE(run_shared_terrain_node(node, points, state, settings, error, {})) << error;
    std::map<Cell, float> reference;
    const double inner = g.buffer; // away from the outer edge of the window
    collect_cells(state.dtm, g.core_x0 + inner, g.core_y0 + inner, g.core_x0 + 2 * g.size - inner,
                  g.core_y0 + 2 * g.size - inner, reference);

    for (const auto& [cell, z] : reference) {
        const auto it = mosaic.find(cell);
        if (it != mosaic.end())
            differences.push_back(std::fabs(it->second - z));
    }
    ASSERT_GT(differences.size(), reference.size() * 9 / 10);
    std::sort(differences.begin(), differences.end());
}

class ParallelStagesRealData : public ::testing::Test {
protected:
    void TearDown() override { set_shared_ground_classifier({}); }
};

TEST_F(ParallelStagesRealData, TileCoresOfTheDtmMatchAWholeWindowDtm)
{
    TARVIK_REQUIRE_SHARED_FILE(one, "bcts/bcts_1.laz");
    TARVIK_REQUIRE_SHARED_FILE(two, "bcts/bcts_2.laz");
    std::vector<double> differences;
    window_differences(one, two, differences);
    ASSERT_FALSE(differences.empty());
    const double p95 = differences[differences.size() * 95 / 100];
    ::testing::Test::RecordProperty("dtm_p95_cm", std::to_string(p95 * 100.0));
    EXPECT_LT(p95, 0.05) << "cells " << differences.size() << ", largest " << differences.back();
}

// With the same ground points on both sides (the files' own class 2), the
// tiling alone must change no DTM cell: buffer, lattice and core crop agree.
TEST_F(ParallelStagesRealData, TilingAddsNoSeamWhenTheGroundPointsAgree)
{
    TARVIK_REQUIRE_SHARED_FILE(one, "bcts/bcts_1.laz");
    TARVIK_REQUIRE_SHARED_FILE(two, "bcts/bcts_2.laz");
    set_shared_ground_classifier([](const std::vector<Point>& pts, const GroundParams&, GroundProgressCallback) {
        GroundResult r;
        for (const Point& p : pts)
            r.mask.push_back(p.classification == 2 ? 1 : 0);
        return r;
    });
    std::vector<double> differences;
    window_differences(one, two, differences);
    ASSERT_FALSE(differences.empty());
    EXPECT_LT(differences[differences.size() * 99 / 100], 1e-3) << "largest " << differences.back();
}

} // namespace
} // namespace tarvik
