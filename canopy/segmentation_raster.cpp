#include "canopy/segmentation_raster.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "canopy/segmentation_heap.h"
#include "runtime/worker_pool.h"

namespace forestseg {

namespace {

void check_window(int window)
{
    if (window <= 0 || window % 2 == 0) throw std::invalid_argument("window must be positive odd");
}

std::size_t cell_count(const Raster& raster)
{
    if (raster.cols <= 0 || raster.rows <= 0) return 0;
    return static_cast<std::size_t>(raster.cols) * static_cast<std::size_t>(raster.rows);
}

// Value of a valid cell inside the raster, else false.
inline bool valid_value(const Raster& raster, std::int64_t col, std::int64_t row, float& value)
{
    if (col < 0 || row < 0 || col >= raster.cols || row >= raster.rows) return false;
    const std::size_t index = static_cast<std::size_t>(row) * static_cast<std::size_t>(raster.cols) +
                              static_cast<std::size_t>(col);
    if (!raster.valid(index)) return false;
    value = raster.values[index];
    return true;
}

double cell_centre_x(const Raster& raster, std::int32_t col)
{
    return raster.x_min + (static_cast<double>(col) + 0.5) * raster.cell_size;
}

double cell_centre_y(const Raster& raster, std::int32_t row)
{
    return raster.y_max - (static_cast<double>(row) + 0.5) * raster.cell_size;
}

// Treetops accepted so far; a candidate is dropped when an accepted treetop
// lies within 1.01 cells and has (almost) its height. With a positive cell
// size only the eight surrounding cells can be that close, so the accepted
// treetops are looked up by cell instead of scanning the whole list.
class AcceptedTops {
public:
    explicit AcceptedTops(const Raster& raster) : raster_(raster)
    {
        by_cell_ = raster.cell_size > 0.0 && std::isfinite(raster.cell_size);
        if (by_cell_) cell_top_.assign(cell_count(raster), -1);
    }

    void offer(std::int32_t col, std::int32_t row, float value)
    {
        const double x = cell_centre_x(raster_, col);
        const double y = cell_centre_y(raster_, row);
        const double height = static_cast<double>(value);
        if (by_cell_) {
            for (std::int32_t dy = -1; dy <= 1; ++dy) {
                for (std::int32_t dx = -1; dx <= 1; ++dx) {
                    const std::int64_t c = col + dx;
                    const std::int64_t r = row + dy;
                    if (c < 0 || r < 0 || c >= raster_.cols || r >= raster_.rows) continue;
                    const std::int32_t t = cell_top_[static_cast<std::size_t>(r) * raster_.cols + c];
                    if (t >= 0 && duplicate(tops_[static_cast<std::size_t>(t)], x, y, height)) return;
                }
            }
        } else {
            for (const TreeTop& top : tops_)
                if (duplicate(top, x, y, height)) return;
        }
        TreeTop top;
        top.id = static_cast<std::uint32_t>(tops_.size() + 1);
        top.x = x;
        top.y = y;
        top.height = height;
        if (by_cell_)
            cell_top_[static_cast<std::size_t>(row) * raster_.cols + col] = static_cast<std::int32_t>(tops_.size());
        tops_.push_back(top);
    }

    std::vector<TreeTop> take() { return std::move(tops_); }

private:
    bool duplicate(const TreeTop& top, double x, double y, double height) const
    {
        const double distance = std::hypot(top.x - x, top.y - y);
        return distance <= 1.01 * raster_.cell_size && std::fabs(top.height - height) < 1e-5;
    }

