// Where a Catalog run's final products go, and the texts that announce how
// the run ended.

#include <gtest/gtest.h>

#include <algorithm>

#include "catalog/catalog_plan.h"
#include "catalog_ui/catalog_final_products.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

TEST(CatalogFinalProducts, ANodesOutputDirectoryTakesItsProductOutOfTheProductsFolder)
{
    const fs::path products = "/runs/Run/Products";
    const CatalogFinalProductFolders none = tarvikCatalogFinalProductFolders(nullptr, products, QStringLiteral("Run"));
    EXPECT_EQ(none.dtm, products / "DTM");
    EXPECT_EQ(none.chm, products / "CHM");
    EXPECT_EQ(none.trees, products / "Trees");
    EXPECT_EQ(none.treeMetrics, products / "TreeMetrics");
    EXPECT_EQ(none.grid, products / "GridMetrics");

    WorkflowGraph graph;
    const std::uint32_t dtm = graph.add_node(WorkflowTaskType::DtmAlias, 0, 0);
    const std::uint32_t chm = graph.add_node(WorkflowTaskType::Chm, 0, 0);
    const std::uint32_t grid = graph.add_node(WorkflowTaskType::GridMetrics, 0, 0);
    graph.add_node(WorkflowTaskType::TreeDetection, 0, 0);
    for (WorkflowNode& node : graph.nodes) {
        if (node.id == dtm)
            node.output_directory = "/elsewhere/dtm";
        if (node.id == chm) {
            // A disabled node's folder is not used.
            node.output_directory = "/elsewhere/chm";
            node.enabled = false;
        }
        if (node.id == grid)
            node.output_directory = "/elsewhere/grid";
    }
    const CatalogFinalProductFolders f = tarvikCatalogFinalProductFolders(&graph, products, QStringLiteral("Run_2"));
    EXPECT_EQ(f.dtm, fs::path("/elsewhere/dtm/Run_2"));
    EXPECT_EQ(f.chm, products / "CHM");
    EXPECT_EQ(f.grid, fs::path("/elsewhere/grid/Run_2"));
    EXPECT_EQ(f.trees, products / "Trees");
}

// The tile rasters go to the final DTM's and CHM's folders (relative to the
// Products folder, as the engine joins them), except for a kind whose tile
// raster would take the final mosaic's name.
TEST(CatalogFinalProducts, TileRastersShareTheFinalFolderUnlessANameWouldClash)
{
    const fs::path products = "/runs/Run/Products";
    CatalogFinalProductFolders finals;
    finals.dtm = products / "DTM";
    finals.chm = fs::path("/elsewhere/chm/Run");
    struct Case {
        std::vector<fs::path> sources;
        fs::path dtm, chm;
    };
    const Case cases[] = {
        {{"/cut/tile_2.laz", "/cut/tile_3.laz"}, "DTM", "/elsewhere/chm/Run"},
        {{"/data/a.laz", "/data/final.laz"}, fs::path("DTM") / "tiles", "/elsewhere/chm/Run/tiles"},
        {{"/data/FINAL.las"}, fs::path("DTM") / "tiles", "/elsewhere/chm/Run/tiles"},
        {{"/data/final_a.laz", "/data/finals.laz"}, "DTM", "/elsewhere/chm/Run"},
    };
    for (const Case& c : cases) {
        const CatalogTileRasterFolders f = tarvikCatalogTileRasterFolders(finals, products, c.sources);
        EXPECT_EQ(f.dtm, c.dtm) << c.sources.back();
        EXPECT_EQ(f.chm, c.chm) << c.sources.back();
    }
}

// The tree-id area of a run: its sources, and on the plan's grid the tiles
// that are done (not the failed, stopped or empty ones). The last column and
// row end at the collection's edge, and the plan leaves out cells without
// points: the area is the plan's grid all the same.
TEST(CatalogFinalProducts, TreeIdAreaIsTheDoneTilesOfTheRunsSources)
{
    struct Case {
        const char* name;
        double right;   // the collection's right edge
        bool firstCell; // the plan keeps the cell at row 0, column 0
    };
    for (const Case c : {Case{"full tiles", 150.0, true}, Case{"cut at the edge", 80.0, true},
                         Case{"first cell left out", 150.0, false}, Case{"narrower than a side", 10.0, true}}) {
        CatalogPlan plan;
        plan.rows = 2;
        plan.cols = c.right > 50.0 ? 2 : 1;
        plan.tile_size = 100.0;
        const std::int32_t states[] = {kTileDone, kTileFailed, kTilePending, kTileDone};
        for (std::uint32_t row = 0; row < 2; ++row)
            for (std::uint32_t col = 0; col < static_cast<std::uint32_t>(plan.cols); ++col) {
                if (row == 0 && col == 0 && !c.firstCell)
                    continue;
                CatalogPlanTile tile;
                tile.id = row * plan.cols + col + 1;
                tile.row = row;
                tile.col = col;
                tile.min_x = -50.0 + 100.0 * col;
                tile.min_y = 20.0 + 100.0 * row;
                tile.max_x = std::min(tile.min_x + 100.0, c.right);
                tile.max_y = std::min(tile.min_y + 100.0, 170.0);
                tile.state = states[row * 2 + col];
                plan.tiles.push_back(tile);
            }
        const TreeIdArea area = tarvikCatalogTreeIdArea(plan, {"/d/a.laz"}, false);
        EXPECT_EQ(area.sources, (std::vector<std::filesystem::path>{"/d/a.laz"})) << c.name;
        EXPECT_EQ(area.origin_x, -50.0) << c.name;
        EXPECT_EQ(area.origin_y, 20.0) << c.name;
        EXPECT_EQ(area.tile_size, 100.0) << c.name;
        EXPECT_EQ(area.cols, plan.cols) << c.name;
        EXPECT_EQ(area.rows, 2) << c.name;
        if (plan.cols == 2)
            EXPECT_EQ(area.processed, (std::vector<std::uint8_t>{c.firstCell ? std::uint8_t{1} : std::uint8_t{0}, 0,
                                                                 0, 1}))
                << c.name;
        else
            EXPECT_EQ(area.processed, (std::vector<std::uint8_t>{1, 0})) << c.name;
    }
}

