#pragma once
// What the workflow editor decides about its metric tools without their
// widgets: the class presets of "Classes used", the percentile field, the
// definition lines of the custom metric box and of metric library files, the
// optional metric groups that each tool's group dialog offers, and the names
// of the metric columns a Cloud Metrics node will write (the predictors that
// modelling nodes downstream can choose from).
//
// Name parts and number texts are those of the metrics engine, so a listed
// name is exactly the column a run writes.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QList>
#include <QString>
#include <QStringList>

#include "metrics/metric_groups.h"
#include "workflow/workflow_graph.h"

namespace tarvik {

// The "Classes used" entries in list order: all classes, ground, vegetation,
// buildings, water and the custom list.
const QList<QString>& tarvikFlowClassPresets();
inline constexpr int kFlowCustomClassPreset = 5;
// The class codes of a preset entry; the first and the custom entry (and any
// other index) give the empty list, which keeps every class.
std::vector<std::uint8_t> tarvikFlowClassPresetClasses(int index);
// The entry whose codes equal the list sorted ascending (repeats kept);
// the custom entry when none does.
int tarvikFlowClassPresetIndex(std::vector<std::uint8_t> classes);
// "2,5": the codes in list order.
QString tarvikFlowClassListText(const std::vector<std::uint8_t>& classes);
// The codes of a comma-separated text: parts trimmed, whole numbers 0 to 255
// kept in text order, others dropped.
std::vector<std::uint8_t> tarvikFlowParseClassList(const QString& text);
// The percentiles of the "Percentiles" field: whole numbers 0 to 100 in text
// order; an empty field gives the empty list.
std::vector<std::int32_t> tarvikFlowParsePercentiles(const QString& text);

// The (name, expression) pairs of a definition text in text order, repeats
// kept: a line defines a metric when it holds "=" after at least one
// character and both sides are non-empty once trimmed.
std::vector<std::pair<std::string, std::string>> tarvikFlowParseMetricLines(std::string_view text);

// An optional metric group of a metric tool's group dialog.
struct FlowMetricGroupRow {
    bool MetricGroupSettings::* flag;
    const char* label;
    bool cloudRow; // shown by the Cloud Metrics dialog
    bool gridRow;  // shown by the Grid Metrics dialog
};
// The fourteen groups in record order; the voxel group has no label and no
// row in either dialog.
const std::vector<FlowMetricGroupRow>& tarvikFlowMetricGroupRows();
// The rows of one dialog, in order.
std::vector<FlowMetricGroupRow> tarvikFlowMetricGroupDialogRows(bool grid);

// A threshold or break as it appears in a metric name ("0_15" for 0.15).
QString tarvikFlowMetricNumberText(double value);
// A stratum name as it appears in a metric name: characters other than
// letters, digits, "-" and "_" become "_", trailing "_" are dropped.
QString tarvikFlowMetricNamePart(const QString& text);

// The metric names a Cloud Metrics node is expected to write, without
// repeats, sorted without regard to case; empty for any other node.
QStringList tarvikFlowMetricNames(const WorkflowNode& node);
// The names of every Cloud Metrics node upstream of the node (through any
// kind of node), without repeats and sorted; never the node's own.
QStringList tarvikFlowUpstreamMetricNames(const WorkflowGraph& graph, std::uint32_t nodeId);

// Where metric library files are kept and offered: the folder
// "MetricLibrary" of the per-user application data.
QString tarvikFlowMetricLibraryFolder();
// The name a library is saved under: ".tkmetrics" added when the chosen
// name has no suffix.
QString tarvikFlowMetricLibraryFileName(const QString& chosen);
// Writes the text as UTF-8 without a byte-order mark, under a temporary
// name moved into place. False with a message when it cannot be written.
bool tarvikFlowWriteMetricLibrary(const QString& path, const QString& text, QString& error);
// The whole file decoded as UTF-8; false when it cannot be opened.
bool tarvikFlowReadMetricLibrary(const QString& path, QString& text);

} // namespace tarvik
