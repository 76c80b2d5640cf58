#include "report/report_rows.h"

#include <algorithm>
#include <cmath>

#include "report/report_charts.h"
#include "report/report_text.h"

namespace tarvik {

void report_pipeline_row(bool& any_shown, std::string& page, bool show, const std::string& label,
                         const std::string& format)
{
    if (!show)
        return;
    any_shown = true;
    page += "<tr><td>" + html_escape(label) + "</td><td>" + html_escape(format) +
            "</td><td><span class=\"qc-dot ok\"></span>Complete</td></tr>\n";
}

void report_qc_row(std::string& page, const std::string& state, const std::string& label,
                   const std::string& value)
{
    page += "<tr><td><span class=\"qc-dot " + state + "\"></span>" + html_escape(label) + "</td><td>" +
            html_escape(value) + "</td></tr>\n";
}

std::string report_tool_family_colors(const ReportWorkflowNode& node)
{
    std::string key = node.family + " " + node.name;
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    struct Rule {
        std::vector<const char*> words;
        const char* colour;
    };
    static const Rule kRules[] = {
        {{"input"}, "#006d77"},
        {{"metric", "table", "analysis"}, "#747326"},
        {{"tree", "export", "vector"}, "#45b649"},
        {{"clip", "normaliz", "ground filter", "classification", "noise", "homogen"}, "#b64f00"},
        {{"raster", "terrain", "dtm", "chm", "canopy gap", "canopy height model", "hillshade", "slope",
          "contour", "aspect"},
         "#633b91"},
        {{"model"}, "#934b58"},
    };
    for (const Rule& rule : kRules) {
        for (const char* word : rule.words) {
            if (key.find(word) != std::string::npos)
                return rule.colour;
        }
    }
    return "#b64f00";
}

std::string report_values_histogram_svg(const std::vector<double>& values, const std::string& label,
                                        const std::string& count_label)
{
    std::vector<float> kept;
    kept.reserve(values.size());
    for (double v : values) {
        if (std::isfinite(v))
            kept.push_back(static_cast<float>(v));
    }
    return report_histogram_svg(label, kept, 14, count_label);
}

std::string report_metric_stats_row(const std::string& label, const std::vector<double>& values)
{
    std::vector<double> kept;
    kept.reserve(values.size());
    for (double v : values) {
        if (std::isfinite(v))
            kept.push_back(v);
    }
    if (kept.empty())
        return std::string();
    std::sort(kept.begin(), kept.end());
    const double n = static_cast<double>(kept.size());
    double sum = 0.0;
    for (double v : kept)
        sum += v;
    const double mean = sum / n;
    double squares = 0.0;
    for (double v : kept)
        squares += (v - mean) * (v - mean);
    const double sd = std::sqrt(squares / n);
    const double median = kept[kept.size() / 2];
    return "<tr><td>" + html_escape(label) + "</td><td>" + report_format_count(kept.size()) + "</td><td>" +
           report_format_fixed(mean, 2) + "</td><td>" + report_format_fixed(sd, 2) + "</td><td>" +
           report_format_fixed(kept.front(), 2) + "</td><td>" + report_format_fixed(median, 2) + "</td><td>" +
           report_format_fixed(kept.back(), 2) + "</td></tr>";
}

std::vector<float> report_valid_values(const ReportRaster& raster)
{
    std::vector<float> out;
    const std::size_t n = std::min(raster.values.size(), raster.valid.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (raster.valid[i])
            out.push_back(raster.values[i]);
    }
    return out;
}

namespace {

void append_bar(std::string& page, const std::string& label, const std::string& value_text,
                double width, const std::string& colour)
{
    page += "<div style=\"margin-bottom:9px\"><div style=\"display:flex;justify-content:space-between;"
            "font-size:12.5px;margin-bottom:4px\"><span>" +
            html_escape(label) + "</span><span class=\"mono\">" + value_text +
            "</span></div><div style=\"height:12px;border-radius:3px;background:var(--hairline)\">"
            "<div style=\"height:100%;width:" +
            report_format_fixed(width, 1) + "%;border-radius:3px;background:" + colour +
            "\"></div></div></div>";
}

} // namespace

void report_percent_bar(std::string& page, const std::string& label, double percent,
                        const std::string& colour)
{
    const double width = std::isnan(percent) ? 0.0 : std::clamp(percent, 0.0, 100.0);
    append_bar(page, label, report_format_fixed(percent, 1) + "%", width, colour);
}

void report_count_bar(std::uint64_t total, std::string& page, const std::string& label,
                      std::uint64_t count, const std::string& colour)
{
    if (count == 0)
        return;
    const double p = static_cast<double>(count) * 100.0 / static_cast<double>(std::max<std::uint64_t>(total, 1));
    append_bar(page, label, report_format_count(count) + " (" + report_format_fixed(p, 1) + "%)", p, colour);
}

float report_sorted_quantile(const std::vector<float>& sorted, double q)
{
    if (sorted.empty())
        return 0.0f;
    const double position = static_cast<double>(sorted.size() - 1) * q;
    long long index = std::isfinite(position) ? std::llround(position) : 0;
    index = std::clamp<long long>(index, 0, static_cast<long long>(sorted.size() - 1));
    return sorted[static_cast<std::size_t>(index)];
}

void report_value_stats(const std::vector<float>& values, double& mean, double& sd, double& min,
                        double& max)
{
    if (values.empty())
        return;
    const double n = static_cast<double>(values.size());
    double sum = 0.0;
    double lo = values.front();
    double hi = values.front();
    for (float v : values) {
        sum += v;
        lo = std::min(lo, static_cast<double>(v));
        hi = std::max(hi, static_cast<double>(v));
    }
    mean = sum / n;
    double squares = 0.0;
    for (float v : values)
        squares += (v - mean) * (v - mean);
    sd = values.size() >= 2 ? std::sqrt(squares / n) : 0.0;
    min = lo;
    max = hi;
}

int report_column_index(const std::vector<std::string>& header, const std::string& name)
{
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (header[i] == name)
            return static_cast<int>(i);
    }
    return -1;
}

