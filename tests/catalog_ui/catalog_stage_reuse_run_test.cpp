// The desktop Catalog run of Input -> Noise -> Ground -> DTM -> Height
// Normalization -> CHM on a narrow strip across the four bcts tiles, offscreen, run again: with
// "Resume successful unchanged stages" every tile takes its five stages
// (noise, ground, DTM, heights, CHM) from its cache folder and neither a stage
// file nor a tile product is written again; a changed CHM setting reuses the
// other four, writes new CHM stage files and CHM products only, and leaves
// the noise, ground, DTM and heights files and products as they were. With
// a step between two Ground filtering nodes, each ground keeps its own stage.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "catalog/catalog_pipeline_options.h"
#include "catalog_ui/bcts_tiles.h"
#include "catalog_ui/catalog_window_fixture.h"
#include "catalog_ui/catalog_panel.h"
#include "catalog_ui/catalog_run.h"
#include "project/add_point_clouds.h"
#include "runtime/worker_pool.h"
#include "scene/scene_model.h"
#include "support/bcts_strip.h"
#include "support/test_support.h"
#include "flow_run/workflow_run.h"
#include "window/catalog_window.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

using Times = std::map<fs::path, fs::file_time_type>;

Times stageFiles(const fs::path& cache)
{
    Times times;
    if (fs::is_directory(cache))
        for (const auto& e : fs::recursive_directory_iterator(cache))
            if (e.is_regular_file() && e.path().parent_path().filename().string().rfind("tile_", 0) == 0)
                times[e.path()] = e.last_write_time();
    return times;
}

// The stage names (file name up to the key) of the files new or written
// again since `before`, with their counts.
std::map<std::string, int> writtenStages(const Times& before, const Times& after)
{
    std::map<std::string, int> stages;
    for (const auto& [path, time] : after) {
        const auto it = before.find(path);
        if (it != before.end() && it->second == time)
            continue;
        const std::string name = path.filename().string();
        ++stages[name.substr(0, name.rfind('_'))];
    }
    return stages;
}

// The product files (metadata sidecars and the run's record of its settings
// aside) new or written again since `before`, counted by their folder below
// Products.
std::map<std::string, int> writtenProducts(const fs::path& products, Times& before)
{
    std::map<std::string, int> folders;
    for (const auto& e : fs::recursive_directory_iterator(products)) {
        if (!e.is_regular_file() || e.path().extension() == ".json" || e.path().filename() == ".tarvik_catalog_run")
            continue;
        const auto it = before.find(e.path());
        if (it == before.end() || it->second != e.last_write_time())
            ++folders[e.path().parent_path().lexically_relative(products).string()];
        before[e.path()] = e.last_write_time();
    }
    return folders;
}

std::string text(const std::map<std::string, int>& stages)
{
    std::string out;
    for (const auto& [stage, count] : stages)
        out += (out.empty() ? "" : ", ") + stage + " x" + std::to_string(count);
    return out.empty() ? "none" : out;
}

// One Catalog run of the window's plan, which must complete; the tiles'
// state lines after it.
QStringList runCatalog(TarvikMainWindow& window, QStringList& log, const char* what)
{
    log.clear();
    window.callCommandIfRegistered(QStringLiteral("runCatalogWithRescue"));
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("Catalog processing complete"))
        << what << "\n" << log.join('\n').toStdString();
    QStringList labels;
    for (const CatalogPlanTile& tile : window.catalogPlan.tiles)
        labels << QString::fromStdString(tile.state_text);
    return labels;
}

