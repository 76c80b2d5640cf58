// The tile loop of the catalog pipeline: one tile from its cache or its points
// through its stages and products, and the run over every tile.
#include "catalog/catalog_pipeline.h"
#include "catalog/detail/pipeline_tile.h"

namespace tarvik {

namespace pipeline_detail {

std::uint64_t product_key_with_output(std::uint64_t product_signature, std::uint64_t output_stamp)
{
    return fnv1a_bytes(product_signature, &output_stamp, sizeof output_stamp);
}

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

} // namespace pipeline_detail

namespace {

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

} // namespace

CatalogPipelineRun::CatalogPipelineRun() = default;

CatalogPipelineRun::~CatalogPipelineRun() = default;

void CatalogPipelineRun::report(const std::string& line)
{
    std::lock_guard<std::mutex> guard(log_lock);
    if (message)
        message(line);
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

} // namespace tarvik
