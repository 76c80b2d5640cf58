#include "terrain/terrain_derivatives.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvik {
namespace {

constexpr float kPi = 3.1415927f;

bool has_cells(const DTMGrid& dtm) { return dtm.cols > 0 && dtm.rows > 0 && !dtm.values.empty(); }

bool cell_valid(const DTMGrid& dtm, std::size_t index) { return index < dtm.valid.size() && dtm.valid[index] != 0; }

// Horn's partial derivatives at a cell, in single precision; +1 in the row
// offset is the northern neighbour.
struct Gradient {
    float dzdx = 0.0f;
    float dzdy = 0.0f;
};

Gradient horn_gradient(const DTMGrid& dtm, std::int32_t c, std::int32_t r)
{
    const std::size_t cols = static_cast<std::size_t>(dtm.cols);
    const float centre = dtm.values[static_cast<std::size_t>(r) * cols + c];
    // Heights relative to the centre: the difference of two nearby floats is
    // exact, so terrain hundreds of metres above the datum keeps the precision
    // of its small slopes (the weights of each side sum to the same, so the
    // derivative itself is unchanged).
    auto z = [&](int dc, int dr) {
        const std::int32_t cc = std::clamp(c + dc, 0, dtm.cols - 1);
        const std::int32_t rr = std::clamp(r + dr, 0, dtm.rows - 1);
        const std::size_t index = static_cast<std::size_t>(rr) * cols + cc;
        return index < dtm.values.size() && cell_valid(dtm, index) ? dtm.values[index] - centre : 0.0f;
    };
    const float d = dtm.cell_size;
    Gradient g;
    g.dzdx = ((z(1, -1) + 2.0f * z(1, 0) + z(1, 1)) - (z(-1, -1) + 2.0f * z(-1, 0) + z(-1, 1))) / (8.0f * d);
    g.dzdy = ((z(-1, 1) + 2.0f * z(0, 1) + z(1, 1)) - (z(-1, -1) + 2.0f * z(0, -1) + z(1, -1))) / (8.0f * d);
    return g;
}

// Cells computed by the derivative operators: valid ones whose value exists.
template <typename F>
void for_each_computed_cell(const DTMGrid& dtm, F f)
{
    if (!has_cells(dtm))
        return;
    const std::size_t cols = static_cast<std::size_t>(dtm.cols);
    for (std::int32_t r = 0; r < dtm.rows; ++r)
        for (std::int32_t c = 0; c < dtm.cols; ++c) {
            const std::size_t index = static_cast<std::size_t>(r) * cols + c;
            if (index < dtm.values.size() && cell_valid(dtm, index))
                f(index, c, r);
        }
}

float shade(float nx, float ny, float nz, float azimuth_deg, float altitude_rad)
{
    const float a = azimuth_deg * kPi / 180.0f;
    const float lx = std::cos(altitude_rad) * std::sin(a);
    const float ly = std::cos(altitude_rad) * std::cos(a);
    const float lz = std::sin(altitude_rad);
    return std::max(0.0f, nx * lx + ny * ly + nz * lz);
}

} // namespace

SlopeAspectGrids dtm_slope_aspect(const DTMGrid& dtm, double z_per_xy)
{
    const float factor = std::isfinite(z_per_xy) && z_per_xy > 0.0 ? static_cast<float>(z_per_xy) : 1.0f;
    SlopeAspectGrids out;
    out.cols = dtm.cols;
    out.rows = dtm.rows;
    out.origin_x = dtm.origin_x;
    out.origin_y = dtm.origin_y;
    out.cell_size = dtm.cell_size;
    out.slope.assign(dtm.values.size(), 0.0f);
    out.aspect.assign(dtm.values.size(), 0.0f);
    out.valid.assign(dtm.values.size(), 0);
    for_each_computed_cell(dtm, [&](std::size_t index, std::int32_t c, std::int32_t r) {
        Gradient g = horn_gradient(dtm, c, r);
        g.dzdx *= factor;
        g.dzdy *= factor;
        out.slope[index] = std::atan(std::sqrt(g.dzdx * g.dzdx + g.dzdy * g.dzdy)) * 180.0f / kPi;
        if (std::fabs(g.dzdx) + std::fabs(g.dzdy) < 1e-8f) {
            out.aspect[index] = -1.0f;
        } else {
            // The downslope direction: east component -dz/dx, north component -dz/dy.
            float aspect = std::atan2(-g.dzdx, -g.dzdy) * 180.0f / kPi;
            if (aspect < 0.0f)
                aspect += 360.0f;
            if (aspect >= 360.0f)
                aspect -= 360.0f;
            out.aspect[index] = aspect;
        }
        out.valid[index] = 1;
    });
    return out;
}

