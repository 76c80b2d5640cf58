#pragma once
// The engine of the catalog terrain pipeline: every LAS/LAZ file of a folder
// is one core tile, read with a buffer of its neighbours' points, ground
// filtered, turned into a DTM tile on one run-wide lattice and, by products,
// written out as a classified or height-normalised copy of the source. Tiles
// run on a few worker threads under a memory budget and are kept in a
// persistent per-tile terrain cache, so a rerun recomputes only tiles whose
// inputs or settings changed. The command-line tool prints what this engine
// reports and writes the run's manifest and report.
//
// Outputs (under the output folder): "classified/<stem>_classified.laz"
// (products "ground"), "normalized/<stem>_normalized.laz" ("terrain",
// "normalize"), "dtm_tiles/<stem>_DTM.tif" (keep DTM tiles) and, from
// merge_catalog_pipeline_dtm, the mosaic; with products "terrain" and the
// options asking for them, "<stem>_CHM.tif", "<stem>_grid_metrics.csv" and
// "<stem>_trees.csv" per tile, whose cells and trees the merge functions
// join; cache files "<stem>.tktc" in the cache folder. Every file appears
// under its name only once complete.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "canopy/tree_attributes.h"
#include "catalog/catalog_pipeline_options.h"
#include "catalog/catalog_tile_scheduler.h"
#include "catalog/catalog_tile_support.h"
#include "catalog/streaming_project_catalog.h"
#include "catalog/tile_point_steps.h"
#include "geometry/boundary_hull.h"
#include "pointcloud/load_transform.h"
#include "runtime/folder_lock.h"
#include "terrain/dtm_grid.h"
#include "terrain/raster_mosaic.h"