TEST(CatalogStageReuseRun, RerunReusesEveryStageAndACHMSettingWritesOnlyCHMStages)
{
    test::TempDir dir;
    const std::vector<fs::path> tiles = test::copy_bcts_strip(dir.path() / "tiles", test::shared_bcts_narrow_strip());
    if (tiles.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    TarvikMainWindow window;
    QStringList log;
    test::prepareCatalogWindow(window, &log);
    WorkflowGraph graph;
    const std::vector<std::uint32_t> chain = test::addNodeChain(
        graph, {WorkflowTaskType::InputLas, WorkflowTaskType::NoiseRemoval, WorkflowTaskType::GroundFiltering,
                WorkflowTaskType::Dtm, WorkflowTaskType::HeightNormalization, WorkflowTaskType::Chm});
    ASSERT_EQ(chain.size(), 6u);
    const std::uint32_t chm = chain[5];
    tarvikWorkflowRunSession(window).editor.graph = &graph;
    ASSERT_TRUE(tarvikRegisterTileCollection(window, test::qPaths(tiles), QStringLiteral("Tiles")));
    CatalogWindow& panel = *window.catalogPanel;
    panel.manualBufferBox->setValue(25.0);
    panel.ownTilesCheck->setChecked(true);
    panel.tilesAtOnceBox->setValue(std::min(2, panel.tilesAtOnceBox->maximum()));
    window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
    ASSERT_EQ(window.catalogPlan.active_tile_count(), 4u);

    const fs::path run = dir.path() / "tiles" / "Run";
    const fs::path cache = run / "Cache" / "TarvikFlow";
    const fs::path finalDtm = run / "Products" / "DTM" / "final_DTM.tif";
    const auto runOnce = [&](const char* what) { return runCatalog(window, log, what); };

    runOnce("first run");
    Times products;
    writtenProducts(run / "Products", products);
    const Times first = stageFiles(cache);
    ASSERT_FALSE(first.empty());
    std::printf("desktop first run: stage files %s\n", text(writtenStages({}, first)).c_str());

    // The final DTM deleted, so that the run is not answered with "nothing
    // to do": every stage of every tile comes from the cache.
    fs::remove(finalDtm);
    const QStringList again = runOnce("unchanged rerun");
    const Times second = stageFiles(cache);
    for (const QString& label : again)
        EXPECT_EQ(label, QStringLiteral("Complete (5 stage(s) reused)"));
    EXPECT_TRUE(writtenStages(first, second).empty()) << text(writtenStages(first, second));
    EXPECT_TRUE(fs::exists(finalDtm));
    const std::map<std::string, int> rewritten = writtenProducts(run / "Products", products);
    std::printf("desktop unchanged rerun: tiles %s; stage files written again: %s; products written again: %s\n",
                again.join(QStringLiteral(" | ")).toStdString().c_str(), text(writtenStages(first, second)).c_str(),
                text(rewritten).c_str());
    // Only the final DTM removed above is written again.
    EXPECT_EQ(rewritten, (std::map<std::string, int>{{"DTM", 1}})) << text(rewritten);

    // A CHM setting: new CHM stage files; noise, ground and DTM untouched.
    graph.find_node(chm)->resolution = graph.find_node(chm)->resolution * 2.0;
    const QStringList changed = runOnce("CHM changed");
    const Times third = stageFiles(cache);
    const std::map<std::string, int> written = writtenStages(second, third);
    const std::map<std::string, int> chmProducts = writtenProducts(run / "Products", products);
    std::printf("desktop CHM resolution doubled: tiles %s; stage files written: %s; products written: %s\n",
                changed.join(QStringLiteral(" | ")).toStdString().c_str(), text(written).c_str(),
                text(chmProducts).c_str());
    // The CHM the parallel step made again is taken by the tile loop as a
    // reused stage too: every stage of the tile counts.
    for (const QString& label : changed)
        EXPECT_EQ(label, QStringLiteral("Complete (5 stage(s) reused)"));
    for (const auto& [stage, count] : written)
        EXPECT_EQ(stage.rfind("chm", 0), 0u) << stage << " x" << count;
    for (const auto& [folder, count] : chmProducts)
        EXPECT_EQ(folder.rfind("CHM", 0), 0u) << folder << " x" << count;
    EXPECT_EQ(written.count("chm"), 1u) << text(written);
    for (const auto& [path, time] : second) {
        const auto it = third.find(path);
        EXPECT_TRUE(it != third.end() && it->second == time) << path;
    }
}

// Input -> Ground A (PTD) -> DTM -> Ground B (CSF) -> Height Normalization:
// the DTM stands on A, the heights on B. An unchanged rerun takes all four
// stages of every tile from its cache folder; a changed setting of B writes
// B's ground stage and the heights again and leaves A's ground, the DTM and
// its products as they were.
TEST(CatalogStageReuseRun, ALaterGroundNodesSettingLeavesTheStagesOfTheEarlierGround)
{
    test::TempDir dir;
    const std::vector<fs::path> tiles = test::copy_bcts_strip(dir.path() / "tiles", test::shared_bcts_narrow_strip());
    if (tiles.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    TarvikMainWindow window;
    QStringList log;
    test::prepareCatalogWindow(window, &log);
    using T = WorkflowTaskType;
    WorkflowGraph graph;
    const std::uint32_t input = graph.add_node(T::InputLas, 0, 0);
    const std::uint32_t groundA = graph.add_node(T::GroundFiltering, 0, 0);
    const std::uint32_t dtm = graph.add_node(T::Dtm, 0, 0);
    const std::uint32_t groundB = graph.add_node(T::GroundFiltering, 0, 0);
    const std::uint32_t heights = graph.add_node(T::HeightNormalization, 0, 0);
    graph.find_node(groundA)->method = 0;
    graph.find_node(groundB)->method = 2;
    for (const auto& [from, to] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {input, groundA}, {groundA, dtm}, {groundA, groundB}, {groundB, heights}})
        ASSERT_TRUE(graph.connect(from, to));
    tarvikWorkflowRunSession(window).editor.graph = &graph;
    ASSERT_TRUE(tarvikRegisterTileCollection(window, test::qPaths(tiles), QStringLiteral("Tiles")));
    CatalogWindow& panel = *window.catalogPanel;
    panel.manualBufferBox->setValue(25.0);
    panel.ownTilesCheck->setChecked(true);
    panel.tilesAtOnceBox->setValue(std::min(2, panel.tilesAtOnceBox->maximum()));
    window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
    ASSERT_EQ(window.catalogPlan.active_tile_count(), 4u);

    const fs::path run = dir.path() / "tiles" / "Run";
    const fs::path cache = run / "Cache" / "TarvikFlow";
    const auto runOnce = [&](const char* what) { return runCatalog(window, log, what); };
    runOnce("first run");
    Times products;
    writtenProducts(run / "Products", products);
    const Times first = stageFiles(cache);
    const std::map<std::string, int> made = writtenStages({}, first);
    std::printf("ground chain, first run: stage files %s\n", text(made).c_str());
    // Two grounds (mask and mesh each) per tile.
    EXPECT_EQ(made.count("ground"), 1u);
    EXPECT_EQ(made.at("ground"), 8) << text(made);

    fs::remove(run / "Products" / "DTM" / "final_DTM.tif");
    const QStringList again = runOnce("unchanged rerun");
    const Times second = stageFiles(cache);
    for (const QString& label : again)
        EXPECT_EQ(label, QStringLiteral("Complete (4 stage(s) reused)"));
    EXPECT_TRUE(writtenStages(first, second).empty()) << text(writtenStages(first, second));
    EXPECT_EQ(writtenProducts(run / "Products", products), (std::map<std::string, int>{{"DTM", 1}}));

    graph.find_node(groundB)->ground.csf_cloth_resolution = 1.0f;
    const QStringList changed = runOnce("ground B changed");
    const Times third = stageFiles(cache);
    const std::map<std::string, int> written = writtenStages(second, third);
    const std::map<std::string, int> rewritten = writtenProducts(run / "Products", products);
    std::printf("ground chain, ground B changed: tiles %s; stage files written: %s; products written: %s\n",
                changed.join(QStringLiteral(" | ")).toStdString().c_str(), text(written).c_str(),
                text(rewritten).c_str());
    // A's ground and the DTM read back; B's ground and the heights computed.
    for (const QString& label : changed)
        EXPECT_EQ(label, QStringLiteral("Complete (2 stage(s) reused)"));
    EXPECT_EQ(written.count("dtm"), 0u) << text(written);
    EXPECT_EQ(written.count("ground"), 1u) << text(written);
    EXPECT_EQ(written.at("ground"), 4) << text(written);
    for (const auto& [path, time] : second) {
        const auto it = third.find(path);
        EXPECT_TRUE(it != third.end() && it->second == time) << path;
    }
    EXPECT_EQ(rewritten.count("DTM"), 0u) << text(rewritten);
    EXPECT_EQ(rewritten.count("Normalized"), 1u) << text(rewritten);
}

} // namespace
} // namespace tarvik
