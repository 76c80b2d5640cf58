// The Voxel Metrics step of a Catalog run's final products on a window:
// every Voxel Metrics node merged in ascending id into its own node-id
// folder, its state and log lines, its 3D layer only when it displays its
// final product, and a corrupt tile cache that fails its node alone while the
// previous table stays and the next node is still merged.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_voxel_merge.h"
#include "catalog_ui/catalog_voxel_merge_run.h"
#include "metrics/voxel_accumulation.h"
#include "metrics/voxel_cache.h"
#include "scene/scene_model.h"
#include "support/test_support.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Two tiles of a small cloud, each cached as a tile leaves its voxels.
std::vector<fs::path> twoTileCaches(const fs::path& folder, const std::string& settingsText)
{
    const VoxelMetricSettings settings = parse_voxel_metric_settings(settingsText);
    std::vector<fs::path> caches;
    for (int t = 0; t < 2; ++t) {
        std::vector<Point> points;
        for (int i = 0; i < 400; ++i) {
            Point p;
            p.x = static_cast<float>(t * 9.5 + (i % 20) * 0.5);
            p.y = static_cast<float>((i / 20) * 0.5);
            p.z = static_cast<float>((i * 7) % 13);
            p.classification = i % 4 == 0 ? 2 : 5;
            points.push_back(p);
        }
        const fs::path cache = folder / ("tile_" + std::to_string(t + 1)) / "voxel_accumulators_v1.bin";
        fs::create_directories(cache.parent_path());
        std::string error;
        EXPECT_TRUE(write_voxel_accumulator_cache(cache, compute_voxel_metrics(points, {}, settings), error)) << error;
        caches.push_back(cache);
    }
    return caches;
}

struct MergeWindow {
    TarvikMainWindow window;
    QStringList log;
    MergeWindow()
    {
        window.logListener = [this](const QString& line) { log.append(line); };
    }
    bool logged(const QString& line) const { return log.contains(line); }
    bool loggedStart(const QString& head) const
    {
        return std::any_of(log.begin(), log.end(), [&](const QString& l) { return l.startsWith(head); });
    }
    int voxelLayers(const QString& head) const
    {
        return static_cast<int>(std::count_if(window.sceneModel->vectors.begin(), window.sceneModel->vectors.end(),
                                              [&](const VectorLayerRecord& l) { return l.name.startsWith(head); }));
    }
};

QString text(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

TEST(CatalogVoxelMergeRun, EveryNodeIsMergedIntoItsOwnFolderAndOnlyAFailingOneFails)
{
    test::TempDir dir;
    const char* settings = R"({"xy":1,"z":1})";
    const std::vector<fs::path> caches = twoTileCaches(dir.path() / "stages", settings);
    std::vector<fs::path> corrupt = caches;
    corrupt[1] = dir.path() / "stages" / "broken.bin";
    test::write_text_file(corrupt[1], "not a voxel cache");

    WorkflowGraph graph;
    const std::uint32_t shown = graph.add_node(WorkflowTaskType::VoxelMetrics, 0, 0);
    const std::uint32_t failing = graph.add_node(WorkflowTaskType::VoxelMetrics, 0, 0);
    const std::uint32_t hidden = graph.add_node(WorkflowTaskType::VoxelMetrics, 0, 0);
    for (WorkflowNode& node : graph.nodes) {
        node.node_settings = settings;
        node.show_final_product = node.id == shown;
        if (node.id == hidden)
            node.output_directory = (dir.path() / "elsewhere").string();
    }
    const fs::path products = dir.path() / "Run" / "Products";
    // The failing node's previous table stays as it was.
    const fs::path previous = products / "VoxelMetrics" / std::to_string(failing) / kFinalVoxelMetricsName;
    test::write_text_file(previous, "ix,iy,iz\nprevious\n");

    CatalogVoxelMergeRun run;
    run.nodes[hidden] = caches;
    run.nodes[failing] = corrupt;
    run.nodes[shown] = caches;
    run.nodes[999] = caches; // a node no longer in the graph is passed over
    run.products = products;
    run.runFolderName = QStringLiteral("Run");
    run.doneTiles = 2;
    run.totalTiles = 2;
    int repaints = 0;
    run.repaintGraph = [&repaints] { ++repaints; };
    MergeWindow w;
    QStringList listed;
    // With the trace asked for, each merge also logs where its time went.
    const bool traced = qEnvironmentVariableIsSet("TARVIK_CATALOG_TRACE");
    qputenv("TARVIK_CATALOG_TRACE", "1");
    EXPECT_EQ(tarvikCatalogVoxelMerges(w.window, &graph, run, listed), 1);
    if (!traced)
        qunsetenv("TARVIK_CATALOG_TRACE");

    const fs::path shownTable = products / "VoxelMetrics" / std::to_string(shown) / kFinalVoxelMetricsName;
    const fs::path hiddenTable = dir.path() / "elsewhere" / "Run" / std::to_string(hidden) / kFinalVoxelMetricsName;
    EXPECT_EQ(listed, QStringList({text(shownTable), text(hiddenTable)}));
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "Run" / "999"));
    EXPECT_FALSE(fs::exists(products / "VoxelMetrics" / "999"));
    // Both merged tables are the same, with one header.
    const std::string table = test::read_text_file(shownTable);
    EXPECT_EQ(table, test::read_text_file(hiddenTable));
    EXPECT_EQ(table.rfind("ix,iy,iz,", 0), 0u);
    EXPECT_EQ(table.find("ix,iy,iz,", 1), std::string::npos);
    EXPECT_EQ(test::read_text_file(previous), "ix,iy,iz\nprevious\n");
    for (const fs::path& folder : {shownTable.parent_path(), hiddenTable.parent_path(), previous.parent_path()})
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();

    for (const WorkflowNode& node : graph.nodes) {
        EXPECT_EQ(node.run_state, node.id == failing ? 4 : 3) << node.id;
        EXPECT_EQ(node.progress, node.id == failing ? 0.0f : 100.0f) << node.id;
    }
    EXPECT_GT(repaints, 0);
    EXPECT_TRUE(w.logged(QStringLiteral("All 2 tiles processed. Externally merging 2 disk-backed Voxel Metrics tile "
                                        "cache(s) in 64 partitions... No source point files are being reread.")));
    const std::uint64_t voxels =
        static_cast<std::uint64_t>(std::count(table.begin(), table.end(), '\n')) - 1; // every voxel holds a point
    EXPECT_TRUE(w.logged(QStringLiteral("Catalog Voxel Metrics externally merged: %1 occupied voxels from 2 tile "
                                        "cache(s), peak accumulator memory bounded to one of 64 partitions -> %2")
                             .arg(voxels)
                             .arg(text(shownTable))))
        << w.log.join('\n').toStdString();
    EXPECT_EQ(std::count_if(w.log.begin(), w.log.end(),
                            [](const QString& l) {
                                return l.startsWith(QStringLiteral(
                                           "Catalog Voxel Metrics merge | combining the tile caches ")) &&
                                       l.endsWith(QStringLiteral(" s, summed over threads"));
                            }),
              2);
    const auto failure = std::find_if(w.log.begin(), w.log.end(), [](const QString& l) {
        return l.startsWith(QStringLiteral("Catalog Voxel Metrics finalization failed: "));
    });
    ASSERT_NE(failure, w.log.end());
    EXPECT_TRUE(failure->contains(text(corrupt[1]))) << failure->toStdString();
    // The 3D layer of the node that displays its final product only.
    EXPECT_EQ(w.voxelLayers(QStringLiteral("Voxel Metrics %1 (").arg(shown)), 1);
    EXPECT_EQ(w.voxelLayers(QStringLiteral("Voxel Metrics %1 (%2 cubes)").arg(shown).arg(voxels)), 1);
    EXPECT_EQ(w.voxelLayers(QStringLiteral("Voxel Metrics %1").arg(hidden)), 0);
    EXPECT_EQ(w.voxelLayers(QStringLiteral("Voxel Metrics %1").arg(failing)), 0);
}

