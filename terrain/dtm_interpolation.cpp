#include "terrain/dtm_interpolation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>

#include "pointcloud/grid_lattice.h"
#include "runtime/platform.h"
#include "runtime/worker_pool.h"
#include "terrain/dtm_methods.h"

namespace tarvik {

namespace {

// How many units of the points a metre spans: the engine's own lengths (the
// coverage cells and their dilation) are metres.
double metre_in_units(const DTMParams& p)
{
    return std::isfinite(p.horizontal_unit_m) && p.horizontal_unit_m > 0.0 ? 1.0 / p.horizontal_unit_m : 1.0;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int kBlock = 256;

void report(const DtmProgressCallback& progress, int percent, const std::string& message)
{
    if (progress)
        progress(percent, message);
}

// The lattice of a DTM over an extent: cell size, optional alignment to the
// anchor, and the counts. Answers false (with a message) when the grid cannot
// be held, rather than letting the allocation or the kernel fail later.
struct GridPlan {
    double origin_x = 0.0;
    double origin_y = 0.0;
    double cell = 1.0;
    std::int32_t cols = 0;
    std::int32_t rows = 0;
};

bool plan_grid(double min_x, double min_y, double max_x, double max_y, const DTMParams& p, GridPlan& plan,
               std::string& error)
{
    if (!std::isfinite(p.resolution)) {
        error = "DTM resolution is not a finite number.";
        return false;
    }
    // The lattice step is the resolution as typed (0.1, not the float nearest
    // it; half a metre in feet, not a float near it), so that whole multiples
    // of it stay on whole multiples in world coordinates far from the origin.
    const double c = std::max(lattice_step(p.resolution, p.resolution_exact), kMinimumDtmResolution);
    if (p.align_grid) {
        const double ax = std::isfinite(p.align_origin_x) ? p.align_origin_x : 0.0;
        const double ay = std::isfinite(p.align_origin_y) ? p.align_origin_y : 0.0;
        min_x = resident_lattice_floor(min_x, c, ax);
        min_y = resident_lattice_floor(min_y, c, ay);
        max_x = resident_lattice_ceil(max_x, c, ax);
        max_y = resident_lattice_ceil(max_y, c, ay);
    }
    // Aligned edges lie on the lattice, so their distance is a whole number of
    // cells up to the rounding of a step that no double holds exactly (a
    // metre in feet); that rounding must not add a column.
    const double fc = std::max(1.0, std::ceil((max_x - min_x) / c - 1e-7));
    const double fr = std::max(1.0, std::ceil((max_y - min_y) / c - 1e-7));
    if (!(fc <= 2147483647.0 && fr <= 2147483647.0)) {
        error = "DTM grid would exceed the largest raster size; use a coarser resolution.";
        return false;
    }
    // Values and flags, plus the largest working rasters of one pass (the cell
    // statistics and the footprint mask).
    const double cells = fc * fr;
    std::string memory_error;
    if (cells > 1.0e12 || !check_allocation(static_cast<std::uint64_t>(cells) * 24u, "the DTM grid", &memory_error)) {
        error = (memory_error.empty() ? std::string("DTM grid is too large.") : memory_error) +
                " Use a coarser resolution.";
        return false;
    }
    plan.origin_x = min_x;
    plan.origin_y = min_y;
    plan.cell = c;
    plan.cols = static_cast<std::int32_t>(fc);
    plan.rows = static_cast<std::int32_t>(fr);
    return true;
}

void allocate_grid(DTMGrid& grid, const GridPlan& plan)
{
    grid.cols = plan.cols;
    grid.rows = plan.rows;
    grid.origin_x = static_cast<float>(plan.origin_x);
    grid.origin_y = static_cast<float>(plan.origin_y);
    grid.cell_size = static_cast<float>(plan.cell);
    const std::size_t n = static_cast<std::size_t>(plan.cols) * static_cast<std::size_t>(plan.rows);
    grid.values.assign(n, 0.0f);
    grid.valid.assign(n, 0);
}

inline double centre_x(const DTMGrid& g, std::int32_t c)
{
    return static_cast<double>(g.origin_x) + (static_cast<double>(c) + 0.5) * static_cast<double>(g.cell_size);
}
inline double centre_y(const DTMGrid& g, std::int32_t r)
{
    return static_cast<double>(g.origin_y) + (static_cast<double>(r) + 0.5) * static_cast<double>(g.cell_size);
}

// Whether a build was stopped: set by the first thread that sees the
// stop, read by the others so they end without asking the query again.
class StopWatch {
public:
    explicit StopWatch(const GroundStopQuery& stop) : stop_(stop) {}
    bool stopped()
    {
        if (seen_.load(std::memory_order_relaxed))
            return true;
        if (!ground_stop_requested(stop_))
            return false;
        seen_.store(true, std::memory_order_relaxed);
        return true;
    }
    bool seen() const { return seen_.load(std::memory_order_relaxed); }

private:
    const GroundStopQuery& stop_;
    std::atomic<bool> seen_{false};
};

// Evaluates every cell centre in blocks of 256 x 256 cells on the pool. Each
// cell is written by exactly one block, so the result does not depend on the
// worker count. `make_state` gives each task its scratch; `eval` answers a value.
// The stop is polled before every row of a block (at most 256 cells apart);
// false when it fired, the grid then partly evaluated.
template <class MakeState, class Eval>
bool evaluate_blocks(DTMGrid& grid, std::int32_t threads, StopWatch& stop, MakeState make_state, Eval eval)
{
    const std::uint64_t bx = (static_cast<std::uint64_t>(grid.cols) + kBlock - 1) / kBlock;
    const std::uint64_t by = (static_cast<std::uint64_t>(grid.rows) + kBlock - 1) / kBlock;
    parallel_for(
        bx * by, threads,
        [&](std::uint64_t begin, std::uint64_t end) {
            auto state = make_state();
            for (std::uint64_t b = begin; b < end; ++b) {
                const std::int32_t r0 = static_cast<std::int32_t>((b / bx) * kBlock);
                const std::int32_t c0 = static_cast<std::int32_t>((b % bx) * kBlock);
                const std::int32_t r1 = std::min(r0 + kBlock, grid.rows);
                const std::int32_t c1 = std::min(c0 + kBlock, grid.cols);
                for (std::int32_t r = r0; r < r1; ++r) {
                    if (stop.stopped())
                        return;
                    const double y = centre_y(grid, r);
                    for (std::int32_t c = c0; c < c1; ++c) {
                        const float v = eval(state, centre_x(grid, c), y);
                        if (std::isfinite(v)) {
                            const std::size_t i = static_cast<std::size_t>(r) * grid.cols + c;
                            grid.values[i] = v;
                            grid.valid[i] = 1;
                        }
                    }
                }
            }
        },
        1);
    return !stop.seen();
}

double footprint_radius(const DTMParams& p, double cell)
{
    const double g = p.footprint_support_radius;
    if (g > 0.0)
        return g;
    if (g < 0.0)
        return std::max(2.0 * cell, 1.0);
    return 0.0;
}

TerrainInterpolatorSettings interpolator_settings(const DTMParams& p)
{
    TerrainInterpolatorSettings s;
    if (p.method == static_cast<std::int32_t>(DtmMethod::HybridTinIdw)) {
        s.tin_max_edge = p.hybrid_tin_max_edge;
        s.idw_k = p.hybrid_idw_k;
        s.idw_power = p.hybrid_idw_power;
        s.idw_rmax = p.hybrid_idw_rmax;
    } else {
        s.tin_max_edge = p.tin_max_edge;
        s.idw_k = p.idw_k;
        s.idw_power = p.idw_power;
        s.idw_rmax = p.idw_rmax;
    }
    s.minimum_neighbors = p.minimum_neighbors;
    s.index_cell_size = 0.0;
    // The surface ends at the data's outline, not at its convex hull.
    s.outer_edge_limit = static_cast<float>(kTerrainOuterEdge * metre_in_units(p));
    const DtmMethodInfo* info = find_dtm_method(p.method);
    s.build_tin = info && info->builds_tin;
    return s;
}

} // namespace

namespace {

template <class Record>
std::vector<TerrainWorkPoint> collect_support(const std::vector<Record>& points,
                                              const std::vector<std::uint8_t>& ground_mask)
{
    std::vector<TerrainWorkPoint> support;
    const std::size_t n = std::min(points.size(), ground_mask.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!ground_mask[i])
            continue;
        const Record& p = points[i];
        // A non-finite coordinate would poison the extent and every neighbour sum.
        if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))
            support.push_back({p.x, p.y, p.z});
    }
    return support;
}

} // namespace

