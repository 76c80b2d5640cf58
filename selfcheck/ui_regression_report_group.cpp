// The workflow report group of the UI regression run: node records that tell
// unprocessed stages from completed and reused ones, stage raster previews,
// the combined HTML report, one page per tool and, on request, the PDF.

#include "selfcheck/ui_regression_display_groups.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <fstream>
#include <string>
#include <vector>

#include "canopy/tree_attributes.h"
#include "pointcloud/point.h"
#include "project/project_paths.h"
#include "report/report_bundle.h"
#include "report/report_data.h"
#include "report/report_pdf.h"
#include "report/report_render.h"
#include "report/workflow_report_inputs.h"
#include "selfcheck/ui_regression_run.h"
#include "terrain/dtm_grid.h"
#include "flow_run/stage_snapshot_figures.h"
#include "workflow/workflow_graph.h"

namespace tarvik {

// Needs no window or input files: it builds a chain of three stages, fills in results for two and
// leaves the third unrun, then sends the same report data through the HTML, per-tool and PDF
// writers.
void tarvikUiRegressionReportGroup(UiRegressionRecord& record, const QString& folder)
{
    WorkflowGraph graph;
    // The order of adding matters, as the checks expect ground filtering at report position 0, the
    // terrain model at 1 and slope at 2.
    const std::uint32_t ground = graph.add_node(WorkflowTaskType::GroundFiltering, 0.0f, 0.0f);
    const std::uint32_t dtm = graph.add_node(WorkflowTaskType::Dtm, 200.0f, 0.0f);
    const std::uint32_t slope = graph.add_node(WorkflowTaskType::Slope, 400.0f, 0.0f);
    graph.connect_first_compatible(ground, dtm);
    graph.connect_first_compatible(dtm, slope);

    // Heights run from 0 to 7; the first three points get class 2 and the other five class 5, so
    // both classes occur.
    std::vector<Point> points(8);
    for (int i = 0; i < 8; ++i) {
        points[i].z = float(i);
        points[i].classification = i < 3 ? 2 : 5;
    }
    // 64 cells with values rising from 0 to 63 give the preview a real range to draw. The range is
    // updated last, once values and validity are filled.
    DTMGrid grid;
    grid.cols = 8;
    grid.rows = 8;
    grid.cell_size = 1.0f;
    for (int i = 0; i < 64; ++i)
        grid.values.push_back(float(i));
    grid.valid.assign(64, 1);
    grid.update_range();

    // References are taken after the last node is added, because a growing node list could move
    // its elements.
    WorkflowNode& groundNode = *graph.find_node(ground);
    WorkflowNode& dtmNode = *graph.find_node(dtm);
    // Slope stays at state 0 and gets no snapshot, which makes it the unprocessed case.
    groundNode.run_state = 3;
    dtmNode.run_state = 3;
    graph.find_node(slope)->run_state = 0;
    captureStageCloud(groundNode, points, nullptr, nullptr, {}, {}, QStringLiteral("Synthetic selected-input test"),
                      1.0, 0.0);
    captureStageCloud(dtmNode, points, &grid, nullptr, {}, {},
                      QStringLiteral("Synthetic grid fixture; not survey data"), 1.0, 0.0);
    // Set after the captures, which fill the same snapshots. The reused flag is what turns the
    // expected status into "Complete (reused)".
    groundNode.snapshot.reused = true;
    groundNode.snapshot.runtime_seconds = 1.5;
    dtmNode.snapshot.runtime_seconds = 0.2;

    ReportData report;
    report.title = "Synthetic workflow report regression";
    report.generated_at = QDateTime::currentDateTime().toString(Qt::ISODate).toStdString();
    report.app_version = "1.8.8";
    collect_workflow_report_nodes(graph, report);
    const auto& nodes = report.workflow_nodes;
    // The size is tested first, so a short list fails the check instead of being indexed out of
    // range.
    record.check(nodes.size() == 3 && nodes[2].status == "Not processed" && !nodes[2].complete,
                 QStringLiteral("reports distinguish unprocessed stages from completed tools"));
    record.check(nodes.size() >= 2 && nodes[0].status == "Complete (reused)" && !nodes[1].snapshot.figure_png.empty(),
                 QStringLiteral("reports record reuse and stage raster previews"));

    const QString reportFolder = QDir(folder).filePath(QStringLiteral("report_qa"));
    QDir().mkpath(reportFolder);
    std::string html;
    std::string error;
    bool rendered = render_processing_report(report, html, &error);
    // The stream is flushed before it is tested so that a failed buffered write shows. From here
    // on the flag means rendered and written.
    if (rendered) {
        std::ofstream out(tarvikFsPath(QDir(reportFolder).filePath(QStringLiteral("report.html"))));
        out << html;
        out.flush();
        rendered = bool(out);
    }
    record.check(rendered, QStringLiteral("combined report renders actual stage snapshots"));

    const QString tools = QDir(reportFolder).filePath(QStringLiteral("Tools"));
    // The third page belongs to the slope stage, so a tool that never ran must still get a page.
    const bool bundled = write_report_bundle(report, tarvikFsPath(tools), &error);
    record.check(bundled && QFile::exists(QDir(tools).filePath(QStringLiteral("tool_3.html"))),
                 QStringLiteral("individual report generated for every workflow tool"));

    // Being set is enough, even to an empty value. The export reads the report.html written above,
    // so it has to come after that step.
    if (qEnvironmentVariableIsSet("TARVIK_REPORT_PDF_QA"))
        record.check(export_report_pdf(tarvikFsPath(QDir(reportFolder).filePath(QStringLiteral("report.html"))),
                                       tarvikFsPath(QDir(reportFolder).filePath(QStringLiteral("report.pdf"))), &error),
                     QStringLiteral("combined report PDF export"));
}

} // namespace tarvik
