#pragma once
// The cacheable stages of many buffered tiles of a Catalog run, run at the
// same time on worker threads of their own before the run's tile loop goes
// through the tiles one by one. Each worker takes the next tile from a shared
// counter and runs the tile's stage chain: the run's own engine, which reads
// the tile, writes its stage cache files and keeps what the tile loop needs
// (Config::engineStages). The tile loop later loads what was completed here;
// a tile that fails or is stopped is simply left to it.
//
// Calling order: construct; start; poll (log lines, tile states and
// progress) until allWorkersFinished; requestStop on a user stop; join; take
// the results; destroy. The poller's counters are lock-free; the log queue,
// result maps and memory budget sit behind one mutex, under which no engine
// runs and no other lock is taken.

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "metrics/cloud_metrics_params.h"
#include "metrics/grid_metrics.h"
#include "pointcloud/load_transform.h"
#include "pointcloud/spatial_las_reader.h"
#include "terrain/dtm_params.h"
#include "workflow/workflow_node.h"

namespace tarvik {

class SpatialIndex;

// What the Catalog run reads of a tile: the buffered rectangle and the read options.
using SpatialReadRequest = LaxRectangleReadOptions;

// The in-memory result budget of one pass.
inline constexpr std::uint64_t kParallelStageResultBudget = 2'147'483'648ull;

// How a node is treated by the parallel pass: 0 it has a per-tile stage, 1 no
// stage here (the pass goes on), 2 unsupported (the pass ends before it).
// `grid_node`: a Grid metrics node that the run computes per tile.
std::int32_t catalog_node_parallel_kind(WorkflowTaskType type, bool grid_node);
// Nodes the Catalog run leaves out of its per-tile work.
bool catalog_node_needs_no_tile_pass(WorkflowTaskType type);
bool catalog_node_is_catalog_wide(WorkflowTaskType type);
// Whether a tile's failure text tells of memory running out: it holds "bad
// allocation" or "memory", in any letter case.
bool catalog_text_names_memory_failure(const std::string& text);

struct CatalogParallelTile {
    std::uint64_t id = 0;
    SpatialReadRequest request;
    // The core without buffer, local frame; half-open on its east and north
    // sides unless the tile lies in the last column or row.
    double coreMinX = 0.0, coreMinY = 0.0, coreMaxX = 0.0, coreMaxY = 0.0;
    std::uint64_t estimatedPoints = 0;
    std::int32_t col = 0, row = 0; // row 0 is the southernmost
    bool lastCol = false, lastRow = false;
    std::filesystem::path cacheFolder;
    std::string signature;
    std::unordered_map<std::int32_t, std::string> nodeKeys;

    bool inCore(double x, double y) const;
};

// A Grid metrics node computed per tile.
struct CatalogGridNodeSetup {
    GridMetricsParams params;
    std::vector<MetricDefinition> metrics;
    std::filesystem::path tileFolder; // where "tile_<id>.csv" goes
};

// What a Catalog run's own engine tells the tile stage run of the stages it
// computes for a tile (see Config::engineStages).
struct CatalogEngineStageHooks {
    // Throws CatalogParallelStages::Stopped when a stop was requested.
    std::function<void()> stopCheck;
    // A stage ended: the node type it stands for, its seconds, and whether
    // its result came from the stage files.
    std::function<void(WorkflowTaskType type, double seconds, bool cached)> stageDone;
    // Counts bytes the engine keeps in memory for the tile loop against the
    // pass's result budget; false (nothing counted) when they do not fit.
    std::function<bool(std::uint64_t bytes)> reserveBytes;
    // Non-throwing: whether a stop was requested (engines poll it from any
    // of their threads and end early).
    std::function<bool()> stopRequested;
    // The percent (0 to 100) of the stage of that node type being computed.
    std::function<void(WorkflowTaskType type, int percent)> stageProgress;
};

class CatalogParallelStages {
public:
    struct Config {
        std::vector<std::array<double, 4>> plotRects; // min x, min y, max x, max y (local frame)
        std::vector<std::filesystem::path> sourcePaths;
        std::vector<const SpatialIndex*> sourceIndexes; // may be shorter than sourcePaths
        std::vector<WorkflowNode> nodes;                // execution order
        std::vector<CatalogParallelTile> tiles;         // the order workers take them in
        DTMParams dtmParams;
        bool inputNormalized = false;
        bool reuseCachedStages = false;
        std::int32_t tilesAtOnce = 2;
        std::int32_t threadsPerTile = 1;
        std::map<std::int32_t, CatalogGridNodeSetup> gridNodes;
        std::map<std::int32_t, std::filesystem::path> voxelCsvFolders;
        std::int32_t planCols = 0, planRows = 0;
        PointCloudLoadTransform loadTransform;
        double worldOffsetX = 0.0, worldOffsetY = 0.0, worldScale = 1.0;
        // The tile's chain, required: the run's engine reads the tile with
        // its own readers and computes its stages into its stage files,
        // reporting them through the hooks (`engineStageCount` of them). It
        // returns false with the tile's one failure line. The fields above
        // describe the run the engine computes.
        std::function<bool(const CatalogParallelTile& tile, const CatalogEngineStageHooks& hooks,
                           std::string& failureLine)>
            engineStages;
        std::int32_t engineStageCount = 0;
    };