std::vector<TerrainWorkPoint> collect_ground_support(const std::vector<Point>& points,
                                                     const std::vector<std::uint8_t>& ground_mask)
{
    return collect_support(points, ground_mask);
}

std::vector<TerrainWorkPoint> collect_ground_support(const std::vector<TerrainWorkPoint>& points,
                                                     const std::vector<std::uint8_t>& ground_mask)
{
    return collect_support(points, ground_mask);
}

void rasterize_cell_statistics(DTMGrid& grid, const std::vector<TerrainWorkPoint>& support, bool minimum,
                               std::int32_t minimum_points)
{
    const std::size_t n = grid.values.size();
    std::vector<double> sum(n, 0.0);
    std::vector<std::int32_t> count(n, 0);
    std::vector<float> low(n, std::numeric_limits<float>::infinity());
    const float maxc = static_cast<float>(grid.cols - 1);
    const float maxr = static_cast<float>(grid.rows - 1);
    for (const TerrainWorkPoint& p : support) {
        const float fc = std::clamp((p.x - grid.origin_x) / grid.cell_size, 0.0f, maxc);
        const float fr = std::clamp((p.y - grid.origin_y) / grid.cell_size, 0.0f, maxr);
        const std::size_t i = static_cast<std::size_t>(static_cast<std::int32_t>(fr)) * grid.cols +
                              static_cast<std::size_t>(static_cast<std::int32_t>(fc));
        sum[i] += p.z;
        ++count[i];
        low[i] = std::min(low[i], p.z);
    }
    const std::int32_t need = std::max(minimum_points, 1);
    for (std::size_t i = 0; i < n; ++i) {
        if (count[i] < need)
            continue;
        grid.values[i] = minimum ? low[i] : static_cast<float>(sum[i] / count[i]);
        grid.valid[i] = 1;
    }
}

