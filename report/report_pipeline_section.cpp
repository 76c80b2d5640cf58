// Pipeline table, workflow diagram, final-products and quality-control rows.

#include <cmath>
#include <map>
#include <utility>

#include "report/detail/report_sections.h"
#include "report/report_rows.h"
#include "report/report_text.h"

namespace tarvik::detail {

namespace {

// Serves both the SVG coordinates and the figures in the quality rows, so a change of precision
// here shows in both.
std::string f1(double value)
{
    return report_format_fixed(value, 1);
}

// At most 34 bytes of a card title: longer names keep 31 bytes and "...". The
// cut backs off to a character boundary so that no UTF-8 sequence is split.
std::string card_name(const std::string& name)
{
    if (name.size() <= 34)
        return name;
    std::size_t cut = 31;
    // UTF-8 continuation bytes have the top bits 10. If byte 31 is the second byte of a two-byte
    // character, cut drops to 30 and the whole character goes, giving 33 bytes with the dots.
    // Reading name[cut] is within bounds because the name has at least 35 bytes here.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return name.substr(0, cut) + "...";
}


} // namespace

// Builds one table row per stage, in the order of data.stages, and closes with a total row when
// there is something to total. Without stages the result is empty.
std::string report_pipeline_rows(const ReportData& data)
{
    std::string rows;
    for (const ReportStage& stage : data.stages) {
        rows += "<tr><td class=\"stage\">" + html_escape(stage.name);
        if (!stage.sub.empty())
            rows += "<span class=\"sub\">" + html_escape(stage.sub) + "</span>";
        rows += "</td><td class=\"mono\">" + stage.parameters + "</td><td class=\"time\">" +
                html_escape(stage.time_text);
        // The complete flag decides first: a finished stage gets no extra class whatever its
        // status says. An unfinished one is marked failed only when the status is exactly
        // "Failed"; other texts, "Queued" for instance, are marked pending.
        std::string state_class;
        if (!stage.complete)
            state_class = stage.status == "Failed" ? " failed" : " pending";
        std::string pill = stage.status;
        if (pill.empty())
            pill = stage.complete ? "complete" : "failed";
        rows += "</td><td><span class=\"status-pill" + state_class + "\">" + html_escape(pill) +
                "</span></td></tr>\n";
    }
    // The note for catalog runs explains why the stage times can exceed the total: four tiles of
    // 60 s run side by side show as 240 s of tool time in a run of roughly 60 s.
    if (data.total_seconds > 0.0 && !data.stages.empty()) {
        const std::string note = data.catalog_run
                                     ? "Whole run, start to final products. Tool times add up the tiles, which run "
                                       "side by side."
                                     : "Whole run, start to final products.";
        rows += "<tr><td class=\"stage\"><strong>Total processing time</strong><span class=\"sub\">" +
                html_escape(note) + "</span></td><td class=\"mono\"></td><td class=\"time\"><strong>" +
                html_escape(report_format_duration(data.total_seconds)) + "</strong></td><td></td></tr>\n";
    }
    return rows;
}

// Lays the nodes out as cards, three to a row, and draws the links as arrows between them. It
// first fixes the corner of every card, since links may point forwards or backwards in the list,
// then emits background, links, cards and legend. SVG paints in document order, so the links have
// to come before the cards to stay behind them. No nodes gives an empty string.
std::string report_workflow_svg(const ReportData& data)
{
    const std::vector<ReportWorkflowNode>& nodes = data.workflow_nodes;
    if (nodes.empty())
        return std::string();
    const std::size_t n = nodes.size();
    std::vector<std::pair<double, double>> corners(n);
    std::map<std::uint32_t, std::size_t> by_id;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t row = i / 3;
        std::size_t column = i % 3;
        // Odd rows run from right to left, so the chain snakes and consecutive cards stay
        // neighbours. Node index 3 has row 1 and column 0, which turns into column 2: it sits at
        // (598, 158), right below index 2 at (598, 42).
        if (row % 2 == 1)
            column = 2 - column;
        // Cards measure 240 x 76, so steps of 280 and 116 leave gaps of 40 both ways for the
        // arrows. The third column ends at 598 + 240 = 838, which leaves 38 of the 876 wide view
        // box, the same margin as on the left.
        corners[i] = {38.0 + 280.0 * static_cast<double>(column), 42.0 + 116.0 * static_cast<double>(row)};
        by_id[nodes[i].id] = i;   // a repeated id: the later node wins
    }
    const std::size_t rows = (n + 2) / 3;
    // Seven nodes make 3 rows and a height of 116 x 2 + 160 = 392: the last cards end at 350 and
    // the legend sits at 374. The lower bound of 1 gives a single row the same 276 as two rows.
    const long long height = 116 * static_cast<long long>(std::max<std::size_t>(1, rows > 0 ? rows - 1 : 0)) + 160;
    const std::string h = std::to_string(height);

