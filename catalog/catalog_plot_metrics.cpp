#include "catalog/catalog_plot_metrics.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <memory>

#include "pointcloud/vector_import.h"
#include "terrain/dtm_grid.h"

namespace tarvik {

namespace {

bool same_text_ignoring_case(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

bool catalog_plot_polygons(const std::filesystem::path& path, const std::string& id_attribute,
                           std::vector<MetricPolygon>& polygons, std::string& error)
{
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
                if (!value.empty())
                    polygon.name = value;
                break;
            }
    return true;
}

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
    for (const float v : mosaic.values) {
        const bool valid = mosaic.is_valid(v) && std::isfinite(v);
        dtm->values.push_back(valid ? v : std::numeric_limits<float>::quiet_NaN());
        dtm->valid.push_back(valid ? 1 : 0);
    }
    dtm->update_range();
    const double scale = std::max(std::fabs(transform.scale), 1e-15);
    const PointCloudLoadTransform t = transform;
    return [dtm, t, scale](double x, double y, double z) {
        if (!dtm->usable())
            return std::numeric_limits<double>::quiet_NaN();
        bool ok = false;
        const float ground = dtm->sample_bilinear(static_cast<float>((x + t.shift_x) * scale),
                                                  static_cast<float>((y + t.shift_y) * scale), &ok);
        if (!ok)
            return std::numeric_limits<double>::quiet_NaN();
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
    const ClipHeightFunction stored = [](double, double, double z) { return z; };
    run_polygon_clip_and_metrics(run.result, tile_clouds, polygons, params, spec, run.clips, run.error, definitions,
                                 progress, {}, stored);
    return run;
}

} // namespace tarvik
