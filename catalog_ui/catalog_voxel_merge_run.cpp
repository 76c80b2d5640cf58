/*
 * Merges the voxel caches the tiles left behind into one final table per node and shows the work
 * on the graph, in the log and in the status texts. The caches are first grouped by node id from
 * the tile results; the merge loop then takes the nodes one by one, each running its merge in the
 * background while progress reports update the window. A node's product path, layer and finished
 * state are set only after its merge has returned without an exception. A failure is caught per
 * node, so the nodes after it still get their turn.
 */
#include "catalog_ui/catalog_voxel_merge_run.h"

#include <QLabel>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_voxel_merge.h"
#include "metrics/voxel_settings.h"
#include "project/project_paths.h"
#include "scene/scene_model.h"
#include "scene/voxel_layer.h"
#include "tools/geometry_voxel_run.h"
#include "tools/off_window_calls.h"
#include "window/catalog_window.h"
#include "window/main_window.h"
#include "workflow/parameter_lengths.h"
#include "workflow/workflow_graph.h"
#include "pointcloud/source_scales.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

const QString kPhasePrefix = QStringLiteral("Building the final products - ");

// Answers a pointer into the graph's own nodes, so state written through it shows at the next
// repaint; null for a null graph or an unknown id.
WorkflowNode* nodeWithId(WorkflowGraph* graph, std::uint32_t id)
{
    if (!graph)
        return nullptr;
    for (WorkflowNode& node : graph->nodes)
        if (node.id == id)
            return &node;
    return nullptr;
}

void setCatalogStatus(TarvikMainWindow& window, const QString& text)
{
    if (window.catalogPanel && window.catalogPanel->statusLabel)
        window.catalogPanel->statusLabel->setText(text);
}

// One node's merge; throws with the failure text.
void mergeNode(TarvikMainWindow& window, WorkflowNode& node, const std::vector<fs::path>& caches,
               const CatalogVoxelMergeRun& run, QStringList& products)
{
    const auto repaint = [&run] {
        if (run.repaintGraph)
            run.repaintGraph();
    };
    VoxelMetricSettings settings = parse_voxel_metric_settings(node.node_settings);
    // Converts the edges before the settings are copied into the job, so the merge and the layer
    // built below work in the same units as the tiles.
    voxel_lengths_to_file(settings, run.lengths);
    VoxelMergeJob job;
    job.node_id = node.id;
    job.settings = settings;
    job.settings.source_scale_z = source_coordinate_scales(window.sceneModel->source_paths).z;
    job.caches = caches;
    job.final_path = tarvikCatalogVoxelMetricsFolder(node, run.products, run.runFolderName) / kFinalVoxelMetricsName;
    // The partial file sits in the same folder as the final table and differs only by its suffix.
    job.partial_path = job.final_path.string() + ".partial";
    job.threads = run.threads;

    // The node's counters are 32-bit, so a larger total is capped: 3000000000 tiles show as
    // 2147483647. Setting both counters to the same value shows the tile loop as finished during
    // the merge.
    const auto tiles = static_cast<std::int32_t>(std::min<std::uint64_t>(run.totalTiles, INT32_MAX));
    // In this file run_state is 2 while a node merges, 3 once it has succeeded and 4 when it has
    // failed.
    node.run_state = 2;
    node.progress = 0.0f;
    node.current_tile = tiles;
    node.tile_count = tiles;
    repaint();

    const QString opening = QStringLiteral("All %1 tiles processed. Externally merging %2 disk-backed Voxel Metrics "
                                           "tile cache(s) in %3 partitions...")
                                .arg(run.totalTiles)
                                .arg(caches.size())
                                .arg(kVoxelMergePartitions);
    const QString announced = opening + QStringLiteral(" No source point files are being reread.");
    window.reportToolProgress(QStringLiteral("Catalog"), announced, 95);
    window.appendLog(announced);
    setCatalogStatus(window, opening);

    // The layer is filled on the merge's own thread and reaches the scene
    // only once the merge has succeeded.
    const QString layerName = QStringLiteral("Voxel Metrics %1").arg(node.id);
    VectorLayerRecord layer = makeVoxelLayer(settings, layerName);
    const PointCloudLoadTransform sceneFrame = window.sceneModel->transform;
    // The callback writes into the local layer by reference but holds its own copy of the scene's
    // transform, so the merge thread does not read the scene model. Without a final product to
    // show it stays empty and no layer is registered.
    if (node.show_final_product)
        job.fill_layer = [&layer, &settings, sceneFrame](const VoxelAccumulatorMap& voxels) {
            return fillVoxelLayerBoxes(layer, voxels, settings, sceneFrame);
        };

    const std::uint64_t done = run.doneTiles;
    const std::uint64_t total = run.totalTiles;
    // The first callable does the merge and the second turns its reports into window updates. The
    // job's trace, voxel count and boxes are read only after this call, and an exception from it
    // skips everything below.
    tarvikRunGeometryBackground(
        &window, QStringLiteral("Finalizing merged Voxel Metrics"),
        [&job](const ToolProgress& progress) {
            job.progress = [&progress](int percent, const std::string& text) { progress(percent, text); };
            try {
                merge_voxel_tile_caches(job);
            } catch (const std::runtime_error& e) {
                // Cancel reaches the merge through its progress reports;
                // the node's failure then reads as a plain cancel.
                if (std::string(e.what()) == kModalGeometryCancelled)
                    throw std::runtime_error("Cancelled");
                throw;
            }
        },
        [&](int percent, const std::string& text) {
            const CatalogVoxelMergeProgressTexts t =
                tarvikCatalogVoxelMergeProgressTexts(percent, QString::fromStdString(text), done, total);
            node.progress = static_cast<float>(std::clamp(percent, 0, 100));
            node.run_state = 2;
            repaint();
            window.reportToolProgress(QStringLiteral("Catalog"), t.tool, t.toolPercent);
            setCatalogStatus(window, t.status);
        });

    // Reached only after a successful merge, so a failed or cancelled node adds no path to the
    // products.
    products << tarvikQtPath(job.final_path);
    if (qEnvironmentVariableIsSet("TARVIK_CATALOG_TRACE") && !job.trace.empty())
        window.appendLog(QString::fromStdString(job.trace));
    if (node.show_final_product) {
        // The bar waits at 99 while the layer is registered; 100 is set together with the finished
        // state.
        node.progress = 99.0f;
        repaint();
        window.reportToolProgress(QStringLiteral("Catalog"),
                                  kPhasePrefix + QStringLiteral("Voxel Metrics: registering the final 3D voxel layer"),
                                  99);
        addOrReplaceVoxelLayer(*window.sceneModel, std::move(layer), layerName, job.layer_boxes);
        window.refreshLayerTreeIfLoaded();
        window.refreshViews(4);
    }
    node.run_state = 3;
    node.progress = 100.0f;
    // These flags are cleared on success only; the failure path leaves them as they were, so a
    // failed node is not marked up to date.
    node.modified = false;
    node.needs_update = false;
    repaint();
    window.appendLog(QStringLiteral("Catalog Voxel Metrics externally merged: %1 occupied voxels from %2 tile "
                                    "cache(s), peak accumulator memory bounded to one of %3 partitions -> %4")
                         .arg(job.occupied_voxels)
                         .arg(caches.size())
                         .arg(kVoxelMergePartitions)
                         .arg(tarvikQtPath(job.final_path)));
}

} // namespace

