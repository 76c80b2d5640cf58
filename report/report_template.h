#pragma once
// The report template: where it is found, how it is read, its optional blocks,
// and the splice of a modelling section into a finished page.
//
// Blocks are "<!--BEGIN:NAME-->" ... "<!--END:NAME-->"; placeholders are
// "__NAME__" and are filled by the renderer.

#include <filesystem>
#include <string>

namespace tarvik {

// Reads "assets/report_template.html" beside the running program, else
// "report_template.html" beside it. Read anew for every report, never cached.
// On failure returns false and, when `error` is given, sets the reason.
bool load_report_template(std::string& html, std::string* error = nullptr);

// The same lookup in a given program folder.
bool load_report_template_from(const std::filesystem::path& program_folder, std::string& html,
                               std::string* error = nullptr);

// Reads a whole file in binary mode; false when it cannot be opened.
bool report_read_file(const std::filesystem::path& path, std::string& text);

// Keeps (removes only the markers) or cuts (removes markers and content, nested
// blocks included) the first block of that name. Missing markers: no change.
void report_keep_block(std::string& html, const std::string& name, bool keep);

// Rewrites the two-digit number that follows every occurrence of `mark` as
// 01, 02, ... in the order the marks stand, so that the sections a report
// keeps are numbered without gaps. A mark not followed by two digits is left
// alone and takes no number.
void report_renumber_marks(std::string& html, const std::string& mark);

// Removes an earlier modelling section between the modelling markers and, when
// `section_html` is not empty, puts the new one directly before the last
// "</body>" (or at the end when there is none).
std::string report_insert_modeling_section(std::string html, const std::string& section_html);

} // namespace tarvik
