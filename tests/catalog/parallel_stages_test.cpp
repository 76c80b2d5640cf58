// The workers of the parallel tile stages, driven through the run engine's
// hook as a Catalog run drives them: how many run, when they count as
// finished, what a stop leaves, how a failing tile is recorded and which
// failures count as running out of memory; the node kinds, the tile core and
// the result budget.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/parallel_stage_fixture.h"
#include "catalog/parallel_stages.h"

namespace tarvik {
namespace {

using test::run_to_end;

// n tiles with ids 1 to n and the terrain chain's nodes.
CatalogParallelStages::Config tiles_config(std::uint64_t n)
{
    // Ids start at 1, while tileState, tileId and tileProgress take an index from 0: the tile with
    // id 2 is at index 1.
    CatalogParallelStages::Config cfg;
    cfg.nodes = test::terrain_chain();
    for (std::uint64_t id = 1; id <= n; ++id) {
        CatalogParallelTile tile;
        tile.id = id;
        cfg.tiles.push_back(tile);
    }
    // The engines built on this config report one stage per tile, Ground, although four nodes are
    // listed. A test whose engine reports more stages must raise this count.
    cfg.engineStageCount = 1;
    return cfg;
}

// An engine whose tiles stand still inside their stage until released,
// counting how many stand there at once and polling the stop as the
// engine's stages do.
struct GateEngine {
    // Guards all the fields below while workers run. The tests read `most`, `entered` and
    // `threads` without it only after join().
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    // `inside` falls again when a tile leaves, `most` keeps its highest value, and `entered` only
    // grows.
    int inside = 0, most = 0, entered = 0;
    std::set<std::thread::id> threads;