namespace tarvik {

class CatalogRasterWriter;
class CatalogTileRasterLedger;
struct CatalogPipelineReadAhead;
class CatalogSharedReads;
class SpatialIndex;
class SpatialLasReader;

// What became of one tile; written only by the worker that processed it.
struct CatalogPipelineTileResult {
    bool ok = false;
    MosaicGrid dtm_tile; // the tile's core DTM (local frame) for the mosaic
    MosaicGrid chm_tile; // the tile's core CHM (local frame, heights) when asked for
    // The tile's DTM and CHM over its core and the part of its buffer they
    // are blended over (local frame; see keep_buffered_grids), when the
    // options keep buffered grids; empty otherwise.
    MosaicGrid dtm_buffered;
    MosaicGrid chm_buffered;
    // The canopy models of the options' more_chms, in their order: core and
    // buffered grids as chm_tile and chm_buffered.
    struct ChmTile {
        std::uint32_t node_id = 0;
        MosaicGrid core;
        MosaicGrid buffered;
    };
    std::vector<ChmTile> more_chms;
    // The terrain models of the options' more_dtms, in their order.
    struct DtmTile {
        std::uint32_t node_id = 0;
        MosaicGrid core;
        MosaicGrid buffered;
    };
    std::vector<DtmTile> more_dtms;
    // The Grid Metrics cells the tile keeps (local frame), when asked for.
    std::vector<GridMetricsCell> grid_cells;
    // The cells of the options' more_grids, in their order.
    struct GridTile {
        std::uint32_t node_id = 0;
        std::vector<GridMetricsCell> cells;
    };
    std::vector<GridTile> more_grids;
    // The trees standing in the tile's source extent (local frame), when asked for.
    std::vector<TarvikTreeAttribute> trees;
    // What the point and terrain steps left for the final products.
    CatalogTileStepResult steps;
    // The crown outline of each of `trees` (same order): the convex hull of
    // the tree's points, local frame; empty for a tree of fewer than three
    // distinct positions.
    std::vector<std::vector<BoundaryPoint>> tree_crowns;
    std::string error;
    std::uint64_t core_points = 0;
    std::uint64_t buffer_points = 0;
    std::uint64_t ground_points = 0;          // of the core points: the tile's own source
    std::uint64_t retained_record_bytes = 0;  // no source records are held: always 0
    std::uint64_t work_xyz_peak_bytes = 0;
    std::uint64_t terrain_bytes = 0;
    double core_read_ms = 0.0;
    double neighbor_read_ms = 0.0;
    double ground_ms = 0.0;
    double terrain_build_ms = 0.0;
    double dtm_ms = 0.0;
    double normalize_write_ms = 0.0;
    double cache_ms = 0.0;
    double chm_ms = 0.0;
    double grid_ms = 0.0;
    double trees_ms = 0.0;
    double noise_ms = 0.0;      // the noise flags, computed or read back
    double homogenize_ms = 0.0; // the Homogenize thinning and its density rasters
    bool terrain_cache_hit = false;
    bool product_cache_hit = false;
    // The tile's points came from the read-ahead, not from its own read.
    bool read_ahead = false;
    std::uint64_t terrain_signature = 0;
    std::uint64_t product_signature = 0;
    // Stages (ground, DTM, normalisation) whose result came from the stage
    // files or the terrain cache instead of being computed.
    std::uint32_t stages_reused = 0;
    // Stages the run's own parallel step computed and the tile loop read
    // back (not counted in stages_reused).
    std::uint32_t stages_from_parallel_step = 0;
    // The run's parallel step completed the whole tile (its products are
    // written, its grids in its stage files): the tile loop only collected it.
    bool from_parallel_step = false;
    // The samples of the lowest pit-free layer of the tile's core that lie
    // within the outline band of the hull of its buffered window's samples
    // (local frame): those of the collection's outline are among them (see
    // rebuild_catalog_chm_outline). Empty without a pit-free CHM, and for a
    // tile whose window reaches beyond the band on every side.
    std::vector<chm::LayerSample> chm_edge;
    // The CHM tile on disk is the one an earlier run rebuilt along the
    // collection's outline, left in place until this run's outline pass.
    bool chm_tile_outlined = false;
    // A stop came before the outline pass made this tile's CHM again: the
    // tile's chain ended and its products stand as that chain wrote them,
    // but its CHM lacks the collection's outline, which the next run over
    // the same stages makes. The tile stays ok.
    bool chm_outline_left = false;
    // The tile's ground as its filter left it (one byte per buffered record,
    // 1 = ground) and the filter's mesh, held for the outline pass when no
    // stage file keeps them and the tile hands edge samples on; empty
    // otherwise, and once the pass has taken them.
    std::vector<std::uint8_t> outline_ground;
    std::vector<TerrainTriangle> outline_ground_mesh;
    // The tile's worker took it up (false: a stop came before it started,
    // so nothing of it ran).
    bool started = false;
    // A stop came while the tile was read: it ended, "Stopped", before its
    // first step.
    bool stopped_before_steps = false;
    // The source whose points could not be read, when that failed the tile.
    std::filesystem::path unreadable_source;
    // The tile's source holds no point: there was nothing to process.
    bool empty_footprint = false;
    // Fewer than kCatalogMinimumCorePoints points in the tile core: nothing
    // was computed. With an empty error the tile is skipped (its area is left
    // to the neighbours' buffers: always for tiles cut along a grid, see
    // `cores`); otherwise the error names the outputs the run asked of the
    // tile's source and did not get, and the tile failed.
    bool insufficient_data = false;
    // The tile's Classification or Voxel Metrics step ran out of memory: the
    // tile was stopped safely with kCatalogTileOutOfMemory as its error.
    bool out_of_memory = false;
    // Buffer points another source delivered again at the place of a point
    // read before them (overlapping sources); they were dropped.
    std::uint64_t repeated_points = 0;
    // With plots on the run (CatalogPipelineRun::plot_rects) and a core
    // touching them: the tile's core points with a height inside a plot box
    // (local frame, z the height, classes as its normalised copy has them).
    // A result held ahead of the tile loop may have moved them to its
    // "plot_points_v1" stage file (`plot_point_count` of them).
    std::vector<Point> plot_points;
    bool plot_points_collected = false;
    bool plot_points_on_disk = false;
    std::uint64_t plot_point_count = 0;
};

// The fewest points a tile core must hold for its stages to run.
inline constexpr std::uint64_t kCatalogMinimumCorePoints = 50;
// The error of a tile whose Classification or Voxel Metrics step ran out of memory.
inline constexpr const char* kCatalogTileOutOfMemory =
    "Insufficient memory for this tile. Reduce Catalog tile size or increase Voxel Metrics cell sizes.";

// The stages of a computed tile. A tile enters them in this order: the
// noise flags, the ground, the DTM, the heights, the Homogenize thinning,
// the Grid Metrics, the trees, the CHM, the classification and the voxels.
// A tile in Classification goes back to the stage before it when it is done
// and no voxel step follows. New stages go at the end: the values are
// kept as bits of a mask.
enum class CatalogPipelineStage { Ground, Dtm, Normalize, Chm, Classification, GridMetrics, Trees, Noise, Homogenize,
                                  Voxels };

// The stages of a tile a sample shows, in the order a tile ends them.
enum class CatalogSampleStage { Ground, Dtm, Normalize, Chm, Trees };

// One stage of the run's sample tile as it ends, for the processing report's
// figures. Points and grids are in the run's local frame (heights above
// ground after Normalize); a pointer the stage has nothing for is null. The
// data live only during the call.
struct CatalogTileSample {
    std::uint64_t tile = 0; // index in the inputs
    CatalogSampleStage stage = CatalogSampleStage::Ground;
    // Ground: every point of the buffered tile, classed 2 (ground), 1 or the
    // noise class. Normalize: the points with a height. Trees: the points
    // the trees were found on, each with its tree id.
    const std::vector<Point>* points = nullptr;
    const DTMGrid* dtm = nullptr;
    const HeightGrid* chm = nullptr;
    const std::vector<TarvikTreeAttribute>* trees = nullptr;
};

// Receives the lines a run reports (progress, cache warnings), each ending in
// a line feed; the tool prints them to standard error. Called under the run's
// log lock, from the preparing thread and from the workers.
using CatalogPipelineMessage = std::function<void(const std::string& line)>;

// One run, from preparation to the joined workers. Everything but the results
// is read-only while the workers run.
struct CatalogPipelineRun {
    CatalogPipelineRun();
    ~CatalogPipelineRun();
    CatalogPipelineRun(const CatalogPipelineRun&) = delete;
    CatalogPipelineRun& operator=(const CatalogPipelineRun&) = delete;

