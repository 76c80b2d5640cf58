#pragma once
// What the desktop Catalog run decides, as free functions tested without a
// window: the run folder's base and name, its layout, the manifest's lines,
// the coordinate-transform log line, the Grid Metrics height-domain check of
// the preflight, the workflow nodes and the source checks that refuse a run
// before anything is written, the engine settings taken from the workflow, the tile counts of
// the processing tree and the metadata sidecar of a product.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_pipeline_options.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {

struct CatalogPipelineTileResult;
struct CatalogPlan;
struct CatalogPlanTile;
struct DTMParams;
struct PointCloudLoadTransform;
struct WorkflowGraph;
struct WorkflowNode;

// The Catalog run's folder names.
inline constexpr const char* kCatalogProductsFolder = "Products";
inline constexpr const char* kCatalogCacheFolder = "Cache";
inline constexpr const char* kCatalogReportsFolder = "Reports";
inline constexpr const char* kCatalogFlowFolder = "TarvikFlow";
inline constexpr const char* kCatalogRunManifestName = "catalog_manifest.csv";
inline constexpr const char* kCatalogProcessingLogName = "processing_log.txt";
inline constexpr const char* kCatalogManifestHeader = "tile_id,state,points,dtm,chm,tree_metrics";
// The final DTM mosaic, in the DTM kind folder.
inline constexpr const char* kCatalogFinalDtmName = "final_DTM.tif";
// The final CHM mosaic, in the CHM kind folder.
inline constexpr const char* kCatalogFinalChmName = "final_CHM.tif";

// The kind folders of "Products", in the order they are created.
const QStringList& tarvikCatalogKindFolders();

// Every "/", "\", ":", "*", "?", double quote, "<", ">" and "|" becomes "_".
QString tarvikSanitizedRunName(QString name);
// The trimmed Run name field, sanitised; when empty, "<stem>_TarvikCatalog"
// for one input and "TarvikCollection_<n>_files_TarvikCatalog" for more.
QString tarvikCatalogRunName(const QString& runNameField, const std::vector<std::filesystem::path>& inputs);
// False for a run name that names no folder of its own ("." and "..").
bool tarvikCatalogRunNameUsable(const QString& runName);
// The trimmed Workspace field when not empty, else the first input's folder.
std::filesystem::path tarvikCatalogRunBase(const QString& workspaceField,
                                           const std::vector<std::filesystem::path>& inputs);

// The output workspace of the next run: the trimmed Workspace field, else
// "Catalog" in the project folder (the relative "Catalog" without a
// project), joined with the sanitised Run name ("Run" when empty).
std::filesystem::path tarvikOutputWorkspaceFolder(const QString& workspaceField, const QString& runNameField,
                                                  const QString& projectFolder);

// One manifest row; a field holding a comma, a quote or a line break is
// quoted, its quotes doubled.
QString tarvikCatalogManifestRow(std::uint64_t tileId, const QString& state, std::uint64_t points, const QString& dtm,
                                 const QString& chm, const QString& treeMetrics);

// "Coordinate transform | local=(source+shift)*scale | shift=(..) scale=.. |
// local cloud bounds=[..]-[..] | source bounds=[..]-[..]", every number with
// 17 significant digits.
QString tarvikCoordinateTransformLine(const PointCloudLoadTransform& transform, double localMinX, double localMinY,
                                      double localMaxX, double localMaxY);

// True when an enabled Height Normalization node is reachable backwards
// from the node along the links (each node visited once).
bool tarvikGridMetricsInputIsNormalized(const WorkflowGraph& graph, std::uint32_t nodeId);

