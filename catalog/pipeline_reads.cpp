// The buffered reads of a tile: what it reads of its own source and of the
// neighbours its window reaches, the shared pass over a source, the records
// two sources repeat, and the read-ahead of the tiles in claim order.
#include "catalog/catalog_pipeline.h"
#include "catalog/detail/pipeline_tile.h"

namespace tarvik {

namespace pipeline_detail {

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

} // namespace pipeline_detail

namespace {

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

} // namespace

namespace pipeline_detail {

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

} // namespace pipeline_detail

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

} // namespace tarvik
