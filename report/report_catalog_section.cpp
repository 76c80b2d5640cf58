// Catalog section: the tile status map drawn to scale and the failed tiles.

#include <algorithm>
#include <cmath>

#include "report/detail/report_sections.h"
#include "report/report_rows.h"
#include "report/report_text.h"

namespace tarvik::detail {

namespace {

std::string f1(double value)
{
    return report_format_fixed(value, 1);
}

} // namespace

// Returns the map as a base64 SVG data URI, or an empty string when no catalog ran or it has no
// tiles. The extent must be complete before the first tile is drawn, because the scale and both
// axis helpers depend on it.
std::string report_catalog_map(const ReportData& data)
{
    if (!data.catalog_run || data.catalog_tiles.empty())
        return std::string();
    const std::vector<ReportCatalogTile>& tiles = data.catalog_tiles;
    // Seeds the extent from the first tile. The buffer is included so that the dashed outlines fit
    // inside the scaled area as well as the cores.
    double X0 = tiles.front().min_x - tiles.front().buffer;
    double Y0 = tiles.front().min_y - tiles.front().buffer;
    double X1 = tiles.front().max_x + tiles.front().buffer;
    double Y1 = tiles.front().max_y + tiles.front().buffer;
    for (const ReportCatalogTile& tile : tiles) {
        X0 = std::min(X0, tile.min_x - tile.buffer);
        Y0 = std::min(Y0, tile.min_y - tile.buffer);
        X1 = std::max(X1, tile.max_x + tile.buffer);
        Y1 = std::max(Y1, tile.max_y + tile.buffer);
    }
    // One scale serves both axes, so tiles keep their proportions and the tighter fit wins. An
    // extent 1300 wide and 420 high gives min(1.0, 0.5) = 0.5 pixels per unit. The 1e-9 floors
    // prevent division by zero for a flat extent.
    const double s = std::min(420.0 / std::max(Y1 - Y0, 1e-9), 650.0 / std::max(X1 - X0, 1e-9));
    auto sx = [&](double x) { return report_catalog_map_x(X0, s, x); };
    auto sy = [&](double y) { return report_catalog_map_y(Y0, s, y); };

    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 900 520\"><rect width=\"900\" "
                      "height=\"520\" fill=\"#1f2529\"/><text x=\"35\" y=\"25\" fill=\"#e8edf0\" "
                      "font-family=\"Segoe UI,sans-serif\" font-size=\"15\">Catalog tile status map</text>";
    for (const ReportCatalogTile& tile : tiles) {
        const double b = tile.buffer;
        const double w = (tile.max_x - tile.min_x) * s;
        const double h = (tile.max_y - tile.min_y) * s;
        // Blue is Pending in the legend, and any state text other than the three tested below
        // falls back to it too.
        std::string fill = "#4d92df";
        if (tile.state == "Success")
            fill = "#2db45a";
        else if (tile.state == "Running")
            fill = "#f59a23";
        else if (tile.state == "Failed")
            fill = "#d73737";
        // An SVG rectangle starts at its top left corner, so y comes from the largest y of the
        // tile. The buffer adds b on both sides, hence 2.0 * b * s on width and height.
        svg += "<rect x=\"" + f1(sx(tile.min_x - b)) + "\" y=\"" + f1(sy(tile.max_y + b)) + "\" width=\"" +
               f1(w + 2.0 * b * s) + "\" height=\"" + f1(h + 2.0 * b * s) +
               "\" fill=\"none\" stroke=\"#55c8b7\" stroke-width=\"1.2\" stroke-dasharray=\"7 5\"/>";
        // The label sits in the middle of the core, lowered by 4 pixels because SVG places text by
        // its baseline. Progress is a fraction: 0.5 prints as 50%.
        svg += "<rect x=\"" + f1(sx(tile.min_x)) + "\" y=\"" + f1(sy(tile.max_y)) + "\" width=\"" + f1(w) +
               "\" height=\"" + f1(h) + "\" fill=\"" + fill +
               "\" fill-opacity=\".38\" stroke=\"#4d92df\" stroke-width=\"2\"/><text x=\"" + f1(sx(tile.min_x) + w / 2.0) +
               "\" y=\"" + f1(sy(tile.max_y) + h / 2.0 + 4.0) +
               "\" text-anchor=\"middle\" fill=\"#fff\" font-family=\"Segoe UI,sans-serif\" font-size=\"11\">" +
               report_format_fixed(100.0 * tile.progress, 0) + "%</text>";
    }
    svg += "<rect x=\"710\" y=\"55\" width=\"165\" height=\"170\" rx=\"6\" fill=\"#14191c\"/><text x=\"730\" y=\"82\" "
           "fill=\"#fff\" font-family=\"Segoe UI,sans-serif\" font-size=\"14\">Processing status</text>";
    // These colours repeat the ones chosen in the tile loop and have to change together with them.
    const std::pair<const char*, const char*> legend[] = {
        {"Pending", "#4d92df"}, {"Running", "#f59a23"}, {"Success", "#2db45a"}, {"Failed", "#d73737"}};
    int y = 108;
    for (const auto& [label, colour] : legend) {
        svg += "<circle cx=\"730\" cy=\"" + std::to_string(y) + "\" r=\"6\" fill=\"" + colour +
               "\"/><text x=\"746\" y=\"" + std::to_string(y + 4) +
               "\" fill=\"#e4eaed\" font-family=\"Segoe UI,sans-serif\" font-size=\"12\">" + label + "</text>";
        y += 27;
    }
    svg += "<line x1=\"720\" y1=\"250\" x2=\"755\" y2=\"250\" stroke=\"#4d92df\" stroke-width=\"2\"/><text x=\"765\" "
           "y=\"254\" fill=\"#e4eaed\" font-size=\"11\">Core boundary</text><line x1=\"720\" y1=\"276\" x2=\"755\" "
           "y2=\"276\" stroke=\"#55c8b7\" stroke-dasharray=\"7 5\"/><text x=\"765\" y=\"280\" fill=\"#e4eaed\" "
           "font-size=\"11\">Processing buffer</text>";
    // The bar is a fifth of the longer side of the extent, so that a narrow
    // collection still gets a bar one can read; its label stands beside it,
    // clear of the map.
    const double t = std::max(X1 - X0, Y1 - Y0) * 0.2;
    // Rounds the bar down to 1, 2 or 5 times a power of ten. A longer side of 1300 gives t = 260,
    // p = 100 and t / p = 2.6, so L = 200. The floor of 1.0 keeps p at 1 or more, so a tiny extent
    // gets a bar of one unit and the label does not read 0.
    const double p = std::pow(10.0, std::floor(std::log10(std::max(1.0, t))));
    const double L = t / p >= 5.0 ? 5.0 * p : (t / p >= 2.0 ? 2.0 * p : p);
    const std::string e = f1(L * s + 40.0);
    svg += "<line x1=\"40\" y1=\"500\" x2=\"" + e + "\" y2=\"500\" stroke=\"#fff\" stroke-width=\"3\"/><line x1=\"40\" "
           "y1=\"493\" x2=\"40\" y2=\"507\" stroke=\"#fff\" stroke-width=\"2\"/><line x1=\"" + e + "\" y1=\"493\" x2=\"" +
           e + "\" y2=\"507\" stroke=\"#fff\" stroke-width=\"2\"/><text x=\"" + f1(L * s + 50.0) +
           "\" y=\"505\" fill=\"#fff\" font-family=\"Segoe UI,sans-serif\" font-size=\"14\">" +
           report_format_fixed(L, 0) + " " + html_escape(data.units.length) + "</text>";
    svg += "<text x=\"790\" y=\"405\" fill=\"#fff\" font-size=\"18\">N</text><path d=\"M798 420 L786 452 L798 444 L810 "
           "452 Z\" fill=\"#fff\"/></svg>";
    return "data:image/svg+xml;base64," + base64_encode(svg);
}

std::string report_failed_tile_rows(const ReportData& data)
{
    std::string rows;
    for (const ReportCatalogTile& tile : data.catalog_tiles) {
        if (tile.state != "Failed")
            continue;
        // The reason is escaped because it goes into HTML, and an empty one is replaced so that
        // the cell is not blank.
        rows += "<tr><td>[" + f1(tile.min_x) + ", " + f1(tile.min_y) + "] &ndash; [" + f1(tile.max_x) + ", " +
                f1(tile.max_y) + "]</td><td>" +
                html_escape(tile.reason.empty() ? std::string("Unknown error") : tile.reason) + "</td></tr>\n";
    }
    return rows;
}

void build_catalog_section(const ReportData& data, ReportFragments& out)
{
    out.catalog_failed_rows = report_failed_tile_rows(data);
    out.catalog_img = report_catalog_map(data);
}

} // namespace tarvik::detail