    // The returned function holds a pointer to this engine, so the engine must outlive the
    // workers. The tests declare it before the CatalogParallelStages, which is therefore destroyed
    // first.
    std::function<bool(const CatalogParallelTile&, const CatalogEngineStageHooks&, std::string&)> hook()
    {
        return [this](const CatalogParallelTile&, const CatalogEngineStageHooks& hooks, std::string&) {
            std::unique_lock<std::mutex> lock(mutex);
            ++entered;
            most = std::max(most, ++inside);
            threads.insert(std::this_thread::get_id());
            changed.notify_all();
            while (!open) {
                // A stop request does not notify `changed`, so the wait ends every 2 ms to poll
                // for it. Without the timeout a stopped tile would sleep until release().
                changed.wait_for(lock, std::chrono::milliseconds(2));
                if (hooks.stopRequested()) {
                    // The count has to drop before stopCheck() throws, because nothing after that
                    // call runs. The lock is given up as well, so that no hook is called with the
                    // mutex held.
                    --inside;
                    lock.unlock();
                    hooks.stopCheck(); // throws the stop on the tile's thread
                    return false;
                }
            }
            --inside;
            lock.unlock();
            // Reported without the lock and only on the released path, so a stopped tile leaves no
            // completed stage.
            hooks.stageDone(WorkflowTaskType::GroundFiltering, 0.0, false);
            return true;
        };
    }
    // Waits (at most a minute, so a fault cannot hang the suite) until n tiles entered.
    bool wait_entered(int n)
    {
        // Because `entered` never falls, the condition stays true once reached, even if tiles have
        // left again. The result is false when the minute runs out.
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::minutes(1), [&] { return entered >= n; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST(ParallelStageWorkers, WorkerCountsFollowTilesAtOnce)
{
    struct Case {
        std::int32_t tiles_at_once;
        int workers;
    };
    // Zero and negative values still give one worker.
    for (const Case c : {Case{0, 1}, Case{-3, 1}, Case{3, 3}, Case{8, 8}}) {
        // Two tiles more than workers: with 3 workers there are 5 tiles, so a surplus worker would
        // find a tile to enter and push `most` above 3.
        CatalogParallelStages::Config cfg = tiles_config(static_cast<std::uint64_t>(c.workers) + 2);
        cfg.tilesAtOnce = c.tiles_at_once;
        GateEngine engine;
        cfg.engineStages = engine.hook();
        CatalogParallelStages stages;
        stages.start(cfg);
        ASSERT_TRUE(engine.wait_entered(c.workers)) << c.tiles_at_once;
        // Stable to read here, since the gate is closed and no tile can finish before release().
        EXPECT_EQ(stages.runningTileCount(), static_cast<std::uint64_t>(c.workers)) << c.tiles_at_once;
        engine.release();
        while (!stages.allWorkersFinished())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stages.join();
        EXPECT_EQ(engine.most, c.workers) << c.tiles_at_once;
        // The gate opens only after as many tiles as workers have entered, so each worker has held
        // a tile and left its thread id. On a quick engine one worker could have taken them all.
        EXPECT_EQ(engine.threads.size(), static_cast<std::size_t>(c.workers)) << c.tiles_at_once;
        EXPECT_EQ(stages.finishedTileCount(), cfg.tiles.size()) << c.tiles_at_once;
        // One past the last index is answered with 0 for both state and id instead of an error.
        EXPECT_EQ(stages.tileState(stages.tileCount()), 0);
        EXPECT_EQ(stages.tileId(stages.tileCount()), 0u);
        EXPECT_EQ(stages.tileId(1), 2u);
    }
}

TEST(ParallelStageWorkers, AllWorkersFinishedWaitsForEveryWorker)
{
    CatalogParallelStages::Config cfg = tiles_config(5);
    // More workers than tiles, so some find no work while the others are held at the gate.
    // Finished must mean that every worker has returned, not that no tile is left to take.
    cfg.tilesAtOnce = 8;
    GateEngine engine;
    cfg.engineStages = engine.hook();
    CatalogParallelStages stages;
    stages.start(cfg);
    ASSERT_TRUE(engine.wait_entered(5));
    // Three workers found the counter past the end; five are inside tiles.
    EXPECT_FALSE(stages.allWorkersFinished());
    EXPECT_EQ(stages.runningTileCount(), 5u);
    engine.release();
    while (!stages.allWorkersFinished())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stages.join();
    EXPECT_EQ(stages.finishedTileCount(), 5u);
    EXPECT_EQ(stages.failedTileCount(), 0u);
    // One entry per tile, since the gate engine reports a single stage.
    EXPECT_EQ(stages.completedStages().size(), 5u);
}

TEST(ParallelStageWorkers, StopLeavesRunningTilesFailedAndUntakenTilesPending)
{
    // Two workers hold tiles 1 and 2 at the gate, which this test never opens, so the stop is
    // their only way out. Tiles 3 and 4 are still untaken at that moment.
    CatalogParallelStages::Config cfg = tiles_config(4);
    cfg.tilesAtOnce = 2;
    GateEngine engine;
    cfg.engineStages = engine.hook();
    CatalogParallelStages stages;
    stages.start(cfg);
    ASSERT_TRUE(engine.wait_entered(2));
    stages.requestStop();
    while (!stages.allWorkersFinished())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stages.join();
    // State 3 is a failed tile, 0 one that was never taken and 2, in the other tests, a finished
    // one.
    EXPECT_EQ(stages.tileState(0), 3);
    EXPECT_EQ(stages.tileState(1), 3);
    EXPECT_EQ(stages.tileState(2), 0);
    EXPECT_EQ(stages.tileState(3), 0);
    // Still 2: neither worker took another tile after the stop.
    EXPECT_EQ(engine.entered, 2);
    EXPECT_TRUE(stages.completedStages().empty());
    // A stop marks its tiles failed, yet it writes no log line and is not taken for a memory
    // failure.
    EXPECT_TRUE(stages.takeLogLines().empty());
    EXPECT_FALSE(stages.memoryFailure());
}

TEST(ParallelStageWorkers, ExceptionsFailTheTileAndAllocationFailuresAreMarked)
{
    struct Case {
        const char* name;
        // Either throws or returns false; the string is the log line the engine may fill in before
        // returning false.
        std::function<bool(std::string&)> second; // what the second tile's engine does
        bool memory;
        std::string line;
    };
    const std::string left = "); the tile loop computes it.";
    // A failure counts as memory by its type for bad_alloc, otherwise by its text, whatever the
    // capitals: "Not enough Memory" counts, "broken input" does not. A thrown int has no text and
    // is logged as an unknown exception. A line filled in by the engine itself is logged as it
    // stands, without the wrapping sentence.
    const std::vector<Case> cases = {
        {"bad_alloc", [](std::string&) -> bool { throw std::bad_alloc(); }, true,
         "Tile 2 | parallel stages failed (std::bad_alloc" + left},
        // A container asked for more than it can ever hold: a bug or bad
        // input, not a lack of memory.
        {"length_error", [](std::string&) -> bool { throw std::length_error("vector::reserve"); }, false,
         "Tile 2 | parallel stages failed (vector::reserve" + left},
        {"memory text", [](std::string&) -> bool { throw std::runtime_error("out of memory in a buffer"); }, true,
         "Tile 2 | parallel stages failed (out of memory in a buffer" + left},
        {"memory text in capitals",
         [](std::string&) -> bool { throw std::runtime_error("Not enough Memory for the mesh"); }, true,
         "Tile 2 | parallel stages failed (Not enough Memory for the mesh" + left},
        {"other", [](std::string&) -> bool { throw std::runtime_error("broken input"); }, false,
         "Tile 2 | parallel stages failed (broken input" + left},
        {"unknown", [](std::string&) -> bool { throw 7; }, false,
         "Tile 2 | parallel stages failed (unknown exception" + left},
        {"failure line",
         [](std::string& line) {
             line = "Tile 2 | parallel DTM failed (Core DTM is empty.)";
             return false;
         },
         false, "Tile 2 | parallel DTM failed (Core DTM is empty.)"},
    };
    for (const Case& c : cases) {
        CatalogParallelStages::Config cfg = tiles_config(3);
        cfg.tilesAtOnce = 1; // one worker: the tiles in order
        // Holding the case by reference works because run_to_end joins the workers before the loop
        // moves on.
        cfg.engineStages = [&c](const CatalogParallelTile& tile, const CatalogEngineStageHooks& hooks,
                                std::string& line) {
            if (tile.id == 2)
                return c.second(line);
            hooks.stageDone(WorkflowTaskType::GroundFiltering, 0.0, false);
            return true;
        };
        CatalogParallelStages stages;
        run_to_end(stages, cfg);
        // The failed tile is left to the tile loop; the worker goes on.
        EXPECT_EQ(stages.tileState(0), 2) << c.name;
        // Index 1 is the tile with id 2. Index 2 being finished shows that the only worker
        // survived the exception.
        EXPECT_EQ(stages.tileState(1), 3) << c.name;
        EXPECT_EQ(stages.tileState(2), 2) << c.name;
        EXPECT_EQ(stages.failedTileCount(), 1u) << c.name;
        EXPECT_EQ(stages.memoryFailure(), c.memory) << c.name;
        // This is the tile's id, not its index. Ids start at 1, which leaves 0 free to mean none.
        EXPECT_EQ(stages.firstMemoryFailureTile(), c.memory ? 2u : 0u) << c.name;
        const std::vector<std::string> lines = stages.takeLogLines();
        // Counted rather than compared as a whole list, so other log lines may be present, but the
        // failure must appear exactly once.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1) << c.name << ::testing::PrintToString(lines);
        // Pairs of tile id and node id: Ground is node 1, and the failed tile 2 has none.
        EXPECT_EQ(stages.completedStages(), (std::set<std::pair<std::uint64_t, std::int32_t>>{{1, 1}, {3, 1}}))
            << c.name;
    }
}

// The engine's stages are recorded against the workflow's nodes whichever of
// the two codes a terrain node carries, with their seconds.
TEST(ParallelStageWorkers, StagesAreRecordedAgainstTheirNodesUnderEitherCode)
{
    CatalogParallelStages::Config cfg = tiles_config(1);
    // The ids 5 to 8 differ from the positions in the list, so a stage recorded by position
    // instead of node id would show up.
    cfg.nodes = {test::stage_node(5, WorkflowTaskType::GroundFiltering, "Ground"),
                 test::stage_node(6, WorkflowTaskType::DtmAlias, "DTM"),
                 test::stage_node(7, WorkflowTaskType::HeightNormalizationAlias, "Normalize"),
                 test::stage_node(8, WorkflowTaskType::ChmTerrain, "CHM")};
    cfg.engineStageCount = 4;
    // The engine reports Dtm, HeightNormalization and Chm, while the nodes carry the other code of
    // each. Matching on equal codes alone would record only Ground.
    cfg.engineStages = [](const CatalogParallelTile&, const CatalogEngineStageHooks& hooks, std::string&) {
        hooks.stageDone(WorkflowTaskType::GroundFiltering, 1.0, false);
        hooks.stageDone(WorkflowTaskType::Dtm, 2.0, false);
        hooks.stageDone(WorkflowTaskType::HeightNormalization, 3.0, false);
        hooks.stageDone(WorkflowTaskType::Chm, 4.0, true);
        return true;
    };
    CatalogParallelStages stages;
    run_to_end(stages, cfg);
    EXPECT_EQ(stages.completedStages(),
              (std::set<std::pair<std::uint64_t, std::int32_t>>{{1, 5}, {1, 6}, {1, 7}, {1, 8}}));
    // Each stage has a different time, so seconds credited to the wrong node would be noticed.
    EXPECT_EQ(stages.nodeSeconds(), (std::map<std::int32_t, double>{{5, 1.0}, {6, 2.0}, {7, 3.0}, {8, 4.0}}));
}

TEST(ParallelStageWorkers, AConfigWithoutTheRunsEngineIsRefused)
{
    CatalogParallelStages stages;
    // tiles_config leaves engineStages unset, and start() throws instead of running tiles with
    // nothing to compute them.
    EXPECT_THROW(stages.start(tiles_config(2)), std::invalid_argument);
    // After a refused start no worker is outstanding, so a loop waiting for the end would not
    // hang.
    EXPECT_TRUE(stages.allWorkersFinished());
}

TEST(ParallelStageNodes, KindsOfEveryNodeType)
{
    struct Case {
        std::int32_t type;
        bool grid;
        std::int32_t kind;
    };
    // Type 7 is listed twice because its kind depends on the grid flag: 0 with it, 1 without. The
    // others are checked with the flag off. The numbers are the stored codes, cast to the enum, so
    // renumbering a node type breaks this table.
    const Case cases[] = {{1, false, 0},  {2, false, 0},  {3, false, 0},  {13, false, 0}, {4, false, 0},
                          {14, false, 0}, {8, false, 0},  {15, false, 0}, {9, false, 0},  {92, false, 0},
                          {94, false, 0}, {95, false, 0}, {7, true, 0},   {7, false, 1},  {0, false, 1},
                          {5, false, 1},  {6, false, 1},  {10, false, 1}, {11, false, 1}, {63, false, 1},
                          {73, false, 1}, {93, false, 1}, {96, false, 1}, {97, false, 1}, {100, false, 1},
                          {101, false, 1}, {102, false, 1}, {62, false, 2}, {12, false, 2}, {74, false, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(catalog_node_parallel_kind(static_cast<WorkflowTaskType>(c.type), c.grid), c.kind) << c.type;
    // This does not follow from the kind: 5 and 10 are both kind 1 above, yet only 5 does without
    // a tile pass.
    for (std::int32_t t : {0, 5, 6, 97, 98, 99, 100})
        EXPECT_TRUE(catalog_node_needs_no_tile_pass(static_cast<WorkflowTaskType>(t))) << t;
    for (std::int32_t t : {1, 2, 7, 10, 11, 96})
        EXPECT_FALSE(catalog_node_needs_no_tile_pass(static_cast<WorkflowTaskType>(t))) << t;
    // Being catalog-wide does not spare a node the tile pass: 11 and 96 are on this list and also
    // among those that need one.
    for (std::int32_t t : {11, 63, 70, 73, 93, 96, 101, 102})
        EXPECT_TRUE(catalog_node_is_catalog_wide(static_cast<WorkflowTaskType>(t))) << t;
    for (std::int32_t t : {0, 2, 7, 10, 62, 95})
        EXPECT_FALSE(catalog_node_is_catalog_wide(static_cast<WorkflowTaskType>(t))) << t;
}

TEST(ParallelStageNodes, CoreIsHalfOpenExceptOnTheLastColumnAndRow)
{
    CatalogParallelTile t;
    t.coreMinX = 0.0;
    t.coreMinY = 0.0;
    t.coreMaxX = 10.0;
    t.coreMaxY = 10.0;
    // The lower edges belong to the core and the upper ones do not, so a point at x = 10 falls to
    // the neighbour starting there and is not counted twice.
    EXPECT_TRUE(t.inCore(0.0, 0.0));
    EXPECT_FALSE(t.inCore(10.0, 5.0));
    EXPECT_FALSE(t.inCore(5.0, 10.0));
    // The last column has no neighbour to take its upper edge, so the tile keeps it. The flag
    // opens x only; y = 10 stays outside until lastRow is set.
    t.lastCol = true;
    EXPECT_TRUE(t.inCore(10.0, 5.0));
    EXPECT_FALSE(t.inCore(5.0, 10.0));
    t.lastRow = true;
    EXPECT_TRUE(t.inCore(10.0, 10.0));
    // The flags include the edge itself, nothing beyond it.
    EXPECT_FALSE(t.inCore(10.5, 10.0));
}

TEST(ParallelStageBudget, ReservationsStopAtTheBudgetAndAreNeverReturned)
{
    CatalogParallelStages stages;
    // Leaves exactly 100 bytes. The refused 101 must not be charged, or the 100 after it would no
    // longer fit. At a full budget one byte is refused, while zero bytes still succeed.
    EXPECT_TRUE(stages.reserveBytes(kParallelStageResultBudget - 100));
    EXPECT_FALSE(stages.reserveBytes(101));
    EXPECT_TRUE(stages.reserveBytes(100));
    EXPECT_FALSE(stages.reserveBytes(1));
    EXPECT_TRUE(stages.reserveBytes(0));
    CatalogParallelStages huge;
    // The largest possible request is refused even on an untouched budget, and a small one is
    // still accepted afterwards.
    EXPECT_FALSE(huge.reserveBytes(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_TRUE(huge.reserveBytes(1));
}

} // namespace
} // namespace tarvik
