// Robust surface iteration (Kraus-Pfeifer): a raster of weighted mean
// elevations whose points above the current surface lose weight each round,
// so that the surface settles onto the ground.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "terrain/detail/ground_filter_common.h"
#include "terrain/detail/grid_sampling.h"
#include "terrain/detail/min_elevation_grid_build.h"
#include "terrain/detail/xyz_points.h"
#include "terrain/ground_filter_grids.h"
#include "terrain/grid_ground_filters.h"

namespace tarvik {

namespace {

const char* const kWlsIterationMessage = "WLS/IRI: robust surface iteration";
const char* const kWlsFinalMessage = "WLS/IRI: final robust-surface classification";

// Rasterizes and reweights in turn: the weights are the state that carries over from one round to
// the next, while sums, raster and surface are rebuilt. The last surface then decides the mask.
template <class Points>
GroundResult wls_filter(const Points& points, const GroundParams& params, const GroundProgressCallback& progress)
{
    GroundResult result;
    const std::size_t n = points.size();
    result.mask.assign(n, 0);
    if (n == 0)
        return result;

    const float cell = params.wls_cell_size > 0.1f ? params.wls_cell_size : 0.1f;
    // The grid supplies the layout and the empty-cell filling; its lowest elevations are
    // overwritten by weighted means in the first round.
    MinElevationGrid grid = detail::build_min_elevation_grid_from(points, cell, params.grid_anchor_x, params.grid_anchor_y);
    if (grid.values.empty())
        return result;
    const detail::GridLayout layout = detail::GridLayout::of(grid);
    const std::size_t cells = layout.cell_count();

    // At least one round must run, since the final classification reads the surface that the loop
    // fills.
    const std::int32_t iterations =
        params.wls_iterations < 1 ? 1 : (params.wls_iterations > 50 ? 50 : params.wls_iterations);
    const double g = params.wls_g;
    // Written so that a NaN falls back to the floor rather than into the weights.
    const double w = static_cast<double>(params.wls_w) > 0.000001 ? static_cast<double>(params.wls_w) : 0.000001;
    const double a = static_cast<double>(params.wls_a) > 0.000001 ? static_cast<double>(params.wls_a) : 0.000001;
    const double b = static_cast<double>(params.wls_b) > 0.1 ? static_cast<double>(params.wls_b) : 0.1;
    const unsigned smooth_passes = params.wls_smooth_passes > 0 ? static_cast<unsigned>(params.wls_smooth_passes) : 0u;
    // Full weight up to g, none beyond g + w, a falling curve between. With g = 0, w = 2.5, a = 1
    // and b = 4, a residual of 0.5 weighs about 0.94, 2 about 0.06 and 3 nothing. The base of the
    // power is positive here because r exceeds g and a has a positive floor, so a fractional b is
    // fine.
    const auto weight_of = [&](double r) {
        if (r <= g)
            return 1.0;
        if (r > g + w)
            return 0.0;
        return 1.0 / (1.0 + std::pow((r - g) * a, b));
    };

    // Equal weights make the first surface a plain mean per cell.
    std::vector<double> weights(n, 1.0);
    std::vector<double> weight_sum(cells);
    std::vector<double> z_sum(cells);
    std::vector<float> surface(cells);

    for (std::int32_t k = 0; k < iterations; ++k) {
        std::fill(weight_sum.begin(), weight_sum.end(), 0.0);
        std::fill(z_sum.begin(), z_sum.end(), 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            // Skips zero and NaN weights for this round only: the residual loop below reweights
            // every point, so a dropped point can come back once the surface moves.
            if (!(weights[i] > 0.0))
                continue;
            const std::size_t c = layout.cell_of(points.x(i), points.y(i));
            weight_sum[c] += weights[i];
            z_sum[c] += weights[i] * static_cast<double>(points.z(i));
        }
        // Infinity marks a cell without any weighted point, including one whose points were all
        // rejected, so that the filling below takes its height from the nearest filled cell.
        for (std::size_t c = 0; c < cells; ++c)
            grid.values[c] = weight_sum[c] > 0.0 ? static_cast<float>(z_sum[c] / weight_sum[c])
                                                 : std::numeric_limits<float>::infinity();
        grid.fill_empty_from_nearest();
        // Smoothing works on a copy that the residuals are measured against; the next round
        // recomputes the raster from the points, so smoothing does not pile up.
        surface = grid.values;
        smooth_grid_binomial(surface, layout.rows, layout.cols, smooth_passes);

        for (std::size_t i = 0; i < n; ++i) {
            const float r = points.z(i) - layout.bilinear(surface.data(), points.x(i), points.y(i));
            weights[i] = weight_of(static_cast<double>(r));
        }
        // Runs from above 10 to exactly 85: with 5 iterations the reports are 25, 40, 55, 70 and
        // 85.
        if (progress)
            progress(10 + (75 * (k + 1)) / iterations, kWlsIterationMessage);
    }

    const double tolerance = params.wls_tolerance > 0.0f ? static_cast<double>(params.wls_tolerance) : 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double r =
            static_cast<double>(points.z(i) - layout.bilinear(surface.data(), points.x(i), points.y(i)));
        // The tolerance rule is a band on both sides of the surface, the other rule the one-sided
        // limit where weights reach zero. With a tolerance of 0.3 a point 0.5 below is rejected;
        // with g + w = 2.5 it is ground.
        const bool ground = params.wls_use_tolerance ? std::fabs(r) <= tolerance : r <= g + w;
        if (ground)
            result.mask[i] = 1;
    }

    result.ground_count = detail::count_ground(result.mask);
    if (progress)
        progress(95, kWlsFinalMessage);
    return result;
}

} // namespace

GroundResult run_wls(const std::vector<Point>& points, const GroundParams& params, GroundProgressCallback progress)
{
    return wls_filter(detail::XyzPoints<Point>(points), params, progress);
}

GroundResult run_wls(const std::vector<TerrainWorkPoint>& points, const GroundParams& params,
                     GroundProgressCallback progress)
{
    return wls_filter(detail::XyzPoints<TerrainWorkPoint>(points), params, progress);
}

} // namespace tarvik
