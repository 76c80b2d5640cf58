/*
 * Turns the Clip tool's choices into one call of the polygon clip engine, which writes the LAZ
 * files and returns a metrics row per shape. tarvikRunClip takes its parameters from
 * tarvikClipMetricsParams and its output names from tarvikClipOutputSpec, then adds up the point
 * counts of the rows.
 */
#include "clip_ui/clip_run.h"

#include <limits>

#include "pointcloud/length_units.h"
#include "workflow/parameter_lengths.h"

namespace tarvik {

ClipOutputSpec tarvikClipOutputSpec(const std::filesystem::path& folder, ClipGeometry geometry, bool separate)
{
    ClipOutputSpec spec;
    spec.layout = separate ? 1 : 2;
    spec.folder = folder;
    const bool boxes = geometry == ClipGeometry::Boxes;
    spec.merged_path = folder / (boxes ? "ALL_BOUNDING_BOXES.laz" : "ALL_POLYGONS.laz");
    spec.prefix = boxes ? "bbox" : "clip";
    spec.merged_once = true;
    spec.keep_empty = false;
    return spec;
}

CloudMetricsParams tarvikClipMetricsParams()
{
    CloudMetricsParams params;
    params.height_mode = 0;
    // lowest() is the most negative double; min() would be a tiny positive number and would shut
    // out points at or below zero.
    params.minimum_height = std::numeric_limits<double>::lowest();
    params.maximum_height = std::numeric_limits<double>::max();
    return params;
}

ClipRunResult tarvikRunClip(const std::vector<std::filesystem::path>& inputs, const std::vector<MetricPolygon>& shapes,
                            const std::filesystem::path& folder, ClipGeometry geometry, bool separate,
                            const ClipProgress& progress)
{
    ClipRunResult out;
    CloudMetricsResult rows;
    // The clip metrics' canopy threshold and strata are metres, their areas
    // and densities too, whatever the sources' units.
    CloudMetricsParams params = tarvikClipMetricsParams();
    if (!inputs.empty()) {
        // The first input decides the length unit for the whole run. The height limits are set
        // again afterwards, because they mean "no limit" and are not lengths to convert.
        cloud_metrics_lengths_to_file(params, las_length_conversion(inputs.front(), LengthUnits::Metres));
        params.minimum_height = std::numeric_limits<double>::lowest();
        params.maximum_height = std::numeric_limits<double>::max();
    }
    run_polygon_clip_and_metrics(rows, inputs, shapes, params,
                                 tarvikClipOutputSpec(folder, geometry, separate), out.written, out.error, {},
                                 progress);
    for (const CloudMetricsRow& row : rows.rows)
        out.memberships += row.point_count;
    return out;
}

} // namespace tarvik
