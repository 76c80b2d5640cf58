// The terrain of a tile: its session, its DTM and further DTMs over the
// buffered window, the terrains on listed classes, and the DTM the blend
// across the tiles takes.
#include "catalog/catalog_pipeline.h"
#include "catalog/detail/pipeline_tile.h"

namespace tarvik {

namespace pipeline_detail {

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

CatalogRect blend_window(const CatalogPipelineRun& run, std::uint64_t tile)
{
    const CatalogRect core = local_rect(run.extents[tile], run.transform);
    const double reach = 0.5 * run.options.buffer * std::max(run.transform.scale, 1e-15);
    return {core.min_x - reach, core.min_y - reach, core.max_x + reach, core.max_y + reach};
}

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

double analysis_reach(const CatalogPipelineRun& run, double cell)
{
    return std::max(run.options.buffer * std::max(run.transform.scale, 1e-15), cell);
}

} // namespace pipeline_detail

namespace {

// The core grown by that reach.
CatalogRect analysis_window(const CatalogPipelineRun& run, std::uint64_t tile, const DTMParams& dtm)
{
    const CatalogRect core = local_rect(run.extents[tile], run.transform);
    const double reach = analysis_reach(run, std::max(lattice_step(dtm.resolution, dtm.resolution_exact), 0.02));
    return {core.min_x - reach, core.min_y - reach, core.max_x + reach, core.max_y + reach};
}

} // namespace

namespace pipeline_detail {

CoverageExtent collection_reach(const CatalogPipelineRun& run)
{
    const CatalogBounds& b = run.catalog.source_bounds;
    const CatalogRect local = local_rect({b.min_x, b.min_y, b.max_x, b.max_y}, run.transform);
    return {local.min_x, local.min_y, local.max_x, local.max_y};
}

} // namespace pipeline_detail

namespace {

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

} // namespace

namespace pipeline_detail {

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

} // namespace pipeline_detail

namespace {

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

} // namespace

namespace pipeline_detail {

std::shared_ptr<const TerrainInterpolator> normalization_support(const TileWork& work, std::size_t k,
                                                                 const std::shared_ptr<const TerrainInterpolator>& ground)
{
    return k < work.class_terrains.size() && work.class_terrains[k] ? work.class_terrains[k] : ground;
}

bool tile_terrain_and_dtm(CatalogPipelineRun& run, std::uint64_t tile, TileWork& work,
                          CatalogPipelineTileResult& result, TerrainSession& session, DTMGrid& grid,
                          DTMGrid& buffered_grid, DTMGrid* ring_grid, bool& have_core_mask,
                          const std::function<void(int percent)>& dtm_progress,
                          const std::function<bool()>& stop, const DTMParams* further,
                          bool session_only)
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
    // Its cells on the world lattice the DTMs lie on.
    session.anchor = world_grid_anchor(run.transform);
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

bool tile_more_dtms(CatalogPipelineRun& run, std::uint64_t tile, TileWork& work, CatalogPipelineTileResult& result,
                    std::vector<std::shared_ptr<const DTMGrid>>* rasters)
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

} // namespace pipeline_detail

} // namespace tarvik
