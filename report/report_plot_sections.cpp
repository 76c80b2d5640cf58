// Cloud-metric distributions, clip statistics and sketches, the plot profile
// figure, and the tree table, histograms and statistics.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "pointcloud/point_cloud.h"
#include "report/detail/report_sections.h"
#include "report/report_charts.h"
#include "report/report_inputs.h"
#include "report/report_raster.h"
#include "report/report_rows.h"
#include "report/report_text.h"
#include "report/report_units.h"

namespace tarvik::detail {

namespace {

// An unset path is turned down before the lookup, so callers can pass optional report paths
// straight in.
bool file_exists(const std::filesystem::path& path)
{
    return !path.empty() && !report_first_existing({path}).empty();
}

// Base64 keeps the quotes, angle brackets and # signs of the markup from ending or breaking the
// attribute that holds the URI.
std::string svg_uri(const std::string& svg)
{
    return "data:image/svg+xml;base64," + base64_encode(svg);
}

// Rounds halves away from zero and turns NaN or infinity into 0. The clamp runs first because
// lround has no defined result beyond the range of long, and 1e9 still fits the 32-bit int that
// callers cast to.
long nearest(double value)
{
    return std::isfinite(value) ? std::lround(std::clamp(value, -1.0e9, 1.0e9)) : 0;
}

void cloud_metric_charts(const ReportData& data, ReportFragments& out)
{
    if (!data.has_cloud_metrics)
        return;
    out.distributions_img = report_box_plot_svg(
        {report_series(ReportSeries::MeanHeight, data.plot_mean_heights, data.units.height),
         report_series(ReportSeries::HeightSd, data.plot_height_sds, data.units.height),
         report_series(ReportSeries::MaxHeight, data.plot_max_heights, data.units.height)},
        report_unit_title("Height", data.units.height));
    // Cover is a percentage and cannot share an axis with heights, so it gets a chart of its own;
    // without cover values the field stays as it was.
    if (!data.plot_covers.empty())
        out.distributions_cover_img =
            report_box_plot_svg({report_series(ReportSeries::CanopyCover, data.plot_covers)}, "Canopy cover (%)");
    const std::filesystem::path sample =
        file_exists(data.normalized_sample_path) ? data.normalized_sample_path : data.clip_sample_path;
    if (file_exists(sample)) {
        PointCloud cloud;
        std::string error;
        // Dividing by length_m turns metres into cloud units: with 0.3048 m per unit the width is
        // 20 / 0.3048, about 65.6 units. A sample that fails to load leaves the picture out.
        if (report_load_sample(sample, 600000, cloud, error) && !cloud.points.empty())
            // A 20 m transect, in the sample's units.
            out.dist_plot_img =
                report_height_profile_svg(cloud.points, report_unit_title("Height above ground", data.units.height),
                                          20.0 / data.units.length_m, data.units.length);
    }
}

// The stats block depends on has_clips, while the geometry sketch, returns chart and clip mode are
// filled in either case.
void clip_sections(const ReportData& data, ReportFragments& out)
{
    double lo = 0.0, hi = 0.0, median = 0.0, total = 0.0;
    // The extremes are dereferenced straight away, which is undefined on an empty list; without
    // areas the four figures keep their zeros.
    if (!data.clip_areas_ha.empty()) {
        lo = *std::min_element(data.clip_areas_ha.begin(), data.clip_areas_ha.end());
        hi = *std::max_element(data.clip_areas_ha.begin(), data.clip_areas_ha.end());
        median = report_median(data.clip_areas_ha);
        for (double a : data.clip_areas_ha)
            total += a;
    }
    if (data.has_clips) {
        out.clip_stats = "<div class=\"stats\"><div class=\"stat accent-forest\"><div class=\"label\">Clips "
                         "created</div><div class=\"value\">" +
                         report_format_count(data.plot_count) +
                         "</div></div><div class=\"stat\"><div class=\"label\">Median clip area</div><div "
                         "class=\"value\">" +
                         report_format_fixed(median, 3) +
                         "<small>ha</small></div></div><div class=\"stat\"><div class=\"label\">Area range</div><div "
                         "class=\"value\">" +
                         report_format_fixed(lo, 3) + "&ndash;" + report_format_fixed(hi, 3) +
                         "<small>ha</small></div></div><div class=\"stat accent-terrain\"><div class=\"label\">Total "
                         "clipped area</div><div class=\"value\">" +
                         report_format_fixed(total, 2) + "<small>ha</small></div></div></div>";
    }
    out.clip_geometry_svg = report_plot_shape_svg(data.clip_shape, data.has_clips ? median : 0.0);
    out.clip_returns_svg = report_returns_chart_svg(data.plot_names, data.plot_point_counts, data.plot_ground_counts,
                                                    data.plot_vegetation_counts);
    out.clip_mode = data.clip_mode;
    // The mode from the data stands unless a workflow node mentions a bounding box in its name or
    // method summary. The first such node settles it.
    for (const ReportWorkflowNode& node : data.workflow_nodes) {
        std::string text = node.name + " " + node.method_summary;
        // Lowers ASCII letters without the locale, so "BBox" matches "bbox"; other bytes, such as
        // those of UTF-8 letters, pass through unchanged.
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        if (report_contains(text, "bounding box") || report_contains(text, "bbox")) {
            out.clip_mode = "Bounding box";
            break;
        }
    }
}

// Eight characters hold the # sign, six hex digits and the terminator. Position 0 of palette 1 is
// 235, 229, 205 and gives #ebe5cd.
std::string hex_colour(double t)
{
    std::uint8_t r = 0, g = 0, b = 0;
    report_palette_color(1, t, r, g, b);
    char text[8];
    std::snprintf(text, sizeof(text), "#%02x%02x%02x", r, g, b);
    return text;
}

// Draws the sample seen from the side, x across and z up, with a bar histogram of heights to its
// right, then wraps that bitmap in an SVG with colour scale and labels. An early return leaves
// plotdetail_img untouched.
void plot_profile(const ReportData& data, ReportFragments& out)
{
    if (!data.has_clips)
        return;
    const std::filesystem::path sample = data.has_normalization && file_exists(data.normalized_sample_path)
                                             ? data.normalized_sample_path
                                             : data.clip_sample_path;
    PointCloud cloud;
    std::string error;
    // The tests run in this order so that loading needs an existing file, and front() below needs
    // at least one loaded point.
    if (!file_exists(sample) || !report_load_sample(sample, 2000000, cloud, error) || cloud.points.empty())
        return;
    const std::vector<Point>& points = cloud.points;
    double x0 = points.front().x, x1 = x0, z0 = points.front().z, z1 = z0;
    for (const Point& p : points) {
        x0 = std::min(x0, static_cast<double>(p.x));
        x1 = std::max(x1, static_cast<double>(p.x));
        z0 = std::min(z0, static_cast<double>(p.z));
        z1 = std::max(z1, static_cast<double>(p.z));
    }
    // The lower limit keeps the divisions below defined when the points share one x or one z; a
    // flat sample then lands wholly on the bottom row.
    const double dx = std::max(0.001, x1 - x0);
    const double dz = std::max(0.001, z1 - z0);

    // Columns 0 to 739 take the points and 760 to 880 the histogram, which leaves a gap between
    // them.
    ReportRgbImage image(900, 340, 255, 255, 255);
    for (const Point& p : points) {
        // With dx = 20, a point 10 units from the left edge falls at 369.5 and is drawn at column
        // 370.
        const int px = static_cast<int>(nearest((p.x - x0) / dx * 739.0));
        // Image rows grow downwards, so the lowest point goes to row 330 and the highest to row
        // 10.
        const int py = static_cast<int>(nearest(330.0 - (p.z - z0) / dz * 320.0));
        std::uint8_t r = 0, g = 0, b = 0;
        report_palette_color(1, (p.z - z0) / dz, r, g, b);
        // A 3 by 3 square around the point, as the end coordinates are exclusive. Where squares
        // overlap, the later point in the sample wins.
        image.fill_rect(px - 1, py - 1, px + 2, py + 2, r, g, b);
    }
    const double bin = data.plot_profile_bin > 0.0 ? data.plot_profile_bin : 1.2;
    // Rounds up so the bins reach the top: dz = 10 with a bin of 1.2 gives 8.33, hence 9 bins.
    long long bins = static_cast<long long>(std::ceil(dz / bin));
    if (bins < 2)
        bins = 1;
    bins = std::min<long long>(bins, 100000);   // a tiny bin over a tall sample stays drawable
    std::vector<std::uint64_t> counts(static_cast<std::size_t>(bins), 0);
    for (const Point& p : points) {
        // The highest point can sit exactly on the upper edge: dz = 10 with a bin of 2 gives j = 5
        // for bins 0 to 4, and the clamp puts it in bin 4. If the bin count was capped, higher
        // points gather there too.
        long long j = static_cast<long long>(std::floor((p.z - z0) / bin));
        j = std::clamp<long long>(j, 0, bins - 1);
        ++counts[static_cast<std::size_t>(j)];
    }
    const double most = static_cast<double>(std::max<std::uint64_t>(1, *std::max_element(counts.begin(), counts.end())));
    for (long long j = 0; j < bins; ++j) {
        // Same vertical scale as the points, so a bar stands beside the heights it counts. The
        // last bin may pass the top, as 9 bins of 1.2 over dz = 10 end at row -16, and fill_rect
        // cuts that off.
        const long ya = nearest(330.0 - static_cast<double>(j) * bin / dz * 320.0);
        const long yb = nearest(330.0 - static_cast<double>(j + 1) * bin / dz * 320.0);
        // The fullest bin gets 120 pixels; one with a quarter of its count gets 30. An empty bin
        // is still drawn one pixel long.
        const long length = nearest(static_cast<double>(counts[static_cast<std::size_t>(j)]) / most * 120.0);
        std::uint8_t r = 0, g = 0, b = 0;
        // Coloured by the middle of the bin, which can lie above the sample: bin 8 of 1.2 over dz
        // = 10 gives 1.02, held to 1.
        report_palette_color(1, std::clamp((static_cast<double>(j) + 0.5) * bin / dz, 0.0, 1.0), r, g, b);
        image.fill_rect(760, static_cast<int>(std::min(ya, yb)), 760 + static_cast<int>(std::max<long>(1, length)),
                        static_cast<int>(std::max(ya, yb)), r, g, b);
    }
    std::string png;
    if (!ReportRgbImage::encode_png(image, png))
        return;
    std::string svg = "<svg viewBox=\"0 0 1054 394\" xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"100%\" "
                      "height=\"100%\" fill=\"#ffffff\"/>";
    svg += "<image x=\"50.0\" y=\"10\" width=\"900\" height=\"340\" href=\"data:image/png;base64," + base64_encode(png) +
           "\"/><rect x=\"50.0\" y=\"10\" width=\"900\" height=\"340\" fill=\"none\" stroke=\"#c9c5bb\"/>";
    // The gradient runs from y = 1 to y = 0, so the 0% stop, the low colour, is at the bottom.
    svg += "<defs><linearGradient id=\"pcbar\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\">";
    for (int i = 0; i <= 4; ++i)
        svg += "<stop offset=\"" + std::to_string(25 * i) + "%\" stop-color=\"" + hex_colour(0.25 * i) + "\"/>";
    svg += "</linearGradient></defs><rect x=\"964.0\" y=\"10.0\" width=\"20.0\" height=\"340.0\" fill=\"url(#pcbar)\" "
           "stroke=\"#252a2e\"/>";
    for (int i = 0; i <= 4; ++i) {
        // Ticks go from 350, the foot of the colour bar, to 10, its top. For z from 0 to 20 the
        // second tick is at 265 and reads 5.0.
        const double v = 350.0 - 85.0 * i;
        const double z = z0 + (z1 - z0) * 0.25 * i;
        svg += "<line x1=\"984.0\" y1=\"" + report_format_fixed(v, 1) + "\" x2=\"989.0\" y2=\"" +
               report_format_fixed(v, 1) + "\" stroke=\"#252a2e\"/><text x=\"992.0\" y=\"" +
               report_format_fixed(v + 4.0, 1) + "\" font-size=\"10\">" + report_format_fixed(z, 1) + "</text>";
    }
    const std::string height = html_escape(report_unit_title("Height", data.units.height));
    svg += "<text x=\"984.0\" y=\"6\" font-size=\"10\" text-anchor=\"end\">" + height +
           "</text><text x=\"420.0\" y=\"370.0\" font-size=\"11\" text-anchor=\"middle\" font-weight=\"600\">" +
           html_escape(report_unit_title("X", data.units.length)) +
           "</text><text x=\"14\" y=\"180.0\" font-size=\"11\" transform=\"rotate(-90 14 180.0)\" "
           "text-anchor=\"middle\">" + height + "</text></svg>";
    out.plotdetail_img = svg_uri(svg);
}

void tree_sections(const ReportData& data, ReportFragments& out)
{
    out.tree_sample_rows = report_tree_sample_rows(data);
    // The tree tables are in their cloud's units: heights in z, crowns in x and y.
    const std::string height = report_unit_title("Tree height", data.units.height);
    const std::string crown = report_unit_title("Crown diameter", data.units.length);
    out.tree_height_hist = report_values_histogram_svg(data.tree_heights, height, "Number of trees");
    out.tree_crown_hist = report_values_histogram_svg(data.tree_crown_diameters, crown, "Number of trees");
    out.tree_stats_rows =
        report_metric_stats_row(height, data.tree_heights) +
        report_metric_stats_row(report_unit_title("Crown base height", data.units.height), data.tree_crown_base_heights) +
        report_metric_stats_row(crown, data.tree_crown_diameters);
    // The sketch shows the first sample tree; without samples the field stays as it was.
    if (!data.tree_samples.empty())
        out.tree_illus_svg = report_tree_profile_svg(data.tree_samples.front(), data.units);
}

} // namespace

// Gives one table row per sample tree, in list order, and an empty string without samples. A crown
// base height that is not finite prints as "unavailable", and the condition is escaped because it
// is free text inside markup.
std::string report_tree_sample_rows(const ReportData& data)
{
    std::string rows;
    for (const ReportTreeSample& tree : data.tree_samples)
        rows += "<tr><td>" + std::to_string(tree.id) + "</td><td>" + report_format_fixed(tree.height, 2) +
                "</td><td>" +
                (std::isfinite(tree.crown_base_height) ? report_format_fixed(tree.crown_base_height, 2)
                                                       : std::string("unavailable")) +
                "</td><td>" +
                report_format_fixed(tree.crown_diameter, 2) + "</td><td>" + html_escape(tree.condition) +
                "</td></tr>\n";
    return rows;
}

// The four steps write separate fields of out and read none of them back, so none depends on
// another having run.
void build_plot_and_tree_sections(const ReportData& data, ReportFragments& out)
{
    cloud_metric_charts(data, out);
    clip_sections(data, out);
    plot_profile(data, out);
    tree_sections(data, out);
}

} // namespace tarvik::detail
