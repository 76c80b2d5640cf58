// The layers a Catalog run shows as its tiles complete: which the workflow
// and the panel's option ask for, which give way to the final products, and,
// on the bcts tiles, the DTM and CHM tile layers of a run.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QSpinBox>

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_pipeline_options.h"
#include "catalog_ui/bcts_tiles.h"
#include "catalog_ui/catalog_panel.h"
#include "catalog_ui/catalog_progressive_layers.h"
#include "catalog_ui/catalog_run.h"
#include "project/add_point_clouds.h"
#include "scene/scene_model.h"
#include "support/bcts_strip.h"
#include "support/test_support.h"
#include "flow_run/workflow_run.h"
#include "window/catalog_window.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

QStringList names(const std::vector<CatalogProgressiveLayer>& layers)
{
    QStringList out;
    for (const CatalogProgressiveLayer& layer : layers)
        out << layer.name;
    return out;
}

TEST(CatalogProgressiveLayers, TheNodesOrThePanelOptionAskForThem)
{
    CatalogTerrainPipelineOptions options;
    options.apply_command_line_defaults();
    options.products = "terrain";
    options.keep_dtm_tiles = true;
    options.chm = true;
    // Without DTM and CHM nodes the panel's option decides.
    WorkflowGraph bare;
    bare.add_node(WorkflowTaskType::InputLas, 0, 0);
    EXPECT_TRUE(tarvikCatalogProgressiveLayers(&bare, false, options).empty());
    EXPECT_TRUE(tarvikCatalogProgressiveLayers(nullptr, false, options).empty());
    EXPECT_EQ(names(tarvikCatalogProgressiveLayers(&bare, true, options)),
              (QStringList{QStringLiteral("DTM Tiles (Catalog)"), QStringLiteral("CHM Tiles (Catalog)")}));

    // With the nodes, each node's own display setting; the option no longer counts.
    WorkflowGraph graph;
    graph.add_node(WorkflowTaskType::InputLas, 0, 0);
    const std::uint32_t dtm = graph.add_node(WorkflowTaskType::Dtm, 0, 0);
    const std::uint32_t chm = graph.add_node(WorkflowTaskType::Chm, 0, 0);
    const std::uint32_t slope = graph.add_node(WorkflowTaskType::Slope, 0, 0);
    const std::uint32_t tri = graph.add_node(WorkflowTaskType::TerrainRuggedness, 0, 0);
    graph.find_node(tri)->name = "Roughness";
    CatalogDtmAnalysisStep step;
    step.node_id = slope;
    step.product = "Slope";
    options.steps.analysis.push_back(step);
    step.node_id = tri;
    step.product = "Terrain Ruggedness Index (TRI)";
    options.steps.analysis.push_back(step);
    EXPECT_TRUE(tarvikCatalogProgressiveLayers(&graph, true, options).empty());
    for (const std::uint32_t id : {dtm, slope, tri})
        graph.find_node(id)->show_tile_products = true;
    const std::vector<CatalogProgressiveLayer> layers = tarvikCatalogProgressiveLayers(&graph, false, options);
    ASSERT_EQ(names(layers), (QStringList{QStringLiteral("DTM Tiles (Catalog)"), QStringLiteral("Slope Tiles (Catalog)"),
                                          QStringLiteral("Roughness Tiles (Catalog)")}));
    EXPECT_EQ(layers[0].kind, CatalogProgressiveKind::Dtm);
    EXPECT_EQ(layers[2].kind, CatalogProgressiveKind::Analysis);
    EXPECT_EQ(layers[2].analysis, 1u);
    // A run without DTM tiles has no DTM tile layer.
    CatalogTerrainPipelineOptions noTiles = options;
    noTiles.keep_dtm_tiles = false;
    EXPECT_EQ(names(tarvikCatalogProgressiveLayers(&graph, false, noTiles)).count(QStringLiteral("DTM Tiles (Catalog)")),
              0);

    // The final product replaces the tile layer only when its node shows
    // the final product and asks for the replacement.
    graph.find_node(slope)->replace_tile_display = false;
    graph.find_node(tri)->show_final_product = false;
    EXPECT_EQ(tarvikCatalogProgressiveLayersReplaced(&graph, layers), QStringList{QStringLiteral("DTM Tiles (Catalog)")});
    EXPECT_TRUE(tarvikCatalogProgressiveLayersReplaced(&bare, tarvikCatalogProgressiveLayers(&bare, true, options))
                    .isEmpty());

    // Tile rasters count once they are on disk.
    test::TempDir dir;
    options.output_dir = dir.path();
    const std::vector<fs::path> sources = {dir.path() / "a.laz", dir.path() / "b.laz"};
    const fs::path written = catalog_dtm_tile_path(options, sources[1]);
    fs::create_directories(written.parent_path());
    test::write_text_file(written, "x");
    EXPECT_EQ(tarvikCatalogProgressiveTilePaths(layers[0], options, sources),
              QStringList{QString::fromStdString(written.string())});
}

