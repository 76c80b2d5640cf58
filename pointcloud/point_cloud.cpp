#include "pointcloud/point_cloud.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "runtime/worker_pool.h"

namespace tarvik {

namespace {

// Fixed stretches of a cloud's points for the passes the workers share: one
// for a small cloud.
std::size_t stretch_count(std::size_t count) {
    return fixed_stretch_count(count, 262144, worker_count());
}

template <class Body>
void over_stretches(std::size_t count, Body&& body) {
    for_each_stretch(count, stretch_count(count), worker_count(), body);
}

} // namespace

void PointCloud::clear() {
    // The storage goes too: a cloud cleared while the display reads its next
    // points must not hold the memory of the ones it no longer shows.
    std::vector<Point>().swap(points);
    extra_dimensions.clear();
    source_paths.clear();
    primary_path.clear();
    clip_layers.clear();
    display_clip_indices.clear();
    extent = Extent6{};
    point_total = 0;
    has_rgb = false;
    source_enabled.clear();
    has_header_extent = false;
    header_extent = Extent6{};
    vertical_domain_hag = false;
    visibility_mask.clear();
}

void PointCloud::assign_points(std::vector<Point>&& new_points, const std::vector<std::filesystem::path>& paths,
                               const PointCloudLoadTransform& new_transform) {
    std::vector<Point> taken = std::move(new_points);
    clear();
    points = std::move(taken);
    source_paths = paths;
    if (!paths.empty())
        primary_path = paths.front();
    transform = new_transform;
    point_total = points.size();
    update_extent();
    update_colour_flags();
}

void PointCloud::adopt_points(std::vector<Point>&& new_points) {
    points = std::move(new_points);
    extra_dimensions.clear();
    source_enabled.clear();
    if (points.empty())
        return;
    update_extent();
    if (has_header_extent)
        extent = header_extent;
    update_colour_flags();
}

void PointCloud::update_extent() {
    extent = Extent6{};
    if (points.empty())
        return;
    // The least and greatest of each stretch, then of the stretches: the
    // same whatever the stretches.
    std::vector<std::array<double, 6>> parts(stretch_count(points.size()),
                                             {INFINITY, INFINITY, INFINITY, -INFINITY, -INFINITY, -INFINITY});
    over_stretches(points.size(), [&](std::size_t k, std::size_t from, std::size_t to) {
        std::array<double, 6> box = parts[k];
        for (std::size_t i = from; i < to; ++i) {
            const Point& p = points[i];
            const float c[3] = {p.x, p.y, p.z};
            for (int a = 0; a < 3; ++a) {
                if (!std::isfinite(c[a]))
                    continue;
                box[a] = std::min(box[a], static_cast<double>(c[a]));
                box[a + 3] = std::max(box[a + 3], static_cast<double>(c[a]));
            }
        }
        parts[k] = box;
    });
    double lo[3] = {INFINITY, INFINITY, INFINITY};
    double hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (const std::array<double, 6>& box : parts)
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], box[a]);
            hi[a] = std::max(hi[a], box[a + 3]);
        }
    for (int a = 0; a < 3; ++a) {
        if (lo[a] <= hi[a]) {
            extent[a] = lo[a];
            extent[a + 3] = hi[a];
        }
    }
}

void PointCloud::update_colour_flags() {
    // A source whose points are all black carries no real colour: some
    // writers fill the colour fields with zeros.
    // The sources with a coloured point, found stretch by stretch.
    const std::size_t stretches = stretch_count(points.size());
    std::vector<std::vector<bool>> coloured_in(stretches);
    over_stretches(points.size(), [&](std::size_t k, std::size_t from, std::size_t to) {
        std::vector<bool>& coloured = coloured_in[k];
        for (std::size_t i = from; i < to; ++i) {
            const Point& p = points[i];
            if (p.has_rgb == 0 || (p.red == 0 && p.green == 0 && p.blue == 0))
                continue;
            if (p.source_index >= coloured.size())
                coloured.resize(static_cast<std::size_t>(p.source_index) + 1, false);
            coloured[p.source_index] = true;
        }
    });
    std::vector<bool> coloured;
    for (const std::vector<bool>& part : coloured_in) {
        if (part.size() > coloured.size())
            coloured.resize(part.size(), false);
        for (std::size_t s = 0; s < part.size(); ++s)
            if (part[s])
                coloured[s] = true;
    }
    std::vector<std::uint8_t> any_rgb(stretches, 0);
    over_stretches(points.size(), [&](std::size_t k, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            Point& p = points[i];
            if (p.has_rgb == 0)
                continue;
            if (p.source_index < coloured.size() && coloured[p.source_index])
                any_rgb[k] = 1;
            else
                p.has_rgb = 0;
        }
    });
    has_rgb = std::find(any_rgb.begin(), any_rgb.end(), 1) != any_rgb.end();
}

bool PointCloud::is_source_enabled(std::size_t source) const {
    return source >= source_enabled.size() || source_enabled[source];
}

void PointCloud::set_source_enabled(std::size_t source, bool on) {
    if (source_enabled.size() != source_paths.size())
        source_enabled.resize(source_paths.size(), true);
    if (source < source_enabled.size())
        source_enabled[source] = on;
}

bool PointCloud::is_point_displayed(std::size_t index) const {
    if (index >= points.size())
        return true;
    const std::uint32_t s = points[index].source_index;
    if (s >= source_enabled.size() || source_enabled[s])
        return true;
    return point_clipped(index);
}

void PointCloud::set_extra_dimensions(ExtraDimensions columns) {
    extra_dimensions = std::move(columns);
    for (auto it = extra_dimensions.begin(); it != extra_dimensions.end();) {
        if (it->second.size() != points.size())
            it = extra_dimensions.erase(it);
        else
            ++it;
    }
}

void PointCloud::set_vertical_domain_hag(bool on) {
    vertical_domain_hag = on;
    if (!on)
        visibility_mask.clear();
}

void PointCloud::set_visibility_mask(const std::vector<std::uint8_t>& flags) {
    visibility_mask.clear();
    if (std::find(flags.begin(), flags.end(), std::uint8_t{0}) == flags.end())
        return;
    visibility_mask.assign((flags.size() + 63) / 64, 0);
    for (std::size_t i = 0; i < flags.size(); ++i)
        if (flags[i] != 0)
            visibility_mask[i / 64] |= std::uint64_t{1} << (i % 64);
}

double PointCloud::to_world_x(double v) const { return v / std::max(transform.scale, 1e-15) - transform.shift_x; }
double PointCloud::to_world_y(double v) const { return v / std::max(transform.scale, 1e-15) - transform.shift_y; }
double PointCloud::to_world_z(double v) const { return v / std::max(transform.scale, 1e-15) - transform.shift_z; }
double PointCloud::to_world_length(double v) const { return v / std::max(transform.scale, 1e-15); }

bool point_visible(const PointCloud& cloud, std::size_t index) {
    const auto& mask = cloud.visibility_mask;
    if (mask.empty())
        return true;
    const std::size_t word = index / 64;
    return word < mask.size() && ((mask[word] >> (index % 64)) & 1u) != 0;
}

} // namespace tarvik
