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

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string file_name_text(const fs::path& path) { return path.filename().string(); }

// "Tile <id>", as the run's lines name a tile.
std::string tile_text(const CatalogPipelineRun& run, std::uint64_t tile)
{
    return "Tile " + std::to_string(catalog_tile_id(run.options, tile));
}

// Whether the test switch `variable` (a tile id; nothing but tests sets
// it) names this tile.
bool test_switch_names_tile(const char* variable, const CatalogTerrainPipelineOptions& o, std::uint64_t tile)
{
    const char* value = std::getenv(variable);
    return value && *value && std::strtoull(value, nullptr, 10) == catalog_tile_id(o, tile);
}

// The product key stored in a tile's cache file also names the normalised
// output it was written with (its path, size and time), so a cached tile is
// served only beside the very output it produced: a later run that rewrote
// the output (with the cache off, or as products "normalize") invalidates it.
std::uint64_t product_key_with_output(std::uint64_t product_signature, std::uint64_t output_stamp)
{
    return fnv1a_bytes(product_signature, &output_stamp, sizeof output_stamp);
}

// Stamp of an existing output; false when it is missing or cannot be read.
bool output_stamp(const fs::path& output, std::uint64_t& stamp)
{
    std::error_code ec;
    if (!fs::is_regular_file(output, ec) || ec)
        return false;
    try {
        stamp = terrain_cache_source_fingerprint(output);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The session's triangles as vertex triples, recovered from the table's
// inverse affine coefficients, for the cache record of tiles whose ground
// filter hands over no mesh of its own.
std::vector<TerrainTriangle> session_triangles(const TerrainInterpolator& interpolator)
{
    const TinTriangleTable& t = interpolator.triangles();
    std::vector<TerrainTriangle> out;
    out.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double det = static_cast<double>(t.a00[i]) * t.a11[i] - static_cast<double>(t.a01[i]) * t.a10[i];
        if (!std::isfinite(det) || std::fabs(det) < 1e-30)
            continue;
        const double m00 = t.a11[i] / det, m01 = -t.a01[i] / det;
        const double m10 = -t.a10[i] / det, m11 = t.a00[i] / det;
        TerrainTriangle tri;
        tri.x3 = t.x2[i];
        tri.y3 = t.y2[i];
        tri.z3 = t.z2[i];
        tri.x1 = static_cast<float>(t.x2[i] + m00);
        tri.y1 = static_cast<float>(t.y2[i] + m10);
        tri.z1 = t.z2[i] + t.dz0[i];
        tri.x2 = static_cast<float>(t.x2[i] + m01);
        tri.y2 = static_cast<float>(t.y2[i] + m11);
        tri.z2 = t.z2[i] + t.dz1[i];
        out.push_back(tri);
    }
    return out;
}

CatalogRect local_rect(const CatalogRect& world, const PointCloudLoadTransform& t)
{
    const double s = std::max(t.scale, 1e-15);
    return {(world.min_x + t.shift_x) * s, (world.min_y + t.shift_y) * s, (world.max_x + t.shift_x) * s,
            (world.max_y + t.shift_y) * s};
}

// How far the buffered grids a tile hands over for the blend across the
// tiles reach beyond its core (local frame): half the buffer. Near the edge
// of the window read, a surface lacks the points beyond that edge (its
// triangles and cells differ from the whole cloud's there); over the inner
// half of the buffer it is the whole cloud's surface, as over the core.
CatalogRect blend_window(const CatalogPipelineRun& run, std::uint64_t tile)
{
    const CatalogRect core = local_rect(run.extents[tile], run.transform);
    const double reach = 0.5 * run.options.buffer * std::max(run.transform.scale, 1e-15);
    return {core.min_x - reach, core.min_y - reach, core.max_x + reach, core.max_y + reach};
}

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
MosaicGrid dtm_for_blend(const CatalogPipelineRun& run, std::uint64_t tile, DTMGrid&& buffered, const DTMGrid& own)
{
    const double buffer = run.options.buffer;
    const double need = catalog_ground_buffer(run.options);
    if (!buffered.usable())
        return mosaic_grid_from_dtm(std::move(buffered));
    // At least a cell, so that every cell the core mosaic holds along the
    // core's edge has its value.
    const double reach =
        std::max((buffer >= need ? std::min(0.5 * buffer, buffer - need) : 0.5 * buffer) *
                     std::max(run.transform.scale, 1e-15),
                 static_cast<double>(buffered.cell_size));
    const CatalogRect core = local_rect(run.extents[tile], run.transform);
    CatalogRect window{core.min_x - reach, core.min_y - reach, core.max_x + reach, core.max_y + reach};
    if (own.usable()) {
        const double cell = own.cell_size;
        window.min_x = std::min(window.min_x, static_cast<double>(own.origin_x));
        window.min_y = std::min(window.min_y, static_cast<double>(own.origin_y));
        window.max_x = std::max(window.max_x, own.origin_x + own.cols * cell);
        window.max_y = std::max(window.max_y, own.origin_y + own.rows * cell);
    }
    return mosaic_grid_from_dtm(crop_dtm_grid(buffered, window.min_x, window.min_y, window.max_x, window.max_y));
}

// How far the DTM the tile's terrain analysis, classification and voxels
// see reaches beyond its core (local frame): the buffer, at least a cell.
double analysis_reach(const CatalogPipelineRun& run, double cell)
{
    return std::max(run.options.buffer * std::max(run.transform.scale, 1e-15), cell);
}

// The core grown by that reach.
CatalogRect analysis_window(const CatalogPipelineRun& run, std::uint64_t tile, const DTMParams& dtm)
{
    const CatalogRect core = local_rect(run.extents[tile], run.transform);
    const double reach = analysis_reach(run, std::max(lattice_step(dtm.resolution, dtm.resolution_exact), 0.02));
    return {core.min_x - reach, core.min_y - reach, core.max_x + reach, core.max_y + reach};
}

// The collection's box in the run's frame.
CoverageExtent collection_reach(const CatalogPipelineRun& run)
{
    const CatalogBounds& b = run.catalog.source_bounds;
    const CatalogRect local = local_rect({b.min_x, b.min_y, b.max_x, b.max_y}, run.transform);
    return {local.min_x, local.min_y, local.max_x, local.max_y};
}

// Who rasterises the DTM cells of the run's lattice: every tile its core's
// cells, and the cells beyond every core within the collection's box the
// tile whose core lies nearest within the buffer.
CatalogCellOwners tile_cell_owners(const CatalogPipelineRun& run, const DTMParams& dtm)
{
    CatalogCellOwners owners;
    for (const CatalogRect& e : run.extents)
        owners.cores.push_back(local_rect(e, run.transform));
    const CoverageExtent box = collection_reach(run);
    owners.collection = {box.min_x, box.min_y, box.max_x, box.max_y};
    owners.reach = run.options.buffer * std::max(run.transform.scale, 1e-15);
    owners.cell = std::max(lattice_step(dtm.resolution, dtm.resolution_exact), 0.02);
    owners.anchor_x = dtm.align_origin_x;
    owners.anchor_y = dtm.align_origin_y;
    return owners;
}

// The sides of a tile's buffered window (world coordinates) on the
// collection's outer edge or beyond it; the others lie inside the collection.
CoverageOpenSides window_open_sides(const CatalogPipelineRun& run, const CatalogRect& window)
{
    const CatalogBounds& b = run.catalog.source_bounds;
    CoverageOpenSides open;
    open.west = !(window.min_x > b.min_x);
    open.south = !(window.min_y > b.min_y);
    open.east = !(window.max_x < b.max_x);
    open.north = !(window.max_y < b.max_y);
    return open;
}

bool rects_meet(const CatalogRect& a, const CatalogRect& b)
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

// Whether the run's parallel step completed the tile's stages.
bool staged_by_this_run(const CatalogPipelineRun& run, std::uint64_t tile)
{
    return tile < run.staged.size() && run.staged[tile] != 0;
}

// Whether the tile's stages go to the run's sample hook.
bool sampling(const CatalogPipelineRun& run, std::uint64_t tile)
{
    return run.tile_sample && tile == run.sample_tile;
}

void hand_sample(CatalogPipelineRun& run, std::uint64_t tile, CatalogSampleStage stage,
                 const std::vector<Point>* points, const DTMGrid* dtm, const HeightGrid* chm,
                 const std::vector<TarvikTreeAttribute>* trees)
{
    if (!sampling(run, tile))
        return;
    CatalogTileSample sample;
    sample.tile = tile;
    sample.stage = stage;
    sample.points = points;
    sample.dtm = dtm;
    sample.chm = chm;
    sample.trees = trees;
    run.tile_sample(sample);
}

// Set while a worker of the parallel step completes a tile whole: the stage
// events follow the tile loop's tiles only.
thread_local bool completing_in_step = false;

void enter_stage(CatalogPipelineRun& run, std::uint64_t tile, CatalogPipelineStage stage)
{
    if (run.stage_event && !completing_in_step)
        run.stage_event(tile, stage);
}

// A stage of the tile loop read back from the tile's stage files: told once,
// whole, with a message that says so.
void tell_reused(CatalogPipelineRun& run, std::uint64_t tile, CatalogPipelineStage stage, const char* message)
{
    if (run.stage_progress && !completing_in_step)
        run.stage_progress(tile, stage, 100, message);
}

// A stage file that cannot be written (a folder that cannot be made
// included) costs the next run a recomputation, never this tile its result.
bool keep_stage(CatalogPipelineRun& run, std::uint64_t tile, const fs::path& path,
                const std::function<bool(const fs::path&)>& write)
{
    std::string reason;
    try {
        if (write(path))
            return true;
    } catch (const std::exception& e) {
        reason = std::string(": ") + e.what();
    }
    run.report("WARNING: " + file_name_text(run.inputs[tile]) + ": the stage file " + path.string() +
               " was not written" + reason + "\n");
    return false;
}

// The ground points among the tile's own records, the first `core` of the
// mask: a buffer point is its own source's core point too, so counting it
// here would count it twice over the collection.
std::uint64_t core_ground_points(const std::vector<std::uint8_t>& mask, std::uint64_t core)
{
    const auto end = mask.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(core, mask.size()));
    return static_cast<std::uint64_t>(std::count(mask.begin(), end, std::uint8_t{1}));
}

// The ground stage of an earlier run: the mask of exactly these buffered
// records with at least one ground return, and the filter's mesh.
// A ground stage of an earlier run under `key` into `into`.
bool read_ground_stage(CatalogPipelineRun& run, std::uint64_t tile, const TileWork& work, const std::string& key,
                       TileGround& into)
{
    if (!work.stages.reuse)
        return false;
    std::vector<std::uint8_t> mask;
    if (!read_stage_bytes(work.stages.ground_of(key), mask, work.records.size()))
        return false;
    const auto ground = static_cast<std::uint64_t>(std::count(mask.begin(), mask.end(), 1));
    if (ground == 0) {
        run.report(tile_text(run, tile) +
                   ": the cached ground classification holds no ground return; recomputing that stage from the "
                   "source.\n");
        return false;
    }
    std::vector<TerrainTriangle> mesh;
    if (!read_stage_triangles(work.stages.mesh_of(key), mesh))
        return false;
    into.mask = std::move(mask);
    into.support = std::move(mesh);
    return true;
}

// A run whose CHM follows the outline and whose stage files do not keep
// the tile's ground holds it in the tile's result, so that the outline
// pass, which makes the tile's CHM again, need not filter it again.
void hold_ground_for_outline(const CatalogPipelineRun& run, const TileWork& work, CatalogPipelineTileResult& result)
{
    if (work.stages.keep || run.options.use_existing_ground || !catalog_chm_follows_outline(run.options))
        return;
    result.outline_ground = work.mask;
    result.outline_ground_mesh = work.support;
}

// The ground the tile's first pass held for the outline pass (see
// hold_ground_for_outline), when it is that of exactly these records.
bool take_held_ground(CatalogPipelineTileResult& first, TileWork& work, CatalogPipelineTileResult& result)
{
    if (first.outline_ground.empty() || first.outline_ground.size() != work.records.size())
        return false;
    work.mask = std::move(first.outline_ground);
    work.support = std::move(first.outline_ground_mesh);
    release(first.outline_ground);
    release(first.outline_ground_mesh);
    result.ground_points = core_ground_points(work.mask, result.core_points);
    return true;
}

bool reuse_ground(CatalogPipelineRun& run, std::uint64_t tile, TileWork& work, CatalogPipelineTileResult& result)
{
    TileGround ground;
    if (!read_ground_stage(run, tile, work, work.stages.ground_key, ground))
        return false;
    work.mask = std::move(ground.mask);
    work.support = std::move(ground.support);
    result.ground_points = core_ground_points(work.mask, result.core_points);
    ++result.stages_reused;
    return true;
}

// The mesh first: a mask on disk then always has its mesh beside it.
void keep_ground_stage(CatalogPipelineRun& run, std::uint64_t tile, const TileWork& work, const std::string& key,
                       const std::vector<std::uint8_t>& mask, const std::vector<TerrainTriangle>& support)
{
    if (!work.stages.keep)
        return;
    if (keep_stage(run, tile, work.stages.mesh_of(key),
                   [&support](const fs::path& p) { return write_stage_triangles(p, support); }))
        keep_stage(run, tile, work.stages.ground_of(key),
                   [&mask](const fs::path& p) { return write_stage_bytes(p, mask); });
}

void keep_ground(CatalogPipelineRun& run, std::uint64_t tile, const TileWork& work)
{
    keep_ground_stage(run, tile, work, work.stages.ground_key, work.mask, work.support);
}

// A kept tile raster (`kind` names it in the failure text): one that is
// missing fails its tile. During a run the run's writers take the file (a
// failure then fails the tile once they are done); a tile processed on its
// own writes it here.
// With a `record`, the file as written is noted there (see stage_products.h).
bool write_tile_raster(CatalogPipelineRun& run, std::uint64_t tile, const fs::path& path, const DTMGrid& grid,
                       const PointCloudLoadTransform& transform, const char* kind, CatalogPipelineTileResult& result,
                       const fs::path& record = {}, const fs::path& also = {})
{
    const fs::path& source = run.inputs[tile];
    std::function<void()> note;
    if (!record.empty())
        note = [record, also, path] {
            if (catalog_note_product(record, path) && !also.empty())
                catalog_note_product(also, path);
        };
    if (run.writer) {
        run.writer->enqueue(tile, path, grid, transform, las_path_crs_text(source), kind, std::move(note));
        return true;
    }
    std::string error;
    bool written = false;
    try {
        written = write_merged_dtm_geotiff(path, grid, transform, error, las_path_crs_text(source));
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!written)
        result.error = std::string("the ") + kind + " tile " + path.string() + " was not written" +
                       (error.empty() ? "" : ": " + error);
    else if (note)
        note();
    return written;
}

// Whether a normalisation of the run samples the tile's DTM raster.
bool normalization_reads_dtm(const CatalogTerrainPipelineOptions& o)
{
    const auto reads = [](const HeightNormalizationParams& p) {
        return p.method == static_cast<std::uint8_t>(HeightNormalizationMethod::ExistingDtm) ||
               p.method == static_cast<std::uint8_t>(HeightNormalizationMethod::DtmContinuousTin);
    };
    return reads(o.normalization) ||
           std::any_of(o.more_normalizations.begin(), o.more_normalizations.end(),
                       [&](const CatalogTerrainPipelineOptions::NormalizationStep& step) { return reads(step.params); });
}

bool write_dtm_tile(CatalogPipelineRun& run, std::uint64_t tile, const DTMGrid& grid,
                    CatalogPipelineTileResult& result, const fs::path& record = {})
{
    return write_tile_raster(run, tile, catalog_dtm_tile_path(run.options, run.inputs[tile]), grid, run.transform,
                             "DTM", result, record);
}

fs::path catalog_more_dtm_tile_path_of(const CatalogTerrainPipelineOptions& o,
                                      const CatalogTerrainPipelineOptions::DtmStep& step, const fs::path& source)
{
    return o.output_dir / step.tiles_folder / (source.stem().string() + "_DTM.tif");
}

// Reads that bring the points into the run's frame.
LaxRectangleReadOptions read_in_run_frame(const CatalogPipelineRun& run)
{
    LaxRectangleReadOptions read;
    read.transform = true;
    read.shift_x = run.transform.shift_x;
    read.shift_y = run.transform.shift_y;
    read.shift_z = run.transform.shift_z;
    read.scale = run.transform.scale;
    return read;
}

// The records one source added to a tile: from `start` to the next block's
// start, and the source's extent in the local frame.
struct RecordBlock {
    std::size_t start = 0;
    CatalogRect extent;
};

struct PositionKey {
    std::int64_t x = 0, y = 0, z = 0;
    std::uint64_t tag = 0;
    bool operator==(const PositionKey& o) const { return x == o.x && y == o.y && z == o.z && tag == o.tag; }
};

struct PositionKeyHash {
    std::size_t operator()(const PositionKey& k) const
    {
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (const std::uint64_t v : {static_cast<std::uint64_t>(k.x), static_cast<std::uint64_t>(k.y),
                                      static_cast<std::uint64_t>(k.z), k.tag})
            h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h);
    }
};

// Where the extents of two blocks overlap, per block: only there can two
// sources deliver one point. Extents that only touch share an edge, not
// points. The rectangles have a little room, as a record on an extent's edge
// may round past it in single precision.
std::vector<std::vector<CatalogRect>> block_overlaps(const std::vector<RecordBlock>& blocks, bool& any)
{
    constexpr double kRoom = 0.01;
    std::vector<std::vector<CatalogRect>> overlaps(blocks.size());
    any = false;
    for (std::size_t a = 0; a < blocks.size(); ++a)
        for (std::size_t b = a + 1; b < blocks.size(); ++b) {
            const CatalogRect& p = blocks[a].extent;
            const CatalogRect& q = blocks[b].extent;
            const CatalogRect o{std::max(p.min_x, q.min_x), std::max(p.min_y, q.min_y), std::min(p.max_x, q.max_x),
                                std::min(p.max_y, q.max_y)};
            if (!(o.max_x > o.min_x) || !(o.max_y > o.min_y))
                continue;
            const CatalogRect roomy{o.min_x - kRoom, o.min_y - kRoom, o.max_x + kRoom, o.max_y + kRoom};
            overlaps[a].push_back(roomy);
            overlaps[b].push_back(roomy);
            any = true;
        }
    return overlaps;
}

// Drops the buffer records a source repeats of a record that an earlier block
// (the tile's own source first, then the neighbours in order) delivered: the
// same position to the thousandth of a unit of the source coordinates and the
// same return (`tags`, one per record). Only records inside the overlaps are
// compared, and the tile's own records always stay: their ground mask is
// applied to the source by position. Records repeated within one source are
// that source's own and stay too. `mask` and `classes` (each when it has
// one byte per record) are compacted with them. Returns the number dropped.
std::uint64_t drop_repeated_records(std::vector<TerrainWorkPoint>& records, std::vector<std::uint8_t>& mask,
                                    std::vector<std::uint8_t>& classes, const std::vector<std::uint64_t>& tags,
                                    const std::vector<RecordBlock>& blocks,
                                    const std::vector<std::vector<CatalogRect>>& overlaps, double scale)
{
    if (tags.size() != records.size())
        return 0;
    const double factor = 1000.0 / std::max(scale, 1e-15);
    const auto key_of = [factor](const TerrainWorkPoint& r, PositionKey& key) {
        const double x = static_cast<double>(r.x) * factor, y = static_cast<double>(r.y) * factor,
                     z = static_cast<double>(r.z) * factor;
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z) || std::fabs(x) >= 9e18 ||
            std::fabs(y) >= 9e18 || std::fabs(z) >= 9e18)
            return false;
        key.x = std::llround(x);
        key.y = std::llround(y);
        key.z = std::llround(z);
        return true;
    };
    std::unordered_map<PositionKey, std::size_t, PositionKeyHash> first_block;
    std::vector<std::uint8_t> keep(records.size(), 1);
    std::uint64_t dropped = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const std::size_t end = b + 1 < blocks.size() ? blocks[b + 1].start : records.size();
        for (std::size_t i = blocks[b].start; i < end; ++i) {
            const TerrainWorkPoint& r = records[i];
            const auto inside = [&r](const CatalogRect& o) {
                return r.x >= o.min_x && r.x <= o.max_x && r.y >= o.min_y && r.y <= o.max_y;
            };
            PositionKey key;
            if (std::none_of(overlaps[b].begin(), overlaps[b].end(), inside) || !key_of(r, key))
                continue;
            key.tag = tags[i];
            const auto [at, inserted] = first_block.emplace(key, b);
            if (!inserted && at->second != b) {
                keep[i] = 0;
                ++dropped;
            }
        }
    }
    if (dropped == 0)
        return 0;
    const bool with_mask = mask.size() == records.size();
    const bool with_classes = classes.size() == records.size();
    std::size_t w = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!keep[i])
            continue;
        records[w] = records[i];
        if (with_mask)
            mask[w] = mask[i];
        if (with_classes)
            classes[w] = classes[i];
        ++w;
    }
    records.resize(w);
    if (with_mask)
        mask.resize(w);
    if (with_classes)
        classes.resize(w);
    return dropped;
}

std::vector<std::uint64_t> tile_neighbors(const CatalogPipelineRun& run, const CatalogRect& window);
CatalogRect buffered_window(const CatalogRect& extent, double buffer);

// How a tile reads its sources: the run's frame, its own source whole in
// file order, each neighbour the buffered window meets clipped to it, and
// the one byte and the return tags its records carry.
struct TileReadPlan {
    LaxRectangleReadOptions core_read, buffer_read;
    // The sources the tile reads (its own first) and where each one's
    // extent overlaps another's.
    std::vector<std::uint64_t> sources;
    std::vector<RecordBlock> blocks;
    std::vector<std::vector<CatalogRect>> overlaps;
    bool overlapping = false;
    bool existing = false;
    bool with_bytes = false;
    RecordByte byte = RecordByte::GroundClass;
    // Also the class each record stores (a normalisation stands on them).
    bool with_classes = false;
};

TileReadPlan tile_read_plan(const CatalogPipelineRun& run, std::uint64_t tile,
                            const std::vector<std::uint64_t>& neighbors, const CatalogRect& window)
{
    TileReadPlan plan;
    plan.existing = run.options.use_existing_ground;
    const LaxRectangleReadOptions read = read_in_run_frame(run);

    // The mask is later applied to the source's records by position, so the
    // core read takes every record in file order, whatever the header's
    // extent or an index claims.
    const CatalogRect& core = run.extents[tile];
    plan.core_read = read;
    plan.core_read.min_x = core.min_x;
    plan.core_read.min_y = core.min_y;
    plan.core_read.max_x = core.max_x;
    plan.core_read.max_y = core.max_y;
    plan.core_read.clip = false;
    plan.core_read.use_index = false;
    plan.buffer_read = read;
    plan.buffer_read.min_x = window.min_x;
    plan.buffer_read.min_y = window.min_y;
    plan.buffer_read.max_x = window.max_x;
    plan.buffer_read.max_y = window.max_y;
    // Where the sources' extents overlap, each record comes with a tag of
    // its return, so that points two sources both deliver can be told from
    // points that merely share a place.
    plan.sources.push_back(tile);
    plan.blocks.push_back({0, local_rect(core, run.transform)});
    for (const std::uint64_t n : neighbors)
        if (n != tile && rects_meet(run.extents[n], window)) {
            plan.sources.push_back(n);
            plan.blocks.push_back({0, local_rect(run.extents[n], run.transform)});
        }
    plan.overlaps = block_overlaps(plan.blocks, plan.overlapping);
    // The one byte a record carries: its stored ground class when that is
    // taken as it is, else whether it is a last or single return when the
    // filter searches among those only (the ground tool's rule).
    bool last_only = run.options.ground.last_and_single_returns_only;
    for (const CatalogTerrainPipelineOptions::GroundStep& step : run.options.more_grounds)
        last_only = last_only || step.params.last_and_single_returns_only;
    const bool returns = !plan.existing && last_only;
    plan.byte = plan.existing ? RecordByte::GroundClass : RecordByte::LastOrSingleReturn;
    plan.with_bytes = plan.existing || returns;
    plan.with_classes = catalog_run_reads_stored_classes(run.options);
    return plan;
}

