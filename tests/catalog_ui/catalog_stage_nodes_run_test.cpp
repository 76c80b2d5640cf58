// The workflow editor's nodes during Catalog runs of the window over a strip
// across the four bcts tiles, one tile at a time, as the editor repaints them: each tile
// begins the nodes with its ordinal and the tile count, the node whose stage
// is at work runs with its percent, stages read back from the cache mark
// their nodes complete and reused, and every run ends with the nodes as
// before (complete, no tile).

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QLabel>
#include <QSpinBox>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/paint_watch.h"
#include "catalog/catalog_pipeline.h"
#include "catalog_ui/bcts_tiles.h"
#include "catalog_ui/catalog_window_fixture.h"
#include "catalog_ui/catalog_display_state.h"
#include "catalog_ui/catalog_panel.h"
#include "catalog_ui/catalog_run.h"
#include "project/add_point_clouds.h"
#include "runtime/worker_pool.h"
#include "scene/scene_model.h"
#include "support/bcts_strip.h"
#include "support/test_support.h"
#include "flow_run/workflow_run.h"
#include "views/map_canvas.h"
#include "window/catalog_window.h"
#include "window/main_window.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// One node as a repaint showed it.
struct Shown {
    int state = 0;
    int percent = 0;
    int tile = 0;
    int tiles = 0;
    bool reused = false;
    bool operator==(const Shown&) const = default;
};

// The chain's nodes: input, ground, DTM, heights, CHM.
using Frame = std::array<Shown, 5>;
enum { kInput, kGround, kDtm, kNorm, kChm };

struct NodeRun {
    test::TempDir dir;
    // A strip across the four bcts tiles: four files meeting at every border.
    std::vector<fs::path> tiles = test::copy_bcts_strip(dir.path() / "tiles");
    TarvikMainWindow window;
    WorkflowGraph graph;
    std::array<std::uint32_t, 5> ids{};
    std::vector<Frame> frames;

    NodeRun()
    {
        test::prepareCatalogWindow(window);
        const std::vector<std::uint32_t> chain =
            test::addNodeChain(graph, {WorkflowTaskType::InputLas, WorkflowTaskType::GroundFiltering,
                                       WorkflowTaskType::Dtm, WorkflowTaskType::HeightNormalization,
                                       WorkflowTaskType::Chm});
        EXPECT_EQ(chain.size(), ids.size());
        std::copy_n(chain.begin(), std::min(chain.size(), ids.size()), ids.begin());
        WorkflowRunSession& session = tarvikWorkflowRunSession(window);
        session.editor.graph = &graph;
        // What the editor shows at every repaint, each change once.
        session.editor.repaintGraph = [this] {
            Frame f;
            for (std::size_t k = 0; k < ids.size(); ++k) {
                const WorkflowNode& n = *graph.find_node(ids[k]);
                f[k] = {n.run_state, static_cast<int>(n.progress), n.current_tile, n.tile_count, n.snapshot.reused};
            }
            if (frames.empty() || frames.back() != f)
                frames.push_back(f);
        };
    }
    bool open(int tilesAtOnce = 1)
    {
        if (!tarvikRegisterTileCollection(window, test::qPaths(tiles), QStringLiteral("Tiles")))
            return false;
        CatalogWindow& panel = *window.catalogPanel;
        panel.manualBufferBox->setValue(25.0);
        panel.ownTilesCheck->setChecked(true);
        // One tile at a time: the tile loop computes every tile itself.
        panel.tilesAtOnceBox->setValue(tilesAtOnce);
        window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
        return window.catalogPlan.active_tile_count() == 4;
    }
    // A run of the window; the frames it painted before its end.
    std::vector<Frame> run()
    {
        frames.clear();
        window.callCommandIfRegistered(QStringLiteral("runCatalogWithRescue"));
        return frames;
    }
    QString status() const { return window.statusLabel->text(); }
};

std::string text(const Frame& f)
{
    std::string out;
    for (const Shown& s : f)
        out += std::to_string(s.state) + "/" + std::to_string(s.percent) + (s.reused ? "R" : "") + "@" +
               std::to_string(s.tile) + "/" + std::to_string(s.tiles) + " ";
    return out;
}

std::string text(const std::vector<Frame>& frames)
{
    std::string out;
    for (const Frame& f : frames)
        out += text(f) + "\n";
    return out;
}

// The frames painted while a tile was followed (the run's end excluded).
std::vector<Frame> duringTiles(const std::vector<Frame>& frames)
{
    std::vector<Frame> out;
    std::copy_if(frames.begin(), frames.end(), std::back_inserter(out),
                 [](const Frame& f) { return f[kGround].tile > 0; });
    return out;
}

