#pragma once
// Plot polygons of a metric or clip run from one imported vector file:
// polygon features (parts of one feature joined), or, for a file of points,
// circular or square plots around them. Also the process-wide registry of
// point-plot shapes that the Clip tool fills.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pointcloud/vector_import.h"

namespace tarvik {

struct MetricPolygon {
    std::int64_t id = 0;
    std::string name;
    std::vector<std::vector<std::pair<double, double>>> rings;
    std::map<std::string, std::string> attributes;
};

// The bounding box of a polygon's vertices; empty when it has none.
struct MetricPolygonBox {
    double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;
    bool empty() const { return !(min_x <= max_x && min_y <= max_y); }
};
MetricPolygonBox metric_polygon_box(const MetricPolygon& polygon);

struct PointPlotShape {
    bool square = false;
    double size = 0.0;
    std::string field;
};

std::vector<MetricPolygon> build_plot_polygons(const VectorImport& import);

void remember_point_plot_shape(const std::filesystem::path& path, const PointPlotShape& shape);
bool find_point_plot_shape(const std::filesystem::path& path, PointPlotShape& shape);
// The weakly canonical path with forward slashes. Linux paths are
// case-sensitive, so letters keep their case: folding would merge two files.
std::string normalize_plot_shape_key(const std::filesystem::path& path);
bool parse_positive_number(const std::string& text, double& value);

} // namespace tarvik