// What tile `tile` reads of `source` under its plan.
CatalogSourceRequest source_request(const CatalogPipelineRun& run, std::uint64_t tile, std::uint64_t source,
                                    const TileReadPlan& plan)
{
    CatalogSourceRequest r;
    r.tile = tile;
    r.options = source == tile ? plan.core_read : plan.buffer_read;
    r.bytes = plan.with_bytes;
    r.tags = plan.overlapping;
    r.byte = plan.byte;
    r.classes = plan.with_classes;
    if (source == tile) {
        const std::uint64_t header_count = run.catalog.sources[tile].header.point_count;
        if (check_allocation(header_count * (sizeof(TerrainWorkPoint) + 1), "the core tile records", nullptr))
            r.reserve = header_count;
    }
    return r;
}

// Every request the run's tiles make of `source`: its own tile's and those
// of the tiles whose buffered window reaches into it.
std::vector<CatalogSourceRequest> source_requests(const CatalogPipelineRun& run, std::uint64_t source)
{
    std::vector<CatalogSourceRequest> out;
    const CatalogRect reach = buffered_window(run.extents[source], run.options.buffer);
    for (const std::uint64_t tile : tile_neighbors(run, reach)) {
        if (tile >= run.extents.size())
            continue;
        const CatalogRect window = buffered_window(run.extents[tile], run.options.buffer);
        const TileReadPlan plan = tile_read_plan(run, tile, tile_neighbors(run, window), window);
        if (std::find(plan.sources.begin(), plan.sources.end(), source) != plan.sources.end())
            out.push_back(source_request(run, tile, source, plan));
    }
    return out;
}

// Appends what the tile reads of `source`: from the run's shared pass over
// the source when it has them, else read now.
bool read_tile_source(CatalogPipelineRun& run, std::uint64_t tile, std::uint64_t source, const TileReadPlan& plan,
                      TileWork& work, std::vector<std::uint64_t>& tags, std::string& error)
{
    std::vector<std::uint8_t>& bytes = plan.existing ? work.mask : work.returns;
    if (run.shared_reads) {
        CatalogSourceRecords shared;
        if (run.shared_reads->take(*run.readers[source], source, source_request(run, tile, source, plan), shared)) {
            const auto append = [](auto& to, auto& from) {
                if (to.empty())
                    std::swap(to, from);
                else
                    to.insert(to.end(), from.begin(), from.end());
            };
            append(work.records, shared.xyz);
            if (plan.with_bytes)
                append(bytes, shared.bytes);
            if (plan.with_classes)
                append(work.classes, shared.classes);
            if (plan.overlapping)
                append(tags, shared.tags);
            return true;
        }
    }
    const LaxRectangleReadOptions& options = source == tile ? plan.core_read : plan.buffer_read;
    const SpatialLasReader& reader = *run.readers[source];
    std::vector<std::uint8_t>* classes = plan.with_classes ? &work.classes : nullptr;
    if (plan.overlapping)
        return reader.read_rect_xyz_tagged(options, work.records, plan.with_bytes ? &bytes : nullptr, tags, error,
                                           plan.byte, classes);
    return plan.with_bytes || classes
               ? reader.read_rect_xyz_bytes(options, work.records, plan.with_bytes ? &bytes : nullptr, classes,
                                            error, plan.byte)
               : reader.read_rect_xyz(options, work.records, error);
}

bool read_buffered_tile(CatalogPipelineRun& run, std::uint64_t tile, const std::vector<std::uint64_t>& neighbors,
                        const CatalogRect& window, TileWork& work, CatalogPipelineTileResult& result)
{
    // Whatever the run kept for this tile is let go once it is read.
    struct Forget {
        CatalogSharedReads* shared;
        std::uint64_t tile;
        ~Forget()
        {
            if (shared)
                shared->forget(tile);
        }
    } forget{run.shared_reads.get(), tile};
    TileReadPlan plan = tile_read_plan(run, tile, neighbors, window);
    std::vector<std::uint64_t> tags;
    std::vector<std::uint8_t>& bytes = plan.existing ? work.mask : work.returns;

    const std::uint64_t header_count = run.catalog.sources[tile].header.point_count;
    if (check_allocation(header_count * (sizeof(TerrainWorkPoint) + 1), "the core tile records", nullptr))
        work.records.reserve(static_cast<std::size_t>(header_count));
    std::string error;
    const Clock::time_point core_start = Clock::now();
    const bool core_ok = read_tile_source(run, tile, tile, plan, work, tags, error);
    result.core_read_ms = ms_since(core_start);
    if (!core_ok) {
        result.error = error;
        result.unreadable_source = run.inputs[tile];
        return false;
    }
    result.core_points = work.records.size();
    result.work_xyz_peak_bytes = work.records.capacity() * sizeof(TerrainWorkPoint);
    if (work.records.empty()) {
        result.error = "Core tile contains no readable points.";
        result.empty_footprint = true;
        return false;
    }

    const Clock::time_point neighbor_start = Clock::now();
    for (std::size_t block = 1; block < plan.sources.size(); ++block) {
        const std::uint64_t n = plan.sources[block];
        plan.blocks[block].start = work.records.size();
        if (!read_tile_source(run, tile, n, plan, work, tags, error)) {
            release(work.records);
            release(work.mask);
            release(work.returns);
            release(work.classes);
            result.neighbor_read_ms = ms_since(neighbor_start);
            // The tile is named by the caller; the file that failed is the neighbour.
            result.error = "Could not read the buffer points from " + run.inputs[n].filename().string() +
                           (error.empty() ? "" : ": " + error);
            result.unreadable_source = run.inputs[n];
            return false;
        }
    }
    result.neighbor_read_ms = ms_since(neighbor_start);
    if (plan.overlapping)
        result.repeated_points =
            drop_repeated_records(work.records, bytes, work.classes, tags, plan.blocks, plan.overlaps,
                                  run.transform.scale);
    release(tags);
    if (result.repeated_points > 0)
        run.report(catalog_repeated_points_line(catalog_tile_id(run.options, tile), result.repeated_points) + "\n");
    result.buffer_points = work.records.size() - result.core_points;
    result.work_xyz_peak_bytes =
        std::max<std::uint64_t>(result.work_xyz_peak_bytes, 12ull * work.records.capacity());
    return true;
}

// The tile's records when the read-ahead has them, with the read's counts
// and timings; false when the tile's own worker must read it.
bool take_read_ahead(CatalogPipelineRun& run, std::uint64_t tile, TileWork& work, CatalogPipelineTileResult& result)
{
    if (!run.read_ahead || !run.read_ahead->queue)
        return false;
    CatalogPrefetchedTile ahead;
    if (!run.read_ahead->queue->take(tile, ahead))
        return false;
    work.records = std::move(ahead.records);
    work.mask = std::move(ahead.mask);
    work.returns = std::move(ahead.returns);
    work.classes = std::move(ahead.classes);
    result.core_points = ahead.read.core_points;
    result.buffer_points = ahead.read.buffer_points;
    result.repeated_points = ahead.read.repeated_points;
    result.core_read_ms = ahead.read.core_read_ms;
    result.neighbor_read_ms = ahead.read.neighbor_read_ms;
    result.work_xyz_peak_bytes = ahead.read.work_xyz_peak_bytes;
    result.read_ahead = true;
    return true;
}

std::uint8_t noise_class_of(const CatalogTerrainPipelineOptions& o)
{
    return static_cast<std::uint8_t>(std::clamp(o.noise_params.noise_class, 0, 255));
}

// The class a record of the tile is written with: the noise class when the
// noise test flags it, 2 when the run's ground holds it, else the class it
// stores, a stored 2 the ground did not keep written as 1.
std::uint8_t class_after_ground(std::uint8_t stored, bool ground, bool noise, std::uint8_t noise_class)
{
    if (noise)
        return noise_class;
    if (ground)
        return 2;
    return stored == 2 ? 1 : stored;
}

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

// The noise flags of the tile's buffered records: read back from the noise
// stage when an earlier run left it under the same key, else computed and
// kept. The key follows the tile, its sources and the noise settings only.
void flag_noise(CatalogPipelineRun& run, std::uint64_t tile, TileWork& work, CatalogPipelineTileResult& result)
{
    if (!run.options.noise)
        return;
    enter_stage(run, tile, CatalogPipelineStage::Noise);
    const Clock::time_point start = Clock::now();
    if (work.stages.noise_key.empty())
        work.stages.noise_key = catalog_noise_stage_key(run, tile, work.neighbors);
    if (work.stages.reuse && read_stage_bytes(work.stages.noise(), work.noise, work.records.size())) {
        ++result.stages_reused;
        result.noise_ms = ms_since(start);
        tell_reused(run, tile, CatalogPipelineStage::Noise, "Reused cached noise flags");
        return;
    }
    work.noise = elevation_noise_flags(run, work.records);
    if (work.stages.keep && work.noise.size() == work.records.size())
        keep_stage(run, tile, work.stages.noise(), [&work](const fs::path& p) { return write_stage_bytes(p, work.noise); });
    result.noise_ms = ms_since(start);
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

// `stop` may end the filter early: the tile then fails with "Stopped" and
// keeps nothing of it; `report` hears the filter's percent and messages.
// `further`: the settings of one of the options' more_grounds, whose ground
// goes to `into`; the tile's own ground stays as it is.
bool filter_ground(CatalogPipelineRun& run, TileWork& work, CatalogPipelineTileResult& result,
                   const GroundStopQuery& stop = {}, const GroundProgressCallback& report = {},
                   const GroundParams* further = nullptr, TileGround* into = nullptr)
{
    const bool noise = work.noise.size() == work.records.size();
    if (run.options.use_existing_ground && !further) {
        if (work.mask.size() < result.core_points) {
            result.error = "Existing classification mask size mismatch.";
            return false;
        }
        if (noise)
            for (std::size_t i = 0; i < work.mask.size(); ++i)
                if (work.noise[i])
                    work.mask[i] = 0;
        result.ground_points = core_ground_points(work.mask, result.core_points);
        return true;
    }
    const Clock::time_point start = Clock::now();
    // Noise takes no part in the filter: it sees the other records, and the
    // mask is laid back over all of them.
    std::vector<TerrainWorkPoint> clean;
    std::vector<std::uint8_t> clean_returns;
    const bool returns = work.returns.size() == work.records.size();
    if (noise) {
        clean.reserve(work.records.size());
        for (std::size_t i = 0; i < work.records.size(); ++i)
            if (!work.noise[i]) {
                clean.push_back(work.records[i]);
                if (returns)
                    clean_returns.push_back(work.returns[i]);
            }
    }
    const std::vector<TerrainWorkPoint>& input = noise ? clean : work.records;
    const std::size_t clean_size = clean.size();
    // The filter reports its own failure as a closing message only; it is
    // kept so the tile can name it.
    std::string failure;
    // The filter hears which window of the collection the tile was read from.
    GroundParams params = further ? *further : run.options.ground;
    place_ground_window(params, work.window.min_x, work.window.min_y, work.window.max_x, work.window.max_y,
                        run.transform.shift_x, run.transform.shift_y, run.transform.scale);
    GroundResult ground = GroundProcessor(stop).classify_xyz(
        input, noise ? clean_returns : work.returns, params,
        [&failure, &report](int percent, const std::string& message) {
            // The TIN method closes its own failures with a text of its own.
            if (message.rfind("Compact ground classification failed", 0) == 0 ||
                message.rfind("Compact PTD failed", 0) == 0)
                failure = message;
            // A stopped filter's closing message is no progress of the step.
            if (report && message != kGroundClassificationStopped)
                report(percent, message);
        });
    if (ground.stopped) {
        result.ground_ms += ms_since(start);
        result.error = "Stopped";
        return false;
    }
    release(clean);
    release(clean_returns);
    // Further grounds are filtered after the tile's own, from the same returns.
    if (!further && run.options.more_grounds.empty())
        release(work.returns);
    if (noise && ground.mask.size() == clean_size) {
        std::vector<std::uint8_t> full(work.records.size(), 0);
        for (std::size_t i = 0, k = 0; i < full.size(); ++i)
            if (!work.noise[i])
                full[i] = ground.mask[k++];
        ground.mask = std::move(full);
    }
    result.ground_ms += ms_since(start);
    if (!failure.empty()) {
        result.error = failure;
        return false;
    }
    if (ground.mask.size() != work.records.size()) {
        result.error = std::string("Ground filter returned invalid mask: ") +
                       catalog_pipeline::ground_method_name(params.algorithm);
        return false;
    }
    if (into) {
        into->mask = std::move(ground.mask);
        into->support = std::move(ground.terrain_mesh);
        return true;
    }
    work.mask = std::move(ground.mask);
    result.ground_points = core_ground_points(work.mask, result.core_points);
    work.support = std::move(ground.terrain_mesh);
    return true;
}

// The grounds of the options' more_grounds: each read back from its own
// stage or filtered anew with its settings from the same records and kept.
bool classify_more_grounds(CatalogPipelineRun& run, std::uint64_t tile, TileWork& work,
                           CatalogPipelineTileResult& result, const GroundStopQuery& stop,
                           const GroundProgressCallback& report)
{
    const CatalogTerrainPipelineOptions& o = run.options;
    work.more_grounds.assign(o.more_grounds.size(), TileGround{});
    for (std::size_t k = 0; k < o.more_grounds.size() && k < work.stages.more_ground_keys.size(); ++k) {
        const std::string& key = work.stages.more_ground_keys[k];
        TileGround& ground = work.more_grounds[k];
        if (read_ground_stage(run, tile, work, key, ground)) {
            ++result.stages_reused;
            continue;
        }
        if (!filter_ground(run, work, result, stop, report, &o.more_grounds[k].params, &ground))
            return false;
        keep_ground_stage(run, tile, work, key, ground.mask, ground.support);
    }
    release(work.returns);
    return true;
}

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

// One of the tile's more_grounds, null for its own ground (-1) or an index
// out of range.
TileGround* more_ground(TileWork& work, std::int32_t index)
{
    return index >= 0 && static_cast<std::size_t>(index) < work.more_grounds.size()
               ? &work.more_grounds[static_cast<std::size_t>(index)]
               : nullptr;
}

bool take_core_mask(TileWork& work, const CatalogPipelineTileResult& result, std::string& error)
{
    if (work.mask.size() < result.core_points) {
        error = "Ground mask is shorter than the core tile.";
        return false;
    }
    work.core_mask.assign(work.mask.begin(), work.mask.begin() + static_cast<std::ptrdiff_t>(result.core_points));
    // Noise points of the tile's own source are written with the noise class.
    if (work.noise.size() >= work.core_mask.size())
        for (std::size_t i = 0; i < work.core_mask.size(); ++i)
            if (work.noise[i])
                work.core_mask[i] = kRewriteNoiseByte;
    return true;
}

DTMGrid raster_of(const HeightGrid& chm)
{
    DTMGrid grid;
    grid.cols = chm.cols;
    grid.rows = chm.rows;
    grid.origin_x = chm.origin_x;
    grid.origin_y = chm.origin_y;
    grid.cell_size = chm.cell_size;
    grid.min_value = chm.min_value;
    grid.max_value = chm.max_value;
    grid.values = chm.values;
    grid.valid = chm.valid;
    return grid;
}

// The tile's CHM raster: heights, so no vertical shift is added back.
// `also` (optional): a second record of the file as written.
bool write_chm_tile(CatalogPipelineRun& run, std::uint64_t tile, const HeightGrid& chm,
                    CatalogPipelineTileResult& result, const fs::path& record = {}, const fs::path& path = {},
                    const fs::path& also = {})
{
    PointCloudLoadTransform heights = run.transform;
    heights.shift_z = 0.0;
    return write_tile_raster(run, tile, path.empty() ? catalog_chm_tile_path(run.options, run.inputs[tile]) : path,
                             raster_of(chm), heights, "CHM", result, record, also);
}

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

// `watch` hears the percent from `from` to `to` as the points are read
// (the first 60 % of the way) and measured; its stop ends the read, false
// with "Stopped".
// Room for a tile's window at once: the tile's own records and, of each
// neighbour, the share of its records that its extent has inside the window,
// plus a sixteenth. Grown by doubling instead, the buffer of every tile in
// flight would hold up to twice its points.
void reserve_window_points(const CatalogPipelineRun& run, std::uint64_t tile, const TileWork& work,
                           std::vector<Point>& points)
{
    double expected = 0.0;
    for (const std::uint64_t n : work.neighbors) {
        if (n >= run.catalog.sources.size() || n >= run.extents.size() || !rects_meet(run.extents[n], work.window))
            continue;
        const auto count = static_cast<double>(run.catalog.sources[n].header.point_count);
        const CatalogRect& e = run.extents[n];
        const double area = (e.max_x - e.min_x) * (e.max_y - e.min_y);
        const CatalogRect& w = work.window;
        const double inside_x = std::max(0.0, std::min(e.max_x, w.max_x) - std::max(e.min_x, w.min_x));
        const double inside_y = std::max(0.0, std::min(e.max_y, w.max_y) - std::max(e.min_y, w.min_y));
        const double inside = inside_x * inside_y;
        expected += n == tile || !(area > 0.0) ? count : count * std::min(1.0, inside / area);
    }
    const auto wanted = static_cast<std::uint64_t>(std::ceil(expected * 17.0 / 16.0));
    if (wanted > 0 && check_allocation(wanted * sizeof(Point), "the tile's points", nullptr))
        points.reserve(points.size() + static_cast<std::size_t>(wanted));
}

bool read_tile_heights(CatalogPipelineRun& run, std::uint64_t tile, const TileWork& work,
                       const TerrainHeightSource* terrain, const StreamNormalizationSettings& stream,
                       TileHeights& heights, std::string& error, const TileStepWatch& watch = {}, int from = 0,
                       int to = 100)
{
    const int read_to = from + (to - from) * 6 / 10;
    if (watch.stopped()) {
        error = kTileStopped;
        return false;
    }
    LaxRectangleReadOptions read = read_in_run_frame(run);
    read.min_x = work.window.min_x;
    read.min_y = work.window.min_y;
    read.max_x = work.window.max_x;
    read.max_y = work.window.max_y;
    read.attribute_bits |= kRectReadIntensity | kRectReadClassification;
    // The tile's own source is read whole in file order, as its ground mask
    // is held, so that its points carry the classes its normalised copy gets.
    LaxRectangleReadOptions own = read;
    own.clip = false;
    own.use_index = false;
    std::vector<Point>& points = heights.points;
    reserve_window_points(run, tile, work, points);
    // The source of each point, by the start of the source's points.
    std::vector<std::pair<std::size_t, std::uint64_t>> blocks;
    std::size_t own_start = 0, own_end = 0;
    std::size_t sources_read = 0;
    for (const std::uint64_t n : work.neighbors) {
        if (!rects_meet(run.extents[n], work.window))
            continue;
        if (sources_read > 0) {
            if (watch.stopped()) {
                error = kTileStopped;
                return false;
            }
            watch.report(from, read_to, static_cast<double>(sources_read) / static_cast<double>(work.neighbors.size()));
        }
        ++sources_read;
        blocks.emplace_back(points.size(), n);
        std::string failure;
        if (n == tile)
            own_start = points.size();
        if (!run.readers[n]->read_rect(n == tile ? own : read, points, false, failure)) {
            error = "Could not read the canopy points from " + file_name_text(run.inputs[n]) +
                    (failure.empty() ? "" : ": " + failure);
            return false;
        }
        if (n == tile)
            own_end = points.size();
    }
    if (watch.stopped()) {
        error = kTileStopped;
        return false;
    }
    watch.report(read_to);
    const std::uint8_t noise_class = noise_class_of(run.options);
    std::vector<std::uint8_t> noise;
    // The noise test over these points as over the records the ground came
    // from; the tile's own noise as its copy is written.
    if (run.options.noise)
        noise = elevation_noise_flags(run, points);
    if (run.options.noise && noise.size() == points.size()) {
        const bool marked = own_end - own_start == work.core_mask.size();
        for (std::size_t i = own_start; i < own_end; ++i) {
            const bool flagged = noise[i] || (marked && work.core_mask[i - own_start] == kRewriteNoiseByte);
            ++heights.noise_classes[flagged ? noise_class : points[i].classification];
        }
        heights.noise_counted = true;
    }
    if (own_end - own_start == work.core_mask.size())
        for (std::size_t i = own_start; i < own_end; ++i) {
            const std::uint8_t mask = work.core_mask[i - own_start];
            if (mask == kRewriteNoiseByte && !noise.empty())
                noise[i] = 1;
            points[i].classification =
                class_after_ground(points[i].classification, mask == 1, !noise.empty() && noise[i], noise_class);
        }
    for (std::size_t i = 0; i < noise.size(); ++i)
        if (noise[i])
            points[i].classification = noise_class;
    const PointCloudLoadTransform& t = run.transform;
    const double s = std::max(t.scale, 1e-15);
    const double tolerance = std::fabs(static_cast<double>(stream.tiny_tolerance));
    heights.keep.assign(points.size(), 0);
    heights.elevations.resize(points.size());
    std::size_t block = 0;
    const std::size_t every = std::clamp<std::size_t>(points.size() / 50, 1, 65536);
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i % every == 0 && i > 0) {
            if (watch.stopped()) {
                error = kTileStopped;
                return false;
            }
            watch.report(read_to, to, static_cast<double>(i) / static_cast<double>(points.size()));
        }
        while (block + 1 < blocks.size() && blocks[block + 1].first <= i)
            ++block;
        const LasHeaderInfo& header = run.catalog.sources[blocks[block].second].header;
        Point& p = points[i];
        p.source_index = static_cast<std::uint32_t>(blocks[block].second);
        heights.elevations[i] = p.z;
        // The position the rewrite computes from the stored integers, in
        // double precision: the point's single-precision coordinates are
        // taken back to the nearest stored value (exact while they are
        // within half a step of it), so that its height rounds alike.
        const auto stored = [s](float local, double shift, double scale, double offset) {
            if (!(scale > 0.0))
                return static_cast<double>(local);
            const double raw = std::round((static_cast<double>(local) / s - shift - offset) / scale);
            return (raw * scale + offset + shift) * s;
        };
        const double x = stored(p.x, t.shift_x, header.scale_x, header.offset_x);
        const double y = stored(p.y, t.shift_y, header.scale_y, header.offset_y);
        const double z = stored(p.z, t.shift_z, header.scale_z, header.offset_z);
        if (!terrain) {
            const double h = z / s - t.shift_z;
            if (!std::isfinite(h) || (!noise.empty() && noise[i]))
                continue;
            p.z = static_cast<float>(h);
            heights.keep[i] = 1;
            continue;
        }
        const double ground = stream_terrain_height(terrain, stream, x, y);
        if (!std::isfinite(ground) || (!noise.empty() && noise[i]))
            continue;
        double h = (z - ground) / s;
        if (h < 0.0 && (stream.clamp_all_negative || (stream.clamp_tiny_negative && h >= -tolerance)))
            h = 0.0;
        // A height above the node's limit is no height for the products.
        if (stream.limit_maximum_height && h > stream.maximum_height)
            continue;
        // Unrounded, equally high points of a CHM pixel come apart and another
        // one stands for it.
        p.z = static_cast<float>(stored_height(h, stored_height_step(header.scale_z)));
        heights.keep[i] = 1;
    }
    heights.own_begin = own_start;
    heights.own_end = own_end;
    heights.read = true;
    watch.report(to);
    return true;
}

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
                       const std::vector<chm::LayerSample>* outline = nullptr)
{
    ChmParams tried = params;
    if (outline)
        tried.base_outline = *outline;
    const GridAnchor anchor = world_grid_anchor(run.transform);
    tried.anchor_x = anchor.x;
    tried.anchor_y = anchor.y;
    // The raster reaches the collection's box within the buffered window, so
    // that along the collection's outline its outer ring, whose empty cells
    // the TIN surfaces fill, lies where the whole collection's does.
    {
        const CoverageExtent box = collection_reach(run);
        const CatalogRect w = local_rect(window, run.transform);
        tried.reach_min_x = std::max(box.min_x, w.min_x);
        tried.reach_min_y = std::max(box.min_y, w.min_y);
        tried.reach_max_x = std::min(box.max_x, w.max_x);
        tried.reach_max_y = std::min(box.max_y, w.max_y);
    }
    // Displaced subcircle samples snap to each source's stored coordinate
    // steps, as when the normalised files themselves are rasterised.
    tried.sample_grids.clear();
    for (const CatalogSource& source : run.catalog.sources)
        tried.sample_grids.push_back(chm_sample_grid_in_frame(source.header.scale_x, source.header.scale_y,
                                                              source.header.offset_x, source.header.offset_y,
                                                              run.transform));
    // Every point with a height takes part, as in the workflow's CHM node:
    // the engine counts a point below its terrain as standing on it (0 m).
    const std::vector<std::uint8_t>& keep = heights.keep;
    const auto stopped = [&stop, &error] {
        if (!ground_stop_requested(stop))
            return false;
        error = kTileStopped;
        return true;
    };
    HeightGrid grid = run_chm(heights.points, true, tried, progress, &keep, stop, lowest);
    if (stopped())
        return false;
    if ((grid.empty() || grid.values.empty()) && tried.remove_edge_artifacts) {
        tried.remove_edge_artifacts = false;
        grid = run_chm(heights.points, true, tried, progress, &keep, stop, lowest);
        if (stopped())
            return false;
    }
    if (grid.empty() || grid.values.empty()) {
        error = "The canopy height model of the tile is empty.";
        return false;
    }
    out = std::move(grid);
    return true;
}