    const Raster& raster_;
    bool by_cell_ = false;
    std::vector<std::int32_t> cell_top_;
    std::vector<TreeTop> tops_;
};

// True when no other cell of the window around (col, row) is valid and
// strictly higher than value.
bool is_local_maximum(const Raster& raster, std::int32_t col, std::int32_t row, float value, int half,
                      bool circular)
{
    const double v = static_cast<double>(value);
    const std::int64_t h2 = static_cast<std::int64_t>(half) * half;
    for (int dy = -half; dy <= half; ++dy) {
        for (int dx = -half; dx <= half; ++dx) {
            if (dx == 0 && dy == 0) continue;
            if (circular && static_cast<std::int64_t>(dx) * dx + static_cast<std::int64_t>(dy) * dy > h2) continue;
            float other = 0.0f;
            if (valid_value(raster, static_cast<std::int64_t>(col) + dx, static_cast<std::int64_t>(row) + dy, other) &&
                static_cast<double>(other) > v)
                return false;
        }
    }
    return true;
}

} // namespace

bool raster_cell(const Raster& raster, double x, double y, std::int32_t& col, std::int32_t& row)
{
    const double fc = std::floor((x - raster.x_min) / raster.cell_size);
    const double fr = std::floor((raster.y_max - y) / raster.cell_size);
    if (!(fc >= 0.0 && fc < static_cast<double>(raster.cols))) return false;
    if (!(fr >= 0.0 && fr < static_cast<double>(raster.rows))) return false;
    col = static_cast<std::int32_t>(fc);
    row = static_cast<std::int32_t>(fr);
    return true;
}

Raster mean_filter(const Raster& raster, int window)
{
    check_window(window);
    Raster out = raster;
    const std::size_t n = cell_count(raster);
    if (n == 0 || raster.values.size() < n) return out;
    const int half = window / 2;
    const std::int32_t rows = raster.rows;
    const std::int32_t cols = raster.cols;
    const int threads = std::max(1, tarvik::worker_count());
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int32_t r = 0; r < rows; ++r) {
        for (std::int32_t c = 0; c < cols; ++c) {
            double sum = 0.0;
            std::int64_t count = 0;
            for (int dy = -half; dy <= half; ++dy) {
                for (int dx = -half; dx <= half; ++dx) {
                    float v = 0.0f;
                    if (valid_value(raster, static_cast<std::int64_t>(c) + dx, static_cast<std::int64_t>(r) + dy, v)) {
                        sum += static_cast<double>(v);
                        ++count;
                    }
                }
            }
            out.values[static_cast<std::size_t>(r) * cols + c] =
                count > 0 ? static_cast<float>(sum / static_cast<double>(count)) : raster.nodata;
        }
    }
    return out;
}

Raster gaussian_filter(const Raster& raster, int window, double sigma)
{
    check_window(window);
    if (!(sigma > 0.0) || !std::isfinite(sigma))
        throw std::invalid_argument("sigma must be positive and finite");
    Raster out = raster;
    const std::size_t n = cell_count(raster);
    if (n == 0 || raster.values.size() < n) return out;
    const int half = window / 2;
    const double divisor = (sigma + sigma) * sigma;
    for (std::int32_t r = 0; r < raster.rows; ++r) {
        for (std::int32_t c = 0; c < raster.cols; ++c) {
            double sum = 0.0;
            double weights = 0.0;
            for (int dy = -half; dy <= half; ++dy) {
                for (int dx = -half; dx <= half; ++dx) {
                    float v = 0.0f;
                    if (!valid_value(raster, static_cast<std::int64_t>(c) + dx, static_cast<std::int64_t>(r) + dy, v))
                        continue;
                    const std::int64_t d2 = static_cast<std::int64_t>(dx) * dx + static_cast<std::int64_t>(dy) * dy;
                    const double w = std::exp(-static_cast<double>(d2) / divisor);
                    sum += static_cast<double>(v) * w;
                    weights += w;
                }
            }
            out.values[static_cast<std::size_t>(r) * raster.cols + c] =
                weights != 0.0 ? static_cast<float>(sum / weights) : raster.nodata;
        }
    }
    return out;
}

Raster max_filter(const Raster& raster, int window)
{
    check_window(window);
    Raster out = raster;
    const std::size_t n = cell_count(raster);
    if (n == 0 || raster.values.size() < n) return out;
    const int half = window / 2;
    for (std::int32_t r = 0; r < raster.rows; ++r) {
        for (std::int32_t c = 0; c < raster.cols; ++c) {
            float best = -std::numeric_limits<float>::infinity();
            for (int dy = -half; dy <= half; ++dy) {
                for (int dx = -half; dx <= half; ++dx) {
                    float v = 0.0f;
                    if (valid_value(raster, static_cast<std::int64_t>(c) + dx, static_cast<std::int64_t>(r) + dy, v) &&
                        v > best)
                        best = v;
                }
            }
            out.values[static_cast<std::size_t>(r) * raster.cols + c] = std::isfinite(best) ? best : raster.nodata;
        }
    }
    return out;
}

