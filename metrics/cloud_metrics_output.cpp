#include <cmath>
#include <fstream>
#include <locale>
#include <set>
#include <sstream>

#include "metrics/cloud_metrics_params.h"
#include "metrics/metric_expression.h"
#include "pointcloud/crs_reprojection.h"
#include "runtime/atomic_file.h"
#include "runtime/json_text.h"

namespace tarvik {

namespace {

std::string num(double v)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(12);
    out << v;
    return out.str();
}

std::string quoted_always(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

bool is_identifier(const std::string& name)
{
    if (name.empty())
        return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!alpha(name[0]))
        return false;
    for (char c : name)
        if (!alpha(c) && !(c >= '0' && c <= '9'))
            return false;
    return true;
}

// Writes text under a temporary name and moves it into place only when every
// byte reached the disk, so a full disk never leaves a table that looks complete.
bool write_text_output(const std::filesystem::path& path, const std::string& text, const char* open_message,
                       std::string& error)
{
    std::string detail;
    bool opened = true;
    const bool ok = write_output_atomically(
        path,
        [&](const std::filesystem::path& tmp, std::string* err) {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            if (!out) {
                opened = false;
                return false;
            }
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            out.flush();
            if (!out) {
                *err = "Write error on " + path.string();
                return false;
            }
            out.close();
            if (out.fail()) {
                *err = "Write error on " + path.string();
                return false;
            }
            return true;
        },
        &detail);
    if (!ok)
        error = !opened ? std::string(open_message) : (detail.empty() ? std::string(open_message) : detail);
    return ok;
}

} // namespace

bool validate_custom_metric(const MetricDefinition& definition, std::string& error)
{
    if (definition.name.empty()) {
        error = "Metric name is empty";
        return false;
    }
    if (definition.expression.empty()) {
        error = "Metric expression is empty";
        return false;
    }
    if (!is_identifier(definition.name)) {
        error = "Invalid metric name: " + definition.name;
        return false;
    }
    return trial_evaluate_metric_expression(definition.expression, error);
}

std::string csv_quote_field(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    return quoted_always(text);
}

bool write_cloud_metrics_csv(const CloudMetricsResult& result, const std::filesystem::path& path, std::string& error,
                             const std::vector<MetricPolygon>* polygons)
{
    std::set<std::string> metric_columns;
    for (const CloudMetricsRow& row : result.rows)
        for (const auto& [name, value] : row.metrics)
            metric_columns.insert(name);
    std::vector<std::string> attribute_columns;
    if (polygons) {
        std::set<std::string> seen;
        for (const MetricPolygon& p : *polygons)
            for (const auto& [name, value] : p.attributes)
                if (seen.insert(name).second)
                    attribute_columns.push_back(name);
    }
    std::string text = "polygon_id,polygon_name,point_count";
    static const std::set<std::string> fixed = {"polygon_id", "polygon_name", "point_count", "warnings"};
    for (const std::string& a : attribute_columns) {
        const bool clash = metric_columns.count(a) || fixed.count(a);
        text += "," + csv_quote_field(clash ? "plot_" + a : a);
    }
    for (const std::string& m : metric_columns)
        text += "," + csv_quote_field(m); // user metric names are quoted should they ever hold a separator
    text += ",warnings\n";
    for (std::size_t r = 0; r < result.rows.size(); ++r) {
        const CloudMetricsRow& row = result.rows[r];
        text += std::to_string(static_cast<std::uint64_t>(row.id)) + "," + quoted_always(row.name) + "," +
                std::to_string(row.point_count);
        if (polygons) {
            const MetricPolygon* poly = nullptr;
            for (const MetricPolygon& p : *polygons)
                if (p.id == row.id)
                    poly = &p;
            if (!poly && r < polygons->size())
                poly = &(*polygons)[r];
            for (const std::string& a : attribute_columns) {
                text += ",";
                if (poly) {
                    const auto it = poly->attributes.find(a);
                    if (it != poly->attributes.end())
                        text += csv_quote_field(it->second);
                }
            }
        }
        for (const std::string& m : metric_columns) {
            text += ",";
            const auto it = row.metrics.find(m);
            if (it != row.metrics.end() && std::isfinite(it->second))
                text += num(it->second);
        }
        std::string warnings;
        for (std::size_t i = 0; i < row.warnings.size(); ++i)
            warnings += (i ? "; " : "") + row.warnings[i];
        text += "," + quoted_always(warnings) + "\n";
    }
    return write_text_output(path, text, "Cannot open output CSV", error);
}

