#pragma once
// The processing report a console run writes into its output folder when
// asked: the HTML page, and its PDF print when the report option is "pdf".
// Report problems are warnings on standard error; they never fail the run.

#include <filesystem>
#include <string>

namespace tarvik {

// Writes <run_folder>/tarvikflow_and_catalog_processing_report.html and, with
// `pdf`, the .pdf beside it, printing "REPORT_OK <html>", "REPORT_PDF_OK
// <pdf>", "REPORT_WARNING: ..." or "REPORT_PDF_WARNING: ..." lines.
void write_cli_processing_report(const std::filesystem::path& run_folder, bool catalog_run,
                                 const std::string& label, bool pdf);

// The last name of a folder, also when the path ends in a separator.
std::string cli_folder_label(const std::filesystem::path& folder);

} // namespace tarvik