// The tile's buffered CHM cut to the cells that meet the tile core, so that
// the core's points near its edges stay inside the raster.
bool core_tile_chm(const CatalogPipelineRun& run, std::uint64_t tile, const HeightGrid& buffered, HeightGrid& out,
                   std::string& error)
{
    const CatalogRect core = local_rect(run.extents[tile], run.transform);
    out = crop_grid_to_cover(buffered, core.min_x, core.min_y, core.max_x, core.max_y);
    if (out.empty() || out.values.empty()) {
        error = "The canopy height model does not reach the tile core.";
        return false;
    }
    return true;
}

// The Grid Metrics of the tile's heights on the lattice of whole cells of the
// source coordinates. The tile keeps the cells whose centres lie in its
// source's extent, and those whose centres lie in no source's extent but
// whose cells reach into this one (the catalog's outer edge); a centre on an
// edge two sources share is kept by both and settled by the merge. Each
// cell holds all its points when the buffer is at least half a cell.
bool tile_grid_cells(CatalogPipelineRun& run, std::uint64_t tile, const TileHeights& heights,
                     const GridMetricsParams& settings, const std::vector<MetricDefinition>& definitions,
                     const fs::path& path, std::vector<GridMetricsCell>& cells, CatalogPipelineTileResult& result)
{
    GridMetricsParams params = settings;
    params.align_grid = true;
    const GridAnchor anchor = world_grid_anchor(run.transform);
    params.align_origin_x = anchor.x;
    params.align_origin_y = anchor.y;
    std::vector<std::uint64_t> valid((heights.points.size() + 63) / 64, 0);
    for (std::size_t i = 0; i < heights.keep.size(); ++i)
        if (heights.keep[i])
            valid[i / 64] |= std::uint64_t{1} << (i % 64);
    std::vector<std::string> messages;
    GridMetricsResult grid = compute_grid_metrics(heights.points, params, nullptr, definitions, messages, {},
                                                  &valid, &heights.elevations, true, &run.transform);
    std::vector<CatalogRect> extents;
    for (const CatalogRect& e : run.extents)
        extents.push_back(local_rect(e, run.transform));
    const CatalogRect own = extents[tile];
    const double half = 0.5 * static_cast<double>(grid.cell_size);
    const auto inside = [](const CatalogRect& e, double x, double y) {
        return x >= e.min_x && x <= e.max_x && y >= e.min_y && y <= e.max_y;
    };
    std::erase_if(grid.cells, [&](const GridMetricsCell& c) {
        if (inside(own, c.center_x, c.center_y))
            return false;
        const bool reaches = c.center_x + half > own.min_x && c.center_x - half < own.max_x &&
                             c.center_y + half > own.min_y && c.center_y - half < own.max_y;
        return !reaches || std::any_of(extents.begin(), extents.end(),
                                       [&](const CatalogRect& e) { return inside(e, c.center_x, c.center_y); });
    });
    if (grid.cells.empty() && !messages.empty()) {
        result.error = "Grid Metrics: " + messages.front();
        return false;
    }
    if (!grid.cells.empty()) {
        const GridMetricsResult world =
            to_world_grid_metrics(grid, -run.transform.shift_x, -run.transform.shift_y, run.transform.scale);
        std::string error;
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        // A table that is not written fails its tile: the merged grid would
        // lack its cells without a word.
        if (!write_grid_metrics_csv(world, path, error)) {
            result.error = "the Grid Metrics table " + path.string() + " was not written" +
                           (error.empty() ? "" : ": " + error);
            return false;
        }
    }
    cells = std::move(grid.cells);
    return true;
}

bool tile_grid_metrics(CatalogPipelineRun& run, std::uint64_t tile, const TileHeights& heights,
                       CatalogPipelineTileResult& result)
{
    const CatalogTerrainPipelineOptions& o = run.options;
    const Clock::time_point start = Clock::now();
    if (!tile_grid_cells(run, tile, heights, o.grid_params, o.grid_definitions,
                         catalog_grid_metrics_tile_path(o, run.inputs[tile]), result.grid_cells, result))
        return false;
    // The further Grid Metrics nodes, each of its own settings on the same heights.
    for (const CatalogTerrainPipelineOptions::GridStep& step : o.more_grids) {
        CatalogPipelineTileResult::GridTile made;
        made.node_id = step.node_id;
        if (!tile_grid_cells(run, tile, heights, step.params, step.definitions,
                             catalog_more_grid_tile_path(o, step, run.inputs[tile]), made.cells, result))
            return false;
        result.more_grids.push_back(std::move(made));
    }
    result.grid_ms = ms_since(start);
    return true;
}

// The tile's CHM from its stage file or computed, kept, written and handed
// to the mosaic.
// The trees of the tile: detected by the run's tree method on its heights
// (points without a height can neither seed nor join a tree) and its
// buffered CHM, measured, and kept when they stand in the tile's source
// extent; a tree on an edge two sources share is kept by both and left to
// the registration. The tile's tree table is written; a table that is not
// written fails the tile, as the catalog's list would lack its trees.
bool tile_trees(CatalogPipelineRun& run, std::uint64_t tile, TileHeights& heights, const HeightGrid& chm,
                CatalogPipelineTileResult& result)
{
    // Heights above ground: no terrain is needed, and none that ends at the
    // core could cut a tree of the buffer.
    const DTMGrid dtm;
    const CatalogTerrainPipelineOptions& o = run.options;
    const Clock::time_point start = Clock::now();
    // The heights are of no further use but to the CHM, which reads the
    // validity, not these values.
    for (std::size_t i = 0; i < heights.points.size(); ++i)
        if (!heights.keep[i])
            heights.points[i].z = -1'000'000.0f;
    std::string error;
    std::vector<std::uint32_t> labels;
    if (tile_tree_method(o.tree_method) == kTileTreePluginMethod) {
        // The AMS3D_v2 tree plug-in, when the program has it.
        if (!o.steps.run_tree_plugin) {
            result.error = tile_tree_plugin_missing_text();
            return false;
        }
        if (!o.steps.run_tree_plugin(heights.points, dtm, true, o.tree_params, labels, error)) {
            result.error = error.empty() ? tile_tree_plugin_missing_text() : error;
            return false;
        }
        if (labels.size() != heights.points.size()) {
            result.error = "AMS3D_v2 plugin returned an invalid label count";
            return false;
        }
        run.report(tile_text(run, tile) + ": AMS3D_v2 plugin segmentation complete\n");
    } else {
        labels = detect_tile_tree_labels(o.tree_method, heights.points, chm, dtm, true, o.tree_params, {}, error);
    }
    if (!error.empty() || labels.size() != heights.points.size()) {
        result.error = error.empty() ? "Tree method returned invalid label count" : error;
        return false;
    }
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (!heights.keep[i])
            labels[i] = 0;
        // The steps after the trees see each point's tree.
        heights.points[i].tree_id = labels[i];
    }
    const CatalogRect own = local_rect(run.extents[tile], run.transform);
    TreeAnalysisParams analysis = o.tree_analysis;
    analysis.restrict_alpha_to_core = true;
    analysis.core_min_x = own.min_x;
    analysis.core_min_y = own.min_y;
    analysis.core_max_x = own.max_x;
    analysis.core_max_y = own.max_y;
    std::vector<TarvikTreeAttribute> trees = analyze_segmented_trees(heights.points, labels, dtm, true, analysis);
    std::erase_if(trees, [&](const TarvikTreeAttribute& t) {
        const double x = tile_tree_x(t), y = tile_tree_y(t);
        return t.tree_id == 0 || !tree_was_measured(t) ||
               !(x >= own.min_x && x <= own.max_x && y >= own.min_y && y <= own.max_y);
    });
    const fs::path path = catalog_tree_table_tile_path(o, run.inputs[tile]);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (!write_file_atomically(path, tile_tree_table_text(trees, run.transform), &error)) {
        result.error = "the tree table " + path.string() + " was not written" + (error.empty() ? "" : ": " + error);
        return false;
    }
    if (o.tree_metrics) {
        const fs::path metrics = catalog_tree_metrics_tile_path(o, run.inputs[tile]);
        fs::create_directories(metrics.parent_path(), ec);
        if (!write_tree_metrics_csv(metrics, trees, -run.transform.shift_x, -run.transform.shift_y,
                                    run.transform.scale, &error)) {
            result.error = "the tree metrics table " + metrics.string() + " was not written" +
                           (error.empty() ? "" : ": " + error);
            return false;
        }
    }
    // The crown outlines: the convex hull of each kept tree's points.
    std::unordered_map<std::uint32_t, std::size_t> kept;
    for (std::size_t k = 0; k < trees.size(); ++k)
        kept.emplace(trees[k].tree_id, k);
    std::vector<std::vector<BoundaryPoint>> crowns(trees.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (labels[i] == 0)
            continue;
        const auto it = kept.find(labels[i]);
        if (it != kept.end())
            crowns[it->second].push_back({heights.points[i].x, heights.points[i].y});
    }
    for (std::vector<BoundaryPoint>& crown : crowns)
        crown = convex_hull_xy(std::move(crown));
    result.tree_crowns = std::move(crowns);
    result.trees = std::move(trees);
    result.trees_ms = ms_since(start);
    return true;
}

// What the point and terrain steps of the tile need to know of it.
CatalogTileStepContext tile_step_context(CatalogPipelineRun& run, std::uint64_t tile, const TileWork& work,
                                         const DTMGrid& core_dtm,
                                         const std::shared_ptr<const TerrainHeightSource>& terrain,
                                         const StreamNormalizationSettings& stream,
                                         CatalogPipelineTileResult& result)
{
    CatalogTileStepContext c;
    c.options = &run.options;
    c.tile = tile;
    c.source = run.inputs[tile];
    c.inputs = &run.inputs;
    c.core = local_rect(run.extents[tile], run.transform);
    for (const CatalogRect& e : run.extents)
        c.extents.push_back(local_rect(e, run.transform));
    c.transform = run.transform;
    c.core_dtm = &core_dtm;
    c.terrain = [terrain, stream](double x, double y) { return stream_terrain_height(terrain.get(), stream, x, y); };
    c.stage_folder = work.stages.folder;
    c.stage_key = work.stages.heights_key;
    // Classes and voxels are kept whenever the cache is on, also over the
    // sources' own ground: their key names the heights they came from.
    c.keep_stages = run.options.terrain_cache;
    c.reuse_stages = c.keep_stages && !run.options.rebuild_terrain_cache;
    c.write_raster = [&run, tile, &result](const fs::path& path, const DTMGrid& grid,
                                           const PointCloudLoadTransform& frame, const char* kind) {
        return write_tile_raster(run, tile, path, grid, frame, kind, result);
    };
    c.report = [&run](const std::string& line) { run.report(line); };
    return c;
}

// A test switch: TARVIK_CATALOG_FAIL_STEP_MEMORY=<n> makes the Classification
// or Voxel Metrics step of the tile of id n (catalog_tile_id) run out of
// memory, so that the tests see a tile stopped safely there. Nothing else
// sets it.
bool injected_step_memory_failure(const CatalogPipelineRun& run, std::uint64_t tile)
{
    return test_switch_names_tile("TARVIK_CATALOG_FAIL_STEP_MEMORY", run.options, tile);
}

// Classification, voxels, DTM analysis and contours of the tile, after its
// trees and CHM, over a DTM that reaches through the tile's buffer.
template <class PointsFor>
bool tile_point_and_terrain_steps(CatalogPipelineRun& run, const CatalogTileStepContext& context,
                                  const PointsFor& points_for, CatalogPipelineTileResult& result)
{
    const CatalogTileStepOptions& s = run.options.steps;
    DTMGrid buffered;
    if (s.needs_buffered_dtm() || !s.voxels.empty()) {
        const double cell = context.core_dtm && context.core_dtm->cell_size > 0.0f ? context.core_dtm->cell_size : 1.0;
        const double reach = analysis_reach(run, cell);
        buffered = catalog_buffered_dtm(context, static_cast<std::int32_t>(std::min(std::ceil(reach / cell), 4096.0)));
    }
    // The classes and voxels of a large tile are where memory runs out: the
    // tile stops there safely, failed with advice, and the run goes on.
    try {
        if (!s.classifications.empty()) {
            enter_stage(run, context.tile, CatalogPipelineStage::Classification);
            for (const CatalogClassificationStep& step : s.classifications) {
                const CatalogNodeStepTimer timer(result.steps, step.node_id);
                if (injected_step_memory_failure(run, context.tile))
                    throw std::bad_alloc();
                if (!run_catalog_classification_step(context, step,
                                                     points_for(step.thinned ? kThinnedClassification : 0u), buffered,
                                                     result.steps, result.error))
                    return false;
            }
            if (s.voxels.empty())
                enter_stage(run, context.tile,
                            run.options.chm ? CatalogPipelineStage::Chm : CatalogPipelineStage::Normalize);
        }
        if (!s.voxels.empty())
            enter_stage(run, context.tile, CatalogPipelineStage::Voxels);
        for (const CatalogVoxelStep& step : s.voxels) {
            const CatalogNodeStepTimer timer(result.steps, step.node_id);
            if (injected_step_memory_failure(run, context.tile))
                throw std::bad_alloc();
            if (!run_catalog_voxel_step(context, step, points_for(step.thinned ? kThinnedVoxels : 0u), buffered,
                                        result.steps, result.error))
                return false;
        }
    } catch (const std::bad_alloc&) {
        result.error = kCatalogTileOutOfMemory;
        result.out_of_memory = true;
        bool expected = false;
        if (run.memory_failure.compare_exchange_strong(expected, true))
            run.memory_failure_tile = context.tile;
        return false;
    }
    if (!run_catalog_terrain_steps(context, buffered, result.steps, result.error))
        return false;
    if (!run_catalog_plugin_steps(context, result.steps, result.error))
        return false;
    result.stages_reused += result.steps.stages_reused;
    return true;
}

// The width of the outline band in the run's local frame.
double outline_band_width(const CatalogPipelineRun& run)
{
    const double unit = run.options.dtm.horizontal_unit_m > 0.0 ? run.options.dtm.horizontal_unit_m : 1.0;
    return kCatalogChmOutlineBandMetres / unit * std::max(run.transform.scale, 1e-15);
}

// The tile's share of the collection's lowest layer samples that may lie in
// the outline band: those within the band of the hull of the buffered
// window's samples, and of them the ones in its core, or those a subcircle
// put just beyond it where they lie in no other tile's core (the
// collection's own edge). The window's hull lies inside the collection's, so
// a sample of the collection's band is always among them; a tile the window
// reaches beyond by more than the band on every side keeps none.
std::vector<chm::LayerSample> core_edge_samples(const CatalogPipelineRun& run, std::uint64_t tile,
                                                const std::vector<chm::LayerSample>& lowest)
{
    const CatalogRect core = local_rect(run.extents[tile], run.transform);
    const double scale = std::max(run.transform.scale, 1e-15);
    const double unit = run.options.dtm.horizontal_unit_m > 0.0 ? run.options.dtm.horizontal_unit_m : 1.0;
    // Two cells and a subcircle in metres, generously in the frame's units.
    const double reach = (2.0 * std::max(static_cast<double>(run.options.chm_params.resolution), 0.0) +
                          std::max(static_cast<double>(run.options.chm_params.subcircle_radius), 0.0)) *
                         std::max(1.0, 1.0 / unit) * scale;
    const CatalogRect grown{core.min_x - reach, core.min_y - reach, core.max_x + reach, core.max_y + reach};
    std::vector<CatalogRect> others;
    for (const std::uint64_t n : tile_neighbors(run, buffered_window(run.extents[tile], reach / scale)))
        if (n != tile && n < run.extents.size())
            others.push_back(local_rect(run.extents[n], run.transform));
    const auto in = [](const CatalogRect& r, double x, double y) {
        return x >= r.min_x && x <= r.max_x && y >= r.min_y && y <= r.max_y;
    };
    std::vector<chm::HeightRecord> window;
    window.reserve(lowest.size());
    for (const chm::LayerSample& s : lowest)
        window.push_back({s.x, s.y, s.z});
    std::vector<chm::LayerSample> own;
    // A sample of a cell at the window's edge may stand where the whole
    // collection's cell has another: the window's hull may reach that far
    // beyond the collection's, which the reach makes up for.
    for (const chm::LayerSample& s : chm::outline_samples(window, outline_band_width(run) + reach)) {
        if (!in(grown, s.x, s.y))
            continue;
        if (!in(core, s.x, s.y) &&
            std::any_of(others.begin(), others.end(), [&](const CatalogRect& r) { return in(r, s.x, s.y); }))
            continue;
        own.push_back(s);
    }
    return own;
}

// Samples as a stage file: the bits of x, y and z, three values each.
bool write_stage_samples(const fs::path& path, const std::vector<chm::LayerSample>& samples)
{
    std::vector<std::uint64_t> values;
    values.reserve(3 * samples.size());
    for (const chm::LayerSample& s : samples) {
        values.push_back(std::bit_cast<std::uint64_t>(s.x));
        values.push_back(std::bit_cast<std::uint64_t>(s.y));
        values.push_back(std::bit_cast<std::uint32_t>(s.z));
    }
    return write_stage_u64(path, values);
}

bool read_stage_samples(const fs::path& path, std::vector<chm::LayerSample>& samples)
{
    std::vector<std::uint64_t> values;
    if (!read_stage_u64(path, values) || values.size() % 3 != 0)
        return false;
    samples.clear();
    samples.reserve(values.size() / 3);
    for (std::size_t i = 0; i < values.size(); i += 3) {
        if (values[i + 2] > 0xFFFFFFFFull)
            return false;
        samples.push_back({std::bit_cast<double>(values[i]), std::bit_cast<double>(values[i + 1]),
                           std::bit_cast<float>(static_cast<std::uint32_t>(values[i + 2]))});
    }
    return true;
}

// Whether the tile's CHM hands its edge samples on: a first CHM of a run
// whose CHM follows the outline.
bool hands_edge_on(const CatalogPipelineRun& run, const TileWork& work)
{
    return catalog_chm_follows_outline(run.options) && !work.outline_pass;
}

// The tile's CHM stage from its stage files: the core CHM and, when the
// options keep them, the buffered one; with them the edge samples, when
// the tile hands them on.
bool read_tile_chm_stage(const CatalogPipelineRun& run, TileWork& work, HeightGrid& chm, HeightGrid& buffered_chm)
{
    return work.stages.reuse && work.stages.reuse_chm && read_stage_grid(work.stages.chm(), chm) && !chm.empty() &&
           (!run.options.keep_buffered_grids ||
            (read_stage_grid(work.stages.chm_buffered(), buffered_chm) && !buffered_chm.empty())) &&
           (!hands_edge_on(run, work) || read_stage_samples(work.stages.chm_edge(), work.chm_edge));
}

// The tile's CHM stage computed and kept in its stage files: the core CHM
// cut from the buffered one (`buffered` when the run made it already, else
// made from the tile's heights, read here unless `heights` holds them), and
// the buffered CHM over the blend window when the options keep it. `watch`
// hears the stage's percent; its stop ends the stage before anything is
// kept, false with "Stopped".
bool make_tile_chm_stage(CatalogPipelineRun& run, std::uint64_t tile, TileWork& work,
                         const TerrainHeightSource* terrain, const StreamNormalizationSettings& stream,
                         TileHeights& heights, const HeightGrid* buffered, HeightGrid& chm, HeightGrid& buffered_chm,
                         std::string& error, const TileStepWatch& watch = {})
{
    chm = HeightGrid{};
    buffered_chm = HeightGrid{};
    const auto stopped = [&watch, &error] {
        if (!watch.stopped())
            return false;
        error = kTileStopped;
        return true;
    };
    // The heights take the first half of the stage, the raster most of the rest.
    const bool reading = !heights.read;
    const int raster_from = reading ? 50 : 0;
    if (reading && !read_tile_heights(run, tile, work, terrain, stream, heights, error, watch, 0, raster_from))
        return false;
    if (stopped())
        return false;
    HeightGrid made;
    if (!buffered) {
        chm::ProgressCallback progress;
        if (watch.progress)
            progress = [&watch, raster_from](int percent, const std::string&) {
                watch.report(raster_from, 90, percent / 100.0);
            };
        if (!buffered_tile_chm(run, heights, work.window, run.options.chm_params, made, error, progress, watch.stop,
                               hands_edge_on(run, work) ? &work.chm_lowest : nullptr, work.chm_outline))
            return false;
        buffered = &made;
        if (stopped())
            return false;
    }
    watch.report(90);
    // The tile keeps the cells of its core that its surface holds, by the
    // rule of the CHM engine: the TIN surfaces span the hull of the buffered
    // window's returns, which within the core is the whole collection's
    // wherever the buffer reaches the returns the whole collection's
    // triangles there are made of.
    if (!core_tile_chm(run, tile, *buffered, chm, error))
        return false;
    if (stopped())
        return false;
    // The edge first: a CHM stage on disk then always has its edge beside it.
    bool edge_kept = true;
    if (hands_edge_on(run, work)) {
        work.chm_edge = core_edge_samples(run, tile, work.chm_lowest);
        release(work.chm_lowest);
        edge_kept = !work.stages.keep ||
                    keep_stage(run, tile, work.stages.chm_edge(),
                               [&work](const fs::path& p) { return write_stage_samples(p, work.chm_edge); });
    }
    if (work.stages.keep && edge_kept)
        keep_stage(run, tile, work.stages.chm(), [&chm](const fs::path& p) { return write_stage_grid(p, chm); });
    if (run.options.keep_buffered_grids) {
        const CatalogRect window = blend_window(run, tile);
        buffered_chm = crop_grid_to_bounds(*buffered, window.min_x, window.min_y, window.max_x, window.max_y);
        if (work.stages.keep)
            keep_stage(run, tile, work.stages.chm_buffered(),
                       [&buffered_chm](const fs::path& p) { return write_stage_grid(p, buffered_chm); });
    }
    watch.report(100);
    return true;
}

