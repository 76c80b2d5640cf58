#pragma once
// The statistical summary a metrics node leaves in its report snapshot: how
// many records (grid cells or plots) it produced, the mean of each metric
// field, and a twelve-bin distribution of the first field. The report shows
// this in place of a picture for nodes whose product is a table.

#include <vector>

#include "metrics/cloud_metrics_params.h"
#include "metrics/grid_metrics.h"
#include "report/workflow_stage_snapshot.h"

namespace tarvik {

// Fields whose mean is listed; the exported tables keep every field.
inline constexpr std::size_t kMetricSummaryFieldLimit = 24;

// Appends ("Metric records", n), ("Numeric metric fields", n), one
// ("Record mean: <name>", mean with 6 decimals) per field in name order up to
// the limit (then a "Summary limit" note), and the distribution of the
// smallest-named field over twelve equal bins between its minimum and
// maximum. Only finite values count. Nothing changes when the snapshot holds
// a run-time capture already or there are no records.
void log_metric_record_summary(WorkflowStageSnapshot& snapshot, const std::vector<GridMetricsCell>& cells);
void log_metric_record_summary(WorkflowStageSnapshot& snapshot, const std::vector<CloudMetricsRow>& rows);

} // namespace tarvik
