#include "pointcloud/las_header_box.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pointcloud/las/las_reader.h"
#include "runtime/number_text.h"

namespace tarvik {

bool scan_las_point_bounds(const std::filesystem::path& path, LasPointBounds& bounds, std::string& error) {
    las::LasReader reader;
    if (!reader.open_reader(path)) {
        error = reader.get_error();
        return false;
    }
    const las::LasHeader& h = reader.header();
    bounds = LasPointBounds{};
    bounds.min_x = bounds.min_y = std::numeric_limits<double>::infinity();
    bounds.max_x = bounds.max_y = -std::numeric_limits<double>::infinity();
    for (std::uint64_t i = 0; i < reader.point_count(); ++i) {
        if (!reader.read_point()) {
            error = reader.get_error().empty() ? "read failed" : reader.get_error();
            return false;
        }
        const double x = static_cast<double>(reader.point().x) * h.scale_x + h.offset_x;
        const double y = static_cast<double>(reader.point().y) * h.scale_y + h.offset_y;
        bounds.min_x = std::min(bounds.min_x, x);
        bounds.max_x = std::max(bounds.max_x, x);
        bounds.min_y = std::min(bounds.min_y, y);
        bounds.max_y = std::max(bounds.max_y, y);
        ++bounds.points;
    }
    return true;
}

bool las_box_is_implausible(double width, double height, double cell, std::uint64_t points) {
    const double c = std::isfinite(cell) && cell > 0.0 ? cell : 1.0;
    const double cols = std::ceil(width / c);
    const double rows = std::ceil(height / c);
    return !(cols * rows <= 16.0 * static_cast<double>(points) + 4194304.0);
}

std::string las_header_box_mismatch(const std::filesystem::path& path, const las::LasHeader& header,
                                    const LasPointBounds& points, double cell) {
    if (points.points == 0)
        return {};
    // A header box may be a little larger than its points, never by more
    // than a cell and a coordinate step.
    const double slack = (std::isfinite(cell) ? cell : 0.0) + std::max(header.scale_x, header.scale_y);
    if (std::fabs(header.min_x - points.min_x) <= slack && std::fabs(header.max_x - points.max_x) <= slack &&
        std::fabs(header.min_y - points.min_y) <= slack && std::fabs(header.max_y - points.max_y) <= slack)
        return {};
    return "the header of " + path.string() + " gives x " + format_number(header.min_x) + " to " +
           format_number(header.max_x) + ", y " + format_number(header.min_y) + " to " +
           format_number(header.max_y) + ", but its points lie in x " + format_number(points.min_x) + " to " +
           format_number(points.max_x) + ", y " + format_number(points.min_y) + " to " +
           format_number(points.max_y) + ": the header is damaged";
}

bool check_las_header_box(const std::filesystem::path& path, double cell, std::string& error) {
    las::LasHeader header;
    if (!las::read_las_header_block(path, header, nullptr, &error))
        return false;
    LasPointBounds points;
    if (!scan_las_point_bounds(path, points, error))
        return false;
    error = las_header_box_mismatch(path, header, points, cell);
    return error.empty();
}

bool check_las_header_box_if_implausible(const std::filesystem::path& path, double cell, std::string& error) {
    las::LasHeader header;
    if (!las::read_las_header_block(path, header, nullptr, &error))
        return false;
    if (!las_box_is_implausible(header.max_x - header.min_x, header.max_y - header.min_y, cell, header.point_count()))
        return true;
    return check_las_header_box(path, cell, error);
}

} // namespace tarvik