// The canopy models of the further CHM nodes, each of its own settings on
// the tile's heights, cut and kept as the first one is.
bool tile_more_chms(CatalogPipelineRun& run, std::uint64_t tile, const TileWork& work, TileHeights& heights,
                    CatalogPipelineTileResult& result)
{
    const CatalogTerrainPipelineOptions& o = run.options;
    for (const CatalogTerrainPipelineOptions::ChmStep& step : o.more_chms) {
        HeightGrid buffered;
        HeightGrid core;
        if (!buffered_tile_chm(run, heights, work.window, step.params, buffered, result.error) ||
            !core_tile_chm(run, tile, buffered, core, result.error))
            return false;
        if (!write_chm_tile(run, tile, core, result, {}, catalog_more_chm_tile_path(o, step, run.inputs[tile])))
            return false;
        CatalogPipelineTileResult::ChmTile made;
        made.node_id = step.node_id;
        made.core = mosaic_grid_from_dtm(core);
        if (o.keep_buffered_grids) {
            const CatalogRect window = blend_window(run, tile);
            made.buffered = mosaic_grid_from_dtm(
                crop_grid_to_bounds(buffered, window.min_x, window.min_y, window.max_x, window.max_y));
        }
        result.more_chms.push_back(std::move(made));
    }
    return true;
}

// `buffered`: the tile's buffered CHM when the run made it already.
bool tile_chm(CatalogPipelineRun& run, std::uint64_t tile, TileWork& work, const TerrainHeightSource* terrain,
              const StreamNormalizationSettings& stream, TileHeights& heights, const HeightGrid* buffered,
              CatalogPipelineTileResult& result, const TileStepWatch& watch = {})
{
    enter_stage(run, tile, CatalogPipelineStage::Chm);
    const Clock::time_point start = Clock::now();
    const bool keep_buffered = run.options.keep_buffered_grids;
    HeightGrid chm;
    HeightGrid buffered_chm;
    if (read_tile_chm_stage(run, work, chm, buffered_chm)) {
        ++result.stages_reused;
        tell_reused(run, tile, CatalogPipelineStage::Chm, "Reused cached CHM");
    } else if (!make_tile_chm_stage(run, tile, work, terrain, stream, heights, buffered, chm, buffered_chm,
                                  result.error, watch))
        return false;
    result.chm_ms = ms_since(start);
    result.chm_edge = std::move(work.chm_edge);
    if (!work.outline_pass)
        hand_sample(run, tile, CatalogSampleStage::Chm, nullptr, nullptr, &chm, nullptr);
    // A CHM tile written from this very CHM stage is left as it is; so is
    // one an earlier run rebuilt along the outline from it, which this run's
    // outline pass judges.
    const fs::path tile_path = catalog_chm_tile_path(run.options, run.inputs[tile]);
    bool chm_current = work.stages.reuse && catalog_product_is_current(work.stages.chm_tile(), tile_path);
    if (!chm_current && hands_edge_on(run, work) && work.stages.reuse &&
        catalog_product_is_current(work.stages.chm_tile_outlined(), tile_path)) {
        chm_current = true;
        result.chm_tile_outlined = true;
    }
    if (!chm_current && !write_chm_tile(run, tile, chm, result, work.stages.keep ? work.stages.chm_tile() : fs::path(),
                                        {}, work.chm_outline && work.stages.keep ? work.stages.chm_tile_outlined()
                                                                                 : fs::path()))
        return false;
    result.chm_tile = mosaic_grid_from_dtm(chm);
    if (keep_buffered)
        result.chm_buffered = mosaic_grid_from_dtm(buffered_chm);
    return true;
}

// The positions of the buffered tile's ground records.
std::vector<std::pair<double, double>> ground_xy(const TileWork& work)
{
    std::vector<std::pair<double, double>> xy;
    const std::size_t n = std::min(work.records.size(), work.mask.size());
    for (std::size_t i = 0; i < n; ++i)
        if (work.mask[i] != 0)
            xy.emplace_back(work.records[i].x, work.records[i].y);
    return xy;
}

// The terrains of the tile's normalisations that stand on the listed LAS
// classes (catalog_normalization_on_classes), one per class list, made of the
// records whose class as the run's ground leaves it is listed, with the
// settings of the tile's own terrain; into work.class_terrains. False with
// result.error when a list leaves too few records for a terrain.
bool build_class_terrains(const CatalogPipelineRun& run, TileWork& work, CatalogPipelineTileResult& result,
                          const TerrainInterpolatorSettings& settings)
{
    const CatalogTerrainPipelineOptions& o = run.options;
    const std::size_t n = work.records.size();
    work.class_terrains.assign(1 + o.more_normalizations.size(), nullptr);
    if (work.classes.size() != n)
        return true;
    const bool noise = work.noise.size() == n;
    const bool ground = work.mask.size() == n;
    const std::uint8_t noise_class = noise_class_of(o);
    std::map<std::vector<std::uint8_t>, std::shared_ptr<const TerrainInterpolator>> made;
    for (std::size_t k = 0; k < work.class_terrains.size(); ++k) {
        const HeightNormalizationParams& params = k == 0 ? o.normalization : o.more_normalizations[k - 1].params;
        if (!catalog_normalization_on_classes(params))
            continue;
        const std::vector<std::uint8_t> classes =
            params.terrain_classes.empty() ? std::vector<std::uint8_t>{2, 9} : params.terrain_classes;
        std::shared_ptr<const TerrainInterpolator>& terrain = made[classes];
        if (!terrain) {
            std::array<bool, 256> listed{};
            for (const std::uint8_t c : classes)
                listed[c] = true;
            std::vector<std::uint8_t> support(n, 0);
            for (std::size_t i = 0; i < n; ++i)
                support[i] = listed[class_after_ground(work.classes[i], ground && work.mask[i] != 0,
                                                       noise && work.noise[i], noise_class)]
                                 ? 1
                                 : 0;
            std::unique_ptr<TerrainInterpolator> built;
            if (!build_terrain_interpolator_masked_xyz(built, work.records, support, settings) || !built) {
                std::string list;
                for (const std::uint8_t c : classes)
                    list += (list.empty() ? "" : ",") + std::to_string(c);
                result.error = "The tile holds too few points of the LAS classes " + list +
                               " for the terrain its heights above ground stand on.";
                return false;
            }
            terrain = std::move(built);
        }
        work.class_terrains[k] = terrain;
    }
    return true;
}

// The terrain normalisation `k` (0 the options' first, else the one of
// more_normalizations before it) measures heights on: that of its listed
// classes when it stands on them, else `ground`.
std::shared_ptr<const TerrainInterpolator> normalization_support(const TileWork& work, std::size_t k,
                                                                 const std::shared_ptr<const TerrainInterpolator>& ground)
{
    return k < work.class_terrains.size() && work.class_terrains[k] ? work.class_terrains[k] : ground;
}

// The tile's terrain session (when its DTM method or the normalisation needs
// one) and its DTM stage: the core grid and, when the options keep them, the
// buffered one, read back from the tile's stage files when they hold them,
// else computed and kept there. False with result.error.
bool tile_terrain_and_dtm(CatalogPipelineRun& run, std::uint64_t tile, TileWork& work,
                          CatalogPipelineTileResult& result, TerrainSession& session, DTMGrid& grid,
                          DTMGrid& buffered_grid, DTMGrid* ring_grid, bool& have_core_mask,
                          const std::function<void(int percent)>& dtm_progress = {},
                          const std::function<bool()>& stop = {}, const DTMParams* further = nullptr,
                          bool session_only = false)
{
    // `further`: the settings of a further DTM node. Its surface is made of
    // the same ground and left to the caller: the tile's records, mask and
    // stages stay as they are for the first DTM.
    // `session_only`: only the terrain session the heights stand on, of the
    // first DTM's settings over the tile's ground, when the first DTM is made
    // of another ground; nothing is rasterised.
    // A stop is seen between the terrain's build and each raster and inside
    // the rasters; the DTM stage is then not kept.
    const auto stopped = [&stop, &result] {
        if (!stop || !stop())
            return false;
        result.error = kTileStopped;
        return true;
    };
    const CatalogTerrainPipelineOptions& o = run.options;
    const DTMParams& params = further ? *further : o.dtm;
    // A further DTM keeps what the first one's steps go on with.
    const bool terrain_products = o.products == "terrain" && !further;
    const bool uses_session = dtm_method_uses_shared_terrain(params.method);
    // The records stay for a session of another ground made after this one.
    const bool may_release = !further && !session_only && o.dtm_ground < 0;

    TerrainInterpolatorSettings settings;
    settings.tin_max_edge = params.tin_max_edge;
    settings.idw_k = params.idw_k;
    settings.idw_power = params.idw_power;
    settings.idw_rmax = params.idw_rmax;
    settings.minimum_neighbors = params.minimum_neighbors;
    // The session ends at the data's outline, as the whole cloud's DTM and
    // normalisation do.
    settings.outer_edge_limit = static_cast<float>(
        kNormalizationOuterEdge / (params.horizontal_unit_m > 0.0 ? params.horizontal_unit_m : 1.0));
    // Where the collection goes on beyond the tile's window, a gap the window
    // cuts open is a hole of the whole cloud's terrain, which spans it.
    {
        const CoverageOpenSides outside = window_open_sides(run, work.window);
        const CatalogRect w = local_rect(work.window, run.transform);
        OutlineCuts& cuts = settings.outline_cuts;
        cuts.min_x = w.min_x, cuts.min_y = w.min_y, cuts.max_x = w.max_x, cuts.max_y = w.max_y;
        cuts.west = !outside.west, cuts.south = !outside.south, cuts.east = !outside.east, cuts.north = !outside.north;
        cuts.band = settings.outer_edge_limit;
    }
    // The terrains of the normalisations on the listed classes, while the
    // records and the run's ground are whole.
    if (!further && (o.dtm_ground < 0 || session_only) && !work.classes.empty()) {
        if (!build_class_terrains(run, work, result, settings))
            return false;
        release(work.classes);
    }

    const Clock::time_point build_start = Clock::now();
    bool built = true;
    // A DTM-only run of a method that does not rasterise the session needs no
    // session at all; its DTM comes from the ground points below.
    const bool needs_session = uses_session || terrain_products;
    // The coverage of the tile's points reaches beyond their box up to the
    // collection's, as the whole collection's coverage does.
    const CoverageExtent reach = collection_reach(run);
    // The ground filter's own mesh stands for the terrain only where it is
    // the TIN of the tile's ground points (it tiles their hull): a mesh with
    // holes where flagged vertices were dropped, or with bays along its edge,
    // would give a terrain the whole cloud's TIN of the same ground does not.
    const bool mesh_usable =
        needs_session && !work.support.empty() && ground_mesh_covers_hull(work.support, ground_xy(work));
    if (needs_session && !work.support.empty() && !mesh_usable && may_release)
        release(work.support);
    if (needs_session) {
        if (mesh_usable && !(settings.tin_max_edge > 0.0f)) {
            if (terrain_products) {
                if (!take_core_mask(work, result, result.error))
                    return false;
                have_core_mask = true;
            }
            built = session.build_from_ground(work.support, settings);
            session.mark_coverage_xyz(work.records, &reach);
            if (uses_session && may_release) {
                release(work.records);
                release(work.mask);
            }
        } else if (!uses_session || terrain_products) {
            built = session.build_from_xyz(work.records, work.mask, settings);
            session.mark_coverage_xyz(work.records, &reach);
        } else {
            std::vector<TerrainWorkPoint> ground = select_ground_records(work.records, work.mask);
            built = session.build_from_xyz_classes(ground, settings);
            // The footprint of every return, as the whole cloud's DTM has it.
            session.mark_coverage_xyz(work.records, &reach);
            if (may_release) {
                release(work.records);
                release(work.mask);
            }
        }
    }
    if (!further)
        result.terrain_build_ms = ms_since(build_start);
    if (!built) {
        result.error = "Could not build shared terrain support.";
        return false;
    }
    if (stopped())
        return false;
    // An empty stretch (a lake, a gap in the scan) that reaches the tile's
    // window only where the collection goes on beyond it is a hole inside the
    // data, as the whole collection sees it: the DTM covers it.
    if (!session.coverage.empty()) {
        CoverageOpenSides open = window_open_sides(run, work.window);
        open.closed_band = coverage_closed_band(session.coverage.cell_size, session.metre);
        session.coverage.fill_enclosed(open);
    }
    if (!further)
        result.terrain_bytes = session.memory_bytes();
    if (session_only)
        return true;

    DTMParams dtm = params;
    dtm.threads = run.plan.threads_per_worker;
    dtm.align_grid = true;
    const GridAnchor anchor = world_grid_anchor(run.transform);
    dtm.align_origin_x = anchor.x;
    dtm.align_origin_y = anchor.y;
    // The core's cells and the cells beyond every core the tile owns (along
    // the notches of an outline the sources' extents do not fill).
    const CatalogCellOwners owners = tile_cell_owners(run, dtm);
    const CatalogRect core = catalog_tile_dtm_extent(owners, tile);
    dtm.restrict_extent = true;
    dtm.extent_min_x = core.min_x;
    dtm.extent_min_y = core.min_y;
    dtm.extent_max_x = core.max_x;
    dtm.extent_max_y = core.max_y;

    const Clock::time_point dtm_start = Clock::now();
    const bool needs_ring =
        ring_grid && terrain_products && (o.steps.needs_buffered_dtm() || !o.steps.voxels.empty());
    if (ring_grid)
        *ring_grid = DTMGrid{};
    // The surface over the core and the inner half of the buffer, for the
    // blend across the tiles; the core DTM stays the one rasterised over the
    // core.
    const bool keep_buffered = o.keep_buffered_grids;
    const bool stages = !further;
    CatalogRect window = blend_window(run, tile);
    window.min_x = std::min(window.min_x, core.min_x);
    window.min_y = std::min(window.min_y, core.min_y);
    window.max_x = std::max(window.max_x, core.max_x);
    window.max_y = std::max(window.max_y, core.max_y);
    const bool buffered_cached = !keep_buffered || (stages && work.stages.reuse &&
                                                    read_stage_grid(work.stages.dtm_buffered(), buffered_grid) &&
                                                    buffered_grid.usable());
    if (stages && work.stages.reuse && buffered_cached && read_stage_grid(work.stages.dtm(), grid) && grid.usable()) {
        ++result.stages_reused;
    } else {
        buffered_grid = DTMGrid{};
        if (uses_session) {
            // The core raster is the first half of the step, the buffered one the second.
            const auto part = [&dtm_progress, keep_buffered](int offset) -> DtmProgressCallback {
                if (!dtm_progress)
                    return nullptr;
                return [&dtm_progress, keep_buffered, offset](int percent, const std::string&) {
                    const int p = std::clamp(percent, 0, 100);
                    dtm_progress(keep_buffered ? offset + p / 2 : p);
                };
            };
            grid = session.rasterize(dtm, part(0), stop);
            catalog_clear_unowned_cells(owners, tile, grid);
            if (stopped())
                return false;
            if (keep_buffered) {
                DTMParams wide = dtm;
                wide.extent_min_x = window.min_x;
                wide.extent_min_y = window.min_y;
                wide.extent_max_x = window.max_x;
                wide.extent_max_y = window.max_y;
                buffered_grid = session.rasterize(wide, part(50), stop);
            }
        } else {
            // All the buffered records with their ground mask, so that the
            // surface covers what the whole cloud's covers: the footprint of
            // every return, not of the ground alone.
            const DTMGrid full = TerrainSurfaceBuilder().build(work.records, work.mask, dtm, nullptr, stop);
            if (stopped())
                return false;
            grid = crop_dtm_grid(full, core.min_x, core.min_y, core.max_x, core.max_y);
            catalog_clear_unowned_cells(owners, tile, grid);
            if (keep_buffered)
                buffered_grid = crop_dtm_grid(full, window.min_x, window.min_y, window.max_x, window.max_y);
        }
        if (stopped())
            return false;
        if (stages && grid.usable() && work.stages.keep)
            keep_stage(run, tile, work.stages.dtm(), [&grid](const fs::path& p) { return write_stage_grid(p, grid); });
        if (stages && keep_buffered && buffered_grid.usable() && work.stages.keep)
            keep_stage(run, tile, work.stages.dtm_buffered(),
                       [&buffered_grid](const fs::path& p) { return write_stage_grid(p, buffered_grid); });
    }
    // The terrain analysis sees the surface beyond the core as the
    // neighbouring cores hold it: the same rasterisation, not the heights
    // the normalisation samples. (A DTM built from the ground points alone
    // spans only the tile's cells; beyond them the steps sample the terrain.)
    if (needs_ring && uses_session && session.interpolator) {
        const CatalogRect ring = analysis_window(run, tile, dtm);
        DTMParams wide = dtm;
        wide.extent_min_x = ring.min_x;
        wide.extent_min_y = ring.min_y;
        wide.extent_max_x = ring.max_x;
        wide.extent_max_y = ring.max_y;
        *ring_grid = session.rasterize(wide, nullptr, stop);
        if (stopped())
            return false;
    }
    if (!further)
        result.dtm_ms = ms_since(dtm_start);
    if (!grid.usable()) {
        result.error = "Core DTM is empty.";
        return false;
    }
    return true;
}

// The terrain models of the further DTM nodes, each of its own settings on
// the ground it is made of, cut, written and kept as the first one is.
// `rasters` (one per further DTM, when given) receives the surface over the
// core and the inner half of the buffer of each that a normalisation samples.
bool tile_more_dtms(CatalogPipelineRun& run, std::uint64_t tile, TileWork& work, CatalogPipelineTileResult& result,
                    std::vector<std::shared_ptr<const DTMGrid>>* rasters = nullptr)
{
    const CatalogTerrainPipelineOptions& o = run.options;
    for (std::size_t k = 0; k < o.more_dtms.size(); ++k) {
        const CatalogTerrainPipelineOptions::DtmStep& step = o.more_dtms[k];
        TerrainSession session;
        session.metre = step.params.horizontal_unit_m > 0.0 ? 1.0 / step.params.horizontal_unit_m : 1.0;
        DTMGrid core;
        DTMGrid buffered;
        bool unused_core_mask = false;
        {
            const GroundInPlace on(work, more_ground(work, step.ground));
            if (!tile_terrain_and_dtm(run, tile, work, result, session, core, buffered, nullptr, unused_core_mask, {},
                                      work.stop, &step.params))
                return false;
        }
        if (!write_tile_raster(run, tile, catalog_more_dtm_tile_path_of(o, step, run.inputs[tile]), core,
                               run.transform, "DTM", result))
            return false;
        const auto sampled = [&o, k](std::int32_t index) { return index >= 0 && static_cast<std::size_t>(index) == k; };
        if (rasters && k < rasters->size() &&
            (sampled(o.normalization_dtm) ||
             std::any_of(o.more_normalizations.begin(), o.more_normalizations.end(),
                         [&](const CatalogTerrainPipelineOptions::NormalizationStep& n) { return sampled(n.dtm); })))
            (*rasters)[k] = std::make_shared<const DTMGrid>(buffered.usable() ? buffered : core);
        CatalogPipelineTileResult::DtmTile made;
        made.node_id = step.node_id;
        if (o.keep_buffered_grids && buffered.usable())
            made.buffered = mosaic_grid_from_dtm(std::move(buffered));
        made.core = mosaic_grid_take_dtm(std::move(core));
        result.more_dtms.push_back(std::move(made));
    }
    return true;
}

// The stop query of the run's stop flag (empty without one).
std::function<bool()> run_stop_query(const CatalogPipelineRun& run)
{
    if (!run.stop)
        return {};
    return [flag = run.stop] { return flag->load(); };
}

// The watch of a stage of the tile loop: the tile's stop, and its percent
// told through run.stage_progress with `message`.
TileStepWatch tile_step_watch(CatalogPipelineRun& run, std::uint64_t tile, const TileWork& work,
                              CatalogPipelineStage stage, const char* message)
{
    TileStepWatch watch;
    watch.stop = work.stop;
    if (run.stage_progress)
        watch.progress = [&run, tile, stage, message](int percent) {
            run.stage_progress(tile, stage, percent, message);
        };
    return watch;
}

