#pragma once
// "Cloud Metrics": one row of point-cloud metrics over the whole resident
// cloud (the area "Entire loaded cloud"), shown as a summary and written as
// CSV (with the light profiles beside it) when saving is asked for.

#include <QString>

#include <vector>

#include "metrics/cloud_metrics_params.h"
#include "pointcloud/load_transform.h"

namespace tarvik {

struct Point;
struct ToolRunContext;

// The area covering every resident point: its bounding rectangle in source
// coordinates (local / scale - shift, as the metric engine turns the points
// when its areas are in source coordinates), named "Entire loaded cloud". Its
// area, and so every density, is then in source units whatever the load scale.
MetricPolygon tarvikEntireCloudArea(const std::vector<Point>& points, const PointCloudLoadTransform& transform);

// "Points: %1\nMetrics: %2\n", then one "name: value" line (3 decimals) per
// metric in name order; the 19th metric is replaced by "..." and ends the text.
QString tarvikCloudMetricsSummary(const CloudMetricsRow& row);

bool tarvikRunCloudMetricsTool(ToolRunContext& run);

} // namespace tarvik
