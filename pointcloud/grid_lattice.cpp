#include "pointcloud/grid_lattice.h"

#include <algorithm>
#include <charconv>

namespace tarvik {

namespace {

double usable_scale(double scale) { return std::isfinite(scale) && std::fabs(scale) >= 1e-15 ? scale : 1.0; }

} // namespace

GridAnchor world_grid_anchor(const PointCloudLoadTransform& transform)
{
    const double s = usable_scale(transform.scale);
    GridAnchor a;
    a.x = std::isfinite(transform.shift_x) ? transform.shift_x * s : 0.0;
    a.y = std::isfinite(transform.shift_y) ? transform.shift_y * s : 0.0;
    return a;
}

double float_as_typed(float value)
{
    if (!std::isfinite(value))
        return static_cast<double>(value);
    char text[32];
    const auto written = std::to_chars(text, text + sizeof(text), value);
    double typed = static_cast<double>(value);
    if (written.ec == std::errc())
        std::from_chars(text, written.ptr, typed);
    return typed;
}

double lattice_step(float cell, double exact)
{
    const double held = static_cast<double>(cell);
    if (std::isfinite(exact) && exact > 0.0 && std::isfinite(held) &&
        std::fabs(exact - held) <= std::ldexp(std::fabs(held), -23))
        return exact;
    return float_as_typed(cell);
}

double world_grid_edge(double resident_edge, double world_cell, double shift, double scale)
{
    const double s = usable_scale(scale);
    const double world = resident_edge / s - shift;
    if (!std::isfinite(world) || !(world_cell > 0.0) || !std::isfinite(world_cell))
        return world;
    const double k = std::round(world / world_cell);
    const double on_lattice = k * world_cell;
    // An edge reaches the writer after a few single-precision steps (a
    // floor, a sum of tiles, a cell count times the cell size), each of which
    // may leave it a unit in the last place of a float off: sixteen such
    // units of the resident edge, in world units, but never more than a
    // sixty-fourth of a cell, plus the rounding of the shift's own conversion.
    const double float_steps = std::min(16.0 * float_coordinate_slack(resident_edge) / 0.75 / std::fabs(s),
                                        world_cell / 64.0);
    const double slack = float_steps + std::fabs(world) * 0x1p-50;
    return std::fabs(world - on_lattice) <= slack ? on_lattice : world;
}

} // namespace tarvik
