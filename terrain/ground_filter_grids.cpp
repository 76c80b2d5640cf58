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

namespace {

// One round of the 4-neighbour erosion (or dilation) of `in` into `out`;
// true when a cell took a neighbour's value. Each cell visits its neighbours
// above, below, left and right in that order and takes a value strictly
// lower (higher), so a cell changed exactly when it ends strictly below
// (above) where it began. The cells away from the edges run without the
// bounds checks, visiting in the same order.
template <bool Erode>
bool morphology_round(const float* in, float* out, std::size_t r, std::size_t c)
{
    const auto takes = [](float w, float v) { return Erode ? (w < v) : (w > v); };
    bool changed = false;
    for (std::size_t row = 0; row < r; ++row) {
        const float* line = in + row * c;
        float* dest = out + row * c;
        const bool up = row > 0, down = row + 1 < r;
        const auto edge_cell = [&](std::size_t col) {
            const float start = line[col];
            float v = start;
            if (up && takes(line[col - c], v))
                v = line[col - c];
            if (down && takes(line[col + c], v))
                v = line[col + c];
            if (col > 0 && takes(line[col - 1], v))
                v = line[col - 1];
            if (col + 1 < c && takes(line[col + 1], v))
                v = line[col + 1];
            dest[col] = v;
            changed = changed || takes(v, start);
        };
        if (!up || !down || c < 3) {
            for (std::size_t col = 0; col < c; ++col)
                edge_cell(col);
            continue;
        }
        edge_cell(0);
        bool inner_changed = false;
        for (std::size_t col = 1; col + 1 < c; ++col) {
            const float start = line[col];
            float v = start;
            float w = line[col - c];
            v = takes(w, v) ? w : v;
            w = line[col + c];
            v = takes(w, v) ? w : v;
            w = line[col - 1];
            v = takes(w, v) ? w : v;
            w = line[col + 1];
            v = takes(w, v) ? w : v;
            dest[col] = v;
            inner_changed |= takes(v, start);
        }
        changed = changed || inner_changed;
        edge_cell(c - 1);
    }
    return changed;
}

// One round of the binomial smoothing of `in` into `out`: the finite cells
// of each 3 x 3 block summed row by row, left to right, as doubles. A cell
// away from the edges adds zero for a cell left out, which leaves its sums
// as they were (both start at +0 and never become -0).
void binomial_round(const float* in, float* out, std::int64_t r, std::int64_t c)
{
    static const double kWeights[3][3] = {{1.0, 2.0, 1.0}, {2.0, 4.0, 2.0}, {1.0, 2.0, 1.0}};
    const auto edge_cell = [&](std::int64_t row, std::int64_t col) {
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
    };
    for (std::int64_t row = 0; row < r; ++row) {
        if (row == 0 || row + 1 >= r || c < 3) {
            for (std::int64_t col = 0; col < c; ++col)
                edge_cell(row, col);
            continue;
        }
        edge_cell(row, 0);
        const float* above = in + (row - 1) * c;
        const float* line = in + row * c;
        const float* below = in + (row + 1) * c;
        float* dest = out + row * c;
        for (std::int64_t col = 1; col + 1 < c; ++col) {
            double sum = 0.0;
            double weight = 0.0;
            const auto add = [&](float v, double w) {
                const bool finite = std::isfinite(v);
                sum += finite ? w * static_cast<double>(v) : 0.0;
                weight += finite ? w : 0.0;
            };
            add(above[col - 1], 1.0);
            add(above[col], 2.0);
            add(above[col + 1], 1.0);
            add(line[col - 1], 2.0);
            add(line[col], 4.0);
            add(line[col + 1], 2.0);
            add(below[col - 1], 1.0);
            add(below[col], 2.0);
            add(below[col + 1], 1.0);
            dest[col] = weight != 0.0 ? static_cast<float>(sum / weight) : line[col];
        }
        edge_cell(row, c - 1);
    }
}

} // namespace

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
        const bool changed = erode ? morphology_round<true>(result.data(), work.data(), r, c)
                                   : morphology_round<false>(result.data(), work.data(), r, c);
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
    for (unsigned pass = 0; pass < passes; ++pass) {
        binomial_round(values.data(), work.data(), rows, cols);
        values.swap(work);
    }
}

} // namespace tarvik