void terrain_and_outputs(CatalogPipelineRun& run, std::uint64_t tile, TileWork& work,
                         CatalogPipelineTileResult& result)
{
    const CatalogTerrainPipelineOptions& o = run.options;
    const fs::path& source = run.inputs[tile];
    const bool terrain_products = o.products == "terrain";
    // Sources of heights above ground: no terrain, no DTM and no normalised
    // copy; the heights are the points' z as read.
    const bool given_heights = o.input_heights_above_ground;

    TerrainSession session;
    session.metre = run.options.dtm.horizontal_unit_m > 0.0 ? 1.0 / run.options.dtm.horizontal_unit_m : 1.0;
    bool have_core_mask = false;
    DTMGrid grid;
    DTMGrid buffered_grid;
    DTMGrid ring_grid;
    // The terrain raster a normalisation of the Existing DTM kinds samples:
    // the tile's DTM over its core and the inner half of its buffer; that of
    // a further DTM node when the normalisation names one.
    std::shared_ptr<const DTMGrid> raster;
    std::vector<std::shared_ptr<const DTMGrid>> more_rasters(o.more_dtms.size());
    const auto raster_for = [&](std::int32_t index) {
        return index >= 0 && static_cast<std::size_t>(index) < more_rasters.size() &&
                       more_rasters[static_cast<std::size_t>(index)]
                   ? more_rasters[static_cast<std::size_t>(index)]
                   : raster;
    };
    if (!given_heights) {
        enter_stage(run, tile, CatalogPipelineStage::Dtm);
        std::function<void(int)> dtm_progress;
        if (run.stage_progress)
            dtm_progress = [&run, tile](int percent) {
                run.stage_progress(tile, CatalogPipelineStage::Dtm, percent, "Rasterizing the DTM");
            };
        // The further DTM nodes first, while the tile's records and ground
        // are whole: the first DTM's steps may hand them on.
        if (!tile_more_dtms(run, tile, work, result, terrain_products ? &more_rasters : nullptr))
            return;
        const std::uint32_t reused_before = result.stages_reused;
        TileGround* dtm_ground = more_ground(work, o.dtm_ground);
        {
            const GroundInPlace on(work, dtm_ground);
            if (!tile_terrain_and_dtm(run, tile, work, result, session, grid, buffered_grid, &ring_grid,
                                      have_core_mask, dtm_progress, work.stop))
                return;
        }
        // A DTM of an earlier ground: the heights stand on the tile's own
        // ground, through a session of the same settings.
        if (dtm_ground && terrain_products) {
            session = TerrainSession{};
            session.metre = run.options.dtm.horizontal_unit_m > 0.0 ? 1.0 / run.options.dtm.horizontal_unit_m : 1.0;
            have_core_mask = false;
            work.core_mask.clear();
            DTMGrid unused;
            DTMGrid unused_buffered;
            if (!tile_terrain_and_dtm(run, tile, work, result, session, unused, unused_buffered, nullptr,
                                      have_core_mask, {}, work.stop, nullptr, true))
                return;
        }
        if (result.stages_reused > reused_before)
            tell_reused(run, tile, CatalogPipelineStage::Dtm, "Reused cached DTM");
        hand_sample(run, tile, CatalogSampleStage::Dtm, nullptr, &grid, nullptr, nullptr);
        if (terrain_products && normalization_reads_dtm(o))
            raster = std::make_shared<const DTMGrid>(buffered_grid.usable() ? buffered_grid : grid);
        if (o.keep_buffered_grids && buffered_grid.usable())
            result.dtm_buffered = dtm_for_blend(run, tile, std::move(buffered_grid), grid);
        const bool keep_grid = o.terrain_cache || o.keep_dtm_tiles || o.steps.any();
        if (keep_grid)
            result.dtm_tile = mosaic_grid_from_dtm(grid);
        else
            result.dtm_tile = mosaic_grid_take_dtm(std::move(grid));
    }

    if (terrain_products && !given_heights && !have_core_mask) {
        if (!take_core_mask(work, result, result.error))
            return;
        have_core_mask = true;
    }
    release(work.records);
    release(work.mask);
    if (!o.terrain_cache)
        release(work.support);

    const fs::path normalized = catalog_normalized_output_path(o, source);
    // The terrain the cache record's triangles are recovered from. A later
    // step that samples the terrain keeps it to the record; otherwise its
    // triangles are taken as soon as the heights are read and the terrain
    // goes, since they are a fraction of its size.
    std::shared_ptr<const TerrainInterpolator> cache_terrain;
    std::vector<TerrainTriangle> cache_triangles;
    bool have_cache_triangles = false;
    if (terrain_products) {
        enter_stage(run, tile, CatalogPipelineStage::Normalize);
        HeightNormalizationParams normalization = o.normalization;
        normalization.threads = run.plan.threads_per_worker;
        StreamNormalizationSettings stream = stream_normalization_settings(normalization);
        std::shared_ptr<const TerrainHeightSource> heights;
        std::shared_ptr<const TerrainInterpolator> interpolator;
        if (!given_heights) {
            interpolator = std::shared_ptr<const TerrainInterpolator>(std::move(session.interpolator));
            if (o.terrain_cache && work.support.empty())
                cache_terrain = interpolator;
            NormalizationTerrain terrain = normalization_terrain(
                normalization, normalization_support(work, 0, interpolator), raster_for(o.normalization_dtm));
            heights = std::move(terrain.heights);
            stream = terrain.settings;
        }
        const Clock::time_point write_start = Clock::now();
        // The heights stage: the normalised copy written from this very
        // terrain (same sources, noise, ground, DTM and normalisation
        // settings) is left as it is.
        const fs::path heights_record =
            catalog_product_record(work.stages.folder, work.stages.heights_key, kProductNormalizedCloud);
        const bool heights_reused =
            !given_heights && work.stages.reuse && catalog_product_is_current(heights_record, normalized);
        // The stage's percent: the normalised copy, then (when the later
        // steps need them) the heights of the buffered window's points.
        const bool plots = catalog_tile_touches_plots(run, tile);
        const bool read_heights =
            o.grid_metrics || o.trees || o.steps.needs_points() || o.noise || sampling(run, tile) || plots;
        const int written_at = given_heights ? 0 : read_heights ? 70 : 100;
        TileStepWatch normalize_watch = tile_step_watch(run, tile, work, CatalogPipelineStage::Normalize,
                                                        "Writing the normalized tile");
        StreamRewriteWatch rewrite_watch;
        rewrite_watch.stop = normalize_watch.stop;
        if (normalize_watch.progress)
            rewrite_watch.progress = [&normalize_watch, written_at](int percent) {
                normalize_watch.report(0, written_at, percent / 100.0);
            };
        // A stop after the copy was written leaves the tile without it.
        const auto stopped_after_copy = [&] {
            if (!normalize_watch.stopped())
                return false;
            std::error_code ec;
            if (!heights_reused && !given_heights)
                fs::remove(normalized, ec);
            result.error = kTileStopped;
            return true;
        };
        std::string first;
        const std::uint8_t noise_class = noise_class_of(o);
        bool ok = given_heights || heights_reused ||
                  stream_rewrite_normalized(source, normalized, run.transform, heights,
                                                             work.core_mask, stream, first, noise_class,
                                                             &rewrite_watch);
        if (!ok && first.find("verification failed") != std::string::npos) {
            std::string second;
            ok = stream_rewrite_normalized(source, normalized, run.transform, heights, work.core_mask, stream,
                                           second, noise_class, &rewrite_watch);
            if (ok)
                run.report("WARNING: " + file_name_text(source) +
                           ": the normalized output failed its read-back check and was written again (" + first +
                           ")\n");
            else
                first = second.empty() ? first : second;
        }
        result.normalize_write_ms = ms_since(write_start);
        if (!ok) {
            result.error = first;
            return;
        }
        if (heights_reused) {
            ++result.stages_reused;
            tell_reused(run, tile, CatalogPipelineStage::Normalize, "Reused cached normalized heights");
        } else if (work.stages.keep && !given_heights) {
            catalog_note_product(heights_record, normalized);
        }
        if (stopped_after_copy())
            return;
        // The copies of further normalisation nodes, each over the same
        // ground and DTM with its own settings.
        for (std::size_t k = 0; k < o.more_normalizations.size(); ++k) {
            const CatalogTerrainPipelineOptions::NormalizationStep& step = o.more_normalizations[k];
            if (given_heights)
                break;
            HeightNormalizationParams further = step.params;
            further.threads = run.plan.threads_per_worker;
            const NormalizationTerrain terrain =
                normalization_terrain(further, normalization_support(work, k + 1, interpolator), raster_for(step.dtm));
            const fs::path copy = catalog_more_normalized_output_path(o, step, source);
            StreamRewriteWatch watch;
            watch.stop = normalize_watch.stop;
            std::string why;
            const bool written = terrain.heights &&
                                 stream_rewrite_normalized(source, copy, run.transform, terrain.heights,
                                                           work.core_mask, terrain.settings, why, noise_class, &watch);
            if (normalize_watch.stopped()) {
                std::error_code ec;
                fs::remove(copy, ec);
                stopped_after_copy();
                return;
            }
            if (!written) {
                result.error = "The normalized tile of node " + std::to_string(step.node_id) + " (" +
                               copy.filename().string() + ") was not written: " +
                               (why.empty() ? std::string("the tile has no terrain to measure heights on") : why);
                return;
            }
        }
        TileHeights tile_heights;
        // The noise census counts the classes of the tile's own points; the
        // report's sample tile hands its heights over.
        if (read_heights && !read_tile_heights(run, tile, work, heights.get(), stream, tile_heights, result.error,
                                               normalize_watch, written_at, 100)) {
            if (result.error == kTileStopped)
                stopped_after_copy();
            return;
        }
        // The plot points: the core points with a height inside a plot box,
        // before any step thins them.
        if (plots) {
            collect_catalog_plot_points(tile_heights.points, tile_heights.keep, tile_heights.own_begin,
                                        tile_heights.own_end, run.plot_rects, result.plot_points);
            result.plot_points_collected = true;
        }
        if (sampling(run, tile)) {
            std::vector<Point> normalized_points;
            normalized_points.reserve(tile_heights.points.size());
            for (std::size_t i = 0; i < tile_heights.points.size(); ++i)
                if (i < tile_heights.keep.size() && tile_heights.keep[i])
                    normalized_points.push_back(tile_heights.points[i]);
            hand_sample(run, tile, CatalogSampleStage::Normalize, &normalized_points, nullptr, nullptr, nullptr);
        }
        // With the heights read and no step that samples the terrain, the
        // terrain has served; it goes before the CHM and the trees.
        if (tile_heights.read && !o.steps.any() && !given_heights) {
            if (cache_terrain)
                cache_triangles = session_triangles(*cache_terrain);
            have_cache_triangles = cache_terrain != nullptr;
            cache_terrain.reset();
            interpolator.reset();
            heights.reset();
        }
        const Clock::time_point steps_start = Clock::now();
        CatalogTileStepContext steps = tile_step_context(run, tile, work, grid, heights, stream, result);
        if (ring_grid.usable())
            steps.ring_dtm = &ring_grid;
        // Heights above ground stand on a ground at height 0.
        if (given_heights)
            steps.terrain = [](double, double) { return 0.0; };
        // Homogenize thins the points of the steps placed after it.
        TileHeights thinned;
        if (o.steps.homogenize) {
            enter_stage(run, tile, CatalogPipelineStage::Homogenize);
            const Clock::time_point thinning_start = Clock::now();
            const bool thinned_ok = run_catalog_homogenize_step(steps, tile_heights, thinned, result.steps,
                                                                result.error);
            result.homogenize_ms = ms_since(thinning_start);
            if (!thinned_ok)
                return;
            thinned.read = true;
        }
        const auto points_for = [&](std::uint32_t step) -> TileHeights& {
            return o.steps.homogenize && (o.steps.thinned & step) != 0 ? thinned : tile_heights;
        };
        const double thinning_ms = ms_since(steps_start);
        if (o.grid_metrics) {
            enter_stage(run, tile, CatalogPipelineStage::GridMetrics);
            if (!tile_grid_metrics(run, tile, points_for(kThinnedGridMetrics), result))
                return;
        }
        // The trees stand on the buffered CHM the tile's own CHM is cut from.
        HeightGrid buffered_chm;
        TileHeights& tree_points = points_for(kThinnedTrees);
        if (o.trees) {
            enter_stage(run, tile, CatalogPipelineStage::Trees);
            if (!buffered_tile_chm(run, tree_points, work.window, o.chm ? o.chm_params : ChmParams{},
                                   buffered_chm, result.error, {}, {},
                                   o.chm && &tree_points == &tile_heights && hands_edge_on(run, work)
                                       ? &work.chm_lowest
                                       : nullptr) ||
                !tile_trees(run, tile, tree_points, buffered_chm, result))
                return;
            hand_sample(run, tile, CatalogSampleStage::Trees, &tree_points.points, nullptr, nullptr, &result.trees);
        }
        // Trees found on all points before the thinning: the thinned points
        // keep their trees.
        if (o.trees && o.steps.homogenize && &tree_points == &tile_heights)
            for (std::size_t i = 0; i < thinned.points.size() && i < thinned.origin.size(); ++i)
                if (thinned.origin[i] < tile_heights.points.size())
                    thinned.points[i].tree_id = tile_heights.points[thinned.origin[i]].tree_id;
        const bool shared_chm = o.trees && &tree_points == &tile_heights;
        if (o.chm) {
            if (stopped_after_copy())
                return;
            const TileStepWatch chm_watch = tile_step_watch(run, tile, work, CatalogPipelineStage::Chm,
                                                            "Rasterizing the CHM");
            if (!tile_chm(run, tile, work, heights.get(), stream, tile_heights, shared_chm ? &buffered_chm : nullptr,
                          result, chm_watch)) {
                if (result.error == kTileStopped)
                    stopped_after_copy();
                return;
            }
            if (!o.more_chms.empty()) {
                if (!tile_heights.read && !read_tile_heights(run, tile, work, heights.get(), stream, tile_heights,
                                                             result.error, chm_watch)) {
                    if (result.error == kTileStopped)
                        stopped_after_copy();
                    return;
                }
                if (stopped_after_copy() || !tile_more_chms(run, tile, work, tile_heights, result))
                    return;
            }
        }
        const Clock::time_point later_steps = Clock::now();
        if (o.steps.any() && !tile_point_and_terrain_steps(run, steps, points_for, result))
            return;
        result.steps.ms = thinning_ms + ms_since(later_steps);
        result.steps.noise_counted = tile_heights.noise_counted;
        result.steps.noise_histogram = tile_heights.noise_classes;
    }

    // A DTM tile written from this very DTM stage is left as it is.
    if (o.keep_dtm_tiles &&
        !(work.stages.reuse && catalog_product_is_current(work.stages.dtm_tile(), catalog_dtm_tile_path(o, source))) &&
        !write_dtm_tile(run, tile, grid, result, work.stages.keep ? work.stages.dtm_tile() : fs::path()))
        return;

    if (terrain_products && o.terrain_cache && !given_heights) {
        const Clock::time_point cache_start = Clock::now();
        std::uint64_t stamp = 0;
        if (output_stamp(normalized, stamp)) {
            TerrainCacheEntry entry;
            entry.terrain_key = result.terrain_signature;
            entry.dtm_key = product_key_with_output(result.product_signature, stamp);
            entry.point_count = result.core_points;
            entry.ground_count = result.ground_points;
            entry.ground_mask = std::move(work.core_mask);
            entry.triangles = have_cache_triangles ? std::move(cache_triangles)
                              : cache_terrain      ? session_triangles(*cache_terrain)
                                                   : std::move(work.support);
            cache_terrain.reset();
            entry.dtm = std::move(grid);
            std::string error;
            if (!write_terrain_cache(terrain_cache_path(run.cache_dir, source), entry, error))
                run.report("WARNING: " + file_name_text(source) + ": the terrain cache was not written (" + error +
                           ")\n");
        }
        result.cache_ms = ms_since(cache_start);
    }
    result.ok = true;
}

// True when the tile was served from the cache.
bool serve_from_cache(CatalogPipelineRun& run, std::uint64_t tile, CatalogPipelineTileResult& result)
{
    const CatalogTerrainPipelineOptions& o = run.options;
    // Grid Metrics cells and the noise census come from the tile's points:
    // such a run reads them, reusing the stage files.
    if (o.products != "terrain" || !o.terrain_cache || o.rebuild_terrain_cache || o.grid_metrics || o.trees ||
        o.steps.any() || o.noise || o.input_heights_above_ground || !o.more_chms.empty() || !o.more_dtms.empty() ||
        !o.more_normalizations.empty() || catalog_run_chains_terrain(o) || catalog_tile_touches_plots(run, tile))
        return false;
    const fs::path& source = run.inputs[tile];
    std::uint64_t stamp = 0;
    const bool have_output = output_stamp(catalog_normalized_output_path(o, source), stamp);
    // Without the output no stored product key can match.
    const std::uint64_t expected = have_output ? product_key_with_output(result.product_signature, stamp)
                                               : ~product_key_with_output(result.product_signature, 0);
    TerrainCacheEntry entry;
    bool terrain_hit = false;
    bool product_hit = false;
    std::string error;
    bool read = false;
    try {
        read = read_terrain_cache(terrain_cache_path(run.cache_dir, source), result.terrain_signature, expected, entry,
                                  terrain_hit, product_hit, error);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!read) {
        run.report("Cache warning " + file_name_text(source) + ": " + error + "\n");
        return false;
    }
    if (!product_hit || !have_output)
        return false;
    result.core_points = entry.point_count;
    // The cached mask is of the core records alone; its count holds for
    // entries an earlier version wrote with the buffered tile's count too.
    result.ground_points = core_ground_points(entry.ground_mask, entry.point_count);
    // A CHM comes from its stage file; without it the tile is computed. So
    // do the buffered grids when they are asked for.
    HeightGrid chm;
    const fs::path stages = catalog_tile_stage_folder(o, tile);
    const std::string chm_key = catalog_chm_stage_key(result.terrain_signature, o);
    std::vector<chm::LayerSample> edge;
    if (o.chm) {
        const fs::path file = catalog_stage_file(stages, chm_key, kStageChm);
        if (!read_stage_grid(file, chm) || chm.empty())
            return false;
        if (catalog_chm_follows_outline(o) &&
            !read_stage_samples(catalog_stage_file(stages, chm_key, kStageChmEdge), edge))
            return false;
    }
    DTMGrid buffered_dtm;
    HeightGrid buffered_chm;
    if (o.keep_buffered_grids) {
        const std::string dtm_key = catalog_dtm_stage_key(result.terrain_signature, o);
        if (!read_stage_grid(catalog_stage_file(stages, dtm_key, kStageDtmBuffered), buffered_dtm) ||
            !buffered_dtm.usable())
            return false;
        if (o.chm &&
            (!read_stage_grid(catalog_stage_file(stages, chm_key, kStageChmBuffered), buffered_chm) ||
             buffered_chm.empty()))
            return false;
    }
    // Kept tile rasters removed since are written again from the cached
    // grids: the tile is not done without them.
    std::error_code ec;
    const std::string dtm_key = catalog_dtm_stage_key(result.terrain_signature, o);
    if (o.keep_dtm_tiles && !fs::is_regular_file(catalog_dtm_tile_path(o, source), ec) &&
        !write_dtm_tile(run, tile, entry.dtm, result, catalog_product_record(stages, dtm_key, kProductDtmTile)))
        return true;
    if (o.chm) {
        if (!fs::is_regular_file(catalog_chm_tile_path(o, source), ec) &&
            !write_chm_tile(run, tile, chm, result, catalog_product_record(stages, chm_key, kProductChmTile)))
            return true;
        result.chm_tile = mosaic_grid_from_dtm(chm);
        result.chm_edge = std::move(edge);
        result.chm_tile_outlined =
            catalog_chm_follows_outline(o) &&
            catalog_product_is_current(catalog_product_record(stages, chm_key, kProductChmTileOutlined),
                                       catalog_chm_tile_path(o, source));
    }
    result.dtm_tile = mosaic_grid_from_dtm(entry.dtm);
    if (o.keep_buffered_grids) {
        result.dtm_buffered = dtm_for_blend(run, tile, std::move(buffered_dtm), entry.dtm);
        if (o.chm)
            result.chm_buffered = mosaic_grid_from_dtm(buffered_chm);
    }
    result.terrain_cache_hit = true;
    result.product_cache_hit = true;
    result.stages_reused = o.chm ? 4 : 3;
    result.ok = true;
    return true;
}

// A tile the run's parallel step completed whole: its products are on disk
// and its result is held, but for the grids, which come from its stage
// files. False (the held result dropped) when any of them is missing; the
// tile is then computed.
bool collect_from_step(CatalogPipelineRun& run, std::uint64_t tile, CatalogPipelineTileResult& result)
{
    if (tile >= run.completed_in_step.size() || !run.completed_in_step[tile])
        return false;
    const std::unique_ptr<CatalogPipelineTileResult> held = std::move(run.completed_in_step[tile]);
    // A tile whose step job was cancelled in the step fails here as it did there.
    if (!held->ok && !held->error.empty()) {
        result = std::move(*held);
        result.from_parallel_step = true;
        return true;
    }
    const CatalogTerrainPipelineOptions& o = run.options;
    const fs::path folder = catalog_tile_stage_folder(o, tile);
    const std::string dtm_key = catalog_dtm_stage_key(held->terrain_signature, o);
    const std::string chm_key = catalog_chm_stage_key(held->terrain_signature, o);
    DTMGrid dtm;
    DTMGrid dtm_buffered;
    HeightGrid chm;
    HeightGrid chm_buffered;
    if (!read_stage_grid(catalog_stage_file(folder, dtm_key, kStageDtm), dtm) || !dtm.usable())
        return false;
    if (o.keep_buffered_grids &&
        (!read_stage_grid(catalog_stage_file(folder, dtm_key, kStageDtmBuffered), dtm_buffered) ||
         !dtm_buffered.usable()))
        return false;
    if (o.chm && (!read_stage_grid(catalog_stage_file(folder, chm_key, kStageChm), chm) || chm.empty()))
        return false;
    if (o.chm && o.keep_buffered_grids &&
        (!read_stage_grid(catalog_stage_file(folder, chm_key, kStageChmBuffered), chm_buffered) ||
         chm_buffered.empty()))
        return false;
    std::error_code ec;
    if (!fs::is_regular_file(catalog_normalized_output_path(o, run.inputs[tile]), ec))
        return false;
    // A tile touching the plots owes the run its plot points; a step that
    // kept them in its stage file hands them over from there.
    if (catalog_tile_touches_plots(run, tile)) {
        if (!catalog_result_holds_plot_points(*held))
            return false;
        if (!catalog_take_held_plot_points(*held, catalog_plot_points_stage_file(run, tile, held->terrain_signature))) {
            result.ok = false;
            result.error = kCatalogPlotPointsMissing;
            return true;
        }
    }
    result = std::move(*held);
    result.dtm_tile = mosaic_grid_from_dtm(dtm);
    if (o.keep_buffered_grids)
        result.dtm_buffered = dtm_for_blend(run, tile, std::move(dtm_buffered), dtm);
    if (o.chm) {
        result.chm_tile = mosaic_grid_from_dtm(chm);
        if (o.keep_buffered_grids)
            result.chm_buffered = mosaic_grid_from_dtm(chm_buffered);
    }
    result.from_parallel_step = true;
    result.ok = true;
    return true;
}

// A tile with too few points of its own is not filtered: ground, DTM and
// heights from a handful of points mean nothing. Its area is left to the
// neighbours' buffers. A tile the caller cut along its grid is skipped
// whatever it would have written: its products are pieces of the run's
// mosaics, which the neighbours' buffers cover. A tile that is a source of
// the run's own is owed its outputs: they are named in the tile's error, so
// that the run fails rather than lacks them.
bool too_few_core_points(CatalogPipelineRun& run, std::uint64_t tile, CatalogPipelineTileResult& result)
{
    if (result.core_points >= kCatalogMinimumCorePoints)
        return false;
    result.insufficient_data = true;
    const std::string count = std::to_string(result.core_points);
    const std::vector<fs::path> outputs =
        run.cores.empty() ? catalog_tile_outputs(run.options, run.inputs[tile], tile) : std::vector<fs::path>{};
    if (outputs.empty()) {
        run.report(tile_text(run, tile) + " skipped: only " + count +
                   " point(s) inside the tile core (minimum " + std::to_string(kCatalogMinimumCorePoints) +
                   "); its neighbours' buffers still cover the area.\n");
        return true;
    }
    std::string named;
    for (const fs::path& output : outputs)
        named += (named.empty() ? "" : ", ") + output.string();
    result.error = "only " + count + " point(s) inside the tile core (minimum " +
                   std::to_string(kCatalogMinimumCorePoints) + "), too few to process; not written: " + named;
    return true;
}

std::vector<std::uint64_t> tile_neighbors(const CatalogPipelineRun& run, const CatalogRect& window)
{
    std::vector<std::uint64_t> neighbors = run.tile_grid.query(window);
    std::sort(neighbors.begin(), neighbors.end());
    return neighbors;
}

CatalogRect buffered_window(const CatalogRect& extent, double buffer)
{
    return {extent.min_x - buffer, extent.min_y - buffer, extent.max_x + buffer, extent.max_y + buffer};
}

// A test's fault injection: the CHM the parallel step computes for the tile
// whose id (catalog_tile_id) is "TARVIK_CATALOG_FAIL_CHM_TILE" fails, so that
// the tile loop has to compute it.
bool injected_chm_failure(const CatalogTerrainPipelineOptions& o, std::uint64_t tile)
{
    return test_switch_names_tile("TARVIK_CATALOG_FAIL_CHM_TILE", o, tile);
}

// A test switch: TARVIK_CATALOG_FAIL_TILE=<n> makes the tile of id n (as its
// stage folder is numbered, catalog_tile_id) run out of memory
// after its ground stage whenever the run takes more than one tile at a
// time, as a large tile beside others can. The tests of the desktop's
// one-at-a-time retry set it; nothing else does.
bool injected_tile_failure(const CatalogPipelineRun& run, std::uint64_t tile)
{
    return run.options.workers != 1 && test_switch_names_tile("TARVIK_CATALOG_FAIL_TILE", run.options, tile);
}

// Whether a tile's points are read when its turn comes: not when its
// products come whole from the cache, nor when a DTM run finds the tile's
// DTM stage on disk, nor for products "normalize" (streamed from the source).
// Only steers the read-ahead: a tile it misjudges is read by its own worker.
bool tile_needs_points(const CatalogPipelineRun& run, std::uint64_t tile)
{
    const CatalogTerrainPipelineOptions& o = run.options;
    if (o.products == "normalize")
        return false;
    if (tile < run.completed_in_step.size() && run.completed_in_step[tile])
        return false;
    // The sample tile is read even when the cache holds it whole.
    if (sampling(run, tile))
        return true;
    const CatalogRect window = buffered_window(run.extents[tile], o.buffer);
    const std::uint64_t terrain =
        catalog_terrain_signature(tile, tile_neighbors(run, window), run.stamps, o, run.transform);
    const bool reuse =
        o.terrain_cache && !o.use_existing_ground && (!o.rebuild_terrain_cache || staged_by_this_run(run, tile));
    std::error_code ec;
    // Further DTM nodes are made of the tile's ground points.
    if (o.products == "dtm" && reuse && o.more_dtms.empty() && !catalog_run_chains_terrain(o))
        return !fs::is_regular_file(catalog_stage_file(catalog_tile_stage_folder(o, tile),
                                                       catalog_dtm_stage_key(terrain, o), kStageDtm),
                                    ec);
    if (o.products != "terrain" || !o.terrain_cache || o.rebuild_terrain_cache || o.grid_metrics || o.trees ||
        o.input_heights_above_ground || !o.more_chms.empty() || !o.more_dtms.empty() ||
        !o.more_normalizations.empty() || catalog_run_chains_terrain(o) || catalog_tile_touches_plots(run, tile))
        return true;
    std::uint64_t stamp = 0;
    if (!output_stamp(catalog_normalized_output_path(o, run.inputs[tile]), stamp))
        return true;
    TerrainCacheEntry entry;
    bool terrain_hit = false;
    bool product_hit = false;
    std::string error;
    try {
        if (!read_terrain_cache(terrain_cache_path(run.cache_dir, run.inputs[tile]), terrain,
                                product_key_with_output(catalog_product_signature(terrain, o), stamp), entry,
                                terrain_hit, product_hit, error) ||
            !product_hit)
            return true;
    } catch (const std::exception&) {
        return true;
    }
    return o.chm && (!fs::is_regular_file(catalog_stage_file(catalog_tile_stage_folder(o, tile),
                                                             catalog_chm_stage_key(terrain, o), kStageChm),
                                          ec) ||
                     (catalog_chm_follows_outline(o) &&
                      !fs::is_regular_file(catalog_stage_file(catalog_tile_stage_folder(o, tile),
                                                              catalog_chm_stage_key(terrain, o), kStageChmEdge),
                                           ec)));
}

