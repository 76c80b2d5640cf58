// The products of a tile: its paths, its rasters, its terrain and the
// outputs made of it, and the mosaics merged from the tiles.
#include "catalog/catalog_pipeline.h"
#include "catalog/detail/pipeline_tile.h"

namespace tarvik {

namespace pipeline_detail {

// Writes one raster of a tile, either through the run's writer queue or on the spot. With a queue,
// true means that the raster was handed over, not that it is on disk, and result.error is left
// alone. Without one, true means that the file was written, and a failure puts the kind, path and
// reason in result.error. An empty record means that no product record is noted.
bool write_tile_raster(CatalogPipelineRun& run, std::uint64_t tile, const fs::path& path, const DTMGrid& grid,
                       const PointCloudLoadTransform& transform, const char* kind, CatalogPipelineTileResult& result,
                       const fs::path& record, const fs::path& also)
{
    const fs::path& source = run.inputs[tile];
    // The note is run after the file is written, so a record does not vouch for a raster that
    // failed. It captures both records and the path by value because the queue may run it after
    // this function has returned and its reference parameters are gone. The second record is tried
    // only if the first was noted.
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
    // An exception from the GeoTIFF writer is turned into the same error text as a plain false, so
    // both failures end in the one message below and the caller has just the return value to test.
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

// Tells whether the first or a further normalisation samples a DTM raster instead of relying on
// triangles alone. terrain_and_outputs asks this before it copies the DTM, so a run without such a
// method does not pay for that copy. A new method that samples the raster has to be added to the
// lambda, or its raster stays null.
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

// Writes the first DTM's tile to the path catalog_dtm_tile_path gives. The return value has the
// meaning it has in write_tile_raster: with a writer queue, true says the tile is queued.
bool write_dtm_tile(CatalogPipelineRun& run, std::uint64_t tile, const DTMGrid& grid,
                    CatalogPipelineTileResult& result, const fs::path& record)
{
    return write_tile_raster(run, tile, catalog_dtm_tile_path(run.options, run.inputs[tile]), grid, run.transform,
                             "DTM", result, record);
}

// The file name is the same as that of the first DTM's tile, so the step's folder alone keeps them
// apart: tile_01.laz gives tile_01_DTM.tif in each folder.
fs::path catalog_more_dtm_tile_path_of(const CatalogTerrainPipelineOptions& o,
                                      const CatalogTerrainPipelineOptions::DtmStep& step, const fs::path& source)
{
    return o.output_dir / step.tiles_folder / (source.stem().string() + "_DTM.tif");
}

} // namespace pipeline_detail

namespace {

// Classification, voxels, DTM analysis and contours of the tile, after its
// trees and CHM, over a DTM that reaches through the tile's buffer.
template <class PointsFor>
bool tile_point_and_terrain_steps(CatalogPipelineRun& run, const CatalogTileStepContext& context,
                                  const PointsFor& points_for, CatalogPipelineTileResult& result)
{
    // Runs the steps in a fixed order: classifications, voxels, terrain steps, then plug-ins. The
    // first step that fails ends the tile with its text in result.error, and the steps after it
    // are not run.
    const CatalogTileStepOptions& s = run.options.steps;
    DTMGrid buffered;
    // The wider DTM is built once and shared by all steps below. When nothing asks for it,
    // buffered stays an empty grid and is still passed on to the terrain steps.
    if (s.needs_buffered_dtm() || !s.voxels.empty()) {
        // A missing core DTM, or one with a cell size of 0, falls back to a cell of 1, which keeps
        // the division below defined. The reach is rounded up to whole cells: a reach of 10.2 over
        // cells of 0.5 is 20.4 and becomes 21. The cap of 4096 is applied while the value is still
        // a double, so a huge reach cannot overflow the 32-bit integer.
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
                // The injected failure throws the same exception as a real shortage, so it goes
                // through the handler below and leaves the same state behind.
                if (injected_step_memory_failure(run, context.tile))
                    throw std::bad_alloc();
                // A step works on thinned points only if it asks for them itself and the run's
                // thinning mask has the classification bit. Passing 0 makes the mask test in
                // points_for fail, which gives the full points.
                if (!run_catalog_classification_step(context, step,
                                                     points_for(step.thinned ? kThinnedClassification : 0u), buffered,
                                                     result.steps, result.error))
                    return false;
            }
            // With no voxel step to come, the stage is set back to the one the tile had before the
            // classification, so the terrain and plug-in steps are not shown as classification.
            // With voxel steps, the Voxels stage entered below takes over instead.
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
        // Returning false instead of letting the exception out keeps the shortage to this tile.
        // The separate flag lets a caller tell it from other failures without comparing texts.
        result.error = kCatalogTileOutOfMemory;
        result.out_of_memory = true;
        bool expected = false;
        // Tiles may run out of memory at the same time on several workers. The exchange succeeds
        // for the first of them alone, so memory_failure_tile has one writer and names that tile;
        // later failures leave it as it is.
        if (run.memory_failure.compare_exchange_strong(expected, true))
            run.memory_failure_tile = context.tile;
        return false;
    }
    if (!run_catalog_terrain_steps(context, buffered, result.steps, result.error))
        return false;
    if (!run_catalog_plugin_steps(context, result.steps, result.error))
        return false;
    // The reuse count of the steps is added to the tile's once every step has succeeded; a tile
    // that failed above does not count them.
    result.stages_reused += result.steps.stages_reused;
    return true;
}

} // namespace

namespace pipeline_detail {

// Takes a tile from its ground to its finished outputs: the DTM, the normalised copies, the
// heights, then grid metrics, trees, CHM and later steps, and last the DTM tile and the cache
// record. Large data is released or moved on as soon as its last reader is done, so the order of
// the blocks matters: a new reader of a grid, mask or terrain must come before the move. A failure
// is an early return that does not reach the line setting result.ok.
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
    // The session wants the length of a metre in horizontal units. For a unit of 0.3048 m that is
    // 1 / 0.3048, about 3.28 units. A unit of 0 or less counts as not given and is taken as
    // metres.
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
    // Picks the raster a normalisation samples. An index below 0, one past the list, or a further
    // DTM whose raster was not filled in gives the tile's first raster. The lambda reads raster by
    // reference, so it can be defined here and called after raster is set.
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
        // Read after the further DTMs, so that the comparison below tells of reuse in this DTM's
        // own stage and not of theirs.
        const std::uint32_t reused_before = result.stages_reused;
        // A null pointer stands for the tile's own ground. Otherwise the DTM is made over the
        // further ground that GroundInPlace holds in place; the braces end that hold before the
        // second terrain pass, which needs the tile's own ground back.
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
            // The session and core mask now describe the other ground, so both are emptied before
            // the terrain is made again. The two throwaway grids take the second pass's rasters,
            // which leaves grid and buffered_grid with the DTM that was asked for.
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
        // The sample, the raster for normalisation and the blend grid all read the grids, so they
        // come before the moves that empty them. The raster is a copy for that reason; it uses the
        // core grid when there is no usable buffered one.
        hand_sample(run, tile, CatalogSampleStage::Dtm, nullptr, &grid, nullptr, nullptr);
        if (terrain_products && normalization_reads_dtm(o))
            raster = std::make_shared<const DTMGrid>(buffered_grid.usable() ? buffered_grid : grid);
        if (o.keep_buffered_grids && buffered_grid.usable())
            result.dtm_buffered = dtm_for_blend(run, tile, std::move(buffered_grid), grid);
        // The cache record, the DTM tile and the later steps still read grid after this point, so
        // any of them makes the mosaic tile a copy. With none of them the grid is moved, which
        // saves one raster per tile. A new late reader of grid has to be added to this condition.
        const bool keep_grid = o.terrain_cache || o.keep_dtm_tiles || o.steps.any();
        if (keep_grid)
            result.dtm_tile = mosaic_grid_from_dtm(grid);
        else
            result.dtm_tile = mosaic_grid_take_dtm(std::move(grid));
    }