std::vector<float> dtm_hillshade(const DTMGrid& dtm, float azimuth, float altitude, bool multidirectional,
                                 float gamma, float z_factor, float ambient)
{
    std::vector<float> out(dtm.values.size(), 0.0f);
    gamma = std::clamp(gamma, 0.25f, 3.0f);
    z_factor = std::clamp(z_factor, 0.01f, 100.0f);
    ambient = std::clamp(ambient, 0.0f, 0.95f);
    const float h = altitude * kPi / 180.0f;
    for_each_computed_cell(dtm, [&](std::size_t index, std::int32_t c, std::int32_t r) {
        const Gradient g = horn_gradient(dtm, c, r);
        // The surface normal leans away from the rising side: a plane rising to
        // the east faces west, as its aspect says.
        const float p = -z_factor * g.dzdx;
        const float q = -z_factor * g.dzdy;
        const float l = std::sqrt(p * p + q * q + 1.0f);
        const float nx = p / l, ny = q / l, nz = 1.0f / l;
        float s = shade(nx, ny, nz, azimuth, h);
        if (multidirectional)
            s = 0.40f * s + 0.22f * shade(nx, ny, nz, azimuth + 45.0f, h) +
                0.22f * shade(nx, ny, nz, azimuth - 45.0f, h) + 0.16f * shade(nx, ny, nz, azimuth + 90.0f, h);
        const float lit = std::clamp(ambient + (1.0f - ambient) * std::clamp(s, 0.0f, 1.0f), 0.0f, 1.0f);
        out[index] = 255.0f * std::pow(lit, gamma);
    });
    return out;
}

DTMGrid smooth_dtm(const DTMGrid& dtm, const DtmSmoothingOptions& options)
{
    if (!options.enabled || !has_cells(dtm))
        return dtm;
    std::int32_t window = std::clamp(options.window, 1, 31);
    if (window % 2 == 0)
        ++window;
    const std::int32_t half = window / 2;
    const std::int32_t passes = std::clamp(options.passes, 1, 10);
    const double sigma_s = std::max(0.6 * half, 0.5);
    const double sigma_z = std::max(static_cast<double>(options.sigma_z), 1e-6);
    const std::int32_t method = options.method;

    DTMGrid out = dtm;
    std::vector<float> input;
    std::vector<float> scratch;
    scratch.reserve(static_cast<std::size_t>(window) * static_cast<std::size_t>(window));
    const std::size_t cols = static_cast<std::size_t>(dtm.cols);
    const std::size_t count = std::min(dtm.values.size(), dtm.valid.size());
    for (std::int32_t pass = 0; pass < passes; ++pass) {
        input = out.values;
        for (std::int32_t r = 0; r < dtm.rows; ++r)
            for (std::int32_t c = 0; c < dtm.cols; ++c) {
                const std::size_t index = static_cast<std::size_t>(r) * cols + c;
                if (index >= count || dtm.valid[index] == 0)
                    continue;
                const double zc = input[index];
                double sum = 0.0, weights = 0.0;
                scratch.clear();
                for (std::int32_t dr = -half; dr <= half; ++dr) {
                    const std::int32_t rr = r + dr;
                    if (rr < 0 || rr >= dtm.rows)
                        continue;
                    for (std::int32_t dc = -half; dc <= half; ++dc) {
                        const std::int32_t cc = c + dc;
                        if (cc < 0 || cc >= dtm.cols)
                            continue;
                        const std::size_t n = static_cast<std::size_t>(rr) * cols + cc;
                        if (n >= count || dtm.valid[n] == 0)
                            continue;
                        const double zn = input[n];
                        if (method == 2) {
                            scratch.push_back(input[n]);
                            continue;
                        }
                        double w = 1.0;
                        if (method == 1 || method == 3)
                            w = std::exp(-0.5 * (dc * dc + dr * dr) / (sigma_s * sigma_s));
                        if (method == 3)
                            w *= std::exp(-0.5 * (zn - zc) * (zn - zc) / (sigma_z * sigma_z));
                        sum += w * zn;
                        weights += w;
                    }
                }
                if (method == 2) {
                    // The upper median when the count is even.
                    const auto middle = scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() / 2);
                    std::nth_element(scratch.begin(), middle, scratch.end());
                    out.values[index] = *middle;
                } else if (weights > 0.0) {
                    out.values[index] = static_cast<float>(sum / weights);
                }
            }
    }
    out.min_value = std::numeric_limits<float>::max();
    out.max_value = std::numeric_limits<float>::lowest();
    for (std::size_t i = 0; i < count; ++i)
        if (dtm.valid[i] != 0) {
            out.min_value = std::min(out.min_value, out.values[i]);
            out.max_value = std::max(out.max_value, out.values[i]);
        }
    return out;
}

} // namespace tarvik
