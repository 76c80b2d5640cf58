#pragma once
// The "Metric Groups" dialog: which groups of predefined point-cloud metrics
// the Cloud Metrics and Grid Metrics tools compute, and the numbers those
// groups need. It edits the caller's record in place on OK only.

#include <QString>

#include <vector>

class QWidget;

namespace tarvik {

struct MetricGroupSettings;

// Comma-separated numbers: empty parts and parts that do not read as a
// finite decimal number are dropped; order and repeats are kept.
std::vector<double> parse_number_list(const QString& text);
// Each number in its shortest round-trip form, joined by "," ("0,0.15,2").
QString format_number_list(const std::vector<double>& values);

void showMetricGroupsDialog(QWidget* parent, MetricGroupSettings& settings);

} // namespace tarvik
