#include "terrain/ground_amt.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "runtime/number_text.h"
#include "runtime/platform.h"
#include "runtime/worker_pool.h"
#include "terrain/ground_filter_grids.h"

namespace tarvik {

namespace {

constexpr std::uint64_t kGrain = 20000;
// Index cells per task where a cell holds a handful of points.
constexpr std::uint64_t kCellGrain = 4096;
constexpr int kMaxNeighbors = kAmtMaxNeighbors;
constexpr int kCleanupNeighbors = 16;
constexpr double kPi = 3.1415927;

double amt_unit(double metres_per_unit)
{
    return std::isfinite(metres_per_unit) && metres_per_unit > 0.0 ? metres_per_unit : 1.0;
}

bool finite_xyz(const Point& p)
{
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// Cell of a coordinate, clamped into 0 .. count - 1 (also for coordinates far
// outside, which a plain integer conversion could not hold).
std::int32_t clamped_cell(float v, float origin, float cell, std::int32_t count)
{
    const double f = std::floor(static_cast<double>((v - origin) / cell));
    if (!(f > 0.0))
        return 0;
    if (f >= static_cast<double>(count - 1))
        return count - 1;
    return static_cast<std::int32_t>(f);
}

void check_grid_size(double columns, double rows, double cell, double bytes_per_cell, std::uint64_t points,
                     const char* what)
{
    if (!(columns * rows <= 2.0e9))
        throw std::length_error(std::string(what) + " of " + format_number(columns) + " x " + format_number(rows) +
                                " cells does not fit in memory; use larger AMT scales.");
    check_ground_grid(what, columns, rows, cell, bytes_per_cell, points);
}

using NeighborSet = AMTNeighborSet;

// The cell window a search of radius r around (x, y) visits.
struct SearchWindow {
    std::int32_t r0, r1, c0, c1;
};

SearchWindow search_window(const ContiguousGridIndex& index, float x, float y, double r)
{
    const float rf = static_cast<float>(r);
    return {clamped_cell(y - rf, index.min_y, index.cell_size, index.rows),
            clamped_cell(y + rf, index.min_y, index.cell_size, index.rows),
            clamped_cell(x - rf, index.min_x, index.cell_size, index.columns),
            clamped_cell(x + rf, index.min_x, index.cell_size, index.columns)};
}

// Every ground point of the window in visiting order. Only used where nearest
// points tie at the k-th distance: which of the tied points are kept then
// depends on the whole replacement history.
void scan_ground_window(const ContiguousGridIndex& index, const std::vector<Point>& points, float x, float y,
                        double r, int k, NeighborSet& out)
{
    out.count = 0;
    const SearchWindow w = search_window(index, x, y, r);
    const double r2 = r * r;
    int farthest = -1;
    for (std::int32_t row = w.r0; row <= w.r1; ++row) {
        const std::size_t first = static_cast<std::size_t>(row) * index.columns;
        const std::uint32_t end = index.ground_cell_start[first + w.c1 + 1];
        for (std::uint32_t g = index.ground_cell_start[first + w.c0]; g < end; ++g) {
            const std::uint32_t id = index.ground_ids[g];
            const double dx = static_cast<double>(points[id].x) - x;
            const double dy = static_cast<double>(points[id].y) - y;
            const double d2 = dx * dx + dy * dy;
            if (d2 > r2)
                continue;
            if (out.count < k) {
                out.ids[out.count] = id;
                out.d2[out.count] = d2;
                ++out.count;
                farthest = -1;
                continue;
            }
            if (farthest < 0) {
                farthest = 0;
                for (int q = 1; q < out.count; ++q)
                    if (out.d2[q] > out.d2[farthest])
                        farthest = q;
            }
            if (d2 < out.d2[farthest]) {
                out.ids[farthest] = id;
                out.d2[farthest] = d2;
                farthest = -1;
            }
        }
    }
}

struct Candidate {
    double d2;
    std::uint32_t order; // place in the ground list, which is the visiting order
};

// The same neighbours as the full window scan, found ring by ring in the
// density-sized ground grid around the query: once the k-th nearest distance so
// far is shorter than any point of the next ring can be, no farther cell can
// change the answer. The kept points are listed in visiting order; where fewer
// than k points lie in the radius no point was ever replaced, so this is the
// scan's order exactly.
void search_ground(const ContiguousGridIndex& index, const std::vector<Point>& points, float x, float y, double r,
                   int k, NeighborSet& out)
{
    out.count = 0;
    out.tied = false;
    if (index.search_entries.empty())
        return;
    const SearchWindow w = search_window(index, x, y, r);
    const double r2 = r * r;
    const float rf = static_cast<float>(r);
    // A point within these float bounds lies in the window's cells, because the
    // cell of a coordinate never decreases as the coordinate grows.
    const float bx0 = x - rf, bx1 = x + rf, by0 = y - rf, by1 = y + rf;
    auto in_window = [&](const ContiguousGridIndex::GroundEntry& e) {
        if (e.x >= bx0 && e.x <= bx1 && e.y >= by0 && e.y <= by1)
            return true;
        const std::int32_t col = clamped_cell(e.x, index.min_x, index.cell_size, index.columns);
        const std::int32_t row = clamped_cell(e.y, index.min_y, index.cell_size, index.rows);
        return col >= w.c0 && col <= w.c1 && row >= w.r0 && row <= w.r1;
    };

    const double cell = index.search_cell_size;
    // Cells and bounds come from rounded arithmetic; every bound gives way by
    // far more than the rounding can move a point.
    const double slack = 1e-6 * (cell + std::fabs(index.min_x) + std::fabs(index.max_x) + std::fabs(index.min_y) +
                                 std::fabs(index.max_y));
    const double ox = static_cast<double>(x) - index.min_x;
    const double oy = static_cast<double>(y) - index.min_y;
    auto column = [&](double v) {
        const double f = std::floor(v / cell);
        return f > 0.0 ? static_cast<std::int32_t>(std::min(f, static_cast<double>(index.search_columns - 1))) : 0;
    };
    auto row_of = [&](double v) {
        const double f = std::floor(v / cell);
        return f > 0.0 ? static_cast<std::int32_t>(std::min(f, static_cast<double>(index.search_rows - 1))) : 0;
    };
    const std::int32_t c0 = column(ox - r - slack), c1 = column(ox + r + slack);
    const std::int32_t r0 = row_of(oy - r - slack), r1 = row_of(oy + r + slack);
    const std::int32_t qc = std::clamp(column(ox), c0, c1);
    const std::int32_t qr = std::clamp(row_of(oy), r0, r1);
    const std::int32_t rings = std::max(std::max(qc - c0, c1 - qc), std::max(qr - r0, r1 - qr));

    // Every candidate up to `limit`: the radius (or a guessed distance) at
    // first, the k-th nearest distance so far once k were found. The limit is
    // tightened now and then rather than per point; a loose limit costs only
    // some extra candidates.
    thread_local std::vector<Candidate> found;
    found.clear();
    double cap = r2;
    double limit = r2;
    std::size_t fresh = 0; // candidates added since the limit was last tightened
    const std::size_t kk = static_cast<std::size_t>(k);
    auto tighten = [&] {
        std::nth_element(found.begin(), found.begin() + (kk - 1), found.end(),
                         [](const Candidate& a, const Candidate& b) { return a.d2 < b.d2; });
        limit = found[kk - 1].d2;
        found.erase(std::remove_if(found.begin() + kk, found.end(), [&](const Candidate& c) { return c.d2 > limit; }),
                    found.end());
        fresh = 0;
    };
    auto take_range = [&](std::uint32_t begin, std::uint32_t end) {
        for (std::uint32_t s = begin; s < end; ++s) {
            const ContiguousGridIndex::GroundEntry& e = index.search_entries[s];
            const double dx = static_cast<double>(e.x) - x;
            const double dy = static_cast<double>(e.y) - y;
            const double d2 = dx * dx + dy * dy;
            if (d2 > limit || !in_window(e))
                continue;
            found.push_back({d2, e.order});
            ++fresh;
        }
        if (found.size() >= 2 * kk && fresh > 0)
            tighten();
    };
    // Lower bounds of the distance from the query to a row or column of cells.
    auto row_gap = [&](std::int32_t row) { return std::max({row * cell - oy, oy - (row + 1) * cell, 0.0}); };
    auto column_gap = [&](std::int32_t col) { return std::max({col * cell - ox, ox - (col + 1) * cell, 0.0}); };
    // The cells of one row from col_begin to col_end that can still hold a
    // point within the limit.
    auto take_row = [&](std::int32_t row, std::int32_t col_begin, std::int32_t col_end) {
        const double gap = std::max(row_gap(row) - slack, 0.0);
        const double rest = limit - gap * gap;
        if (rest < 0.0)
            return;
        const double half = std::sqrt(rest) + slack;
        col_begin = std::max(col_begin, column(ox - half));
        col_end = std::min(col_end, column(ox + half));
        if (col_begin > col_end)
            return;
        const std::size_t first = static_cast<std::size_t>(row) * index.search_columns;
        take_range(index.search_cell_start[first + col_begin], index.search_cell_start[first + col_end + 1]);
    };
    // The same for the cells of one column from row_begin to row_end.
    auto take_column = [&](std::int32_t col, std::int32_t row_begin, std::int32_t row_end) {
        const double gap = std::max(column_gap(col) - slack, 0.0);
        const double rest = limit - gap * gap;
        if (rest < 0.0)
            return;
        const double half = std::sqrt(rest) + slack;
        row_begin = std::max(row_begin, row_of(oy - half));
        row_end = std::min(row_end, row_of(oy + half));
        if (row_begin > row_end)
            return;
        const std::uint32_t* prefix =
            index.search_column_prefix.data() + static_cast<std::size_t>(col) * (index.search_rows + 1);
        if (prefix[row_end + 1] == prefix[row_begin])
            return;
        for (std::int32_t row = row_begin; row <= row_end; ++row) {
            if (prefix[row + 1] == prefix[row])
                continue;
            const std::size_t at = static_cast<std::size_t>(row) * index.search_columns + col;
            take_range(index.search_cell_start[at], index.search_cell_start[at + 1]);
        }
    };

    // Consecutive queries are mostly close together: the previous query's k-th
    // distance plus the step between the two bounds this one's, so one scan of
    // the rows of that disk, nearest rows first, usually suffices. When it finds
    // fewer than k points the ring search starts afresh.
    struct Hint {
        const ContiguousGridIndex* index = nullptr;
        double r = 0.0, kth = 0.0;
        int k = 0;
        float x = 0.0f, y = 0.0f;
    };
    thread_local Hint hint;
    bool searched = false;
    if (hint.index == &index && hint.k == k && hint.r == r) {
        const double hx = static_cast<double>(x) - hint.x, hy = static_cast<double>(y) - hint.y;
        const double step = std::sqrt(hx * hx + hy * hy);
        if (step < 2.0 * cell) {
            const double reach = std::sqrt(hint.kth) + step + slack;
            cap = std::min(reach * reach, r2);
            limit = cap;
            const double half = std::sqrt(cap) + slack;
            const std::int32_t rb = std::max(row_of(oy - half), r0), re = std::min(row_of(oy + half), r1);
            take_row(qr, c0, c1);
            for (std::int32_t d = 1; qr - d >= rb || qr + d <= re; ++d) {
                if (qr - d >= rb)
                    take_row(qr - d, c0, c1);
                if (qr + d <= re)
                    take_row(qr + d, c0, c1);
            }
            searched = found.size() >= kk;
            if (!searched) {
                found.clear();
                cap = limit = r2;
                fresh = 0;
            }
        }
    }
    // Ring by ring around the query's cell: once the k-th nearest distance so
    // far is shorter than any point of the next ring can be, no farther cell
    // can change the answer.
    for (std::int32_t ring = 0; !searched && ring <= rings; ++ring) {
        if (ring == 0) {
            take_row(qr, qc, qc);
        } else {
            const std::int32_t cb = std::max(qc - ring, c0), ce = std::min(qc + ring, c1);
            if (qr - ring >= r0)
                take_row(qr - ring, cb, ce);
            if (qr + ring <= r1)
                take_row(qr + ring, cb, ce);
            const std::int32_t rb = std::max(qr - ring + 1, r0), re = std::min(qr + ring - 1, r1);
            if (qc - ring >= c0)
                take_column(qc - ring, rb, re);
            if (qc + ring <= c1)
                take_column(qc + ring, rb, re);
        }
        if (found.size() >= kk && fresh > 0)
            tighten();
        // Nearest possible distance of a point in a later ring: across the
        // inner edge of the next ring on the query's nearest side.
        const double next = ring + 1;
        const double reach = std::min(std::min((qc + next) * cell - ox, ox - (qc - next + 1) * cell),
                                      std::min((qr + next) * cell - oy, oy - (qr - next + 1) * cell)) -
                             slack;
        if (reach > 0.0 && reach * reach > limit)
            break;
    }

    if (found.size() >= kk) {
        if (fresh > 0)
            tighten();
        hint = {&index, r, limit, k, x, y};
        // More than k points up to the k-th distance: which of the tied points
        // the scan keeps depends on its replacement history, so ask the scan.
        if (found.size() > kk) {
            scan_ground_window(index, points, x, y, r, k, out);
            out.tied = true;
            return;
        }
    } else {
        hint.index = nullptr;
    }
    // Insertion sort: at most k entries.
    for (std::size_t i = 1; i < found.size(); ++i) {
        const Candidate c = found[i];
        std::size_t j = i;
        for (; j > 0 && found[j - 1].order > c.order; --j)
            found[j] = found[j - 1];
        found[j] = c;
    }
    for (const Candidate& c : found) {
        out.ids[out.count] = index.ground_ids[c.order];
        out.d2[out.count] = c.d2;
        ++out.count;
    }
}

// Whether more than `count` ground points lie within r of (x, y), counted as
// the nearest-neighbour search finds them (in the window's cells, at most r
// away), stopping as soon as they do.
bool ground_within_more_than(const ContiguousGridIndex& index, float x, float y, double r, std::int32_t count)
{
    if (count < 0)
        return true;
    if (index.search_entries.empty())
        return false;
    const SearchWindow w = search_window(index, x, y, r);
    const double r2 = r * r;
    const float rf = static_cast<float>(r);
    const float bx0 = x - rf, bx1 = x + rf, by0 = y - rf, by1 = y + rf;
    const double cell = index.search_cell_size;
    const double slack = 1e-6 * (cell + std::fabs(index.min_x) + std::fabs(index.max_x) + std::fabs(index.min_y) +
                                 std::fabs(index.max_y));
    const double ox = static_cast<double>(x) - index.min_x;
    const double oy = static_cast<double>(y) - index.min_y;
    auto cell_at = [&](double v, std::int32_t cells) {
        const double f = std::floor(v / cell);
        return f > 0.0 ? static_cast<std::int32_t>(std::min(f, static_cast<double>(cells - 1))) : 0;
    };
    const std::int32_t c0 = cell_at(ox - r - slack, index.search_columns),
                       c1 = cell_at(ox + r + slack, index.search_columns);
    const std::int32_t r0 = cell_at(oy - r - slack, index.search_rows), r1 = cell_at(oy + r + slack, index.search_rows);
    std::int32_t seen = 0;
    for (std::int32_t row = r0; row <= r1; ++row) {
        const std::size_t first = static_cast<std::size_t>(row) * index.search_columns;
        const std::uint32_t end = index.search_cell_start[first + c1 + 1];
        for (std::uint32_t s = index.search_cell_start[first + c0]; s < end; ++s) {
            const ContiguousGridIndex::GroundEntry& e = index.search_entries[s];
            const double dx = static_cast<double>(e.x) - x;
            const double dy = static_cast<double>(e.y) - y;
            if (dx * dx + dy * dy > r2)
                continue;
            if (!(e.x >= bx0 && e.x <= bx1 && e.y >= by0 && e.y <= by1)) {
                const std::int32_t col = clamped_cell(e.x, index.min_x, index.cell_size, index.columns);
                const std::int32_t rw = clamped_cell(e.y, index.min_y, index.cell_size, index.rows);
                if (col < w.c0 || col > w.c1 || rw < w.r0 || rw > w.r1)
                    continue;
            }
            if (++seen > count)
                return true;
        }
    }
    return false;
}

// Mean spacing of the points at ground level, in the cloud's horizontal units:
// the points not excluded as obvious canopy, per area of the square cells of
// the given size that hold at least one of them.
double ground_level_spacing(const std::vector<Point>& points, const std::vector<std::uint8_t>& excluded,
                            const ContiguousGridIndex& extent, float cell)
{
    const double cols_d = std::floor(static_cast<double>((extent.max_x - extent.min_x) / cell)) + 1.0;
    const double rows_d = std::floor(static_cast<double>((extent.max_y - extent.min_y) / cell)) + 1.0;
    check_grid_size(cols_d, rows_d, cell, 4.0, points.size(), "AMT v2 density grid");
    const std::int32_t cols = std::max(1, static_cast<std::int32_t>(cols_d));
    const std::int32_t rows = std::max(1, static_cast<std::int32_t>(rows_d));
    std::vector<std::uint32_t> count(static_cast<std::size_t>(cols) * rows, 0);
    std::uint64_t total = 0, occupied = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (excluded[i])
            continue;
        const std::size_t c = static_cast<std::size_t>(clamped_cell(points[i].y, extent.min_y, cell, rows)) * cols +
                              clamped_cell(points[i].x, extent.min_x, cell, cols);
        occupied += count[c] == 0;
        ++count[c];
        ++total;
    }
    if (total == 0)
        return cell;
    const double area = static_cast<double>(occupied) * cell * cell;
    return std::sqrt(area / static_cast<double>(total));
}

struct Counters {
    std::atomic<std::uint64_t> plane_fits{0};
    std::atomic<std::uint64_t> neighbor_searches{0};
    std::atomic<std::uint64_t> candidate_tests{0};
};

struct GrowthContext {
    const std::vector<Point>& points;
    const ContiguousGridIndex& index;
    const std::vector<std::uint8_t>& snapshot;
    const std::vector<std::uint8_t>& excluded;
    const AMTFastParams& p;
    double scale;
    double radius;
    double tan2_alpha;
    double tan2_beta;
    double true_gradient; // turns a gradient of the cloud's coordinates into a true one
    int k;
};

// The plane and angle tests of one growth candidate; counts into the caller's
// local tallies.
// `reach2` is set to the squared distance within which a new ground point could
// change the neighbours the test read: the farthest of k neighbours, else the
// search radius.
bool growth_accepts(const GrowthContext& c, std::uint32_t id, std::uint64_t& tests, std::uint64_t& searches,
                    std::uint64_t& fits, double& reach2)
{
    reach2 = c.radius * c.radius;
    if (c.snapshot[id] || c.excluded[id])
        return false;
    ++tests;
    const Point& pt = c.points[id];
    NeighborSet nb;
    search_ground(c.index, c.points, pt.x, pt.y, c.radius, c.k, nb);
    ++searches;
    if (nb.count == c.k && !nb.tied) {
        double farthest = 0.0;
        for (int q = 0; q < nb.count; ++q)
            farthest = std::max(farthest, nb.d2[q]);
        reach2 = farthest;
    }
    if (nb.count < c.p.min_neighbors)
        return false;
    const PlaneFit plane = fit_plane(c.points, nb.ids, static_cast<std::size_t>(nb.count));
    ++fits;
    if (!plane.ok)
        return false;
    const double g2 = plane.a * plane.a + plane.b * plane.b;
    if (g2 > c.tan2_beta)
        return false;
    const double x = pt.x, y = pt.y, z = pt.z;
    const double dz = z - (plane.a * x + plane.b * y + plane.c);
    if (dz < -(c.p.rms_factor * 0.5 * plane.rms + c.p.down_tolerance))
        return false;
    const double up = c.p.up_tolerance +
                      c.p.up_tolerance_per_degree * std::atan(std::sqrt(g2) * c.true_gradient) * 180.0 / kPi +
                      c.p.rms_factor * plane.rms + c.p.up_tolerance_per_scale * c.scale;
    if (dz > up)
        return false;
    const double normal_limit = c.p.max_normal_distance + 0.5 * plane.rms;
    if (dz * dz / (g2 + 1.0) > normal_limit * normal_limit)
        return false;
    for (int q = 0; q < nb.count; ++q) {
        const Point& n = c.points[nb.ids[q]];
        const double dx = static_cast<double>(n.x) - x;
        const double dy = static_cast<double>(n.y) - y;
        const double h2 = dx * dx + dy * dy;
        if (h2 <= 1e-12)
            continue;
        const double dh = z - static_cast<double>(n.z);
        if (c.tan2_alpha * h2 >= dh * dh)
            return true;
    }
    return false;
}

// The ground points a growth pass added, in a grid of their own. A rejected
// candidate's test read only its nearest ground points: while no new point
// comes as near as the farthest of them (or, with fewer than k of them or a
// tie at the k-th distance, within the search radius), the next pass of the
// same scale would read the same points in the same order and reject it again,
// so its test is not repeated.
class AddedGround {
public:
    AddedGround(const std::vector<Point>& points, const std::vector<std::uint32_t>& added,
                const ContiguousGridIndex& extent, double radius)
        : min_x_(extent.min_x), min_y_(extent.min_y)
    {
        const double span_x = std::max(static_cast<double>(extent.max_x) - min_x_, 0.0);
        const double span_y = std::max(static_cast<double>(extent.max_y) - min_y_, 0.0);
        // A quarter of the radius, or coarser so that the grid holds no more
        // than about four cells per added point.
        const double cells_at_most = 4.0 * static_cast<double>(std::max<std::size_t>(added.size(), 256));
        cell_ = std::max({0.25 * radius, std::sqrt(span_x * span_y / cells_at_most), 1e-9});
        columns_ = static_cast<std::int32_t>(std::min(std::floor(span_x / cell_) + 1.0, 1.0e6));
        rows_ = static_cast<std::int32_t>(std::min(std::floor(span_y / cell_) + 1.0, 1.0e6));
        while (static_cast<double>(columns_) * rows_ > cells_at_most + 2.0 * (columns_ + rows_) + 1.0) {
            cell_ *= 2.0;
            columns_ = static_cast<std::int32_t>(std::floor(span_x / cell_) + 1.0);
            rows_ = static_cast<std::int32_t>(std::floor(span_y / cell_) + 1.0);
        }
        slack_ = 1e-6 * (cell_ + std::fabs(min_x_) + span_x + std::fabs(min_y_) + span_y);
        start_.assign(static_cast<std::size_t>(columns_) * rows_ + 1, 0);
        std::vector<std::uint32_t> cell_of(added.size());
        for (std::size_t i = 0; i < added.size(); ++i) {
            const Point& p = points[added[i]];
            cell_of[i] = static_cast<std::uint32_t>(static_cast<std::size_t>(row(p.y)) * columns_ + column(p.x));
            ++start_[cell_of[i] + 1];
        }
        for (std::size_t c = 1; c < start_.size(); ++c)
            start_[c] += start_[c - 1];
        xy_.resize(added.size());
        std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
        for (std::size_t i = 0; i < added.size(); ++i) {
            const Point& p = points[added[i]];
            xy_[fill[cell_of[i]]++] = {p.x, p.y};
        }
    }

