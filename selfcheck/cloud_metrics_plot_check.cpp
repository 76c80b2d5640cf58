/*
 * Drives a workflow run in the given window and then judges it by the CSV files found on disk. The
 * check opens the cloud, rebuilds the editor's graph, runs it, then passes the text of
 * cloud_metrics.csv to the row reader and the header lines of both metrics tables to the column
 * comparison. Those two helpers work on plain text and name lists and need no window. Outcomes
 * gather in one list of lines and one pass flag, which end up in cloudmetrics_plot_check.txt. The
 * project folder is set before the open and the run, because the tables are looked up beneath it.
 */
#include "selfcheck/cloud_metrics_plot_check.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QSet>
#include <QTimer>

#include <set>
#include <string>

#include "editor/flow_editor.h"
#include "metrics/plot_polygons.h"
#include "pointcloud/vector_import.h"
#include "project/open_point_clouds.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_result_log.h"
#include "flow_run/workflow_run.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"

namespace tarvik {

namespace {

// The first line of a file, trimmed and split at commas; none when it does not open.
QStringList headerColumns(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    // Trimming takes off the line ending, which would otherwise stay part of the last column name
    // and spoil the comparison by name.
    return QString::fromUtf8(file.readLine()).trimmed().split(QLatin1Char(','), Qt::KeepEmptyParts);
}

} // namespace

// Finds its columns by header name, so their order does not matter. For the header
// "polygon_id,point_count,zmean" with the rows "1,120,14.5" and "2,0,", the result is 2 plots, 1
// with points, 120 points and a first zmean of 14.5.
CloudMetricsPlotRows tarvikCloudMetricsPlotRows(const QString& table)
{
    CloudMetricsPlotRows rows;
    QStringList lines = table.split(QLatin1Char('\n'));
    if (lines.isEmpty())
        return rows;
    // Takes the line by value so that it can drop a carriage return. Left in place, that character
    // would make a last header field "zmean\r" miss the lookup for "zmean".
    const auto fields = [](QString line) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        return line.split(QLatin1Char(','), Qt::KeepEmptyParts);
    };
    const QStringList header = fields(lines.takeFirst());
    const qsizetype countColumn = header.indexOf(QStringLiteral("point_count"));
    const qsizetype zmeanColumn = header.indexOf(QStringLiteral("zmean"));
    // Without a point_count column the counts stay 0, which the caller reports as a failure
    // because it asks for at least one plot.
    if (countColumn < 0)
        return rows;
    bool firstSeen = false;
    for (const QString& line : lines) {
        // A closing newline leaves an empty last element. It would count as a plot if point_count
        // were the first column, since splitting an empty line still gives one field.
        if (line.trimmed().isEmpty())
            continue;
        const QStringList row = fields(line);
        if (row.size() <= countColumn)
            continue;
        ++rows.plots;
        bool ok = false;
        const qulonglong count = row.at(countColumn).trimmed().toULongLong(&ok);
        // A count that is no whole number, such as "12.0", adds nothing to the sum. Its row still
        // counts as a plot, so plots and plotsWithPoints then differ and the caller's check fails.
        rows.points += ok ? count : 0;
        if (ok && count != 0) {
            ++rows.plotsWithPoints;
            // A separate flag marks the first plot, because 0 is also a possible zmean and could
            // not tell "not seen yet" from a real value.
            if (!firstSeen) {
                firstSeen = true;
                rows.firstZmean = zmeanColumn >= 0 && zmeanColumn < row.size() ? row.at(zmeanColumn).toDouble() : 0.0;
            }
        }
    }
    return rows;
}