    CatalogTerrainPipelineOptions options;
    // The position is the tile index. Filled before preparation, the list
    // replaces the listing of the input folder and keeps its order; the
    // listing is sorted.
    std::vector<std::filesystem::path> inputs;
    // Sources of the input folder whose header could not be read, with the
    // reader's message: left out of `inputs` so that the other tiles are
    // made, and named by the caller, whose run then fails. Sources handed
    // over by the caller are never left out.
    std::vector<std::pair<std::filesystem::path, std::string>> unreadable;
    // The core of each tile (file coordinates, one per input) when the caller
    // cut the sources along a grid: every point of the tile's file lies in
    // it, and the tile's products reach exactly to it, so that neighbouring
    // tiles meet without a gap. Empty: each source's header extent is its core.
    std::vector<CatalogRect> cores;
    StreamingProjectCatalog catalog;
    PointCloudLoadTransform transform;         // shift = minus the catalog's 3-D centre, scale 1
    DTMGrid reference_dtm;                     // products "normalize"
    std::vector<std::unique_ptr<SpatialIndex>> indexes;        // null: the source reads without a .tkx
    std::vector<std::unique_ptr<SpatialLasReader>> readers;    // one per source
    std::vector<CatalogRect> extents;          // the tile cores (header extents unless given), world coordinates
    CatalogTileGrid tile_grid;
    std::vector<std::uint64_t> stamps;         // file stamp of each source
    std::vector<std::uint64_t> estimates;      // bytes per tile
    std::vector<std::uint64_t> order;          // claim order (tile indexes)
    CatalogWorkerPlan plan;
    std::filesystem::path cache_dir;
    FolderLock output_lock;                    // held from preparation to the end of the run
    std::unique_ptr<CatalogMemoryGate> gate;
    // Each source decoded once for every tile that reads it (its own and
    // its neighbours' buffers), made when the tiles are read; products are
    // the same without it. Tests may turn it off.
    bool share_source_reads = true;
    std::shared_ptr<CatalogSharedReads> shared_reads;
    // The passes over sources the run made so, and the tiles' reads of a
    // source they served (for tests and benches).
    std::uint64_t shared_read_passes = 0, shared_reads_served = 0;
    // The tile rasters' writers while run_catalog_pipeline_tiles runs.
    std::unique_ptr<CatalogRasterWriter> writer;
    // Set by the caller to learn, tile by tile, which of the tile rasters the
    // writers have written or failed to write; may be null.
    std::shared_ptr<CatalogTileRasterLedger> raster_ledger;
    std::vector<CatalogPipelineTileResult> results;
    // The writer threads the tile rasters had, and how long the run waited
    // for the last of them after the tiles were done.
    std::int32_t raster_writer_threads = 0;
    double raster_wait_ms = 0.0;