bool write_cloud_metrics_light_profile_csv(const CloudMetricsResult& result, const std::filesystem::path& path,
                                           std::string& error)
{
    std::string text = "polygon_id,polygon_name,z0,z1,z_mid,entering_rays,exiting_rays,hits,gap_fraction,effective_"
                       "lad,corrected_lad,relative_lad_pct,cumulative_lai_above,light_transmittance,layer_light_"
                       "absorption\n";
    for (const CloudMetricsRow& row : result.rows)
        for (const LaiLayer& l : row.light_profile) {
            text += std::to_string(static_cast<std::uint64_t>(row.id)) + "," + quoted_always(row.name);
            for (double v : {static_cast<double>(l.z0), static_cast<double>(l.z1), static_cast<double>(l.z_mid),
                             l.entering_rays, l.exiting_rays, l.hits, l.gap_fraction, l.effective_lad,
                             l.corrected_lad, l.relative_lad_pct, l.cumulative_lai_above, l.light_transmittance,
                             l.layer_light_absorption})
                text += "," + num(v);
            text += "\n";
        }
    return write_text_output(path, text, "Cannot open light-profile CSV", error);
}

namespace {

// Even-odd containment of a vertex in a ring, used to find which outer ring a
// further ring belongs to.
bool ring_contains(const std::vector<std::pair<double, double>>& ring, double x, double y)
{
    bool inside = false;
    const std::size_t n = ring.size();
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
        const auto [xi, yi] = ring[i];
        const auto [xj, yj] = ring[j];
        if ((y < yi) != (y < yj) && x < (xj - xi) * (y - yi) / (yj - yi + 1e-30) + xi)
            inside = !inside;
    }
    return inside;
}

std::string ring_json(const std::vector<std::pair<double, double>>& ring)
{
    std::string out = "[";
    for (std::size_t i = 0; i < ring.size(); ++i)
        out += (i ? ",[" : "[") + num(ring[i].first) + "," + num(ring[i].second) + "]";
    if (!ring.empty())
        out += ",[" + num(ring.front().first) + "," + num(ring.front().second) + "]";
    return out + "]";
}

} // namespace

bool write_cloud_metrics_geojson(const CloudMetricsResult& result, const std::vector<MetricPolygon>& polygons,
                                 const std::filesystem::path& path, const std::string& crs_name, std::string& error)
{
    std::string text = "{\"type\":\"FeatureCollection\",\"name\":\"cloud_metrics\",\"crs_name\":" +
                       json_quoted(crs_name) + ",";
    // GIS readers take the CRS from the "crs" member; "crs_name" stays for
    // readers of earlier files.
    text += geojson_crs_member(crs_name) + "\"features\":[";
    const std::size_t count = std::min(result.rows.size(), polygons.size());
    for (std::size_t i = 0; i < count; ++i) {
        const CloudMetricsRow& row = result.rows[i];
        const MetricPolygon& poly = polygons[i];
        if (i)
            text += ",";
        text += "{\"type\":\"Feature\",\"properties\":{\"polygon_id\":" + std::to_string(row.id) +
                ",\"polygon_name\":" + json_quoted(row.name) + ",\"point_count\":" + std::to_string(row.point_count);
        for (const auto& [name, value] : row.metrics)
            if (std::isfinite(value))
                text += "," + json_quoted(name) + ":" + num(value);
        text += "},\"geometry\":";
        // A ring lying inside an earlier ring is its hole; any other ring starts
        // a new part. Several parts make a MultiPolygon, since one Polygon with a
        // disjoint "hole" is invalid geometry.
        std::vector<std::vector<std::size_t>> parts;
        for (std::size_t r = 0; r < poly.rings.size(); ++r) {
            const auto& ring = poly.rings[r];
            bool placed = false;
            if (!ring.empty())
                for (auto& part : parts) {
                    const auto& outer = poly.rings[part.front()];
                    if (outer.size() >= 3 && ring_contains(outer, ring.front().first, ring.front().second)) {
                        part.push_back(r);
                        placed = true;
                        break;
                    }
                }
            if (!placed)
                parts.push_back({r});
        }
        auto polygon_json = [&](const std::vector<std::size_t>& part) {
            std::string s = "[";
            for (std::size_t k = 0; k < part.size(); ++k)
                s += (k ? "," : "") + ring_json(poly.rings[part[k]]);
            return s + "]";
        };
        if (parts.size() <= 1) {
            text += "{\"type\":\"Polygon\",\"coordinates\":" + (parts.empty() ? std::string("[]") : polygon_json(parts[0])) +
                    "}";
        } else {
            text += "{\"type\":\"MultiPolygon\",\"coordinates\":[";
            for (std::size_t k = 0; k < parts.size(); ++k)
                text += (k ? "," : "") + polygon_json(parts[k]);
            text += "]}";
        }
        text += "}";
    }
    text += "]}";
    return write_text_output(path, text, "Cannot open output GeoJSON", error);
}

} // namespace tarvik
