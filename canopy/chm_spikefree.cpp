#include "canopy/chm_spikefree.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <locale>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "geometry/delaunay_triangulation.h"
#include "runtime/worker_pool.h"
#include "terrain/ground_stop.h"

namespace tarvik::chm {

void SpikeFree::add(const Point& point)
{
    if (!chm_usable_height(point.z)) return;
    points_.push_back(point);
}

ChmResult SpikeFree::finish()
{
    Grid g = spikefree_raster_fast(context_, points_);
    points_.clear();
    points_.shrink_to_fit();
    return make_chm_result(g, id(), "Tarvik-IncrementalDelaunay",
                           "coarse highest-point seed TIN; descending all-point local insertion; containing-triangle "
                           "freeze; parallel raster evaluation");
}

void sort_by_height_descending(std::vector<SpikeFreeRecord>& records)
{
    const std::size_t n = records.size();
    if (n < 2) return;
    // Complemented bit patterns sort ascending in descending height order
    // (heights are never negative); LSD radix passes keep equal keys in order.
    std::vector<std::uint32_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &records[i].z, sizeof bits);
        keys[i] = ~bits;
    }
    std::vector<SpikeFreeRecord> tmp(n);
    std::vector<std::uint32_t> tmp_keys(n);
    std::vector<std::size_t> count(65537);
    for (int pass = 0; pass < 2; ++pass) {
        const int shift = pass * 16;
        std::fill(count.begin(), count.end(), 0);
        for (std::size_t i = 0; i < n; ++i) ++count[((keys[i] >> shift) & 0xFFFFu) + 1];
        for (std::size_t b = 1; b < count.size(); ++b) count[b] += count[b - 1];
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = count[(keys[i] >> shift) & 0xFFFFu]++;
            tmp[at] = records[i];
            tmp_keys[at] = keys[i];
        }
        records.swap(tmp);
        keys.swap(tmp_keys);
    }
}

namespace {

using Clock = std::chrono::steady_clock;

// Inputs with at least this many records are split into tiles.
constexpr std::size_t kSpikeFreeTiledPoints = 400000;
// The tile side is chosen as for this many workers, whatever the machine has.
constexpr int kSpikeFreeLayoutWorkers = 8;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Finds a triangle containing p, starting the walk near a hint; falls back to a
// scan of every triangle when the walk cannot settle (frozen triangles make
// the mesh non-Delaunay, where a visibility walk may circle).
std::int32_t locate_near(const DelaunayTriangulation& tin, const TinPoint& p, std::int32_t hint)
{
    std::int32_t t = tin.walk_locate(p, hint);
    if (t >= 0) return t;
    if (hint >= 0) {
        t = tin.walk_locate(p, -1);
        if (t >= 0) return t;
    }
    for (std::int32_t i = 0; i < tin.triangle_count(); ++i)
        if (tin.contains_strictly(i, p) || tin.contains_on_boundary(i, p)) return i;
    return -1;
}

void rasterize_real_triangles(const DelaunayTriangulation& tin, double cx, double cy, Grid& grid,
                              std::int32_t first_col, std::int32_t first_row, std::int32_t end_col,
                              std::int32_t end_row)
{
    const double ox = grid.origin_x;
    const double oy = grid.origin_y;
    const double r = grid.resolution;
    const std::size_t cols = static_cast<std::size_t>(grid.cols);
    const auto bound = [](double v, std::int32_t lo, std::int32_t hi) -> std::int32_t {
        if (!(v >= static_cast<double>(lo))) return lo;
        if (v > static_cast<double>(hi)) return hi;
        return static_cast<std::int32_t>(v);
    };
    for (std::int32_t i = 0; i < tin.triangle_count(); ++i) {
        const TinTriangle& tri = tin.triangle(i);
        if (tri.vertex[0] < DelaunayTriangulation::kFrameVertices || tri.vertex[1] < DelaunayTriangulation::kFrameVertices
            || tri.vertex[2] < DelaunayTriangulation::kFrameVertices)
            continue;
        const TinPoint& va = tin.vertex(tri.vertex[0]);
        const TinPoint& vb = tin.vertex(tri.vertex[1]);
        const TinPoint& vc = tin.vertex(tri.vertex[2]);
        const double ax = va.x + cx, ay = va.y + cy;
        const double bx = vb.x + cx, by = vb.y + cy;
        const double qx = vc.x + cx, qy = vc.y + cy;
        const double det = (by - qy) * (ax - qx) + (qx - bx) * (ay - qy);
        if (std::fabs(det) < 1e-20) continue;
        const std::int32_t c0 = bound(std::ceil((std::min({ax, bx, qx}) - ox) / r - 0.5), first_col, end_col - 1);
        const std::int32_t c1 = bound(std::floor((std::max({ax, bx, qx}) - ox) / r - 0.5), first_col - 1, end_col - 1);
        const std::int32_t r0 = bound(std::ceil((std::min({ay, by, qy}) - oy) / r - 0.5), first_row, end_row - 1);
        const std::int32_t r1 = bound(std::floor((std::max({ay, by, qy}) - oy) / r - 0.5), first_row - 1, end_row - 1);
        if (c0 > c1 || r0 > r1) continue;
        const double inv = 1.0 / det;
        for (std::int32_t row = r0; row <= r1; ++row) {
            const double py = oy + (row + 0.5) * r;
            float* out = grid.cells.data() + static_cast<std::size_t>(row) * cols;
            for (std::int32_t col = c0; col <= c1; ++col) {
                const double px = ox + (col + 0.5) * r;
                const double wa = ((by - qy) * (px - qx) + (qx - bx) * (py - qy)) * inv;
                const double wb = ((qy - ay) * (px - qx) + (ax - qx) * (py - qy)) * inv;
                const double wc = 1.0 - wa - wb;
                if (wa < -1e-10 || wb < -1e-10 || wc < -1e-10) continue;
                const double v = wa * va.z + wb * vb.z + wc * vc.z;
                if (std::isfinite(v) && v >= 0.0) out[col] = static_cast<float>(v);
            }
        }
    }
}

} // namespace

