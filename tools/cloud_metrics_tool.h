#pragma once
// "Cloud Metrics": one row of point-cloud metrics over the whole resident
// cloud (the area "Entire loaded cloud"), shown as a summary and written as
// CSV (with the light profiles beside it) when saving is asked for.

#include <QString>

#include <vector>

#include "metrics/cloud_metrics_params.h"

namespace tarvik {

struct Point;
struct ToolRunContext;

// The area covering every resident point: its bounding rectangle in the
// local frame, named "Entire loaded cloud".
MetricPolygon tarvikEntireCloudArea(const std::vector<Point>& points);

// "Points: %1\nMetrics: %2\n", then one "name: value" line (3 decimals) per
// metric in name order; the 19th metric is replaced by "..." and ends the text.
QString tarvikCloudMetricsSummary(const CloudMetricsRow& row);

bool tarvikRunCloudMetricsTool(ToolRunContext& run);

} // namespace tarvik
