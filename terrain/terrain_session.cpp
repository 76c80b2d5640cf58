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
    build_coverage_grid(points, 0.5, coverage, nullptr);
}

void TerrainSession::mark_coverage_xyz(const std::vector<TerrainWorkPoint>& xyz)
{
    build_coverage_grid(xyz, 0.5, coverage, nullptr);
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

DTMGrid TerrainSession::rasterize(const DTMParams& params, DtmProgressCallback progress) const
{
    const TerrainSurfaceBuilder builder;
    if (!interpolator)
        return DTMGrid{};
    return builder.build_from_interpolator(*interpolator, params, std::move(progress),
                                           coverage.empty() ? nullptr : &coverage);
}

std::uint64_t TerrainSession::memory_bytes() const
{
    return interpolator ? interpolator->memory_bytes() : 0;
}

} // namespace tarvik
