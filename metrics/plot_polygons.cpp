#include "metrics/plot_polygons.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <locale>
#include <mutex>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "pointcloud/crs_units.h"
#include "runtime/number_text.h"

namespace tarvik {

MetricPolygonBox metric_polygon_box(const MetricPolygon& polygon)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    MetricPolygonBox b{inf, inf, -inf, -inf};
    for (const auto& ring : polygon.rings)
        for (const auto& [x, y] : ring) {
            b.min_x = std::min(b.min_x, x);
            b.min_y = std::min(b.min_y, y);
            b.max_x = std::max(b.max_x, x);
            b.max_y = std::max(b.max_y, y);
        }
    return b;
}

namespace {

std::mutex& registry_mutex()
{
    static std::mutex m;
    return m;
}

std::map<std::string, PointPlotShape>& registry()
{
    static std::map<std::string, PointPlotShape> r;
    return r;
}

std::string lower_ascii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool radius_like(const std::string& n)
{
    return n.find("radi") != std::string::npos || n.find("radu") != std::string::npos || n == "r_m" || n == "rad";
}

bool area_like(const std::string& n) { return n.find("area") != std::string::npos; }

std::string six_digits(double v)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << v;
    return out.str();
}

} // namespace

std::string normalize_plot_shape_key(const std::filesystem::path& path)
{
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
    if (ec)
        canonical = path;
    return canonical.generic_string();
}

void remember_point_plot_shape(const std::filesystem::path& path, const PointPlotShape& shape)
{
    const std::string key = normalize_plot_shape_key(path);
    std::lock_guard lock(registry_mutex());
    registry()[key] = shape;
}

bool find_point_plot_shape(const std::filesystem::path& path, PointPlotShape& shape)
{
    if (path.empty())
        return false;
    const std::string key = normalize_plot_shape_key(path);
    std::lock_guard lock(registry_mutex());
    const auto it = registry().find(key);
    if (it == registry().end())
        return false;
    shape = it->second;
    return true;
}

bool parse_positive_number(const std::string& text, double& value)
{
    double v = 0.0;
    try {
        v = text_to_double(text);
    } catch (const std::invalid_argument&) {
        return false;
    } catch (const std::out_of_range&) {
        return false;
    }
    value = v;
    return std::isfinite(v) && v > 0.0;
}

std::vector<MetricPolygon> build_plot_polygons(const VectorImport& import)
{
    std::vector<MetricPolygon> out;
    std::map<std::int64_t, std::size_t> by_key;
    std::int64_t next_missing_key = -1;
    std::int64_t counter = 1;
    for (const VectorPart& part : import.parts) {
        const auto& v = part.points;
        if (v.size() <= 2)
            continue;
        const bool ring = part.closed || (v.front().x == v.back().x && v.front().y == v.back().y);
        if (!ring)
            continue;
        std::int64_t key = part.feature_id >= 0 ? part.feature_id : next_missing_key--;
        auto it = by_key.find(key);
        if (it == by_key.end()) {
            MetricPolygon poly;
            poly.id = part.feature_id >= 0 ? part.feature_id : counter++;
            poly.name = part.name.empty() ? import.name + "_" + std::to_string(poly.id) : part.name;
            poly.attributes = part.attributes;
            out.push_back(std::move(poly));
            it = by_key.emplace(key, out.size() - 1).first;
        }
        std::vector<std::pair<double, double>> r;
        r.reserve(v.size());
        for (const VectorVertex& p : v)
            r.emplace_back(p.x, p.y);
        out[it->second].rings.push_back(std::move(r));
    }
    if (!out.empty())
        return out;

    PointPlotShape shape;
    const bool registered = find_point_plot_shape(import.path, shape);
    // Plot sizes are metres (as are the defaults and the sizes read from
    // area or radius attributes); the plots are laid in the vector's own
    // units, those of its CRS (metres without one).
    double unit_m = 1.0;
    if (!import.crs_wkt.empty()) {
        const double read = crs_coordinate_units(import.crs_wkt).horizontal_m;
        if (std::isfinite(read) && read > 0.0)
            unit_m = read;
    }
    counter = 1;
    for (const VectorPart& part : import.parts) {
        if (part.points.size() != 1)
            continue;
        const double cx = part.points[0].x;
        const double cy = part.points[0].y;
        const bool square = registered && shape.square;
        double size = 0.0; // radius of a circle, side of a square; 0 = unset
        if (registered) {
            if (!shape.field.empty()) {
                const auto a = part.attributes.find(shape.field);
                double v = 0.0;
                if (a != part.attributes.end() && parse_positive_number(a->second, v)) {
                    const std::string n = lower_ascii(shape.field);
                    if (!square)
                        size = area_like(n) ? std::sqrt(v / std::numbers::pi) : v;
                    else if (radius_like(n))
                        size = 2.0 * v;
                    else if (area_like(n))
                        size = std::sqrt(v);
                    else
                        size = v;
                }
            } else if (shape.size > 0.0) {
                size = shape.size;
            }
            if (square && !(size > 0.0))
                size = 20.0;
        }
        if (!square && !(size > 0.0)) {
            for (const auto& [name, value] : part.attributes) {
                double v = 0.0;
                if (radius_like(lower_ascii(name)) && parse_positive_number(value, v)) {
                    size = v;
                    break;
                }
            }
            if (!(size > 0.0)) {
                for (const auto& [name, value] : part.attributes) {
                    double v = 0.0;
                    if (area_like(lower_ascii(name)) && parse_positive_number(value, v)) {
                        size = std::sqrt(v / std::numbers::pi);
                        break;
                    }
                }
            }
            if (!(size > 0.0))
                size = 11.28;
        }
        MetricPolygon poly;
        poly.id = part.feature_id >= 0 ? part.feature_id : counter++;
        poly.name = part.name.empty() ? import.name + "_" + std::to_string(poly.id) : part.name;
        poly.attributes = part.attributes;
        std::vector<std::pair<double, double>> ring;
        if (square) {
            poly.attributes["plot_side_m"] = six_digits(size);
            const double h = size / unit_m / 2.0;
            ring = {{cx - h, cy - h}, {cx + h, cy - h}, {cx + h, cy + h}, {cx - h, cy + h}, {cx - h, cy - h}};
        } else {
            poly.attributes["plot_radius_m"] = six_digits(size);
            ring.reserve(73);
            const double r = size / unit_m;
            for (int i = 0; i <= 72; ++i) {
                const double a = (i % 72) * 2.0 * std::numbers::pi / 72.0;
                ring.emplace_back(cx + r * std::cos(a), cy + r * std::sin(a));
            }
        }
        poly.rings.push_back(std::move(ring));
        out.push_back(std::move(poly));
    }
    return out;
}

} // namespace tarvik
