#pragma once
// Triangulation of large point sets by square tiles on several threads. Each tile
// is triangulated with a margin of neighbouring points and keeps only the
// triangles whose centroid lies in its own core, so the tiles join without seam
// repair. Small inputs go straight to delaunay_triangulate. Co-circular points
// take the diagonal through the least of them (canonical ties) in both paths:
// every tile then agrees with its neighbours and with the single call on the
// triangles it keeps, and the triangles of a part of a set are the set's
// wherever the part holds all their neighbours, whatever its extent.

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry/sweep_hull.h"

namespace tarvik {

// Below this many points the tiles' margins cost more than they gain.
inline constexpr std::size_t kTiledTinMinPoints = 600000;

// Points of a tile of a large cloud, at most.
inline constexpr double kTiledTinTilePoints = 400000.0;

// The tile layout one call would use; `tiled` false means the single call.
struct TinTilePlan {
    bool tiled = false;
    double min_x = 0.0;
    double min_y = 0.0;
    double max_x = 0.0;
    double max_y = 0.0;
    std::size_t finite_count = 0;
    double tile_side = 0.0;
    double margin = 0.0;
    std::int32_t cols = 1;
    std::int32_t rows = 1;
};

// Decides between the single and the tiled path from the points alone, so
// that every worker count triangulates alike; honours "TARVIK_TIN_SINGLE".
TinTilePlan plan_tin_tiles(std::span<const double> xs, std::span<const double> ys);

// Delaunay triangles (three input indices each, counter-clockwise) of the points,
// tiled when the input is large enough; the tiles run on `workers` threads and
// the result does not depend on how many. Ties are canonical (see above).
std::vector<TriangleIndices> build_delaunay_triangles(std::span<const double> xs, std::span<const double> ys,
                                                      int workers);

// The shared state of one tiled call; workers take tiles from `next_tile`.
struct TinTilingState {
    std::span<const double> xs;
    std::span<const double> ys;
    TinTilePlan plan;
    std::vector<std::vector<std::uint32_t>> tile_points;
    std::vector<std::vector<TriangleIndices>> tile_results;
    std::atomic<std::int64_t> next_tile{0};
};

// The loop each thread runs: takes tiles until none is left and fills only the
// result lists of the tiles it took.
void tin_tile_worker(TinTilingState& state);

} // namespace tarvik
