/*
 * Measures point cloud metrics inside the polygons of a vector file, by three routes that fill the
 * same kind of run result. Two routes hand cloud files to run_polygon_clip_and_metrics and differ
 * in the height function they pass: one subtracts terrain sampled from a mosaic, the other takes z
 * as the height. The third walks points already in memory, rounds their coordinates back to the
 * stored grid and feeds one accumulator per polygon. Parameters are taken by value, so the height
 * mode a route sets stays inside that call.
 */
#include "catalog/catalog_plot_metrics.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <set>

#include "metrics/cloud_metric_set.h"
#include "metrics/polygon_cloud_metrics.h"
#include "pointcloud/streaming_rewrite.h"
#include "pointcloud/vector_import.h"
#include "terrain/dtm_grid.h"

namespace tarvik {

namespace {

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a holds. The casts keep bytes above 127 from reaching tolower as negative values, for which its
// result is undefined.
bool same_text_ignoring_case(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

// The polygon list is replaced only once the file has loaded, so a false return leaves the
// caller's list as it was.
bool catalog_plot_polygons(const std::filesystem::path& path, const std::string& id_attribute,
                           std::vector<MetricPolygon>& polygons, std::string& error)
{
    // OGR opens a file only through a registered driver, so this comes before the load.
    register_ogr_drivers();
    VectorImport import;
    if (!load_vector_features(path, "", import, error))
        return false;
    polygons = build_plot_polygons(import);
    if (id_attribute.empty())
        return true;
    for (MetricPolygon& polygon : polygons)
        for (const auto& [name, value] : polygon.attributes)
            if (same_text_ignoring_case(name, id_attribute)) {
                // The first matching name ends the search even when its value is empty. The
                // polygon then keeps the name build_plot_polygons gave it, and a later attribute
                // that differs only in case is not tried.
                if (!value.empty())
                    polygon.name = value;
                break;
            }
    return true;
}

// The returned function shares ownership of the grid and holds its own copy of the transform, so
// it may outlive both arguments, and copying it does not copy the raster.
ClipHeightFunction catalog_plot_height_function(const MosaicGrid& mosaic, const PointCloudLoadTransform& transform)
{
    // The mosaic as a terrain grid: the run frame is centred on the
    // collection, so single-precision coordinates hold well below a millimetre.
    auto dtm = std::make_shared<DTMGrid>();
    dtm->cols = static_cast<std::int32_t>(mosaic.columns);
    dtm->rows = static_cast<std::int32_t>(mosaic.rows);
    dtm->origin_x = static_cast<float>(mosaic.origin_x);
    dtm->origin_y = static_cast<float>(mosaic.origin_y);
    dtm->cell_size = static_cast<float>(mosaic.cell_size);
    dtm->values.reserve(mosaic.values.size());
    dtm->valid.reserve(mosaic.values.size());
    // Each mosaic cell adds one value and one flag, which keeps both vectors in the mosaic's cell
    // order and of equal length. A cell without terrain becomes NaN with flag 0.
    for (const float v : mosaic.values) {
        const bool valid = mosaic.is_valid(v) && std::isfinite(v);
        dtm->values.push_back(valid ? v : std::numeric_limits<float>::quiet_NaN());
        dtm->valid.push_back(valid ? 1 : 0);
    }
    dtm->update_range();
    // The lower bound keeps the division by the scale in the returned function defined when the
    // transform's scale is zero.
    const double scale = std::max(std::fabs(transform.scale), 1e-15);
    const PointCloudLoadTransform t = transform;
    return [dtm, t, scale](double x, double y, double z) {
        if (!dtm->usable())
            return std::numeric_limits<double>::quiet_NaN();
        bool ok = false;
        // The shift is added in double precision before narrowing. Near x = 500000 a float moves
        // in steps of about 0.03, so narrowing the source coordinate first would displace the
        // sampled position.
        const float ground = dtm->sample_bilinear(static_cast<float>((x + t.shift_x) * scale),
                                                  static_cast<float>((y + t.shift_y) * scale), &ok);
        if (!ok)
            return std::numeric_limits<double>::quiet_NaN();
        // Undoes the frame's scale and shift on the ground before subtracting. With scale 1,
        // shift_z -100 and a sampled ground of 20 the terrain lies at 120, so a point at z 125 has
        // height 5.
        return z - (static_cast<double>(ground) / scale - t.shift_z);
    };
}

CatalogPlotMetricsRun run_catalog_plot_metrics(const std::vector<std::filesystem::path>& sources,
                                               const std::vector<MosaicGrid>& core_dtms,
                                               const PointCloudLoadTransform& transform,
                                               const std::vector<MetricPolygon>& polygons, CloudMetricsParams params,
                                               const std::vector<MetricDefinition>& definitions,
                                               const ClipOutputSpec& spec, const ClipProgress& progress)
{
    CatalogPlotMetricsRun run;
    ClipHeightFunction height_of;
    MosaicGrid mosaic;
    std::string ignored;
    // When the mosaic cannot be built the run goes on with elevations instead of ending. Its
    // message is dropped, and the caller sees the difference in run.heights, which stays false.
    if (!core_dtms.empty() && mosaic_raster_tiles(core_dtms, mosaic, ignored)) {
        height_of = catalog_plot_height_function(mosaic, transform);
        params.height_mode = 1;
        run.heights = true;
    } else {
        params.height_mode = 0;
    }
    run_polygon_clip_and_metrics(run.result, sources, polygons, params, spec, run.clips, run.error, definitions,
                                 progress, {}, height_of);
    return run;
}

CatalogPlotMetricsRun run_catalog_plot_metrics_normalized(const std::vector<std::filesystem::path>& tile_clouds,
                                                          const std::vector<MetricPolygon>& polygons,
                                                          CloudMetricsParams params,
                                                          const std::vector<MetricDefinition>& definitions,
                                                          const ClipOutputSpec& spec, const ClipProgress& progress)
{
    CatalogPlotMetricsRun run;
    params.height_mode = 1;
    run.heights = true;
    // The z of these clouds is the height already, so the function ignores the position and
    // returns z unchanged.
    const ClipHeightFunction stored = [](double, double, double z) { return z; };
    run_polygon_clip_and_metrics(run.result, tile_clouds, polygons, params, spec, run.clips, run.error, definitions,
                                 progress, {}, stored);
    return run;
}

CatalogPlotMetricsRun run_catalog_plot_metrics_from_points(const std::vector<Point>& points,
                                                           const PointCloudLoadTransform& transform,
                                                           const std::vector<CatalogStoredGrid>& grids,
                                                           const std::vector<MetricPolygon>& polygons,
                                                           CloudMetricsParams params,
                                                           const std::vector<MetricDefinition>& definitions,
                                                           const ClipProgress& progress)
{
    CatalogPlotMetricsRun run;
    params.height_mode = 1;
    run.heights = true;
    CloudMetricsResult& result = run.result;
    // Without polygons the result holds this message and no rows, and progress is not called.
    if (polygons.empty()) {
        result.messages.push_back("No polygon features were provided");
        return run;
    }
    const std::set<std::string> required = required_point_attributes(params, definitions);
    // Accumulators, boxes and polygons share one index: entry i of each belongs to polygon i.
    std::vector<CloudMetricAccumulator> accs;
    accs.reserve(polygons.size());
    for (std::size_t i = 0; i < polygons.size(); ++i)
        accs.emplace_back(params.strata.size(), required, params);
    std::vector<MetricPolygonBox> boxes;
    boxes.reserve(polygons.size());
    for (const MetricPolygon& polygon : polygons)
        boxes.push_back(metric_polygon_box(polygon));
    const double s = std::max(transform.scale, 1e-15);
    // A single-precision local coordinate is within half a step of its
    // stored integer while the frame stays small (it is centred on the run),
    // so rounding gives the integer back.
    const auto stored = [s](float local, double shift, double scale, double offset) {
        // Inverts local = (world + shift) x s, the mapping that took the point into the run frame.
        const double world = static_cast<double>(local) / s - shift;
        // A zero scale, as in a default CatalogStoredGrid, gives no grid to round to, so the
        // coordinate stays as computed. The negated test also catches NaN.
        if (!(scale > 0.0))
            return world;
        // With scale 0.01 and offset 100, a world value of 123.4501 gives 2345.01 steps, rounds to
        // 2345 and returns 123.45.
        return std::round((world - offset) / scale) * scale + offset;
    };
    // Progress is reported about every twentieth of the points: 1000 points give a call every 50.
    // The minimum of 1 keeps the modulo below from dividing by zero on short lists.
    const std::size_t every = std::max<std::size_t>(points.size() / 20, 1);
    for (std::size_t i = 0; i < points.size(); ++i) {
        // A false return from progress cancels the run, which then ends with a message and no
        // rows. The count of scanned points keeps what was reached.
        if (progress && i > 0 && i % every == 0 &&
            !progress(static_cast<int>(i * 100 / points.size()), "Computing cloud metrics")) {
            result.messages.push_back("Cancelled");
            result.rows.clear();
            return run;
        }
        const Point& p = points[i];
        // A source index beyond the grids falls back to zero scales, which leaves x and y
        // unrounded.
        const CatalogStoredGrid grid = p.source_index < grids.size() ? grids[p.source_index] : CatalogStoredGrid{};
        const double x = stored(p.x, transform.shift_x, grid.scale_x, grid.offset_x);
        const double y = stored(p.y, transform.shift_y, grid.scale_y, grid.offset_y);
        // With a step of 0.01 a height of 12.3449 rounds to 12.34.
        const double step = stored_height_step(grid.scale_z);
        // The height is in world units already.
        const double z = std::round(static_cast<double>(p.z) / step) * step;
        // Counts the points read, whether or not a polygon contains them.
        ++result.points_scanned;
        for (std::size_t pi = 0; pi < polygons.size(); ++pi) {
            // The box comparison is cheap and spares most of the exact polygon tests. The loop
            // does not stop at a hit, so a point in two overlapping polygons is added to both
            // accumulators.
            const MetricPolygonBox& b = boxes[pi];
            if (x < b.min_x || x > b.max_x || y < b.min_y || y > b.max_y || !polygon_contains_point(x, y, polygons[pi]))
                continue;
            // The height fills all three z arguments, as these points carry no separate elevation.
            // The scan angle is rounded to a whole number.
            accumulate_cloud_point(accs[pi], x, y, z, z, z, p.intensity, p.return_number, p.number_of_returns,
                                   p.classification, static_cast<std::int32_t>(std::lround(p.scan_angle)),
                                   p.has_rgb ? p.red : 0, p.has_rgb ? p.green : 0, p.has_rgb ? p.blue : 0,
                                   p.point_source_id, params);
        }
    }
    // Rows follow the order of the polygons, and a polygon that caught no points still gets one. A
    // single accumulator over its sample limit marks the whole result as sampled.
    for (std::size_t i = 0; i < polygons.size(); ++i) {
        CloudMetricsRow row;
        compute_cloud_metrics(accs[i], polygons[i], params, definitions, row, result.messages);
        result.sampled = result.sampled || accs[i].sample_limit_exceeded;
        result.rows.push_back(std::move(row));
    }
    // The return value is ignored here: the rows are complete, so there is nothing left to cancel.
    if (progress)
        progress(100, "Cloud metrics complete");
    return run;
}

} // namespace tarvik
