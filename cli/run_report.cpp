/*
 * Builds the HTML report of a finished run, writes it into the run folder and, on request, prints
 * that page to PDF. Collecting and rendering happen in memory first, so a failure there leaves any
 * earlier page untouched. Failures, including standard exceptions from collecting, rendering or
 * printing, become warning lines and a false result.
 */
#include "cli/run_report.h"

#include <exception>

#include "cli/console_output.h"
#include "report/report_collect.h"
#include "report/report_pdf.h"
#include "report/report_render.h"
#include "runtime/atomic_file.h"

namespace fs = std::filesystem;

namespace tarvik {

namespace {
constexpr const char* kReportVersion = "0.1.8.11";
}

std::string cli_folder_label(const fs::path& folder) {
    fs::path p = folder;
    // A trailing separator leaves an empty filename, so "out/run/" steps up to "out/run" and
    // yields "run". The has_relative_path test stops the loop at a root such as "/", which is its
    // own parent; the label is then empty.
    while (!p.empty() && p.filename().empty() && p.has_relative_path())
        p = p.parent_path();
    return p.filename().string();
}

fs::path cli_report_path(const fs::path& run_folder, bool pdf) {
    return run_folder / (pdf ? "tarvikflow_and_catalog_processing_report.pdf"
                             : "tarvikflow_and_catalog_processing_report.html");
}

bool write_cli_processing_report(const fs::path& run_folder, bool catalog_run, const std::string& label, bool pdf) {
    std::string html;
    std::string error;
    try {
        const ReportData data = collect_report_data(run_folder, catalog_run, label, "", "", kReportVersion);
        if (!render_processing_report(data, html, &error)) {
            cli_write_stderr("REPORT_WARNING: " + error + "\n");
            return false;
        }
    } catch (const std::exception& e) {
        cli_write_stderr(std::string("REPORT_WARNING: ") + e.what() + "\n");
        return false;
    }
    const fs::path html_path = cli_report_path(run_folder, false);
    if (!write_file_atomically(html_path, html, &error)) {
        cli_write_stderr("REPORT_WARNING: could not write " + html_path.string() + "\n");
        return false;
    }
    cli_write_stderr("REPORT_OK " + html_path.string() + "\n");
    if (!pdf)
        return true;
    // The PDF is made from the HTML file on disk, so that page must be written first. It stays in
    // place when printing fails, although the result is then false.
    const fs::path pdf_path = cli_report_path(run_folder, true);
    bool printed = false;
    try {
        printed = export_report_pdf(html_path, pdf_path, &error);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (printed)
        cli_write_stderr("REPORT_PDF_OK " + pdf_path.string() + "\n");
    else
        cli_write_stderr("REPORT_PDF_WARNING: " + error + "\n");
    return printed;
}

} // namespace tarvik