// The Grid Metrics height-domain check over the enabled Grid Metrics nodes.
struct CatalogGridPreflight {
    bool blocked = false;
    QString blockText;           // the warning box text when blocked
    QStringList logLines;        // domain lines, then the blocking line when blocked
    QStringList elevationNodes;  // "<name>: <min> to <max> m; canopy threshold <t> m"
    // Nodes whose stored domain flag differed, with the new value stored.
    std::vector<std::uint32_t> changedNodes;
};
// Stores each node's inferred domain in its Grid Metrics parameters.
CatalogGridPreflight tarvikCatalogGridPreflight(WorkflowGraph& graph, double sourceMinZ, double sourceMaxZ);
// The question asked before running with elevation-domain nodes.
QString tarvikCatalogGridQuestion(const QStringList& elevationNodes);

// Refuses, before anything is written, a collection the run cannot process
// soundly: a source that cannot be opened or whose points run past the end
// of the file, sources that declare different coordinate reference systems
// (their products would be merged in one frame), and a source inside the run
// folder (its products could overwrite it). False with the message.
bool tarvikCheckCatalogSources(const std::vector<std::filesystem::path>& inputs,
                               const std::filesystem::path& runFolder, QString* error);

// The engine settings of a run: the console pipeline's defaults, the first
// enabled ground, DTM and normalisation nodes of the workflow (when there is
// one) and the project's DTM settings when no DTM node sets them. The
// products follow the terrain nodes: normalisation gives the DTM and the
// normalised clouds, a DTM node alone the DTM, a ground node alone the
// classified clouds; no terrain node gives the DTM and the normalised clouds.
// With normalised clouds, the first enabled CHM node adds a CHM.
// Homogenize, Classification, Voxel Metrics, DTM analysis, Contours and
// processing plug-in nodes run per tile on its heights and terrain and so
// make the run one that normalises the tiles; plug-ins run through the
// plug-in host, tree method 8 through the installed tree plug-in. No memory
// budget caps the tiles at a time: the run takes the panel's number. The
// first enabled Input LAS/LAZ node tells whether the sources hold heights
// above ground.
CatalogTerrainPipelineOptions tarvikCatalogRunOptions(const WorkflowGraph* graph, const DTMParams& projectDtm);

// The folders of the normalised tiles below the run's Products folder: each
// Height Normalization node's in "Normalized" with the node's level
// (workflow_node_product_level), so that the first node's tiles lie where a
// workflow of one such node puts them and a later node's in a folder named
// by its id; the folder of `options.normalization`'s node goes to
// normalized_folder, the others' to their steps. Without such nodes,
// "Normalized".
void tarvikCatalogNormalizedFolders(const WorkflowGraph* graph, CatalogTerrainPipelineOptions& options);

// Whether no tool of this build serves nodes of `type` (tarvikWorkflowToolName
// is empty; input kinds excepted): Curvature, Profile and Plan Curvature,
// Roughness, TPI, Landforms, Relative Elevation, Pixel-based and Area-based
// modeling. A workflow run ends such a node as skipped (state 5) and goes
// on; a Catalog run does the same, so that a workflow runs alike with and
// without Catalog.
bool tarvikCatalogNodeKindWithoutTool(WorkflowTaskType type);
// The enabled nodes of `graph` whose kind no tool serves, in graph order.
std::vector<std::uint32_t> tarvikCatalogNodesWithoutTool(const WorkflowGraph& graph);
// The log line of a Catalog run for one such node.
QString tarvikCatalogNodeWithoutToolLine(const WorkflowNode& node);

// Whether a node of `type` needs the elevations or the terrain of the tiles,
// which a run over sources of heights above ground does not have: Ground,
// DTM, Height Normalization, Classification, the DTM analyses, Contours and
// processing plug-ins. The run refuses such nodes as not run.
bool tarvikCatalogNodeNeedsElevations(WorkflowTaskType type);

