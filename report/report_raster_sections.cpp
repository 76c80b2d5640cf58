// Raster product maps and histograms, contours over the DTM, further terrain
// products, point density before and after homogenisation, and canopy gaps.

#include <algorithm>
#include <fstream>

#include "report/detail/report_sections.h"
#include "report/report_charts.h"
#include "report/report_raster.h"
#include "report/report_rows.h"
#include "report/report_text.h"
#include "report/report_units.h"

namespace tarvik::detail {

namespace {

// Figures never need more than this many cells on the longer side.
constexpr int kFigureCells = 480;

// The valid cells of a product at its own resolution, and their cell size.
struct ProductCells {
    // Cells without a usable value are left out, so an index here no longer gives a row or column
    // of the raster.
    std::vector<float> values;
    double cell_size = 1.0;
};

// Maps are drawn from at most kFigureCells a side; the histogram and the
// statistics beside them count every cell of the product, and the map's
// colour bar spans the product's own range. A product too large to hold
// whole keeps the figure's cells.
ProductCells product_cells(const std::filesystem::path& path, ReportRaster& figure)
{
    // The file is read a second time, now with a limit of 0 so that nothing is decimated. This
    // full raster lives only until the return, and the caller keeps drawing from its reduced one.
    ReportRaster full;
    if (!report_read_geotiff(path, full, 0))
        return {report_valid_values(figure), figure.cell_size};
    ProductCells cells{report_valid_values(full), full.cell_size};
    // A decimated read can skip the lowest or highest cell, so the full range replaces the one in
    // the figure. Without a valid cell there is no range to copy and the figure keeps its own.
    if (!cells.values.empty()) {
        figure.min_value = full.min_value;
        figure.max_value = full.max_value;
    }
    return cells;
}

std::string cell_histogram(const std::string& label, const std::vector<float>& values)
{
    return report_histogram_svg(label, values, 14, "Number of cells");
}

// Fills map and histogram of one product. When the product is absent or cannot be read, both
// strings stay as the caller passed them.
void raster_figure(bool present, const std::filesystem::path& path, int palette, const std::string& bar_label,
                   const std::string& hist_label, std::string& map, std::string& histogram)
{
    if (!present)
        return;
    ReportRaster raster;
    if (!report_read_geotiff(path, raster, kFigureCells))
        return;
    // Has to run before the map is drawn, because it also writes the full value range into raster,
    // which the colour bar then uses.
    const ProductCells cells = product_cells(path, raster);
    map = report_colorbar_svg(raster, palette, bar_label);
    histogram = cell_histogram(hist_label, cells.values);
}

// Appends one block per extra terrain product to html, in the order of the list. A product that
// cannot be read or drawn is skipped and the loop goes on with the next.
void terrain_extras(const ReportData& data, std::string& html)
{
    for (const ReportTerrainExtra& extra : data.terrain_extras) {
        ReportRaster raster;
        if (!report_read_geotiff(extra.path, raster, kFigureCells))
            continue;
        const ProductCells cells = product_cells(extra.path, raster);
        const std::string figure = report_colorbar_svg(raster, 1, extra.title);
        // Tested before anything is appended, so a failed picture leaves no heading or caption
        // behind.
        if (figure.empty())
            continue;
        const std::string histogram = cell_histogram(extra.title, cells.values);
        // The escaped title goes into both element text and the alt attribute. The chart functions
        // above get the raw title instead.
        const std::string title = html_escape(extra.title);
        const std::string description = extra.description.empty()
                                            ? std::string("Product derived from the Digital Terrain Model.")
                                            : extra.description;
        html += "<div class=\"sec-head\" style=\"margin-top:8px;\"><span class=\"no\">&bull;</span><h2>" + title +
                "</h2><div class=\"rule\"></div></div>";
        html += "<div class=\"figure\"><img src=\"" + figure + "\" alt=\"" + title +
                " render\"><div class=\"figure-cap\"><div class=\"cap-label\">Terrain</div><h3>" + title + "</h3><p>" +
                html_escape(description) + "</p></div></div>";
        // The picture stands without its distribution when no histogram came back.
        if (!histogram.empty())
            html += "<div class=\"figure-wide\">" + histogram + "<div class=\"cap-row\"><div><h3>" + title +
                    " distribution</h3></div><p>Every valid cell. Dashed lines mark mean &plusmn; 1 SD.</p></div></div>";
    }
}

double sum_of(const std::vector<float>& values)
{
    // Summed in double because a float total stops growing in steps of 1 at 16777216, which a
    // large raster can reach.
    double sum = 0.0;
    for (float v : values)
        sum += v;
    return sum;
}

// Needs the density map after homogenisation; if that one cannot be read, the earlier map is not
// looked at either. The earlier map is optional and adds its own statistics, the share of points
// removed and a second picture.
void density(const ReportData& data, ReportFragments& out)
{
    if (!data.has_density)
        return;
    ReportRaster after;
    if (!report_read_geotiff(data.density_path, after, kFigureCells))
        return;
    const ProductCells after_cells = product_cells(data.density_path, after);
    const std::vector<float>& after_values = after_cells.values;
    out.density_cells = after_values.size();
    report_value_stats(after_values, out.density_mean, out.density_sd, out.density_min, out.density_max);

    ReportRaster before;
    if (data.has_density_before && report_read_geotiff(data.density_before_path, before, kFigureCells)) {
        const ProductCells before_cells = product_cells(data.density_before_path, before);
        const std::vector<float>& before_values = before_cells.values;
        out.density_before_cells = before_values.size();
        report_value_stats(before_values, out.density_before_mean, out.density_before_sd, out.density_before_min,
                           out.density_before_max);
        // Points per square metre times each map's own cell area.
        const double points_before = sum_of(before_values) * before_cells.cell_size * before_cells.cell_size;
        // The cell sizes may differ, so sums of densities cannot be compared directly. For
        // example, 100 cells of 8 at 0.5 m hold 800 * 0.25 = 200 points, and 50 cells of 3 at 1 m
        // hold 150, which gives (1 - 150 / 200) * 100 = 25 percent removed.
        const double points_after = sum_of(after_values) * after_cells.cell_size * after_cells.cell_size;
        // Guards the division; with no points before, the percentage keeps the value it had. It
        // turns negative when the later map holds more points.
        if (points_before > 0.0)
            out.density_removed_pct = (1.0 - points_after / points_before) * 100.0;
        // Both maps share the top of the colour range; the low ends stay their own.
        after.max_value = before.max_value;
        out.density_before_img = report_colorbar_svg(before, 1, "Density (pts/m2)");
        out.density_before_drawn = true;
    }
    // Drawn after the branch above, which may have changed the top of its colour range. The
    // histogram takes the cell values themselves and is not affected by that change.
    out.density_img = report_colorbar_svg(after, 1, "Density (pts/m2)");
    out.density_hist = cell_histogram("Density (pts/m2)", after_values);
}

// Works from two independent inputs: the statistics table gives the rows and totals, the raster
// gives the map. Without a readable table the count and totals are zero and the map can still
// appear.
void canopy_gaps(const ReportData& data, ReportFragments& out)
{
    if (!data.has_canopy_gaps)
        return;
    std::vector<ReportGapRow> gaps;
    if (!data.gap_stats_path.empty()) {
        std::ifstream in(data.gap_stats_path);
        std::string line;
        if (in.is_open() && std::getline(in, line)) {
            // In a file with CRLF line ends getline leaves the carriage return, which would keep
            // the last column name from matching.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const std::vector<std::string> header = report_split_csv_line(line);
            const int id_column = report_column_index(header, "gap_id");
            const int area_column = report_column_index(header, "area_m2");
            // The gap polygons' short field names, else the statistics
            // table's own column names (the program writes the table with
            // the long ones).
            auto column = [&header](const char* name, const char* tableName) {
                // The short name wins when a table has both.
                const int found = report_column_index(header, name);
                return found >= 0 ? found : report_column_index(header, tableName);
            };
            const int perim_column = column("perim_m", "perimeter_m");
            const int diameter_column = column("eqdiam_m", "equivalent_diameter_m");
            const int chm_column = column("chm_mean", "chm_mean_m");
            // A missing column or a row that is too short counts as 0.0, so an incomplete row is
            // still kept as a gap.
            auto measure = [](const std::vector<std::string>& cells, int column) {
                return column >= 0 && static_cast<std::size_t>(column) < cells.size()
                           ? report_parse_double(cells[static_cast<std::size_t>(column)])
                           : 0.0;
            };
            while (std::getline(in, line)) {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                if (line.empty())
                    continue;
                const std::vector<std::string> cells = report_split_csv_line(line);
                ReportGapRow gap;
                // Without an id the gap gets its position in the file, counted from 1: the list is
                // still empty at the first row, so 0 + 1 = 1. Blank lines use up no number, and
                // the later sort does not change the ids.
                gap.gap_id = id_column >= 0 && static_cast<std::size_t>(id_column) < cells.size()
                                 ? static_cast<std::int32_t>(report_parse_int(cells[static_cast<std::size_t>(id_column)]))
                                 : static_cast<std::int64_t>(gaps.size()) + 1;
                gap.area_m2 = measure(cells, area_column);
                gap.perim_m = measure(cells, perim_column);
                gap.eqdiam_m = measure(cells, diameter_column);
                gap.chm_mean = measure(cells, chm_column);
                gaps.push_back(gap);
            }
        }
    }
    // Count, total, mean and maximum cover all gaps read, not just the rows shown below.
    out.gap_count = gaps.size();
    double total = 0.0;
    double largest = 0.0;
    for (const ReportGapRow& gap : gaps) {
        total += gap.area_m2;
        largest = std::max(largest, gap.area_m2);
    }
    // One hectare is 10000 square metres, so 25000 m2 gives 2.5 ha.
    out.gap_total_ha = total / 10000.0;
    // An empty list would otherwise divide 0 by 0 and give NaN.
    out.gap_mean_m2 = gaps.empty() ? 0.0 : total / static_cast<double>(gaps.size());
    out.gap_max_m2 = largest;
    // Must come before the rows are cut off, since the note under the table calls them the
    // largest.
    report_sort_gaps_by_area(gaps);
    // The same limit of 14 decides below whether the note appears, so both have to change
    // together.
    const std::size_t shown = std::min<std::size_t>(14, gaps.size());
    for (std::size_t i = 0; i < shown; ++i) {
        const ReportGapRow& gap = gaps[i];
        out.gap_rows += "<tr><td>" + std::to_string(gap.gap_id) + "</td><td>" + report_format_fixed(gap.area_m2, 1) +
                        "</td><td>" + report_format_fixed(gap.perim_m, 1) + "</td><td>" +
                        report_format_fixed(gap.eqdiam_m, 1) + "</td><td>" + report_format_fixed(gap.chm_mean, 2) +
                        "</td></tr>";
    }
    if (gaps.size() > 14)
        out.gap_rows += "<tr><td colspan=\"5\">Showing the " + std::to_string(shown) + " largest of " +
                        std::to_string(gaps.size()) + " gaps.</td></tr>";
    // This map has no histogram and skips product_cells, so its colours span the range of the
    // reduced read.
    if (!data.gap_raster_path.empty()) {
        ReportRaster raster;
        if (report_read_geotiff(data.gap_raster_path, raster, kFigureCells))
            out.gap_img = report_colorbar_svg(raster, 1, "Canopy gap map");
    }
}

} // namespace

// Fills the raster parts of out, product by product. One that is absent or unreadable does not
// stop those after it.
void build_raster_sections(const ReportData& data, ReportFragments& out)
{
    // Each product keeps its source's z unit, and its titles name it.
    const auto z_title = [&data](const std::filesystem::path& raster, const char* title) {
        return report_raster_z_title(raster, data.units, title);
    };
    // The titles are built before raster_figure tests whether the product is present, so
    // report_raster_z_title also gets the path of an absent product.
    raster_figure(data.has_dtm, data.dtm_path, 0, z_title(data.dtm_path, "Elevation"),
                  z_title(data.dtm_path, "Elevation"), out.dtm_img, out.dtm_hist);
    raster_figure(data.has_chm, data.chm_path, 1, z_title(data.chm_path, "Height"),
                  z_title(data.chm_path, "Canopy height"), out.chm_img, out.chm_hist);
    raster_figure(data.has_grid, data.grid_path, 1, z_title(data.grid_path, "Height"),
                  z_title(data.grid_path, "Mean height"), out.grid_img, out.grid_hist);
    raster_figure(data.has_hillshade, data.hillshade_path, 0, "Hillshade value", "Hillshade value", out.hillshade_img,
                  out.hillshade_hist);
    raster_figure(data.has_slope, data.slope_path, 1, "Slope (deg)", "Slope (deg)", out.slope_img, out.slope_hist);

    // The contours are drawn over the terrain model, so both products are needed.
    if (data.has_contours && data.has_dtm) {
        ReportRaster dtm;
        if (report_read_geotiff(data.dtm_path, dtm, kFigureCells)) {
            const std::vector<ReportPolyline> lines = report_read_contour_lines(data.contours_path);
            // With no lines the picture would only repeat the plain elevation map, so contours_img
            // is left alone.
            if (!lines.empty())
                out.contours_img = report_colorbar_svg(dtm, 0, z_title(data.dtm_path, "Elevation"), &lines);
        }
    }
    terrain_extras(data, out.terrain_extra_html);
    density(data, out);
    canopy_gaps(data, out);
}

} // namespace tarvik::detail
