#pragma once
// What the pieces of the catalog pipeline share: the tile's working state
// between its stages, the read-ahead's types, and the helpers more than one
// piece calls, grouped by the file that defines them. Nothing outside
// catalog/ includes it.

#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_shared_reads.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <omp.h>

#include "catalog/catalog_dtm_mosaic.h"
#include "catalog/catalog_plot_points.h"
#include "catalog/catalog_raster_writer.h"
#include "catalog/catalog_read_ahead.h"
#include "catalog/stage_files.h"
#include "catalog/stage_products.h"
#include "catalog/tile_cell_mosaic.h"
#include "catalog/tile_cell_owners.h"
#include "catalog/tile_kernels.h"
#include "catalog/tile_step_result_bytes.h"
#include "catalog/tile_trees.h"
#include "canopy/chm_kept_cells.h"
#include "canopy/chm_pitfree.h"
#include "canopy/tree_analysis.h"
#include "metrics/grid_metrics.h"
#include "metrics/grid_metrics_output.h"
#include "pointcloud/crs_reprojection.h"
#include "pointcloud/grid_lattice.h"
#include "pointcloud/las_header_box.h"
#include "pointcloud/las_header_cache.h"
#include "pointcloud/lax_index.h"
#include "pointcloud/spatial_index.h"
#include "pointcloud/spatial_las_reader.h"
#include "pointcloud/streaming_rewrite.h"
#include "runtime/atomic_file.h"
#include "runtime/number_text.h"
#include "runtime/platform.h"
#include "runtime/signature_hash.h"
#include "runtime/worker_pool.h"
#include "terrain/coverage_grid.h"
#include "terrain/dtm_interpolation.h"
#include "terrain/ground_processor.h"
#include "terrain/mosaic_grid.h"
#include "terrain/terrain_cache.h"
#include "terrain/terrain_height_adapter.h"
#include "terrain/terrain_session.h"
#include "workflow/parameter_text_terrain.h"

namespace fs = std::filesystem;

namespace tarvik {

// Memory a tile read ahead holds in the run's gate until the tile is handed
// over (its worker has its own admission by then) or let go.
class CatalogGateHold {
public:
    CatalogGateHold() = default;
    CatalogGateHold(CatalogMemoryGate& gate, std::uint64_t bytes) : gate_(&gate), bytes_(bytes) {}
    CatalogGateHold(CatalogGateHold&& other) noexcept
        : gate_(std::exchange(other.gate_, nullptr)), bytes_(other.bytes_)
    {
    }
    CatalogGateHold& operator=(CatalogGateHold&& other) noexcept
    {
        if (this != &other) {
            reset();
            gate_ = std::exchange(other.gate_, nullptr);
            bytes_ = other.bytes_;
        }
        return *this;
    }
    CatalogGateHold(const CatalogGateHold&) = delete;
    CatalogGateHold& operator=(const CatalogGateHold&) = delete;
    ~CatalogGateHold() { reset(); }
    void reset()
    {
        if (gate_)
            gate_->release(bytes_);
        gate_ = nullptr;
    }

private:
    CatalogMemoryGate* gate_ = nullptr;
    std::uint64_t bytes_ = 0;
};

// A tile's buffered records read ahead of its turn, with what the read
// reported of them (its timings and counts).
struct CatalogPrefetchedTile {
    std::vector<TerrainWorkPoint> records;
    std::vector<std::uint8_t> mask;
    std::vector<std::uint8_t> returns;
    std::vector<std::uint8_t> classes;
    CatalogPipelineTileResult read;
    CatalogGateHold memory;
};

struct CatalogPipelineReadAhead {
    // Tile indexes in the order the read-ahead reads them (the claim order).
    std::vector<std::uint64_t> tiles;
    std::unique_ptr<CatalogReadAhead<CatalogPrefetchedTile>> queue;
};

namespace pipeline_detail {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline std::string file_name_text(const fs::path& path) { return path.filename().string(); }

// "Tile <id>", as the run's lines name a tile.
inline std::string tile_text(const CatalogPipelineRun& run, std::uint64_t tile)
{
    return "Tile " + std::to_string(catalog_tile_id(run.options, tile));
}

inline CatalogRect local_rect(const CatalogRect& world, const PointCloudLoadTransform& t)
{
    const double s = std::max(t.scale, 1e-15);
    return {(world.min_x + t.shift_x) * s, (world.min_y + t.shift_y) * s, (world.max_x + t.shift_x) * s,
            (world.max_y + t.shift_y) * s};
}

inline bool rects_meet(const CatalogRect& a, const CatalogRect& b)
{
    return a.min_x <= b.max_x && b.min_x <= a.max_x && a.min_y <= b.max_y && b.min_y <= a.max_y;
}

template <class T>
void release(std::vector<T>& v)
{
    std::vector<T>().swap(v);
}

// The stage files of one tile.
struct TileStages {
    bool keep = false;  // stage files are written
    bool reuse = false; // and those an earlier run left are read back
    fs::path folder;
    std::string ground_key;
    std::string dtm_key;
    std::string chm_key;
    std::string heights_key;
    // The CHM key of the tile's first CHM when chm_key is that of its CHM
    // rebuilt along the collection's outline; empty otherwise.
    std::string chm_base_key;
    bool reuse_chm = true; // with reuse: the CHM stage too
    std::string noise_key; // set by the noise flagging of a run that removes noise
    std::vector<std::string> more_ground_keys; // of the options' more_grounds, in their order

