// Stage blocks of the pipeline section: what each workflow step produced,
// as the run captured it at the step's boundary (facts, distribution and
// figures). The same blocks appear on the per-tool pages, whose record holds
// one node only.

#include <cmath>
#include <cstdint>
#include <string>

#include "report/detail/report_sections.h"
#include "report/report_rows.h"
#include "report/report_text.h"

namespace tarvik::detail {

namespace {

bool has_content(const WorkflowStageSnapshot& s)
{
    return !s.facts.empty() || !s.histogram.empty() || s.has_distribution || !s.figure_png.empty() ||
           !s.extra_figures.empty();
}

// A figure travels as base64 text made by the capture code; anything else
// (a damaged record) is left out rather than written into an attribute.
bool is_base64(const std::string& text)
{
    if (text.empty())
        return false;
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '=';
        if (!ok)
            return false;
    }
    return true;
}

// The unit of a distribution's values, as its axis title names it in its
// last parentheses ("Elevation (m)" -> "m"); empty when it names none.
std::string axis_unit(const std::string& axis)
{
    const std::size_t open = axis.rfind('(');
    if (open == std::string::npos || axis.empty() || axis.back() != ')')
        return std::string();
    return axis.substr(open + 1, axis.size() - open - 2);
}

// A product figure's caption ends with the layer's value range as the
// snapshot holds it (" Range: <low> to <high>"): written as the facts are.
std::string caption_text(const std::string& caption, const std::string& unit)
{
    const std::string key = " Range: ";
    const std::size_t at = caption.rfind(key);
    if (at == std::string::npos)
        return caption;
    const std::size_t from = at + key.size();
    return caption.substr(0, from) + report_format_stage_fact("Value range", caption.substr(from), unit);
}

void append_figure(std::string& html, const std::string& png, const std::string& node_name,
                   const std::string& caption)
{
    if (!is_base64(png))
        return;
    const std::string name = html_escape(node_name);
    html += "<div class=\"figure stage-figure\"><img src=\"data:image/png;base64," + png + "\" alt=\"" + name +
            " stage figure\"><div class=\"figure-cap\"><div class=\"cap-label\">Stage snapshot</div><h3>" + name +
            "</h3><p>" + html_escape(caption) + "</p></div></div>\n";
}

std::string stage_block(const ReportWorkflowNode& node, const ReportUnits& units)
{
    const WorkflowStageSnapshot& s = node.snapshot;
    std::string html = "<div class=\"stage-snapshot\" id=\"stage-" + std::to_string(node.id) + "\">\n";
    html += "<h3>" + html_escape(node.name) + "</h3>\n";
    if (!s.source_note.empty())
        html += "<p class=\"note\">" + html_escape(s.source_note) + "</p>\n";

    const std::string unit = s.has_distribution ? axis_unit(s.distribution_axis) : std::string();
    if (!s.facts.empty()) {
        html += "<table class=\"kv\"><tbody>";
        for (const auto& [label, value] : s.facts)
            html += "<tr><th>" + html_escape(label) + "</th><td class=\"mono\">" +
                    html_escape(report_format_stage_fact(label, value, unit, units.length)) + "</td></tr>";
        html += "</tbody></table>\n";
    }

    if (!s.histogram.empty()) {
        double total = 0.0;
        for (const auto& bin : s.histogram)
            total += std::isfinite(bin.second) && bin.second > 0.0 ? bin.second : 0.0;
        std::string bars;
        for (const auto& [label, count] : s.histogram) {
            const std::uint64_t n = std::isfinite(count) && count > 0.0 ? static_cast<std::uint64_t>(count) : 0;
            report_count_bar(static_cast<std::uint64_t>(total), bars, label, n, "var(--forest)");
        }
        html += "<div class=\"panel\">";
        if (!s.distribution_caption.empty())
            html += "<h3>" + html_escape(s.distribution_caption) + "</h3>";
        html += bars;
        if (s.has_distribution && !s.distribution_axis.empty())
            html += "<div class=\"cap-row\"><p>Bins of " + html_escape(s.distribution_axis) + "</p></div>";
        html += "</div>\n";
    }
    if (s.has_distribution) {
        html += "<div class=\"stats\">"
                "<div class=\"stat\"><div class=\"label\">Mean</div><div class=\"value\">" +
                report_format_fixed(s.mean, 2) +
                "</div></div><div class=\"stat\"><div class=\"label\">Standard deviation</div><div class=\"value\">" +
                report_format_fixed(s.std_dev, 2) +
                "</div></div><div class=\"stat\"><div class=\"label\">Minimum</div><div class=\"value\">" +
                report_format_fixed(s.min_value, 2) +
                "</div></div><div class=\"stat\"><div class=\"label\">Maximum</div><div class=\"value\">" +
                report_format_fixed(s.max_value, 2) + "</div></div></div>\n";
    }

    append_figure(html, s.figure_png, node.name, caption_text(s.figure_caption, unit));
    for (const auto& [png, caption] : s.extra_figures)
        append_figure(html, png, node.name, caption);
    html += "</div>\n";
    return html;
}

} // namespace

std::string report_stage_sections(const ReportData& data)
{
    std::string html;
    for (const ReportWorkflowNode& node : data.workflow_nodes)
        if (has_content(node.snapshot))
            html += stage_block(node, data.units);
    if (html.empty())
        return html;
    return "<h3>Stage snapshots</h3>\n<p class=\"lead\">What each stage produced, captured when it finished.</p>\n" +
           html;
}

} // namespace tarvik::detail
