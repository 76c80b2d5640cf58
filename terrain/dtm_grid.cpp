#include "terrain/dtm_grid.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tarvik {

namespace {

// A float whose exponent bits are not all ones (neither infinite nor NaN).
inline bool finite_bits(float v)
{
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & 0x7F800000u) != 0x7F800000u;
}

} // namespace

void DTMGrid::reset()
{
    cols = 0;
    rows = 0;
    origin_x = 0.0f;
    origin_y = 0.0f;
    cell_size = 1.0f;
    min_value = 0.0f;
    max_value = 0.0f;
    std::vector<float>().swap(values);
    std::vector<std::uint8_t>().swap(valid);
}

float DTMGrid::sample_bilinear(float x, float y, bool* ok) const
{
    if (ok)
        *ok = false;
    if (cols <= 0 || rows <= 0 || values.empty())
        return 0.0f;
    if (!(cell_size > 0.0f))
        return 0.0f;

    const float u = (x - origin_x) / cell_size;
    const float v = (y - origin_y) / cell_size;
    // Written so that NaN coordinates fail the inside test as well.
    const bool inside = u >= -0.0001f && v >= -0.0001f && u <= static_cast<float>(cols) + 0.0001f &&
                        v <= static_cast<float>(rows) + 0.0001f;
    if (!inside)
        return 0.0f;

    const float uc = std::clamp(u - 0.5f, 0.0f, static_cast<float>(cols - 1));
    const float vc = std::clamp(v - 0.5f, 0.0f, static_cast<float>(rows - 1));
    const int c0 = std::min(static_cast<int>(std::floor(uc)), cols - 1);
    const int r0 = std::min(static_cast<int>(std::floor(vc)), rows - 1);
    const int c1 = std::min(c0 + 1, cols - 1);
    const int r1 = std::min(r0 + 1, rows - 1);
    const float fx = uc - static_cast<float>(c0);
    const float fy = vc - static_cast<float>(r0);

    const std::size_t n_valid = valid.size();
    const std::size_t n_values = values.size();
    float sum = 0.0f;
    float total = 0.0f;
    const auto add = [&](int c, int r, float w) {
        if (!(w > 0.0f))
            return;
        const std::size_t i = static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c);
        if (i >= n_valid || i >= n_values || !valid[i])
            return;
        const float z = values[i];
        if (!finite_bits(z))
            return;
        sum += w * z;
        total += w;
    };
    add(c0, r0, (1.0f - fx) * (1.0f - fy));
    add(c1, r0, fx * (1.0f - fy));
    add(c0, r1, (1.0f - fx) * fy);
    add(c1, r1, fx * fy);
    if (total > 0.000001f) {
        if (ok)
            *ok = true;
        return sum / total;
    }

    // All weighted corners are empty: take the nearest valid cell around, so a
    // point just beside a data edge still gets the edge height.
    float best_d = std::numeric_limits<float>::infinity();
    float best_z = 0.0f;
    bool found = false;
    for (int r = std::max(r0 - 1, 0); r <= std::min(r0 + 1, rows - 1); ++r) {
        for (int c = std::max(c0 - 1, 0); c <= std::min(c0 + 1, cols - 1); ++c) {
            const std::size_t i = static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c);
            if (i >= n_valid || i >= n_values || !valid[i] || !finite_bits(values[i]))
                continue;
            const float dr = vc - static_cast<float>(r);
            const float dc = uc - static_cast<float>(c);
            const float d = dr * dr + dc * dc;
            if (!found || d < best_d) {
                best_d = d;
                best_z = values[i];
                found = true;
            }
        }
    }
    if (found) {
        if (ok)
            *ok = true;
        return best_z;
    }
    return 0.0f;
}

void DTMGrid::update_range()
{
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    const std::size_t n_valid = valid.size();
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i < n_valid && valid[i] && std::isfinite(values[i])) {
            lo = std::min(lo, values[i]);
            hi = std::max(hi, values[i]);
        } else {
            if (i < n_valid)
                valid[i] = 0;
            values[i] = std::numeric_limits<float>::quiet_NaN();
        }
    }
    if (!std::isfinite(lo)) {
        reset();
        return;
    }
    min_value = lo;
    max_value = hi;
}

