/*
 * Splits a large point cloud into a grid of square tiles, triangulates the tiles in parallel and
 * joins the lists. build_delaunay_triangles asks plan_tin_tiles for the layout, falls back to one
 * plain call when the plan is not tiled, and otherwise lists each finite point under the tiles it
 * may affect. Workers then share one TinTilingState: they read the plan and point lists, and write
 * one result list per tile. The point and result lists must be complete in number before the
 * workers start, since they index them without locks.
 */
#include "geometry/tiled_tin.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "runtime/worker_pool.h"

namespace tarvik {

namespace {

bool single_tin_forced()
{
    // Only the variable's presence counts, so a value of "0" also forces the single call.
    return std::getenv("TARVIK_TIN_SINGLE") != nullptr;
}

std::int64_t clamp_index(double v, std::int64_t hi)
{
    // The negated test also sends NaN to 0, and both range checks come before the cast, which is
    // undefined for a double that does not fit.
    if (!(v > 0.0)) return 0;
    if (v >= static_cast<double>(hi)) return hi;
    return std::min<std::int64_t>(static_cast<std::int64_t>(v), hi);
}

} // namespace

TinTilePlan plan_tin_tiles(std::span<const double> xs, std::span<const double> ys)
{
    TinTilePlan plan;
    const std::size_t m = std::min(xs.size(), ys.size());
    if (m < kTiledTinMinPoints || single_tin_forced()) return plan;

    double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
    double max_x = -min_x, max_y = -min_x;
    std::size_t finite = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const double x = xs[i], y = ys[i];
        if (!std::isfinite(x) || !std::isfinite(y)) continue;
        ++finite;
        min_x = std::min(min_x, x);
        min_y = std::min(min_y, y);
        max_x = std::max(max_x, x);
        max_y = std::max(max_y, y);
    }
    plan.min_x = min_x;
    plan.min_y = min_y;
    plan.max_x = max_x;
    plan.max_y = max_y;
    plan.finite_count = finite;
    const double width = max_x - min_x;
    const double height = max_y - min_y;
    // Rejects clouds without area, and counts again because non-finite points passed the earlier
    // size test.
    if (!(width > 0.0) || !(height > 0.0) || finite < kTiledTinMinPoints) return plan;

    // The layout follows the points alone, never the worker count: where
    // points lie on a common circle the diagonal a tile picks depends on the
    // points it holds, so a layout per thread count would give each count its
    // own triangles. Two dozen tiles let the shared counter even out uneven
    // density; large clouds get tiles of at most kTiledTinTilePoints.
    const double tiles = std::max(24.0, std::ceil(static_cast<double>(finite) / kTiledTinTilePoints));
    // For example, 600000 points over 600 by 400 give 24 tiles of side 100, a spacing of about
    // 0.632 and a margin of about 25.3, hence 6 columns and 4 rows.
    const double tile_side = std::sqrt(width * height / tiles);
    const double spacing = std::sqrt(width * height / static_cast<double>(finite));
    const double margin = 40.0 * spacing;
    plan.tile_side = tile_side;
    plan.margin = margin;
    // Keeps a point within at most two columns and two rows. An area that overflows to infinity
    // fails here too, and gets the single call.
    if (!(tile_side > 2.0 * margin)) return plan;
    const double cols = std::max(1.0, std::ceil(width / tile_side));
    const double rows = std::max(1.0, std::ceil(height / tile_side));
    // Tested on doubles, so the casts below cannot overflow.
    if (cols * rows < 2.0 || cols * rows > 1e7) return plan;
    plan.cols = static_cast<std::int32_t>(cols);
    plan.rows = static_cast<std::int32_t>(rows);
    plan.tiled = true;
    return plan;
}

