#pragma once
// The processing report of a finished run, written in the background: the
// report record is gathered from the run folder, the graph and the sources on
// a pool thread, rendered to HTML, split into one page per tool and printed
// to PDF, while the window stays usable. Progress shows in the status bar;
// the outcome goes to the log, the status bar, the Reports page and a
// non-modal box that opens the report or its folder.

#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "report/report_data.h"
#include "workflow/workflow_graph.h"

namespace tarvik {

class TarvikMainWindow;

// What one report job works from; a plain value moved into the worker.
struct ProcessingReportJob {
    std::filesystem::path runFolder;
    // The page; its folder also takes the "Tools" pages and the PDF.
    std::filesystem::path htmlPath;
    bool catalogRun = false;
    std::string sourceName;
    std::string reportTitle;
    // The CRS the report names for the products.
    std::string crs;
    // Also read each node's own output folder and the graph's node records.
    bool readStepProducts = false;
    WorkflowGraph workflowGraph;
    std::vector<std::filesystem::path> sourcePaths;
    // A last touch of the record by the caller; called on the pool thread.
    std::function<void(ReportData&)> extendReport;
    bool workflowFileSaved = false;
    bool writeToolPages = true;
    // Asked for explicitly: its own box title and a warning box on failure.
    bool interactive = false;
    double totalSeconds = 0.0;
};

// What the worker hands back to the window thread.
struct ProcessingReportResult {
    bool htmlWritten = false;
    bool pdfWritten = false;
    QString htmlPath;
    QString pdfPath;
    QString errorText;
    QStringList logLines;
};

// The worker: everything but the window effects. `progress` (may be empty) is
// called from the calling thread with a percent and a text.
ProcessingReportResult tarvikWriteProcessingReport(const ProcessingReportJob& job,
                                                   const std::function<void(int, const QString&)>& progress);

// Starts the job on the global thread pool and returns at once. The window
// counts it as busy until its outcome has been shown, so closing the window
// waits for it. A job for a page another job is still writing is refused
// with a log line: two jobs must never write the same files.
void tarvikStartProcessingReport(TarvikMainWindow& window, ProcessingReportJob job);

// The report page last written by a job of this window; empty when none.
QString tarvikLastProcessingReport(const TarvikMainWindow& window);

// Report jobs of this window still being written.
int tarvikRunningProcessingReports(const TarvikMainWindow& window);

} // namespace tarvik