    // Whether an added point lies within squared distance d2 of (x, y), its
    // distance taken as the neighbour search takes it.
    bool within(float x, float y, double d2) const
    {
        const double reach = std::sqrt(d2) + slack_;
        const std::int32_t c0 = column(x - reach), c1 = column(x + reach);
        const std::int32_t r0 = row(y - reach), r1 = row(y + reach);
        for (std::int32_t r = r0; r <= r1; ++r) {
            const std::size_t first = static_cast<std::size_t>(r) * columns_;
            for (std::uint32_t k = start_[first + c0]; k < start_[first + c1 + 1]; ++k) {
                const double dx = static_cast<double>(xy_[k].first) - x;
                const double dy = static_cast<double>(xy_[k].second) - y;
                if (dx * dx + dy * dy <= d2)
                    return true;
            }
        }
        return false;
    }

private:
    std::int32_t column(double x) const { return clamp_cell((x - min_x_) / cell_, columns_); }
    std::int32_t row(double y) const { return clamp_cell((y - min_y_) / cell_, rows_); }
    static std::int32_t clamp_cell(double f, std::int32_t count)
    {
        const double c = std::floor(f);
        if (!(c > 0.0))
            return 0;
        return c >= count - 1 ? count - 1 : static_cast<std::int32_t>(c);
    }

