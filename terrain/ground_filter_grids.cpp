#include "terrain/ground_filter_grids.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "runtime/number_text.h"
#include "runtime/platform.h"

namespace tarvik {

void check_ground_grid(const char* what, double cols, double rows, double cell_size, double bytes_per_cell,
                       std::uint64_t points)
{
    const double cells = cols * rows;
    const double bytes = cells * bytes_per_cell;
    const std::string size = std::string(what) + " of " + format_number(cols) + " x " + format_number(rows) +
                             " cells of " + format_number(cell_size) + " over an extent of " +
                             format_number(std::round(cols * cell_size)) + " x " +
                             format_number(std::round(rows * cell_size));
    if (!(bytes <= kGroundGridFloorBytes) &&
        !(cells <= kGroundGridCellsPerPoint * static_cast<double>(points)))
        throw std::length_error(size + " is refused for " + std::to_string(points) +
                                " points: more than " + format_number(kGroundGridCellsPerPoint) +
                                " cells per point means a few points lie far from the rest. Remove the outlying "
                                "points or use a larger cell size.");
    std::string message;
    if (!(bytes < 1.8e19) || !check_allocation(static_cast<std::uint64_t>(bytes), what, &message))
        throw std::length_error(size + " does not fit in memory; use a larger cell size." +
                                (message.empty() ? std::string() : " " + message));
}

std::vector<float> grid_morphology(const std::vector<float>& values, std::int32_t rows, std::int32_t cols,
                                   std::int32_t passes, bool erode)
{
    std::vector<float> result = values;
    // A layout that does not match the vector is refused unchanged rather than
    // read out of bounds.
    if (passes <= 0 || rows <= 0 || cols <= 0 ||
        result.size() != static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols))
        return result;
    std::vector<float> work(result.size());
    const std::size_t c = static_cast<std::size_t>(cols);
    const std::size_t r = static_cast<std::size_t>(rows);
    for (std::int32_t pass = 0; pass < passes; ++pass) {
        const float* in = result.data();
        float* out = work.data();
        bool changed = false;
        for (std::size_t row = 0; row < r; ++row) {
            for (std::size_t col = 0; col < c; ++col) {
                const std::size_t i = row * c + col;
                float v = in[i];
                const auto visit = [&](float w) {
                    if (erode ? (w < v) : (w > v)) {
                        v = w;
                        changed = true;
                    }
                };
                if (row > 0) visit(in[i - c]);
                if (row + 1 < r) visit(in[i + c]);
                if (col > 0) visit(in[i - 1]);
                if (col + 1 < c) visit(in[i + 1]);
                out[i] = v;
            }
        }
        // A round that changes nothing is a fixed point: every further round
        // would repeat it. Stopping there keeps absurd window parameters from
        // running for hours without changing the result.
        result.swap(work);
        if (!changed)
            break;
    }
    return result;
}

void smooth_grid_binomial(std::vector<float>& values, std::int32_t rows, std::int32_t cols, unsigned passes)
{
    if (passes == 0 || rows <= 0 || cols <= 0 ||
        values.size() != static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols))
        return;
    std::vector<float> work(values.size(), 0.0f);
    const std::int64_t r = rows;
    const std::int64_t c = cols;
    static const double kWeights[3][3] = {{1.0, 2.0, 1.0}, {2.0, 4.0, 2.0}, {1.0, 2.0, 1.0}};
    for (unsigned pass = 0; pass < passes; ++pass) {
        const float* in = values.data();
        float* out = work.data();
        for (std::int64_t row = 0; row < r; ++row) {
            for (std::int64_t col = 0; col < c; ++col) {
                double sum = 0.0;
                double weight = 0.0;
                for (int dr = -1; dr <= 1; ++dr) {
                    const std::int64_t rr = row + dr;
                    if (rr < 0 || rr >= r)
                        continue;
                    for (int dc = -1; dc <= 1; ++dc) {
                        const std::int64_t cc = col + dc;
                        if (cc < 0 || cc >= c)
                            continue;
                        const float v = in[rr * c + cc];
                        if (!std::isfinite(v))
                            continue;
                        const double w = kWeights[dr + 1][dc + 1];
                        sum += w * static_cast<double>(v);
                        weight += w;
                    }
                }
                const std::int64_t i = row * c + col;
                out[i] = weight != 0.0 ? static_cast<float>(sum / weight) : in[i];
            }
        }
        values.swap(work);
    }
}

} // namespace tarvik
