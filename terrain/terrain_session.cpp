#include "terrain/terrain_session.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvik {

TerrainSession::TerrainSession() : interpolator(make_terrain_interpolator()) {}

// Half-metre lattice over the records, dilated by 2 m and hole-filled. A
// coverage that cannot be held in memory leaves the DTM unmasked, as a
// session without coverage.
void TerrainSession::mark_coverage(const std::vector<Point>& points)
{
    build_coverage_grid(points, 0.5 * metre, coverage, nullptr, metre, anchor);
}

void TerrainSession::mark_coverage_xyz(const std::vector<TerrainWorkPoint>& xyz, const CoverageExtent* reach)
{
    build_coverage_grid(xyz, 0.5 * metre, coverage, nullptr, reach, metre, anchor);
}

bool TerrainSession::build_from_ground(const std::vector<TerrainTriangle>& triangles,
                                       const TerrainInterpolatorSettings& settings, const std::vector<Point>* points)
{
    coverage.clear();
    if (points)
        mark_coverage(*points);
    return build_terrain_interpolator_triangles(interpolator, triangles, settings);
}

bool TerrainSession::build_from_xyz(const std::vector<TerrainWorkPoint>& xyz, const std::vector<std::uint8_t>& mask,
                                    const TerrainInterpolatorSettings& settings)
{
    mark_coverage_xyz(xyz);
    return build_terrain_interpolator_masked_xyz(interpolator, xyz, mask, settings);
}

bool TerrainSession::build_from_xyz_classes(std::vector<TerrainWorkPoint>& support,
                                            const TerrainInterpolatorSettings& settings)
{
    mark_coverage_xyz(support);
    return build_terrain_interpolator_support(interpolator, support, settings);
}

DTMGrid TerrainSession::rasterize(const DTMParams& params, DtmProgressCallback progress,
                                  const GroundStopQuery& stop) const
{
    const TerrainSurfaceBuilder builder;
    if (!interpolator)
        return DTMGrid{};
    DTMGrid grid = builder.build_from_interpolator(*interpolator, params, std::move(progress),
                                                   coverage.empty() ? nullptr : &coverage, stop);
    // Cells inside the data coverage that the surface does not reach (beyond
    // the hull of the support) are filled as a DTM built afresh fills them, so
    // a reused session gives the same grid.
    if (grid.usable() && !coverage.empty()) {
        const bool tin = params.method == static_cast<std::int32_t>(DtmMethod::Tin);
        const std::int32_t k = std::max(tin ? params.tin_extrapolate_k : params.idw_k, 3);
        const double power = tin ? params.tin_extrapolate_power : params.idw_power;
        const double r0 = std::max(static_cast<double>(tin ? params.tin_extrapolate_rmax : params.idw_rmax), 1.0);
        if (fill_gaps_from_interpolator(grid, coverage, *interpolator, k, power, r0, stop) > 0)
            grid.update_range();
        // A fill the stop cut short leaves no half-filled grid behind.
        if (ground_stop_requested(stop))
            return DTMGrid{};
    }
    return grid;
}

std::uint64_t TerrainSession::memory_bytes() const
{
    return interpolator ? interpolator->memory_bytes() : 0;
}

bool ground_mesh_covers_hull(const std::vector<TerrainTriangle>& triangles,
                             std::vector<std::pair<double, double>> ground)
{
    if (triangles.empty())
        return false;
    using XY = std::pair<double, double>;
    std::sort(ground.begin(), ground.end());
    ground.erase(std::unique(ground.begin(), ground.end()), ground.end());
    if (ground.size() < 3)
        return false;
    const auto cross = [](const XY& o, const XY& a, const XY& b) {
        return (a.first - o.first) * (b.second - o.second) - (a.second - o.second) * (b.first - o.first);
    };
    // Monotone chain; collinear points drop out, the first point closes the ring.
    std::vector<XY> hull;
    hull.reserve(ground.size() + 1);
    for (const XY& p : ground) {
        while (hull.size() >= 2 && cross(hull[hull.size() - 2], hull.back(), p) <= 0.0)
            hull.pop_back();
        hull.push_back(p);
    }
    const std::size_t lower = hull.size() + 1;
    for (std::size_t i = ground.size() - 1; i-- > 0;) {
        while (hull.size() >= lower && cross(hull[hull.size() - 2], hull.back(), ground[i]) <= 0.0)
            hull.pop_back();
        hull.push_back(ground[i]);
    }
    if (hull.size() < 4)
        return false;
    double h = 0.0;
    for (std::size_t i = 2; i < hull.size(); ++i)
        h += std::fabs(cross(hull[0], hull[i - 1], hull[i]));
    double t = 0.0;
    for (const TerrainTriangle& tri : triangles) {
        const double x0 = tri.x1, y0 = tri.y1, x1 = tri.x2, y1 = tri.y2, x2 = tri.x3, y2 = tri.y3;
        t += std::fabs((x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0));
    }
    return std::fabs(t - h) <= std::max(1e-8 * h, 1e-6);
}

} // namespace tarvik
