#pragma once
// The terrain of one workflow node run or one Catalog tile: an interpolator
// built once from the ground support, and the coverage raster of where the
// tile's points actually lie. The DTM, the height normalisation and the
// streaming height rewrite all use the same session.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "pointcloud/point.h"
#include "terrain/coverage_grid.h"
#include "terrain/dtm_interpolation.h"
#include "terrain/terrain_interpolator.h"

namespace tarvik {

class TerrainSession {
public:
    TerrainSession();

    std::unique_ptr<TerrainInterpolator> interpolator; // never null
    CoverageGrid coverage;                             // empty = no footprint mask
    double metre = 1.0; // units of the points in a metre (1/0.3048 in feet): the coverage lengths are metres
    GridAnchor anchor;  // resident position of world zero: the coverage cells lie on the world lattice

    // From the ground filter's final TIN; the coverage from `points` when given.
    bool build_from_ground(const std::vector<TerrainTriangle>& triangles, const TerrainInterpolatorSettings& settings,
                           const std::vector<Point>* points = nullptr);
    // From all returns of a tile and one mask byte per record (non-zero = support).
    bool build_from_xyz(const std::vector<TerrainWorkPoint>& xyz, const std::vector<std::uint8_t>& mask,
                        const TerrainInterpolatorSettings& settings);
    // From support the caller already selected; takes the vector over.
    bool build_from_xyz_classes(std::vector<TerrainWorkPoint>& support, const TerrainInterpolatorSettings& settings);

    // `stop`: see TerrainSurfaceBuilder; a stopped raster is the empty grid.
    DTMGrid rasterize(const DTMParams& params, DtmProgressCallback progress, const GroundStopQuery& stop = {}) const;

    void mark_coverage(const std::vector<Point>& points);
    // `reach`: see build_coverage_grid.
    void mark_coverage_xyz(const std::vector<TerrainWorkPoint>& xyz, const CoverageExtent* reach = nullptr);

    // Reserved bytes of the interpolator's support, triangle table, cell index
    // and large-triangle list.
    std::uint64_t memory_bytes() const;
};

// Whether a ground filter's triangles tile the convex hull of its ground
// points (x, y; twice their areas agree to 1e-8 of the hull's): only then is
// the mesh the ground points' own TIN, with no hole where a flagged vertex
// was dropped and no bay its edge left open, so a terrain built from it
// equals one triangulated from the ground points. False for fewer than three
// distinct points or a degenerate hull.
bool ground_mesh_covers_hull(const std::vector<TerrainTriangle>& triangles,
                             std::vector<std::pair<double, double>> ground);

} // namespace tarvik
