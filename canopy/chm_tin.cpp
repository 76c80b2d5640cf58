#include "canopy/chm_tin.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "canopy/chm_p2r.h"
#include "runtime/worker_pool.h"
#include "terrain/ground_stop.h"

namespace tarvik::chm {

namespace {

// From this many records on, the cells are written on several threads.
constexpr std::size_t kTiledMinRecords = 600000;

// A real-valued cell bound clamped to [lo, hi] before the integer conversion,
// so that triangles far outside the grid never overflow it.
std::int32_t clamp_bound(double v, std::int32_t lo, std::int32_t hi)
{
    if (!(v >= static_cast<double>(lo))) return lo; // also NaN
    if (v > static_cast<double>(hi)) return hi;
    return static_cast<std::int32_t>(v);
}

} // namespace

void FirstReturns::begin(const Context& context)
{
    context_ = context;
    records_.clear();
    records_.reserve(1000000);
}

void FirstReturns::add(const Point& point)
{
    if (point.return_number != 1 || !chm_usable_height(point.z)) return;
    records_.push_back({point.x, point.y, point.z});
}

void sort_records(std::vector<HeightRecord>& records)
{
    // The triangulation skips points without a finite place; the sort needs them gone.
    std::erase_if(records, [](const HeightRecord& r) { return !std::isfinite(r.x) || !std::isfinite(r.y); });
    std::sort(records.begin(), records.end(), [](const HeightRecord& a, const HeightRecord& b) {
        if (a.y != b.y) return a.y < b.y;
        if (a.x != b.x) return a.x < b.x;
        return a.z > b.z;
    });
}

ChmResult TIN::finish()
{
    sort_records(records_);
    Grid g = rasterize_tin(context_, records_, context_.tin_max_edge, 0);
    return make_chm_result(g, id(), "Delaunay-face-raster",
                           "all first returns -> Delaunay once -> triangle-driven rasterization -> max_edge trimming");
}

void P2RTINFill::begin(const Context& context)
{
    context_ = context;
    grid_ = make_chm_grid(context_);
    records_.clear();
    records_.reserve(1000000);
}

void P2RTINFill::add(const Point& point)
{
    if (!chm_usable_height(point.z)) return;
    if (context_.subcircle_radius > 0.0)
        subcircle_splat(point, context_.subcircle_radius, grid_);
    else
        raise_cell(grid_, point.x, point.y, point.z);
    if (point.return_number == 1) records_.push_back({point.x, point.y, point.z});
}

ChmResult P2RTINFill::finish()
{
    sort_records(records_);
    const Grid tin = rasterize_tin(context_, records_, context_.tin_max_edge, 0);
    const std::size_t n = std::min(tin.cells.size(), grid_.cells.size());
    for (std::size_t i = 0; i < n; ++i)
        if (grid_.cells[i] == kNoData && tin.cells[i] != kNoData) grid_.cells[i] = tin.cells[i];
    return make_chm_result(grid_, id(), "exact-Delaunay",
                           "P2R maximum with optional subcircle plus all-first-return TIN filling of remaining NA cells");
}

std::vector<TriangleIndices> triangulate_points(const std::vector<HeightRecord>& records)
{
    // Co-circular samples (a subcircle's snapped samples are often four
    // corners of a square) take one diagonal by their own positions, so a
    // Catalog tile's surface is the whole collection's wherever it holds the
    // samples around.
    return delaunay_triangulate_with(
        records.size(), [&records](std::size_t i) { return records[i].x; },
        [&records](std::size_t i) { return records[i].y; }, true);
}

namespace {

// The cell centres of the window [first_col, end_col) x [first_row, end_row)
// (already clamped to the grid) that the triangle covers take its plane.
inline void rasterize_triangle(const TriangleIndices& t, const std::vector<HeightRecord>& records, double max_edge,
                               Grid& grid, std::int32_t first_col, std::int32_t first_row, std::int32_t end_col,
                               std::int32_t end_row)
{
    const double ox = grid.origin_x;
    const double oy = grid.origin_y;
    const double r = grid.resolution;
    const std::size_t cols = static_cast<std::size_t>(grid.cols);
    const HeightRecord& a = records[t[0]];
    const HeightRecord& b = records[t[1]];
    const HeightRecord& c = records[t[2]];
    if (max_edge > 0.0) {
        const double max_edge_sq = max_edge * max_edge;
        const auto sq = [](const HeightRecord& p, const HeightRecord& q) {
            const double dx = p.x - q.x;
            const double dy = p.y - q.y;
            return dx * dx + dy * dy;
        };
        if (sq(a, b) > max_edge_sq || sq(b, c) > max_edge_sq || sq(c, a) > max_edge_sq) return;
    }
    const double det = (b.y - c.y) * (a.x - c.x) + (c.x - b.x) * (a.y - c.y);
    if (std::fabs(det) < 1e-20) return;
    const std::int32_t r0 = clamp_bound(std::ceil((std::min({a.y, b.y, c.y}) - oy) / r - 0.5), first_row, end_row - 1);
    const std::int32_t r1 =
        clamp_bound(std::floor((std::max({a.y, b.y, c.y}) - oy) / r - 0.5), first_row - 1, end_row - 1);
    if (r0 > r1) return;
    const std::int32_t c0 = clamp_bound(std::ceil((std::min({a.x, b.x, c.x}) - ox) / r - 0.5), first_col, end_col - 1);
    const std::int32_t c1 =
        clamp_bound(std::floor((std::max({a.x, b.x, c.x}) - ox) / r - 0.5), first_col - 1, end_col - 1);
    if (c0 > c1) return;
    const double inv = 1.0 / det;
    for (std::int32_t row = r0; row <= r1; ++row) {
        const double py = oy + (row + 0.5) * r;
        float* out = grid.cells.data() + static_cast<std::size_t>(row) * cols;
        for (std::int32_t col = c0; col <= c1; ++col) {
            const double px = ox + (col + 0.5) * r;
            const double wa = ((b.y - c.y) * (px - c.x) + (c.x - b.x) * (py - c.y)) * inv;
            const double wb = ((c.y - a.y) * (px - c.x) + (a.x - c.x) * (py - c.y)) * inv;
            const double wc = 1.0 - wa - wb;
            if (wa >= -1e-10 && wb >= -1e-10 && wc >= -1e-10)
                out[col] = static_cast<float>(wa * a.z + wb * b.z + wc * c.z);
        }
    }
}

} // namespace

void rasterize_triangles(const std::vector<TriangleIndices>& triangles, const std::vector<HeightRecord>& records,
                         double max_edge, Grid& grid, std::int32_t first_col, std::int32_t first_row,
                         std::int32_t end_col, std::int32_t end_row)
{
    first_col = std::max(first_col, 0);
    first_row = std::max(first_row, 0);
    end_col = std::min(end_col, grid.cols);
    end_row = std::min(end_row, grid.rows);
    if (first_col >= end_col || first_row >= end_row) return;
    for (const TriangleIndices& t : triangles)
        rasterize_triangle(t, records, max_edge, grid, first_col, first_row, end_col, end_row);
}

void fill_border_nodata(Grid& grid)
{
    const std::int32_t cols = grid.cols;
    const std::int32_t rows = grid.rows;
    if (cols < 2 || rows < 2) return;
    std::vector<float> snapshot;
    const auto visit = [&](std::int32_t c, std::int32_t r, bool& changed) {
        const std::size_t i = static_cast<std::size_t>(r) * cols + c;
        if (snapshot[i] != kNoData) return;
        double sum = 0.0;
        int n = 0;
        const auto take = [&](std::int32_t cc, std::int32_t rr) {
            if (cc < 0 || cc >= cols || rr < 0 || rr >= rows) return;
            const float v = snapshot[static_cast<std::size_t>(rr) * cols + cc];
            if (v == kNoData) return;
            sum += v;
            ++n;
        };
        take(c - 1, r);
        take(c + 1, r);
        take(c, r - 1);
        take(c, r + 1);
        if (n == 0) return;
        grid.cells[i] = static_cast<float>(sum / n);
        changed = true;
    };
    for (int pass = 0; pass < 2; ++pass) {
        snapshot = grid.cells;
        bool changed = false;
        for (std::int32_t c = 0; c < cols; ++c) {
            visit(c, 0, changed);
            visit(c, rows - 1, changed);
        }
        for (std::int32_t r = 1; r < rows - 1; ++r) {
            visit(0, r, changed);
            visit(cols - 1, r, changed);
        }
        if (!changed) break;
    }
}

void TinBandJob::run()
{
    for (;;) {
        if (stop != nullptr && ground_stop_requested(*stop)) {
            next_band.store(bands);
            break;
        }
        const std::uint64_t band = next_band.fetch_add(1);
        if (band >= bands) break;
        const std::int32_t r0 = static_cast<std::int32_t>(band) * band_rows;
        const std::int32_t r1 = std::min(r0 + band_rows, grid->rows);
        for (const std::uint32_t t : band_triangles[band])
            rasterize_triangle((*triangles)[t], *records, max_edge, *grid, 0, r0, grid->cols, r1);
    }
}

namespace {

// Runs job.run() on the calling thread and workers - 1 more; every started
// thread is joined before returning, and the first exception is rethrown.
void run_band_threads(TinBandJob& job, int workers)
{
    std::mutex error_mutex;
    std::exception_ptr error;
    const auto body = [&] {
        try {
            job.run();
        } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (!error) error = std::current_exception();
            // Stop the others from taking further bands.
            job.next_band.store(job.bands);
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(workers - 1));
    for (int i = 1; i < workers; ++i) {
        try {
            threads.emplace_back(body);
        } catch (const std::system_error&) {
            // Fewer threads only make the run slower; the bands still all run.
            break;
        }
    }
    body();
    for (std::thread& t : threads) t.join();
    if (error) std::rethrow_exception(error);
}

} // namespace

Grid rasterize_tin(const Context& context, const std::vector<HeightRecord>& records, double max_edge, int workers,
                   TinTriangles* cache)
{
    Grid grid = make_chm_grid(context);
    if (records.size() < 3) return grid;
    const GroundStopQuery& stop = current_ground_stop();
    int w = workers > 0 ? workers : worker_count();
    w = std::max(w, 1);
    // One triangulation of every record: cutting the records into tiles, each
    // triangulated with a halo of its neighbours, changed the surface along
    // the tiles' edges, the outline and wide gaps with the tile layout, so
    // with the worker count and with the extent the records were part of.
    const bool reuse = cache != nullptr && cache->filled && cache->record_count == records.size() &&
                       cache->triangles.size() == 1;
    std::vector<TriangleIndices> made;
    if (!reuse) made = triangulate_points(records);
    if (ground_stop_requested(stop)) return grid;
    const std::vector<TriangleIndices>& triangles = reuse ? cache->triangles[0] : made;
    const bool single = w < 2 || records.size() < kTiledMinRecords || std::getenv("TARVIK_TIN_SINGLE") != nullptr;
    if (single) {
        rasterize_triangles(triangles, records, max_edge, grid, 0, 0, grid.cols, grid.rows);
    } else {
        // About three bands per worker. A cell lies in one band, and within a
        // band the triangles are written in the one pass's order, so each cell
        // takes the value the one pass gives it.
        TinBandJob job;
        if (stop) job.stop = &stop;
        job.records = &records;
        job.triangles = &triangles;
        job.max_edge = max_edge;
        job.grid = &grid;
        job.band_rows = std::max<std::int32_t>(8, (grid.rows + 3 * w - 1) / (3 * w));
        job.bands = static_cast<std::uint64_t>((grid.rows + job.band_rows - 1) / job.band_rows);
        // Each band's triangles, in the triangles' order: those whose rows of
        // cell centres meet the band.
        job.band_triangles.resize(job.bands);
        const double oy = grid.origin_y, r = grid.resolution;
        const std::int32_t last = static_cast<std::int32_t>(job.bands) - 1;
        for (std::size_t i = 0; i < triangles.size(); ++i) {
            const TriangleIndices& t = triangles[i];
            const double lo = std::min({records[t[0]].y, records[t[1]].y, records[t[2]].y});
            const double hi = std::max({records[t[0]].y, records[t[1]].y, records[t[2]].y});
            const std::int32_t row0 = clamp_bound(std::ceil((lo - oy) / r - 0.5), 0, grid.rows - 1);
            const std::int32_t row1 = clamp_bound(std::floor((hi - oy) / r - 0.5), -1, grid.rows - 1);
            if (row0 > row1) continue;
            for (std::int32_t b = std::min(row0 / job.band_rows, last); b <= std::min(row1 / job.band_rows, last); ++b)
                job.band_triangles[static_cast<std::size_t>(b)].push_back(static_cast<std::uint32_t>(i));
        }
        run_band_threads(job, w);
        if (ground_stop_requested(stop)) return grid;
    }
    fill_border_nodata(grid);
    if (cache != nullptr && !reuse) {
        *cache = TinTriangles{};
        cache->filled = true;
        cache->record_count = records.size();
        cache->triangles.push_back(std::move(made));
    }
    return grid;
}

} // namespace tarvik::chm