// A fresh shared-read table for the tiles about to be read (none when the
// run does not share reads).
void end_shared_reads(CatalogPipelineRun& run)
{
    if (run.shared_reads) {
        run.shared_read_passes += run.shared_reads->passes();
        run.shared_reads_served += run.shared_reads->served();
    }
    run.shared_reads.reset();
}

void start_shared_reads(CatalogPipelineRun& run)
{
    end_shared_reads(run);
    if (!run.share_source_reads || run.readers.size() < 2 || !run.gate)
        return;
    const std::uint64_t largest =
        run.estimates.empty() ? 0 : *std::max_element(run.estimates.begin(), run.estimates.end());
    const CatalogPipelineRun* owner = &run;
    run.shared_reads = std::make_shared<CatalogSharedReads>(
        run.readers.size(), run.gate.get(), largest,
        [owner](std::uint64_t source) { return source_requests(*owner, source); });
}

// Starts the read-ahead over the tiles that need their points, in claim
// order, when the run asks for it (it does with two or more tiles at a time)
// and at least one tile needs its points. A worker that finds no tile left
// ends at once; a tile whose worker asks before the read-ahead has started
// on it is read by that worker.
std::unique_ptr<CatalogPipelineReadAhead> start_read_ahead(CatalogPipelineRun& run)
{
    if (run.read_ahead_workers <= 0)
        return nullptr;
    auto ahead = std::make_unique<CatalogPipelineReadAhead>();
    for (const std::uint64_t tile : run.order)
        if (tile_needs_points(run, tile))
            ahead->tiles.push_back(tile);
    if (ahead->tiles.empty())
        return nullptr;
    CatalogPipelineReadAhead* raw = ahead.get();
    // A tile read ahead counts against the memory budget like a tile at work,
    // and only while room for the largest tile is left: a worker waiting for
    // memory can then always start once the tiles at work are done, even
    // while read-ahead tiles wait to be taken. A tile that does not fit is
    // left to its worker.
    const std::uint64_t largest =
        run.estimates.empty() ? 0 : *std::max_element(run.estimates.begin(), run.estimates.end());
    ahead->queue = std::make_unique<CatalogReadAhead<CatalogPrefetchedTile>>(
        ahead->tiles, run.read_ahead_workers,
        [&run, raw, largest](std::uint64_t position, CatalogPrefetchedTile& out) {
            const std::uint64_t tile = raw->tiles[position];
            const std::uint64_t estimate = tile < run.estimates.size() ? run.estimates[tile] : 0;
            if (!run.gate || !run.gate->try_acquire(estimate, largest))
                return false;
            out.memory = CatalogGateHold(*run.gate, estimate);
            TileWork work;
            work.window = buffered_window(run.extents[tile], run.options.buffer);
            work.neighbors = tile_neighbors(run, work.window);
            if (!read_buffered_tile(run, tile, work.neighbors, work.window, work, out.read))
                return false;
            out.records = std::move(work.records);
            out.mask = std::move(work.mask);
            out.returns = std::move(work.returns);
            out.classes = std::move(work.classes);
            return true;
        });
    run.report(catalog_read_ahead_line(ahead->queue->workers(), run.plan.active_workers) + "\n");
    return ahead;
}

// The rest of a tile whose ground the parallel step has: the tile loop's
// own DTM, heights, Grid Metrics, trees, CHM, tile products and terrain
// cache, reading the stage files an earlier run left as the loop would. The
// stages are told to the hooks as they are counted in the tile's result; the
// result goes to the hooks' `completed` without its grids, which stay in the
// stage files (the DTM and CHM ones are written whenever computed).
CatalogTileStagesOutcome complete_tile_in_step(CatalogPipelineRun& run, std::uint64_t tile, TileWork& work,
                                               CatalogPipelineTileResult& result, const CatalogTileStageHooks& hooks,
                                               std::string& error)
{
    const CatalogTerrainPipelineOptions& o = run.options;
    std::error_code ec;
    // A stage counts as cached when its file was there to be read back.
    const bool dtm_cached = work.stages.reuse && fs::is_regular_file(work.stages.dtm(), ec);
    const bool chm_cached = work.stages.reuse && o.chm && fs::is_regular_file(work.stages.chm(), ec);
    const bool heights_cached =
        work.stages.reuse && o.products == "terrain" &&
        catalog_product_is_current(
            catalog_product_record(work.stages.folder, work.stages.heights_key, kProductNormalizedCloud),
            catalog_normalized_output_path(o, run.inputs[tile]));
    if (o.chm && !chm_cached && injected_chm_failure(run.options, tile)) {
        error = "injected CHM failure";
        return CatalogTileStagesOutcome::ChmFailed;
    }
    result.product_signature = catalog_product_signature(result.terrain_signature, o);
    struct Completing {
        Completing() { completing_in_step = true; }
        ~Completing() { completing_in_step = false; }
    } completing;
    // The step's stop reaches inside the tile's DTM, normalisation and CHM.
    work.stop = hooks.stop_requested;
    terrain_and_outputs(run, tile, work, result);
    if (!result.ok) {
        error = result.error;
        // A step the run's stop ended ends the tile as the stop check ends it.
        if (error == kTileStopped && hooks.stop_check)
            hooks.stop_check();
        // A cancelled step job fails the tile as in the tile loop: the loop
        // takes the failure (when it is kept) and does not start the job again.
        if (error.rfind(kStepJobCancelled, 0) == 0 && hooks.completed) {
            CatalogPipelineTileResult failed;
            failed.terrain_signature = result.terrain_signature;
            failed.product_signature = result.product_signature;
            failed.core_points = result.core_points;
            failed.buffer_points = result.buffer_points;
            failed.error = result.error;
            hooks.completed(failed);
            return CatalogTileStagesOutcome::StepCancelled;
        }
        return result.dtm_tile.values.empty() ? CatalogTileStagesOutcome::DtmFailed
                                              : CatalogTileStagesOutcome::ProductsFailed;
    }
    const auto told = [&hooks](CatalogPipelineStage stage, double ms, bool cached) {
        if (hooks.stage_done)
            hooks.stage_done(stage, ms / 1000.0, cached);
    };
    told(CatalogPipelineStage::Dtm, result.terrain_build_ms + result.dtm_ms, dtm_cached);
    told(CatalogPipelineStage::Normalize, result.normalize_write_ms, heights_cached);
    if (o.grid_metrics)
        told(CatalogPipelineStage::GridMetrics, result.grid_ms, false);
    if (o.trees)
        told(CatalogPipelineStage::Trees, result.trees_ms, false);
    if (o.chm)
        told(CatalogPipelineStage::Chm, result.chm_ms, chm_cached);
    // The grids are read back by the tile loop; the step's seconds are the
    // step's, not the loop's.
    result.dtm_tile = MosaicGrid{};
    result.chm_tile = MosaicGrid{};
    result.dtm_buffered = MosaicGrid{};
    result.chm_buffered = MosaicGrid{};
    result.core_read_ms = result.neighbor_read_ms = result.ground_ms = result.terrain_build_ms = 0.0;
    result.dtm_ms = result.normalize_write_ms = result.cache_ms = result.chm_ms = result.grid_ms = 0.0;
    result.trees_ms = result.steps.ms = result.noise_ms = result.homogenize_ms = 0.0;
    result.steps.node_seconds.clear();
    // Stages read back from an earlier run's stage files stay reused ones.
    // The classification and voxel steps the step ran keep stages of their
    // own, which the tile loop takes as it takes the terrain stages.
    const auto stages = static_cast<std::uint32_t>(catalog_pipeline_tile_stage_count(o)) +
                        static_cast<std::uint32_t>(o.steps.classifications.size() + o.steps.voxels.size());
    result.stages_from_parallel_step = stages - std::min(stages, result.stages_reused);
    if (hooks.completed)
        hooks.completed(result);
    return CatalogTileStagesOutcome::Done;
}

} // namespace

std::string catalog_repeated_points_line(std::uint64_t tile_id, std::uint64_t repeated)
{
    return "Tile " + std::to_string(tile_id) + ": " + std::to_string(repeated) +
           " point(s) repeated in the buffers of overlapping source tiles were kept once.";
}

std::string catalog_read_ahead_line(std::int32_t workers, std::int32_t tiles_at_once)
{
    const std::string head = "Catalog read-ahead: " + std::to_string(workers) + " worker(s) reading tiles ahead; ";
    const std::string tail = " Each worker holds one buffered tile of points.";
    if (tiles_at_once <= 1)
        return head + "the scientific stages still run one tile at a time, so products are unchanged." + tail;
    return head + "the tiles still compute " + std::to_string(tiles_at_once) +
           " at a time as they would without it, so products are unchanged." + tail;
}

fs::path catalog_tile_stage_folder(const CatalogTerrainPipelineOptions& options, std::uint64_t tile)
{
    const fs::path root = options.stage_dir.empty() ? options.cache_dir / "stages" : options.stage_dir;
    return root / ("tile_" + std::to_string(catalog_tile_id(options, tile)));
}

std::string catalog_ground_stage_key(std::uint64_t terrain_signature)
{
    return signature_hash_hex("ground|" + std::to_string(terrain_signature));
}

std::string catalog_chm_stage_key(std::uint64_t terrain_signature, const CatalogTerrainPipelineOptions& options)
{
    // The heights the CHM is made of follow the terrain the DTM settings
    // shape (the surface's edge limit and interpolation), so the key builds
    // on the heights' key. "stored": the heights are those the normalised
    // output stores; "spans": the tile keeps the cells its surface holds
    // (the subcircle on the sources' steps, one triangulation per layer, the
    // outer ring at the collection's edge); "grounded": the points below
    // the terrain count as standing on it; "ties": co-circular samples take
    // the diagonal their own positions give.
    return signature_hash_hex(catalog_heights_stage_key(catalog_dtm_stage_key(terrain_signature, options), options) +
                              "|chm|stored|spans|grounded|ties|" + catalog_chm_params_text(options.chm_params));
}

std::string catalog_dtm_stage_key(std::uint64_t terrain_signature, const CatalogTerrainPipelineOptions& options)
{
    DTMParams dtm = options.dtm;
    dtm.threads = 0;
    const bool outline = options.products == "terrain";
    // "sealed": holes that reach the window only inside the collection are
    // covered (DTMs of earlier runs left them empty); "notches": the tile
    // also rasterises the cells beyond every core it owns.
    return signature_hash_hex(catalog_ground_stage_key(terrain_signature) + "|dtm|" + (outline ? "1|" : "0|") +
                              "sealed|notches|" + dtm_params_to_text(dtm));
}

std::string catalog_heights_stage_key(const std::string& dtm_key, const CatalogTerrainPipelineOptions& options)
{
    HeightNormalizationParams normalization = options.normalization;
    normalization.threads = 0;
    // Heights on the listed classes stand on the classes the records store
    // (before, on the ground alone); only such a run names it, so the keys of
    // every other run stay as they were.
    const char* support = catalog_normalization_on_classes(normalization) ? "|on=stored-classes" : "";
    return signature_hash_hex(dtm_key + "|heights|" + normalization_params_to_text(normalization) + support);
}

bool catalog_run_chains_terrain(const CatalogTerrainPipelineOptions& o)
{
    if (!o.more_grounds.empty() || o.dtm_ground >= 0 || o.normalization_dtm >= 0)
        return true;
    for (const CatalogTerrainPipelineOptions::DtmStep& step : o.more_dtms)
        if (step.ground >= 0)
            return true;
    for (const CatalogTerrainPipelineOptions::NormalizationStep& step : o.more_normalizations)
        if (step.dtm >= 0)
            return true;
    return false;
}

CatalogTileStageKeys catalog_tile_stage_keys(const CatalogPipelineRun& run, std::uint64_t tile,
                                             std::uint64_t terrain_signature)
{
    const CatalogTerrainPipelineOptions& o = run.options;
    CatalogTileStageKeys keys;
    keys.ground = catalog_ground_stage_key(terrain_signature);
    keys.dtm = catalog_dtm_stage_key(terrain_signature, o);
    if (!catalog_run_chains_terrain(o)) {
        keys.heights = catalog_heights_stage_key(keys.dtm, o);
        keys.chm = catalog_chm_stage_key(terrain_signature, o);
        return keys;
    }
    // Each further ground is keyed as a run of that ground alone keys its
    // ground: a change of a later ground node leaves it as it is.
    const CatalogRect window = buffered_window(run.extents[tile], o.buffer);
    const std::vector<std::uint64_t> neighbors = tile_neighbors(run, window);
    std::vector<std::uint64_t> signatures;
    for (const CatalogTerrainPipelineOptions::GroundStep& step : o.more_grounds) {
        CatalogTerrainPipelineOptions alone = o;
        alone.ground = step.params;
        signatures.push_back(catalog_terrain_signature(tile, neighbors, run.stamps, alone, run.transform));
        keys.more_grounds.push_back(catalog_ground_stage_key(signatures.back()));
    }
    const auto signature_of = [&](std::int32_t ground) {
        return ground >= 0 && static_cast<std::size_t>(ground) < signatures.size()
                   ? signatures[static_cast<std::size_t>(ground)]
                   : terrain_signature;
    };
    // The heights stand on the first DTM's settings over the tile's own
    // ground and on the raster of the DTM the normalisation names.
    const std::string session = keys.dtm;
    keys.dtm = catalog_dtm_stage_key(signature_of(o.dtm_ground), o);
    std::string raster = keys.dtm;
    if (o.normalization_dtm >= 0 && static_cast<std::size_t>(o.normalization_dtm) < o.more_dtms.size()) {
        const CatalogTerrainPipelineOptions::DtmStep& step = o.more_dtms[static_cast<std::size_t>(o.normalization_dtm)];
        CatalogTerrainPipelineOptions further = o;
        further.dtm = step.params;
        raster = "dtm+|" + catalog_dtm_stage_key(signature_of(step.ground), further);
    }
    keys.heights = catalog_heights_stage_key(session + "|raster|" + raster, o);
    keys.chm = signature_hash_hex(keys.heights + "|chm|stored|spans|" + catalog_chm_params_text(o.chm_params));
    return keys;
}

std::uint64_t catalog_tile_terrain_signature(const CatalogPipelineRun& run, std::uint64_t tile)
{
    const CatalogRect window = buffered_window(run.extents[tile], run.options.buffer);
    return catalog_terrain_signature(tile, tile_neighbors(run, window), run.stamps, run.options, run.transform);
}

CatalogPipelineRun::CatalogPipelineRun() = default;
CatalogPipelineRun::~CatalogPipelineRun() = default;

void CatalogPipelineRun::report(const std::string& line)
{
    std::lock_guard<std::mutex> guard(log_lock);
    if (message)
        message(line);
}

fs::path catalog_normalized_output_path(const CatalogTerrainPipelineOptions& options, const fs::path& source)
{
    return options.output_dir / options.normalized_folder / (source.stem().string() + "_normalized.laz");
}

fs::path catalog_more_normalized_output_path(const CatalogTerrainPipelineOptions& options,
                                            const CatalogTerrainPipelineOptions::NormalizationStep& step,
                                            const fs::path& source)
{
    return options.output_dir / step.folder / (source.stem().string() + "_normalized.laz");
}

fs::path catalog_classified_output_path(const CatalogTerrainPipelineOptions& options, const fs::path& source)
{
    return options.output_dir / options.classified_folder / (source.stem().string() + "_classified.laz");
}

fs::path catalog_dtm_tile_path(const CatalogTerrainPipelineOptions& options, const fs::path& source)
{
    return options.output_dir / options.dtm_tiles_folder / (source.stem().string() + "_DTM.tif");
}

fs::path catalog_more_dtm_tile_path(const CatalogTerrainPipelineOptions& options,
                                    const CatalogTerrainPipelineOptions::DtmStep& step, const fs::path& source)
{
    return catalog_more_dtm_tile_path_of(options, step, source);
}

fs::path catalog_more_chm_tile_path(const CatalogTerrainPipelineOptions& options,
                                    const CatalogTerrainPipelineOptions::ChmStep& step, const fs::path& source)
{
    return options.output_dir / step.tiles_folder / (source.stem().string() + "_CHM.tif");
}

fs::path catalog_chm_tile_path(const CatalogTerrainPipelineOptions& options, const fs::path& source)
{
    return options.output_dir / options.chm_tiles_folder / (source.stem().string() + "_CHM.tif");
}

fs::path catalog_merged_dtm_path(const CatalogTerrainPipelineOptions& options)
{
    return options.output_dir / "Tarvik_FINAL_MERGED_DTM.tif";
}

std::vector<fs::path> catalog_tile_outputs(const CatalogTerrainPipelineOptions& o, const fs::path& source,
                                           std::uint64_t tile)
{
    std::vector<fs::path> outputs;
    if (o.products == "ground")
        outputs.push_back(catalog_classified_output_path(o, source));
    // Sources of heights above ground are not normalised again: no copy.
    if ((o.products == "normalize" || o.products == "terrain") && !o.input_heights_above_ground)
        outputs.push_back(catalog_normalized_output_path(o, source));
    if (o.products == "terrain" && !o.input_heights_above_ground)
        for (const CatalogTerrainPipelineOptions::NormalizationStep& step : o.more_normalizations)
            outputs.push_back(catalog_more_normalized_output_path(o, step, source));
    if (o.keep_dtm_tiles && o.products != "ground")
        outputs.push_back(catalog_dtm_tile_path(o, source));
    if (o.products != "ground")
        for (const CatalogTerrainPipelineOptions::DtmStep& step : o.more_dtms)
            outputs.push_back(catalog_more_dtm_tile_path(o, step, source));
    if (o.chm) {
        outputs.push_back(catalog_chm_tile_path(o, source));
        for (const CatalogTerrainPipelineOptions::ChmStep& step : o.more_chms)
            outputs.push_back(catalog_more_chm_tile_path(o, step, source));
    }
    if (o.grid_metrics) {
        outputs.push_back(catalog_grid_metrics_tile_path(o, source));
        for (const CatalogTerrainPipelineOptions::GridStep& step : o.more_grids)
            outputs.push_back(catalog_more_grid_tile_path(o, step, source));
    }
    if (o.trees)
        outputs.push_back(catalog_tree_table_tile_path(o, source));
    if (o.trees && o.tree_metrics)
        outputs.push_back(catalog_tree_metrics_tile_path(o, source));
    append_catalog_tile_step_outputs(o, source, tile, outputs);
    return outputs;
}

fs::path catalog_tree_table_tile_path(const CatalogTerrainPipelineOptions& options, const fs::path& source)
{
    return options.output_dir / options.trees_folder / (source.stem().string() + "_trees.csv");
}

fs::path catalog_tree_metrics_tile_path(const CatalogTerrainPipelineOptions& options, const fs::path& source)
{
    return options.output_dir / options.tree_metrics_folder / (source.stem().string() + "_tree_metrics.csv");
}

std::vector<TarvikTreeAttribute> merge_catalog_pipeline_trees(const CatalogPipelineRun& run)
{
    std::vector<std::vector<TarvikTreeAttribute>> tiles;
    for (const CatalogPipelineTileResult& r : run.results)
        if (r.ok)
            tiles.push_back(r.trees);
    return register_tile_trees(tiles);
}

fs::path catalog_more_grid_tile_path(const CatalogTerrainPipelineOptions& options,
                                     const CatalogTerrainPipelineOptions::GridStep& step, const fs::path& source)
{
    return options.output_dir / step.tiles_folder / (source.stem().string() + "_grid_metrics.csv");
}

fs::path catalog_grid_metrics_tile_path(const CatalogTerrainPipelineOptions& options, const fs::path& source)
{
    return options.output_dir / options.grid_tiles_folder / (source.stem().string() + "_grid_metrics.csv");
}

