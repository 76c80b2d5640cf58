// The stages of a tile: their keys and files, the events and samples the
// hooks hear, and the run's parallel step that computes them ahead of the
// tile loop.
#include "catalog/catalog_pipeline.h"
#include "catalog/detail/pipeline_tile.h"

namespace tarvik {

namespace pipeline_detail {

bool staged_by_this_run(const CatalogPipelineRun& run, std::uint64_t tile)
{
    return tile < run.staged.size() && run.staged[tile] != 0;
}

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

thread_local bool completing_in_step = false;

void enter_stage(CatalogPipelineRun& run, std::uint64_t tile, CatalogPipelineStage stage)
{
    if (run.stage_event && !completing_in_step)
        run.stage_event(tile, stage);
}

void tell_reused(CatalogPipelineRun& run, std::uint64_t tile, CatalogPipelineStage stage, const char* message)
{
    if (run.stage_progress && !completing_in_step)
        run.stage_progress(tile, stage, 100, message);
}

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

std::function<bool()> run_stop_query(const CatalogPipelineRun& run)
{
    if (!run.stop)
        return {};
    return [flag = run.stop] { return flag->load(); };
}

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

} // namespace pipeline_detail

namespace {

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

} // namespace tarvik
