#pragma once
// What the pieces of the desktop Catalog run share: one pass of the run, what
// the checks before anything is written and the final products take over
// from the run, and the helpers more than one piece calls. Nothing outside
// catalog_ui/ includes it.

#include "catalog_ui/catalog_run.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QThread>
#include <QToolButton>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "catalog/catalog_density_mosaics.h"
#include "catalog/catalog_dtm_mosaic.h"
#include "catalog/catalog_final_mosaics.h"
#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_raster_writer.h"
#include "catalog/catalog_shared_stages.h"
#include "catalog/tile_trees.h"
#include "catalog_ui/catalog_class_products_run.h"
#include "catalog_ui/catalog_final_phase.h"
#include "catalog_ui/catalog_final_products.h"
#include "catalog_ui/catalog_inputs.h"
#include "catalog_ui/catalog_mosaic_layer.h"
#include "catalog_ui/catalog_report_samples.h"
#include "catalog_ui/catalog_panel.h"
#include "catalog/catalog_plot_points.h"
#include "catalog_ui/catalog_clip_step.h"
#include "catalog_ui/catalog_parallel_phase.h"
#include "catalog_ui/catalog_parallel_progress.h"
#include "project/project_paths.h"
#include "runtime/crash_report.h"
#include "catalog_ui/catalog_progressive_layers.h"
#include "catalog_ui/catalog_stage_phase_run.h"
#include "catalog_ui/catalog_stage_nodes.h"
#include "catalog_ui/catalog_stage_samples.h"
#include "catalog_ui/catalog_tile_progress.h"
#include "catalog_ui/catalog_tile_step_progress.h"
#include "catalog_ui/catalog_products_browser.h"
#include "catalog_ui/catalog_run_rules.h"
#include "catalog_ui/catalog_tile_record.h"
#include "catalog_ui/catalog_voxel_merge_run.h"
#include "catalog_ui/catalog_run_tiles.h"
#include "catalog_ui/catalog_voxel_progress.h"
#include "cli/cli_point_cloud.h"
#include "metrics/grid_metrics_output.h"
#include "pointcloud/copc_reader.h"
#include "pointcloud/las_header_cache.h"
#include "pointcloud/lax_index.h"
#include "report/report_text.h"
#include "runtime/atomic_file.h"
#include "runtime/memory_rule.h"
#include "runtime/number_text.h"
#include "runtime/platform.h"
#include "runtime/signature_hash.h"
#include "runtime/worker_pool.h"
#include "scene/scene_model.h"
#include "terrain/terrain_cache.h"
#include "flow_run/workflow_run.h"
#include "views/map_canvas.h"
#include "window/catalog_window.h"
#include "window/main_window.h"
#include "window/named_icons.h"
#include "window/parallel_lax_indexes.h"
#include "window/streamed_display.h"
#include "window/tree_id_painting.h"
#include "workflow/result_signatures.h"
#include "catalog/catalog_option_lengths.h"
#include "pointcloud/length_units.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

} // namespace