// An enabled workflow node that a Catalog run would pass over, and why.
struct CatalogNodeNotRun {
    std::uint32_t id = 0;
    QString name;   // the node's name, else its kind's display name
    QString reason;
};
// The enabled nodes that a run with `options` (tarvikCatalogRunOptions of the
// same workflow) does not carry out: kinds that a workflow run without
// Catalog serves but a Catalog run has no step for (Legacy visualization,
// Canopy Gap without a CHM), a
// further node of a kind whose first node alone runs, CHM, Tree detection and
// Grid metrics nodes in a run that does not normalise the tiles, an
// Individual-tree metrics node without a tree step, and a Cloud metrics node
// without a polygon file to measure. Input nodes have nothing to carry out;
// Clip nodes are produced after the tiles (catalog_clip_step.h); kinds no
// tool serves are skipped as in a run without Catalog
// (tarvikCatalogNodeKindWithoutTool). In graph order.
std::vector<CatalogNodeNotRun> tarvikCatalogNodesNotRun(const WorkflowGraph& graph,
                                                        const CatalogTerrainPipelineOptions& options);
// The preflight's refusal naming those nodes, one line each.
QString tarvikCatalogNodesNotRunText(const std::vector<CatalogNodeNotRun>& nodes);

// Occupied tiles (points above 0) by state: 2 running, 3 done, 4 failed,
// anything else pending.
struct CatalogTileStateCounts {
    std::uint64_t pending = 0;
    std::uint64_t running = 0;
    std::uint64_t done = 0;
    std::uint64_t failed = 0;
};
CatalogTileStateCounts tarvikCountCatalogTileStates(const CatalogPlan& plan);

// What a tile's result shows: the plan's state (0 pending, 3 done or
// skipped, 4 failed) and label, the detail message, and its manifest row (none for a tile the
// run never reached).
struct CatalogTileOutcome {
    std::int32_t state = 0;
    QString label;
    QString message;
    bool readFailed = false;  // a source could not be read: not a tile to retry
    bool failed = false;      // counts as a failure of the run
    bool skipped = false;     // nothing to process: done, without products
    // Too few core points: done without products, yet still in the plan and
    // its mosaics' area (the neighbours' buffers cover it).
    bool insufficient = false;
    // Stopped inside its node chain (label "Stopped", state 0): its row says
    // "failed" with its points and names no product.
    bool stoppedInChain = false;
    bool manifestRow = false;
    QString manifestState;    // "complete" or "failed"
    std::uint64_t manifestPoints = 0;
};
// `dtmFile` is the bare name of the tile's DTM raster when it was written.
// A tile left with "Stopped" by the engine before it started: the first one
// in plan order (`firstStopped`) shows "Stopped", the others stay "Queued";
// one stopped after it started shows "Stopped" with a "failed" row. A tile
// that ended well while a stop was asked for (`stopAsked`) shows "Stopped"
// and keeps its "complete" row.
CatalogTileOutcome tarvikCatalogTileOutcome(const CatalogPipelineTileResult& result, bool firstStopped,
                                            bool stopAsked = false);
// The log lines of a failed tile's end, in order (none for a tile that did
// not fail): a read error naming the source; else a tile its Classification or
// Voxel Metrics step stopped for lack of memory, then "Catalog tile <id>
// failed at <label>", then, when the label speaks of memory or allocation,
// the advice naming `tilesAtATime`.
QStringList tarvikCatalogTileFailureLines(std::uint64_t tileId, const CatalogPipelineTileResult& result,
                                          const CatalogTileOutcome& outcome, std::uint64_t tilesAtATime);
// The manifest row of an outcome, with the bare names of the tile's DTM and
// CHM rasters and of its tree table when they were written.
QString tarvikCatalogOutcomeRow(std::uint64_t tileId, const CatalogTileOutcome& outcome, const QString& dtmFile,
                                const QString& chmFile, const QString& treeFile);

// One node step of a tile: every enabled node of the execution order that has
// a per-tile step (not an input, Clip or Cloud metrics node, nor a node the
// run makes once after the tiles), with the seconds the engine spent on the
// node's stage (noise flags; ground filtering; DTM: the terrain support and
// the raster; height normalisation: the rewrite of the cloud; the Homogenize
// thinning; each classification, voxel, DTM analysis, contour and plug-in
// node's own step), 0 for a node whose stage took no time in this tile, and
// the tile's points when the step ended: the buffered points read, the
// thinned ones from the Homogenize node on.
struct CatalogTileStep {
    std::string node;       // display name
    std::int32_t method = 0; // the node's method code
    double seconds = 0.0;
    std::uint32_t node_id = 0;
    std::uint64_t points = 0;
};
std::vector<CatalogTileStep> tarvikCatalogTileSteps(const WorkflowGraph* graph,
                                                    const CatalogPipelineTileResult& result);