    // Thrown inside a tile when a stop was requested.
    struct Stopped : std::exception {
        const char* what() const noexcept override { return "Parallel stages stopped"; }
    };

    CatalogParallelStages() = default;
    ~CatalogParallelStages();
    CatalogParallelStages(const CatalogParallelStages&) = delete;
    CatalogParallelStages& operator=(const CatalogParallelStages&) = delete;

    // Called once: starts max(1, tilesAtOnce) workers. Throws
    // std::invalid_argument when the config has no engineStages.
    void start(Config config);
    void requestStop();
    // Never from a worker thread.
    void join();

    // Lock-free counters for the poller.
    bool allWorkersFinished() const;
    std::uint64_t finishedTileCount() const;
    std::uint64_t runningTileCount() const;
    std::uint64_t failedTileCount() const;
    std::uint64_t tileCount() const { return tileCount_; }
    std::int32_t tileState(std::uint64_t i) const;    // 0 pending, 1 running, 2 done, 3 left to the tile loop
    std::int32_t tileProgress(std::uint64_t i) const; // per mille
    std::uint64_t tileId(std::uint64_t i) const;
    bool memoryFailure() const { return memoryFailure_.load(); }
    std::uint64_t firstMemoryFailureTile() const { return firstMemoryFailureTile_.load(); }

    // Results, under the mutex.
    std::vector<std::string> takeLogLines();
    std::set<std::pair<std::uint64_t, std::int32_t>> completedStages() const;
    std::map<std::int32_t, double> nodeSeconds() const;

    // Used by the tile stages.
    void pushLog(const std::string& line);
    // Counts n bytes against the budget; false (and nothing counted) when
    // they do not fit.
    bool reserveBytes(std::uint64_t n);
    // Replaces the 2 GiB budget before start, so that tests can force the
    // paths of results that do not fit.
    void setResultBudget(std::uint64_t bytes) { budget_ = bytes; }

private:
    void workerLoop();
    bool runTile(const CatalogParallelTile& tile, std::uint64_t index);
    void stopCheck() const;

    friend class TileStageRun;

    Config config_;
    std::vector<std::thread> workers_;
    std::atomic<std::uint64_t> nextTile_{0};
    std::atomic<std::int32_t> finishedWorkers_{0};
    std::atomic<std::int32_t> startedWorkers_{0};
    std::atomic<bool> stopRequested_{false};
    std::uint64_t tileCount_ = 0;
    std::unique_ptr<std::atomic<std::int32_t>[]> tileState_;
    std::unique_ptr<std::atomic<std::int32_t>[]> tileProgress_;

    mutable std::mutex mutex_;
    std::vector<std::string> logLines_;
    std::set<std::pair<std::uint64_t, std::int32_t>> completedStages_;
    std::map<std::int32_t, double> nodeSeconds_;
    std::atomic<bool> memoryFailure_{false};
    std::atomic<std::uint64_t> firstMemoryFailureTile_{0};
    std::uint64_t bytesReserved_ = 0;
    std::uint64_t budget_ = kParallelStageResultBudget;
};

} // namespace tarvik
