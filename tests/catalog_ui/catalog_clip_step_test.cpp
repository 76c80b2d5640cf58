// The Clip nodes of a Catalog run: which the Catalog Clip takes, and a run
// of the window's operation on a strip across the four bcts tiles written to
// a temporary folder, where one Clip node is cut from the normalised tile
// clouds, one is left to the Clip tool and one that neither can produce
// fails the run.

#include <gtest/gtest.h>

#include <QDoubleSpinBox>
#include <QLabel>
#include <QStringList>

#include <algorithm>
#include <filesystem>

#include "catalog/catalog_pipeline.h"
#include "catalog_ui/bcts_tiles.h"
#include "catalog_ui/catalog_clip_step.h"
#include "catalog_ui/catalog_panel.h"
#include "catalog_ui/catalog_run.h"
#include "catalog_ui/catalog_run_rules.h"
#include "pointcloud/las/las_reader.h"
#include "project/add_point_clouds.h"
#include "scene/scene_model.h"
#include "support/bcts_strip.h"
#include "support/test_support.h"
#include "flow_run/workflow_run.h"
#include "window/catalog_window.h"
#include "window/main_window.h"
#include "window/streamed_display.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

TEST(CatalogClipStep, SettingsAndTheNodesTheCatalogClipTakes)
{
    const CatalogClipNodeSettings defaults = tarvikCatalogClipNodeSettings("not json");
    EXPECT_EQ(defaults.geometry, 1);
    EXPECT_TRUE(defaults.separate);
    EXPECT_TRUE(defaults.displayOutputs);
    const CatalogClipNodeSettings set =
        tarvikCatalogClipNodeSettings(R"({"geometry":0,"separate":false,"display_outputs":false})");
    EXPECT_EQ(set.geometry, 0);
    EXPECT_FALSE(set.separate);
    EXPECT_FALSE(set.displayOutputs);

    WorkflowGraph g;
    const std::uint32_t input = g.add_node(WorkflowTaskType::InputLas, 0, 0);
    const std::uint32_t ground = g.add_node(WorkflowTaskType::GroundFiltering, 0, 0);
    const std::uint32_t norm = g.add_node(WorkflowTaskType::HeightNormalization, 0, 0);
    const std::uint32_t clip = g.add_node(WorkflowTaskType::Clip, 0, 0);
    const std::uint32_t direct = g.add_node(WorkflowTaskType::Clip, 0, 0);
    ASSERT_TRUE(g.connect(input, ground));
    ASSERT_TRUE(g.connect(ground, norm));
    ASSERT_TRUE(g.connect(norm, clip));
    ASSERT_TRUE(g.connect(input, direct));
    for (WorkflowNode& node : g.nodes)
        node.polygon_file = "/plots.gpkg";
    CatalogClipContext context;
    context.tileClouds = {"/run/normalized/a_normalized.laz"};
    EXPECT_TRUE(tarvikCatalogClipTakesNode(g, *g.find_node(clip), context));
    // Not downstream of a Height Normalization node.
    EXPECT_FALSE(tarvikCatalogClipTakesNode(g, *g.find_node(direct), context));
    // Bounding boxes.
    g.find_node(clip)->tool_state_json = R"({"geometry":0})";
    EXPECT_FALSE(tarvikCatalogClipTakesNode(g, *g.find_node(clip), context));
    g.find_node(clip)->tool_state_json = R"({"geometry":1})";
    // Polygons only through a connection.
    g.find_node(clip)->polygon_file.clear();
    EXPECT_FALSE(tarvikCatalogClipTakesNode(g, *g.find_node(clip), context));
    g.find_node(clip)->polygon_file = "/plots.gpkg";
    // A disabled Height Normalization node ends the path.
    g.find_node(norm)->enabled = false;
    EXPECT_FALSE(tarvikCatalogClipTakesNode(g, *g.find_node(clip), context));
    g.find_node(norm)->enabled = true;
    // A run without normalised tile clouds.
    EXPECT_FALSE(tarvikCatalogClipTakesNode(g, *g.find_node(clip), CatalogClipContext{}));

    // The preflight no longer refuses Clip nodes.
    CatalogTerrainPipelineOptions options;
    options.products = "terrain";
    for (const CatalogNodeNotRun& entry : tarvikCatalogNodesNotRun(g, options))
        EXPECT_NE(entry.id, clip);
}