TEST(CatalogProgressiveLayers, BctsRunShowsTheTileLayersItsNodesAskFor)
{
    test::TempDir dir;
    // A 20 m strip across the four tiles, as long in y.
    const std::vector<fs::path> tiles = test::copy_bcts_strip(dir.path() / "tiles", test::shared_bcts_narrow_strip());
    if (tiles.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    ASSERT_FALSE(::testing::Test::HasFailure());
    TarvikMainWindow window;
    QStringList log;
    // The raster layers on the map whenever the run logs a line.
    std::set<QString> seen;
    window.logListener = [&](const QString& line) {
        log.append(line);
        for (const RasterLayerRecord& r : window.sceneModel->rasters)
            seen.insert(r.name);
    };
    tarvikInstallCatalogPanel(window);
    tarvikInstallWorkflowRun(window);
    CatalogTerrainPipelineOptions defaults;
    defaults.apply_command_line_defaults();
    window.sceneModel->dtmParams = defaults.dtm;
    WorkflowGraph graph;
    const std::uint32_t input = graph.add_node(WorkflowTaskType::InputLas, 0, 0);
    const std::uint32_t ground = graph.add_node(WorkflowTaskType::GroundFiltering, 0, 0);
    const std::uint32_t dtm = graph.add_node(WorkflowTaskType::Dtm, 0, 0);
    const std::uint32_t norm = graph.add_node(WorkflowTaskType::HeightNormalization, 0, 0);
    const std::uint32_t chm = graph.add_node(WorkflowTaskType::Chm, 0, 0);
    ASSERT_TRUE(graph.connect(input, ground));
    ASSERT_TRUE(graph.connect(ground, dtm));
    ASSERT_TRUE(graph.connect(dtm, norm));
    ASSERT_TRUE(graph.connect(norm, chm));
    // The DTM tiles stay beside the final DTM; the CHM tiles give way to it.
    graph.find_node(dtm)->show_tile_products = true;
    graph.find_node(dtm)->replace_tile_display = false;
    graph.find_node(chm)->show_tile_products = true;
    tarvikWorkflowRunSession(window).editor.graph = &graph;
    ASSERT_TRUE(tarvikRegisterTileCollection(window, test::qPaths(tiles), QStringLiteral("Tiles")));
    CatalogWindow& panel = *window.catalogPanel;
    panel.manualBufferBox->setValue(25.0);
    window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
    ASSERT_GT(window.catalogPlan.active_tile_count(), 0u);
    window.callCommandIfRegistered(QStringLiteral("runCatalogWithRescue"));
    ASSERT_TRUE(std::any_of(log.begin(), log.end(), [](const QString& l) {
        return l.startsWith(QStringLiteral("Catalog processing complete | "));
    })) << log.join('\n').toStdString();

    EXPECT_TRUE(seen.count(QStringLiteral("DTM Tiles (Catalog)")));
    EXPECT_TRUE(seen.count(QStringLiteral("CHM Tiles (Catalog)")));
    const auto layer = [&window](const QString& name) -> const RasterLayerRecord* {
        for (const RasterLayerRecord& r : window.sceneModel->rasters)
            if (r.name == name)
                return &r;
        return nullptr;
    };
    EXPECT_EQ(layer(QStringLiteral("CHM Tiles (Catalog)")), nullptr);
    const RasterLayerRecord* dtmTiles = layer(QStringLiteral("DTM Tiles (Catalog)"));
    ASSERT_NE(dtmTiles, nullptr);
    // All four tiles: the layer spans the final DTM's extent.
    const RasterLayerRecord* mosaic = layer(QStringLiteral("DTM Mosaic"));
    ASSERT_NE(mosaic, nullptr);
    EXPECT_NEAR(dtmTiles->minY, mosaic->minY, 1.0);
    EXPECT_NEAR(dtmTiles->maxY, mosaic->maxY, 1.0);
    EXPECT_GT(dtmTiles->maxY - dtmTiles->minY, 1000.0);
}

} // namespace
} // namespace tarvik