void tin_tile_worker(TinTilingState& state)
{
    const TinTilePlan& plan = state.plan;
    const std::int64_t tiles = static_cast<std::int64_t>(plan.cols) * plan.rows;
    std::vector<double> lx, ly;
    for (;;) {
        // The atomic increment hands each tile to one worker, which makes it the sole writer of
        // that result list.
        const std::int64_t tile = state.next_tile.fetch_add(1);
        if (tile >= tiles) return;
        const auto& list = state.tile_points[static_cast<std::size_t>(tile)];
        if (list.size() < 3) continue;
        lx.resize(list.size());
        ly.resize(list.size());
        for (std::size_t k = 0; k < list.size(); ++k) {
            lx[k] = state.xs[list[k]];
            ly[k] = state.ys[list[k]];
        }
        const std::vector<TriangleIndices> local = delaunay_triangulate(lx, ly, true);

        // Undoes the numbering c + r * cols: with 6 columns, tile 15 is column 3, row 2.
        const std::int32_t col = static_cast<std::int32_t>(tile % plan.cols);
        const std::int32_t row = static_cast<std::int32_t>(tile / plan.cols);
        constexpr double inf = std::numeric_limits<double>::infinity();
        double x0 = plan.min_x + col * plan.tile_side;
        double x1 = x0 + plan.tile_side;
        double y0 = plan.min_y + row * plan.tile_side;
        double y1 = y0 + plan.tile_side;
        // Border tiles reach to infinity, so rounding cannot lose a triangle at the cloud's outer
        // edge.
        if (col == 0) x0 = -inf;
        if (col == plan.cols - 1) x1 = inf;
        if (row == 0) y0 = -inf;
        if (row == plan.rows - 1) y1 = inf;

        auto& result = state.tile_results[static_cast<std::size_t>(tile)];
        for (const TriangleIndices& t : local) {
            const double cx = (lx[t[0]] + lx[t[1]] + lx[t[2]]) / 3.0;
            const double cy = (ly[t[0]] + ly[t[1]] + ly[t[2]]) / 3.0;
            // With min_x 0 and side 100, a centroid at x = 200 belongs to column 2, not column 1.
            if (x0 <= cx && cx < x1 && y0 <= cy && cy < y1) {
                // Maps tile positions back to input indices, keeping the counter-clockwise order.
                result.push_back({list[t[0]], list[t[1]], list[t[2]]});
            }
        }
    }
}

std::vector<TriangleIndices> build_delaunay_triangles(std::span<const double> xs, std::span<const double> ys,
                                                      int workers)
{
    const std::size_t m = std::min(xs.size(), ys.size());
    TinTilingState state;
    state.plan = plan_tin_tiles(xs, ys);
    if (!state.plan.tiled) return delaunay_triangulate(xs, ys, true);
    state.xs = xs.first(m);
    state.ys = ys.first(m);

    const TinTilePlan& plan = state.plan;
    const std::size_t tiles = static_cast<std::size_t>(plan.cols) * static_cast<std::size_t>(plan.rows);
    state.tile_points.resize(tiles);
    state.tile_results.resize(tiles);
    for (std::size_t i = 0; i < m; ++i) {
        const double x = xs[i], y = ys[i];
        if (!std::isfinite(x) || !std::isfinite(y)) continue;
        const double dx = x - plan.min_x, dy = y - plan.min_y;
        // With side 100 and margin 25.3, dx = 210 gives columns 1 to 2. Clamping brings points
        // near the outer edges back into the grid.
        const std::int64_t c0 = clamp_index(std::floor((dx - plan.margin) / plan.tile_side), plan.cols - 1);
        const std::int64_t c1 = clamp_index(std::floor((dx + plan.margin) / plan.tile_side), plan.cols - 1);
        const std::int64_t r0 = clamp_index(std::floor((dy - plan.margin) / plan.tile_side), plan.rows - 1);
        const std::int64_t r1 = clamp_index(std::floor((dy + plan.margin) / plan.tile_side), plan.rows - 1);
        // Points are appended in input order, so among exact duplicates every tile keeps the same
        // lowest index.
        for (std::int64_t r = r0; r <= r1; ++r)
            for (std::int64_t c = c0; c <= c1; ++c)
                state.tile_points[static_cast<std::size_t>(c + r * plan.cols)].push_back(
                    static_cast<std::uint32_t>(i));
    }

    // Every worker loops on the shared tile counter, so the result does not depend on
    // how many of them the pool actually runs at once.
    parallel_for(static_cast<std::uint64_t>(workers), workers,
                 [&state](std::uint64_t begin, std::uint64_t end) {
                     // A call made after the counter has run out returns at once.
                     for (std::uint64_t k = begin; k < end; ++k) tin_tile_worker(state);
                 });

    std::size_t total = 0;
    for (const auto& r : state.tile_results) total += r.size();
    std::vector<TriangleIndices> out;
    out.reserve(total);
    // Joined in tile order rather than finishing order, which keeps the output sequence
    // repeatable.
    for (const auto& r : state.tile_results) out.insert(out.end(), r.begin(), r.end());
    return out;
}

} // namespace tarvik
