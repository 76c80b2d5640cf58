/*
 * Writes a run's report on a pool thread and brings its outcome back to the window.
 * tarvikStartProcessingReport records the page as running, raises the window's busy count and
 * hands the job to tarvikWriteProcessingReport, which touches no widget and returns a plain
 * result. Progress travels back as queued calls, the result through a future watcher, whose
 * handler releases the page and passes the result to showOutcome. The shared state is a ReportJobs
 * object owned by the window, which this code reads and changes on the window thread only, so it
 * needs no lock.
 */
#include "flow_run/processing_report_job.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <fstream>
#include <system_error>
#include <utility>

#include "report/report_bundle.h"
#include "report/report_collect.h"
#include "report/report_pdf.h"
#include "report/report_render.h"
#include "report/workflow_report_inputs.h"
#include "runtime/atomic_file.h"
#include "window/main_window.h"
#include "window/product_pages.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Labels the progress messages and titles the box of a report that was not asked for
// interactively.
const QString kTool = QStringLiteral("Processing report");

QString qPath(const fs::path& path) { return QString::fromStdString(path.string()); }

// The pages the window's jobs are writing, and the last one written.
class ReportJobs : public QObject {
public:
    explicit ReportJobs(QObject* parent) : QObject(parent)
    {
        // jobsOf and the two query functions at the end find this object by its name, so the
        // string must be the same in all of them.
        setObjectName(QStringLiteral("TarvikProcessingReportJobs"));
    }
    // Holds page paths as qPath spells them; a page is added before its worker starts and removed
    // when the watcher reports it finished.
    QStringList running;
    // Changes only when an HTML page was written, so a failed job leaves the earlier page in
    // place.
    QString last;
};

// Creates the record on first use as a child of the window, which therefore also deletes it.
ReportJobs& jobsOf(TarvikMainWindow& window)
{
    auto* jobs = window.findChild<ReportJobs*>(QStringLiteral("TarvikProcessingReportJobs"),
                                               Qt::FindDirectChildrenOnly);
    if (!jobs)
        jobs = new ReportJobs(&window);
    return *jobs;
}

// The outcome on the window thread: log, status, Reports page and the box.
void showOutcome(TarvikMainWindow& window, const ProcessingReportResult& result, bool interactive)
{
    for (const QString& line : result.logLines)
        window.appendLog(line);
    // The HTML page alone decides between success and failure; a missing PDF only changes the
    // wording further down.
    if (!result.htmlWritten) {
        window.appendLog(QStringLiteral("Processing report: ") + result.errorText);
        window.setStatus(QStringLiteral("Processing report failed: ") + result.errorText, 0);
        if (interactive)
            QMessageBox::warning(&window, QStringLiteral("Export Processing Report"),
                                 QStringLiteral("The processing report could not be written.\n\n") + result.errorText);
        return;
    }
    // Stored before the tree is refreshed, so code that asks for the last report during the
    // refresh already gets this page.
    jobsOf(window).last = result.htmlPath;
    tarvikRefreshReportsTree(window);
    const QString html = QDir::toNativeSeparators(result.htmlPath);
    window.setStatus(QStringLiteral("Processing report ready (%1): %2")
                         .arg(result.pdfWritten ? QStringLiteral("HTML + PDF") : QStringLiteral("HTML"), html),
                     100);
    QString text = QStringLiteral("Processing report saved:\n") + html;
    text += result.pdfWritten
                ? QStringLiteral("\n\nA PDF copy was also created:\n") + QDir::toNativeSeparators(result.pdfPath)
                : QStringLiteral("\n\nThe PDF export failed; see the log.");
    auto* box = new QMessageBox(QMessageBox::Information,
                                interactive ? QStringLiteral("Export Processing Report") : kTool, text,
                                QMessageBox::Ok, &window);
    // The box is shown without blocking and outlives this function, so it has to delete itself
    // when closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("ProcessingReportSaved"));
    box->setWindowModality(Qt::NonModal);
    QPushButton* open = box->addButton(QStringLiteral("Open report"), QMessageBox::ActionRole);
    open->setObjectName(QStringLiteral("ProcessingReportOpen"));
    QPushButton* folder = box->addButton(QStringLiteral("Open folder"), QMessageBox::ActionRole);
    folder->setObjectName(QStringLiteral("ProcessingReportOpenFolder"));
    // The button opens the PDF when there is one, while the status text and the remembered page
    // stay with the HTML.
    const QString report = result.pdfWritten ? result.pdfPath : result.htmlPath;
    const QString reportFolder = QFileInfo(result.htmlPath).absolutePath();
    // The strings are captured by value because the result is gone by the time a button is
    // clicked.
    QObject::connect(open, &QAbstractButton::clicked, box, [report] { tarvikOpenWithDesktop(report); });
    QObject::connect(folder, &QAbstractButton::clicked, box, [reportFolder] { tarvikOpenWithDesktop(reportFolder); });
    box->show();
}

} // namespace