void spikefree_tile(const SpikeFreeShared& shared, std::int32_t seed_col, std::int32_t seed_row,
                    std::int32_t seed_cols, std::int32_t seed_rows, Grid& grid, std::int32_t first_col,
                    std::int32_t first_row, std::int32_t end_col, std::int32_t end_row,
                    const std::function<void(double)>& progress)
{
    const TriangleCellGrid& sg = shared.seed_grid;
    const TriangleCellGrid& ig = shared.index_grid;
    const bool whole = seed_col == 0 && seed_row == 0 && seed_cols == sg.cols && seed_rows == sg.rows;

    // The part of the index grid that covers the seed window, on the same lattice.
    TriangleCellGrid local = ig;
    if (!whole) {
        const double wx0 = sg.min_x + seed_col * sg.cell_width;
        const double wx1 = sg.min_x + (seed_col + seed_cols) * sg.cell_width;
        const double wy1 = sg.max_y - seed_row * sg.cell_height;
        const double wy0 = sg.max_y - (seed_row + seed_rows) * sg.cell_height;
        const double t = ig.cell_width;
        const auto clampi = [](double v, std::int32_t lo, std::int32_t hi) {
            return static_cast<std::int32_t>(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi)));
        };
        std::int32_t ic0 = clampi(std::floor((wx0 - ig.min_x) / t), 0, ig.cols - 1);
        std::int32_t ic1 = clampi(std::ceil((wx1 - ig.min_x) / t), ic0 + 1, ig.cols);
        std::int32_t iy0 = clampi(std::floor((wy0 - ig.min_y) / t), 0, ig.rows - 1);
        std::int32_t iy1 = clampi(std::ceil((wy1 - ig.min_y) / t), iy0 + 1, ig.rows);
        local.cols = std::max(1, ic1 - ic0);
        local.rows = std::max(1, iy1 - iy0);
        local.cell_count = local.cols * local.rows;
        local.min_x = ig.min_x + ic0 * t;
        local.min_y = ig.min_y + iy0 * t;
        local.max_x = local.min_x + local.cols * t;
        local.max_y = local.min_y + local.rows * t;
    }

    // Point location runs on walks from a per-cell hint rather than on the
    // triangulation's own cell buckets: the triangles that touch the frame span
    // every cell, and keeping them in every bucket costs more than the walks.
    TriangleCellGrid frame_grid;
    frame_grid.cols = 1;
    frame_grid.rows = 1;
    frame_grid.cell_count = 1;
    frame_grid.min_x = local.min_x;
    frame_grid.min_y = local.min_y;
    frame_grid.max_x = local.max_x;
    frame_grid.max_y = local.max_y;
    frame_grid.cell_width = local.max_x - local.min_x;
    frame_grid.cell_height = local.max_y - local.min_y;
    DelaunayTriangulation tin(frame_grid);
    tin.set_bucket_maintenance(false);
    std::vector<std::int32_t> hint(static_cast<std::size_t>(local.cell_count), -1);

    std::int32_t last = -1;
    for (std::int32_t row = seed_row; row < seed_row + seed_rows; ++row) {
        for (std::int32_t col = seed_col; col < seed_col + seed_cols; ++col) {
            const SpikeSeed& s = shared.seeds[static_cast<std::size_t>(row) * sg.cols + col];
            if (s.z == -std::numeric_limits<double>::infinity()) continue;
            const TinPoint p{s.x, s.y, s.z, 0};
            const std::int32_t t = locate_near(tin, p, last);
            if (t < 0) continue;
            tin.insert(p, t);
            last = t;
        }
    }

    // Every hint cell starts from a triangle near its centre, found by short
    // walks along a serpentine path through the cells.
    for (std::int32_t row = 0; row < local.rows; ++row) {
        for (std::int32_t k = 0; k < local.cols; ++k) {
            const std::int32_t col = (row % 2 == 0) ? k : local.cols - 1 - k;
            const TinPoint centre{local.min_x + (col + 0.5) * local.cell_width,
                                  local.max_y - (row + 0.5) * local.cell_height, 0.0, 0};
            const std::int32_t t = tin.walk_locate(centre, last);
            if (t < 0) continue;
            last = t;
            hint[static_cast<std::size_t>(row) * local.cols + col] = t;
        }
    }

    const double d2 = shared.freeze_distance_squared;
    const double hb = shared.height_buffer;
    const std::size_t total = shared.sorted.size();
    std::size_t index = 0;
    const auto process = [&](const SpikeFreeRecord& rec) {
        const TinPoint p{rec.x, rec.y, static_cast<double>(rec.z), 0};
        const std::int32_t cell = local.cell_index(rec.x, rec.y);
        std::int32_t start = cell >= 0 ? hint[static_cast<std::size_t>(cell)] : -1;
        if (start < 0) start = last;
        const std::int32_t t = locate_near(tin, p, start);
        if (t < 0) return;
        last = t;
        if (cell >= 0) hint[static_cast<std::size_t>(cell)] = t;
        TinTriangle& tri = tin.triangle(t);
        if (tri.frozen) return;
        const bool real = tri.vertex[0] >= DelaunayTriangulation::kFrameVertices
            && tri.vertex[1] >= DelaunayTriangulation::kFrameVertices
            && tri.vertex[2] >= DelaunayTriangulation::kFrameVertices;
        if (real) {
            const TinPoint& a = tin.vertex(tri.vertex[0]);
            const TinPoint& b = tin.vertex(tri.vertex[1]);
            const TinPoint& c = tin.vertex(tri.vertex[2]);
            const auto sq = [](const TinPoint& u, const TinPoint& v) {
                const double dx = u.x - v.x;
                const double dy = u.y - v.y;
                return dx * dx + dy * dy;
            };
            const double longest = std::max({sq(a, b), sq(b, c), sq(c, a)});
            if (!(longest > d2)) {
                const double lowest = std::min({a.z, b.z, c.z});
                if (lowest - p.z >= hb) {
                    tri.frozen = 1;
                    return;
                }
            }
        }
        tin.insert(p, t);
    };

    if (whole) {
        for (; index < total; ++index) {
            if (index % 100000 == 0 && progress) progress(static_cast<double>(index + 1) / static_cast<double>(total));
            process(shared.sorted[index]);
        }
    } else {
        for (std::size_t i = 0; i < total; ++i) {
            const std::int32_t sc = shared.seed_cell[i];
            if (sc < 0) continue;
            const std::int32_t col = sc % sg.cols;
            const std::int32_t row = sc / sg.cols;
            if (col < seed_col || col >= seed_col + seed_cols || row < seed_row || row >= seed_row + seed_rows)
                continue;
            process(shared.sorted[i]);
        }
    }

    rasterize_real_triangles(tin, shared.cx, shared.cy, grid, std::max(first_col, 0), std::max(first_row, 0),
                             std::min(end_col, grid.cols), std::min(end_row, grid.rows));
}

