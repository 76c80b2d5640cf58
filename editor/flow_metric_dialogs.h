#pragma once
// The two small dialogs of the metric pages: the height strata table and the
// optional metric groups of a Cloud or Grid Metrics node.

#include <vector>

#include <QString>

#include "metrics/cloud_metrics_params.h"

class QTableWidget;
class QWidget;

namespace tarvik {

// Appends a row "stratum_<row number>" from 0 to 2 m.
void tarvikFlowAddStratumRow(QTableWidget* table);
// The valid rows of the table in order: a trimmed, non-empty name and two
// heights that read as numbers with lower < upper.
std::vector<HeightStratum> tarvikFlowStrataFromTable(const QTableWidget* table);

// Edits the strata in a modal table. True when the user confirmed and at
// least one valid row replaced the list; false (the list untouched) when
// cancelled or when no row was valid, which a warning box says.
bool tarvikFlowStrataDialog(QWidget* parent, const QString& title, std::vector<HeightStratum>& strata);

// One check box per group row of the tool's dialog ("Cloud Metrics" shows
// 13, "Grid Metrics" 12); true and the flags written when accepted. Flags
// without a row keep their value.
bool tarvikFlowMetricGroupsDialog(QWidget* parent, bool grid, MetricGroupSettings& groups);

} // namespace tarvik
