#include "report/report_figures_v2.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "report/report_rows.h"
#include "report/report_text.h"

namespace tarvik {

namespace {

const char* const kSvgNamespace = "http://www.w3.org/2000/svg";

std::string f0(double v) { return report_format_fixed(v, 0); }
std::string f1(double v) { return report_format_fixed(v, 1); }
std::string f2(double v) { return report_format_fixed(v, 2); }

// A round scale-bar length of about a fifth of the ground width.
double scaleBarLength(double groundWidth)
{
    const double raw = 0.2 * groundWidth;
    const double p = std::pow(10.0, std::floor(std::log10(std::max(raw, 1.0))));
    return raw / p >= 5.0 ? 5.0 * p : (raw / p >= 2.0 ? 2.0 * p : p);
}

std::string svgUri(const std::string& svg) { return "data:image/svg+xml;base64," + base64_encode(svg); }

} // namespace

// ------------------------------------------------------------ raster figures

std::string report_raster_figure_v2(const ReportRaster& raster, int ramp, const std::string& unit_label,
                                    const std::vector<ReportTreePoint>* trees,
                                    const std::vector<ReportPolyline>* polylines)
{
    if (raster.width < 1 || raster.height < 1)
        return std::string();
    const std::string png = trees       ? report_raster_png_with_markers(raster, ramp, *trees)
                            : polylines ? report_raster_png_with_lines(raster, ramp, *polylines)
                                        : report_raster_png(raster, ramp);
    if (png.empty())
        return std::string();
    const std::string source = "data:image/png;base64," + base64_encode(png);

    const int x = std::max(1, static_cast<int>(std::ceil(std::max(raster.width, raster.height) / 760.0)));
    const double w = std::max(1, raster.width / x);
    const double h = std::max(1, raster.height / x);
    const double H = std::min(650.0 * h / w, 412.0);
    const double T = (412.0 - H) / 2.0 + 28.0;

    std::string svg;
    svg.reserve(source.size() + 4096);
    svg += "<svg viewBox=\"0 0 850 520\" xmlns=\"";
    svg += kSvgNamespace;
    svg += "\"><defs><linearGradient id=\"cbar2\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\">";
    for (int i = 0; i <= 4; ++i)
        svg += "<stop offset=\"" + f0(25.0 * i) + "%\" stop-color=\"" + report_palette_hex(ramp, 0.25 * i) + "\"/>";
    svg += "</linearGradient></defs><rect width=\"850\" height=\"520\" fill=\"#ffffff\"/>";
    svg += "<image x=\"" + f1(10) + "\" y=\"" + f1(T) + "\" width=\"" + f1(650) + "\" height=\"" + f1(H) +
           "\" href=\"" + source +
           "\" preserveAspectRatio=\"none\" style=\"image-rendering:pixelated;image-rendering:crisp-edges;\"/>";
    svg += "<rect x=\"" + f1(10) + "\" y=\"" + f1(T) + "\" width=\"" + f1(650) + "\" height=\"" + f1(H) +
           "\" fill=\"none\" stroke=\"#c9c5bb\"/>";
    svg += "<rect x=\"" + f1(730) + "\" y=\"" + f1(T) + "\" width=\"" + f1(22) + "\" height=\"" + f1(H) +
           "\" fill=\"url(#cbar2)\" stroke=\"#252a2e\"/>";
    // The difference and its multiple in single precision: a raster without
    // usable cells (extremes at +-FLT_MAX) labels every tick 0.0.
    const float difference = raster.max_value - raster.min_value;
    for (int j = 0; j <= 4; ++j) {
        const double y = T + H - j * H / 4.0;
        const float multiple = difference * static_cast<float>(j);
        const double label = static_cast<double>(raster.min_value) + static_cast<double>(multiple) * 0.25;
        svg += "<line x1=\"" + f1(752) + "\" y1=\"" + f1(y) + "\" x2=\"" + f1(757) + "\" y2=\"" + f1(y) +
               "\" stroke=\"#252a2e\"/>";
        svg += "<text x=\"" + f1(760) + "\" y=\"" + f1(y + 4) + "\" font-size=\"14\">" + f1(label) + "</text>";
    }
    svg += "<text x=\"" + f1(752) + "\" y=\"" + f1(T - 10) + "\" font-size=\"14\" text-anchor=\"end\">" +
           html_escape(unit_label) + "</text>";
    const double ground = std::max(raster.width * raster.cell_size, 1.0);
    const double length = scaleBarLength(ground);
    const double ys = T + H - 14.0;
    svg += "<line x1=\"" + f1(18) + "\" y1=\"" + f1(ys) + "\" x2=\"" + f1(18 + 650 * length / ground) + "\" y2=\"" +
           f1(ys) + "\" stroke=\"#252a2e\" stroke-width=\"2.5\"/>";
    svg += "<text x=\"" + f1(18) + "\" y=\"" + f1(ys - 9) + "\" font-size=\"14\">" + f0(length) + " " +
           html_escape(raster.length_unit) + "</text>";
    const double yn = T + 30.0;
    svg += "<text x=\"" + f1(636) + "\" y=\"" + f1(yn - 14) +
           "\" font-size=\"15\" font-weight=\"700\" text-anchor=\"middle\">N</text>";
    svg += "<polygon points=\"" + f1(636) + "," + f1(yn - 8) + " " + f1(629) + "," + f1(yn + 10) + " " + f1(643) +
           "," + f1(yn + 10) + "\" fill=\"#252a2e\"/>";
    svg += "</svg>";
    return svgUri(svg);
}

TreeDensityMap report_tree_density_map_v2(const ReportRaster& raster, const std::vector<ReportTreePoint>& trees,
                                          double cell_size, double metres_per_unit)
{
    TreeDensityMap out;
    out.cell_size = cell_size;
    if (raster.width <= 0 || raster.height <= 0 || trees.empty())
        return out;
    const double hectares = std::max(cell_size * cell_size / 10000.0, 1e-12);
    // The cells in the raster's own units.
    if (std::isfinite(metres_per_unit) && metres_per_unit > 0.0)
        cell_size /= metres_per_unit;
    const double xa = raster.origin_x, xb = raster.origin_x + raster.width * raster.pixel_width;
    const double ya = raster.origin_y, yb = raster.origin_y + raster.height * raster.pixel_height;
    const double xMin = std::min(xa, xb), xMax = std::max(xa, xb);
    const double yMin = std::min(ya, yb), yMax = std::max(ya, yb);
    const long columns = std::max(1L, static_cast<long>(std::ceil((xMax - xMin) / cell_size)));
    const long rows = std::max(1L, static_cast<long>(std::ceil((yMax - yMin) / cell_size)));
    std::vector<double> density(static_cast<std::size_t>(columns * rows), 0.0);
    for (const ReportTreePoint& tree : trees) {
        if (!(tree.x >= xMin && tree.x < xMax && tree.y >= yMin && tree.y < yMax))
            continue;
        const long c = std::clamp(static_cast<long>(std::trunc((tree.x - xMin) / cell_size)), 0L, columns - 1);
        const long r = std::clamp(static_cast<long>(std::trunc((tree.y - yMin) / cell_size)), 0L, rows - 1);
        density[static_cast<std::size_t>(r * columns + c)] += 1.0;
    }
    double sum = 0.0;
    for (double& d : density) {
        d /= hectares;
        sum += d;
    }
    out.cells = static_cast<std::uint64_t>(rows * columns);
    out.mean = sum / static_cast<double>(out.cells);
    std::vector<double> sorted = density;
    std::sort(sorted.begin(), sorted.end());
    out.median = report_sorted_quantile_v2(sorted, 0.5);
    out.p95 = report_sorted_quantile_v2(sorted, 0.95);
    out.maximum = sorted.back();

    const double top = std::max(out.maximum, 1.0);
    std::string svg = "<svg viewBox=\"0 0 700 300\" xmlns=\"";
    svg += kSvgNamespace;
    svg += "\"><rect width=\"700\" height=\"300\" fill=\"#fff\"/>";
    const double cw = 585.0 / static_cast<double>(columns), ch = 254.0 / static_cast<double>(rows);
    for (long r = 0; r < rows; ++r) {
        for (long c = 0; c < columns; ++c) {
            const double t = std::clamp(density[static_cast<std::size_t>(r * columns + c)] / top, 0.0, 1.0);
            svg += "<rect x=\"" + f2(20 + c * cw) + "\" y=\"" + f2(12 + (rows - 1 - r) * ch) + "\" width=\"" +
                   f2(cw + 0.2) + "\" height=\"" + f2(ch + 0.2) + "\" fill=\"" + report_palette_hex(2, t) + "\"/>";
        }
    }
    svg += "<rect x=\"20\" y=\"12\" width=\"" + f1(585) + "\" height=\"" + f1(254) +
           "\" fill=\"none\" stroke=\"#d4d0c6\"/>";
    svg += "<defs><linearGradient id=\"tdcb2\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\"><stop offset=\"0%\" "
           "stop-color=\"#e1e9ee\"/><stop offset=\"100%\" stop-color=\"#2c546f\"/></linearGradient></defs>";
    svg += "<rect x=\"" + f1(627) + "\" y=\"" + f1(30) + "\" width=\"18\" height=\"" + f1(218) +
           "\" fill=\"url(#tdcb2)\" stroke=\"#242a27\"/>";
    for (int k = 0; k <= 4; ++k) {
        const double y = 30 + 54.5 * k;
        svg += "<line x1=\"" + f1(645) + "\" y1=\"" + f1(y) + "\" x2=\"" + f1(650) + "\" y2=\"" + f1(y) +
               "\" stroke=\"#242a27\"/>";
        svg += "<text x=\"" + f1(654) + "\" y=\"" + f1(y + 4) + "\" font-size=\"10\">" + f0((4 - k) * top / 4.0) +
               "</text>";
    }
    svg += "<text x=\"" + f1(625) + "\" y=\"10\" font-size=\"10\" font-weight=\"600\">trees/ha</text>";
    svg += "<text x=\"" + f1(593) + "\" y=\"26\" font-size=\"12\" font-weight=\"700\">N</text>";
    svg += "<polygon points=\"" + f1(593) + ",31 " + f1(586) + ",49 " + f1(600) + ",49\" fill=\"#242a27\"/>";
    const double extent = xMax - xMin;
    const double length = scaleBarLength(extent);
    svg += "<line x1=\"20\" y1=\"" + f1(285) + "\" x2=\"" + f1(20 + 585 * length / extent) + "\" y2=\"" + f1(285) +
           "\" stroke=\"#242a27\" stroke-width=\"2\"/>";
    svg += "<text x=\"20\" y=\"" + f1(280) + "\" font-size=\"10\">" + f0(length) + " " +
           html_escape(raster.length_unit) + "</text>";
    svg += "</svg>";
    out.figure = svgUri(svg);
    return out;
}

// -------------------------------------------------------- statistic blocks

std::string report_format_bytes(std::uint64_t bytes)
{
    static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
    double x = static_cast<double>(bytes);
    int unit = 0;
    while (x >= 1024.0 && unit < 4) {
        x /= 1024.0;
        ++unit;
    }
    return report_format_fixed(x, unit <= 1 ? 0 : 1) + " " + kUnits[unit];
}

std::string report_ascii_lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

ReportRasterStats report_raster_stats_v2(const ReportRaster& raster)
{
    ReportRasterStats s;
    s.total_count = raster.values.size();
    std::vector<double> values;
    values.reserve(raster.values.size());
    double sum = 0.0, squares = 0.0;
    for (std::size_t i = 0; i < raster.values.size(); ++i) {
        if (i >= raster.valid.size() || raster.valid[i] != 1 || !std::isfinite(raster.values[i]))
            continue;
        const double v = raster.values[i];
        values.push_back(v);
        sum += v;
        squares += v * v;
    }
    s.valid_count = values.size();
    if (s.total_count > 0) {
        s.valid_percent = 100.0 * static_cast<double>(s.valid_count) / static_cast<double>(s.total_count);
        s.nodata_percent = 100.0 - s.valid_percent;
    }
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    const double n = static_cast<double>(values.size());
    s.min = values.front();
    s.max = values.back();
    s.mean = sum / n;
    s.std_dev = std::sqrt(std::max(squares / n - s.mean * s.mean, 0.0));
    s.p05 = report_sorted_quantile_v2(values, 0.05);
    s.median = report_sorted_quantile_v2(values, 0.5);
    s.p95 = report_sorted_quantile_v2(values, 0.95);
    s.p99 = report_sorted_quantile_v2(values, 0.99);
    return s;
}

std::string report_mini_stat_v2(const std::string& label, const std::string& value, const std::string& extra_class)
{
    std::string html = "<div class=\"mini-stat";
    if (!extra_class.empty())
        html += " " + extra_class;
    html += "\"><div class=\"label\">" + html_escape(label) + "</div><div class=\"value\">" + value + "</div></div>";
    return html;
}

std::string report_raster_stat_grid_v2(const ReportRasterStats& stats,
                                       const std::vector<std::pair<std::string, std::string>>& extras)
{
    if (stats.total_count == 0)
        return std::string();
    std::string html = "<div class=\"raster-stat-grid\">";
    html += report_mini_stat_v2("Valid cells", f1(stats.valid_percent) + "%", "forest");
    html += report_mini_stat_v2("NoData", f1(stats.nodata_percent) + "%", "gold");
    html += report_mini_stat_v2("Mean", f2(stats.mean), "");
    html += report_mini_stat_v2("Std. deviation", f2(stats.std_dev), "");
    html += report_mini_stat_v2("Median", f2(stats.median), "");
    html += report_mini_stat_v2("P95", f2(stats.p95), "");
    for (const auto& [label, value] : extras)
        html += report_mini_stat_v2(label, value, "");
    html += "</div>";
    return html;
}

std::string report_histogram_svg_v2(const std::string& axis_label, const std::vector<float>& values)
{
    if (values.empty())
        return std::string();
    float lo = values.front(), hi = values.front();
    for (float v : values) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (lo >= hi)
        hi = lo + 1.0f;
    std::array<std::uint64_t, 16> counts{};
    double sum = 0.0, squares = 0.0;
    for (float v : values) {
        const float position = (v - lo) / (hi - lo) * 16.0f;
        const int bin = std::clamp(static_cast<int>(position), 0, 15);
        ++counts[static_cast<std::size_t>(bin)];
        sum += v;
        squares += static_cast<double>(v) * v;
    }
    const double n = static_cast<double>(values.size());
    const double mean = sum / n;
    const double sd = std::sqrt(std::max(squares / n - mean * mean, 0.0));
    const std::uint64_t most = std::max<std::uint64_t>(1, *std::max_element(counts.begin(), counts.end()));
    const double span = static_cast<double>(hi) - static_cast<double>(lo);
    const auto X = [&](double v) { return 66.0 + (v - lo) * 709.0 / std::max(span, 1e-12); };

    std::string svg = "<svg viewBox=\"0 0 800 310\" class=\"histogram-svg\" xmlns=\"";
    svg += kSvgNamespace;
    svg += "\"><rect width=\"800\" height=\"310\" fill=\"#fff\"/>";
    for (int k = 0; k <= 4; ++k) {
        const double y = 252.0 - 55.0 * k;
        svg += "<line x1=\"" + f1(66) + "\" y1=\"" + f1(y) + "\" x2=\"" + f1(775) + "\" y2=\"" + f1(y) +
               "\" stroke=\"#ecebe6\"/>";
        svg += "<text x=\"" + f1(58) + "\" y=\"" + f1(y + 4) +
               "\" text-anchor=\"end\" font-size=\"10\" fill=\"#69716d\">" +
               f0(static_cast<double>(k) * static_cast<double>(most) / 4.0) + "</text>";
    }
    for (int b = 0; b < 16; ++b) {
        const double height = static_cast<double>(counts[static_cast<std::size_t>(b)]) * 220.0 / most;
        svg += "<rect x=\"" + f1(66 + 44.3125 * b + 1) + "\" y=\"" + f1(252 - height) + "\" width=\"" + f1(42.3125) +
               "\" height=\"" + f1(height) + "\" fill=\"#6f8592\"/>";
    }
    svg += "<line x1=\"" + f1(66) + "\" y1=\"" + f1(252) + "\" x2=\"" + f1(775) + "\" y2=\"" + f1(252) +
           "\" stroke=\"#69716d\"/>";
    svg += "<line x1=\"" + f1(66) + "\" y1=\"" + f1(32) + "\" x2=\"" + f1(66) + "\" y2=\"" + f1(252) +
           "\" stroke=\"#69716d\"/>";
    const float floatSpan = hi - lo;
    for (int j = 0; j <= 5; ++j) {
        const float multiple = floatSpan * static_cast<float>(j);
        const double v = static_cast<double>(lo) + static_cast<double>(multiple) / 5.0;
        const double x = X(v);
        svg += "<line x1=\"" + f1(x) + "\" y1=\"" + f1(252) + "\" x2=\"" + f1(x) + "\" y2=\"" + f1(257) +
               "\" stroke=\"#69716d\"/>";
        svg += "<text x=\"" + f1(x) + "\" y=\"" + f1(272) +
               "\" text-anchor=\"middle\" font-size=\"10\" fill=\"#69716d\">" +
               report_format_fixed(v, std::fabs(span) < 20.0 ? 1 : 0) + "</text>";
    }
    const auto vertical = [&](double x, const char* style) {
        return "<line x1=\"" + f1(x) + "\" y1=\"" + f1(32) + "\" x2=\"" + f1(x) + "\" y2=\"" + f1(252) + "\" " + style +
               "/>";
    };
    svg += vertical(X(mean), "stroke=\"#c5913d\" stroke-width=\"2.4\"");
    svg += vertical(X(std::max(mean - sd, static_cast<double>(lo))),
                    "stroke=\"#3d4b42\" stroke-width=\"2\" stroke-dasharray=\"6 4\"");
    svg += vertical(X(std::min(mean + sd, static_cast<double>(hi))),
                    "stroke=\"#3d4b42\" stroke-width=\"2\" stroke-dasharray=\"6 4\"");
    svg += "<text x=\"" + f1(420.5) + "\" y=\"302\" text-anchor=\"middle\" font-size=\"12\" font-weight=\"600\">" +
           html_escape(axis_label) + "</text>";
    svg += "<text x=\"16\" y=\"" + f1(142) + "\" text-anchor=\"middle\" font-size=\"11\" transform=\"rotate(-90 16 " +
           f1(142) + ")\">Number of cells</text>";
    svg += "<line x1=\"" + f1(530) + "\" y1=\"" + f1(14) + "\" x2=\"" + f1(552) + "\" y2=\"" + f1(14) +
           "\" stroke=\"#c5913d\" stroke-width=\"2.4\"/>";
    svg += "<text x=\"" + f1(558) + "\" y=\"" + f1(18) + "\" font-size=\"10.5\">Mean = " + f2(mean) + "</text>";
    svg += "<line x1=\"" + f1(642) + "\" y1=\"" + f1(14) + "\" x2=\"" + f1(664) + "\" y2=\"" + f1(14) +
           "\" stroke=\"#3d4b42\" stroke-width=\"2\" stroke-dasharray=\"6 4\"/>";
    svg += "<text x=\"" + f1(670) + "\" y=\"" + f1(18) + "\" font-size=\"10.5\">SD = " + f2(sd) + "</text>";
    svg += "</svg>";
    return svg;
}

std::string report_aspect_histogram_svg_v2(const std::vector<float>& values, double& mean_direction,
                                           double& resultant_length, std::array<double, 8>& sector_percent)
{
    sector_percent.fill(0.0);
    if (values.empty()) {
        mean_direction = 0.0;
        resultant_length = 0.0;
        return std::string();
    }
    std::array<std::uint64_t, 8> counts{};
    double sines = 0.0, cosines = 0.0;
    for (float value : values) {
        const double a = std::fmod(std::fmod(static_cast<double>(value), 360.0) + 360.0, 360.0);
        const double radians = a * std::numbers::pi / 180.0;
        sines += std::sin(radians);
        cosines += std::cos(radians);
        const int sector = static_cast<int>(std::floor((a + 22.5) / 45.0)) % 8;
        ++counts[static_cast<std::size_t>(sector)];
    }
    const double n = static_cast<double>(values.size());
    mean_direction = std::atan2(sines, cosines) * 180.0 / std::numbers::pi;
    if (mean_direction < 0.0)
        mean_direction += 360.0;
    resultant_length = std::sqrt(sines * sines + cosines * cosines) / n;
    double largest = 0.0;
    for (std::size_t s = 0; s < 8; ++s) {
        sector_percent[s] = 100.0 * static_cast<double>(counts[s]) / n;
        largest = std::max(largest, sector_percent[s]);
    }

    static const char* const kSectors[] = {"N", "NE", "E", "SE", "S", "SW", "W", "NW"};
    std::string svg = "<svg viewBox=\"0 0 800 280\" class=\"histogram-svg\" xmlns=\"";
    svg += kSvgNamespace;
    svg += "\"><rect width=\"800\" height=\"280\" fill=\"#fff\"/>";
    for (int k = 0; k <= 4; ++k) {
        const double y = 232.0 - 51.5 * k;
        svg += "<line x1=\"" + f1(52) + "\" y1=\"" + f1(y) + "\" x2=\"" + f1(782) + "\" y2=\"" + f1(y) +
               "\" stroke=\"#ecebe6\"/>";
        svg += "<text x=\"" + f1(45) + "\" y=\"" + f1(y + 4) +
               "\" text-anchor=\"end\" font-size=\"10\" fill=\"#69716d\">" + f1(k * largest / 4.0) + "</text>";
    }
    for (std::size_t s = 0; s < 8; ++s) {
        const double x = 59.0 + 91.25 * static_cast<double>(s);
        const double h = largest > 0.0 ? 206.0 * sector_percent[s] / largest : 0.0;
        svg += "<rect x=\"" + f1(x) + "\" y=\"" + f1(232 - h) + "\" width=\"" + f1(77.25) + "\" height=\"" + f1(h) +
               "\" fill=\"#6f8592\"/>";
        svg += "<text x=\"" + f1(x + 38.625) + "\" y=\"" + f1(250) + "\" text-anchor=\"middle\" font-size=\"11\">" +
               kSectors[s] + "</text>";
    }
    svg += "<line x1=\"" + f1(52) + "\" y1=\"" + f1(232) + "\" x2=\"" + f1(782) + "\" y2=\"" + f1(232) +
           "\" stroke=\"#69716d\"/>";
    svg += "<line x1=\"" + f1(52) + "\" y1=\"" + f1(26) + "\" x2=\"" + f1(52) + "\" y2=\"" + f1(232) +
           "\" stroke=\"#69716d\"/>";
    svg += "<text x=\"400\" y=\"272\" text-anchor=\"middle\" font-size=\"12\" font-weight=\"600\">Aspect direction "
           "class</text>";
    svg += "<text x=\"14\" y=\"140\" text-anchor=\"middle\" font-size=\"11\" transform=\"rotate(-90 14 140)\">Valid "
           "terrain area (%)</text>";
    svg += "</svg>";
    return svg;
}

// ------------------------------------------------------------ table rows

const ReportWorkflowNode* report_find_stage_v2(const ReportData& data, const std::vector<const char*>& keys)
{
    for (const char* key : keys) {
        const std::string k = report_ascii_lower(key);
        for (const ReportWorkflowNode& node : data.workflow_nodes)
            if (report_ascii_lower(node.name) == k)
                return &node;
    }
    for (const char* key : keys) {
        const std::string k = report_ascii_lower(key);
        for (const ReportWorkflowNode& node : data.workflow_nodes)
            if (report_ascii_lower(node.name + " " + node.family).find(k) != std::string::npos)
                return &node;
    }
    return nullptr;
}

namespace {

std::string runtimeText(const WorkflowStageSnapshot& s)
{
    return report_format_fixed(s.runtime_seconds, s.runtime_seconds < 10.0 ? 2 : 1);
}
std::string ramText(const WorkflowStageSnapshot& s) { return f2(s.peak_ram_mb / 1024.0); }
std::string throughputText(const WorkflowStageSnapshot& s)
{
    return s.points_per_second > 0.0 ? f2(s.points_per_second / 1000000.0) + " M/s" : "-";
}

} // namespace

void report_perf_item_v2(std::string& block, const std::string& label, const std::string& value)
{
    block += "<div class=\"perf\"><div class=\"pl\">" + label + "</div><div class=\"pv\">" + value + "</div></div>";
}

std::string report_performance_rows(const WorkflowStageSnapshot* snapshot)
{
    if (!snapshot || !snapshot->recorded)
        return "<div class=\"performance-note\">Performance metrics were not recorded for this stage in this "
               "run.</div>";
    std::string block = "<div class=\"performance\">";
    report_perf_item_v2(block, "Runtime", runtimeText(*snapshot) + " s");
    report_perf_item_v2(block, "Peak process RAM", ramText(*snapshot) + " GB");
    report_perf_item_v2(block, "Threads", std::to_string(std::max(snapshot->threads, 0)));
    report_perf_item_v2(block, "Throughput", throughputText(*snapshot));
    block += "</div>";
    return block;
}

std::string report_workflow_performance_rows_v2(const ReportData& data)
{
    std::string rows;
    for (const ReportWorkflowNode& node : data.workflow_nodes) {
        const WorkflowStageSnapshot& s = node.snapshot;
        if (!s.recorded)
            continue;
        rows += "<tr><td><b>" + html_escape(node.name) + "</b></td><td class=\"mono\">" + runtimeText(s) +
                " s</td><td class=\"mono\">" + ramText(s) + " GB</td><td class=\"mono\">" +
                report_format_count(s.points) + "</td><td class=\"mono\">" + throughputText(s) + "</td></tr>";
    }
    return rows;
}

bool report_any_stage_performance_v2(const ReportData& data)
{
    for (const ReportWorkflowNode& node : data.workflow_nodes)
        if (node.snapshot.recorded)
            return true;
    return false;
}

std::string report_input_manifest_row_v2(const ReportInputFile& file)
{
    return "<tr><td>" + html_escape(file.name) + "</td><td style=\"text-align:right\">" +
           report_format_count(file.points) + "</td><td style=\"text-align:right\">" +
           report_format_bytes(file.size_bytes) + "</td><td>" + html_escape(file.index_state) + "</td></tr>";
}

void report_product_row_v2(std::string& rows, bool present, const std::string& product, const std::string& format)
{
    if (!present)
        return;
    rows += "<tr><td>" + html_escape(product) + "</td><td>" + html_escape(format) +
            "</td><td><span class=\"qc-dot ok\"></span>Complete</td></tr>\n";
}

double report_sorted_quantile_v2(const std::vector<double>& sorted, double p)
{
    if (sorted.empty())
        return 0.0;
    const double position = static_cast<double>(sorted.size() - 1) * p;
    const std::size_t i = static_cast<std::size_t>(std::floor(position));
    const double f = position - static_cast<double>(i);
    const std::size_t j = std::min(i + 1, sorted.size() - 1);
    return (1.0 - f) * sorted[i] + f * sorted[j];
}

} // namespace tarvik