    std::string svg = "<svg class=\"workflow-svg\" viewBox=\"0 0 876 " + h +
                      "\" xmlns=\"http://www.w3.org/2000/svg\">"
                      "<defs><pattern id=\"grid\" width=\"24\" height=\"24\" patternUnits=\"userSpaceOnUse\">"
                      "<path d=\"M24 0H0V24\" fill=\"none\" stroke=\"#33302a\" stroke-width=\"1\"/></pattern>"
                      "<marker id=\"arrow\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" markerWidth=\"7\" "
                      "markerHeight=\"7\" orient=\"auto-start-reverse\"><path d=\"M0 0L10 5L0 10z\" "
                      "fill=\"#9fb2c3\"/></marker></defs><rect width=\"100%\" height=\"100%\" rx=\"8\" "
                      "fill=\"#252a2e\"/><rect width=\"100%\" height=\"100%\" fill=\"url(#grid)\"/>";

    for (const ReportWorkflowLink& link : data.workflow_links) {
        const auto from = by_id.find(link.from_id);
        const auto to = by_id.find(link.to_id);
        // A link whose end is not among the nodes is dropped instead of drawn to nowhere; find is
        // used so that the lookup adds no entry to the map.
        if (from == by_id.end() || to == by_id.end())
            continue;
        const auto [fx, fy] = corners[from->second];
        const auto [tx, ty] = corners[to->second];
        std::string d;
        // Corners in different rows lie at least 116 apart, so this tolerance simply means "same
        // row". The line then leaves by the side facing the target, at half the card's height:
        // index 0 to index 1 gives "M278.0 80.0 H298.0 H318.0".
        if (std::fabs(fy - ty) < 1.0) {
            const double sx = tx > fx ? fx + 240.0 : fx;
            const double ex = tx > fx ? tx : tx + 240.0;
            d = "M" + f1(sx) + " " + f1(fy + 38.0) + " H" + f1((sx + ex) / 2.0) + " H" + f1(ex);
        } else {
            // Between rows the line goes from the bottom centre of one card to the top centre of
            // the other, with the sideways part half way between them. Index 2 to index 3 gives
            // "M718.0 118.0 V138.0 H718.0 V158.0".
            d = "M" + f1(fx + 120.0) + " " + f1(fy + 76.0) + " V" + f1((fy + 76.0 + ty) / 2.0) + " H" +
                f1(tx + 120.0) + " V" + f1(ty);
        }
        svg += "<path d=\"" + d + "\" fill=\"none\" stroke=\"#9fb2c3\" stroke-width=\"2.4\" marker-end=\"url(#arrow)\"/>";
    }