// Both lists are copies, so the removals leave the caller's lists alone. With the cloud columns
// polygon_id, Id, point_count and zmean, the grid columns grid_id, zmean and zmax, and the
// attribute Id, what remains is zmean against zmean and zmax: gridColumns is 2 and onlyInGrid
// holds zmax. Names must match exactly, including case.
MetricColumnComparison tarvikCompareMetricColumns(QStringList cloudColumns, QStringList gridColumns,
                                                   const QStringList& plotAttributes)
{
    for (const char* own : {"polygon_id", "polygon_name", "point_count", "warnings", "polygon_area"})
        cloudColumns.removeAll(QLatin1String(own));
    for (const QString& attribute : plotAttributes) {
        cloudColumns.removeAll(attribute);
        cloudColumns.removeAll(QStringLiteral("plot_") + attribute);
    }
    // The table's cell identifier leads the columns the workflow writes; it
    // is no metric either.
    for (const char* own : {"grid_id", "col", "row", "center_x", "center_y"})
        gridColumns.removeAll(QLatin1String(own));
    MetricColumnComparison comparison;
    // Counted after the cell columns are gone. A grid table that does not open gives 0 here, which
    // lets the caller reject two missing tables that would otherwise agree as empty lists.
    comparison.gridColumns = static_cast<int>(gridColumns.size());
    for (const QString& column : cloudColumns)
        if (!gridColumns.contains(column))
            comparison.onlyInCloud << column;
    for (const QString& column : gridColumns)
        if (!cloudColumns.contains(column))
            comparison.onlyInGrid << column;
    return comparison;
}

