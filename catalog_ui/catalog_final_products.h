#pragma once
// The rules of a Catalog run's final products phase that need no window:
// where each final product goes, and the texts with which the run announces
// its outcome (status label, products label, plan status, completion box).

#include <QString>
#include <QStringList>

class QMessageBox;

#include <cstdint>
#include <filesystem>
#include <vector>

#include "canopy/tree_attributes.h"
#include "geometry/boundary_hull.h"
#include "pointcloud/load_transform.h"
#include "scene/tree_id_area.h"

namespace tarvik {

class TarvikMainWindow;
struct CatalogPlan;
struct ReportData;
struct WorkflowGraph;
struct WorkflowNode;

// The folders of the final products. A product whose node has an "Output
// directory" goes to that directory joined with the name of the run folder;
// otherwise to the Products folder joined with the product's kind folder.
struct CatalogFinalProductFolders {
    std::filesystem::path dtm;         // "DTM": the node of types DTM
    std::filesystem::path chm;         // "CHM": the node of types CHM
    std::filesystem::path trees;       // "Trees": the Tree detection node
    std::filesystem::path treeMetrics; // "TreeMetrics": the Individual-tree metrics node
    std::filesystem::path grid;        // "GridMetrics": the Grid metrics node
    std::filesystem::path density;       // "Density": the Homogenize node
    std::filesystem::path densityBefore; // "DensityBefore": the Homogenize node
};
CatalogFinalProductFolders tarvikCatalogFinalProductFolders(const WorkflowGraph* graph,
                                                            const std::filesystem::path& products,
                                                            const QString& runFolderName);

// The folder of the final products of `node` by the same rule, with a
// further level, the node id, for a later node of a kind whose folder an
// earlier node of the kind takes (workflow_node_product_level), as in a
// workflow run without Catalog.
std::filesystem::path tarvikCatalogNodeProductFolder(const WorkflowGraph* graph, const WorkflowNode& node,
                                                     const std::filesystem::path& products,
                                                     const QString& runFolderName, const char* kind);

// The folders of the tiles' DTM and CHM rasters, as the engine takes them
// (relative to `products` when inside it, else absolute): those of the final
// DTM and CHM in `finals`, so that each tile raster goes where its node puts
// its products. When a tile raster of one of `tileSources` would take the
// final mosaic's name (a source "final.laz" processed as its own tile), that
// kind's tile rasters go to "tiles" below instead, so that the final mosaic
// never replaces a tile raster.
struct CatalogTileRasterFolders {
    std::filesystem::path dtm;
    std::filesystem::path chm;
};
CatalogTileRasterFolders tarvikCatalogTileRasterFolders(const CatalogFinalProductFolders& finals,
                                                        const std::filesystem::path& products,
                                                        const std::vector<std::filesystem::path>& tileSources);
// The folder of the DTM tile rasters beside a final DTM in `finalFolder`, by
// the same rule.
std::filesystem::path tarvikCatalogDtmTileFolder(const std::filesystem::path& finalFolder,
                                                 const std::filesystem::path& products,
                                                 const std::vector<std::filesystem::path>& tileSources);
// The folder of the CHM tile rasters beside a final CHM in `finalFolder`, by
// the same rule.
std::filesystem::path tarvikCatalogChmTileFolder(const std::filesystem::path& finalFolder,
                                                 const std::filesystem::path& products,
                                                 const std::vector<std::filesystem::path>& tileSources);

// The tree-id area of a Catalog run, in the terms of the displayed points
// (the scene's sources and local frame). On the plan's grid: the run's
// sources (the files the user chose, not the tile files cut from them) and
// the grid tiles that are done. With one tile per source file (`ownTiles`,
// plan tile i is sources[i]): the sources whose tile is done, anywhere.
TreeIdArea tarvikCatalogTreeIdArea(const CatalogPlan& plan, const std::vector<std::filesystem::path>& sources,
                                   bool ownTiles);

// How a run ended: stopped, failed (failures counts failed tiles and failed
// final products) or complete.
struct CatalogOutcomeTexts {
    QString statusLabel;   // the Catalog panel's status label
    QString productsLabel; // "Products: <n> files" and the Products folder on a second line
    QString planStatus;    // the text over the tile plan
    QString completion;    // the completion box's text; empty unless complete
};
CatalogOutcomeTexts tarvikCatalogOutcomeTexts(bool stopped, int failures, std::uint64_t done, std::uint64_t total,
                                              int productCount, const QString& productsFolder);

// The run's tree list into the scene (moved from the run's frame into the
// scene's) in place of the earlier "Tree Tops" and "Crown Boundaries"
// layers; with `display` the two layers are added again from these trees,
// each crown the outline the tile drew around the tree's points (`crowns`,
// by the position of the tree in `trees`, run frame), else a circle of its
// crown radius. Returns the trees given to the scene.
std::size_t tarvikShowCatalogTreeLayers(TarvikMainWindow& window, const std::vector<TarvikTreeAttribute>& trees,
                                        const std::vector<std::vector<BoundaryPoint>>& crowns,
                                        const PointCloudLoadTransform& runFrame, bool display);

// Canopy gaps detected once on the seamless final CHM (`finalChm`), so that
// gaps across tile borders are whole: the gap-id raster, the statistics and
// the polygons in `folder` as the node's settings ask. The node goes
// running, then done or failed. On success the files kept are appended to
// `products`; false (one failed final product) otherwise. The outcome line
// is logged either way.
bool tarvikCatalogCanopyGaps(TarvikMainWindow& window, WorkflowNode& node, const std::filesystem::path& finalChm,
                             const std::filesystem::path& folder, QStringList& products);

// The Catalog rows of the processing report: one per planned tile that holds
// points, its state as the report words it, and the tile counts by state;
// `cachedTiles` is the run's count of tiles that took a stage or product
// from the cache. The mosaic area stays what the collector read from the
// final DTM's valid cells (the planned tiles overlap no data everywhere).
// With `allPoints` above 0 the report also gives the ground points the
// tiles counted and their share.
void tarvikApplyCatalogReportStats(ReportData& report, const CatalogPlan& plan, std::uint64_t groundPoints = 0,
                                   std::uint64_t allPoints = 0, std::uint64_t cachedTiles = 0);

// A run whose records show no tile taking a stage or product from the cache
// reports its steps "Complete", not as including cached tile stages.
void tarvikCatalogReportCacheWords(ReportData& report, std::uint64_t cachedTiles);

// The Input node's snapshot of a Catalog report counts the whole collection
// (the sources' headers), not the points on display, which its figure and
// class counts picture and which it names as such.
void tarvikCatalogInputSnapshotCounts(WorkflowGraph& graph, const std::vector<std::filesystem::path>& sources,
                                      std::uint64_t displayed);

// Starts the processing report of a finished (or failed) run in the
// background: "Reports/tarvikflow_and_catalog_processing_report.html" of the
// run folder, with the workflow saved beside it as "workflow.tfw".
void tarvikStartCatalogReport(TarvikMainWindow& window, const WorkflowGraph& graph,
                              const std::filesystem::path& runFolder,
                              const std::vector<std::filesystem::path>& sources, const std::string& crs,
                              double seconds, std::uint64_t groundPoints = 0, std::uint64_t allPoints = 0,
                              std::uint64_t cachedTiles = 0);

// While report jobs of the window are being written, the completion box says
// so as its informative text, and drops the note once they are done.
void tarvikShowCatalogReportNote(TarvikMainWindow& window, QMessageBox& box);

} // namespace tarvik