    double min_x_, min_y_, cell_ = 1.0, slack_ = 0.0;
    std::int32_t columns_ = 1, rows_ = 1;
    std::vector<std::uint32_t> start_;
    std::vector<std::pair<float, float>> xy_;
};

} // namespace

void amt_ground_neighbors(const ContiguousGridIndex& index, const std::vector<Point>& points, float x, float y,
                          double r, int k, AMTNeighborSet& out)
{
    search_ground(index, points, x, y, r, std::clamp(k, 1, kAmtMaxNeighbors), out);
}

void amt_ground_neighbors_by_scan(const ContiguousGridIndex& index, const std::vector<Point>& points, float x,
                                  float y, double r, int k, AMTNeighborSet& out)
{
    scan_ground_window(index, points, x, y, r, std::clamp(k, 1, kAmtMaxNeighbors), out);
}

AMTFastParams amt_resolve_preset(const AMTFastParams& params)
{
    if (params.mode == 3)
        return params;
    AMTFastParams p;
    p.threads = params.threads;
    p.mode = params.mode;
    p.horizontal_unit_m = params.horizontal_unit_m;
    p.vertical_unit_m = params.vertical_unit_m;
    p.anchor_x = params.anchor_x;
    p.anchor_y = params.anchor_y;
    switch (params.mode) {
    case 0:
        p.scale_count = 3;
        p.scales[0] = 20.0f;
        p.scales[1] = 8.0f;
        p.scales[2] = 3.0f;
        p.max_neighbors = 16;
        p.iterations_per_scale = 2;
        p.obvious_canopy_height = 1.75f;
        p.convergence_fraction = 0.0015f;
        break;
    case 1:
        // The default. Growth starts at 10 m: a plane over the 35 m radius of a
        // 20 m level bends away from hilly ground and let the passes that follow
        // build on its mistakes (Topography's terrain model came out 0.34 m RMS
        // from the provider's ground, 0.28 m without that level, and the forest
        // and urban clouds gained too). Points more than 1 m above the lowest of
        // their canopy cell wait for the final snap instead of seeding growth on
        // shrubs, and four ground neighbours suffice for a plane test, so sparse
        // ground (0.1 points per m2 on Topography) is not left out for want of
        // neighbours.
        p.scale_count = 3;
        p.scales[0] = 10.0f;
        p.scales[1] = 5.0f;
        p.scales[2] = 2.5f;
        p.min_neighbors = 4;
        p.max_neighbors = 24;
        p.iterations_per_scale = 3;
        p.obvious_canopy_height = 1.0f;
        p.convergence_fraction = 0.0005f;
        break;
    case 2:
        p.scale_count = 4;
        p.max_neighbors = 28;
        p.iterations_per_scale = 3;
        p.obvious_canopy_height = 3.0f;
        p.convergence_fraction = 0.0002f;
        p.max_multiscale_sd = 0.35f;
        break;
    default:
        break;
    }
    return p;
}

AMTFastParams amt_in_cloud_units(const AMTFastParams& params)
{
    AMTFastParams p = params;
    const double h = amt_unit(params.horizontal_unit_m);
    const double v = amt_unit(params.vertical_unit_m);
    p.horizontal_unit_m = h;
    p.vertical_unit_m = v;
    if (h == 1.0 && v == 1.0)
        return p;
    const auto across = [h](float& metres) { metres = static_cast<float>(metres / h); };
    const auto height = [v](float& metres) { metres = static_cast<float>(metres / v); };
    for (float& s : p.scales)
        across(s);
    across(p.base_radius);
    height(p.seed_height_tolerance);
    height(p.up_tolerance);
    height(p.down_tolerance);
    height(p.up_tolerance_per_degree);
    // Metres of height per metre of scale.
    p.up_tolerance_per_scale = static_cast<float>(p.up_tolerance_per_scale * h / v);
    height(p.max_normal_distance);
    height(p.max_multiscale_sd);
    height(p.final_snap);
    height(p.obvious_canopy_height);
    return p;
}

// The density rules. A few of the filter's lengths only make sense
// for a given closeness of ground points; each was made for one ground-level
// spacing s (metres between neighbouring points near the ground), applies
// unchanged there, and follows the cloud's measured spacing elsewhere.
//
// Isolation radius (`base_radius`: the cleanup radius and the least growth and
// snap radii), made for s = 0.5 m (4 points per m2): a 1 m disc then holds 12.6
// ground points on average, so a true ground point is almost never left with
// at most two. At 0.9 points per m2 the same disc removes about half of the
// ground, so the radius grows as s / 0.5 m in sparser clouds (never shrinks).
constexpr double kIsolationReferenceSpacing = 0.5;
// Normal distance (`max_normal_distance`), made for s = 1.5 m (0.44 points
// per m2), where the 24 nearest ground points a growth test fits its plane to
// fill the finest growth radius (2.5 m x 1.75). In denser clouds those 24 lie
// in a disc a metre or two wide, whose plane follows a cluster of understorey
// returns as readily as the ground, and the 0.3 m allowance let such returns
// in one pass after the other; over a smaller disc the plane departs less from
// the ground, so the allowance follows the spacing (s / 1.5 m, kept within
// half to twice the value) and sparser clouds get a wider one.
constexpr double kPlaneReferenceSpacing = 1.5;
constexpr double kNormalDistanceLeast = 0.5;
constexpr double kNormalDistanceMost = 2.0;

AMTFastParams amt_scale_to_spacing(const AMTFastParams& params, double spacing_m)
{
    AMTFastParams p = params;
    if (!(spacing_m > 0.0) || !std::isfinite(spacing_m))
        return p;
    p.base_radius = static_cast<float>(p.base_radius * std::max(1.0, spacing_m / kIsolationReferenceSpacing));
    p.max_normal_distance = static_cast<float>(
        p.max_normal_distance * std::clamp(spacing_m / kPlaneReferenceSpacing, kNormalDistanceLeast, kNormalDistanceMost));
    return p;
}

std::int32_t ContiguousGridIndex::column_of(float x) const
{
    return clamped_cell(x, min_x, cell_size, columns);
}

std::int32_t ContiguousGridIndex::row_of(float y) const
{
    return clamped_cell(y, min_y, cell_size, rows);
}

void ContiguousGridIndex::build(const std::vector<Point>& pts, float requested_cell_size, int threads,
                                double anchor_x, double anchor_y)
{
    points = &pts;
    cell_size = std::max(requested_cell_size, 0.25f);
    if (!(cell_size < std::numeric_limits<float>::infinity()))
        cell_size = 0.25f;
    const std::size_t n = pts.size();
    // Contiguous point ranges, one per task: the bounds, cells and counts of
    // each range are worked out in parallel and combined in range order, so
    // the index is the one a single pass over the points gives.
    const int workers = std::clamp(threads > 0 ? threads : worker_count(), 1, 32);
    const std::size_t ranges =
        std::clamp<std::size_t>(n / 65536, 1, static_cast<std::size_t>(workers));
    const std::size_t per_range = (n + ranges - 1) / std::max<std::size_t>(ranges, 1);
    auto range_begin = [&](std::size_t r) { return std::min(n, r * per_range); };

    struct Bounds {
        bool any = false;
        float min_x = 0.0f, min_y = 0.0f, max_x = 0.0f, max_y = 0.0f;
    };
    std::vector<Bounds> bounds(ranges);
    parallel_for(
        ranges, workers,
        [&](std::uint64_t first, std::uint64_t end) {
            for (std::uint64_t r = first; r < end; ++r) {
                Bounds& b = bounds[r];
                for (std::size_t i = range_begin(r); i < range_begin(r + 1); ++i) {
                    const Point& p = pts[i];
                    if (!finite_xyz(p))
                        continue;
                    if (!b.any) {
                        b.min_x = b.max_x = p.x;
                        b.min_y = b.max_y = p.y;
                        b.any = true;
                    }
                    b.min_x = std::min(b.min_x, p.x);
                    b.max_x = std::max(b.max_x, p.x);
                    b.min_y = std::min(b.min_y, p.y);
                    b.max_y = std::max(b.max_y, p.y);
                }
            }
        },
        1);
    bool any = false;
    for (const Bounds& b : bounds) {
        if (!b.any)
            continue;
        if (!any) {
            min_x = b.min_x;
            max_x = b.max_x;
            min_y = b.min_y;
            max_y = b.max_y;
            any = true;
        }
        min_x = std::min(min_x, b.min_x);
        max_x = std::max(max_x, b.max_x);
        min_y = std::min(min_y, b.min_y);
        max_y = std::max(max_y, b.max_y);
    }
    if (any) {
        min_x = static_cast<float>(ground_lattice_floor(min_x, anchor_x, cell_size));
        min_y = static_cast<float>(ground_lattice_floor(min_y, anchor_y, cell_size));
    }
    const double cols = any ? std::floor(static_cast<double>((max_x - min_x) / cell_size)) + 1.0 : 1.0;
    const double rws = any ? std::floor(static_cast<double>((max_y - min_y) / cell_size)) + 1.0 : 1.0;
    // Two prefix arrays of one u32 per cell.
    check_grid_size(cols, rws, cell_size, 8.0, pts.size(), "AMT v2 index");
    columns = std::max(1, static_cast<std::int32_t>(cols));
    rows = std::max(1, static_cast<std::int32_t>(rws));
    const std::size_t cells = static_cast<std::size_t>(columns) * rows;

    constexpr std::uint32_t kNoCell = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> cell_of(n, kNoCell);
    // A count per cell and range when that stays small beside the points,
    // else the ranges are counted and filed one after the other.
    const std::size_t counted = cells * ranges <= n / 4 + 65536 ? ranges : 1;
    std::vector<std::uint32_t> counts(counted * cells, 0);
    parallel_for(
        ranges, workers,
        [&](std::uint64_t first, std::uint64_t end) {
            for (std::uint64_t r = first; r < end; ++r) {
                std::uint32_t* count = counted > 1 ? counts.data() + r * cells : nullptr;
                for (std::size_t i = range_begin(r); i < range_begin(r + 1); ++i) {
                    if (!finite_xyz(pts[i]))
                        continue;
                    const std::size_t c = static_cast<std::size_t>(row_of(pts[i].y)) * columns + column_of(pts[i].x);
                    cell_of[i] = static_cast<std::uint32_t>(c);
                    if (count)
                        ++count[c];
                }
            }
        },
        1);
    if (counted == 1)
        for (std::size_t i = 0; i < n; ++i)
            if (cell_of[i] != kNoCell)
                ++counts[cell_of[i]];
    // Cell starts, and each range's first slot in every cell.
    cell_start.assign(cells + 1, 0);
    std::uint32_t total = 0;
    for (std::size_t c = 0; c < cells; ++c) {
        cell_start[c] = total;
        for (std::size_t r = 0; r < counted; ++r) {
            std::uint32_t& slot = counts[r * cells + c];
            const std::uint32_t here = slot;
            slot = total;
            total += here;
        }
    }
    cell_start[cells] = total;
    point_ids.assign(total, 0);
    parallel_for(
        counted, workers,
        [&](std::uint64_t first, std::uint64_t end) {
            for (std::uint64_t r = first; r < end; ++r) {
                std::uint32_t* next = counts.data() + r * cells;
                const std::size_t from = counted > 1 ? range_begin(r) : 0;
                const std::size_t to = counted > 1 ? range_begin(r + 1) : n;
                for (std::size_t i = from; i < to; ++i)
                    if (cell_of[i] != kNoCell)
                        point_ids[next[cell_of[i]]++] = static_cast<std::uint32_t>(i);
            }
        },
        1);
    ground_cell_start.assign(cells + 1, 0);
    ground_ids.clear();
}

void ContiguousGridIndex::rebuild_ground(const std::vector<std::uint8_t>& mask, int threads)
{
    const std::size_t cells = static_cast<std::size_t>(columns) * rows;
    ground_cell_start.assign(cells + 1, 0);
    // Counted, then filled, cell ranges in parallel: the mask is read at
    // scattered places once per point, which on one thread was the longest
    // serial stretch of a pass. The lists come out as one cell-order scan
    // would give them.
    const int workers = std::clamp(threads > 0 ? threads : worker_count(), 1, 32);
    std::uint32_t* start = ground_cell_start.data();
    const std::uint32_t* first = cell_start.data();
    const std::uint32_t* ids = point_ids.data();
    const std::uint8_t* ground_mask = mask.data();
    parallel_for(
        cells, workers,
        [=](std::uint64_t begin, std::uint64_t end) {
            for (std::uint64_t c = begin; c < end; ++c) {
                std::uint32_t count = 0;
                for (std::uint32_t k = first[c]; k < first[c + 1]; ++k)
                    count += ground_mask[ids[k]] != 0;
                start[c + 1] = count;
            }
        },
        kCellGrain);
    for (std::size_t c = 0; c < cells; ++c)
        start[c + 1] += start[c];
    ground_ids.resize(start[cells]);
    std::uint32_t* out = ground_ids.data();
    parallel_for(
        cells, workers,
        [=](std::uint64_t begin, std::uint64_t end) {
            for (std::uint64_t c = begin; c < end; ++c) {
                std::uint32_t at = start[c];
                for (std::uint32_t k = first[c]; k < first[c + 1]; ++k)
                    if (ground_mask[ids[k]])
                        out[at++] = ids[k];
            }
        },
        kCellGrain);

    // About three ground points per search cell on average, whatever the
    // density of this pass (one seed per coarse cell early, most of the
    // terrain late).
    const std::size_t ground = ground_ids.size();
    const double span_x = static_cast<double>(max_x) - min_x;
    const double span_y = static_cast<double>(max_y) - min_y;
    double size = std::sqrt(3.0 * std::max(span_x * span_y, 1e-12) / static_cast<double>(std::max<std::size_t>(ground, 1)));
    size = std::max(size, 1e-6 * (std::max(span_x, span_y) + 1.0));
    const double cell_limit = 2.0 * static_cast<double>(ground) + 1024.0;
    double cols = std::floor(span_x / size) + 1.0, rws = std::floor(span_y / size) + 1.0;
    while (cols * rws > cell_limit) {
        size *= 1.5;
        cols = std::floor(span_x / size) + 1.0;
        rws = std::floor(span_y / size) + 1.0;
    }
    search_cell_size = size;
    search_columns = static_cast<std::int32_t>(cols);
    search_rows = static_cast<std::int32_t>(rws);
    const std::size_t search_cells = static_cast<std::size_t>(search_columns) * search_rows;
    std::vector<std::uint32_t> cell_of(ground);
    const std::uint32_t* listed = ground_ids.data();
    std::uint32_t* cell_out = cell_of.data();
    const std::vector<Point>& pts = *points;
    const std::int32_t search_cols = search_columns;
    parallel_for(
        ground, workers,
        [&, listed, cell_out](std::uint64_t begin, std::uint64_t end) {
            for (std::uint64_t g = begin; g < end; ++g) {
                const Point& p = pts[listed[g]];
                const double fc = std::floor((static_cast<double>(p.x) - min_x) / size);
                const double fr = std::floor((static_cast<double>(p.y) - min_y) / size);
                const std::int32_t col = fc > 0.0 ? static_cast<std::int32_t>(std::min(fc, cols - 1.0)) : 0;
                const std::int32_t row = fr > 0.0 ? static_cast<std::int32_t>(std::min(fr, rws - 1.0)) : 0;
                cell_out[g] = static_cast<std::uint32_t>(static_cast<std::size_t>(row) * search_cols + col);
            }
        },
        kCellGrain * 4);
    search_cell_start.assign(search_cells + 1, 0);
    for (std::size_t g = 0; g < ground; ++g)
        ++search_cell_start[cell_of[g] + 1];
    for (std::size_t c = 0; c < search_cells; ++c)
        search_cell_start[c + 1] += search_cell_start[c];
    search_column_prefix.assign(static_cast<std::size_t>(search_columns) * (search_rows + 1), 0);
    parallel_for(
        static_cast<std::uint64_t>(search_columns), workers,
        [&](std::uint64_t first, std::uint64_t end) {
            for (std::uint64_t col = first; col < end; ++col) {
                std::uint32_t* prefix = search_column_prefix.data() + col * (search_rows + 1);
                for (std::int32_t row = 0; row < search_rows; ++row) {
                    const std::size_t at = static_cast<std::size_t>(row) * search_columns + col;
                    prefix[row + 1] = prefix[row] + (search_cell_start[at + 1] - search_cell_start[at]);
                }
            }
        },
        16);
    search_entries.resize(ground);
    std::vector<std::uint32_t> fill(search_cell_start.begin(), search_cell_start.end() - 1);
    for (std::size_t g = 0; g < ground; ++g) {
        const Point& p = (*points)[ground_ids[g]];
        search_entries[fill[cell_of[g]]++] = {p.x, p.y, static_cast<std::uint32_t>(g)};
    }
}

bool solve_3x3(double m[3][4])
{
    for (int col = 0; col < 3; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 3; ++r)
            if (std::fabs(m[r][col]) > std::fabs(m[pivot][col]))
                pivot = r;
        if (!(std::fabs(m[pivot][col]) >= 1e-12))
            return false;
        if (pivot != col)
            for (int c = 0; c < 4; ++c)
                std::swap(m[pivot][c], m[col][c]);
        const double inv = 1.0 / m[col][col];
        for (int c = col; c < 4; ++c)
            m[col][c] *= inv;
        for (int r = 0; r < 3; ++r) {
            if (r == col)
                continue;
            const double f = m[r][col];
            if (f == 0.0)
                continue;
            for (int c = col; c < 4; ++c)
                m[r][c] -= f * m[col][c];
        }
    }
    return true;
}