TEST(CatalogClipStep, ClipNodesOfABctsRun)
{
    test::TempDir dir;
    // A 60 m strip across the four tiles: the box lies in it, the plot
    // crosses it over the border of tiles 1 and 2.
    const std::vector<fs::path> tiles = test::copy_bcts_strip(dir / "tiles");
    if (tiles.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    ASSERT_FALSE(::testing::Test::HasFailure());
    const fs::path plots = dir / "plots.geojson";
    test::write_text_file(plots, "{\"type\":\"FeatureCollection\",\"features\":["
                                 "{\"type\":\"Feature\",\"properties\":{\"ID\":\"\",\"plot\":\"Plot #7/A\"},"
                                 "\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[[[885060.005,629350.005],"
                                 "[885170.005,629350.005],[885170.005,629450.005],[885060.005,629450.005],"
                                 "[885060.005,629350.005]]]}}]}\n");

    TarvikMainWindow window;
    QStringList log;
    window.logListener = [&](const QString& line) { log.append(line); };
    tarvikInstallCatalogPanel(window);
    tarvikInstallWorkflowRun(window);
    CatalogTerrainPipelineOptions defaults;
    defaults.apply_command_line_defaults();
    window.sceneModel->dtmParams = defaults.dtm;
    QStringList displayed;
    WorkflowGraph g;
    tarvikWorkflowRunSession(window).editor.graph = &g;
    ASSERT_TRUE(tarvikRegisterTileCollection(window, test::qPaths(tiles), QStringLiteral("Tiles")));
    // The Catalog Clip adds its files quietly as "Clip"; the workflow run
    // shows what the Clip tool wrote under a label of its own.
    // The written clip joins the streamed collection the way a user's import
    // does; it is already left out of the elevation range when it arrives.
    tarvikInstallAddPointCloudHooks(window);
    const auto addPaths = window.addPointCloudPathsHook;
    QStringList excludedOnArrival;
    // The display's reads wait while the final products are written: the
    // clip arrives among them.
    const auto displayHolds = [&window] {
        return window.streamedView.tasks ? window.streamedView.tasks->holds : 0;
    };
    int holdsOnArrival = 0;
    window.addPointCloudPathsHook = [&](const QStringList& paths, const QString& label, bool quiet) {
        if (label != QStringLiteral("Clip") || !quiet)
            return true;
        holdsOnArrival = displayHolds();
        displayed << paths;
        for (const QString& path : paths)
            if (!window.sceneModel->excludeFromElevationRange(path.toUpper()))
                excludedOnArrival << path;
        return addPaths(paths, label, quiet);
    };
    window.catalogPanel->manualBufferBox->setValue(25.0);
    window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
    ASSERT_GT(window.catalogPlan.active_tile_count(), 0u);

    const std::uint32_t input = g.add_node(WorkflowTaskType::InputLas, 0, 0);
    const std::uint32_t ground = g.add_node(WorkflowTaskType::GroundFiltering, 0, 0);
    const std::uint32_t dtm = g.add_node(WorkflowTaskType::Dtm, 0, 0);
    const std::uint32_t norm = g.add_node(WorkflowTaskType::HeightNormalization, 0, 0);
    ASSERT_TRUE(g.connect(input, ground));
    ASSERT_TRUE(g.connect(ground, dtm));
    ASSERT_TRUE(g.connect(ground, norm));
    ASSERT_TRUE(g.connect(dtm, norm));
    // From the tiles: the plot across the border of tiles 1 and 2.
    const std::uint32_t fromTiles = g.add_node(WorkflowTaskType::Clip, 0, 0);
    // Boxes: the Clip tool clips the sources.
    const std::uint32_t boxes = g.add_node(WorkflowTaskType::Clip, 0, 0);
    // Neither: no polygons at all.
    const std::uint32_t neither = g.add_node(WorkflowTaskType::Clip, 0, 0);
    const std::uint32_t after = g.add_node(WorkflowTaskType::Clip, 0, 0);
    for (std::uint32_t id : {fromTiles, boxes, neither, after})
        ASSERT_TRUE(g.connect(norm, id));
    g.find_node(fromTiles)->polygon_file = plots.string();
    g.find_node(fromTiles)->polygon_name_attribute = "PLOT";
    g.find_node(boxes)->tool_state_json =
        R"({"geometry":0,"separate":true,"boxes":[["Box_1",885100,629500,885150,629550]]})";
    g.find_node(neither)->tool_state_json = R"({"geometry":1})";
    g.find_node(after)->polygon_file = plots.string();
    tarvikWorkflowRunSession(window).editor.runWithCatalog = [] { return true; };

    window.callCommandIfRegistered(QStringLiteral("runCatalogWithRescue"));
    const std::string text = log.join('\n').toStdString();
    const CatalogRunSummary& summary = tarvikCatalogRunSummary(window);
    ASSERT_TRUE(summary.reachedEnd) << text;
    EXPECT_FALSE(summary.allSucceeded);
    EXPECT_EQ(tarvikCountCatalogTileStates(window.catalogPlan).failed, 0u);

    const fs::path clip = dir / "tiles" / "Run" / "Products" / "Clip";
    // The feature's id as the reader gives it, and the name from the field.
    fs::path written;
    for (const auto& entry : fs::directory_iterator(clip)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("clip_", 0) == 0 && name.size() > 14 && name.substr(name.size() - 14) == "_Plot__7_A.laz")
            written = entry.path();
    }
    ASSERT_FALSE(written.empty()) << text;
    EXPECT_EQ(g.find_node(fromTiles)->run_state, 3);
    EXPECT_EQ(g.find_node(fromTiles)->progress, 100.0f);
    EXPECT_TRUE(window.catalogProductFiles.contains(QString::fromStdString(written.string())));
    EXPECT_TRUE(fs::is_regular_file(written.string() + ".meta.json"));
    EXPECT_EQ(displayed, QStringList{QString::fromStdString(fs::absolute(written).string())});
    EXPECT_EQ(holdsOnArrival, 1);
    EXPECT_EQ(displayHolds(), 0) << "the hold ends with the run";
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const QString& l) {
        return l.startsWith(QStringLiteral("Catalog Clip: 1 file(s) written from the normalized points of the "
                                           "tiles (heights above ground"));
    })) << text;
    // Heights above ground, every point of the plot once: as many as the
    // sources hold there, by position.
    las::LasReader reader;
    ASSERT_TRUE(reader.open_reader(written)) << reader.get_error();
    std::uint64_t sourcePoints = 0;
    for (const fs::path& tile : tiles) {
        las::LasReader source;
        ASSERT_TRUE(source.open_reader(tile));
        const las::LasHeader& h = source.header();
        for (std::uint64_t i = 0; i < source.point_count() && source.read_point(); ++i) {
            const double x = source.point().x * h.scale_x + h.offset_x;
            const double y = source.point().y * h.scale_y + h.offset_y;
            sourcePoints += x > 885060.005 && x < 885170.005 && y > 629350.005 && y < 629450.005;
        }
    }
    EXPECT_EQ(reader.point_count(), sourcePoints);
    EXPECT_LT(reader.header().max_z, 80.0);
    EXPECT_GT(reader.header().min_z, -5.0);

    // The heights above ground join the collection as its fifth file but not
    // its elevation colour range: a streamed sample is coloured over the
    // tiles' elevations alone.
    EXPECT_EQ(excludedOnArrival, displayed);
    EXPECT_EQ(window.sceneModel->rangeExcludedSources.size(), 1);
    QtSceneModel& scene = *window.sceneModel;
    ASSERT_TRUE(scene.catalog);
    ASSERT_EQ(scene.source_paths.size(), tiles.size() + 1);
    ASSERT_EQ(scene.catalog->sources.size(), tiles.size() + 1);
    const PointCloudLoadTransform& t = scene.transform;
    double tilesLow = 1e300;
    double tilesHigh = -1e300;
    for (const fs::path& tile : tiles) {
        las::LasReader source;
        ASSERT_TRUE(source.open_reader(tile));
        tilesLow = std::min(tilesLow, (source.header().min_z + t.shift_z) * t.scale);
        tilesHigh = std::max(tilesHigh, (source.header().max_z + t.shift_z) * t.scale);
    }
    Point sample;
    sample.source_index = static_cast<std::uint32_t>(tiles.size());
    scene.adopt_points({sample});
    scene.colorMode = 1;
    scene.colorStretchMode = 0;
    double low = 0.0;
    double high = 0.0;
    ASSERT_TRUE(scene.colorValueRange(1, low, high));
    EXPECT_NEAR(low, tilesLow, 1e-6);
    EXPECT_NEAR(high, tilesHigh, 1e-6);
    EXPECT_GT(low, (reader.header().max_z + t.shift_z) * t.scale);

    // The boxes went to the Clip tool, which clipped the sources.
    EXPECT_EQ(g.find_node(boxes)->run_state, 3) << text;
    EXPECT_TRUE(window.catalogProductFiles.contains(QString::fromStdString((clip / "bbox_Box_1.laz").string())));
    // The node neither could produce fails the run and ends the Clip step.
    EXPECT_EQ(g.find_node(neither)->run_state, 4);
    EXPECT_TRUE(log.contains(QStringLiteral("Catalog Clip failed: Clip produced no file, neither from the normalized "
                                            "tiles nor with the Clip tool from the sources.")))
        << text;
    EXPECT_NE(g.find_node(after)->run_state, 3);
    EXPECT_TRUE(window.statusLabel->text().startsWith(QStringLiteral("Catalog failed: 1 ")))
        << window.statusLabel->text().toStdString();
}

} // namespace
} // namespace tarvik
