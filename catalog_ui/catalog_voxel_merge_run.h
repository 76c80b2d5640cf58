#pragma once
// The Voxel Metrics step of a Catalog run's final products: each Voxel
// Metrics node's tile accumulator caches merged into its
// "final_voxel_metrics.csv" behind a modal progress dialog, the node's state
// and progress on the workflow graph, the run's log and status texts, and the
// node's 3D voxel layer when it displays its final product.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "pointcloud/length_units.h"

namespace tarvik {

class TarvikMainWindow;
struct CatalogTerrainPipelineOptions;
struct CatalogPipelineTileResult;
struct WorkflowGraph;
struct WorkflowNode;

// The texts of one progress report of a merge (percent, the merge's text),
// with `done` of `total` tiles complete.
struct CatalogVoxelMergeProgressTexts {
    QString tool;    // reported under "Catalog"
    int toolPercent = 95;
    QString status;  // the Catalog status label
};
CatalogVoxelMergeProgressTexts tarvikCatalogVoxelMergeProgressTexts(int percent, const QString& text,
                                                                     std::uint64_t done, std::uint64_t total);

// Voxel Metrics node id -> the caches its tiles left, in tile order (tiles
// that did not complete have none).
std::map<std::uint32_t, std::vector<std::filesystem::path>>
tarvikCatalogVoxelNodeCaches(const CatalogTerrainPipelineOptions& options,
                             const std::vector<CatalogPipelineTileResult>& results);

// The folder of a Voxel Metrics node's final table: the node's output
// directory joined with the run folder's name, else the Products folder's
// "VoxelMetrics"; then the node id.
std::filesystem::path tarvikCatalogVoxelMetricsFolder(const WorkflowNode& node, const std::filesystem::path& products,
                                                      const QString& runFolderName);

struct CatalogVoxelMergeRun {
    std::map<std::uint32_t, std::vector<std::filesystem::path>> nodes;
    std::filesystem::path products;
    QString runFolderName;
    std::uint64_t doneTiles = 0;
    std::uint64_t totalTiles = 0;
    // Repaints the workflow graph; may be empty.
    std::function<void()> repaintGraph;
    // Partition workers of each merge; 0 = the run's worker count.
    int threads = 0;
    // The run's conversion of the nodes' metres into the sources' units, as
    // the tiles applied it to the voxel edges.
    LengthConversion lengths;
};

// Merges every node of `run.nodes` in ascending id, skipping nodes no longer
// in the graph. Each final table joins `products`. Answers the number of
// failed merges (each logged "Catalog Voxel Metrics finalization failed: "
// with the reason; the node is then failed at 0 %).
int tarvikCatalogVoxelMerges(TarvikMainWindow& window, WorkflowGraph* graph, const CatalogVoxelMergeRun& run,
                             QStringList& products);

} // namespace tarvik