    for (std::size_t i = 0; i < n; ++i) {
        const ReportWorkflowNode& node = nodes[i];
        const double x = corners[i].first;
        const double y = corners[i].second;
        const double X = x + 240.0;
        // Here "Failed" outranks the complete flag, the reverse of the order used for the table's
        // pill class. Green is complete and amber is everything else; the same colour serves the
        // card's outline and its status text.
        const std::string status_colour =
            node.status == "Failed" ? "#e34b4b" : (node.complete ? "#2db45a" : "#e8a126");
        const std::string family_colour = report_tool_family_colors(node);
        svg += "<g><rect x=\"" + f1(x) + "\" y=\"" + f1(y) +
               "\" width=\"240\" height=\"76\" rx=\"7\" fill=\"#2e3238\" stroke=\"" + status_colour +
               "\" stroke-width=\"1.5\"/>";
        // The title band, 27 high. Its upper corners are curved by 7 to match the rx of the card
        // below it, while its lower edge is straight; X is the card's right edge.
        svg += "<path d=\"M" + f1(x) + " " + f1(y + 7.0) + "Q" + f1(x) + " " + f1(y) + " " + f1(x + 7.0) + " " +
               f1(y) + "H" + f1(X - 7.0) + "Q" + f1(X) + " " + f1(y) + " " + f1(X) + " " + f1(y + 7.0) + "V" +
               f1(y + 27.0) + "H" + f1(x) + "Z\" fill=\"" + family_colour + "\"/>";
        // The name is shortened before it is escaped; the other way round, the cut could fall
        // inside an entity such as "&amp;".
        svg += "<text x=\"" + f1(x + 11.0) + "\" y=\"" + f1(y + 18.0) +
               "\" font-family=\"Segoe UI,sans-serif\" font-size=\"11\" font-weight=\"700\" fill=\"#fff\">" +
               html_escape(card_name(node.name)) + "</text>";
        // The badge shows the place in the list, counted from 1, and not the node's id. As odd
        // rows run backwards, it also tells the reader which way to follow them.
        svg += "<circle cx=\"" + f1(X - 16.0) + "\" cy=\"" + f1(y + 13.0) + "\" r=\"10\" fill=\"#181f26\"/><text x=\"" +
               f1(X - 16.0) + "\" y=\"" + f1(y + 17.0) + "\" text-anchor=\"middle\" font-size=\"9\" fill=\"#fff\">" +
               std::to_string(i + 1) + "</text>";
        svg += "<text x=\"" + f1(x + 11.0) + "\" y=\"" + f1(y + 50.0) +
               "\" font-family=\"Segoe UI,sans-serif\" font-size=\"9.5\" fill=\"#d5dde3\">" + html_escape(node.family) +
               "</text>";
        svg += "<text x=\"" + f1(x + 11.0) + "\" y=\"" + f1(y + 67.0) +
               "\" font-family=\"Segoe UI,sans-serif\" font-size=\"9\" fill=\"" + status_colour + "\">" +
               html_escape(node.status) + "</text></g>";
    }

    // The legend's colours and labels are written out here, while the cards take theirs from
    // report_tool_family_colors, so a change of palette has to be made in both places. The x
    // offsets are fitted to these label texts by hand.
    svg += "<g transform=\"translate(38 " + std::to_string(height - 18) +
           ")\" font-size=\"9.5\" font-family=\"Segoe UI,sans-serif\" fill=\"#d5dde3\"><text x=\"0\">Tool family:</text>"
           "<circle cx=\"76\" cy=\"-3\" r=\"5\" fill=\"#006d77\"/><text x=\"86\">input</text>"
           "<circle cx=\"132\" cy=\"-3\" r=\"5\" fill=\"#b64f00\"/><text x=\"142\">point-cloud processing</text>"
           "<circle cx=\"265\" cy=\"-3\" r=\"5\" fill=\"#633b91\"/><text x=\"275\">raster/terrain/canopy</text>"
           "<circle cx=\"390\" cy=\"-3\" r=\"5\" fill=\"#747326\"/><text x=\"400\">metrics/tables</text>"
           "<circle cx=\"493\" cy=\"-3\" r=\"5\" fill=\"#45b649\"/><text x=\"503\">trees/vector</text></g></svg>";
    return svg;
}