PlaneFit fit_plane(const std::vector<Point>& points, const std::uint32_t* ids, std::size_t count)
{
    PlaneFit fit;
    if (count < 3)
        return fit;
    double sxx = 0, sxy = 0, sx = 0, syy = 0, sy = 0, sxz = 0, syz = 0, sz = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const double x = points[ids[k]].x, y = points[ids[k]].y, z = points[ids[k]].z;
        sxx += x * x;
        sxy += x * y;
        sx += x;
        syy += y * y;
        sy += y;
        sxz += x * z;
        syz += y * z;
        sz += z;
    }
    double m[3][4] = {{sxx, sxy, sx, sxz}, {sxy, syy, sy, syz}, {sx, sy, static_cast<double>(count), sz}};
    if (!solve_3x3(m))
        return fit;
    fit.a = m[0][3];
    fit.b = m[1][3];
    fit.c = m[2][3];
    double ss = 0.0;
    for (std::size_t k = 0; k < count; ++k) {
        const double x = points[ids[k]].x, y = points[ids[k]].y, z = points[ids[k]].z;
        const double e = z - (fit.a * x + fit.b * y + fit.c);
        ss += e * e;
    }
    fit.rms = std::sqrt(ss / static_cast<double>(count));
    fit.ok = true;
    return fit;
}

