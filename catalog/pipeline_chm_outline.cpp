// The CHM that follows the collection's outline: the band of lowest layer
// samples along it and the tiles' CHMs made again with it.
#include "catalog/catalog_pipeline.h"
#include "catalog/detail/pipeline_tile.h"

namespace tarvik {

namespace {

// The width of the outline band in the run's local frame.
double outline_band_width(const CatalogPipelineRun& run)
{
    const double unit = run.options.dtm.horizontal_unit_m > 0.0 ? run.options.dtm.horizontal_unit_m : 1.0;
    return kCatalogChmOutlineBandMetres / unit * std::max(run.transform.scale, 1e-15);
}

} // namespace

namespace pipeline_detail {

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

} // namespace pipeline_detail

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
        // A stop inside the pass leaves the tile as its chain ended it.
        if (result.error == kTileStopped) {
            first.chm_outline_left = true;
            return false;
        }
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
    // A run stopped before the pass leaves its tiles as their chains ended
    // them; the next run over the same stages makes the pass.
    if (run.stop && run.stop->load()) {
        for (const Job& job : jobs)
            run.results[job.tile].chm_outline_left = true;
        return;
    }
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
                first.chm_outline_left = true;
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

} // namespace tarvik
