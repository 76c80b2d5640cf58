#include "workflow/parameter_text_metrics.h"

#include <cstdint>
#include <vector>

#include "workflow/parameter_text_fields.h"

namespace tarvik {

namespace {

constexpr std::string_view kPercentilesMarker = "percentiles_csv=";
constexpr std::string_view kClassesMarker = "classes_csv=";

template <typename Params, typename Visitor>
void visit_grid_fields(Params& p, Visitor& v)
{
    v.f("grid_size", p.grid_size);
    v.f("canopy_threshold", p.canopy_threshold);
    v.d1("minimum_height", p.minimum_height);
    v.d1("maximum_height", p.maximum_height);
    v.i("minimum_points", p.minimum_points);
    v.b("use_height_above_ground", p.use_height_above_ground);
    v.b("align_grid", p.align_grid);
    v.b("export_rasters_v2", p.export_rasters_v2);
    v.b("compute_lai", p.compute_lai);
    v.b("compute_strata", p.compute_strata);
    v.i("return_filter", p.return_filter);
    v.b("compute_intensity", p.compute_intensity);
    v.b("compute_return_metrics", p.compute_return_metrics);
    v.b("compute_class_metrics", p.compute_class_metrics);
}

template <typename Params, typename Visitor>
void visit_cloud_fields(Params& p, Visitor& v)
{
    v.i("height_mode", p.height_mode);
    v.d1("canopy_threshold", p.canopy_threshold);
    v.d1("minimum_height", p.minimum_height);
    v.d1("maximum_height", p.maximum_height);
    v.i("minimum_points", p.minimum_points);
    v.b("compute_intensity", p.compute_intensity);
    v.b("compute_return_metrics", p.compute_return_metrics);
    v.b("compute_class_metrics", p.compute_class_metrics);
    v.b("compute_strata", p.compute_strata);
    v.b("compute_lai", p.compute_lai);
    v.b("exact_percentiles", p.exact_percentiles);
    v.i("return_filter", p.return_filter);
}

template <typename Params, typename Visitor>
void visit_noise_fields(Params& p, Visitor& v)
{
    v.b("use_spatial", p.use_spatial);
    v.d1("radius", p.radius);
    v.i("min_neighbors", p.min_neighbors);
    v.b("use_min_z", p.use_min_z);
    v.b("use_max_z", p.use_max_z);
    v.d1("min_z", p.min_z);
    v.d1("max_z", p.max_z);
    v.i("noise_class", p.noise_class);
}

void write_metric_lists(ParameterTextWriter& out, const std::vector<std::int32_t>& percentiles,
                        const std::vector<std::uint8_t>& classes)
{
    out.add_list(kPercentilesMarker, percentiles);
    out.add_list(kClassesMarker, classes);
}

// Percentiles are replaced only by a list with at least one number, in the
// order given.
void read_percentiles(std::string_view text, std::vector<std::int32_t>& percentiles)
{
    std::vector<std::int32_t> values;
    if (read_parameter_list(text, kPercentilesMarker, values) && !values.empty())
        percentiles = std::move(values);
}

// The class list follows its marker whenever the marker occurs, even to
// empty; codes outside one byte are dropped.
void read_classes(std::string_view text, std::vector<std::uint8_t>& classes)
{
    std::vector<std::int32_t> values;
    if (!read_parameter_list(text, kClassesMarker, values))
        return;
    classes.clear();
    for (const std::int32_t value : values)
        if (value >= 0 && value <= 255)
            classes.push_back(static_cast<std::uint8_t>(value));
}

} // namespace

std::string grid_metrics_params_to_text(const GridMetricsParams& params)
{
    ParameterFieldWriter writer;
    visit_grid_fields(params, writer);
    write_metric_lists(writer.out(), params.percentiles, params.classes);
    return writer.text();
}

void grid_metrics_params_from_text(std::string_view text, GridMetricsParams& params)
{
    const ParameterMap map = parse_parameter_text(text);
    // Texts from before raster export existed must not switch it on.
    params.export_rasters_v2 = false;
    ParameterFieldReader reader(map);
    visit_grid_fields(params, reader);

    read_percentiles(text, params.percentiles);
    // The former default list is taken for the current default, so that old
    // workflows get the richer percentile set.
    static const std::vector<std::int32_t> kFormerDefault = {10, 25, 50, 75, 90, 95, 98, 99};
    if (params.percentiles == kFormerDefault)
        params.percentiles = GridMetricsParams{}.percentiles;
    read_classes(text, params.classes);

    // A blank record (no usable grid size, at most one point per cell) gets
    // working grid values; the other members stay as read.
    if (params.grid_size <= 0.100001f && params.minimum_points <= 1) {
        params.grid_size = 20.0f;
        params.canopy_threshold = 2.0f;
        params.minimum_height = 0.0;
        params.maximum_height = 80.0;
        params.minimum_points = 3;
    }
}

std::string cloud_metrics_params_to_text(const CloudMetricsParams& params)
{
    ParameterFieldWriter writer;
    visit_cloud_fields(params, writer);
    write_metric_lists(writer.out(), params.percentiles, params.classes);
    return writer.text();
}

void cloud_metrics_params_from_text(std::string_view text, CloudMetricsParams& params)
{
    const ParameterMap map = parse_parameter_text(text);
    ParameterFieldReader reader(map);
    visit_cloud_fields(params, reader);
    read_percentiles(text, params.percentiles);
    read_classes(text, params.classes);
}

std::string noise_params_to_text(const NoiseFilterParams& params)
{
    ParameterFieldWriter writer;
    visit_noise_fields(params, writer);
    return writer.text();
}

void noise_params_from_text(std::string_view text, NoiseFilterParams& params)
{
    const ParameterMap map = parse_parameter_text(text);
    ParameterFieldReader reader(map);
    visit_noise_fields(params, reader);
}

} // namespace tarvik