// Works in order of importance: once the HTML is on disk, a failure of the tool pages or the PDF
// only adds a log line. Before that point a failure returns with errorText set and htmlWritten
// false.
ProcessingReportResult tarvikWriteProcessingReport(const ProcessingReportJob& job,
                                                   const std::function<void(int, const QString&)>& progress)
{
    ProcessingReportResult result;
    const auto step = [&progress](int percent, const QString& text) {
        if (progress)
            progress(percent, text);
    };
    try {
        step(10, QStringLiteral("Collecting workflow, source and product metadata\u2026"));
        ReportData data = collect_report_data(job.runFolder, job.catalogRun, job.sourceName, job.crs, "", "0.1.8.11");
        data.title = job.reportTitle;
        if (job.readStepProducts) {
            step(20, QStringLiteral("Reading the products of each workflow step\u2026"));
            collect_node_folder_reports(job.workflowGraph, data, job.catalogRun);
            collect_workflow_report_nodes(job.workflowGraph, data);
        }
        summarize_report_sources(job.sourcePaths, data);
        // Runs after the record is gathered but before the run time, workflow file name and
        // modeling section are set, so the caller's hook cannot change those three.
        if (job.extendReport)
            job.extendReport(data);
        data.total_seconds = job.totalSeconds;
        if (job.workflowFileSaved) {
            data.workflow_file_saved = true;
            data.workflow_file_name = "workflow.tfw";
        }
        data.modeling_section_html.clear();

        step(38, QStringLiteral("Rendering the processing-report HTML\u2026"));
        std::string html;
        std::string error;
        // Rendering goes to memory first, so a failure here leaves an earlier page on disk
        // untouched.
        if (!render_processing_report(data, html, &error)) {
            result.errorText = QStringLiteral("could not load the report template: ") + QString::fromStdString(error);
            return result;
        }
        // The error is dropped because a folder that could not be made shows up as a failed write
        // just below.
        std::error_code ignored;
        fs::create_directories(job.htmlPath.parent_path(), ignored);
        // A reader never sees half a page: the page is moved into place whole.
        if (!write_file_atomically(job.htmlPath, html, &error)) {
            result.errorText = QStringLiteral("could not write ") + qPath(job.htmlPath);
            return result;
        }
        result.htmlWritten = true;
        result.htmlPath = qPath(job.htmlPath);
        result.logLines << QStringLiteral("Processing report written: ") + result.htmlPath;

        if (job.writeToolPages) {
            step(55, QStringLiteral("Writing individual tool report pages\u2026"));
            std::string bundleError;
            if (!write_report_bundle(data, job.htmlPath.parent_path() / "Tools", &bundleError))
                result.logLines << QStringLiteral("Tool reports: ") + QString::fromStdString(bundleError);
        }

        step(70, QStringLiteral("Making the PDF report with a headless browser (often up to a minute; the HTML "
                                "report is already written)\u2026"));
        // The PDF sits beside the page under the same stem, for example report.html and
        // report.pdf.
        fs::path pdf = job.htmlPath;
        pdf.replace_extension(".pdf");
        std::string pdfError;
        if (export_report_pdf(job.htmlPath, pdf, &pdfError)) {
            result.pdfWritten = true;
            result.pdfPath = qPath(pdf);
            result.logLines << QStringLiteral("Processing report PDF written: ") + result.pdfPath;
        } else {
            result.logLines << QStringLiteral("Processing report PDF export failed: ") + QString::fromStdString(pdfError);
        }
    } catch (const std::exception& e) {
        // Caught here because an exception leaving the worker would come out of watcher->result()
        // on the window thread instead.
        result.errorText = QString::fromLocal8Bit(e.what());
    }
    return result;
}