CatalogPipelineTileResult process_catalog_pipeline_tile(CatalogPipelineRun& run, std::uint64_t tile)
{
    CatalogPipelineTileResult result;
    const CatalogTerrainPipelineOptions& o = run.options;
    const fs::path& source = run.inputs[tile];
    const CatalogRect window = buffered_window(run.extents[tile], o.buffer);
    const std::vector<std::uint64_t> neighbors = tile_neighbors(run, window);
    result.terrain_signature = catalog_terrain_signature(tile, neighbors, run.stamps, o, run.transform);
    result.product_signature = catalog_product_signature(result.terrain_signature, o);
    // A tile that is not read lets go of what the run kept for it.
    const auto not_read = [&run, tile] {
        if (run.shared_reads)
            run.shared_reads->forget(tile);
    };
    if (collect_from_step(run, tile, result)) {
        not_read();
        return result;
    }
    if (!sampling(run, tile) && serve_from_cache(run, tile, result)) {
        not_read();
        return result;
    }
    // A miss may have left parts of a cached result behind; keep only the signatures.
    CatalogPipelineTileResult fresh;
    fresh.terrain_signature = std::move(result.terrain_signature);
    fresh.product_signature = std::move(result.product_signature);
    result = std::move(fresh);

    const std::uint64_t estimate = tile < run.estimates.size() ? run.estimates[tile] : 0;
    CatalogMemoryReservation reservation(*run.gate, estimate);
    struct InFlight {
        CatalogPipelineRun& run;
        explicit InFlight(CatalogPipelineRun& r) : run(r)
        {
            const std::int32_t now = ++run.tiles_in_flight;
            std::int32_t peak = run.peak_tiles_in_flight.load();
            while (now > peak && !run.peak_tiles_in_flight.compare_exchange_weak(peak, now)) {
            }
            const std::uint64_t bytes = run.gate->reserved();
            std::uint64_t peak_bytes = run.peak_reserved.load();
            while (bytes > peak_bytes && !run.peak_reserved.compare_exchange_weak(peak_bytes, bytes)) {
            }
        }
        ~InFlight() { --run.tiles_in_flight; }
    } in_flight(run);

    if (o.products == "normalize") {
        result.core_points = run.catalog.sources[tile].header.point_count;
        const DtmReferenceGrid reference(run.reference_dtm);
        const Clock::time_point start = Clock::now();
        std::string error;
        const bool ok = stream_rewrite_normalized_raster(source, catalog_normalized_output_path(o, source),
                                                         run.transform, reference, error);
        result.normalize_write_ms = ms_since(start);
        result.ok = ok;
        if (!ok)
            result.error = error;
        return result;
    }

    TileWork work;
    // The classification the sources carry is read, not computed: nothing to keep.
    work.stages.keep = o.terrain_cache && !o.use_existing_ground;
    // Stages this run's parallel step computed are read back in any case.
    work.stages.reuse = work.stages.keep && (!o.rebuild_terrain_cache || staged_by_this_run(run, tile));
    work.stages.folder = catalog_tile_stage_folder(o, tile);
    {
        CatalogTileStageKeys keys = catalog_tile_stage_keys(run, tile, result.terrain_signature);
        work.stages.ground_key = std::move(keys.ground);
        work.stages.dtm_key = std::move(keys.dtm);
        work.stages.heights_key = std::move(keys.heights);
        work.stages.chm_key = std::move(keys.chm);
        work.stages.more_ground_keys = std::move(keys.more_grounds);
    }
    work.neighbors = neighbors;
    work.window = window;
    work.stop = run_stop_query(run);

    // A DTM run whose DTM stage is on disk needs no point of the tile, unless
    // further DTM nodes make theirs of its ground.
    if (o.products == "dtm" && work.stages.reuse && o.more_dtms.empty() && !catalog_run_chains_terrain(o) &&
        !sampling(run, tile)) {
        DTMGrid grid;
        DTMGrid buffered;
        if (read_stage_grid(work.stages.dtm(), grid) && grid.usable() &&
            (!o.keep_buffered_grids || (read_stage_grid(work.stages.dtm_buffered(), buffered) && buffered.usable()))) {
            std::vector<std::uint8_t> mask;
            const bool ground = read_stage_bytes(work.stages.ground(), mask, 0);
            if (ground)
                tell_reused(run, tile, CatalogPipelineStage::Ground, "Reused cached ground classification");
            enter_stage(run, tile, CatalogPipelineStage::Dtm);
            tell_reused(run, tile, CatalogPipelineStage::Dtm, "Reused cached DTM");
            result.stages_reused = 1;
            result.core_points = run.catalog.sources[tile].header.point_count;
            if (ground) {
                ++result.stages_reused;
                result.ground_points = core_ground_points(mask, result.core_points);
            }
            if (o.keep_dtm_tiles && !write_dtm_tile(run, tile, grid, result))
                return result;
            result.dtm_tile = mosaic_grid_from_dtm(grid);
            if (o.keep_buffered_grids)
                result.dtm_buffered = dtm_for_blend(run, tile, std::move(buffered), grid);
            result.ok = true;
            return result;
        }
    }

    if (!take_read_ahead(run, tile, work, result) && !read_buffered_tile(run, tile, neighbors, window, work, result))
        return result;
    if (run.tile_read && !work.records.empty())
        run.tile_read(tile, work.records.size());
    if (too_few_core_points(run, tile, result))
        return result;
    // A stop that came while the tile was read ends it before its first step.
    if (work.stop && work.stop()) {
        result.error = kTileStopped;
        result.stopped_before_steps = true;
        return result;
    }
    // Heights above ground have no ground to filter: the tile goes on from
    // its points as read.
    if (o.input_heights_above_ground) {
        release(work.records);
        release(work.mask);
        if (injected_tile_failure(run, tile))
            throw std::bad_alloc();
        terrain_and_outputs(run, tile, work, result);
        return result;
    }
    flag_noise(run, tile, work, result);
    enter_stage(run, tile, CatalogPipelineStage::Ground);
    if (reuse_ground(run, tile, work, result)) {
        tell_reused(run, tile, CatalogPipelineStage::Ground, "Reused cached ground classification");
    } else {
        const GroundStopQuery& stop = work.stop;
        GroundProgressCallback report;
        if (run.stage_progress)
            report = [&run, tile](int percent, const std::string& message) {
                run.stage_progress(tile, CatalogPipelineStage::Ground, percent, message);
            };
        if (!filter_ground(run, work, result, stop, report))
            return result;
        if (!o.use_existing_ground)
            keep_ground(run, tile, work);
        hold_ground_for_outline(run, work, result);
    }
    // The grounds the DTMs of earlier Ground filtering nodes are made of.
    if (!o.more_grounds.empty()) {
        GroundProgressCallback report;
        if (run.stage_progress)
            report = [&run, tile](int percent, const std::string& message) {
                run.stage_progress(tile, CatalogPipelineStage::Ground, percent, message);
            };
        if (!classify_more_grounds(run, tile, work, result, work.stop, report))
            return result;
    }
    if (sampling(run, tile)) {
        // The buffered tile as the ground stage leaves it: ground, other and noise.
        std::vector<Point> classed(work.records.size());
        const std::uint8_t noise_class = noise_class_of(o);
        for (std::size_t i = 0; i < classed.size(); ++i) {
            classed[i].x = work.records[i].x;
            classed[i].y = work.records[i].y;
            classed[i].z = work.records[i].z;
            const bool noise = i < work.noise.size() && work.noise[i] != 0;
            classed[i].classification = noise ? noise_class : i < work.mask.size() && work.mask[i] == 1 ? 2 : 1;
        }
        hand_sample(run, tile, CatalogSampleStage::Ground, &classed, nullptr, nullptr, nullptr);
    }
    if (injected_tile_failure(run, tile))
        throw std::bad_alloc();

    if (o.products == "ground") {
        std::string error;
        if (!take_core_mask(work, result, error)) {
            result.error = error;
            return result;
        }
        release(work.records);
        release(work.mask);
        release(work.support);
        const Clock::time_point start = Clock::now();
        const bool ok =
            stream_rewrite_classification(source, catalog_classified_output_path(o, source), work.core_mask, error,
                                          noise_class_of(o));
        result.normalize_write_ms = ms_since(start);
        result.ok = ok;
        if (!ok)
            result.error = error;
        return result;
    }

    terrain_and_outputs(run, tile, work, result);
    // Only a tile along the outline (one that hands edge samples on) is
    // likely to be made again: the others let their ground go.
    if (!result.ok || result.chm_edge.empty()) {
        release(result.outline_ground);
        release(result.outline_ground_mesh);
    }
    return result;
}

bool catalog_pipeline_keeps_stages(const CatalogTerrainPipelineOptions& o)
{
    return o.products != "normalize" && o.terrain_cache && !o.use_existing_ground;
}

CatalogTileStagesOutcome compute_catalog_pipeline_tile_stages(CatalogPipelineRun& run, std::uint64_t tile,
                                                              const CatalogTileStageHooks& hooks, std::string& error)
{
    const CatalogTerrainPipelineOptions& o = run.options;
    const auto stop_check = [&hooks] {
        if (hooks.stop_check)
            hooks.stop_check();
    };
    const auto done = [&hooks](CatalogPipelineStage stage, Clock::time_point since, bool cached) {
        if (hooks.stage_done)
            hooks.stage_done(stage, ms_since(since) / 1000.0, cached);
    };
    // Sources of heights above ground have no ground or DTM stage: their
    // tiles are the tile loop's. So are those whose terrain stands on more
    // than one ground or DTM: the step's stages are of one of each.
    if (!catalog_pipeline_keeps_stages(o) || o.input_heights_above_ground || catalog_run_chains_terrain(o))
        return CatalogTileStagesOutcome::TooFewPoints;
    CatalogPipelineTileResult result;
    const CatalogRect window = buffered_window(run.extents[tile], o.buffer);
    const std::vector<std::uint64_t> neighbors = tile_neighbors(run, window);
    result.terrain_signature = catalog_terrain_signature(tile, neighbors, run.stamps, o, run.transform);
    TileWork work;
    work.stages.keep = true;
    work.stages.reuse = !o.rebuild_terrain_cache;
    work.stages.folder = catalog_tile_stage_folder(o, tile);
    work.stages.ground_key = catalog_ground_stage_key(result.terrain_signature);
    work.stages.dtm_key = catalog_dtm_stage_key(result.terrain_signature, o);
    work.stages.heights_key = catalog_heights_stage_key(work.stages.dtm_key, o);
    work.stages.chm_key = catalog_chm_stage_key(result.terrain_signature, o);
    work.neighbors = neighbors;
    work.window = window;
    const bool with_chm = o.products == "terrain" && o.chm;
    // The report's sample tile is read by the tile loop, which pictures its stages.
    bool completing = hooks.completed && catalog_pipeline_step_completes_tiles(o) && !sampling(run, tile);
    // The class records of a tile completed whole wait in memory with it:
    // room for them is asked first.
    if (completing && hooks.reserve_ahead) {
        const std::uint64_t points = tile < run.catalog.sources.size() ? run.catalog.sources[tile].header.point_count : 0;
        const std::uint64_t bound = catalog_tile_class_record_bound(o.steps, points);
        if (bound > 0 && !hooks.reserve_ahead(bound))
            completing = false;
    }

    // Stages an earlier run left are the tile loop's to read back: the tile
    // is not read here, unless it is to be completed and the terrain cache
    // does not hold its products whole.
    if (work.stages.reuse && (!completing || !tile_needs_points(run, tile))) {
        std::error_code ec;
        const auto on_disk = [&ec](const fs::path& p) { return fs::is_regular_file(p, ec); };
        const bool ground = on_disk(work.stages.ground()) && on_disk(work.stages.mesh());
        const bool dtm = o.products == "ground" || (on_disk(work.stages.dtm()) &&
                                                     (!o.keep_buffered_grids || on_disk(work.stages.dtm_buffered())));
        const bool chm = !with_chm || (on_disk(work.stages.chm()) &&
                                       (!o.keep_buffered_grids || on_disk(work.stages.chm_buffered())) &&
                                       (!catalog_chm_follows_outline(o) || on_disk(work.stages.chm_edge())));
        if (ground && dtm && chm) {
            const Clock::time_point now = Clock::now();
            done(CatalogPipelineStage::Ground, now, true);
            if (o.products != "ground")
                done(CatalogPipelineStage::Dtm, now, true);
            if (with_chm)
                done(CatalogPipelineStage::Chm, now, true);
            return CatalogTileStagesOutcome::Done;
        }
    }

    const std::uint64_t estimate = tile < run.estimates.size() ? run.estimates[tile] : 0;
    CatalogMemoryReservation reservation(*run.gate, estimate);
    stop_check();
    if (!read_buffered_tile(run, tile, neighbors, window, work, result)) {
        error = result.error;
        return result.empty_footprint ? CatalogTileStagesOutcome::TooFewPoints : CatalogTileStagesOutcome::ReadFailed;
    }
    if (result.core_points < kCatalogMinimumCorePoints)
        return CatalogTileStagesOutcome::TooFewPoints;
    stop_check();
    const Clock::time_point ground_start = Clock::now();
    flag_noise(run, tile, work, result);
    const bool ground_cached = reuse_ground(run, tile, work, result);
    if (!ground_cached) {
        GroundProgressCallback report;
        if (hooks.stage_progress)
            report = [&hooks](int percent, const std::string&) {
                hooks.stage_progress(CatalogPipelineStage::Ground, percent);
            };
        if (!filter_ground(run, work, result, hooks.stop_requested, report)) {
            error = result.error;
            // A stopped filter ends the tile as the stop check ends it.
            if (error == "Stopped")
                stop_check();
            return CatalogTileStagesOutcome::GroundFailed;
        }
        keep_ground(run, tile, work);
    }
    done(CatalogPipelineStage::Ground, ground_start, ground_cached);
    if (injected_tile_failure(run, tile))
        throw std::bad_alloc();
    // Products "ground" make no DTM.
    if (o.products == "ground")
        return CatalogTileStagesOutcome::Done;
    stop_check();
    if (completing)
        return complete_tile_in_step(run, tile, work, result, hooks, error);
    const Clock::time_point dtm_start = Clock::now();
    const std::uint32_t reused_before = result.stages_reused;
    TerrainSession session;
    session.metre = run.options.dtm.horizontal_unit_m > 0.0 ? 1.0 / run.options.dtm.horizontal_unit_m : 1.0;
    DTMGrid grid;
    DTMGrid buffered_grid;
    bool have_core_mask = false;
    std::function<void(int)> dtm_progress;
    if (hooks.stage_progress)
        dtm_progress = [&hooks](int percent) { hooks.stage_progress(CatalogPipelineStage::Dtm, percent); };
    if (!tile_terrain_and_dtm(run, tile, work, result, session, grid, buffered_grid, nullptr, have_core_mask,
                              dtm_progress, hooks.stop_requested)) {
        error = result.error;
        // A stopped stage ends the tile as the stop check ends it.
        if (error == kTileStopped)
            stop_check();
        return CatalogTileStagesOutcome::DtmFailed;
    }
    done(CatalogPipelineStage::Dtm, dtm_start, result.stages_reused > reused_before);
    if (!with_chm)
        return CatalogTileStagesOutcome::Done;
    // The CHM over the heights the tile loop gives the points: over the
    // terrain the DTM stage left, with the same core mask and settings.
    stop_check();
    const Clock::time_point chm_start = Clock::now();
    HeightGrid chm;
    HeightGrid buffered_chm;
    const bool chm_cached = read_tile_chm_stage(run, work, chm, buffered_chm);
    if (!chm_cached) {
        if (injected_chm_failure(run.options, tile)) {
            error = "injected CHM failure";
            return CatalogTileStagesOutcome::ChmFailed;
        }
        if (!have_core_mask && !take_core_mask(work, result, error))
            return CatalogTileStagesOutcome::ChmFailed;
        if (!session.interpolator) {
            error = "The tile has no terrain to measure its heights on.";
            return CatalogTileStagesOutcome::ChmFailed;
        }
        HeightNormalizationParams normalization = o.normalization;
        normalization.threads = run.plan.threads_per_worker;
        std::shared_ptr<const DTMGrid> raster;
        if (normalization_reads_dtm(o))
            raster = std::make_shared<const DTMGrid>(buffered_grid.usable() ? buffered_grid : grid);
        std::shared_ptr<const TerrainInterpolator> interpolator(std::move(session.interpolator));
        const NormalizationTerrain normalized =
            normalization_terrain(normalization, normalization_support(work, 0, interpolator), raster);
        const StreamNormalizationSettings stream = normalized.settings;
        const std::shared_ptr<const TerrainHeightSource> terrain = normalized.heights;
        TileHeights heights;
        TileStepWatch watch;
        watch.stop = hooks.stop_requested;
        if (hooks.stage_progress)
            watch.progress = [&hooks](int percent) { hooks.stage_progress(CatalogPipelineStage::Chm, percent); };
        if (!make_tile_chm_stage(run, tile, work, terrain.get(), stream, heights, nullptr, chm, buffered_chm, error,
                                 watch)) {
            // A stopped stage ends the tile as the stop check ends it.
            if (error == kTileStopped)
                stop_check();
            return CatalogTileStagesOutcome::ChmFailed;
        }
    }
    done(CatalogPipelineStage::Chm, chm_start, chm_cached);
    return CatalogTileStagesOutcome::Done;
}

std::int32_t catalog_pipeline_tile_stage_count(const CatalogTerrainPipelineOptions& o)
{
    if (o.products == "ground")
        return 1;
    // The noise flags are a stage of their own, kept and reused like the others.
    const std::int32_t noise = o.noise ? 1 : 0;
    if (catalog_pipeline_step_completes_tiles(o))
        return noise + 3 + (o.grid_metrics ? 1 : 0) + (o.trees ? 1 : 0) + (o.chm ? 1 : 0);
    return noise + (o.products == "terrain" && o.chm ? 3 : 2);
}

bool catalog_pipeline_step_completes_tiles(const CatalogTerrainPipelineOptions& o)
{
    // The point and terrain steps run in the tile's chain as in the loop; a
    // processing plug-in ends the step before it, so its tiles stay the loop's.
    // Further CHM nodes are made in the tile's chain, on its heights.
    return o.products == "terrain" && catalog_pipeline_keeps_stages(o) && o.steps.plugins.empty() &&
           o.more_chms.empty() && o.more_dtms.empty() && o.more_grids.empty() && o.more_normalizations.empty() &&
           !catalog_run_chains_terrain(o);
}

namespace {

// The products a run writes, relative to the output folder, the manifest
// included.
std::vector<fs::path> catalog_run_outputs(const CatalogPipelineRun& run)
{
    const CatalogTerrainPipelineOptions& o = run.options;
    std::vector<fs::path> outputs;
    for (std::size_t tile = 0; tile < run.inputs.size(); ++tile)
        for (fs::path& output : catalog_tile_outputs(o, run.inputs[tile], tile))
            outputs.push_back(std::move(output));
    if ((o.products == "dtm" || o.products == "terrain") && !o.input_heights_above_ground)
        outputs.push_back(catalog_merged_dtm_path(o));
    outputs.push_back(o.output_dir / kCatalogManifestName);
    for (fs::path& output : outputs)
        output = output.lexically_relative(o.output_dir);
    return outputs;
}

// A product named by the record: a plain path inside the output folder. The
// record is a file anyone could edit; it never leads a removal elsewhere.
bool inside_output_folder(const fs::path& relative)
{
    if (relative.empty() || relative.is_absolute() || relative.has_root_name())
        return false;
    for (const fs::path& part : relative)
        if (part == ".." || part == ".")
            return false;
    return true;
}

// Locks the output folder, and removes what a run with other parameters
// left there before this run writes anything; then records this run's
// parameter set and products.
bool claim_catalog_output_folder(CatalogPipelineRun& run, std::string& error)
{
    const CatalogTerrainPipelineOptions& o = run.options;
    fs::create_directories(o.output_dir);
    if (!run.output_lock.acquire(o.output_dir, kCatalogLockName, error))
        return false;
    const std::uint64_t signature = catalog_run_signature(o);
    const fs::path record_path = o.output_dir / kCatalogRunRecordName;
    std::error_code ec;
    if (fs::exists(record_path, ec)) {
        if (!check_regular_input(record_path, &error))
            return false;
        std::ifstream in(record_path, std::ios::binary);
        std::string line;
        std::uint64_t previous = 0;
        bool have_signature = false;
        std::vector<fs::path> previous_outputs;
        while (std::getline(in, line)) {
            if (line.rfind("signature=", 0) == 0) {
                const std::string value = line.substr(10);
                const auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), previous);
                have_signature = failure == std::errc() && end == value.data() + value.size();
            } else if (line.rfind("output=", 0) == 0) {
                previous_outputs.emplace_back(line.substr(7));
            }
        }
        if (!have_signature || previous != signature) {
            // A tile product this run writes from a stage it shares with the
            // earlier run (say, the normalised cloud when only the CHM
            // changed) stays: the run keeps it as it is.
            std::map<fs::path, std::uint64_t> tile_of;
            for (std::uint64_t tile = 0; tile < run.inputs.size(); ++tile)
                for (const fs::path& output : catalog_tile_outputs(o, run.inputs[tile], tile))
                    tile_of.emplace(output.lexically_relative(o.output_dir), tile);
            std::size_t removed = 0;
            for (const fs::path& relative : previous_outputs) {
                if (!inside_output_folder(relative))
                    continue;
                const fs::path product = o.output_dir / relative;
                const auto shared = tile_of.find(relative);
                if (shared != tile_of.end() && catalog_tile_product_current(run, shared->second, product))
                    continue;
                if (fs::symlink_status(product, ec).type() != fs::file_type::regular)
                    continue;
                if (!fs::remove(product, ec)) {
                    error = "Could not remove " + product.string() +
                            ", a product of an earlier run with other parameters: " + ec.message();
                    return false;
                }
                ++removed;
            }
            if (removed > 0)
                run.report("Removed " + std::to_string(removed) +
                           " products of an earlier run in this folder made with other parameters\n");
        }
    }
    std::string record = "signature=" + std::to_string(signature) + "\n";
    for (const fs::path& relative : catalog_run_outputs(run))
        record += "output=" + relative.generic_string() + "\n";
    // The same record of the same run is left as it is.
    if (fs::file_size(record_path, ec) == record.size() && !ec) {
        std::ifstream held_in(record_path, std::ios::binary);
        std::string held(record.size(), '\0');
        if (held_in.read(held.data(), static_cast<std::streamsize>(held.size())) && held == record)
            return true;
    }
    return write_file_atomically(record_path, record, &error);
}

} // namespace

std::uint64_t catalog_run_signature(const CatalogTerrainPipelineOptions& options)
{
    return catalog_product_signature(catalog_terrain_signature(0, {}, {}, options, PointCloudLoadTransform{}),
                                     options);
}