    fs::path ground() const { return catalog_stage_file(folder, ground_key, kStageGround); }
    fs::path mesh() const { return catalog_stage_file(folder, ground_key, kStageGroundMesh); }
    fs::path ground_of(const std::string& key) const { return catalog_stage_file(folder, key, kStageGround); }
    fs::path mesh_of(const std::string& key) const { return catalog_stage_file(folder, key, kStageGroundMesh); }
    fs::path dtm() const { return catalog_stage_file(folder, dtm_key, kStageDtm); }
    fs::path chm() const { return catalog_stage_file(folder, chm_key, kStageChm); }
    fs::path dtm_buffered() const { return catalog_stage_file(folder, dtm_key, kStageDtmBuffered); }
    fs::path chm_buffered() const { return catalog_stage_file(folder, chm_key, kStageChmBuffered); }
    fs::path chm_edge() const { return catalog_stage_file(folder, chm_key, kStageChmEdge); }
    fs::path noise() const { return catalog_stage_file(folder, noise_key, kStageNoiseFlags); }
    // The records of the products written from the stages.
    fs::path dtm_tile() const { return catalog_product_record(folder, dtm_key, kProductDtmTile); }
    fs::path chm_tile() const { return catalog_product_record(folder, chm_key, kProductChmTile); }
    fs::path chm_tile_outlined() const
    {
        return catalog_product_record(folder, chm_base_key.empty() ? chm_key : chm_base_key, kProductChmTileOutlined);
    }
};

// A ground classification of the tile's records: the mask (one byte per
// record, 1 = ground) and the filter's mesh, when it made one.
struct TileGround {
    std::vector<std::uint8_t> mask;
    std::vector<TerrainTriangle> support;
};

// The tile's working state between the stages.
struct TileWork {
    std::vector<TerrainWorkPoint> records; // core records first, in source order
    std::vector<std::uint8_t> mask;        // one byte per record, 1 = ground
    // One byte per record, 1 = a last or single return, when the ground
    // filter searches among those only; empty otherwise.
    std::vector<std::uint8_t> returns;
    std::vector<TerrainTriangle> support;  // the ground filter's mesh, when it made one
    std::vector<std::uint8_t> core_mask;
    std::vector<std::uint8_t> noise;       // one byte per record, 1 = noise; empty without noise removal
    // One byte per record, the class it stores, when a normalisation stands
    // on the listed classes (catalog_normalization_on_classes); empty otherwise.
    std::vector<std::uint8_t> classes;
    // Per normalisation (the options' first, then more_normalizations): the
    // terrain of the records whose class is listed, when it stands on them;
    // null where it stands on the ground.
    std::vector<std::shared_ptr<const TerrainInterpolator>> class_terrains;
    // The grounds of the options' more_grounds, in their order.
    std::vector<TileGround> more_grounds;
    TileStages stages;
    std::vector<std::uint64_t> neighbors; // the sources the buffered window meets, the tile's own among them
    CatalogRect window;                   // the buffered window, world coordinates
    // The stop the tile's DTM, normalisation and CHM poll inside: the run's
    // in the tile loop, the step's when the parallel step completes the tile.
    std::function<bool()> stop;
    // The CHM is made again along the collection's outline: `chm_outline`
    // (local frame) joins its lowest layer.
    bool outline_pass = false;
    const std::vector<chm::LayerSample>* chm_outline = nullptr;
    // The lowest pit-free layer of the buffered CHM as it was made, and the
    // core's samples along their hull taken from it (see chm_edge).
    std::vector<chm::LayerSample> chm_lowest;
    std::vector<chm::LayerSample> chm_edge;
};

// The noise test over points of the run's frame (x, y, z taken from `local`),
// with z as elevation, as the noise tool reads it.
template <class P>
std::vector<std::uint8_t> elevation_noise_flags(const CatalogPipelineRun& run, const std::vector<P>& local)
{
    const double s = std::max(run.transform.scale, 1e-15);
    std::vector<Point> points(local.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        points[i].x = local[i].x;
        points[i].y = local[i].y;
        points[i].z = static_cast<float>(local[i].z / s - run.transform.shift_z);
    }
    return compute_noise_flags(points, run.options.noise_params);
}

// How a long step of a tile (its normalised copy, its canopy heights and
// CHM) tells the percent of its stage and learns of the run's stop; polled
// on the tile's own thread. Either may be empty.
struct TileStepWatch {
    std::function<void(int percent)> progress;
    std::function<bool()> stop;
    // The highest percent told; a lower one (a raster made a second time)
    // is not told again.
    mutable int told = -1;
    bool stopped() const { return stop && stop(); }
    void report(int percent) const
    {
        percent = std::clamp(percent, 0, 100);
        if (!progress || percent < told)
            return;
        told = percent;
        progress(percent);
    }
    // The percent `part` (0 to 1) of the way from `from` to `to`.
    void report(int from, int to, double part) const
    {
        if (progress)
            report(from + static_cast<int>(static_cast<double>(to - from) * std::clamp(part, 0.0, 1.0)));
    }
};

// The error of a tile whose step the run's stop ended.
constexpr const char* kTileStopped = "Stopped";

// The tile's records stand on `ground` (one of its more_grounds) instead of
// its own ground while this lives; null leaves them as they are.
class GroundInPlace {
public:
    GroundInPlace(TileWork& work, TileGround* ground) : work_(work), ground_(ground) { swap(); }
    ~GroundInPlace() { swap(); }
    GroundInPlace(const GroundInPlace&) = delete;
    GroundInPlace& operator=(const GroundInPlace&) = delete;

private:
    void swap()
    {
        if (!ground_)
            return;
        std::swap(work_.mask, ground_->mask);
        std::swap(work_.support, ground_->support);
    }
    TileWork& work_;
    TileGround* ground_;
};

// The tile's buffered points read again with their returns, in the run's
// frame, each at its height over the terrain the cloud was normalised on (the
// rewrite's rule, clamping included) and rounded to the step the normalised
// output stores it in, so that what is made of them equals what is made of
// the normalised files, tiled or whole. Points without terrain are not kept.
// Without a terrain (sources of heights above ground) each point's height is
// its z as stored, kept where finite.
// Points: local frame, z the height; keep 1: the point has a height;
// elevations: z as read, local frame.
struct TileHeights : CatalogTilePointSet {
    bool read = false;
    // With noise removal: the classes of the tile's own points as the noise
    // removal leaves them (the noise class where flagged).
    std::array<std::uint64_t, 256> noise_classes{};
    bool noise_counted = false;
    // The tile's own (core) points: [own_begin, own_end) of `points`.
    std::size_t own_begin = 0, own_end = 0;
};

// --- The tile loop (catalog_pipeline.cpp).

// The product key stored in a tile's cache file also names the normalised
// output it was written with (its path, size and time), so a cached tile is
// served only beside the very output it produced: a later run that rewrote
// the output (with the cache off, or as products "normalize") invalidates it.
std::uint64_t product_key_with_output(std::uint64_t product_signature, std::uint64_t output_stamp);

// Stamp of an existing output; false when it is missing or cannot be read.
bool output_stamp(const fs::path& output, std::uint64_t& stamp);

// --- Buffered reads and the read-ahead (pipeline_reads.cpp).

// Reads that bring the points into the run's frame.
LaxRectangleReadOptions read_in_run_frame(const CatalogPipelineRun& run);

bool read_buffered_tile(CatalogPipelineRun& run, std::uint64_t tile, const std::vector<std::uint64_t>& neighbors,
                        const CatalogRect& window, TileWork& work, CatalogPipelineTileResult& result);

// The tile's records when the read-ahead has them, with the read's counts
// and timings; false when the tile's own worker must read it.
bool take_read_ahead(CatalogPipelineRun& run, std::uint64_t tile, TileWork& work, CatalogPipelineTileResult& result);

std::vector<std::uint64_t> tile_neighbors(const CatalogPipelineRun& run, const CatalogRect& window);

CatalogRect buffered_window(const CatalogRect& extent, double buffer);

// Whether a tile's points are read when its turn comes: not when its
// products come whole from the cache, nor when a DTM run finds the tile's
// DTM stage on disk, nor for products "normalize" (streamed from the source).
// Only steers the read-ahead: a tile it misjudges is read by its own worker.
bool tile_needs_points(const CatalogPipelineRun& run, std::uint64_t tile);

// A fresh shared-read table for the tiles about to be read (none when the
// run does not share reads).
void end_shared_reads(CatalogPipelineRun& run);

void start_shared_reads(CatalogPipelineRun& run);

// Starts the read-ahead over the tiles that need their points, in claim
// order, when the run asks for it (it does with two or more tiles at a time)
// and at least one tile needs its points. A worker that finds no tile left
// ends at once; a tile whose worker asks before the read-ahead has started
// on it is read by that worker.
std::unique_ptr<CatalogPipelineReadAhead> start_read_ahead(CatalogPipelineRun& run);

// --- Ground and noise (pipeline_ground.cpp).

// The ground points among the tile's own records, the first `core` of the
// mask: a buffer point is its own source's core point too, so counting it
// here would count it twice over the collection.
std::uint64_t core_ground_points(const std::vector<std::uint8_t>& mask, std::uint64_t core);

// A run whose CHM follows the outline and whose stage files do not keep
// the tile's ground holds it in the tile's result, so that the outline
// pass, which makes the tile's CHM again, need not filter it again.
void hold_ground_for_outline(const CatalogPipelineRun& run, const TileWork& work, CatalogPipelineTileResult& result);

// The ground the tile's first pass held for the outline pass (see
// hold_ground_for_outline), when it is that of exactly these records.
bool take_held_ground(CatalogPipelineTileResult& first, TileWork& work, CatalogPipelineTileResult& result);

bool reuse_ground(CatalogPipelineRun& run, std::uint64_t tile, TileWork& work, CatalogPipelineTileResult& result);

void keep_ground(CatalogPipelineRun& run, std::uint64_t tile, const TileWork& work);

std::uint8_t noise_class_of(const CatalogTerrainPipelineOptions& o);

// The class a record of the tile is written with: the noise class when the
// noise test flags it, 2 when the run's ground holds it, else the class it
// stores, a stored 2 the ground did not keep written as 1.
std::uint8_t class_after_ground(std::uint8_t stored, bool ground, bool noise, std::uint8_t noise_class);

// The noise flags of the tile's buffered records: read back from the noise
// stage when an earlier run left it under the same key, else computed and
// kept. The key follows the tile, its sources and the noise settings only.
void flag_noise(CatalogPipelineRun& run, std::uint64_t tile, TileWork& work, CatalogPipelineTileResult& result);

// `stop` may end the filter early: the tile then fails with "Stopped" and
// keeps nothing of it; `report` hears the filter's percent and messages.
// `further`: the settings of one of the options' more_grounds, whose ground
// goes to `into`; the tile's own ground stays as it is.
bool filter_ground(CatalogPipelineRun& run, TileWork& work, CatalogPipelineTileResult& result,
                   const GroundStopQuery& stop = {}, const GroundProgressCallback& report = {},
                   const GroundParams* further = nullptr, TileGround* into = nullptr);

// The grounds of the options' more_grounds: each read back from its own
// stage or filtered anew with its settings from the same records and kept.
bool classify_more_grounds(CatalogPipelineRun& run, std::uint64_t tile, TileWork& work,
                           CatalogPipelineTileResult& result, const GroundStopQuery& stop,
                           const GroundProgressCallback& report);

// One of the tile's more_grounds, null for its own ground (-1) or an index
// out of range.
TileGround* more_ground(TileWork& work, std::int32_t index);

bool take_core_mask(TileWork& work, const CatalogPipelineTileResult& result, std::string& error);

// --- Terrain (pipeline_terrain.cpp).

// The session's triangles as vertex triples, recovered from the table's
// inverse affine coefficients, for the cache record of tiles whose ground
// filter hands over no mesh of its own.
std::vector<TerrainTriangle> session_triangles(const TerrainInterpolator& interpolator);

// How far the buffered grids a tile hands over for the blend across the
// tiles reach beyond its core (local frame): half the buffer. Near the edge
// of the window read, a surface lacks the points beyond that edge (its
// triangles and cells differ from the whole cloud's there); over the inner
// half of the buffer it is the whole cloud's surface, as over the core.
CatalogRect blend_window(const CatalogPipelineRun& run, std::uint64_t tile);

// The tile's buffered DTM as it goes to the feather blend across the tiles:
// cut to the part of the buffer where the tile's terrain is the whole
// cloud's. A buffer that holds what the ground filter and the terrain's edge
// need (catalog_ground_buffer) makes the core the whole cloud's terrain; only
// the part of the buffer beyond that need is so too, and beyond it the
// filter's own edge (a cloth that ends at the window, a densification
// without the ground beyond) still shows. Blending that part in moved core
// cells by up to 0.16 m on the bcts tiles with CSF. A shorter buffer, which
// the run warns of, leaves no such part: the blend then takes the inner half
// of the buffer, which hides the seam.
// The cut keeps every cell of the tile's own core DTM, which also holds the
// cells beyond every core that the tile owns (tile_cell_owners).
MosaicGrid dtm_for_blend(const CatalogPipelineRun& run, std::uint64_t tile, DTMGrid&& buffered, const DTMGrid& own);

// How far the DTM the tile's terrain analysis, classification and voxels
// see reaches beyond its core (local frame): the buffer, at least a cell.
double analysis_reach(const CatalogPipelineRun& run, double cell);

// The collection's box in the run's frame.
CoverageExtent collection_reach(const CatalogPipelineRun& run);

// What the point and terrain steps of the tile need to know of it.
CatalogTileStepContext tile_step_context(CatalogPipelineRun& run, std::uint64_t tile, const TileWork& work,
                                         const DTMGrid& core_dtm,
                                         const std::shared_ptr<const TerrainHeightSource>& terrain,
                                         const StreamNormalizationSettings& stream,
                                         CatalogPipelineTileResult& result);

// The terrain normalisation `k` (0 the options' first, else the one of
// more_normalizations before it) measures heights on: that of its listed
// classes when it stands on them, else `ground`.
std::shared_ptr<const TerrainInterpolator> normalization_support(const TileWork& work, std::size_t k,
                                                                 const std::shared_ptr<const TerrainInterpolator>& ground);

// The tile's terrain session (when its DTM method or the normalisation needs
// one) and its DTM stage: the core grid and, when the options keep them, the
// buffered one, read back from the tile's stage files when they hold them,
// else computed and kept there. False with result.error.
bool tile_terrain_and_dtm(CatalogPipelineRun& run, std::uint64_t tile, TileWork& work,
                          CatalogPipelineTileResult& result, TerrainSession& session, DTMGrid& grid,
                          DTMGrid& buffered_grid, DTMGrid* ring_grid, bool& have_core_mask,
                          const std::function<void(int percent)>& dtm_progress = {},
                          const std::function<bool()>& stop = {}, const DTMParams* further = nullptr,
                          bool session_only = false);

// The terrain models of the further DTM nodes, each of its own settings on
// the ground it is made of, cut, written and kept as the first one is.
// `rasters` (one per further DTM, when given) receives the surface over the
// core and the inner half of the buffer of each that a normalisation samples.
bool tile_more_dtms(CatalogPipelineRun& run, std::uint64_t tile, TileWork& work, CatalogPipelineTileResult& result,
                    std::vector<std::shared_ptr<const DTMGrid>>* rasters = nullptr);

// --- Heights, CHM, Grid Metrics and trees (pipeline_canopy.cpp).

// The tile's CHM raster: heights, so no vertical shift is added back.
// `also` (optional): a second record of the file as written.
bool write_chm_tile(CatalogPipelineRun& run, std::uint64_t tile, const HeightGrid& chm,
                    CatalogPipelineTileResult& result, const fs::path& record = {}, const fs::path& path = {},
                    const fs::path& also = {});

bool read_tile_heights(CatalogPipelineRun& run, std::uint64_t tile, const TileWork& work,
                       const TerrainHeightSource* terrain, const StreamNormalizationSettings& stream,
                       TileHeights& heights, std::string& error, const TileStepWatch& watch = {}, int from = 0,
                       int to = 100);

// The CHM of the tile's buffered window (`window`, world coordinates) from
// its heights, on cells whose edges lie on whole cells of the source
// coordinates. The heights stay as they are.
// `stop` ends the raster build inside, false with "Stopped".
// `lowest` (optional) receives the pit-free method's lowest layer samples;
// `outline` (optional) joins that layer (see chm::PitFree::set_base_outline).
bool buffered_tile_chm(const CatalogPipelineRun& run, const TileHeights& heights, const CatalogRect& window,
                       const ChmParams& params, HeightGrid& out, std::string& error,
                       const chm::ProgressCallback& progress = {}, const std::function<bool()>& stop = {},
                       std::vector<chm::LayerSample>* lowest = nullptr,
                       const std::vector<chm::LayerSample>* outline = nullptr);

bool tile_grid_metrics(CatalogPipelineRun& run, std::uint64_t tile, const TileHeights& heights,
                       CatalogPipelineTileResult& result);

// The tile's CHM from its stage file or computed, kept, written and handed
// to the mosaic.
// The trees of the tile: detected by the run's tree method on its heights
// (points without a height can neither seed nor join a tree) and its
// buffered CHM, measured, and kept when they stand in the tile's source
// extent; a tree on an edge two sources share is kept by both and left to
// the registration. The tile's tree table is written; a table that is not
// written fails the tile, as the catalog's list would lack its trees.
bool tile_trees(CatalogPipelineRun& run, std::uint64_t tile, TileHeights& heights, const HeightGrid& chm,
                CatalogPipelineTileResult& result);

bool read_stage_samples(const fs::path& path, std::vector<chm::LayerSample>& samples);

// Whether the tile's CHM hands its edge samples on: a first CHM of a run
// whose CHM follows the outline.
bool hands_edge_on(const CatalogPipelineRun& run, const TileWork& work);

// The tile's CHM stage from its stage files: the core CHM and, when the
// options keep them, the buffered one; with them the edge samples, when
// the tile hands them on.
bool read_tile_chm_stage(const CatalogPipelineRun& run, TileWork& work, HeightGrid& chm, HeightGrid& buffered_chm);

// The tile's CHM stage computed and kept in its stage files: the core CHM
// cut from the buffered one (`buffered` when the run made it already, else
// made from the tile's heights, read here unless `heights` holds them), and
// the buffered CHM over the blend window when the options keep it. `watch`
// hears the stage's percent; its stop ends the stage before anything is
// kept, false with "Stopped".
bool make_tile_chm_stage(CatalogPipelineRun& run, std::uint64_t tile, TileWork& work,
                         const TerrainHeightSource* terrain, const StreamNormalizationSettings& stream,
                         TileHeights& heights, const HeightGrid* buffered, HeightGrid& chm, HeightGrid& buffered_chm,
                         std::string& error, const TileStepWatch& watch = {});

// The canopy models of the further CHM nodes, each of its own settings on
// the tile's heights, cut and kept as the first one is.
bool tile_more_chms(CatalogPipelineRun& run, std::uint64_t tile, const TileWork& work, TileHeights& heights,
                    CatalogPipelineTileResult& result);

// `buffered`: the tile's buffered CHM when the run made it already.
bool tile_chm(CatalogPipelineRun& run, std::uint64_t tile, TileWork& work, const TerrainHeightSource* terrain,
              const StreamNormalizationSettings& stream, TileHeights& heights, const HeightGrid* buffered,
              CatalogPipelineTileResult& result, const TileStepWatch& watch = {});

// --- The CHM along the outline (pipeline_chm_outline.cpp).

// The tile's share of the collection's lowest layer samples that may lie in
// the outline band: those within the band of the hull of the buffered
// window's samples, and of them the ones in its core, or those a subcircle
// put just beyond it where they lie in no other tile's core (the
// collection's own edge). The window's hull lies inside the collection's, so
// a sample of the collection's band is always among them; a tile the window
// reaches beyond by more than the band on every side keeps none.
std::vector<chm::LayerSample> core_edge_samples(const CatalogPipelineRun& run, std::uint64_t tile,
                                                const std::vector<chm::LayerSample>& lowest);

// --- Products (pipeline_products.cpp).

// A kept tile raster (`kind` names it in the failure text): one that is
// missing fails its tile. During a run the run's writers take the file (a
// failure then fails the tile once they are done); a tile processed on its
// own writes it here.
// With a `record`, the file as written is noted there (see stage_products.h).
bool write_tile_raster(CatalogPipelineRun& run, std::uint64_t tile, const fs::path& path, const DTMGrid& grid,
                       const PointCloudLoadTransform& transform, const char* kind, CatalogPipelineTileResult& result,
                       const fs::path& record = {}, const fs::path& also = {});

// Whether a normalisation of the run samples the tile's DTM raster.
bool normalization_reads_dtm(const CatalogTerrainPipelineOptions& o);

bool write_dtm_tile(CatalogPipelineRun& run, std::uint64_t tile, const DTMGrid& grid,
                    CatalogPipelineTileResult& result, const fs::path& record = {});

fs::path catalog_more_dtm_tile_path_of(const CatalogTerrainPipelineOptions& o,
                                      const CatalogTerrainPipelineOptions::DtmStep& step, const fs::path& source);

void terrain_and_outputs(CatalogPipelineRun& run, std::uint64_t tile, TileWork& work,
                         CatalogPipelineTileResult& result);

// --- Stages and the parallel step (pipeline_stages.cpp).

// Whether the run's parallel step completed the tile's stages.
bool staged_by_this_run(const CatalogPipelineRun& run, std::uint64_t tile);

// Whether the tile's stages go to the run's sample hook.
bool sampling(const CatalogPipelineRun& run, std::uint64_t tile);

void hand_sample(CatalogPipelineRun& run, std::uint64_t tile, CatalogSampleStage stage,
                 const std::vector<Point>* points, const DTMGrid* dtm, const HeightGrid* chm,
                 const std::vector<TarvikTreeAttribute>* trees);

// Set while a worker of the parallel step completes a tile whole: the stage
// events follow the tile loop's tiles only.
extern thread_local bool completing_in_step;

void enter_stage(CatalogPipelineRun& run, std::uint64_t tile, CatalogPipelineStage stage);

// A stage of the tile loop read back from the tile's stage files: told once,
// whole, with a message that says so.
void tell_reused(CatalogPipelineRun& run, std::uint64_t tile, CatalogPipelineStage stage, const char* message);

// A stage file that cannot be written (a folder that cannot be made
// included) costs the next run a recomputation, never this tile its result.
bool keep_stage(CatalogPipelineRun& run, std::uint64_t tile, const fs::path& path,
                const std::function<bool(const fs::path&)>& write);

// The stop query of the run's stop flag (empty without one).
std::function<bool()> run_stop_query(const CatalogPipelineRun& run);

// The watch of a stage of the tile loop: the tile's stop, and its percent
// told through run.stage_progress with `message`.
TileStepWatch tile_step_watch(CatalogPipelineRun& run, std::uint64_t tile, const TileWork& work,
                              CatalogPipelineStage stage, const char* message);

// A tile the run's parallel step completed whole: its products are on disk
// and its result is held, but for the grids, which come from its stage
// files. False (the held result dropped) when any of them is missing; the
// tile is then computed.
bool collect_from_step(CatalogPipelineRun& run, std::uint64_t tile, CatalogPipelineTileResult& result);

// --- The output folder's record (pipeline_manifest.cpp).

// Locks the output folder, and removes what a run with other parameters
// left there before this run writes anything; then records this run's
// parameter set and products.
bool claim_catalog_output_folder(CatalogPipelineRun& run, std::string& error);

// --- Test switches (pipeline_test_switches.cpp).

// A test switch: TARVIK_CATALOG_FAIL_STEP_MEMORY=<n> makes the Classification
// or Voxel Metrics step of the tile of id n (catalog_tile_id) run out of
// memory, so that the tests see a tile stopped safely there. Nothing else
// sets it.
bool injected_step_memory_failure(const CatalogPipelineRun& run, std::uint64_t tile);

// A test's fault injection: the CHM the parallel step computes for the tile
// whose id (catalog_tile_id) is "TARVIK_CATALOG_FAIL_CHM_TILE" fails, so that
// the tile loop has to compute it.
bool injected_chm_failure(const CatalogTerrainPipelineOptions& o, std::uint64_t tile);

// A test switch: TARVIK_CATALOG_FAIL_TILE=<n> makes the tile of id n (as its
// stage folder is numbered, catalog_tile_id) run out of memory
// after its ground stage whenever the run takes more than one tile at a
// time, as a large tile beside others can. The tests of the desktop's
// one-at-a-time retry set it; nothing else does.
bool injected_tile_failure(const CatalogPipelineRun& run, std::uint64_t tile);

} // namespace pipeline_detail

// The pieces of the pipeline call these as their own file-local helpers.
using namespace pipeline_detail;

} // namespace tarvik