    // The normalised copy is written through the core mask. A terrain pass that did not supply one
    // leaves it to be taken here, before the records and the mask it may be drawn from are
    // released.
    if (terrain_products && !given_heights && !have_core_mask) {
        if (!take_core_mask(work, result, result.error))
            return;
        have_core_mask = true;
    }
    // The copies below are streamed from the source file again, so the records in memory can go
    // before the heights take their place.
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
            // Ownership passes from the session to a shared pointer because the height source, the
            // further copies and the cache record may each outlast the others. When work.support
            // already holds triangles, the record uses those and the terrain is not held for it.
            interpolator = std::shared_ptr<const TerrainInterpolator>(std::move(session.interpolator));
            if (o.terrain_cache && work.support.empty())
                cache_terrain = interpolator;
            // Heights and stream settings come from the same call and belong together: the
            // settings made above from the bare parameters are replaced, and remain in force just
            // for sources of given heights, where heights stays null.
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
        // A stage may be reused only if this run allows it and the record still matches the file
        // on disk. Given heights are ruled out because they have no normalised copy.
        const bool heights_reused =
            !given_heights && work.stages.reuse && catalog_product_is_current(heights_record, normalized);
        // The stage's percent: the normalised copy, then (when the later
        // steps need them) the heights of the buffered window's points.
        const bool plots = catalog_tile_touches_plots(run, tile);
        // These are the consumers that need the points in memory. A CHM by itself is not among
        // them: tile_chm is handed the height source and settings and can work with points that
        // were not read here.
        const bool read_heights =
            o.grid_metrics || o.trees || o.steps.needs_points() || o.noise || sampling(run, tile) || plots;
        // Splits the stage's percent between its two parts. When heights are read afterwards, the
        // copy takes 0 to 70 and the reading 70 to 100; without them the copy takes it all. Given
        // heights write no copy, so reading starts at 0.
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
            // Does nothing unless a stop was asked for. A copy written in this run is removed,
            // while a reused one is from an earlier run and stays. True tells the caller to
            // return, with the error already set.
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
        // Given or reused heights skip the write through the short circuit, and both count as
        // success.
        bool ok = given_heights || heights_reused ||
                  stream_rewrite_normalized(source, normalized, run.transform, heights,
                                                             work.core_mask, stream, first, noise_class,
                                                             &rewrite_watch);
        // Only a failed read-back check earns a second try; other errors would most likely recur.
        // The choice hangs on the words in the message, so rewording that error in the writer
        // would end the retry. If the second try fails too, its text replaces the first unless it
        // is empty.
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
        // The record is noted after a successful write, and not for a reused copy, whose record is
        // already current. Noting it earlier could let a later run take a failed copy for a good
        // one.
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
            // Slot 0 of normalization_support was the first normalisation, so further step k asks
            // for k + 1: the first further step gets 1.
            const NormalizationTerrain terrain =
                normalization_terrain(further, normalization_support(work, k + 1, interpolator), raster_for(step.dtm));
            const fs::path copy = catalog_more_normalized_output_path(o, step, source);
            StreamRewriteWatch watch;
            watch.stop = normalize_watch.stop;
            std::string why;
            // Without a height source the write is not tried and why stays empty, which is how the
            // message below comes to say that the tile has no terrain.
            const bool written = terrain.heights &&
                                 stream_rewrite_normalized(source, copy, run.transform, terrain.heights,
                                                           work.core_mask, terrain.settings, why, noise_class, &watch);
            // The stop is tested before the result, because a stopped write also returns false and
            // would be reported as a failed node. This step's partial copy is removed here; the
            // call after it removes the first copy and sets the stop error, so its return value is
            // not needed.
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
            // A stop during the reading leaves a complete normalised copy behind, which has to be
            // taken away again. Other errors keep the copy and the text already in result.error.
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
            // The sample takes just the points marked in keep. The size test treats a point
            // without a mark as not kept.
            for (std::size_t i = 0; i < tile_heights.points.size(); ++i)
                if (i < tile_heights.keep.size() && tile_heights.keep[i])
                    normalized_points.push_back(tile_heights.points[i]);
            hand_sample(run, tile, CatalogSampleStage::Normalize, &normalized_points, nullptr, nullptr, nullptr);
        }
        // With the heights read and no step that samples the terrain, the
        // terrain has served; it goes before the CHM and the trees.
        if (tile_heights.read && !o.steps.any() && !given_heights) {
            // The triangles have to be taken before the pointers are reset. The flag is set before
            // cache_terrain is cleared, so it stays false when there was no terrain to take them
            // from and the record falls back to work.support. From here heights is null, and
            // tile_chm gets null with points that are already read.
            if (cache_terrain)
                cache_triangles = session_triangles(*cache_terrain);
            have_cache_triangles = cache_terrain != nullptr;
            cache_terrain.reset();
            interpolator.reset();
            heights.reset();
        }
        const Clock::time_point steps_start = Clock::now();
        CatalogTileStepContext steps = tile_step_context(run, tile, work, grid, heights, stream, result);
        // The context keeps a pointer to a local grid, so it must not be used after this function
        // returns.
        if (ring_grid.usable())
            steps.ring_dtm = &ring_grid;
        // Heights above ground stand on a ground at height 0.
        if (given_heights)
            steps.terrain = [](double, double) { return 0.0; };
        // Homogenize thins the points of the steps placed after it.
        TileHeights thinned;
        // Both sets of points stay alive from here on: thinned is a second set beside
        // tile_heights, and each later step chooses between them through points_for.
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
        // Returns a reference, not a copy, so the code below can tell by address which set a step
        // was given. A step gets the thinned points if Homogenize ran and its bit is in the mask;
        // a bit of 0 gives the full set.
        const auto points_for = [&](std::uint32_t step) -> TileHeights& {
            return o.steps.homogenize && (o.steps.thinned & step) != 0 ? thinned : tile_heights;
        };
        // Taken now and added to the later steps further down, so that steps.ms leaves out the
        // grid metrics, trees and CHM in between, whose time is not that of the tile steps.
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
            // The raster uses the CHM's own settings when a CHM is also made, so that it can serve
            // both. The lowest heights are collected for handing on only if this raster will be
            // the tile's CHM, which means all points and not the thinned ones. The trees are not
            // tried if the raster fails.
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
        // The raster made for the trees can be reused when they stood on all points. If they stood
        // on thinned points, tile_chm gets null and makes its own from tile_heights, so thinning
        // for the trees does not change the CHM.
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
                // tile_chm can succeed without loading the heights, as in a run that makes just
                // CHMs. The further ones work on points in memory, so these are read here if that
                // has not happened yet.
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
        // Runs after the trees and the CHM because the steps work on the same points, which by now
        // carry their tree numbers.
        if (o.steps.any() && !tile_point_and_terrain_steps(run, steps, points_for, result))
            return;
        result.steps.ms = thinning_ms + ms_since(later_steps);
        // Copied outside the test for later steps, so the noise census is kept even in a run that
        // has none.
        result.steps.noise_counted = tile_heights.noise_counted;
        result.steps.noise_histogram = tile_heights.noise_classes;
    }

    // A DTM tile written from this very DTM stage is left as it is.
    if (o.keep_dtm_tiles &&
        !(work.stages.reuse && catalog_product_is_current(work.stages.dtm_tile(), catalog_dtm_tile_path(o, source))) &&
        !write_dtm_tile(run, tile, grid, result, work.stages.keep ? work.stages.dtm_tile() : fs::path()))
        return;

    // This block comes last because it moves the core mask, the triangles and the grid into the
    // record; the DTM tile and all steps have read them by now.
    if (terrain_products && o.terrain_cache && !given_heights) {
        const Clock::time_point cache_start = Clock::now();
        std::uint64_t stamp = 0;
        // The record's key includes a stamp of the normalised copy, which ties the record to that
        // very file. If the copy cannot be stamped, no record is written and the tile still
        // succeeds.
        if (output_stamp(normalized, stamp)) {
            TerrainCacheEntry entry;
            entry.terrain_key = result.terrain_signature;
            entry.dtm_key = product_key_with_output(result.product_signature, stamp);
            entry.point_count = result.core_points;
            entry.ground_count = result.ground_points;
            entry.ground_mask = std::move(work.core_mask);
            // Triangles come from the first source that exists: those taken early when the terrain
            // was let go, else the terrain still held, else the support kept in work. This matches
            // the places above that fill or skip each one.
            entry.triangles = have_cache_triangles ? std::move(cache_triangles)
                              : cache_terrain      ? session_triangles(*cache_terrain)
                                                   : std::move(work.support);
            cache_terrain.reset();
            entry.dtm = std::move(grid);
            std::string error;
            // The cache just saves time in a later run, so a failed write is a warning and the
            // tile's outputs stand.
            if (!write_terrain_cache(terrain_cache_path(run.cache_dir, source), entry, error))
                run.report("WARNING: " + file_name_text(source) + ": the terrain cache was not written (" + error +
                           ")\n");
        }
        result.cache_ms = ms_since(cache_start);
    }
    // The one place in this function where the tile is marked good. The merges of trees and grid
    // metrics skip tiles without this mark.
    result.ok = true;
}

} // namespace pipeline_detail

