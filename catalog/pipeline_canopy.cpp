// The heights of a tile and what stands on them: its CHM and further CHMs,
// its Grid Metrics and its trees.
#include "catalog/catalog_pipeline.h"
#include "catalog/detail/pipeline_tile.h"

namespace tarvik {

namespace {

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

} // namespace

namespace pipeline_detail {

bool write_chm_tile(CatalogPipelineRun& run, std::uint64_t tile, const HeightGrid& chm,
                    CatalogPipelineTileResult& result, const fs::path& record, const fs::path& path,
                    const fs::path& also)
{
    PointCloudLoadTransform heights = run.transform;
    heights.shift_z = 0.0;
    return write_tile_raster(run, tile, path.empty() ? catalog_chm_tile_path(run.options, run.inputs[tile]) : path,
                             raster_of(chm), heights, "CHM", result, record, also);
}

} // namespace pipeline_detail

namespace {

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

} // namespace

namespace pipeline_detail {

bool read_tile_heights(CatalogPipelineRun& run, std::uint64_t tile, const TileWork& work,
                       const TerrainHeightSource* terrain, const StreamNormalizationSettings& stream,
                       TileHeights& heights, std::string& error, const TileStepWatch& watch, int from,
                       int to)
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

bool buffered_tile_chm(const CatalogPipelineRun& run, const TileHeights& heights, const CatalogRect& window,
                       const ChmParams& params, HeightGrid& out, std::string& error,
                       const chm::ProgressCallback& progress, const std::function<bool()>& stop,
                       std::vector<chm::LayerSample>* lowest,
                       const std::vector<chm::LayerSample>* outline)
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

} // namespace pipeline_detail

namespace {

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

} // namespace

namespace pipeline_detail {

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

} // namespace pipeline_detail

namespace {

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

} // namespace

namespace pipeline_detail {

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

bool hands_edge_on(const CatalogPipelineRun& run, const TileWork& work)
{
    return catalog_chm_follows_outline(run.options) && !work.outline_pass;
}

bool read_tile_chm_stage(const CatalogPipelineRun& run, TileWork& work, HeightGrid& chm, HeightGrid& buffered_chm)
{
    return work.stages.reuse && work.stages.reuse_chm && read_stage_grid(work.stages.chm(), chm) && !chm.empty() &&
           (!run.options.keep_buffered_grids ||
            (read_stage_grid(work.stages.chm_buffered(), buffered_chm) && !buffered_chm.empty())) &&
           (!hands_edge_on(run, work) || read_stage_samples(work.stages.chm_edge(), work.chm_edge));
}

bool make_tile_chm_stage(CatalogPipelineRun& run, std::uint64_t tile, TileWork& work,
                         const TerrainHeightSource* terrain, const StreamNormalizationSettings& stream,
                         TileHeights& heights, const HeightGrid* buffered, HeightGrid& chm, HeightGrid& buffered_chm,
                         std::string& error, const TileStepWatch& watch)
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

bool tile_chm(CatalogPipelineRun& run, std::uint64_t tile, TileWork& work, const TerrainHeightSource* terrain,
              const StreamNormalizationSettings& stream, TileHeights& heights, const HeightGrid* buffered,
              CatalogPipelineTileResult& result, const TileStepWatch& watch)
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

} // namespace pipeline_detail

} // namespace tarvik