namespace catalog_run_detail {

// One pass of a Catalog run: whether it is the one-at-a-time retry of
// failed tiles, and what the retry needs to know of how the pass ended.
struct CatalogPass {
    bool retry = false;       // "Retry failed tiles one at a time" is ticked
    bool oneAtATime = false;  // this pass is the retry
    bool stopped = false;
    bool complete = false;    // ended "Catalog processing complete"
    bool rescue = false;      // the end of the pass asked for the retry
    bool tilesRun = false;    // the pass got as far as its tile loop
    // The ids of the tiles whose processing failed (not those whose source
    // could not be read), ascending, with what they left behind: their stage
    // folders, their per-tile products and cache files, and the folders to
    // search for products named after their ids.
    std::vector<std::uint64_t> failedIds;
    std::vector<fs::path> failedFolders;
    std::vector<fs::path> failedFiles;
    std::vector<fs::path> scanRoots;
};

void endRun(TarvikMainWindow& window, const QString& status, int percent, const QString& record, bool success);

// Runs `work` on a thread of its own while the GUI thread keeps processing
// events and calls `tick` every 50 ms; an exception of the work is raised
// again here.
void runKeepingWindowResponsive(const std::function<void()>& work, const std::function<void()>& tick);

// The planned tiles with points that this run has not brought to an end
// (done or failed), by id in plan order.
std::vector<std::uint64_t> unfinishedTileIds(const CatalogPlan& plan);

// The planned tiles whose chain ended while a stop left their CHM without
// the collection's outline, by id in plan order.
std::vector<std::uint64_t> outlineLeftTileIds(const CatalogPlan& plan,
                                              const std::vector<CatalogPipelineTileResult>& results);

// What a stopped run left, for its message: the tiles not finished (whose
// manifest row, if any, is not "complete"), then those whose CHM lacks the
// outline.
QString stoppedTilesText(const CatalogPlan& plan, const std::vector<CatalogPipelineTileResult>& results);

std::vector<fs::path> toPaths(const QStringList& list);

std::string runSignature(const TarvikMainWindow& window, const WorkflowGraph* graph,
                         const std::vector<fs::path>& inputs, const fs::path& base, const QString& runName,
                         const CatalogTerrainPipelineOptions& options);

// The output workspace the panel's workspace and run name fields name now.
fs::path panelOutputWorkspace(TarvikMainWindow& window);

// What the checks before anything is written settle: the selected sources
// (sorted as the engine numbers its tiles), the run's folder and the
// engine's options.
struct CatalogRunPlan {
    std::vector<fs::path> inputs;
    fs::path base;
    QString runName;
    fs::path runFolder;
    CatalogTerrainPipelineOptions options;
};

// The tile-size note, the tile plan and the preflight; false when the run
// is refused (the user has been told why) or the user declines it.
bool checkCatalogRun(TarvikMainWindow& window, WorkflowRunSession& session, WorkflowGraph* graph,
                     CatalogRunPlan& plan);

// The run's signature, output folders and manifest, once the workspace is
// prepared.
struct CatalogRunWorkspace {
    std::string signature;
    fs::path products;
    fs::path reports;
    fs::path manifestPath;
};

// The nothing-to-do check, the nodes' states, the run's folders, processing
// log, workflow copy and manifest, and the tiles queued; false when the run
// ends here (nothing to do, or the manifest cannot be written).
bool prepareCatalogWorkspace(TarvikMainWindow& window, WorkflowGraph* graph, const CatalogRunPlan& plan,
                             CatalogRunWorkspace& workspace);

// The sources' .lax sidecars, then the tiles the engine runs into `runTiles`;
// false when the run ends here (the user has been told why).
bool prepareCatalogSources(TarvikMainWindow& window, const std::vector<fs::path>& inputs, const fs::path& runFolder,
                           CatalogRunTiles& runTiles);

// What the final products take over from the tile loop.
struct CatalogRunFinish {
    TarvikMainWindow& window;
    CatalogWindow* panel;
    WorkflowRunSession& session;
    WorkflowGraph* graph;
    CatalogPass& pass;
    std::chrono::steady_clock::time_point startTime;
    std::chrono::steady_clock::time_point loopStart;
    const std::vector<fs::path>& inputs;
    const QString& runName;
    const fs::path& runFolder;
    const CatalogTerrainPipelineOptions& options;
    const std::string& signature;
    const fs::path& products;
    const fs::path& reports;
    const QString& runFolderName;
    const CatalogRunTiles& runTiles;
    CatalogPipelineRun& run;
    const std::atomic<bool>& stop;
    std::function<void()> drainLog;
    bool parallelPhase;
    bool trace;
    const std::vector<CatalogProgressiveLayer>& progressive;
    std::uint64_t doneCount;
    int& failures;
    QStringList& productList;
};

// The final products of the tiles that were done, their metadata, their
// layers and the run's outcome; also the failed tiles' files, and whether
// they are tried again, in `finish.pass`.
void writeCatalogFinalProducts(const CatalogRunFinish& finish);

} // namespace catalog_run_detail

// The pieces of the run call these as their own file-local helpers.
using namespace catalog_run_detail;

} // namespace tarvik