    CatalogPipelineMessage message;
    // Told from the worker when a tile starts (false) and when its result is
    // stored (true); may be empty.
    std::function<void(std::uint64_t tile, bool finished)> tile_event;
    // Told from the worker once a computed tile's buffered points are read
    // (after the repeated points are dropped), with their count; may be empty.
    std::function<void(std::uint64_t tile, std::uint64_t points)> tile_read;
    // Told from the worker when a tile enters a stage it computes or reads
    // back from its stage files; may be empty.
    std::function<void(std::uint64_t tile, CatalogPipelineStage stage)> stage_event;
    // Told from the worker (or a thread of its engine) as a stage it computes
    // moves on: the percent of that stage done (0 to 100, rising) and the
    // engine's message; may be empty. Must be thread-safe. A stage read back
    // from the tile's stage files is told once at 100 with a message that
    // begins "Reused cached".
    std::function<void(std::uint64_t tile, CatalogPipelineStage stage, int percent, const std::string& message)>
        stage_progress;
    // Told while prepare_catalog_pipeline builds or checks the persistent
    // spatial indexes of the tile files, with the share done (0..1), from the
    // thread that prepares the run; may be empty. Must be thread-safe.
    std::function<void(double fraction)> index_progress;
    // Set by the caller to stop the run: tiles not yet started are left
    // failed with "Stopped"; a tile in work ends within about a second in
    // its ground filter, its DTM, its normalised copy or its CHM, failed
    // with "Stopped", without the stage it was in and without its products
    // (its normalised copy is removed again); a tile in a later step
    // finishes.
    const std::atomic<bool>* stop = nullptr;
    std::mutex log_lock;
    // Set with two or more tiles at a time: the tiles that need their points
    // are read ahead, in claim order, on this many further workers (2 to 8)
    // while the planned workers compute; a tile is then usually in memory
    // when a worker takes it. 0
    // leaves every read to the tile's own worker. Products are the same
    // either way. The run reports "Catalog read-ahead: ..." when it starts.
    std::int32_t read_ahead_workers = 0;
    // The read-ahead while run_catalog_pipeline_tiles runs, else null.
    CatalogPipelineReadAhead* read_ahead = nullptr;
    // Threads the plan starts from when the options leave them automatic; 0
    // asks the worker-count rule (hardware threads, capped by the cores
    // setting). Tests inject it.
    std::int32_t hardware_threads = 0;
    // Peak bytes the gate has let in at once, and the most tiles computed at
    // once (tiles served from the cache do not count).
    std::atomic<std::uint64_t> peak_reserved{0};
    std::atomic<std::int32_t> tiles_in_flight{0};
    std::atomic<std::int32_t> peak_tiles_in_flight{0};
    // The tile (index) whose stages go to `tile_sample` as they end, so that
    // the processing report can picture each step on one real tile. That
    // tile is read and computed even when the cache holds it whole (its
    // stages then come from its stage files, so its products stay the
    // same). Past the end of the inputs, or without `tile_sample`: none.
    std::uint64_t sample_tile = std::numeric_limits<std::uint64_t>::max();
    // Called on the worker of the sample tile; may be empty.
    std::function<void(const CatalogTileSample&)> tile_sample;
    // A tile ran out of memory; the index of the first that did.
    std::atomic<bool> memory_failure{false};
    std::atomic<std::uint64_t> memory_failure_tile{0};

