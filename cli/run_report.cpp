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
    while (!p.empty() && p.filename().empty() && p.has_relative_path())
        p = p.parent_path();
    return p.filename().string();
}

void write_cli_processing_report(const fs::path& run_folder, bool catalog_run, const std::string& label, bool pdf) {
    std::string html;
    std::string error;
    try {
        const ReportData data = collect_report_data(run_folder, catalog_run, label, "", "", kReportVersion);
        if (!render_processing_report(data, html, &error)) {
            cli_write_stderr("REPORT_WARNING: " + error + "\n");
            return;
        }
    } catch (const std::exception& e) {
        // A report is an extra of a finished run: its failure is a warning.
        cli_write_stderr(std::string("REPORT_WARNING: ") + e.what() + "\n");
        return;
    }
    const fs::path html_path = run_folder / "tarvikflow_and_catalog_processing_report.html";
    if (!write_file_atomically(html_path, html, &error)) {
        cli_write_stderr("REPORT_WARNING: could not write " + html_path.string() + "\n");
        return;
    }
    cli_write_stderr("REPORT_OK " + html_path.string() + "\n");
    if (!pdf)
        return;
    const fs::path pdf_path = run_folder / "tarvikflow_and_catalog_processing_report.pdf";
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
}

} // namespace tarvik
