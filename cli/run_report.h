#pragma once
// The processing report a console run writes into its output folder when
// asked: the HTML page, and its PDF print when the report option is "pdf".
// Report problems are printed on standard error; the caller decides what a
// report that was asked for and not written means for its run.

#include <filesystem>
#include <string>

namespace tarvik {

// <run_folder>/tarvikflow_and_catalog_processing_report.html, or .pdf.
std::filesystem::path cli_report_path(const std::filesystem::path& run_folder, bool pdf);

// Writes <run_folder>/tarvikflow_and_catalog_processing_report.html and, with
// `pdf`, the .pdf beside it, printing "REPORT_OK <html>", "REPORT_PDF_OK
// <pdf>", "REPORT_WARNING: ..." or "REPORT_PDF_WARNING: ..." lines. False
// when a requested file (the HTML page, or the PDF with `pdf`) was not written.
bool write_cli_processing_report(const std::filesystem::path& run_folder, bool catalog_run,
                                 const std::string& label, bool pdf);

// The last name of a folder, also when the path ends in a separator.
std::string cli_folder_label(const std::filesystem::path& folder);

} // namespace tarvik
