// The plan of a run: its signature and what it checks and settles before
// any tile is processed.
#include "catalog/catalog_pipeline.h"
#include "catalog/detail/pipeline_tile.h"

namespace tarvik {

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

} // namespace tarvik
