#include "terrain/ground_csf.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "runtime/worker_pool.h"

namespace tarvik {

namespace {

template <class Record>
bool finite_xyz(const Record& p)
{
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

template <class Record>
GroundResult run_csf_records(const std::vector<Record>& points, const GroundParams& params,
                             const GroundProgressCallback& progress)
{
    GroundResult result;
    const std::size_t n = points.size();
    result.mask.assign(n, 0);
    if (n == 0)
        return result;
    // Engine ids are 32-bit point positions.
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::length_error("CSF supports at most 2147483647 points per run.");
    if (progress)
        progress(10, "CSF: building inverted cloth surface");

    ClothFilter filter;
    filter.log_index = 0;
    // The cloth's step and extent lines are the engine's own diagnostics;
    // the caller's progress gets the method's two steps instead, and the
    // console carries only the tool's progress and result lines.
    filter.log = [](const std::string&) {};
    // Positions of the engine's points in the input; empty when every record
    // is usable, which is the common case and keeps ids equal to positions.
    std::vector<std::size_t> source;
    std::size_t usable = 0;
    for (const Record& p : points)
        usable += finite_xyz(p);
    if (usable == 0)
        return result;
    // The cloth's own constants (its gravity, its smoothing height) are
    // metres, so a cloud in other units enters the cloth in metres and the
    // settings stay as given.
    const double h = std::isfinite(params.horizontal_unit_m) && params.horizontal_unit_m > 0.0
                         ? params.horizontal_unit_m : 1.0;
    const double v = std::isfinite(params.vertical_unit_m) && params.vertical_unit_m > 0.0
                         ? params.vertical_unit_m : 1.0;
    if (usable == n) {
        filter.points.resize(n);
        ClothPoint* out = filter.points.data();
        const Record* in = points.data();
        const int workers = std::clamp(worker_count(), 1, 32);
        TaskScheduler::instance().parallel_for(
            n, workers,
            [out, in, h, v](std::uint64_t begin, std::uint64_t end) {
                for (std::uint64_t i = begin; i < end; ++i)
                    out[i] = {static_cast<double>(in[i].x) * h, -static_cast<double>(in[i].z) * v,
                              static_cast<double>(in[i].y) * h};
            },
            65536);
    } else {
        filter.points.reserve(usable);
        source.reserve(usable);
        for (std::size_t i = 0; i < n; ++i)
            if (finite_xyz(points[i])) {
                filter.points.push_back({static_cast<double>(points[i].x) * h, -static_cast<double>(points[i].z) * v,
                                         static_cast<double>(points[i].y) * h});
                source.push_back(i);
            }
    }
    filter.settings = cloth_settings_from(params);
    filter.settings.anchor_x = params.grid_anchor_x * h;
    filter.settings.anchor_z = params.grid_anchor_y * h;
    if (std::isfinite(params.collection_min_z))
        filter.settings.top = -params.collection_min_z * v;
    if (params.has_collection_box()) {
        // The collection's box within the window read (a side of the window
        // that is not a number leaves the collection's).
        const auto inside = [](double box, double window, bool low) {
            if (!std::isfinite(window))
                return box;
            return low ? std::max(box, window) : std::min(box, window);
        };
        const double x0 = inside(params.collection_min_x, params.window_min_x, true);
        const double y0 = inside(params.collection_min_y, params.window_min_y, true);
        const double x1 = inside(params.collection_max_x, params.window_max_x, false);
        const double y1 = inside(params.collection_max_y, params.window_max_y, false);
        if (x0 <= x1 && y0 <= y1) {
            filter.settings.box_min_x = x0 * h;
            filter.settings.box_min_z = y0 * h;
            filter.settings.box_max_x = x1 * h;
            filter.settings.box_max_z = y1 * h;
        }
    }

    // The cloth's verdict goes straight into the mask: lists of ground and
    // other ids would add up to 8 bytes a point at the run's peak, while the
    // cloth is still held.
    ClothGrid grid;
    filter.run_simulation(grid);
    const double threshold = filter.settings.class_threshold;
    std::size_t ground = 0;
    for (std::size_t k = 0; k < filter.points.size(); ++k) {
        if (!cloth_point_is_ground(threshold, grid, filter.points[k]))
            continue;
        result.mask[source.empty() ? k : source[k]] = 1;
        ++ground;
    }
    result.ground_count = ground;
    if (progress)
        progress(95, "CSF: cloth-to-cloud classification");
    return result;
}

} // namespace

ClothSettings cloth_settings_from(const GroundParams& params)
{
    ClothSettings s;
    s.slope_smooth = params.csf_slope_smooth;
    s.time_step = params.csf_time_step;
    s.class_threshold = params.csf_class_threshold;
    s.cloth_resolution = params.csf_cloth_resolution;
    s.rigidness = std::clamp(params.csf_rigidness, 1, 3);
    s.iterations = std::max(params.csf_iterations, 1);
    // A particle's height depends on the data within the reach a tile's
    // buffer is given for the cloth (see ground_filter_reach).
    s.scan_reach = csf_cloth_reach_m(params.csf_cloth_resolution);
    return s;
}

GroundResult run_csf(const std::vector<Point>& points, const GroundParams& params, GroundProgressCallback progress)
{
    return run_csf_records(points, params, progress);
}

GroundResult run_csf(const std::vector<TerrainWorkPoint>& points, const GroundParams& params,
                     GroundProgressCallback progress)
{
    return run_csf_records(points, params, progress);
}

} // namespace tarvik
