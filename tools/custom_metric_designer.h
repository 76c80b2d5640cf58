#pragma once
// The Custom Metric Designer: a modal table of user metrics (use, name,
// expression) in which the user edits a metric definition text, checks each
// metric with the caller's validator and keeps validated metrics in the
// per-user pool for reuse. The context ("CloudMetrics", "GridMetrics",
// "Voxel") keeps the pool's metrics apart and names the dialog.

#include <QString>

#include <functional>
#include <string>

#include "metrics/metric_definition_text.h"

class QTableWidget;
class QWidget;

namespace tarvik {

// (name, expression, error out) -> acceptable; the message is shown after
// "Invalid metric: ".
using CustomMetricValidator =
    std::function<bool(const std::string& name, const std::string& expression, std::string& error)>;

// Runs the designer modally. OK returns the definition text of the enabled
// rows; any other ending returns `currentText` unchanged.
QString showCustomMetricDesigner(QWidget* parent, const QString& context, const QString& currentText,
                                 const CustomMetricValidator& validator);

// Table rows: column 0 a check box ("Use"), 1 the name, 2 the expression.
void addCustomMetricRow(QTableWidget* table, const CustomMetricRow& row);
// Name and expression trimmed (empty without an item); enabled only when
// the box is fully ticked.
CustomMetricRow customMetricRowAt(const QTableWidget* table, int row);

} // namespace tarvik
