#include "canopy/chm_p2r.h"

#include <cmath>

namespace tarvik::chm {

void raise_cell(Grid& grid, double x, double y, float z)
{
    const std::int64_t i = chm_cell_index(grid, x, y);
    if (i < 0) return;
    float& cell = grid.cells[static_cast<std::size_t>(i)];
    if (z > cell) cell = z;
}

namespace {

double snap(double v, double scale, double offset)
{
    if (!(scale > 0.0) || !std::isfinite(scale)) return v;
    // std::round takes halves away from zero.
    return std::round((v - offset) / scale) * scale + offset;
}

// Cosine and sine of the eight sample directions, worked out once at run
// time by the library calls each sample used to make (a count the compiler
// cannot see keeps it from folding them with its own, differently rounded
// arithmetic), so every sample keeps its last bit.
struct SampleDirections {
    double cos[8];
    double sin[8];
    SampleDirections()
    {
        constexpr double kTwoPi = 6.283185307179586476925286766559;
        volatile int count = 8;
        for (int i = 0; i < count; ++i) {
            const double a = static_cast<double>(i) * kTwoPi * 0.125;
            cos[i] = std::cos(a);
            sin[i] = std::sin(a);
        }
    }
};

} // namespace

void subcircle_samples(const Point& point, double radius, double xs[8], double ys[8])
{
    static const SampleDirections kDirections;
    for (int i = 0; i < 8; ++i) {
        xs[i] = snap(point.x + radius * kDirections.cos[i], point.scale_x, point.offset_x);
        ys[i] = snap(point.y + radius * kDirections.sin[i], point.scale_y, point.offset_y);
    }
}

void subcircle_splat(const Point& point, double radius, Grid& grid)
{
    if (!(radius > 0.0)) {
        raise_cell(grid, point.x, point.y, point.z);
        return;
    }
    double xs[8];
    double ys[8];
    subcircle_samples(point, radius, xs, ys);
    for (int i = 0; i < 8; ++i) raise_cell(grid, xs[i], ys[i], point.z);
}

void P2R::begin(const Context& context)
{
    context_ = context;
    grid_ = make_chm_grid(context_);
}

void P2R::add(const Point& point)
{
    if (!chm_usable_height(point.z)) return;
    raise_cell(grid_, point.x, point.y, point.z);
}

ChmResult P2R::finish()
{
    report_chm_progress(context_.progress, 96, "Finalizing P2R maximum surface");
    return make_chm_result(grid_, id(), "cpu-streaming",
                           "single-pass point-to-raster maximum; empty pixels remain NoData");
}

void Subcircle::add(const Point& point)
{
    if (!chm_usable_height(point.z)) return;
    subcircle_splat(point, context_.subcircle_radius, grid_);
}

ChmResult Subcircle::finish() { return subcircle_result(grid_); }

ChmResult subcircle_result(Grid& grid)
{
    return make_chm_result(grid, "p2r-subcircle", "cpu-streaming",
                           "P2R using exactly eight scale-snapped displaced samples per input point");
}

ChmResult Streaming::finish()
{
    return make_chm_result(grid_, id(), "cpu-streaming", "constant point-memory reference P2R rasterization");
}

ChmResult GPU::finish()
{
    return make_chm_result(grid_, id(), "cpu-fallback",
                           "reference P2R semantics; CUDA/OpenCL backend unavailable in this build");
}

} // namespace tarvik::chm