namespace {

// The cells for which `is_top(col, row, value)` holds (valid cells of at
// least min_height), tested by rows on the workers, offered in row-major
// order as one pass would offer them.
template <class IsTop>
std::vector<TreeTop> accept_tops(const Raster& raster, double min_height, IsTop&& is_top)
{
    const std::int32_t rows = std::max(0, raster.rows);
    std::vector<std::vector<std::int32_t>> found(static_cast<std::size_t>(rows));
    const int workers = tarvik::worker_count();
    tarvik::parallel_for(
        static_cast<std::uint64_t>(rows), workers,
        [&](std::uint64_t first, std::uint64_t last) {
            for (std::uint64_t row = first; row < last; ++row) {
                const auto r = static_cast<std::int32_t>(row);
                for (std::int32_t c = 0; c < raster.cols; ++c) {
                    float v = 0.0f;
                    if (!valid_value(raster, c, r, v) || static_cast<double>(v) < min_height) continue;
                    if (is_top(c, r, v)) found[row].push_back(c);
                }
            }
        },
        8);
    AcceptedTops accepted(raster);
    for (std::int32_t r = 0; r < rows; ++r)
        for (const std::int32_t c : found[static_cast<std::size_t>(r)])
            accepted.offer(c, r, raster.values[static_cast<std::size_t>(r) * static_cast<std::size_t>(raster.cols) +
                                               static_cast<std::size_t>(c)]);
    return accepted.take();
}

} // namespace

std::vector<TreeTop> find_local_maxima(const Raster& raster, int window, double min_height, bool circular)
{
    check_window(window);
    const int half = window / 2;
    return accept_tops(raster, min_height, [&](std::int32_t c, std::int32_t r, float v) {
        return is_local_maximum(raster, c, r, v, half, circular);
    });
}

std::vector<TreeTop> find_local_maxima_variable(const Raster& raster, double a, double b, double c,
                                                int min_window, int max_window, double min_height, bool circular)
{
    const int lo = std::max(1, min_window | 1);
    const int hi = std::max(lo, max_window | 1);
    const double cell = raster.cell_size > 0.0 ? raster.cell_size : 1.0;
    return accept_tops(raster, min_height, [&](std::int32_t col, std::int32_t r, float v) {
        const double h = static_cast<double>(v);
        const double cells = (a + b * h + c * h * h) / cell;
        // A diameter beyond the bounds (or a model that gives no number)
        // takes the nearest bound directly, so no huge or undefined value
        // reaches the integer rounding.
        int window = lo;
        if (std::isnan(cells) || cells < static_cast<double>(lo) - 1.0)
            window = lo;
        else if (cells > static_cast<double>(hi) + 1.0)
            window = hi;
        else
            window = static_cast<int>(std::clamp<long>(std::lround(cells) | 1L, lo, hi));
        return is_local_maximum(raster, col, r, v, window / 2, circular);
    });
}

LabelRaster marker_watershed(const Raster& raster, const std::vector<TreeTop>& seeds, double min_height)
{
    LabelRaster labels;
    labels.cols = std::max(0, raster.cols);
    labels.rows = std::max(0, raster.rows);
    const std::size_t n = cell_count(raster);
    labels.labels.assign(n, 0);
    if (n == 0) return labels;
    tarvik::detail::FloodHeap heap;
    heap.reserve(seeds.size());
    for (const TreeTop& seed : seeds) {
        std::int32_t col = 0;
        std::int32_t row = 0;
        if (!raster_cell(raster, seed.x, seed.y, col, row)) continue;
        float v = 0.0f;
        if (!valid_value(raster, col, row, v)) continue;
        const auto label = static_cast<std::int32_t>(seed.id);
        labels.labels[static_cast<std::size_t>(row) * raster.cols + col] = label;
        heap.push({v, col, row, label});
    }
    static constexpr int kOffsets[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
    while (!heap.empty()) {
        const tarvik::detail::FloodEntry entry = heap.pop();
        for (const auto& offset : kOffsets) {
            const std::int64_t c = static_cast<std::int64_t>(entry.col) + offset[0];
            const std::int64_t r = static_cast<std::int64_t>(entry.row) + offset[1];
            float v = 0.0f;
            if (!valid_value(raster, c, r, v)) continue;
            std::int32_t& slot = labels.labels[static_cast<std::size_t>(r) * raster.cols + c];
            if (slot != 0 || static_cast<double>(v) < min_height) continue;
            slot = entry.label;
            heap.push({v, static_cast<std::int32_t>(c), static_cast<std::int32_t>(r), entry.label});
        }
    }
    return labels;
}

std::vector<std::int32_t> label_points(const PointInputs& points, const Raster& raster,
                                       const LabelRaster& labels, double min_height)
{
    std::vector<std::int32_t> out(points.size(), 0);
    const std::int64_t n = static_cast<std::int64_t>(points.size());
    const std::size_t label_count = labels.labels.size();
    const int threads = std::max(1, tarvik::worker_count());
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t i = 0; i < n; ++i) {
        const PointInput& p = points[static_cast<std::size_t>(i)];
        if (p.z < min_height) continue;
        std::int32_t col = 0;
        std::int32_t row = 0;
        if (!raster_cell(raster, p.x, p.y, col, row)) continue;
        if (col >= labels.cols || row >= labels.rows) continue;
        const std::size_t index = static_cast<std::size_t>(row) * static_cast<std::size_t>(labels.cols) +
                                  static_cast<std::size_t>(col);
        if (index < label_count) out[static_cast<std::size_t>(i)] = labels.labels[index];
    }
    return out;
}