CatalogVoxelMergeProgressTexts tarvikCatalogVoxelMergeProgressTexts(int percent, const QString& text,
                                                                     std::uint64_t done, std::uint64_t total)
{
    CatalogVoxelMergeProgressTexts t;
    const int clamped = std::clamp(percent, 0, 100);
    // Here arg() binds to the last literal alone, so a "%1" inside the merge's own text is not
    // replaced by the tile counts.
    t.tool = kPhasePrefix + QStringLiteral("Voxel Metrics: ") + text +
             QStringLiteral(" | tiles complete: %1/%2").arg(done).arg(total);
    // Squeezes the merge into the last five percent of the run, rounding down: 0 gives 95, 50
    // gives 97, 99 gives 99 and only 100 gives 100.
    t.toolPercent = 95 + clamped / 20;
    t.status = QStringLiteral("Tile processing complete: %1/%2 | External Voxel Metrics merge: %3%")
                   .arg(done)
                   .arg(total)
                   .arg(percent);
    return t;
}

std::map<std::uint32_t, std::vector<fs::path>>
tarvikCatalogVoxelNodeCaches(const CatalogTerrainPipelineOptions& options,
                             const std::vector<CatalogPipelineTileResult>& results)
{
    std::map<std::uint32_t, std::vector<fs::path>> nodes;
    const std::vector<CatalogVoxelStep>& steps = options.steps.voxels;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        // The lookup creates the node's entry even when no tile adds a cache, so such a node still
        // reaches the merge with an empty list. Steps that share a node id append to the same
        // list.
        std::vector<fs::path>& caches = nodes[steps[k].node_id];
        // A tile that completed left one cache per step, in the steps' order.
        for (const CatalogPipelineTileResult& r : results)
            if (r.ok && r.steps.voxel_caches.size() == steps.size())
                caches.push_back(r.steps.voxel_caches[k]);
    }
    return nodes;
}

// The id comes last in both branches and keeps nodes that share a base folder apart: node 7
// without an output directory gets VoxelMetrics/7 under the products.
fs::path tarvikCatalogVoxelMetricsFolder(const WorkflowNode& node, const fs::path& products,
                                         const QString& runFolderName)
{
    const std::string id = std::to_string(node.id);
    if (!node.output_directory.empty())
        return fs::path(node.output_directory) / runFolderName.toStdString() / id;
    return products / "VoxelMetrics" / id;
}

int tarvikCatalogVoxelMerges(TarvikMainWindow& window, WorkflowGraph* graph, const CatalogVoxelMergeRun& run,
                             QStringList& products)
{
    int failures = 0;
    for (const auto& [id, caches] : run.nodes) {
        // A stop is checked between nodes; those not yet started keep their state and do not count
        // as failures.
        if (window.runStopRequested || window.stopRequested)
            break;
        WorkflowNode* node = nodeWithId(graph, id);
        if (!node)
            continue;
        try {
            // A cancelled merge arrives here as an exception as well, so it is logged and counted
            // like any other failure.
            mergeNode(window, *node, caches, run, products);
        } catch (const std::exception& e) {
            node->run_state = 4;
            node->progress = 0.0f;
            if (run.repaintGraph)
                run.repaintGraph();
            ++failures;
            window.appendLog(QStringLiteral("Catalog Voxel Metrics finalization failed: ") +
                             QString::fromUtf8(e.what()));
        }
    }
    return failures;
}

} // namespace tarvik
