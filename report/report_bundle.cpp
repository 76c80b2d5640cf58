#include "report/report_bundle.h"

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "report/report_render.h"
#include "report/report_template.h"
#include "report/report_text.h"
#include "runtime/atomic_file.h"

namespace tarvik {

namespace fs = std::filesystem;

namespace {

// The record of one tool's page: the node alone and the product its tool made.
ReportData tool_page_record(const ReportData& data, const ReportWorkflowNode& node)
{
    ReportData page;
    page.title = node.name;
    page.generated_at = data.generated_at;
    page.app_version = data.app_version;
    page.source_file = data.source_file;
    page.coordinate_system = data.coordinate_system;
    page.units = data.units;
    page.workflow_nodes.push_back(node);
    for (const ReportTerrainExtra& extra : data.terrain_extras) {
        if (extra.title == node.name) {
            page.terrain_extras.push_back(extra);
            break;
        }
    }
    if (node.name == "Slope" && data.has_slope) {
        page.has_slope = true;
        page.slope_path = data.slope_path;
    }
    if (node.name == "Hillshade" && data.has_hillshade) {
        page.has_hillshade = true;
        page.hillshade_path = data.hillshade_path;
    }
    if ((node.name == "DTM" || node.name == "Terrain") && data.has_dtm) {
        page.has_dtm = true;
        page.dtm_path = data.dtm_path;
        page.dtm_resolution = data.dtm_resolution;
        page.dtm_elevation_min = data.dtm_elevation_min;
        page.dtm_elevation_max = data.dtm_elevation_max;
    }
    if (node.name == "CHM" && data.has_chm) {
        page.has_chm = true;
        page.chm_path = data.chm_path;
        page.chm_resolution = data.chm_resolution;
        page.chm_height_max = data.chm_height_max;
        page.canopy_cover_pct = data.canopy_cover_pct;
    }
    // The contour map is drawn over the DTM, so it needs both.
    if (node.name == "Contours" && data.has_contours && data.has_dtm) {
        page.has_contours = true;
        page.contours_path = data.contours_path;
        page.has_dtm = true;
        page.dtm_path = data.dtm_path;
    }
    return page;
}

// Writes one whole text file under a temporary name and renames it into place;
// `open_message` and `write_message` name the failure.
void write_page(const fs::path& target, const std::string& text, const std::string& open_message,
                const std::string& write_message)
{
    std::string failure;
    const bool ok = write_output_atomically(
        target,
        [&](const fs::path& temporary, std::string*) {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            if (!out.is_open()) {
                failure = open_message;
                return false;
            }
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            out.flush();
            if (!out) {
                failure = write_message;
                return false;
            }
            return true;
        },
        nullptr);
    // A failure after a complete write is the rename into place: the page
    // could not be created under its name.
    if (!ok)
        throw std::runtime_error(failure.empty() ? open_message : failure);
}

} // namespace

bool write_report_bundle(const ReportData& data, const fs::path& folder, std::string* error)
{
    std::string index = "<!doctype html><meta charset='utf-8'><title>TarvikFlow tool reports</title>"
                        "<h1>TarvikFlow tool reports</h1><ul>";
    bool index_started = false;
    try {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec)
            throw std::runtime_error("create_directories: " + ec.message() + ": \"" + folder.string() + "\"");

        std::string template_html;
        std::string load_error;
        if (!load_report_template(template_html, &load_error)) {
            if (error)
                *error = load_error;
            return false;
        }

        const fs::path index_path = folder / "index.html";
        // The index is written at the start so that a later failure leaves the
        // lines of the pages that were written.
        write_page(index_path, index, "Cannot create tool report index", "Cannot create tool report index");
        index_started = true;

        for (const ReportWorkflowNode& node : data.workflow_nodes) {
            const ReportData page = tool_page_record(data, node);
            const std::string file_name = "tool_" + std::to_string(node.id) + ".html";
            write_page(folder / file_name, render_report_html(page, template_html), "Cannot write " + file_name,
                       "Incomplete write: " + file_name);
            index += "<li><a href='" + file_name + "'>" + html_escape(node.name) + "</a> \xE2\x80\x94 " +
                     html_escape(node.status) + "</li>\n";
        }
        index += "</ul>";
        write_page(index_path, index, "Cannot create tool report index", "Cannot create tool report index");
        return true;
    } catch (const std::exception& failure) {
        if (index_started) {
            // Keep the lines of the pages already written.
            std::string ignored;
            write_file_atomically(folder / "index.html", index, &ignored);
        }
        if (error)
            *error = failure.what();
        return false;
    }
}

} // namespace tarvik