// With one tile per source file the tiles' boxes are no grid (a column of
// tiles planned as one row): a source takes ids whole when its tile is done,
// and with no tile done none does.
TEST(CatalogFinalProducts, OwnTilesTreeIdAreaIsTheDoneTilesSources)
{
    CatalogPlan plan;
    plan.rows = 1;
    plan.cols = 3;
    const std::int32_t states[] = {kTileDone, kTileFailed, kTileDone};
    for (std::uint32_t i = 0; i < 3; ++i) {
        CatalogPlanTile tile;
        tile.id = i + 1;
        tile.col = i;
        tile.min_x = 0.0;
        tile.max_x = 200.0;
        tile.min_y = 500.0 * i;
        tile.max_y = tile.min_y + 500.0;
        tile.state = states[i];
        plan.tiles.push_back(tile);
    }
    const std::vector<std::filesystem::path> files{"/d/a.laz", "/d/b.laz", "/d/c.laz"};
    const TreeIdArea area = tarvikCatalogTreeIdArea(plan, files, true);
    EXPECT_EQ(area.sources, (std::vector<std::filesystem::path>{"/d/a.laz", "/d/c.laz"}));
    EXPECT_EQ(area.cols, 0); // anywhere in those files
    EXPECT_TRUE(area.processed.empty());

    for (CatalogPlanTile& tile : plan.tiles)
        tile.state = kTileFailed;
    const TreeIdArea none = tarvikCatalogTreeIdArea(plan, files, true);
    EXPECT_TRUE(none.sources.empty());
    ASSERT_EQ(none.processed.size(), static_cast<std::size_t>(none.cols) * static_cast<std::size_t>(none.rows));
    EXPECT_GT(none.tile_size, 0.0);
    EXPECT_EQ(std::count(none.processed.begin(), none.processed.end(), 1), 0);
}

TEST(CatalogFinalProducts, OutcomeTextsCarryTheFailureCounter)
{
    struct Case {
        bool stopped;
        int failures;
        std::uint64_t done, total;
        const char* status;
        const char* plan;
        bool completion;
    };
    const Case cases[] = {
        {true, 0, 3, 10, "Catalog stopped after 3/10 tiles", "Stopped", false},
        {true, 2, 3, 10, "Catalog stopped after 3/10 tiles", "Stopped", false},
        // Every tile succeeded, only the grid merge failed.
        {false, 1, 4, 4, "Catalog failed: 1 tile/product failure(s) | 4/4 tiles completed",
         "Finished with errors:\nsee the log", false},
        {false, 0, 4, 4, "Catalog complete: 4/4 tiles | 12 final/intermediate products",
         "Workflow complete:\nfinal products are ready", true},
    };
    for (const Case& c : cases) {
        const CatalogOutcomeTexts t =
            tarvikCatalogOutcomeTexts(c.stopped, c.failures, c.done, c.total, 12, QStringLiteral("/runs/Run/Products"));
        EXPECT_EQ(t.statusLabel, QString::fromUtf8(c.status));
        EXPECT_EQ(t.planStatus, QString::fromUtf8(c.plan));
        EXPECT_EQ(t.productsLabel, QStringLiteral("Products: 12 files\n/runs/Run/Products"));
        EXPECT_EQ(t.completion.isEmpty(), !c.completion) << c.status;
    }
    EXPECT_EQ(tarvikCatalogOutcomeTexts(false, 0, 4, 4, 12, QStringLiteral("/out")).completion,
              QStringLiteral("TarvikFlow + Catalog completed successfully.\n\n4 of 4 tiles processed.\n12 product "
                             "files created.\n\nOutput:\n/out"));
}

} // namespace
} // namespace tarvik
