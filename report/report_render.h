#pragma once
// Turning a report record into the finished HTML page of a processing report.

#include <string>

#include "report/report_data.h"

namespace tarvik {

// Loads the template beside the program and renders the record into `html`.
// On a missing or unreadable template returns false, leaves `html` unchanged
// and, when `error` is given, sets the loader's message. Writes no file.
bool render_processing_report(const ReportData& data, std::string& html, std::string* error = nullptr);

// Fills the template: builds every section fragment from the record and the
// product files it names, replaces the placeholders, keeps or cuts the
// optional blocks and splices the modelling section. Missing products give
// empty fragments and cut blocks; there is no failure result.
std::string render_report_html(const ReportData& data, const std::string& template_html);

// The logo as "data:image/png;base64,...": the record's logo file, else the
// program's editable asset, else its built-in one; "" when none can be read.
std::string report_logo_data_uri(const ReportData& data);

} // namespace tarvik