DTMGrid crop_dtm_grid(const DTMGrid& source, double min_x, double min_y, double max_x, double max_y)
{
    DTMGrid out;
    if (source.cols <= 0 || source.rows <= 0 || source.values.empty())
        return out;
    if (!(min_x < max_x) || !(min_y < max_y))
        return out;

    const double inv = 1.0 / std::max(static_cast<double>(source.cell_size), 1e-12);
    const auto clamp_index = [](double v, int n) {
        if (!(v > 0.0))
            return 0; // also catches NaN
        if (v >= static_cast<double>(n - 1))
            return n - 1;
        return static_cast<int>(v);
    };
    const int c0 = clamp_index(std::floor((min_x - source.origin_x) * inv), source.cols);
    const int r0 = clamp_index(std::floor((min_y - source.origin_y) * inv), source.rows);
    const int c1 = clamp_index(std::ceil((max_x - source.origin_x) * inv) - 1.0, source.cols);
    const int r1 = clamp_index(std::ceil((max_y - source.origin_y) * inv) - 1.0, source.rows);
    if (c1 < c0 || r1 < r0)
        return out;

    out.cols = c1 - c0 + 1;
    out.rows = r1 - r0 + 1;
    out.cell_size = source.cell_size;
    out.origin_x = static_cast<float>(c0) * source.cell_size + source.origin_x;
    out.origin_y = static_cast<float>(r0) * source.cell_size + source.origin_y;
    const std::size_t n = static_cast<std::size_t>(out.cols) * static_cast<std::size_t>(out.rows);
    out.values.assign(n, std::numeric_limits<float>::quiet_NaN());
    out.valid.assign(n, 0);
    for (int r = 0; r < out.rows; ++r) {
        for (int c = 0; c < out.cols; ++c) {
            const std::size_t si = static_cast<std::size_t>(r + r0) * static_cast<std::size_t>(source.cols) +
                                   static_cast<std::size_t>(c + c0);
            const std::size_t di = static_cast<std::size_t>(r) * static_cast<std::size_t>(out.cols) + static_cast<std::size_t>(c);
            if (si < source.values.size())
                out.values[di] = source.values[si];
            if (si < source.valid.size())
                out.valid[di] = source.valid[si];
        }
    }
    out.update_range();
    return out;
}

DtmDifference compare_dtm_grids(const DTMGrid& dtm, const DTMGrid& reference, double limit)
{
    DtmDifference out;
    if (!dtm.usable() || !reference.usable() || dtm.cell_size != reference.cell_size || !(dtm.cell_size > 0.0f))
        return out;
    const double cell = dtm.cell_size;
    const double shift_x = (static_cast<double>(reference.origin_x) - dtm.origin_x) / cell;
    const double shift_y = (static_cast<double>(reference.origin_y) - dtm.origin_y) / cell;
    const double dc = std::round(shift_x), dr = std::round(shift_y);
    if (std::fabs(shift_x - dc) > 1e-3 || std::fabs(shift_y - dr) > 1e-3)
        return out;
    std::vector<double> errors;
    double sum2 = 0.0;
    std::uint64_t over = 0;
    for (std::int32_t r = 0; r < reference.rows; ++r) {
        const double row = r + dr;
        if (row < 0.0 || row >= dtm.rows)
            continue;
        for (std::int32_t c = 0; c < reference.cols; ++c) {
            const double col = c + dc;
            if (col < 0.0 || col >= dtm.cols)
                continue;
            const std::size_t ri = static_cast<std::size_t>(r) * reference.cols + c;
            const std::size_t di = static_cast<std::size_t>(row) * dtm.cols + static_cast<std::size_t>(col);
            if (!reference.valid[ri] || !dtm.valid[di])
                continue;
            const double e = static_cast<double>(dtm.values[di]) - reference.values[ri];
            if (!std::isfinite(e))
                continue;
            errors.push_back(std::fabs(e));
            sum2 += e * e;
            over += std::fabs(e) > limit;
        }
    }
    if (errors.empty())
        return out;
    out.cells = errors.size();
    out.rmse = std::sqrt(sum2 / static_cast<double>(errors.size()));
    out.share_over = static_cast<double>(over) / static_cast<double>(errors.size());
    const std::size_t k = std::min(errors.size() - 1, static_cast<std::size_t>(0.95 * static_cast<double>(errors.size())));
    std::nth_element(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(k), errors.end());
    out.p95 = errors[k];
    return out;
}

} // namespace tarvik