TEST(CatalogVoxelMergeRun, ProgressTextsFollowTheMerge)
{
    struct Case {
        int percent;
        const char* text;
        int toolPercent;
        const char* status;
    };
    const Case cases[] = {
        {0, "Partitions merged: 0/64 on 4 threads", 95, "Tile processing complete: 3/4 | External Voxel Metrics merge: 0%"},
        {45, "Partitions merged: 32/64 on 4 threads", 97,
         "Tile processing complete: 3/4 | External Voxel Metrics merge: 45%"},
        {100, "External voxel merge complete", 100,
         "Tile processing complete: 3/4 | External Voxel Metrics merge: 100%"},
        {250, "beyond", 100, "Tile processing complete: 3/4 | External Voxel Metrics merge: 250%"},
    };
    for (const Case& c : cases) {
        const CatalogVoxelMergeProgressTexts t =
            tarvikCatalogVoxelMergeProgressTexts(c.percent, QString::fromUtf8(c.text), 3, 4);
        EXPECT_EQ(t.tool, QStringLiteral("Building the final products - Voxel Metrics: %1 | tiles complete: 3/4")
                              .arg(QString::fromUtf8(c.text)));
        EXPECT_EQ(t.toolPercent, c.toolPercent) << c.percent;
        EXPECT_EQ(t.status, QString::fromUtf8(c.status));
    }
}

// Each voxel node of the run and the caches its completed tiles left, in
// tile order.
TEST(CatalogVoxelMergeRun, EachVoxelNodeTakesItsCachesOfTheCompletedTiles)
{
    CatalogTerrainPipelineOptions options;
    std::vector<CatalogPipelineTileResult> results(3);
    results[0].ok = true;
    results[0].steps.voxel_caches = {"/s/tile_1/a.bin", "/s/tile_1/b.bin"};
    results[1].ok = false; // failed: its caches, if any, are not merged
    results[1].steps.voxel_caches = {"/s/tile_2/a.bin", "/s/tile_2/b.bin"};
    results[2].ok = true;
    results[2].steps.voxel_caches = {"/s/tile_3/a.bin", "/s/tile_3/b.bin"};
    EXPECT_TRUE(tarvikCatalogVoxelNodeCaches(options, results).empty());
    options.steps.voxels.push_back({12, "{}", false, {}});
    options.steps.voxels.push_back({5, R"({"xy":2})", false, {}});
    const auto nodes = tarvikCatalogVoxelNodeCaches(options, results);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes.at(12), std::vector<fs::path>({"/s/tile_1/a.bin", "/s/tile_3/a.bin"}));
    EXPECT_EQ(nodes.at(5), std::vector<fs::path>({"/s/tile_1/b.bin", "/s/tile_3/b.bin"}));
}

} // namespace
} // namespace tarvik