// One line of "catalog_stages.jsonl": the keys method, node, points, seconds
// and tile in that order, no spaces, no line feed.
std::string tarvikCatalogStageLine(const CatalogTileStep& step, std::uint64_t points, std::uint64_t tileId);
// Appends the lines (each with a line feed) to "catalog_stages.jsonl" in the
// folder when the environment variable TARVIK_TREE_BENCHMARK is set to a
// non-empty value; a file that cannot be opened is passed over.
void tarvikAppendCatalogStageLines(const std::filesystem::path& folder, const std::vector<std::string>& lines);

// "Tile <id> begin | expected=<points> | local core=[x0,y0]-[x1,y1] | local
// buffered=[..]-[..]": the core and the core grown by the buffer on every
// side, each number with 17 significant digits.
QString tarvikCatalogTileBeginLine(const CatalogPlanTile& tile, double buffer);

// The label of a tile in an engine stage: the display name of the first
// enabled workflow node of that kind (ground filtering, DTM, height
// normalisation), else that kind's display name.
QString tarvikCatalogStageLabel(const WorkflowGraph* graph, CatalogPipelineStage stage);

// The tile ids of a list, joined with ", ".
QString tarvikCatalogTileIdList(const std::vector<std::uint64_t>& ids);

// True when the file name begins with "tile_" and one of the ids followed by
// "_" or ".", so that id 1 never claims "tile_12_DTM.tif". Report pages
// ("tool_<node>.html") are not tile products and never match.
bool tarvikTileProductFileMatches(const std::vector<std::uint64_t>& ids, const QString& fileName);

// What the end of a run that was not stopped decides about its failed tiles
// (tiles whose source could not be read are not among them): the lines to
// log, whether the failed tiles are tried again one at a time, and the status
// to show (empty: the run's own). `secondPass` is the one-at-a-time retry
// itself, which never asks for another; `suggestedTileSize` is the side the
// tile-size check suggests, in metres.
struct CatalogRescueDecision {
    QStringList logLines;
    bool rescue = false;
    QString status;
};
CatalogRescueDecision tarvikCatalogRescueDecision(const std::vector<std::uint64_t>& failedIds, bool retryTicked,
                                                  bool secondPass, double suggestedTileSize);

// Discards what failed tiles left behind before they are computed again:
// every file and folder under each of `tileFolders` (their cached stages)
// and the folders themselves, each of `tileFiles` (their per-tile products
// and cache files), and every regular file under `scanRoots` (recursively)
// whose name tarvikTileProductFileMatches the ids. Deeper paths go first so
// that a folder is emptied before it is removed. Returns the number of paths
// that existed and were removed; one that cannot be removed is left out.
std::size_t tarvikPurgeFailedTileFiles(const std::vector<std::filesystem::path>& tileFolders,
                                       const std::vector<std::filesystem::path>& tileFiles,
                                       const std::vector<std::filesystem::path>& scanRoots,
                                       const std::vector<std::uint64_t>& ids);

// The warning logged before tiles are taken several at a time when they may
// not fit the free memory together: one tile of `largestPoints` points needs
// about (points x 180 + 128,000,000) bytes at work; empty when
// `tilesAtOnce` of them stay within 80 % of `freeBytes`.
QString tarvikTileMemoryWarning(std::uint64_t largestPoints, int tilesAtOnce, std::uint64_t freeBytes);

// The "<product>.meta.json" text of a product of the run.
std::string tarvikProductMetaJson(const std::string& productName, const std::string& relativePath,
                                  std::size_t sourceFiles, const std::string& runName);

} // namespace tarvik