void fill_cells_idw(DTMGrid& grid, std::int32_t radius_cells, float power)
{
    if (radius_cells <= 0 || !grid.usable())
        return;
    const std::vector<std::uint8_t> snapshot = grid.valid;
    const double p = std::max(static_cast<double>(power), 0.1);
    const double reach = static_cast<double>(radius_cells);
    for (std::int32_t r = 0; r < grid.rows; ++r) {
        for (std::int32_t c = 0; c < grid.cols; ++c) {
            const std::size_t i = static_cast<std::size_t>(r) * grid.cols + c;
            if (snapshot[i])
                continue;
            double sw = 0.0;
            double swz = 0.0;
            int used = 0;
            const std::int32_t r_lo = std::max(0, r - radius_cells), r_hi = std::min(grid.rows - 1, r + radius_cells);
            const std::int32_t c_lo = std::max(0, c - radius_cells), c_hi = std::min(grid.cols - 1, c + radius_cells);
            for (std::int32_t rr = r_lo; rr <= r_hi; ++rr) {
                for (std::int32_t cc = c_lo; cc <= c_hi; ++cc) {
                    const std::size_t j = static_cast<std::size_t>(rr) * grid.cols + cc;
                    if (!snapshot[j])
                        continue;
                    const double d = std::hypot(static_cast<double>(cc - c), static_cast<double>(rr - r));
                    if (!(d > 0.0 && d <= reach))
                        continue;
                    const double w = 1.0 / std::pow(d, p);
                    sw += w;
                    swz += w * grid.values[j];
                    ++used;
                }
            }
            if (used >= 2 && sw > 0.0) {
                grid.values[i] = static_cast<float>(swz / sw);
                grid.valid[i] = 1;
            }
        }
    }
}