AMTFastResult AMTFastGroundFilter::classify(const std::vector<Point>& points, AMTFastParams params,
                                            GroundProgressCallback progress) const
{
    AMTFastResult result;
    if (points.empty())
        return result;
    if (points.size() > std::numeric_limits<std::uint32_t>::max() - 1u)
        throw std::length_error("AMT v2 supports at most 4294967294 points per run.");
    const auto started = std::chrono::steady_clock::now();
    const std::size_t n = points.size();
    std::vector<std::uint8_t>& mask = result.mask;
    mask.assign(n, 0);
    AMTFastParams p = amt_in_cloud_units(amt_resolve_preset(params));
    // Horizontal and vertical metres in the cloud's units, and the factor that
    // turns a gradient of the cloud's coordinates into a true one.
    const float metre_h = static_cast<float>(1.0 / p.horizontal_unit_m);
    const float metre_v = static_cast<float>(1.0 / p.vertical_unit_m);
    const double true_gradient = p.vertical_unit_m / p.horizontal_unit_m;
    // A thread count of 0 follows the shared worker rule (processing-cores cap
    // and a Catalog worker's share); the mask never depends on it.
    const int workers = std::clamp(p.threads > 0 ? p.threads : worker_count(), 1, 32);
    const int k_max = std::clamp(p.max_neighbors, 1, kMaxNeighbors);

    std::vector<float> scales;
    for (int s = 0; s < std::clamp(p.scale_count, 1, 4); ++s)
        if (p.scales[s] > 0.0f && std::isfinite(p.scales[s]))
            scales.push_back(p.scales[s]);
    std::sort(scales.begin(), scales.end(), std::greater<float>());
    if (scales.empty())
        scales.push_back(10.0f);
    const float largest = scales.front();
    const float smallest = scales.back();

    // Stage 1: indexes.
    ContiguousGridIndex fine;
    fine.build(points, std::max(smallest, 0.5f * metre_h), workers, p.anchor_x, p.anchor_y);
    if (progress)
        progress(4, "AMT v2: building contiguous spatial index");
    ContiguousGridIndex coarse;
    coarse.build(points, largest, workers, p.anchor_x, p.anchor_y);

    // Stage 2: one robust low seed per coarse cell. Cells are independent and
    // each marks only its own point, so they are picked in parallel.
    const std::size_t coarse_cells = static_cast<std::size_t>(coarse.columns) * coarse.rows;
    parallel_for(
        coarse_cells, workers,
        [&](std::uint64_t first_cell, std::uint64_t end_cell) {
            std::vector<std::pair<float, std::uint32_t>> list;
            for (std::size_t cell = first_cell; cell < end_cell; ++cell) {
                const std::uint32_t b = coarse.cell_start[cell], e = coarse.cell_start[cell + 1];
                const std::size_t count = e - b;
                if (count == 0 || static_cast<std::int64_t>(count) < p.min_seed_points)
                    continue;
                list.clear();
                for (std::uint32_t k = b; k < e; ++k)
                    list.emplace_back(points[coarse.point_ids[k]].z, coarse.point_ids[k]);
                std::size_t rank = 0;
                if (p.seed_percentile > 0.0f) {
                    const float q = std::clamp(p.seed_percentile, 0.0f, 1.0f);
                    const float f = std::floor(static_cast<float>(count - 1) * q);
                    rank = std::min(static_cast<std::size_t>(f), count - 1);
                    std::nth_element(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(rank), list.end());
                } else {
                    std::sort(list.begin(), list.end());
                    for (std::size_t l = 0; l + 2 < count; ++l)
                        if (list[l + 2].first - list[l].first <= 0.5f * metre_v) {
                            rank = l;
                            break;
                        }
                }
                const float h = list[rank].first;
                // The robust rule passes over low points that lack two companions
                // within 0.5 m, taken for low noise. Under closed canopy the ground
                // returns of a cell can be that few, and the rule then climbs into
                // the crowns, where returns lie close together; such a seed stands
                // metres above the ground and growth builds on it. A pick that
                // stands higher above the cell's lowest point than obvious canopy
                // does is no trustworthy seed either way: the cell gets none and its
                // ground grows in from the neighbouring cells, where true low noise
                // is rejected below their planes.
                if (p.seed_percentile <= 0.0f && rank > 0 && h - list[0].first > p.obvious_canopy_height)
                    continue;
                std::size_t pick = rank;
                float best = std::numeric_limits<float>::infinity();
                for (std::size_t l = 0; l < count; ++l) {
                    if (!(list[l].first <= h + p.seed_height_tolerance))
                        continue;
                    const float d = std::fabs(list[l].first - h);
                    if (d < best) {
                        best = d;
                        pick = l;
                    }
                }
                mask[list[pick].second] = 1;
            }
        },
        64);
    if (progress)
        progress(9, "AMT v2: robust low-percentile seeds");

    // Canopy exclusion from a coarse lowest-height grid.
    std::vector<std::uint8_t> excluded(n, 0);
    {
        const float cell = std::max(0.25f * largest, 2.0f * metre_h);
        const float grid_x = static_cast<float>(ground_lattice_floor(fine.min_x, p.anchor_x, cell));
        const float grid_y = static_cast<float>(ground_lattice_floor(fine.min_y, p.anchor_y, cell));
        const double cols_d = std::floor(static_cast<double>((fine.max_x - grid_x) / cell)) + 1.0;
        const double rows_d = std::floor(static_cast<double>((fine.max_y - grid_y) / cell)) + 1.0;
        check_grid_size(cols_d, rows_d, cell, 4.0, n, "AMT v2 canopy grid");
        const std::int32_t cols = std::max(1, static_cast<std::int32_t>(cols_d));
        const std::int32_t rws = std::max(1, static_cast<std::int32_t>(rows_d));
        std::vector<float> lowest(static_cast<std::size_t>(cols) * rws, std::numeric_limits<float>::infinity());
        auto cell_of = [&](const Point& pt) {
            return static_cast<std::size_t>(clamped_cell(pt.y, grid_y, cell, rws)) * cols +
                   clamped_cell(pt.x, grid_x, cell, cols);
        };
        // The lowest heights of point ranges side by side, each in a grid of
        // its own when the grids stay small beside the points; a minimum
        // does not depend on the order its values come in.
        const std::size_t cells = lowest.size();
        const std::size_t ranges = std::clamp<std::size_t>(n / 65536, 1, static_cast<std::size_t>(workers));
        const std::size_t apart = cells * ranges <= n / 4 + 65536 ? ranges : 1;
        const std::size_t per_range = (n + apart - 1) / apart;
        std::vector<std::vector<float>> partial(apart - 1, lowest);
        parallel_for(
            apart, workers,
            [&](std::uint64_t first, std::uint64_t end) {
                for (std::uint64_t r = first; r < end; ++r) {
                    std::vector<float>& grid = r == 0 ? lowest : partial[r - 1];
                    for (std::size_t i = r * per_range; i < std::min(n, (r + 1) * per_range); ++i)
                        if (finite_xyz(points[i])) {
                            float& l = grid[cell_of(points[i])];
                            l = std::min(l, points[i].z);
                        }
                }
            },
            1);
        for (const std::vector<float>& grid : partial)
            for (std::size_t c = 0; c < cells; ++c)
                lowest[c] = std::min(lowest[c], grid[c]);
        partial.clear();
        parallel_for(
            n, workers,
            [&](std::uint64_t first, std::uint64_t end) {
                for (std::size_t i = first; i < end; ++i) {
                    if (!finite_xyz(points[i])) {
                        excluded[i] = 1;
                        continue;
                    }
                    if (points[i].z - lowest[cell_of(points[i])] > p.obvious_canopy_height)
                        excluded[i] = 1;
                }
            },
            kGrain);
    }

    std::vector<std::uint32_t> candidates;
    for (std::size_t i = 0; i < n; ++i)
        if (!mask[i] && !excluded[i])
            candidates.push_back(static_cast<std::uint32_t>(i));

    // The density rules: the lengths below were made for one ground-level
    // density and follow the cloud's own.
    p = amt_scale_to_spacing(p, ground_level_spacing(points, excluded, fine, 5.0f * metre_h) * p.horizontal_unit_m);
    const double tan_alpha = std::tan(static_cast<double>(p.max_insertion_angle) * kPi / 180.0) / true_gradient;
    const double tan_beta = std::tan(static_cast<double>(p.max_slope) * kPi / 180.0) / true_gradient;

    Counters counters;
    std::vector<std::uint8_t> snapshot;
    std::vector<std::uint8_t> flags(n, 0);

    // Stage 3: growth, coarsest scale first.
    const int passes = std::max(p.iterations_per_scale, 1);
    const int levels = static_cast<int>(scales.size());
    for (int level = 0; level < levels; ++level) {
        const double s = scales[static_cast<std::size_t>(level)];
        const double radius = std::max(2.0 * static_cast<double>(p.base_radius), s * p.radius_factor);
        // The ground the previous pass of this scale added; none before the
        // first, which tests every candidate. `reach` is each candidate's
        // distance from its last test (see AddedGround).
        std::unique_ptr<AddedGround> added;
        std::vector<float> reach(candidates.size(), 0.0f);
        for (int pass = 0; pass < passes; ++pass) {
            snapshot = mask;
            fine.rebuild_ground(snapshot, workers);
            std::fill(flags.begin(), flags.end(), 0);
            std::atomic<std::uint64_t> accepted{0};
            const GrowthContext ctx{points, fine, snapshot, excluded, p, s, radius, tan_alpha * tan_alpha,
                                    tan_beta * tan_beta, true_gradient, k_max};
            const std::uint32_t* cand = candidates.data();
            const AddedGround* news = added.get();
            parallel_for(
                candidates.size(), workers,
                [&](std::uint64_t begin, std::uint64_t end) {
                    std::uint64_t tests = 0, searches = 0, fits = 0, ok = 0;
                    for (std::uint64_t c = begin; c < end; ++c) {
                        const Point& pt = points[cand[c]];
                        if (news != nullptr && !news->within(pt.x, pt.y, reach[c]))
                            continue;
                        double reach2 = 0.0;
                        const bool ok_here = growth_accepts(ctx, cand[c], tests, searches, fits, reach2);
                        // Rounded up: a float a hair short would skip a point at the limit.
                        reach[c] = static_cast<float>(reach2);
                        if (static_cast<double>(reach[c]) < reach2)
                            reach[c] = std::nextafter(reach[c], std::numeric_limits<float>::infinity());
                        if (ok_here) {
                            flags[cand[c]] = 1;
                            ++ok;
                        }
                    }
                    counters.candidate_tests += tests;
                    counters.neighbor_searches += searches;
                    counters.plane_fits += fits;
                    accepted += ok;
                },
                kGrain);
            std::vector<std::uint32_t> gained;
            for (const std::uint32_t c : candidates)
                if (flags[c]) {
                    mask[c] = 1;
                    gained.push_back(c);
                }
            if (progress) {
                const double done = level + static_cast<double>(pass + 1) / passes;
                progress(10 + static_cast<int>(70.0 * done / levels), "AMT v2: adaptive coarse-to-fine terrain growth");
            }
            const double limit =
                std::max(16.0, std::ceil(std::max(static_cast<double>(p.convergence_fraction), 0.0) *
                                         static_cast<double>(candidates.size())));
            if (static_cast<double>(accepted.load()) <= limit)
                break;
            std::size_t kept = 0;
            for (std::size_t c = 0; c < candidates.size(); ++c)
                if (!mask[candidates[c]]) {
                    candidates[kept] = candidates[c];
                    reach[kept] = reach[c];
                    ++kept;
                }
            candidates.resize(kept);
            reach.resize(kept);
            if (pass + 1 < passes)
                added = std::make_unique<AddedGround>(points, gained, fine, radius);
        }
    }

    // Stage 4: snap every point close to the local ground plane, then drop
    // isolated ground points.
    {
        const double rs = std::max(1.5 * static_cast<double>(smallest), static_cast<double>(p.base_radius));
        const double snap = p.final_snap;
        snapshot = mask;
        fine.rebuild_ground(snapshot, workers);
        std::fill(flags.begin(), flags.end(), 0);
        parallel_for(
            n, workers,
            [&](std::uint64_t begin, std::uint64_t end) {
                std::uint64_t searches = 0, fits = 0;
                NeighborSet nb;
                for (std::uint64_t i = begin; i < end; ++i) {
                    if (snapshot[i] || !finite_xyz(points[i]))
                        continue;
                    const Point& pt = points[i];
                    search_ground(fine, points, pt.x, pt.y, rs, k_max, nb);
                    ++searches;
                    if (nb.count < 3)
                        continue;
                    const PlaneFit plane = fit_plane(points, nb.ids, static_cast<std::size_t>(nb.count));
                    ++fits;
                    if (!plane.ok)
                        continue;
                    const double dz = static_cast<double>(pt.z) -
                                      (plane.a * pt.x + plane.b * pt.y + plane.c);
                    if (std::fabs(dz) <= snap &&
                        dz * dz / (plane.a * plane.a + plane.b * plane.b + 1.0) <= snap * snap)
                        flags[i] = 1;
                }
                counters.neighbor_searches += searches;
                counters.plane_fits += fits;
            },
            kGrain);
        for (std::size_t i = 0; i < n; ++i)
            if (flags[i])
                mask[i] = 1;
    }
    if (p.isolated_max_count > 0) {
        snapshot = mask;
        fine.rebuild_ground(snapshot, workers);
        std::fill(flags.begin(), flags.end(), 0);
        const double radius = p.base_radius;
        // A point is isolated when at most `isolated_max_count` ground points
        // (itself included) lie within the radius, counted as the 16-nearest
        // search counts them; past that count the search can stop.
        const std::int32_t most = p.isolated_max_count;
        parallel_for(
            n, workers,
            [&](std::uint64_t begin, std::uint64_t end) {
                for (std::uint64_t i = begin; i < end; ++i) {
                    if (!snapshot[i])
                        continue;
                    if (most >= kCleanupNeighbors ||
                        !ground_within_more_than(fine, points[i].x, points[i].y, radius, most))
                        flags[i] = 1;
                }
            },
            kGrain);
        for (std::size_t i = 0; i < n; ++i)
            if (flags[i])
                mask[i] = 0;
    }

    std::uint64_t ground = 0;
    for (const std::uint8_t m : mask)
        ground += m;
    result.ground_count = ground;
    result.plane_fits = counters.plane_fits.load();
    result.neighbor_searches = counters.neighbor_searches.load();
    result.candidate_tests = counters.candidate_tests.load();
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (progress)
        progress(96, "AMT v2: final snap and cleanup");
    return result;
}

} // namespace tarvik