// Fills the pipeline, workflow, stage, product and quality fragments of out from data. The product
// and quality rows are added through references straight into out, so their order on the page is
// the order of the calls below.
void build_pipeline_sections(const ReportData& data, ReportFragments& out)
{
    out.pipeline_rows = report_pipeline_rows(data);
    out.workflow_svg = report_workflow_svg(data);
    out.stage_sections = report_stage_sections(data);

    bool any = false;
    std::string& rows = out.products_rows;
    report_pipeline_row(any, rows, data.has_dtm, "Digital Terrain Model", "GeoTIFF");
    report_pipeline_row(any, rows, data.has_hillshade, "Hillshade", "GeoTIFF");
    report_pipeline_row(any, rows, data.has_slope, "Slope", "GeoTIFF");
    report_pipeline_row(any, rows, data.has_contours, "Contours",
                        report_product_format(data.contours_path, "Vector", "Vector / GeoJSON"));
    report_pipeline_row(any, rows, data.has_chm, "Canopy Height Model", "GeoTIFF");
    report_pipeline_row(any, rows, data.has_grid, "Grid Metrics", "GeoTIFF");
    report_pipeline_row(any, rows, data.has_cloud_metrics, "CloudMetrics / GridMetrics", "CSV");
    report_pipeline_row(any, rows, data.has_clips, "Clipped plot(s)", "LAZ");
    report_pipeline_row(any, rows, data.has_trees, "Individual trees",
                        report_product_format(data.tree_table_path, "Table", "Vector / LAZ"));
    // A catalog run that processed no tile gets no mosaic row.
    report_pipeline_row(any, rows, data.catalog_run && data.tiles_processed > 0, "Catalog mosaic products", "Multiple");
    // The flag travels by reference through the product rows above, so it may be copied out only
    // after the last of them.
    out.any_product = any;

    std::string& qc = out.qc_rows;
    // An empty name and the literal "Unknown" are both treated as a missing coordinate system.
    const bool crs_known = !data.coordinate_system.empty() && data.coordinate_system != "Unknown";
    report_qc_row(qc, crs_known ? "ok" : "warn", "Coordinate system",
                  crs_known ? data.coordinate_system : std::string("unavailable"));
    if (data.catalog_run) {
        // Tiles still queued raise a warning even if others are done: 10 processed and 2 queued is
        // "warn". The cached count is shown but has no say in the state.
        const bool warn = data.tiles_processed == 0 || data.tiles_queued > 0;
        report_qc_row(qc, warn ? "warn" : "ok", "Catalog tiles",
                      std::to_string(data.tiles_processed) + " processed, " + std::to_string(data.tiles_cached) +
                          " cached, " + std::to_string(data.tiles_queued) + " queued");
    }
    // A terrain model with zero ground points still gets its row, marked as a warning, so the
    // contradiction is visible.
    if (data.has_dtm)
        report_qc_row(qc, data.ground_points_used > 0 ? "ok" : "warn", "Ground points used",
                      report_format_count(data.ground_points_used) + " (" + f1(data.ground_points_pct) + "%)");
    if (data.has_trees)
        report_qc_row(qc, "ok", "Trees detected", report_format_count(data.tree_count));
    // The tallest tree of the tree table stands on the canopy the CHM draws;
    // a top well above the CHM's tallest cell is named, not hidden.
    if (data.has_trees && data.has_chm && data.tallest_tree > 0.0) {
        // The margin of 0.5 is in the report's height unit, and the comparison is strict. With a
        // CHM maximum of 30.0, a tree of 30.4 or exactly 30.5 passes and one of 30.6 warns.
        const bool above = data.tallest_tree > data.chm_height_max + 0.5;
        const std::string unit = " " + data.units.height;
        report_qc_row(qc, above ? "warn" : "ok", "Tallest tree and CHM",
                      f1(data.tallest_tree) + unit + " in the tree table; tallest CHM cell " + f1(data.chm_height_max) +
                          unit + (above ? " (the tree table stands above the CHM)" : ""));
    }
}

} // namespace tarvik::detail