double report_csv_double(const std::vector<std::string>& cells, int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= cells.size())
        return std::nan("");
    return report_parse_double(cells[static_cast<std::size_t>(index)]);
}

std::int64_t report_csv_int(const std::vector<std::string>& cells, int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= cells.size())
        return 0;
    return report_parse_int(cells[static_cast<std::size_t>(index)]);
}

double report_catalog_map_x(double min_x, double scale, double x)
{
    return (x - min_x) * scale + 35.0;
}

double report_catalog_map_y(double min_y, double scale, double y)
{
    return 465.0 - (y - min_y) * scale;
}

std::size_t report_count_negative(const std::vector<float>& values)
{
    return static_cast<std::size_t>(std::count_if(values.begin(), values.end(), [](float v) { return v < 0.0f; }));
}

void report_sort_gaps_by_area(std::vector<ReportGapRow>& gaps)
{
    std::sort(gaps.begin(), gaps.end(), [](const ReportGapRow& a, const ReportGapRow& b) { return a.area_m2 > b.area_m2; });
}

void report_replace_all(std::string& page, const std::string& placeholder, const std::string& value)
{
    if (placeholder.empty())
        return;
    std::size_t position = 0;
    while ((position = page.find(placeholder, position)) != std::string::npos) {
        page.replace(position, placeholder.size(), value);
        position += value.size();
    }
}

} // namespace tarvik

namespace tarvik {

std::string report_product_format(const std::filesystem::path& path, const std::string& kind,
                                  const std::string& fallback)
{
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    static const std::vector<std::pair<std::string, std::string>> kFormats = {
        {".gpkg", "GeoPackage"}, {".geojson", "GeoJSON"}, {".json", "GeoJSON"}, {".shp", "Shapefile"},
        {".csv", "CSV"},         {".laz", "LAZ"},         {".las", "LAS"},      {".tif", "GeoTIFF"},
        {".tiff", "GeoTIFF"}};
    for (const auto& [ending, name] : kFormats)
        if (extension == ending)
            return kind + " / " + name;
    return fallback;
}

} // namespace tarvik