    // The tiles' ground, DTM and CHM stages may have been computed side by side
    // beforehand (compute_catalog_pipeline_tile_stages, on the workers of
    // CatalogParallelStages; see `staged`). With this set, the tile loop
    // then completes the tiles one at a time with every processor thread,
    // reading the next tiles ahead. Off: the tiles are completed on the
    // planned workers, as many at once as the plan allows (the window and
    // the console tool).
    bool one_tile_at_a_time_loop = false;
    // Per tile index: the run's parallel step completed the tile's stages, so
    // the tile loop reads them back even when the stages of earlier runs are
    // not reused. Empty: none.
    std::vector<std::uint8_t> staged;
    // Per tile index: the tile's result when the parallel step completed the
    // whole tile (catalog_pipeline_step_completes_tiles), without its grids,
    // which the tile loop reads from the tile's stage files; it then takes
    // the tile without reading its points. Null or absent: the loop computes
    // the tile.
    std::vector<std::unique_ptr<CatalogPipelineTileResult>> completed_in_step;
    // The plot boxes (min x, min y, max x, max y; local frame) whose points
    // the tiles collect after their heights (see catalog_plot_points.h), and
    // the vector file they come from. Empty: no plot points are collected.
    std::vector<std::array<double, 4>> plot_rects;
    std::filesystem::path plot_vector_file;