// Every run ends as the editor showed a run's end before the nodes followed
// the tiles: each node complete at 100 %, no tile.
void expectRunEnd(const std::vector<Frame>& frames)
{
    ASSERT_FALSE(frames.empty());
    for (const Shown& s : frames.back()) {
        EXPECT_EQ(s.state, 3) << text(frames.back());
        EXPECT_EQ(s.percent, 100);
        EXPECT_EQ(s.tile, 0);
        EXPECT_EQ(s.tiles, 0);
    }
}

// One run of four tiles at a time with the 2D map shown, made by the first
// case that asks for it and kept for the other: the editor's frames and what
// the map painted under the collecting caption.
struct SideBySideRun {
    NodeRun run;
    bool opened = false;
    std::vector<Frame> frames;
    QString status;
    bool computedPainted = false, collectedPainted = false;
    std::string painted;

    SideBySideRun()
    {
        if (run.tiles.empty())
            return;
        opened = run.open(4);
        if (!opened || run.window.mapCanvas == nullptr)
            return;
        run.window.resize(1200, 800);
        run.window.show();
        run.window.showMapView(true);
        QCoreApplication::processEvents();
        const QString collecting = QStringLiteral("Collecting the products of each tile");
        PaintWatch watch([&] {
            const CatalogDisplayState display = tarvikCatalogDisplayState(run.window);
            if (display.caption != collecting || display.tiles.empty())
                return;
            const auto all = [&](int code) {
                return std::all_of(display.tiles.begin(), display.tiles.end(),
                                   [code](const CatalogDisplayTile& t) { return t.state == code; });
            };
            computedPainted = computedPainted || all(4);
            collectedPainted = collectedPainted || all(5);
            for (const CatalogDisplayTile& t : display.tiles)
                painted += std::to_string(t.state);
            painted += " ";
        });
        run.window.mapCanvas->installEventFilter(&watch);
        frames = run.run();
        run.window.mapCanvas->removeEventFilter(&watch);
        status = run.status();
    }
};

class CatalogStageNodesRun : public ::testing::Test {
protected:
    static const SideBySideRun& sideBySide()
    {
        if (!sideBySide_)
            sideBySide_ = new SideBySideRun;
        return *sideBySide_;
    }
    // The window goes before the application does.
    static void TearDownTestSuite()
    {
        delete sideBySide_;
        sideBySide_ = nullptr;
    }

private:
    static SideBySideRun* sideBySide_;
};

SideBySideRun* CatalogStageNodesRun::sideBySide_ = nullptr;

