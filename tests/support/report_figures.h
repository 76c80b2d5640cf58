#pragma once
// The figures a processing report shows, read back as a reader sees them:
// from the page's HTML (a stat card, a table row, the cover's identity
// cells) and from its PDF through pdftotext, when that program is installed.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tarvik::test {

// The text with its tags removed and every run of white space made one blank.
inline std::string report_plain_text(const std::string& html)
{
    std::string text;
    bool tag = false;
    for (const char c : html) {
        if (c == '<') {
            tag = true;
            continue;
        }
        if (c == '>') {
            tag = false;
            continue;
        }
        if (tag)
            continue;
        const bool blank = c == ' ' || c == '\n' || c == '\r' || c == '\t';
        if (blank && (text.empty() || text.back() == ' '))
            continue;
        text += blank ? ' ' : c;
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// The value of the first stat card labelled `label`, as plain text ("21.9ha"
// for a value with its unit); empty when there is none.
inline std::string report_stat(const std::string& html, const std::string& label)
{
    const std::string head = "<div class=\"label\">" + label + "</div>";
    const std::size_t at = html.find(head);
    if (at == std::string::npos)
        return std::string();
    const std::size_t value = html.find('>', html.find("<div class=\"value", at + head.size()));
    if (value == std::string::npos)
        return std::string();
    // A value holds inline tags only (<small>), so it ends at the next "</div>".
    const std::size_t end = html.find("</div>", value);
    return report_plain_text(html.substr(value + 1, end - value - 1));
}

// The cover's identity cell labelled `label` ("Coordinate system").
inline std::string report_identity(const std::string& html, const std::string& label)
{
    const std::string head = "<span class=\"k\">" + label + "</span><span class=\"v\">";
    const std::size_t at = html.find(head);
    if (at == std::string::npos)
        return std::string();
    const std::size_t from = at + head.size();
    return report_plain_text(html.substr(from, html.find("</span>", from) - from));
}

// The text pdftotext reads from a PDF (pages in order, layout kept), or empty
// when pdftotext is not installed or cannot read the file. `scratch` is a
// folder of the test's own for the text file.
inline std::string report_pdf_text(const std::filesystem::path& pdf, const std::filesystem::path& scratch)
{
    if (std::system("command -v pdftotext >/dev/null 2>&1") != 0)
        return std::string();
    const std::filesystem::path text = scratch / "report_pdf.txt";
    const std::string command = "pdftotext -layout '" + pdf.string() + "' '" + text.string() + "' 2>/dev/null";
    if (pdf.string().find('\'') != std::string::npos || text.string().find('\'') != std::string::npos ||
        std::system(command.c_str()) != 0)
        return std::string();
    std::ifstream in(text, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace tarvik::test
