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
    build_coverage_grid(points, 0.5 * metre, coverage, nullptr, metre);
}

void TerrainSession::mark_coverage_xyz(const std::vector<TerrainWorkPoint>& xyz, const CoverageExtent* reach)
{
    build_coverage_grid(xyz, 0.5 * metre, coverage, nullptr, reach, metre);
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

} // namespace tarvik