// Named by the source's stem, so scan.las and scan.laz would share scan_normalized.laz;
// prepare_catalog_pipeline refuses such a pair of inputs.
fs::path catalog_normalized_output_path(const CatalogTerrainPipelineOptions& options, const fs::path& source)
{
    return options.output_dir / options.normalized_folder / (source.stem().string() + "_normalized.laz");
}

// Has the same file name as the first copy, so step.folder must differ from normalized_folder and
// from the other steps' folders.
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

// Lists the files a tile should leave, without looking at the disk. Its conditions have to match
// those under which terrain_and_outputs writes; a new output has to be added in both places. The
// options must already be settled by prepare_catalog_pipeline, which turns off the CHM, grid
// metrics and trees for products other than terrain; those blocks therefore do not test the
// products again.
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
    // The further grids sit inside this test, as a run without the first grid has none;
    // prepare_catalog_pipeline clears the list in that case.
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

// Collects the trees of the tiles that succeeded and lets register_tile_trees join them into one
// list. A failed tile is left out whole, even if its trees had been found before a later step
// failed. The run is const, so the lists are copied.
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

namespace {

// The pointer to member chooses which raster of each result is merged, so the DTM and the CHM
// share one path. The rasters are copied since the run is const; for that time the memory holds
// each tile twice.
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

// Merges the cells of one grid node over the tiles that succeeded. A further_node of 0 means the
// first grid; another number picks the further grid with that node id. A number that matches no
// node leaves the first grid's size and no cells.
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
        // The first grid's cells are held apart from the further ones, so they are added directly
        // and the search by node id is skipped.
        if (further_node == 0) {
            cells.insert(cells.end(), r.grid_cells.begin(), r.grid_cells.end());
            continue;
        }
        for (const CatalogPipelineTileResult::GridTile& t : r.more_grids)
            if (t.node_id == further_node)
                cells.insert(cells.end(), t.cells.begin(), t.cells.end());
    }
    // The cells are in the run's shifted frame, and the size and negated shifts lead back to world
    // coordinates. For a collection from 1000 to 2000 in x, prepare_catalog_pipeline sets a shift
    // of -1500, so 1500 is passed here. With a scale of 1 a grid size of 20 stays 20. The lower
    // bound keeps a scale of 0 from giving cells of no size.
    const double scale = std::max(run.transform.scale, 1e-15);
    if (!mosaic_tile_cell_grid(cells, static_cast<double>(size) * scale, scale,
                               -run.transform.shift_x, -run.transform.shift_y, grid, duplicates, error))
        return false;
    grid.grid_id_column = true;
    return true;
}

} // namespace tarvik
