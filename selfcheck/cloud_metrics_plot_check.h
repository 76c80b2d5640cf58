#pragma once
// The "--cloudmetrics-plot-check" self-check: a terrain-to-metrics workflow
// built in the editor runs over a cloud with plot polygons; the Cloud Metrics
// table must give every plot its points at heights above ground and report
// the metrics Grid Metrics reports, and a workflow saved with the former Grid
// Metrics percentiles opens with the shared default.

#include <QString>
#include <QStringList>

#include <cstdint>

namespace tarvik {

class TarvikMainWindow;

// What the plot rows of a Cloud Metrics table say.
struct CloudMetricsPlotRows {
    int plots = 0;            // rows that have the point_count column
    int plotsWithPoints = 0;  // of them, a count other than 0
    std::uint64_t points = 0; // the sum of the counts
    double firstZmean = 0.0;  // zmean of the first plot with points; 0 without that column
};
// Reads the table's text: a header line, then one row per plot.
CloudMetricsPlotRows tarvikCloudMetricsPlotRows(const QString& table);

// The metric columns found in only one of the two tables, once the columns
// each table has for itself are left out (`plotAttributes`: the plot file's
// attribute names, removed as they stand and with "plot_" in front; of Grid
// Metrics its cell columns grid_id, col, row, center_x and center_y).
struct MetricColumnComparison {
    int gridColumns = 0;
    QStringList onlyInCloud;
    QStringList onlyInGrid;
};
MetricColumnComparison tarvikCompareMetricColumns(QStringList cloudColumns, QStringList gridColumns,
                                                   const QStringList& plotAttributes);

bool tarvikRunCloudMetricsPlotCheck(TarvikMainWindow& window, const QString& cloud, const QString& plots,
                                    const QString& outputFolder);

} // namespace tarvik