namespace {

template <class Record>
void footprint_mask(DTMGrid& grid, const std::vector<Record>& points, const DTMParams& params)
{
    if (!params.clip_to_data_footprint || grid.cols <= 0 || grid.rows <= 0 || grid.values.empty() ||
        !(grid.cell_size > 0.0f) || points.empty())
        return;
    const std::int32_t cols = grid.cols;
    const std::int32_t rows = grid.rows;
    const std::size_t n = static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows);
    const double cell = grid.cell_size;
    std::vector<std::uint8_t> occupied(n, 0);
    // Every cell a point falls in is set to the same value by whichever
    // worker gets there.
    parallel_for(
        points.size(), params.threads,
        [&](std::uint64_t first, std::uint64_t last) {
            for (std::size_t i = first; i < last; ++i) {
                const Record& p = points[i];
                // A point on a cell edge in the file lies in the cell above
                // it, whatever the rounding of its resident coordinate.
                const double fc = static_cast<double>(resident_lattice_cell(p.x, grid.origin_x, cell));
                const double fr = static_cast<double>(resident_lattice_cell(p.y, grid.origin_y, cell));
                if (fc >= 0.0 && fc < cols && fr >= 0.0 && fr < rows)
                    std::atomic_ref<std::uint8_t>(
                        occupied[static_cast<std::size_t>(fr) * cols + static_cast<std::size_t>(fc)])
                        .store(1, std::memory_order_relaxed);
            }
        },
        65536);
    const double g = footprint_radius(params, cell);
    const double fr_cells = std::ceil(g / cell);
    const std::int32_t reach =
        fr_cells > 0.0 ? static_cast<std::int32_t>(std::min(fr_cells, static_cast<double>(std::max(cols, rows)))) : 0;

    std::vector<std::uint8_t> supported;
    if (reach == 0) {
        supported = occupied;
    } else {
        // Summed-area table, so the cost does not grow with the radius.
        const std::size_t w = static_cast<std::size_t>(cols) + 1;
        std::vector<std::uint32_t> sat(w * (static_cast<std::size_t>(rows) + 1), 0);
        for (std::int32_t r = 0; r < rows; ++r) {
            std::uint32_t run = 0;
            for (std::int32_t c = 0; c < cols; ++c) {
                run += occupied[static_cast<std::size_t>(r) * cols + c];
                sat[(r + 1) * w + (c + 1)] = sat[r * w + (c + 1)] + run;
            }
        }
        supported.assign(n, 0);
        for (std::int32_t r = 0; r < rows; ++r) {
            const std::size_t r0 = static_cast<std::size_t>(std::max(0, r - reach));
            const std::size_t r1 = static_cast<std::size_t>(std::min(rows - 1, r + reach)) + 1;
            for (std::int32_t c = 0; c < cols; ++c) {
                const std::size_t c0 = static_cast<std::size_t>(std::max(0, c - reach));
                const std::size_t c1 = static_cast<std::size_t>(std::min(cols - 1, c + reach)) + 1;
                const std::uint32_t s = sat[r1 * w + c1] - sat[r0 * w + c1] - sat[r1 * w + c0] + sat[r0 * w + c0];
                supported[static_cast<std::size_t>(r) * cols + c] = s > 0 ? 1 : 0;
            }
        }
    }
    std::vector<std::uint8_t>().swap(occupied);

    if (params.remove_edge_artifacts) {
        std::vector<std::uint8_t> kept = supported;
        for (std::int32_t r = 0; r < rows; ++r) {
            for (std::int32_t c = 0; c < cols; ++c) {
                const std::size_t i = static_cast<std::size_t>(r) * cols + c;
                if (!supported[i])
                    continue;
                int neighbours = 0;
                for (int dr = -1; dr <= 1; ++dr)
                    for (int dc = -1; dc <= 1; ++dc) {
                        if (dr == 0 && dc == 0)
                            continue;
                        const std::int32_t rr = r + dr, cc = c + dc;
                        if (rr >= 0 && rr < rows && cc >= 0 && cc < cols &&
                            supported[static_cast<std::size_t>(rr) * cols + cc])
                            ++neighbours;
                    }
                if (neighbours <= 1)
                    kept[i] = 0;
            }
        }
        supported.swap(kept);
    }
    fill_enclosed_cells(supported, cols, rows);
    for (std::size_t i = 0; i < n; ++i)
        if (!supported[i])
            grid.valid[i] = 0;
}

} // namespace

