#pragma once
// Printing a report page to PDF with a Chromium-family browser run headless.
// The browser is an outside program: it is started from an argument vector
// (never through a shell) with a throw-away profile beside the PDF, no network
// and a time-out; only its exit code and the PDF file it leaves are relied on.

#include <filesystem>
#include <string>

namespace tarvik {

// The first Chromium-family browser on PATH ("chromium", "chromium-browser",
// "google-chrome", "google-chrome-stable", "microsoft-edge",
// "microsoft-edge-stable"), or an empty path when there is none.
std::filesystem::path find_report_browser();

// "file://" and the absolute path, with every byte outside the unreserved set
// and "/" percent-encoded, so names with blanks, "#" or "%" reach the browser
// as the file they name.
std::string report_file_url(const std::filesystem::path& absolute_path);

// Prints html_path to pdf_path. True when the PDF exists after the browser
// ran; false with the reason in *error (when given; left unchanged on
// success). An old file at pdf_path is removed first so it can never pass for
// the new one. Relative paths are taken against the current folder.
bool export_report_pdf(const std::filesystem::path& html_path, const std::filesystem::path& pdf_path,
                       std::string* error = nullptr);

} // namespace tarvik
