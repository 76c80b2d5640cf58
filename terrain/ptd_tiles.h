#pragma once
// Progressive TIN densification of a large cloud as square tiles with an
// overlapping halo, one single-threaded engine per tile on several threads.
// The engines in flight see at most two thirds of the cloud's points between
// them (at least one tile), so the run's memory stays bounded by the cloud's.
// A point is decided only by the tile whose core square holds it, with an
// engine that also saw its neighbours up to the halo width away; a triangle
// comes only from the tile whose core holds its centroid. The merge runs in
// tile order after all threads joined, so the result does not depend on the
// number of threads.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "pointcloud/point.h"
#include "terrain/ground_params.h"

namespace tarvik {

// Clouds below this size always run as one engine (a part of a collection:
// collections below it; see GroundParams::collection_points).
inline constexpr std::uint64_t kPtdTilingMinPoints = 1500000;

// Widens a points' extent (min x, min y, min z, max x, max y, max z) to the
// collection's plan box of `params` when it has one, on each side that lies
// within one tile and its overlap of the points: a cloud run as one engine
// lays its area and its ring of virtual points from it.
void ptd_widen_to_collection(std::array<double, 6>& extent, const GroundParams& params);

// Widens a points' extent to the collection's plan box of `params` for their
// tiles' plan: each side of the box, brought in to one tile and its overlap
// beyond the points, so that every engine that owns one of the points gets
// the area the whole collection's plan gives it.
void ptd_reach_collection(std::array<double, 6>& extent, const GroundParams& params);

// The overlap of every tile, in the cloud's units: max(2 x buffer, 60 m)
// raised to a whole number of quanta (max(seed resolution, 1 m)).
double ptd_tile_overlap(const GroundParams& params);

// The tiling of one cloud. Tile t lies in column t % columns and row
// t / columns, row 0 at the south.
struct PtdTilePlan {
    std::array<double, 6> extent{}; // min x, y, z, max x, y, z of the finite points
    double quantum = 1.0;           // max(seed resolution, 1 m)
    double origin_x = 0.0;          // the tile lattice's line at or below min x
    double origin_y = 0.0;
    double tile_size = 0.0;         // 300 m raised to a whole number of quanta
    double halo = 0.0;              // max(2 x buffer, 60 m) raised likewise
    std::int32_t columns = 0;
    std::int32_t rows = 0;

    std::int64_t tile_count() const { return static_cast<std::int64_t>(columns) * rows; }
    // The tile whose core square holds (x, y); points beyond the last column or
    // row (the east and north edges of the extent) belong to it.
    std::int32_t owner(double x, double y) const;
    // The columns and rows of the tiles whose engines see (x, y): those whose
    // core square grown by the halo holds it, cut to the plan.
    struct Cover {
        std::int32_t col_lo = 0, col_hi = 0, row_lo = 0, row_hi = 0;
    };
    Cover engines_seeing(double x, double y) const;
    // Core square of a tile: [x0, x0 + tile_size) by [y0, y0 + tile_size).
    double core_x0(std::int32_t tile) const { return (tile % columns) * tile_size + origin_x; }
    double core_y0(std::int32_t tile) const { return (tile / columns) * tile_size + origin_y; }
    // A triangle belongs to the tile whose core holds its centroid, west and
    // south edges inclusive, so a centroid on a border goes east or north.
    bool keeps_centroid(std::int32_t tile, double x, double y) const;
    // The engine extent of a tile: the core grown by the halo, cut to the
    // cloud's extent, with the cloud's full z range.
    std::array<double, 6> engine_extent(std::int32_t tile) const;
};

// Lays out the tiles over an extent. False when the seed resolution, the
// buffer or the extent is not finite, or when the plan cannot be indexed.
bool make_ptd_tile_plan(const std::array<double, 6>& extent, const GroundParams& params, PtdTilePlan& plan);

// The plan a tiled run lays over a cloud: the extent of its finite points,
// widened to the collection's plan box (ptd_reach_collection), tiled by
// make_ptd_tile_plan. False as that.
bool plan_ptd_tiles(const std::vector<Point>& points, const GroundParams& params, PtdTilePlan& plan);
bool plan_ptd_tiles(const std::vector<TerrainWorkPoint>& points, const GroundParams& params, PtdTilePlan& plan);

// Runs the tiled densification. False, with `result` left for the caller to
// replace, when tiling does not apply (fewer than 1,500,000 points, the
// environment switch "TARVIK_PTD_SINGLE", a single tile) or when any tile
// failed; the caller then runs one engine over the whole cloud. One worker
// runs the tiles in turn: the thread count never changes the result.
// Progress is sent from the calling thread only.
// Without `build_mesh` the tiles gather no triangles and the result has no
// terrain mesh.
bool run_ptd_tiles(const std::vector<Point>& points, const GroundParams& params, GroundProgressCallback progress,
                   GroundResult& result, bool build_mesh = true);
bool run_ptd_tiles(const std::vector<TerrainWorkPoint>& points, const GroundParams& params,
                   GroundProgressCallback progress, GroundResult& result, bool build_mesh = true);

inline bool run_ptd_tiled(const std::vector<Point>& points, const GroundParams& params,
                          GroundProgressCallback progress, GroundResult& result)
{
    return run_ptd_tiles(points, params, std::move(progress), result);
}
inline bool run_ptd_tiled(const std::vector<TerrainWorkPoint>& points, const GroundParams& params,
                          GroundProgressCallback progress, GroundResult& result)
{
    return run_ptd_tiles(points, params, std::move(progress), result);
}

} // namespace tarvik
