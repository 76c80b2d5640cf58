#include "report/report_template.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>

#include "runtime/log.h"

namespace tarvik {

namespace {

bool path_exists(const std::filesystem::path& path)
{
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(status);
}

} // namespace

bool report_read_file(const std::filesystem::path& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open())
        return false;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A folder opens on some systems but cannot be read.
    if (in.bad())
        return false;
    text = std::move(content);
    return true;
}

bool load_report_template_from(const std::filesystem::path& program_folder, std::string& html,
                               std::string* error)
{
    const std::filesystem::path candidates[] = {
        program_folder / "assets" / "report_template.html",
        program_folder / "report_template.html",
    };
    const std::filesystem::path* chosen = nullptr;
    for (const auto& candidate : candidates) {
        if (path_exists(candidate)) {
            chosen = &candidate;
            break;
        }
    }
    if (chosen == nullptr) {
        if (error)
            *error = "Could not find assets/report_template.html next to the running executable.";
        return false;
    }
    std::error_code ec;
    const bool is_folder = std::filesystem::is_directory(*chosen, ec);
    std::string text;
    if (is_folder || !report_read_file(*chosen, text)) {
        if (error)
            *error = "Could not read " + chosen->string();
        return false;
    }
    html = std::move(text);
    return true;
}

bool load_report_template(std::string& html, std::string* error)
{
    return load_report_template_from(executable_directory(), html, error);
}

void report_keep_block(std::string& html, const std::string& name, bool keep)
{
    const std::string begin_marker = "<!--BEGIN:" + name + "-->";
    const std::string end_marker = "<!--END:" + name + "-->";
    const std::size_t begin = html.find(begin_marker);
    if (begin == std::string::npos)
        return;
    const std::size_t end = html.find(end_marker, begin);
    if (end == std::string::npos)
        return;
    if (keep) {
        html.erase(begin, begin_marker.size());
        const std::size_t end_again = html.find(end_marker, begin);
        if (end_again != std::string::npos)
            html.erase(end_again, end_marker.size());
    } else {
        html.erase(begin, end + end_marker.size() - begin);
    }
}

void report_renumber_marks(std::string& html, const std::string& mark)
{
    if (mark.empty())
        return;
    int number = 0;
    std::size_t at = html.find(mark);
    while (at != std::string::npos) {
        const std::size_t digits = at + mark.size();
        if (digits + 2 <= html.size() && std::isdigit(static_cast<unsigned char>(html[digits])) &&
            std::isdigit(static_cast<unsigned char>(html[digits + 1]))) {
            ++number;
            html[digits] = static_cast<char>('0' + (number / 10) % 10);
            html[digits + 1] = static_cast<char>('0' + number % 10);
        }
        at = html.find(mark, digits);
    }
}

std::string report_insert_modeling_section(std::string html, const std::string& section_html)
{
    static const std::string kBegin = "<!-- TARVIK_MODELING_BEGIN -->";
    static const std::string kEnd = "<!-- TARVIK_MODELING_END -->";
    const std::size_t begin = html.find(kBegin);
    if (begin != std::string::npos) {
        const std::size_t end = html.find(kEnd, begin);
        if (end != std::string::npos)
            html.erase(begin, end + kEnd.size() - begin);
    }
    if (section_html.empty())
        return html;
    const std::string block = kBegin + section_html + kEnd;
    const std::size_t body = html.size() >= 7 ? html.rfind("</body>") : std::string::npos;
    if (body == std::string::npos)
        html += block;
    else
        html.insert(body, block);
    return html;
}

} // namespace tarvik