void apply_footprint_mask(DTMGrid& grid, const std::vector<Point>& points, const DTMParams& params)
{
    footprint_mask(grid, points, params);
}

void apply_footprint_mask(DTMGrid& grid, const std::vector<TerrainWorkPoint>& points, const DTMParams& params)
{
    footprint_mask(grid, points, params);
}

std::uint64_t fill_gaps_from_interpolator(DTMGrid& grid, const CoverageGrid& coverage,
                                          const TerrainInterpolator& interpolator, std::int32_t k, double power,
                                          double start_radius, const GroundStopQuery& stop)
{
    if (!grid.usable() || coverage.empty())
        return 0;
    thread_local std::vector<TerrainNeighbor> buffer;
    std::uint64_t filled = 0;
    for (std::int32_t r = 0; r < grid.rows; ++r) {
        if (ground_stop_requested(stop))
            break;
        const double y = centre_y(grid, r);
        for (std::int32_t c = 0; c < grid.cols; ++c) {
            const std::size_t i = static_cast<std::size_t>(r) * grid.cols + c;
            if (grid.valid[i])
                continue;
            const double x = centre_x(grid, c);
            if (!coverage.covers(x, y))
                continue;
            float v = std::numeric_limits<float>::infinity();
            float radius = static_cast<float>(start_radius);
            for (;;) {
                if (!(radius <= 800.0f)) {
                    v = terrain_nearest_height(&interpolator, x, y, 2000.0f);
                    break;
                }
                interpolator.neighbor_grid().find_nearest(x, y, k, radius, buffer);
                if (!buffer.empty()) {
                    v = interpolator.idw_from_neighbors(buffer, power, false);
                    if (std::isfinite(v))
                        break;
                }
                radius *= 2.0f;
            }
            if (std::isfinite(v)) {
                grid.values[i] = v;
                grid.valid[i] = 1;
                ++filled;
            }
        }
    }
    return filled;
}

std::uint64_t fill_gaps_from_support(DTMGrid& grid, const CoverageGrid& coverage, const DTMParams& params,
                                     const std::vector<TerrainWorkPoint>& support,
                                     const TerrainNeighborGrid& neighbor_grid, const GroundStopQuery& stop)
{
    if (!grid.usable() || coverage.empty())
        return 0;
    const std::int32_t k = params.method == static_cast<std::int32_t>(DtmMethod::Kriging)
                               ? std::max(params.kriging_k, 10)
                               : std::max(params.idw_k, 10);
    std::vector<TerrainNeighbor> buffer;
    buffer.reserve(std::min<std::size_t>(static_cast<std::size_t>(k), support.size()));
    std::uint64_t filled = 0;
    for (std::int32_t r = 0; r < grid.rows; ++r) {
        if (ground_stop_requested(stop))
            break;
        const double y = centre_y(grid, r);
        for (std::int32_t c = 0; c < grid.cols; ++c) {
            const std::size_t i = static_cast<std::size_t>(r) * grid.cols + c;
            if (grid.valid[i])
                continue;
            const double x = centre_x(grid, c);
            if (!coverage.covers(x, y))
                continue;
            float v = std::numeric_limits<float>::infinity();
            for (double radius = 50.0; radius <= 800.0; radius *= 2.0) {
                neighbor_grid.find_nearest(x, y, k, radius, buffer);
                if (!buffer.empty()) {
                    v = idw_from_neighbors(support, buffer, 2.0);
                    break;
                }
            }
            if (std::isfinite(v)) {
                grid.values[i] = v;
                grid.valid[i] = 1;
                ++filled;
            }
        }
    }
    return filled;
}