bool tarvikRunCloudMetricsPlotCheck(TarvikMainWindow& window, const QString& cloud, const QString& plots,
                                    const QString& outputFolder)
{
    QStringList lines;
    bool passed = true;
    QDir().mkpath(outputFolder);
    window.projectFolderPath = outputFolder;
    const QDir out(outputFolder);
    // Nobody is there to answer a box the open or the run shows.
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, [] {
        tarvikCheckEachMessageBox([](QMessageBox& box) {
            write_log_line("INFO", ("Cloud Metrics plot check answered a message box: " + box.text()).toStdString());
            tarvikCheckAnswerOk(box);
        });
    });
    // A modal box runs its own event loop, in which this timer keeps firing, so a call blocked on
    // a box can return. The timer lives until the function ends.
    answerer.start(300);
    const bool opened = tarvikOpenPointCloudPaths(window, {cloud}, QFileInfo(cloud).fileName(), true);
    if (!opened || !window.workflowEditor) {
        tarvikCheckResultLine(lines, passed, false, QStringLiteral("the point cloud opens"));
    } else {
        // A reference to the editor's own graph, since the run below is given only the window.
        // Anything the graph held before is discarded.
        WorkflowGraph& graph = window.workflowEditor->graph;
        graph.clear();
        const std::uint32_t input = graph.add_node(WorkflowTaskType::InputLas, 0, 0);
        const std::uint32_t ground = graph.add_node(WorkflowTaskType::GroundFiltering, 200, 0);
        const std::uint32_t dtm = graph.add_node(WorkflowTaskType::Dtm, 400, 0);
        const std::uint32_t normalise = graph.add_node(WorkflowTaskType::HeightNormalization, 600, 0);
        const std::uint32_t cloudMetrics = graph.add_node(WorkflowTaskType::CloudMetrics, 800, 0);
        const std::uint32_t gridMetrics = graph.add_node(WorkflowTaskType::GridMetrics, 800, 160);
        graph.connect(input, ground, "cloud");
        graph.connect(ground, dtm, "cloud");
        graph.connect(ground, normalise, "cloud");
        // Height normalisation has two inputs, the filtered cloud and the terrain model, told
        // apart by the name in the last argument. Both metrics nodes then take the same normalised
        // cloud, which is what makes their columns comparable and their z values heights.
        graph.connect(dtm, normalise, "dtm");
        graph.connect(normalise, cloudMetrics, "cloud");
        graph.connect(normalise, gridMetrics, "cloud");
        // Only the CSV table of this node is read below, so the check does not depend on its
        // rasters.
        if (WorkflowNode* node = graph.find_node(gridMetrics))
            node->grid_metrics.export_rasters_v2 = false;
        if (WorkflowNode* node = graph.find_node(cloudMetrics)) {
            node->polygon_file = tarvikFsPath(plots).string();
            node->polygon_name_attribute = "Id";
        }
        // The tables are opened straight after this call, so the check relies on the run being
        // finished when it returns. Success is judged by the files.
        tarvikRunTarvikFlow(window);

        const QString cloudTable = out.filePath(QStringLiteral("TarvikFlow/Products/CloudMetrics/cloud_metrics.csv"));
        QFile table(cloudTable);
        const bool written = table.open(QIODevice::ReadOnly | QIODevice::Text);
        tarvikCheckResultLine(lines, passed, written, QStringLiteral("cloud_metrics.csv was written"));
        if (written) {
            const CloudMetricsPlotRows rows = tarvikCloudMetricsPlotRows(QString::fromUtf8(table.readAll()));
            // The test for more than 0 plots is needed because a table without rows would satisfy
            // the equality with 0 on both sides.
            tarvikCheckResultLine(lines, passed, rows.plots > 0 && rows.plotsWithPoints == rows.plots,
                                  QStringLiteral("every plot receives points (%1 of %2 plots, %3 points in total)")
                                      .arg(rows.plotsWithPoints)
                                      .arg(rows.plots)
                                      .arg(static_cast<qulonglong>(rows.points)));
            // Passes when no plot has points, as the line before has already failed then. Over
            // ground at 200 m, trees averaging 14 m give a zmean of 14 after normalisation, but
            // 214 if elevations came through, which is outside the range.
            tarvikCheckResultLine(lines, passed,
                                  rows.plotsWithPoints == 0 || (rows.firstZmean > -5.0 && rows.firstZmean < 80.0),
                                  QStringLiteral("plot heights are heights above ground, not elevations (first plot "
                                                 "zmean %1 m)")
                                      .arg(QString::number(rows.firstZmean, 'f', 2)));
        }
        QStringList attributes;
        VectorImport import;
        std::string error;
        // The cloud table may carry the plot file's attributes as columns, so their names are
        // gathered to be left out. If the file does not load, the list stays empty and such
        // columns show up as found only in Cloud.
        if (load_vector_features(tarvikFsPath(plots), "", import, error))
            for (const MetricPolygon& polygon : build_plot_polygons(import))
                for (const auto& [name, value] : polygon.attributes)
                    if (!attributes.contains(QString::fromStdString(name)))
                        attributes << QString::fromStdString(name);
        const MetricColumnComparison comparison = tarvikCompareMetricColumns(
            headerColumns(cloudTable), headerColumns(out.filePath(QStringLiteral("TarvikFlow/Products/GridMetrics/grid_metrics.csv"))),
            attributes);
        tarvikCheckResultLine(
            lines, passed, comparison.gridColumns > 0 && comparison.onlyInCloud.isEmpty() && comparison.onlyInGrid.isEmpty(),
            QStringLiteral("Cloud Metrics and Grid Metrics report the same %1 metrics with their defaults%2%3")
                .arg(comparison.gridColumns)
                .arg(comparison.onlyInCloud.isEmpty() ? QString()
                                                      : QStringLiteral(" | only in Cloud: ") + comparison.onlyInCloud.join(QLatin1Char(',')),
                     comparison.onlyInGrid.isEmpty() ? QString()
                                                     : QStringLiteral(" | only in Grid: ") + comparison.onlyInGrid.join(QLatin1Char(','))));

        // A workflow saved when Grid Metrics had fewer percentiles.
        WorkflowGraph old;
        const std::uint32_t oldNode = old.add_node(WorkflowTaskType::GridMetrics, 0, 0);
        // This list has to differ from the current default. Otherwise the reopened node would
        // match without the load having replaced anything.
        if (WorkflowNode* node = old.find_node(oldNode))
            node->grid_metrics.percentiles = {10, 25, 50, 75, 90, 95, 98, 99};
        const std::filesystem::path oldPath = tarvikFsPath(out.filePath(QStringLiteral("old_grid_percentiles.tfw")));
        WorkflowGraph reopened;
        const bool roundTrip = old.save(oldPath, error) && reopened.load(oldPath, error);
        // The expected list comes from a default-constructed GridMetricsParams, so it follows a
        // change of the default. The test for an empty graph must precede front().
        tarvikCheckResultLine(lines, passed,
                              roundTrip && !reopened.nodes.empty() &&
                                  reopened.nodes.front().grid_metrics.percentiles == GridMetricsParams().percentiles,
                              QStringLiteral("a workflow saved with the old Grid Metrics percentiles opens with the shared "
                                             "default"));
    }
    lines << QStringLiteral("CLOUD METRICS PLOT CHECK RESULT: %1").arg(passed ? QStringLiteral("PASS") : QStringLiteral("FAIL"));
    const QString path = out.filePath(QStringLiteral("cloudmetrics_plot_check.txt"));
    std::string error;
    // A failed write is logged and leaves the returned verdict unchanged.
    if (!write_file_atomically(tarvikFsPath(path), (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toStdString(),
                               &error))
        write_log_line("ERROR", "The Cloud Metrics plot check could not write " + path.toStdString() + ": " + error);
    return passed;
}

} // namespace tarvik