bool prepare_catalog_pipeline(CatalogPipelineRun& run, std::string& error)
{
    CatalogTerrainPipelineOptions& o = run.options;
    if (o.output_dir.empty())
        o.output_dir = o.input_dir / "TarvikCatalogPipeline";
    if (o.cache_dir.empty())
        o.cache_dir = o.output_dir / ".tarvik_terrain_cache";
    if (!std::isfinite(o.buffer) || o.buffer < 0.0 || !(o.dtm.resolution > 0.0f) ||
        !std::isfinite(o.dtm.resolution) || !(o.memory_budget_mb >= 0.0)) {
        error = "Buffer/resolution/memory budget are invalid.";
        return false;
    }
    if (o.products != "ground" && o.products != "dtm" && o.products != "normalize" && o.products != "terrain") {
        error = "--products must be ground, dtm, normalize, or terrain.";
        return false;
    }
    // Heights above ground are taken as they are: what needs elevations or
    // a terrain cannot be made of them.
    if (o.input_heights_above_ground) {
        if (o.products != "terrain") {
            error = "The sources hold heights above ground: products ground, dtm and normalize need elevations.";
            return false;
        }
        if (o.steps.needs_buffered_dtm() || !o.steps.plugins.empty()) {
            error = "The sources hold heights above ground: classification, DTM analysis, contours and plug-in "
                    "steps need a terrain the run does not make.";
            return false;
        }
        o.keep_dtm_tiles = false;
        o.use_existing_ground = false;
    }
    // The CHM and the Grid Metrics are made from the heights over the
    // terrain the clouds are normalised on.
    o.chm = o.chm && o.products == "terrain";
    o.grid_metrics = o.grid_metrics && o.products == "terrain";
    o.trees = o.trees && o.products == "terrain";
    // Noise removal without a criterion flags nothing.
    const NoiseFilterParams& noise = o.noise_params;
    o.noise = o.noise && o.products != "normalize" && (noise.use_spatial || noise.use_min_z || noise.use_max_z);
    if (o.grid_metrics && (!(o.grid_params.grid_size > 0.0f) || !std::isfinite(o.grid_params.grid_size))) {
        error = "Grid size must be greater than zero.";
        return false;
    }
    if (!o.grid_metrics)
        o.more_grids.clear();
    for (const CatalogTerrainPipelineOptions::GridStep& step : o.more_grids)
        if (!(step.params.grid_size > 0.0f) || !std::isfinite(step.params.grid_size)) {
            error = "Grid size must be greater than zero (Grid Metrics node " + std::to_string(step.node_id) + ").";
            return false;
        }
    try {
        // Sources handed over by the caller are taken as they are, in their
        // order (the tile order of the caller's plan); else the input
        // folder's files, sorted.
        run.unreadable.clear();
        if (run.inputs.empty()) {
            for (const fs::path& input : list_catalog_inputs(o)) {
                LasHeaderInfo header;
                std::string header_error;
                if (read_las_header_cached(input, header, header_error))
                    run.inputs.push_back(input);
                else
                    run.unreadable.emplace_back(input, header_error);
            }
        }
        if (run.inputs.empty()) {
            error = run.unreadable.empty() ? "No LAS/LAZ files in " + o.input_dir.string()
                                           : run.unreadable.front().first.filename().string() + ": " +
                                                 run.unreadable.front().second;
            return false;
        }
        // Outputs, DTM tiles and cache files are named by the source's stem;
        // two sources with one stem would overwrite each other's files.
        std::map<std::string, fs::path> stems;
        for (const fs::path& input : run.inputs) {
            const auto [it, fresh] = stems.emplace(input.stem().string(), input);
            if (!fresh) {
                error = "Sources " + it->second.filename().string() + " and " + input.filename().string() +
                        " share the file stem \"" + it->first +
                        "\"; their outputs and cache files would overwrite each other.";
                return false;
            }
        }
        if (!run.catalog.open(run.inputs, PointCloudLoadTransform{}, error))
            return false;
        // The plan, the tile grid and the rasters are laid over the headers'
        // boxes: a box far too large for its points is held against them
        // before anything is sized from it.
        for (const CatalogSource& s : run.catalog.sources) {
            const LasHeaderInfo& h = s.header;
            if (las_box_is_implausible(h.max_x - h.min_x, h.max_y - h.min_y, o.dtm.resolution, h.point_count) &&
                !check_las_header_box(s.path, o.dtm.resolution, error))
                return false;
        }
        const CatalogBounds& b = run.catalog.source_bounds;
        run.transform = PointCloudLoadTransform{};
        // The collection's centre. The ground filters' grids are anchored on
        // the world lattice below, so they line up in every tile whatever
        // the shift; the Grid Metrics of the tiles are compared with the
        // whole cloud's in this same frame.
        run.transform.shift_x = -(b.min_x + b.max_x) * 0.5;
        run.transform.shift_y = -(b.min_y + b.max_y) * 0.5;
        // Heights above ground carry no vertical shift.
        run.transform.shift_z = o.input_heights_above_ground ? 0.0 : -(b.min_z + b.max_z) * 0.5;
        run.transform.scale = 1.0;
        // The ground filters lay their grids on the world lattice, and the
        // cloth of every tile falls from the collection's lowest point.
        // Along the collection's outline the filters lay their frames where
        // the whole collection's lie, and the PTD tiles each tile as it tiles
        // the whole collection.
        std::uint64_t records = 0;
        for (const CatalogSource& s : run.catalog.sources)
            records += s.header.point_count;
        // Every ground of the run, the further ones as the first.
        std::vector<GroundParams*> grounds{&run.options.ground};
        for (CatalogTerrainPipelineOptions::GroundStep& step : run.options.more_grounds)
            grounds.push_back(&step.params);
        for (GroundParams* ground : grounds) {
            place_ground_grids(*ground, run.transform.shift_x, run.transform.shift_y, run.transform.scale,
                               run.transform.shift_z, b.min_z);
            place_ground_collection(*ground, b.min_x, b.min_y, b.max_x, b.max_y, records, run.transform.shift_x,
                                    run.transform.shift_y, run.transform.scale);
        }
        if (!o.use_existing_ground && o.products != "normalize" && !o.input_heights_above_ground)
            for (const GroundParams* ground : grounds) {
                const double reach = ground_filter_reach(*ground);
                if (o.buffer < reach)
                    run.report("WARNING: the buffer of " + format_number(o.buffer) + " m is smaller than the " +
                               format_number(reach) + " m the " +
                               catalog_pipeline::ground_method_name(ground->algorithm) +
                               " ground filter reaches: within " + format_number(reach - o.buffer) +
                               " m of the tile borders the ground may differ from the whole cloud's. Use a buffer of "
                               "at least " + format_number(reach) + " m.\n");
            }

        if (o.products == "normalize") {
            if (!read_reference_dtm(o.dtm_input, run.transform, run.reference_dtm, error))
                return false;
            run.report("Loaded normalization DTM: " + std::to_string(run.reference_dtm.cols) + " x " +
                       std::to_string(run.reference_dtm.rows) + "\n");
        }
        if (o.build_index && o.products != "normalize" && run.catalog.sources.size() >= 2) {
            run.catalog.index_fallback_folder = o.cache_dir / "indexes";
            run.report("Preparing persistent spatial indexes...\n");
            const bool ok = run.catalog.ensure_indexes(o.index_cell, error, [&run](double f, const std::string& m) {
                run.report("Index " + std::to_string(static_cast<int>(f * 100.0)) + "% | " + m + "   \r");
                if (run.index_progress)
                    run.index_progress(f);
                return true;
            });
            run.report("\n");
            if (!ok)
                return false;
        }

        const std::size_t count = run.catalog.sources.size();
        if (!run.cores.empty() && run.cores.size() != count) {
            error = "The tile cores do not match the sources: " + std::to_string(run.cores.size()) + " for " +
                    std::to_string(count) + " file(s).";
            return false;
        }
        run.indexes.clear();
        run.readers.clear();
        run.extents.clear();
        for (const CatalogSource& s : run.catalog.sources) {
            std::unique_ptr<SpatialIndex> index;
            if (!s.cloud_optimized && !check_lax_sidecar(s.path)) {
                std::error_code ec;
                auto candidate = std::make_unique<SpatialIndex>();
                std::string ignored;
                if (fs::exists(s.index_path, ec) && load_spatial_index(*candidate, s.index_path, ignored)) {
                    try {
                        if (spatial_index_matches_source(*candidate, s.path))
                            index = std::move(candidate);
                    } catch (const std::exception&) {
                    }
                }
            }
            auto reader = std::make_unique<SpatialLasReader>();
            if (!reader->open(s.path, index.get(), error))
                return false;
            run.indexes.push_back(std::move(index));
            run.readers.push_back(std::move(reader));
            if (run.cores.empty())
                run.extents.push_back({s.header.min_x, s.header.min_y, s.header.max_x, s.header.max_y});
            else
                run.extents.push_back(run.cores[run.extents.size()]);
        }
        run.tile_grid.build(run.extents, std::max(2.0 * o.buffer, 64.0));
        run.stamps.clear();
        for (const CatalogSource& s : run.catalog.sources)
            run.stamps.push_back(terrain_cache_source_fingerprint(s.path));
        // Once the tiles' keys are known: the products of an earlier run
        // that this run keeps depend on them.
        if (!claim_catalog_output_folder(run, error))
            return false;

        run.cache_dir = o.cache_dir;
        if (o.terrain_cache)
            fs::create_directories(run.cache_dir);

        run.estimates.clear();
        for (std::size_t t = 0; t < count; ++t)
            run.estimates.push_back(catalog_tile_memory_estimate(run.extents[t],
                                                                 run.catalog.sources[t].header.point_count, o.buffer,
                                                                 o));
        const std::int32_t hardware = run.hardware_threads > 0 ? run.hardware_threads : worker_count();
        run.plan = plan_catalog_workers(o.threads, o.workers, hardware, o.memory_budget_mb, run.estimates);
        run.gate = std::make_unique<CatalogMemoryGate>(run.plan.budget_bytes);
        start_shared_reads(run);

        if ((o.products == "terrain" || o.products == "normalize") && !o.input_heights_above_ground)
            fs::create_directories(o.output_dir / o.normalized_folder);
        if (o.products == "terrain" && !o.input_heights_above_ground)
            for (const CatalogTerrainPipelineOptions::NormalizationStep& step : o.more_normalizations)
                fs::create_directories(o.output_dir / step.folder);
        if (o.products == "ground")
            fs::create_directories(o.output_dir / o.classified_folder);
        if (o.keep_dtm_tiles && o.products != "ground")
            fs::create_directories(o.output_dir / o.dtm_tiles_folder);
        if (o.products != "ground")
            for (const CatalogTerrainPipelineOptions::DtmStep& step : o.more_dtms)
                fs::create_directories(o.output_dir / step.tiles_folder);
        if (o.chm) {
            fs::create_directories(o.output_dir / o.chm_tiles_folder);
            for (const CatalogTerrainPipelineOptions::ChmStep& step : o.more_chms)
                fs::create_directories(o.output_dir / step.tiles_folder);
        }
        fs::create_directories(o.output_dir);

        const CatalogRect extent{b.min_x, b.min_y, b.max_x, b.max_y};
        run.order = catalog_tile_order(run.extents, extent);
        run.results.assign(count, CatalogPipelineTileResult{});
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

bool catalog_chm_follows_outline(const CatalogTerrainPipelineOptions& options)
{
    const std::string id =
        options.chm_params.method_id.empty() ? chm_method_id(options.chm_params.method) : options.chm_params.method_id;
    // A run whose heights stand on a further ground or DTM keeps its first
    // CHM: the pass makes the tile's terrain again from the first ground only.
    return options.products == "terrain" && options.chm && id == "pitfree" && !catalog_run_chains_terrain(options);
}

namespace {

bool inside_rect(const CatalogRect& r, double x, double y)
{
    return x >= r.min_x && x <= r.max_x && y >= r.min_y && y <= r.max_y;
}

// Whether the segment from p to q meets the rectangle (clipped to it).
bool segment_meets_rect(const chm::HeightRecord& p, const chm::HeightRecord& q, const CatalogRect& r)
{
    double t0 = 0.0, t1 = 1.0;
    const double dx = q.x - p.x, dy = q.y - p.y;
    const double edges[4][2] = {{-dx, p.x - r.min_x}, {dx, r.max_x - p.x}, {-dy, p.y - r.min_y}, {dy, r.max_y - p.y}};
    for (const auto& e : edges) {
        if (e[0] == 0.0) {
            if (e[1] < 0.0)
                return false;
            continue;
        }
        const double t = e[1] / e[0];
        if (e[0] < 0.0)
            t0 = std::max(t0, t);
        else
            t1 = std::min(t1, t);
        if (t0 > t1)
            return false;
    }
    return true;
}

// Whether the collection's outline band changes the tile's lowest layer: the
// band holds samples beyond its buffered window and reaches into it (a
// sample inside, or a side of the collection's hull across it).
bool outline_reaches(const CatalogRect& window, const std::vector<chm::HeightRecord>& band,
                     const std::vector<chm::HeightRecord>& hull)
{
    bool inside = false, beyond = false;
    for (const chm::HeightRecord& r : band) {
        (inside_rect(window, r.x, r.y) ? inside : beyond) = true;
        if (inside && beyond)
            return true;
    }
    if (!beyond)
        return false;
    for (std::size_t i = 0; i < hull.size(); ++i)
        if (segment_meets_rect(hull[i], hull[(i + 1) % hull.size()], window))
            return true;
    return false;
}

// The key part that names the band: every sample's bits, in order.
std::string outline_band_text(const std::vector<chm::LayerSample>& band)
{
    std::string text;
    text.reserve(band.size() * 40);
    for (const chm::LayerSample& s : band) {
        text += std::to_string(std::bit_cast<std::uint64_t>(s.x));
        text += ',';
        text += std::to_string(std::bit_cast<std::uint64_t>(s.y));
        text += ',';
        text += std::to_string(std::bit_cast<std::uint32_t>(s.z));
        text += ';';
    }
    return text;
}

// The tile's CHM made again with the band in its lowest layer, kept under
// its own stage key and written; `first` takes the new grids. The tile's
// ground, DTM and heights are made as in its first pass (its stages read
// back where kept). The trees, which stand on the buffered CHM, are
// detected again on it, unless the run thins the trees' points (those trees
// stay on the first CHM); nothing else of the tile is written again.
bool outline_tile_chm(CatalogPipelineRun& run, std::uint64_t tile, const std::vector<chm::LayerSample>* band,
                      const std::string& band_key, CatalogPipelineTileResult& first)
{
    const CatalogTerrainPipelineOptions& o = run.options;
    CatalogPipelineTileResult result;
    const CatalogRect window = buffered_window(run.extents[tile], o.buffer);
    const std::vector<std::uint64_t> neighbors = tile_neighbors(run, window);
    result.terrain_signature = catalog_terrain_signature(tile, neighbors, run.stamps, o, run.transform);
    TileWork work;
    work.stages.keep = o.terrain_cache && !o.use_existing_ground;
    // The ground and DTM stages are this run's own by now.
    work.stages.reuse = work.stages.keep;
    work.stages.reuse_chm = !o.rebuild_terrain_cache;
    work.stages.folder = catalog_tile_stage_folder(o, tile);
    {
        CatalogTileStageKeys keys = catalog_tile_stage_keys(run, tile, result.terrain_signature);
        work.stages.ground_key = std::move(keys.ground);
        work.stages.dtm_key = std::move(keys.dtm);
        work.stages.chm_base_key = std::move(keys.chm);
    }
    work.stages.chm_key =
        band ? signature_hash_hex(work.stages.chm_base_key + "|outline|" + band_key) : work.stages.chm_base_key;
    work.neighbors = neighbors;
    work.window = window;
    work.stop = run_stop_query(run);
    work.outline_pass = true;
    work.chm_outline = band;
    const bool trees = band && o.trees && !(o.steps.homogenize && (o.steps.thinned & kThinnedTrees) != 0);
    const auto done = [&] {
        if (trees) {
            first.trees = std::move(result.trees);
            first.tree_crowns = std::move(result.tree_crowns);
            first.trees_ms += result.trees_ms;
        }
        first.chm_tile = std::move(result.chm_tile);
        if (o.keep_buffered_grids)
            first.chm_buffered = std::move(result.chm_buffered);
        first.chm_ms += result.chm_ms;
        first.chm_tile_outlined = band != nullptr;
        return true;
    };
    const auto failed = [&] {
        first.ok = false;
        first.error = result.error.empty() ? std::string("the CHM along the collection's outline was not made")
                                           : result.error;
        return false;
    };
    HeightGrid held;
    HeightGrid held_buffered;
    if (!trees && read_tile_chm_stage(run, work, held, held_buffered)) {
        TileHeights none;
        return tile_chm(run, tile, work, nullptr, {}, none, nullptr, result) ? done() : failed();
    }
    const std::uint64_t estimate = tile < run.estimates.size() ? run.estimates[tile] : 0;
    CatalogMemoryReservation reservation(*run.gate, estimate);
    HeightNormalizationParams normalization = o.normalization;
    normalization.threads = run.plan.threads_per_worker;
    StreamNormalizationSettings stream = stream_normalization_settings(normalization);
    std::shared_ptr<const TerrainHeightSource> terrain;
    if (!o.input_heights_above_ground) {
        if (!read_buffered_tile(run, tile, neighbors, window, work, result))
            return failed();
        flag_noise(run, tile, work, result);
        if (!take_held_ground(first, work, result) && !reuse_ground(run, tile, work, result) &&
            !filter_ground(run, work, result, work.stop, {}))
            return failed();
        TerrainSession session;
        session.metre = o.dtm.horizontal_unit_m > 0.0 ? 1.0 / o.dtm.horizontal_unit_m : 1.0;
        DTMGrid grid;
        DTMGrid buffered_grid;
        bool have_core_mask = false;
        if (!tile_terrain_and_dtm(run, tile, work, result, session, grid, buffered_grid, nullptr, have_core_mask, {},
                                  work.stop))
            return failed();
        if (!have_core_mask && !take_core_mask(work, result, result.error))
            return failed();
        release(work.records);
        release(work.mask);
        release(work.support);
        if (!session.interpolator) {
            result.error = "The tile has no terrain to measure its heights on.";
            return failed();
        }
        std::shared_ptr<const DTMGrid> raster;
        if (normalization_reads_dtm(o))
            raster = std::make_shared<const DTMGrid>(buffered_grid.usable() ? buffered_grid : grid);
        std::shared_ptr<const TerrainInterpolator> interpolator(std::move(session.interpolator));
        NormalizationTerrain normalized =
            normalization_terrain(normalization, normalization_support(work, 0, interpolator), raster);
        terrain = std::move(normalized.heights);
        stream = normalized.settings;
    }
    TileHeights heights;
    TileStepWatch watch;
    watch.stop = work.stop;
    HeightGrid buffered;
    if (trees) {
        if (!read_tile_heights(run, tile, work, terrain.get(), stream, heights, result.error))
            return failed();
        // The heights are read: the CHM and the trees stand on them alone,
        // so the terrain goes before them.
        terrain.reset();
        if (!buffered_tile_chm(run, heights, work.window, o.chm_params, buffered, result.error, {}, work.stop, nullptr,
                               band) ||
            !tile_trees(run, tile, heights, buffered, result))
            return failed();
    }
    return tile_chm(run, tile, work, terrain.get(), stream, heights, trees ? &buffered : nullptr, result, watch)
               ? done()
               : failed();
}

} // namespace

void rebuild_catalog_chm_outline(CatalogPipelineRun& run)
{
    const CatalogTerrainPipelineOptions& o = run.options;
    if (!catalog_chm_follows_outline(o) || run.results.empty())
        return;
    // The collection's share of every tile, each sample once (a sample on
    // an edge two cores share, the first tile's).
    std::vector<chm::HeightRecord> gathered;
    for (const std::uint64_t tile : run.order)
        if (tile < run.results.size() && run.results[tile].ok)
            for (const chm::LayerSample& s : run.results[tile].chm_edge)
                gathered.push_back({s.x, s.y, s.z});
    std::stable_sort(gathered.begin(), gathered.end(), [](const chm::HeightRecord& a, const chm::HeightRecord& b) {
        return a.x < b.x || (a.x == b.x && a.y < b.y);
    });
    gathered.erase(std::unique(gathered.begin(), gathered.end(),
                               [](const chm::HeightRecord& a, const chm::HeightRecord& b) {
                                   return a.x == b.x && a.y == b.y;
                               }),
                   gathered.end());
    const std::vector<chm::LayerSample> band = chm::outline_samples(gathered, outline_band_width(run));
    std::vector<chm::HeightRecord> band_records;
    band_records.reserve(band.size());
    for (const chm::LayerSample& s : band)
        band_records.push_back({s.x, s.y, s.z});
    const std::vector<chm::HeightRecord> hull = chm::hull_corners(band_records);
    const std::string band_key = signature_hash_hex(outline_band_text(band));
    // The tiles the band reaches, and those whose CHM tile on disk an
    // earlier run rebuilt while this band leaves them as they are.
    struct Job {
        std::uint64_t tile;
        bool outlined;
    };
    std::vector<Job> jobs;
    for (const std::uint64_t tile : run.order) {
        if (tile >= run.results.size() || !run.results[tile].ok || run.results[tile].chm_tile.values.empty())
            continue;
        const bool reached =
            outline_reaches(local_rect(buffered_window(run.extents[tile], o.buffer), run.transform), band_records, hull);
        if (reached || run.results[tile].chm_tile_outlined)
            jobs.push_back({tile, reached});
    }
    if (jobs.empty())
        return;
    run.report("Catalog: the CHM of " + std::to_string(jobs.size()) +
               " tile(s) is made again along the collection's outline\n");
    const std::int32_t threads = std::max(run.plan.threads_per_worker, 1);
    run_catalog_tile_workers(
        jobs.size(), run.plan.active_workers,
        [&](std::uint64_t position) {
            thread_worker_override = threads;
            omp_set_num_threads(threads);
            const Job& job = jobs[position];
            CatalogPipelineTileResult& first = run.results[job.tile];
            if (run.stop && run.stop->load()) {
                first.ok = false;
                first.error = kTileStopped;
                return;
            }
            // The tile's stages are told by its first pass.
            struct Quiet {
                Quiet() { completing_in_step = true; }
                ~Quiet() { completing_in_step = false; }
            } quiet;
            outline_tile_chm(run, job.tile, job.outlined ? &band : nullptr, band_key, first);
        },
        [&](std::uint64_t position, const std::string& what) {
            CatalogPipelineTileResult& r = run.results[jobs[position].tile];
            r.ok = false;
            r.error = what;
        });
}

void run_catalog_pipeline_tiles(CatalogPipelineRun& run)
{
    // The one-at-a-time loop gives its tile every thread of the run.
    const CatalogWorkerPlan planned = run.plan;
    if (run.one_tile_at_a_time_loop) {
        run.plan.active_workers = 1;
        run.plan.threads_per_worker = std::max(run.plan.threads, 1);
    }
    const std::int32_t threads = std::max(run.plan.threads_per_worker, 1);
    run.writer = std::make_unique<CatalogRasterWriter>(
        run.hardware_threads > 0 ? run.hardware_threads : hardware_thread_count(), run.raster_ledger);
    // The parallel step's reads, if any, are over; the tile loop reads anew.
    start_shared_reads(run);
    std::unique_ptr<CatalogPipelineReadAhead> ahead = start_read_ahead(run);
    run.read_ahead = ahead.get();
    run_catalog_tile_workers(
        run.order.size(), run.plan.active_workers,
        [&run, threads](std::uint64_t position) {
            // The engines of this worker's tiles share the run's thread budget.
            thread_worker_override = threads;
            omp_set_num_threads(threads);
            const std::uint64_t tile = run.order[position];
            if (run.stop && run.stop->load()) {
                run.results[tile].error = "Stopped";
                return;
            }
            if (run.tile_event)
                run.tile_event(tile, false);
            try {
                CatalogPipelineTileResult& result = run.results[tile];
                result = process_catalog_pipeline_tile(run, tile);
                result.started = true;
                // Stages of this run are not stages reused from an earlier one
                // (a tile the step completed counts them already).
                if (staged_by_this_run(run, tile) && !result.from_parallel_step)
                    std::swap(result.stages_from_parallel_step, result.stages_reused);
            } catch (const std::bad_alloc&) {
                // The first tile that ran out of memory names the stop reason.
                bool expected = false;
                if (run.memory_failure.compare_exchange_strong(expected, true))
                    run.memory_failure_tile = tile;
                throw;
            }
            if (run.tile_event)
                run.tile_event(tile, true);
        },
        [&run](std::uint64_t position, const std::string& what) {
            CatalogPipelineTileResult& r = run.results[run.order[position]];
            r.ok = false;
            r.error = what;
            r.started = true;
        });
    // Tiles a stop left unread are let go before the rasters are awaited.
    run.read_ahead = nullptr;
    ahead.reset();
    end_shared_reads(run);
    // The tile rasters still being written; one that failed fails its tile.
    const auto fail_unwritten = [&run](const std::vector<CatalogRasterWriteFailure>& failures) {
        for (const CatalogRasterWriteFailure& f : failures)
            if (f.tile < run.results.size()) {
                CatalogPipelineTileResult& r = run.results[f.tile];
                r.ok = false;
                r.error = "the " + f.kind + " tile " + f.path.string() + " was not written: " + f.error;
            }
    };
    run.raster_wait_ms = 0.0;
    Clock::time_point waited = Clock::now();
    // The tiles along the collection's outline take its outline into their
    // CHM, their rasters written by the same writers; a tile whose rasters
    // were not written is not among them.
    if (catalog_chm_follows_outline(run.options)) {
        run.writer->wait_for_done(-1);
        run.raster_wait_ms = ms_since(waited);
        fail_unwritten(run.writer->failures());
        rebuild_catalog_chm_outline(run);
        // The grounds held for the pass are done with.
        for (CatalogPipelineTileResult& r : run.results) {
            release(r.outline_ground);
            release(r.outline_ground_mesh);
        }
        waited = Clock::now();
    }
    run.plan = planned;
    run.writer->wait_for_done(-1);
    run.raster_wait_ms += ms_since(waited);
    run.raster_writer_threads = run.writer->threads();
    const std::vector<CatalogRasterWriteFailure> failures = run.writer->failures();
    run.writer.reset();
    if (failures.empty())
        return;
    std::string named;
    for (std::size_t i = 0; i < failures.size() && i < 5; ++i)
        named += (i > 0 ? "; " : "") + failures[i].path.filename().string() + ": " + failures[i].error;
    fail_unwritten(failures);
    run.report("Catalog: " + std::to_string(failures.size()) + " tile raster(s) could not be written: " + named +
               "\n");
}

std::size_t first_failed_catalog_tile(const CatalogPipelineRun& run)
{
    for (std::size_t i = 0; i < run.results.size(); ++i) {
        const CatalogPipelineTileResult& r = run.results[i];
        if (!r.ok && !(r.insufficient_data && r.error.empty()))
            return i;
    }
    return run.results.size();
}

namespace {

bool merge_tile_rasters(const CatalogPipelineRun& run, MosaicGrid CatalogPipelineTileResult::*raster,
                        MosaicGrid& mosaic, std::string& error)
{
    std::vector<MosaicGrid> tiles;
    tiles.reserve(run.results.size());
    for (const CatalogPipelineTileResult& r : run.results)
        tiles.push_back(r.*raster);
    return merge_catalog_dtm_tiles(tiles, mosaic, error);
}

} // namespace

bool merge_catalog_pipeline_chm(const CatalogPipelineRun& run, MosaicGrid& mosaic, std::string& error)
{
    return merge_tile_rasters(run, &CatalogPipelineTileResult::chm_tile, mosaic, error);
}

bool merge_catalog_pipeline_dtm(const CatalogPipelineRun& run, MosaicGrid& mosaic, std::string& error)
{
    return merge_tile_rasters(run, &CatalogPipelineTileResult::dtm_tile, mosaic, error);
}

bool merge_catalog_pipeline_grid_metrics(const CatalogPipelineRun& run, GridMetricsResult& grid,
                                         std::uint64_t& duplicates, std::string& error, std::uint32_t further_node)
{
    std::vector<GridMetricsCell> cells;
    float size = run.options.grid_params.grid_size;
    for (const CatalogTerrainPipelineOptions::GridStep& step : run.options.more_grids)
        if (further_node != 0 && step.node_id == further_node)
            size = step.params.grid_size;
    for (const CatalogPipelineTileResult& r : run.results) {
        if (!r.ok)
            continue;
        if (further_node == 0) {
            cells.insert(cells.end(), r.grid_cells.begin(), r.grid_cells.end());
            continue;
        }
        for (const CatalogPipelineTileResult::GridTile& t : r.more_grids)
            if (t.node_id == further_node)
                cells.insert(cells.end(), t.cells.begin(), t.cells.end());
    }
    const double scale = std::max(run.transform.scale, 1e-15);
    if (!mosaic_tile_cell_grid(cells, static_cast<double>(size) * scale, scale,
                               -run.transform.shift_x, -run.transform.shift_y, grid, duplicates, error))
        return false;
    grid.grid_id_column = true;
    return true;
}

} // namespace tarvik