TEST_F(CatalogStageNodesRun, BctsNodesFollowEachTileAndMarkTheStagesReadBackFromTheCache)
{
    NodeRun r;
    if (r.tiles.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    ASSERT_TRUE(r.open());

    // 1. Every stage computed.
    const std::vector<Frame> first = r.run();
    ASSERT_EQ(r.status(), QStringLiteral("Catalog processing complete"));
    const std::vector<Frame> computed = duringTiles(first);
    ASSERT_FALSE(computed.empty()) << text(first);
    std::set<int> seen;
    int last = 0;
    bool chmAtWork = false;
    for (const Frame& f : computed) {
        for (const Shown& s : f) {
            EXPECT_EQ(s.tiles, 4) << text(f);
            EXPECT_EQ(s.tile, f[kGround].tile) << "one tile on every node: " << text(f);
            EXPECT_FALSE(s.reused) << "nothing to reuse yet: " << text(f);
            EXPECT_NE(s.state, 3) << text(f);
        }
        EXPECT_GE(f[kGround].tile, last) << "tiles in order";
        last = f[kGround].tile;
        seen.insert(last);
        // The node at work runs; the stages after it wait.
        if (f[kChm].state == 2 && f[kChm].percent < 100)
            chmAtWork = chmAtWork || (f[kGround].percent == 100 && f[kDtm].percent == 100 && f[kNorm].percent == 100);
    }
    EXPECT_EQ(seen, (std::set<int>{1, 2, 3, 4})) << text(computed);
    for (int tile = 1; tile <= 4; ++tile)
        EXPECT_TRUE(std::any_of(computed.begin(), computed.end(),
                                [tile](const Frame& f) {
                                    return f[kGround].tile == tile && f[kInput].state == 2 &&
                                           f[kInput].percent == 100 && f[kGround].state == 2 &&
                                           f[kGround].percent < 100 && f[kDtm].state == 0 && f[kChm].state == 0;
                                }))
            << "tile " << tile << " filtering its ground:\n" << text(computed);
    EXPECT_TRUE(chmAtWork) << text(computed);
    expectRunEnd(first);

    // 2. Resumed with the products in place: each tile is served whole
    // from the cache, its stages all reused.
    fs::remove(r.dir.path() / "tiles" / "Run" / "Products" / "DTM" / "final_DTM.tif");
    const std::vector<Frame> second = r.run();
    ASSERT_EQ(r.status(), QStringLiteral("Catalog processing complete"));
    for (const CatalogPlanTile& tile : r.window.catalogPlan.tiles)
        EXPECT_EQ(tile.state_text, "Complete (4 stage(s) reused)") << tile.id;
    const std::vector<Frame> served = duringTiles(second);
    ASSERT_FALSE(served.empty()) << text(second);
    for (const Frame& f : served)
        for (int k = kGround; k <= kChm; ++k)
            EXPECT_NE(f[k].state, 2) << "nothing computed: " << text(f);
    EXPECT_TRUE(std::any_of(served.begin(), served.end(), [](const Frame& f) {
        return std::all_of(f.begin() + kGround, f.end(),
                           [](const Shown& s) { return s.state == 3 && s.percent == 100 && s.reused; });
    })) << text(second);
    expectRunEnd(second);

    // 3. A fresh editor and another CHM resolution: the ground, DTM and
    // heights come from the stage files, the CHM is computed.
    for (WorkflowNode& node : r.graph.nodes) {
        node.run_state = 0;
        node.progress = 0.0f;
        node.snapshot.reused = false;
    }
    r.graph.find_node(r.ids[kChm])->resolution += 0.5;
    const std::vector<Frame> third = r.run();
    ASSERT_EQ(r.status(), QStringLiteral("Catalog processing complete"));
    for (const CatalogPlanTile& tile : r.window.catalogPlan.tiles)
        EXPECT_EQ(tile.state_text, "Complete (3 stage(s) reused)") << tile.id;
    const std::vector<Frame> partly = duringTiles(third);
    ASSERT_FALSE(partly.empty()) << text(third);
    for (const Frame& f : partly)
        EXPECT_FALSE(f[kChm].reused) << text(f);
    EXPECT_TRUE(std::any_of(partly.begin(), partly.end(), [](const Frame& f) {
        const auto reused = [](const Shown& s) { return s.state == 3 && s.percent == 100 && s.reused; };
        return reused(f[kGround]) && reused(f[kDtm]) && reused(f[kNorm]) && f[kChm].state == 2;
    })) << text(third);
    expectRunEnd(third);
}

// Four tiles at a time: the parallel stages compute the tiles side by side,
// then the tile loop collects them one after another; the editor follows
// them in order and the run ends as before.
TEST_F(CatalogStageNodesRun, BctsTilesSideBySideAreFollowedInOrderAndTheRunEndsAsBefore)
{
    const SideBySideRun& r = sideBySide();
    if (r.run.tiles.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    ASSERT_TRUE(r.opened);
    ASSERT_NE(r.run.window.mapCanvas, nullptr);
    ASSERT_EQ(r.status, QStringLiteral("Catalog processing complete"));
    int last = 0;
    for (const Frame& f : duringTiles(r.frames)) {
        EXPECT_GE(f[kGround].tile, last) << text(r.frames);
        last = f[kGround].tile;
        for (const Shown& s : f) {
            EXPECT_EQ(s.tiles, 4) << text(f);
            EXPECT_NE(s.state, 4) << text(f);
        }
    }
    expectRunEnd(r.frames);
}

// The same run with the 2D map shown: the map paints the tiles the parallel
// stages computed (4) and, before the final products begin, every tile
// collected (5), both under the collecting caption, however quickly the tile
// loop collects them (all four may be collected within one tick of the
// window).
TEST_F(CatalogStageNodesRun, BctsMapPaintsTheCollectedTilesBeforeTheFinalProducts)
{
    if (hardware_thread_count() < 2)
        GTEST_SKIP() << "one hardware thread: the run never takes two tiles at a time";
    const SideBySideRun& r = sideBySide();
    if (r.run.tiles.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    ASSERT_TRUE(r.opened);
    ASSERT_NE(r.run.window.mapCanvas, nullptr);
    ASSERT_EQ(r.status, QStringLiteral("Catalog processing complete"));
    EXPECT_TRUE(r.computedPainted) << r.painted;
    EXPECT_TRUE(r.collectedPainted) << r.painted;
}

} // namespace
} // namespace tarvik