DTMGrid TerrainSurfaceBuilder::build_from_interpolator(const TerrainInterpolator& interpolator,
                                                       const DTMParams& params, DtmProgressCallback progress,
                                                       const CoverageGrid* coverage, const GroundStopQuery& stop) const
{
    DTMGrid grid;
    const DtmMethodInfo* info = find_dtm_method(params.method);
    if (!interpolator.has_support() || !info || info->path != DtmPath::Interpolator)
        return grid;

    double min_x = interpolator.min_x(), min_y = interpolator.min_y();
    double max_x = interpolator.max_x(), max_y = interpolator.max_y();
    // The raster spans the data's coverage, not only the ground support's
    // box: a covered cell beyond the outermost ground point (along a notch of
    // the outline) gets its value from the gap fill below. The extent then
    // depends on the returns near a cell only, so a tile of a collection
    // rasterises exactly the cells the whole collection does.
    double cx0 = 0.0, cy0 = 0.0, cx1 = 0.0, cy1 = 0.0;
    if (coverage && coverage->covered_extent(cx0, cy0, cx1, cy1)) {
        min_x = std::min(min_x, cx0);
        min_y = std::min(min_y, cy0);
        max_x = std::max(max_x, cx1);
        max_y = std::max(max_y, cy1);
    }
    if (params.restrict_extent && params.extent_min_x < params.extent_max_x &&
        params.extent_min_y < params.extent_max_y) {
        min_x = std::max(min_x, params.extent_min_x);
        min_y = std::max(min_y, params.extent_min_y);
        max_x = std::min(max_x, params.extent_max_x);
        max_y = std::min(max_y, params.extent_max_y);
        if (!(min_x < max_x) || !(max_y > min_y))
            return grid;
    }
    GridPlan plan;
    std::string error;
    if (!plan_grid(min_x, min_y, max_x, max_y, params, plan, error)) {
        report(progress, 0, error);
        return grid;
    }
    allocate_grid(grid, plan);
    report(progress, 12, "Rasterizing cached terrain surface");

    StopWatch watch(stop);
    if (!evaluate_blocks(
            grid, params.threads, watch, [] { return 0; },
            [&](int&, double x, double y) { return evaluate_interpolator_cell(interpolator, x, y, params); }))
        return DTMGrid{};

    if (params.clip_to_data_footprint) {
        report(progress, 94, "Masking cells outside observed all-return LiDAR coverage");
        const bool has_coverage = coverage && !coverage->empty();
        const double radius = footprint_radius(params, grid.cell_size);
        // With a zero radius and no coverage, "exactly the footprint" means the
        // cells that hold a support point (a zero-radius search finds nothing).
        std::vector<std::uint8_t> holds_support;
        if (!has_coverage && radius == 0.0) {
            holds_support.assign(grid.values.size(), 0);
            for (const TerrainWorkPoint& p : interpolator.support()) {
                const double fc = static_cast<double>(resident_lattice_cell(p.x, grid.origin_x, grid.cell_size));
                const double fr = static_cast<double>(resident_lattice_cell(p.y, grid.origin_y, grid.cell_size));
                if (fc >= 0.0 && fc < grid.cols && fr >= 0.0 && fr < grid.rows)
                    holds_support[static_cast<std::size_t>(fr) * grid.cols + static_cast<std::size_t>(fc)] = 1;
            }
        }
        parallel_for(
            static_cast<std::uint64_t>(grid.rows), params.threads,
            [&](std::uint64_t begin, std::uint64_t end) {
                for (std::uint64_t r = begin; r < end; ++r) {
                    if (watch.stopped())
                        return;
                    const double y = centre_y(grid, static_cast<std::int32_t>(r));
                    for (std::int32_t c = 0; c < grid.cols; ++c) {
                        const std::size_t i = static_cast<std::size_t>(r) * grid.cols + c;
                        if (!grid.valid[i])
                            continue;
                        const double x = centre_x(grid, c);
                        bool keep;
                        if (has_coverage)
                            keep = coverage->covers(x, y);
                        else if (radius == 0.0)
                            keep = holds_support[i] != 0;
                        else
                            keep = std::isfinite(terrain_nearest_height(&interpolator, x, y, static_cast<float>(radius)));
                        if (!keep)
                            grid.valid[i] = 0;
                    }
                }
            },
            1);
        if (watch.seen())
            return DTMGrid{};
    }
    grid.update_range();
    report(progress, 100, "Cached terrain rasterization complete");
    return grid;
}

