/*
 * Runs a run's parallel-stage step while keeping the window alive. Tile ids, enabled nodes and
 * limits become a config, which CatalogParallelStages takes over. A polling loop then alternates
 * between window events, log lines, the stop flags and a throttled redraw until the workers have
 * finished. The join comes before the last log lines, the results, the node times and the final
 * redraw, so that these see the end state. A separate count tells how many staged tiles need no
 * second read.
 */
#include "catalog_ui/catalog_stage_phase_run.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_plot_points.h"
#include "catalog/catalog_stage_phase.h"
#include "catalog_ui/catalog_panel.h"
#include "catalog_ui/catalog_run_rules.h"
#include "geometry/crown_alpha_shape.h"
#include "scene/scene_model.h"
#include "catalog_ui/catalog_parallel_phase.h"
#include "catalog_ui/catalog_parallel_progress.h"
#include "flow_run/workflow_run.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"

namespace tarvik {

namespace {

// Copies the enabled nodes in the graph's topological order, so the setup holds its own nodes
// rather than pointers into the graph. A null graph gives an empty list, and an id that find_node
// doesn't know is skipped.
std::vector<WorkflowNode> enabledNodesInOrder(const WorkflowGraph* graph)
{
    std::vector<WorkflowNode> nodes;
    if (!graph)
        return nodes;
    std::string error;
    for (const std::uint32_t id : graph->topological_order(error))
        if (const WorkflowNode* node = graph->find_node(id); node && node->enabled)
            nodes.push_back(*node);
    return nodes;
}

} // namespace

QStringList tarvikCatalogStagePhaseStartLines(const CatalogStagePhaseStart& start, int tilesAtATime)
{
    QStringList lines;
    if (!start.line.isEmpty())
        lines << start.line;
    if (start.memoryWarning) {
        const QString warning = tarvikTileMemoryWarning(start.largestPoints, tilesAtATime, start.freeBytes);
        if (!warning.isEmpty())
            lines << warning;
    }
    return lines;
}

CatalogStagePhaseOutcome tarvikRunCatalogStagePhase(TarvikMainWindow& window, CatalogPipelineRun& run,
                                                    WorkflowGraph* graph, const std::vector<std::uint32_t>& stageNodeIds,
                                                    int tilesAtATime, const CatalogStagePhaseStart& start)
{
    CatalogStagePhaseOutcome outcome;
    CatalogStagePhaseSetup setup;
    // Ids pair with the run's inputs by index, so the list ends with the shorter of the two: 5
    // inputs against 4 planned tiles give 4 ids.
    for (std::size_t i = 0; i < run.inputs.size() && i < window.catalogPlan.tiles.size(); ++i)
        setup.tileIds.push_back(window.catalogPlan.tiles[i].id);
    setup.nodes = enabledNodesInOrder(graph);
    setup.tilesAtATime = tilesAtATime;
    setup.workerCount = std::max(run.plan.threads, 1);
    setup.plan = &window.catalogPlan;
    CatalogParallelStages::Config config;
    const auto tiles = std::make_shared<CatalogStagePhaseTiles>();
    // A refused config returns the default outcome, with ran still false, before the plan's
    // progress, the scene flag or the log is touched.
    if (!catalog_stage_phase_config(run, setup, config, tiles))
        return outcome;
    outcome.ran = true;
    // Taken here because the config is moved into the stages below; the start lines read it before
    // that move for the same reason.
    outcome.atATime = config.tilesAtOnce;

    // Plan index of each tile id, and the points of every planned tile.
    std::unordered_map<std::uint64_t, std::size_t> planIndex;
    // Summed over the whole plan, including tiles outside the step, so the progress is a share of
    // the plan's points.
    double totalPoints = 0.0;
    for (std::size_t i = 0; i < window.catalogPlan.tiles.size(); ++i) {
        planIndex.emplace(window.catalogPlan.tiles[i].id, i);
        totalPoints += static_cast<double>(window.catalogPlan.tiles[i].points);
    }
    WorkflowRunSession& session = tarvikWorkflowRunSession(window);
    // The editor shows the shares of the nodes whose stages the step computes.
    std::vector<std::uint32_t> shownNodes;
    if (graph)
        for (const std::uint32_t id : stageNodeIds)
            if (const WorkflowNode* node = graph->find_node(id);
                node && catalog_stage_phase_computes(run.options, node->type))
                shownNodes.push_back(id);
    const bool trace = qEnvironmentVariableIsSet("TARVIK_CATALOG_TRACE");
    // The plan shows the parallel step from its start.
    window.catalogParallelStages = true;
    window.sceneModel->catalogParallelRun = true;
    tarvikSetCatalogPlanProgress(window, 0, 1, -1.0f);
    tarvikSetCatalogPlanStatusText(window, QStringLiteral("Processing tiles in parallel"));
    for (const QString& line : tarvikCatalogStagePhaseStartLines(start, config.tilesAtOnce))
        window.appendLog(line);
    CatalogParallelStages stages;
    stages.start(std::move(config));
    outcome.tiles = stages.tileCount();

    QElapsedTimer overall;
    overall.start();
    QElapsedTimer sinceUpdate;
    sinceUpdate.start();
    bool first = true;
    qint64 mapMs = 0;
    qint64 sharesMs = 0;
    // Reads the tile states once and feeds them to the plan, the node shares and the progress
    // text. Progress is weighted by estimated points: a done tile of 300 points and a running one
    // of 100 at 500 thousandths give 350 of 400, or 0.875.
    const auto update = [&] {
        std::vector<std::pair<int, int>> shares;
        double donePoints = 0.0;
        std::uint64_t finished = 0;
        std::uint64_t running = 0;
        for (std::uint64_t i = 0; i < stages.tileCount(); ++i) {
            const int state = stages.tileState(i);
            const int thousandths = stages.tileProgress(i);
            // Added before the lookup below can skip the tile, so the list keeps one entry per
            // tile of the step.
            shares.emplace_back(state, thousandths);
            // A stopped tile counts as finished, and with its full points below, so the progress
            // doesn't wait for work that will not go on.
            finished += state == kParallelTileDone || state == kParallelTileStopped ? 1 : 0;
            running += state == kParallelTileRunning ? 1 : 0;
            const auto found = planIndex.find(stages.tileId(i));
            if (found == planIndex.end())
                continue;
            CatalogPlanTile& tile = window.catalogPlan.tiles[found->second];
            const double p = state == kParallelTileDone || state == kParallelTileStopped ? 1.0 : thousandths / 1000.0;
            donePoints += static_cast<double>(tile.points) * p;
            if (state == kParallelTileQueued)
                continue;
            const CatalogParallelTileView view = tarvikCatalogParallelTileView(state, thousandths);
            tile.state = view.planState;
            tile.progress = view.progress;
            tile.state_text = view.label.toStdString();
        }
        QElapsedTimer part;
        part.start();
        tarvikDrawCatalogPlan(window);
        mapMs = part.restart();
        if (graph && !shownNodes.empty()) {
            tarvikShowCatalogStageNodeProgress(*graph, shownNodes, shares);
            if (session.editor.repaintGraph)
                session.editor.repaintGraph();
        }
        sharesMs = part.elapsed();
        int percent = 0;
        // The call also fills percent, which both progress displays below use. A plan without
        // points passes 0.0 instead of dividing by zero.
        const QString text = tarvikCatalogParallelProgressText(
            static_cast<std::uint64_t>(outcome.atATime), finished, stages.tileCount(), running,
            totalPoints > 0.0 ? donePoints / totalPoints : 0.0, overall.elapsed() / 1000.0, &percent);
        tarvikSetCatalogPlanProgress(window, percent, 1, -1.0f);
        window.reportToolProgress(QStringLiteral("Catalog"), text, percent);
    };
    const auto drain = [&] {
        for (const std::string& line : stages.takeLogLines())
            window.appendLog(QString::fromStdString(line));
    };
    QElapsedTimer iteration;
    while (!stages.allWorkersFinished()) {
        iteration.start();
        // A handler run in here may set a stop flag, so the flags are checked after this call, in
        // the same pass.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 30);
        const qint64 eventsMs = iteration.elapsed();
        mapMs = 0;
        sharesMs = 0;
        drain();
        // Either flag stops the step, and the outcome's flag makes sure the workers are asked only
        // once. The loop doesn't end here: it keeps serving the window until the workers have
        // finished.
        if ((window.runStopRequested || window.stopRequested) && !outcome.stopped) {
            outcome.stopped = true;
            window.runStopRequested = true;
            stages.requestStop();
        }
        // The first pass redraws at once; later ones wait until more than 400 ms have gone by
        // since the previous redraw began.
        if (first || sinceUpdate.elapsed() > 400) {
            first = false;
            sinceUpdate.restart();
            update();
        }
        if (trace && iteration.elapsed() > 500)
            window.appendLog(QStringLiteral("Catalog parallel stages | the window was busy %1 ms: events %2 ms, map %3 "
                                            "ms, tile progress %4 ms")
                                 .arg(iteration.elapsed())
                                 .arg(eventsMs)
                                 .arg(mapMs)
                                 .arg(sharesMs));
        QThread::msleep(15);
    }
    stages.join();
    // Workers may still log between the loop's last drain and their end, so the lines are taken
    // once more after the join.
    drain();
    if (trace)
        window.appendLog(QStringLiteral("Catalog parallel stages | ") +
                         QString::fromStdString(take_alpha_shape_timing_report()));
    // Catches a flag set after the loop's last check.
    outcome.stopped = outcome.stopped || window.runStopRequested || window.stopRequested;
    outcome.finished = stages.finishedTileCount();
    outcome.leftToLoop = stages.failedTileCount();
    outcome.staged = catalog_stage_phase_results(stages, setup, *tiles, run);
    // The stage time of each node, as the tile loop adds its own.
    if (graph)
        for (const auto& [id, seconds] : stages.nodeSeconds())
            if (WorkflowNode* node = graph->find_node(static_cast<std::uint32_t>(id)))
                node->snapshot.runtime_seconds += seconds;
    outcome.memoryFailure = stages.memoryFailure();
    if (outcome.memoryFailure) {
        // The id is kept even when the plan has no such tile; its points then stay 0.
        outcome.memoryTileId = stages.firstMemoryFailureTile();
        const auto found = planIndex.find(outcome.memoryTileId);
        if (found != planIndex.end())
            outcome.memoryTilePoints = window.catalogPlan.tiles[found->second].points;
    }
    // The throttled loop may have ended on an older picture, so the final states are drawn once
    // more.
    update();
    outcome.seconds = overall.elapsed() / 1000.0;
    return outcome;
}

// A staged tile counts when its completed result is there, with its plot points if it touches
// plots, or when the products are "dtm" alone without further DTMs. If 5 staged tiles qualify and
// one is the sample tile, the count is 4 with the report's sample wanted and 5 without.
std::size_t tarvikCatalogTilesNotReadAgain(const CatalogPipelineRun& run, bool reportSampleTile)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < run.staged.size(); ++i) {
        // A tile touching the plots is not read again only when its plot
        // points were kept (in memory or in its stage file).
        const bool whole = i < run.completed_in_step.size() && run.completed_in_step[i] != nullptr &&
                           (!catalog_tile_touches_plots(run, i) ||
                            catalog_result_holds_plot_points(*run.completed_in_step[i]));
        // Further DTM nodes make theirs of the tile's ground points: read again.
        const bool dtmOnly = run.options.products == "dtm" && run.options.more_dtms.empty() && run.staged[i] != 0;
        count += (whole || dtmOnly) && !(reportSampleTile && i == run.sample_tile) ? 1 : 0;
    }
    return count;
}

} // namespace tarvik