Grid spikefree_raster_fast(const Context& context, const std::vector<Point>& points)
{
    Grid grid = make_chm_grid(context);
    if (points.size() <= 2) return grid;

    std::vector<SpikeFreeRecord> valid;
    valid.reserve(points.size());
    double min_x = std::numeric_limits<double>::infinity();
    double min_y = min_x;
    double max_x = -min_x;
    double max_y = -min_x;
    for (const Point& p : points) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !chm_usable_height(p.z)) continue;
        // -0 would sort above every positive height by its bit pattern.
        valid.push_back({p.x, p.y, p.z == 0.0f ? 0.0f : p.z});
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
    }
    if (valid.size() < 3) return grid;

    SpikeFreeShared shared;
    shared.cx = std::round((min_x + max_x) / 2.0);
    shared.cy = std::round((min_y + max_y) / 2.0);
    const double r = grid.resolution;
    const double d = std::max(context.spike_freeze_distance, r);
    shared.freeze_distance_squared = d * d;
    shared.height_buffer = std::max(context.spike_height_buffer, 0.0);
    const double cx = shared.cx;
    const double cy = shared.cy;

    const Clock::time_point seed_start = Clock::now();
    shared.seed_grid = make_triangle_cell_grid(min_x - cx, min_y - cy, max_x - cx, max_y - cy, std::max(2.0 * d, r));
    shared.seeds.assign(static_cast<std::size_t>(shared.seed_grid.cell_count),
                        SpikeSeed{0.0, 0.0, -std::numeric_limits<double>::infinity()});
    for (const SpikeFreeRecord& p : valid) {
        const double x = p.x - cx;
        const double y = p.y - cy;
        const std::int32_t cell = shared.seed_grid.cell_index(x, y);
        if (cell < 0) continue;
        SpikeSeed& s = shared.seeds[static_cast<std::size_t>(cell)];
        if (static_cast<double>(p.z) > s.z) s = SpikeSeed{x, y, static_cast<double>(p.z)};
    }
    shared.index_grid =
        make_triangle_cell_grid(min_x - cx, min_y - cy, max_x - cx, max_y - cy, std::max(std::min(d, 2.0), 1.0));
    const double seed_seconds = seconds_since(seed_start);
    report_chm_progress(context.progress, 12, "Spike-free seed cells ready");

    const Clock::time_point sort_start = Clock::now();
    sort_by_height_descending(valid);
    shared.sorted.resize(valid.size());
    shared.seed_cell.resize(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const double x = valid[i].x - cx;
        const double y = valid[i].y - cy;
        shared.sorted[i] = {x, y, valid[i].z};
        shared.seed_cell[i] = shared.seed_grid.cell_index(x, y);
    }
    std::vector<SpikeFreeRecord>().swap(valid);
    const double sort_seconds = seconds_since(sort_start);

    const Clock::time_point tile_start = Clock::now();
    const int w = std::max(1, worker_count());
    const std::size_t n = shared.sorted.size();
    std::size_t tile_count = 1;
    int threads_used = 1;
    // Tiles change the surface slightly near their seams, so the tile layout must
    // not depend on the worker count: one core and eight cores give the same
    // raster. Large inputs are always tiled, small ones never.
    if (n < kSpikeFreeTiledPoints || std::getenv("TARVIK_SPIKEFREE_SINGLE") != nullptr) {
        const ProgressCallback& cb = context.progress;
        std::function<void(double)> fraction;
        if (cb) fraction = [&cb](double f) { cb(12 + static_cast<int>(84.0 * f), "Spike-free local incremental TIN"); };
        spikefree_tile(shared, 0, 0, shared.seed_grid.cols, shared.seed_grid.rows, grid, 0, 0, grid.cols, grid.rows,
                       fraction);
    } else {
        const double side = std::clamp(
            std::sqrt((grid.cols * r) * (grid.rows * r) / (3.0 * static_cast<double>(kSpikeFreeLayoutWorkers))), 80.0,
            400.0);
        const std::int32_t k = std::max<std::int32_t>(8, static_cast<std::int32_t>(std::ceil(side / r)));
        const double hh = std::max(12.0 * d, 25.0);
        const TriangleCellGrid& sg = shared.seed_grid;
        const double s = sg.cell_width;
        const double ox = grid.origin_x;
        const double oy = grid.origin_y;
        std::vector<SpikeFreeTile> tiles;
        for (std::int32_t m = 0; m < grid.rows; m += k) {
            for (std::int32_t c = 0; c < grid.cols; c += k) {
                const std::int32_t ec = std::min(c + k, grid.cols);
                const std::int32_t er = std::min(m + k, grid.rows);
                const double fc = std::max(0.0, std::floor((c * r + ox - cx - hh - sg.min_x) / s));
                const double ecs = std::min(static_cast<double>(sg.cols), std::ceil((ec * r + ox - cx + hh - sg.min_x) / s));
                const double fr = std::max(0.0, std::floor((sg.max_y - (er * r + oy - cy + hh)) / s));
                const double ers = std::min(static_cast<double>(sg.rows), std::ceil((sg.max_y - (m * r + oy - cy - hh)) / s));
                if (!(ecs > fc) || !(ers > fr)) continue;
                SpikeFreeTile t;
                t.first_col = c;
                t.first_row = m;
                t.end_col = ec;
                t.end_row = er;
                t.seed_col = static_cast<std::int32_t>(fc);
                t.seed_row = static_cast<std::int32_t>(fr);
                t.seed_cols = static_cast<std::int32_t>(ecs - fc);
                t.seed_rows = static_cast<std::int32_t>(ers - fr);
                tiles.push_back(t);
            }
        }
        tile_count = tiles.size();
        threads_used = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(w), tiles.size()));
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> done{0};
        std::mutex error_mutex;
        std::exception_ptr error;
        const std::function<void(double)> no_progress;
        // Fetched here, on the thread the query is installed on.
        const GroundStopQuery& stop = current_ground_stop();
        const auto run_tiles = [&](bool caller) {
            try {
                for (;;) {
                    if (ground_stop_requested(stop)) {
                        next.store(tiles.size());
                        break;
                    }
                    const std::size_t i = next.fetch_add(1);
                    if (i >= tiles.size()) break;
                    const SpikeFreeTile& t = tiles[i];
                    spikefree_tile(shared, t.seed_col, t.seed_row, t.seed_cols, t.seed_rows, grid, t.first_col,
                                   t.first_row, t.end_col, t.end_row, no_progress);
                    const std::size_t finished = done.fetch_add(1) + 1;
                    if (caller && context.progress)
                        context.progress(12 + static_cast<int>(84.0 * static_cast<double>(finished)
                                                               / static_cast<double>(tiles.size())),
                                         "Spike-free tiles");
                }
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (!error) error = std::current_exception();
                next.store(tiles.size());
            }
        };
        std::vector<std::thread> threads;
        for (int i = 1; i < threads_used; ++i) {
            try {
                threads.emplace_back(run_tiles, false);
            } catch (const std::system_error&) {
                // Fewer threads only make the run slower; every tile still runs.
                break;
            }
        }
        run_tiles(true);
        for (std::thread& t : threads) t.join();
        if (error) std::rethrow_exception(error);
    }
    const double tile_seconds = seconds_since(tile_start);

    std::ostringstream line;
    line.imbue(std::locale::classic());
    line << "SPIKEFREE_TIMING seed_seconds=" << seed_seconds << " sort_seconds=" << sort_seconds
         << " tin_and_raster_seconds=" << tile_seconds << " tiles=" << tile_count << " threads=" << threads_used
         << " input_points=" << n << '\n';
    const std::string text = line.str();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    report_chm_progress(context.progress, 98, "Spike-free CHM complete");
    return grid;
}

} // namespace tarvik::chm