void tarvikStartProcessingReport(TarvikMainWindow& window, ProcessingReportJob job)
{
    ReportJobs& jobs = jobsOf(window);
    const QString page = qPath(job.htmlPath);
    // Pages are compared as text. Since the entry is added before the worker starts, a second
    // request is refused even while the first still waits for a thread.
    if (jobs.running.contains(page)) {
        window.appendLog(QStringLiteral("Processing report: a report is still being written to %1; this one was not "
                                        "started. Run again when it is done.")
                             .arg(QDir::toNativeSeparators(page)));
        return;
    }
    jobs.running.append(page);
    // Paired with the decrement in the finished handler; both must stay, or the window's count
    // drifts.
    ++window.busyJobs;
    window.reportToolProgress(kTool, QStringLiteral("Collecting processing results (in the background; you can keep "
                                                    "working)\u2026"),
                              5);
    window.appendLog(QStringLiteral("Processing report: being written in the background: ") + page);

    // Copied out now because the job is moved into the worker below.
    const bool interactive = job.interactive;
    // The worker only carries this guard along; it is tested on the application's thread, just
    // before the window is used.
    QPointer<TarvikMainWindow> guarded(&window);
    const auto postProgress = [guarded](int percent, const QString& text) {
        // Posted to the application object, not the window, so the pool thread never has to touch
        // a window that may be gone.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guarded, percent, text] {
                if (guarded)
                    guarded->reportToolProgress(kTool, text, percent);
            },
            Qt::QueuedConnection);
    };
    auto* watcher = new QFutureWatcher<ProcessingReportResult>(&window);
    // Connected before setFuture so that even a very quick job cannot finish unnoticed. The page
    // and the busy count are released before showOutcome, whose warning box runs its own event
    // loop.
    QObject::connect(watcher, &QFutureWatcherBase::finished, &window, [&window, watcher, interactive, page] {
        const ProcessingReportResult result = watcher->result();
        // Deleted later, not at once, because this handler is running inside the watcher's own
        // signal.
        watcher->deleteLater();
        --window.busyJobs;
        jobsOf(window).running.removeAll(page);
        showOutcome(window, result, interactive);
    });
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [job = std::move(job), postProgress] {
        return tarvikWriteProcessingReport(job, postProgress);
    }));
}

QString tarvikLastProcessingReport(const TarvikMainWindow& window)
{
    // Looks the record up without creating it, since the window is const here; no record means no
    // job was ever started.
    const auto* jobs = window.findChild<ReportJobs*>(QStringLiteral("TarvikProcessingReportJobs"),
                                                     Qt::FindDirectChildrenOnly);
    return jobs ? jobs->last : QString();
}

int tarvikRunningProcessingReports(const TarvikMainWindow& window)
{
    const auto* jobs = window.findChild<ReportJobs*>(QStringLiteral("TarvikProcessingReportJobs"),
                                                     Qt::FindDirectChildrenOnly);
    return jobs ? static_cast<int>(jobs->running.size()) : 0;
}

} // namespace tarvik