Polygon convex_hull(Polygon points)
{
    if (points.size() < 3) return points;
    std::sort(points.begin(), points.end());
    auto cross = [](const std::pair<double, double>& o, const std::pair<double, double>& a,
                    const std::pair<double, double>& b) {
        return (a.first - o.first) * (b.second - o.second) - (a.second - o.second) * (b.first - o.first);
    };
    Polygon hull(2 * points.size());
    std::size_t k = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], points[i]) <= 0.0) --k;
        hull[k++] = points[i];
    }
    const std::size_t lower = k + 1;
    for (std::size_t i = points.size() - 1; i-- > 0;) {
        while (k >= lower && cross(hull[k - 2], hull[k - 1], points[i]) <= 0.0) --k;
        hull[k++] = points[i];
    }
    hull.resize(k - 1);
    return hull;
}

std::vector<Polygon> crown_hulls(const LabelRaster& labels, const Raster& raster)
{
    std::int32_t largest = 0;
    for (const std::int32_t label : labels.labels) largest = std::max(largest, label);
    std::vector<Polygon> cells(static_cast<std::size_t>(largest) + 1);
    if (largest <= 0) return cells;
    for (std::int32_t r = 0; r < labels.rows; ++r) {
        for (std::int32_t c = 0; c < labels.cols; ++c) {
            const std::size_t index = static_cast<std::size_t>(r) * static_cast<std::size_t>(labels.cols) +
                                      static_cast<std::size_t>(c);
            if (index >= labels.labels.size()) break;
            const std::int32_t label = labels.labels[index];
            if (label > 0) cells[static_cast<std::size_t>(label)].emplace_back(cell_centre_x(raster, c), cell_centre_y(raster, r));
        }
    }
    const int threads = std::max(1, tarvik::worker_count());
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads)
    for (std::int32_t label = 1; label <= largest; ++label) {
        Polygon& polygon = cells[static_cast<std::size_t>(label)];
        polygon = convex_hull(std::move(polygon));
    }
    return cells;
}

std::vector<std::int32_t> seeded_kmeans(const PointInputs& points,
                                        const std::vector<std::array<double, 3>>& seeds, double vertical_weight,
                                        int max_iterations)
{
    std::vector<std::int32_t> assignment(points.size(), -1);
    if (seeds.empty()) return assignment;
    std::vector<std::array<double, 3>> centroids = seeds;
    std::vector<std::array<double, 3>> sums(seeds.size());
    std::vector<std::uint64_t> counts(seeds.size());
    for (int iteration = 0; iteration < max_iterations; ++iteration) {
        bool changed = false;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const PointInput& p = points[i];
            std::int32_t best = 0;
            double best_distance = std::numeric_limits<double>::infinity();
            for (std::size_t j = 0; j < centroids.size(); ++j) {
                const double dx = p.x - centroids[j][0];
                const double dy = p.y - centroids[j][1];
                const double dz = (p.z - centroids[j][2]) * vertical_weight;
                const double d = dx * dx + dy * dy + dz * dz;
                if (d < best_distance) {
                    best_distance = d;
                    best = static_cast<std::int32_t>(j);
                }
            }
            if (assignment[i] != best) {
                assignment[i] = best;
                changed = true;
            }
        }
        std::fill(sums.begin(), sums.end(), std::array<double, 3>{0.0, 0.0, 0.0});
        std::fill(counts.begin(), counts.end(), 0);
        for (std::size_t i = 0; i < points.size(); ++i) {
            auto& s = sums[static_cast<std::size_t>(assignment[i])];
            s[0] += points[i].x;
            s[1] += points[i].y;
            s[2] += points[i].z;
            ++counts[static_cast<std::size_t>(assignment[i])];
        }
        for (std::size_t j = 0; j < centroids.size(); ++j) {
            if (counts[j] == 0) continue;
            const double n = static_cast<double>(counts[j]);
            centroids[j] = {sums[j][0] / n, sums[j][1] / n, sums[j][2] / n};
        }
        if (!changed) break;
    }
    return assignment;
}

} // namespace forestseg
