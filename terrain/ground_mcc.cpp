// Multiscale curvature classification: surfaces of the mean candidate height
// per cell at three scales; candidates standing more than a threshold above
// the surface are removed until a pass removes few.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "terrain/detail/ground_filter_common.h"
#include "terrain/detail/grid_sampling.h"
#include "terrain/detail/min_elevation_grid_build.h"
#include "terrain/detail/xyz_points.h"
#include "terrain/ground_filter_grids.h"
#include "terrain/grid_ground_filters.h"
#include "terrain/position_key.h"

namespace tarvik {

namespace {

const char* const kMccMessage = "MCC: multiscale curvature rejection";

template <class Points>
GroundResult mcc_filter(const Points& points, const GroundParams& params, const GroundProgressCallback& progress)
{
    GroundResult result;
    const std::size_t n = points.size();
    result.mask.assign(n, 0);
    if (n == 0)
        return result;
    if (n > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("MCC supports at most 4294967295 points per run.");

    std::vector<std::uint8_t> active(n, 1);

    // Of points sharing an exact position only the lowest (the first among
    // equals) stays a candidate, so stacked returns cannot outvote the ground.
    // Point positions sorted by key (ties by position) hold 4 bytes a point,
    // where a hash map of keys held some 40.
    {
        std::vector<std::uint32_t> order(n);
        for (std::size_t i = 0; i < n; ++i)
            order[i] = static_cast<std::uint32_t>(i);
        const auto key_of = [&points](std::uint32_t i) { return position_key(points.x(i), points.y(i)); };
        std::sort(order.begin(), order.end(), [&key_of](std::uint32_t a, std::uint32_t b) {
            const std::uint64_t ka = key_of(a), kb = key_of(b);
            return ka < kb || (ka == kb && a < b);
        });
        for (std::size_t run = 0; run < n;) {
            const std::uint64_t key = key_of(order[run]);
            std::size_t end = run + 1;
            while (end < n && key_of(order[end]) == key)
                ++end;
            // The same scan in input order as one pass over the cloud: a later
            // point replaces the kept one only when strictly lower.
            std::uint32_t kept = order[run];
            for (std::size_t k = run + 1; k < end; ++k) {
                const std::uint32_t i = order[k];
                if (points.z(kept) > points.z(i)) {
                    active[kept] = 0;
                    kept = i;
                } else {
                    active[i] = 0;
                }
            }
            run = end;
        }
    }

    const float s = params.mcc_scale;
    const float t = params.mcc_curvature;
    const float half = 0.5f * s;
    const float one_half = 1.5f * s;
    // Written so that a NaN scale falls back to the smallest cell.
    // The floor of the cell and the steps between the thresholds are metres.
    const float h = std::isfinite(params.horizontal_unit_m) && params.horizontal_unit_m > 0.0
                        ? static_cast<float>(params.horizontal_unit_m) : 1.0f;
    const float v = std::isfinite(params.vertical_unit_m) && params.vertical_unit_m > 0.0
                        ? static_cast<float>(params.vertical_unit_m) : 1.0f;
    const float least = 0.05f / h;
    const float cell_sizes[3] = {half > least ? half : least, s > least ? s : least,
                                 one_half > least ? one_half : least};
    const float thresholds[3] = {t, t + 0.1f / v, t + 0.2f / v};
    const double convergence[3] = {0.01, 0.001, 0.0001};
    const std::int32_t max_passes = params.mcc_passes < 1 ? 1 : (params.mcc_passes > 100 ? 100 : params.mcc_passes);

    std::vector<std::uint32_t> candidates;
    candidates.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (active[i])
            candidates.push_back(static_cast<std::uint32_t>(i));

    std::vector<std::uint32_t> cell_of(n, 0);
    for (int scale = 0; scale < 3; ++scale) {
        const MinElevationGrid grid = detail::build_min_elevation_grid_from(points, cell_sizes[scale], params.grid_anchor_x, params.grid_anchor_y);
        const detail::GridLayout layout = detail::GridLayout::of(grid);
        const std::size_t cells = layout.cell_count();
        if (cells > std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("MCC grid has too many cells; use a larger scale.");
        for (const std::uint32_t i : candidates)
            cell_of[i] = static_cast<std::uint32_t>(layout.cell_of(points.x(i), points.y(i)));

        MinElevationGrid surface = grid;
        std::vector<std::uint32_t> count(cells, 0);
        const float threshold = thresholds[scale];
        for (std::int32_t pass = 0;; ++pass) {
            std::fill(surface.values.begin(), surface.values.end(), std::numeric_limits<float>::infinity());
            std::fill(surface.occupied.begin(), surface.occupied.end(), std::uint8_t{0});
            std::fill(count.begin(), count.end(), 0u);
            float* values = surface.values.data();
            for (const std::uint32_t i : candidates) {
                const std::uint32_t c = cell_of[i];
                const std::uint32_t m = ++count[c];
                const float z = points.z(i);
                // Running mean: no per-cell lists.
                values[c] = m == 1 ? z : values[c] + (z - values[c]) / static_cast<float>(m);
                surface.occupied[c] = 1;
            }
            surface.fill_empty_from_nearest();
            smooth_grid_binomial(surface.values, surface.rows, surface.cols, 2);

            const std::size_t before = candidates.size();
            std::size_t kept = 0;
            for (std::size_t k = 0; k < before; ++k) {
                const std::uint32_t i = candidates[k];
                const float h = layout.bilinear(surface.values.data(), points.x(i), points.y(i));
                if (points.z(i) > h + threshold) {
                    active[i] = 0;
                } else {
                    candidates[kept++] = i;
                }
            }
            candidates.resize(kept);
            const std::size_t removed = before - kept;
            const double fraction = before == 0 ? 0.0 : static_cast<double>(removed) / static_cast<double>(before);

            if (progress) {
                const std::int32_t step = 27 * (pass + 1) / max_passes;
                progress(8 + 28 * scale + (step < 27 ? step : 27), kMccMessage);
            }
            if (removed == 0 || fraction < convergence[scale] || pass + 1 >= max_passes)
                break;
        }
    }

    result.mask = std::move(active);
    result.ground_count = detail::count_ground(result.mask);
    return result;
}

} // namespace

GroundResult run_mcc(const std::vector<Point>& points, const GroundParams& params, GroundProgressCallback progress)
{
    return mcc_filter(detail::XyzPoints<Point>(points), params, progress);
}

GroundResult run_mcc(const std::vector<TerrainWorkPoint>& points, const GroundParams& params,
                     GroundProgressCallback progress)
{
    return mcc_filter(detail::XyzPoints<TerrainWorkPoint>(points), params, progress);
}

} // namespace tarvik