namespace {

bool build_masked_interpolator(std::unique_ptr<TerrainInterpolator>& interpolator, const std::vector<Point>& points,
                               const std::vector<std::uint8_t>& ground_mask, const TerrainInterpolatorSettings& settings)
{
    return build_terrain_interpolator(interpolator, points, nullptr, &ground_mask, true, {2}, settings);
}

bool build_masked_interpolator(std::unique_ptr<TerrainInterpolator>& interpolator,
                               const std::vector<TerrainWorkPoint>& points,
                               const std::vector<std::uint8_t>& ground_mask, const TerrainInterpolatorSettings& settings)
{
    return build_terrain_interpolator_masked_xyz(interpolator, points, ground_mask, settings);
}

// The lattice the coverage cells lie on: the DTM's own when it is aligned.
GridAnchor coverage_anchor(const DTMParams& p)
{
    if (!p.align_grid)
        return {};
    return {std::isfinite(p.align_origin_x) ? p.align_origin_x : 0.0,
            std::isfinite(p.align_origin_y) ? p.align_origin_y : 0.0};
}

// Cells of half a metre, in the points' units.
CoverageGrid coverage_of(const std::vector<Point>& points, const DTMParams& params)
{
    const double metre = metre_in_units(params);
    return coverage_from_points(points, 0.5 * metre, metre, coverage_anchor(params));
}

CoverageGrid coverage_of(const std::vector<TerrainWorkPoint>& points, const DTMParams& params)
{
    const double metre = metre_in_units(params);
    CoverageGrid grid;
    build_coverage_grid(points, 0.5 * metre, grid, nullptr, nullptr, metre, coverage_anchor(params));
    return grid;
}

template <class Record>
DTMGrid build_surface(const TerrainSurfaceBuilder& builder, const std::vector<Record>& points,
                      const std::vector<std::uint8_t>& ground_mask, const DTMParams& params,
                      const DtmProgressCallback& progress, const GroundStopQuery& stop)
{
    DTMGrid grid;
    std::vector<TerrainWorkPoint> support = collect_ground_support(points, ground_mask);
    if (support.size() < 3)
        return grid;
    double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
    double max_x = -min_x, max_y = -min_x;
    for (const TerrainWorkPoint& p : support) {
        min_x = std::min(min_x, static_cast<double>(p.x));
        min_y = std::min(min_y, static_cast<double>(p.y));
        max_x = std::max(max_x, static_cast<double>(p.x));
        max_y = std::max(max_y, static_cast<double>(p.y));
    }
    GridPlan plan;
    std::string error;
    if (!plan_grid(min_x, min_y, max_x, max_y, params, plan, error)) {
        report(progress, 0, error);
        return grid;
    }
    report(progress, 5, "Preparing terrain interpolation");
    report(progress, 8, "Terrain support will be determined by the selected interpolation method");

    const DtmMethodInfo* info = find_dtm_method(params.method);
    const DtmPath path = info ? info->path : DtmPath::PerCell;

    if (path == DtmPath::CellStatistics) {
        allocate_grid(grid, plan);
        rasterize_cell_statistics(grid, support, params.method == static_cast<std::int32_t>(DtmMethod::CellMinimum),
                                  params.minimum_points);
        if (params.cell_fill_radius > 0)
            fill_cells_idw(grid, params.cell_fill_radius, params.cell_fill_power);
        apply_footprint_mask(grid, points, params);
        grid.update_range();
        report(progress, 100, "DTM cell surface complete");
        return grid;
    }

    if (path == DtmPath::Interpolator) {
        // The interpolator collects its own support from the mask.
        std::vector<TerrainWorkPoint>().swap(support);
        auto interpolator = make_terrain_interpolator();
        if (!build_masked_interpolator(interpolator, points, ground_mask, interpolator_settings(params)))
            return grid;
        if (ground_stop_requested(stop))
            return grid;
        const CoverageGrid coverage = coverage_of(points, params);
        grid = builder.build_from_interpolator(*interpolator, params, progress, &coverage, stop);
        if (grid.usable()) {
            const bool tin = params.method == static_cast<std::int32_t>(DtmMethod::Tin);
            const std::int32_t k = std::max(tin ? params.tin_extrapolate_k : params.idw_k, 3);
            const double power = tin ? params.tin_extrapolate_power : params.idw_power;
            const double r0 = std::max(static_cast<double>(tin ? params.tin_extrapolate_rmax : params.idw_rmax), 1.0);
            if (fill_gaps_from_interpolator(grid, coverage, *interpolator, k, power, r0, stop) > 0 &&
                !ground_stop_requested(stop))
                report(progress, 96, "Filled internal terrain interpolation gaps");
            if (ground_stop_requested(stop))
                return DTMGrid{};
            apply_footprint_mask(grid, points, params);
            grid.update_range();
        }
        return grid;
    }

    // Per-cell path: a local solver over the nearest support points of each centre.
    allocate_grid(grid, plan);
    TerrainNeighborGrid neighbors;
    const double index_cell = std::max(
        std::max(std::min(std::max(static_cast<double>(params.search_radius) / 8.0, 0.5), 10.0),
                 2.0 * static_cast<double>(params.resolution)),
        0.05);
    neighbors.build(&support, std::isfinite(index_cell) ? index_cell : 0.5);
    StopWatch watch(stop);
    if (info && info->evaluate_cell) {
        const DtmCellQuery query = info->cell_query(params);
        const bool whole = evaluate_blocks(
            grid, params.threads, watch,
            [] {
                std::vector<TerrainNeighbor> buffer;
                buffer.reserve(64);
                return buffer;
            },
            [&](std::vector<TerrainNeighbor>& buffer, double x, double y) {
                neighbors.find_nearest(x, y, query.k, query.radius, buffer);
                if (buffer.empty() || buffer.size() < static_cast<std::size_t>(std::max(query.required, 0)))
                    return std::numeric_limits<float>::infinity();
                return info->evaluate_cell(support, buffer, x, y, params);
            });
        if (!whole)
            return DTMGrid{};
    }
    const CoverageGrid coverage = coverage_of(points, params);
    const std::uint64_t filled = fill_gaps_from_support(grid, coverage, params, support, neighbors, stop);
    if (ground_stop_requested(stop))
        return DTMGrid{};
    if (filled > 0)
        report(progress, 96, "Filled internal terrain interpolation gaps");
    report(progress, 97, "Applying all-return LiDAR footprint mask");
    apply_footprint_mask(grid, points, params);
    grid.update_range();
    report(progress, 100, "DTM interpolation complete");
    return grid;
}

} // namespace