    void report(const std::string& line);
};

// Lists the inputs, refuses sources whose stems collide, opens the catalog,
// sets the load transform, reads the reference DTM (products "normalize"),
// builds missing indexes (build_index, two or more sources, not
// "normalize"), opens one reader per source, builds the neighbour grid,
// takes the file stamps, plans workers and memory, orders the tiles and
// creates the output and cache folders. The output folder is locked for the
// run (another run there is refused) and marked with the run's parameter set;
// products an earlier run made there with other parameters are removed first,
// so that the folder never holds tiles of two parameter sets. Reports "Loaded normalization DTM:
// <columns> x <rows>", "Preparing persistent spatial indexes..." and the
// index progress lines through run.message. False with an English message;
// the options should have passed the command line's checks (buffer,
// resolution, budget and products are checked again here).
bool prepare_catalog_pipeline(CatalogPipelineRun& run, std::string& error);

// Processes every tile on the planned workers and joins them. Each tile's
// outcome is in run.results[tile]; a failing or throwing tile never stops the
// others.
void run_catalog_pipeline_tiles(CatalogPipelineRun& run);

// The width, in metres, of the band along the collection's outline whose
// lowest pit-free layer samples the tiles of the outline share.
inline constexpr double kCatalogChmOutlineBandMetres = 10.0;

// Whether the run's CHM is rebuilt along the collection's outline: a
// pit-free CHM of a terrain run whose heights stand on its one ground.
bool catalog_chm_follows_outline(const CatalogTerrainPipelineOptions& options);

// The CHM along the collection's outline, after every tile's CHM: the whole
// collection's lowest pit-free layer spans the hull of all its samples, a
// tile's the hull of its buffered window. The band of the collection's
// samples along its hull (gathered from the tiles' chm_edge) is handed to
// the lowest layer of every tile whose buffered window the band reaches and
// holds band samples beyond, and those tiles' CHMs are made again, kept
// under a stage key that names the band, and written. run_catalog_pipeline_tiles
// calls it; a tile that fails here fails the run's result for it.
void rebuild_catalog_chm_outline(CatalogPipelineRun& run);

// The work of one tile (cache lookup, memory gate, read, ground, terrain,
// DTM, outputs, cache write). Thread-safe for distinct tiles of one run.
CatalogPipelineTileResult process_catalog_pipeline_tile(CatalogPipelineRun& run, std::uint64_t tile);

// Whether the run keeps per-tile stage files that a parallel step can
// compute ahead of the tile loop (not for products "normalize", nor when the
// sources' own classification is the ground).
bool catalog_pipeline_keeps_stages(const CatalogTerrainPipelineOptions& options);

// What became of a tile's stages computed ahead of the tile loop.
enum class CatalogTileStagesOutcome {
    Done,         // the tile's stages (catalog_pipeline_tile_stage_count) are in its stage files
    TooFewPoints, // an empty tile or too few core points: the tile loop decides
    ReadFailed,
    GroundFailed,
    DtmFailed,
    ChmFailed,
    ProductsFailed, // the heights, Grid Metrics, trees or a tile product of a tile completed whole
    // A step job of a tile completed whole (its voxels) was cancelled from
    // the window: the tile fails as it fails in the tile loop, which then
    // takes the failed result instead of computing the tile again.
    StepCancelled,
};

// The stages compute_catalog_pipeline_tile_stages gives a tile: the ground,
// the DTM (not for products "ground") and the CHM (products "terrain" with a
// CHM), in this order; for a tile it completes whole, the ground, the DTM,
// the heights, the Grid Metrics, the trees and the CHM, as the run asks for
// them.
std::int32_t catalog_pipeline_tile_stage_count(const CatalogTerrainPipelineOptions& options);

// Whether a step ahead of the tile loop can complete a tile whole (products
// "terrain" with stage files kept and no processing plug-in step), so that
// the tile loop need not read it again. The point and terrain steps
// (thinning, classes, voxels, DTM analysis, contours) then run in the step
// and their results wait with the tile's.
bool catalog_pipeline_step_completes_tiles(const CatalogTerrainPipelineOptions& options);

// Told by compute_catalog_pipeline_tile_stages. `stop_check` may throw to
// end the tile at once; `stage_done` hears each stage as it ends, with its
// seconds and whether its result came from the stage files.
struct CatalogTileStageHooks {
    std::function<void()> stop_check;
    // Polled (from any thread) inside the ground filter, the DTM and the CHM,
    // which end early when it answers true; stop_check then ends the tile, or
    // the outcome is the stage's failure with the error "Stopped".
    std::function<bool()> stop_requested;
    // The percent (0 to 100) of the stage being computed; may come from any
    // thread of the stage's engine.
    std::function<void(CatalogPipelineStage stage, int percent)> stage_progress;
    std::function<void(CatalogPipelineStage stage, double seconds, bool cached)> stage_done;
    // When set, a tile of a run whose step completes tiles (and not the
    // run's sample tile) is completed whole: its normalised copy, heights,
    // Grid Metrics, trees and tile rasters are made and written as the tile
    // loop makes them, and its result, grids left out, is handed here.
    // Keeping it (true) spares the tile loop the tile; otherwise the loop
    // computes the tile's products again from its stage files.
    std::function<bool(CatalogPipelineTileResult& result)> completed;
    // When set, asked before a tile is completed whole for the bytes its
    // class records can take at most (catalog_tile_class_record_bound): false
    // (they do not fit the budget) leaves the tile's products to the tile
    // loop, so that a tile is not completed twice.
    std::function<bool(std::uint64_t bytes)> reserve_ahead;
};

// The cacheable stages of one tile, as the tile loop computes them, written
// to the tile's stage files: reads the buffered tile, filters its ground,
// rasterises its DTM and its CHM (core and buffered grids), taking each stage
// from its files when the options reuse them. Nothing else is written and no sample is
// handed out. Thread-safe for distinct tiles of one prepared run; the
// failure's text goes to `error`. An allocation failure throws.
CatalogTileStagesOutcome compute_catalog_pipeline_tile_stages(CatalogPipelineRun& run, std::uint64_t tile,
                                                              const CatalogTileStageHooks& hooks,
                                                              std::string& error);

// The line telling how many points that overlapping sources both delivered
// a tile kept once.
std::string catalog_repeated_points_line(std::uint64_t tile_id, std::uint64_t repeated);

// The line a run logs when its read-ahead starts `workers` workers while
// the tiles compute `tiles_at_once` at a time (one: the one-at-a-time loop).
std::string catalog_read_ahead_line(std::int32_t workers, std::int32_t tiles_at_once);

// The first failed tile in list order, or run.results.size() when all are ok
// or skipped for too few points.
std::size_t first_failed_catalog_tile(const CatalogPipelineRun& run);

// Merges the tiles' core DTMs in list order (products "dtm" and "terrain").
bool merge_catalog_pipeline_dtm(const CatalogPipelineRun& run, MosaicGrid& mosaic, std::string& error);

// The stage files of a tile: its folder, and the keys of its ground stage
// (the terrain signature: sources, buffer, transform, ground settings) and of
// its DTM stage (the ground key, the DTM settings and whether the surface ends
// at the data's outline, as it does when the clouds are normalised too).
std::filesystem::path catalog_tile_stage_folder(const CatalogTerrainPipelineOptions& options, std::uint64_t tile);

std::string catalog_ground_stage_key(std::uint64_t terrain_signature);
std::string catalog_dtm_stage_key(std::uint64_t terrain_signature, const CatalogTerrainPipelineOptions& options);
// The CHM stage: the heights' key (ground, DTM and normalisation) and every
// CHM setting.
std::string catalog_chm_stage_key(std::uint64_t terrain_signature, const CatalogTerrainPipelineOptions& options);

// The key of the tile's heights stage (its points over the terrain they are
// normalised on): the DTM key and the normalisation settings.
std::string catalog_heights_stage_key(const std::string& dtm_key, const CatalogTerrainPipelineOptions& options);
// Whether the run's terrain stands on more than one ground or DTM: further
// grounds, a DTM of one of them, or a normalisation that samples a further
// DTM. Such a run keys its stages by what each stands on (see
// catalog_tile_stage_keys), and its tiles are computed by the tile loop.
bool catalog_run_chains_terrain(const CatalogTerrainPipelineOptions& options);

// The stage keys of a tile of a prepared run. Without a chained terrain they
// are those of the functions above. With one, each further ground has the
// key a run of that ground alone gives it, the DTM stage that of its own
// ground, and the heights (and the CHM made of them) name the first DTM's
// settings over the tile's own ground and the DTM whose raster they sample.
struct CatalogTileStageKeys {
    std::string ground;
    std::vector<std::string> more_grounds; // of the options' more_grounds, in their order
    std::string dtm;
    std::string heights;
    std::string chm;
};
CatalogTileStageKeys catalog_tile_stage_keys(const CatalogPipelineRun& run, std::uint64_t tile,
                                             std::uint64_t terrain_signature);

// The terrain signature of a tile of a prepared run (its sources and their
// stamps, the buffer, the transform, the ground settings): the basis of its
// stage keys.
std::uint64_t catalog_tile_terrain_signature(const CatalogPipelineRun& run, std::uint64_t tile);

// The manifest written in the output folder after a successful run.
inline constexpr const char* kCatalogManifestName = "catalog_pipeline_manifest.csv";
// The run's lock and its parameter record, in the output folder.
inline constexpr const char* kCatalogLockName = ".tarvik_catalog.lock";
inline constexpr const char* kCatalogRunRecordName = ".tarvik_catalog_run";

// Every option that changes a product, without the per-tile parts of the
// cache signatures: two runs with equal values make the same products.
std::uint64_t catalog_run_signature(const CatalogTerrainPipelineOptions& options);

// The files the run writes for one tile (its index and source), in the order
// the run writes them.
std::vector<std::filesystem::path> catalog_tile_outputs(const CatalogTerrainPipelineOptions& options,
                                                        const std::filesystem::path& source, std::uint64_t tile);

// Per-tile output paths.
std::filesystem::path catalog_normalized_output_path(const CatalogTerrainPipelineOptions& options,
                                                     const std::filesystem::path& source);
// The normalised copy of one of the options' more_normalizations.
std::filesystem::path catalog_more_normalized_output_path(const CatalogTerrainPipelineOptions& options,
                                                         const CatalogTerrainPipelineOptions::NormalizationStep& step,
                                                         const std::filesystem::path& source);
std::filesystem::path catalog_classified_output_path(const CatalogTerrainPipelineOptions& options,
                                                     const std::filesystem::path& source);
std::filesystem::path catalog_dtm_tile_path(const CatalogTerrainPipelineOptions& options,
                                            const std::filesystem::path& source);
std::filesystem::path catalog_chm_tile_path(const CatalogTerrainPipelineOptions& options,
                                            const std::filesystem::path& source);
// The tile raster of one of the options' more_dtms.
std::filesystem::path catalog_more_dtm_tile_path(const CatalogTerrainPipelineOptions& options,
                                                 const CatalogTerrainPipelineOptions::DtmStep& step,
                                                 const std::filesystem::path& source);
// The tile raster of one of the options' more_chms.
std::filesystem::path catalog_more_chm_tile_path(const CatalogTerrainPipelineOptions& options,
                                                 const CatalogTerrainPipelineOptions::ChmStep& step,
                                                 const std::filesystem::path& source);
// Merges the tiles' core CHMs in list order (products "terrain" with a CHM).
bool merge_catalog_pipeline_chm(const CatalogPipelineRun& run, MosaicGrid& mosaic, std::string& error);
// "<stem>_grid_metrics.csv" in the grid tiles folder.
std::filesystem::path catalog_grid_metrics_tile_path(const CatalogTerrainPipelineOptions& options,
                                                     const std::filesystem::path& source);
// The tile table of one of the options' more_grids.
std::filesystem::path catalog_more_grid_tile_path(const CatalogTerrainPipelineOptions& options,
                                                  const CatalogTerrainPipelineOptions::GridStep& step,
                                                  const std::filesystem::path& source);
// Joins the tiles' Grid Metrics cells in list order into one grid in source
// coordinates; a cell two tiles computed is kept once (`duplicates` counts
// the others). False with the merge's message, also when no tile has a cell.
// `further_node`: the id of one of the options' more_grids, whose cells are
// joined instead of the first node's.
bool merge_catalog_pipeline_grid_metrics(const CatalogPipelineRun& run, GridMetricsResult& grid,
                                         std::uint64_t& duplicates, std::string& error,
                                         std::uint32_t further_node = 0);
// "<stem>_trees.csv" in the trees folder.
std::filesystem::path catalog_tree_table_tile_path(const CatalogTerrainPipelineOptions& options,
                                                   const std::filesystem::path& source);
// "<stem>_tree_metrics.csv" in the tree metrics folder.
std::filesystem::path catalog_tree_metrics_tile_path(const CatalogTerrainPipelineOptions& options,
                                                     const std::filesystem::path& source);
// The trees of the tiles in list order as one list, ids from 1: a tree a
// later tile found within 1 unit of a tree an earlier tile listed is that
// tree again and left out.
std::vector<TarvikTreeAttribute> merge_catalog_pipeline_trees(const CatalogPipelineRun& run);
// "Tarvik_FINAL_MERGED_DTM.tif" in the output folder.
std::filesystem::path catalog_merged_dtm_path(const CatalogTerrainPipelineOptions& options);

} // namespace tarvik
