#pragma once
// The DTM engine: turns the resident points and a ground mask into a DTMGrid
// with one of twelve methods, or rasterises an already built terrain
// interpolator, and tells tile planning how much buffer each method needs.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pointcloud/point.h"
#include "terrain/coverage_grid.h"
#include "terrain/dtm_grid.h"
#include "terrain/dtm_params.h"
#include "terrain/ground_stop.h"
#include "terrain/terrain_interpolator.h"

namespace tarvik {

// Progress as (percent, message); an empty function is never called.
using DtmProgressCallback = std::function<void(int, const std::string&)>;

// Every builder takes an optional stop query (the ground filters' kind,
// thread-safe): it is polled on every thread of the build, at least once per
// row of cells, and never throws. When it answers true the build leaves its
// remaining cells, its threads finish, and it answers the empty grid (no
// partial raster ever leaves it); the caller tells the stop from a failure by
// asking its query. A query that never fires changes nothing, to the byte.
class TerrainSurfaceBuilder {
public:
    // The DTM of the points whose mask byte is non-zero. Answers the empty grid
    // when it cannot build one (fewer than three support points, no support).
    DTMGrid build(const std::vector<Point>& points, const std::vector<std::uint8_t>& ground_mask,
                  const DTMParams& params, DtmProgressCallback progress, const GroundStopQuery& stop = {}) const;
    // The same DTM from the points' coordinates alone, for callers that hold
    // the cloud as 12-byte records; the mask must hold one byte per record.
    DTMGrid build(const std::vector<TerrainWorkPoint>& points, const std::vector<std::uint8_t>& ground_mask,
                  const DTMParams& params, DtmProgressCallback progress, const GroundStopQuery& stop = {}) const;

    // Rasterises a built interpolator (codes 2, 3, 4 and 11) over its support
    // extent, optionally restricted to the params' extent window, and keeps
    // only cells inside the coverage (or near support when there is none).
    DTMGrid build_from_interpolator(const TerrainInterpolator& interpolator, const DTMParams& params,
                                    DtmProgressCallback progress, const CoverageGrid* coverage,
                                    const GroundStopQuery& stop = {}) const;
};

DTMGrid build_dtm(const std::vector<Point>& points, const std::vector<std::uint8_t>& ground_mask,
                  const DTMParams& params, DtmProgressCallback progress, const GroundStopQuery& stop = {});

// Buffer in metres ([5, 250]) that a tile needs around it so the method sees
// the support it needs at the tile edge (an unknown method needs none, which
// the clamp turns into 5).
double dtm_support_buffer(const DTMParams& params);

// Steps of the engine, exposed for the tools and tests that need one alone.
std::vector<TerrainWorkPoint> collect_ground_support(const std::vector<Point>& points,
                                                     const std::vector<std::uint8_t>& ground_mask);
std::vector<TerrainWorkPoint> collect_ground_support(const std::vector<TerrainWorkPoint>& points,
                                                     const std::vector<std::uint8_t>& ground_mask);
void rasterize_cell_statistics(DTMGrid& grid, const std::vector<TerrainWorkPoint>& support, bool minimum,
                               std::int32_t minimum_points);
void fill_cells_idw(DTMGrid& grid, std::int32_t radius_cells, float power);
void apply_footprint_mask(DTMGrid& grid, const std::vector<Point>& points, const DTMParams& params);
void apply_footprint_mask(DTMGrid& grid, const std::vector<TerrainWorkPoint>& points, const DTMParams& params);
// The gap fills poll `stop` once per row and leave the rest of the grid
// unfilled when it fires (the caller then drops the grid).
std::uint64_t fill_gaps_from_interpolator(DTMGrid& grid, const CoverageGrid& coverage,
                                          const TerrainInterpolator& interpolator, std::int32_t k, double power,
                                          double start_radius, const GroundStopQuery& stop = {});
std::uint64_t fill_gaps_from_support(DTMGrid& grid, const CoverageGrid& coverage, const DTMParams& params,
                                     const std::vector<TerrainWorkPoint>& support,
                                     const TerrainNeighborGrid& neighbor_grid, const GroundStopQuery& stop = {});

} // namespace tarvik