DTMGrid TerrainSurfaceBuilder::build(const std::vector<Point>& points, const std::vector<std::uint8_t>& ground_mask,
                                     const DTMParams& params, DtmProgressCallback progress,
                                     const GroundStopQuery& stop) const
{
    return build_surface(*this, points, ground_mask, params, progress, stop);
}

DTMGrid TerrainSurfaceBuilder::build(const std::vector<TerrainWorkPoint>& points,
                                     const std::vector<std::uint8_t>& ground_mask, const DTMParams& params,
                                     DtmProgressCallback progress, const GroundStopQuery& stop) const
{
    return build_surface(*this, points, ground_mask, params, progress, stop);
}

DTMGrid build_dtm(const std::vector<Point>& points, const std::vector<std::uint8_t>& ground_mask,
                  const DTMParams& params, DtmProgressCallback progress, const GroundStopQuery& stop)
{
    const TerrainSurfaceBuilder builder;
    return builder.build(points, ground_mask, params, std::move(progress), stop);
}

double dtm_support_buffer(const DTMParams& params)
{
    const DtmMethodInfo* info = find_dtm_method(params.method);
    const double b = info ? info->support_buffer(params) : 0.0;
    if (!std::isfinite(b))
        return 250.0;
    return std::clamp(b, 5.0, 250.0);
}

} // namespace tarvik
