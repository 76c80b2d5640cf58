#include "canopy/chm_engine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <locale>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "canopy/chm_kept_cells.h"
#include "canopy/chm_p2r.h"
#include "canopy/chm_pitfree.h"
#include "canopy/chm_registry.h"
#include "pointcloud/grid_lattice.h"
#include "runtime/worker_pool.h"

namespace tarvik {

std::string chm_method_id(std::int32_t method)
{
    switch (method) {
    case 0: return "p2r";
    case 1: return "p2r-subcircle";
    case 2: return "tin";
    case 3: return "pitfree";
    case 4: return "p2r-tin-fill";
    case 5: return "p2r-knnidw-fill";
    case 6: return "idw";
    case 7: return "natural-neighbor";
    case 8: return "hybrid";
    case 9: return "streaming-p2r";
    case 10: return "gpu-p2r";
    case 11: return "spikefree";
    default: return "pitfree";
    }
}

ChmSampleGrid chm_sample_grid_in_frame(double scale_x, double scale_y, double offset_x, double offset_y,
                                       const PointCloudLoadTransform& frame)
{
    const double s = std::max(frame.scale, 1e-15);
    return {scale_x * s, scale_y * s, (offset_x + frame.shift_x) * s, (offset_y + frame.shift_y) * s};
}

namespace {

constexpr std::size_t kProgressEvery = 500000;
// Points between two looks at the stop while they stream in.
constexpr std::size_t kStopEvery = 65536;

// The value itself when it is at least `lo`; NaN takes the limit.
double at_least(double v, double lo) { return v >= lo ? v : lo; }

bool takes_part(const std::vector<std::uint8_t>* keep, std::size_t i)
{
    return keep == nullptr || i >= keep->size() || (*keep)[i] != 0;
}

float height_of(const Point& p) { return p.z < 0.0f ? 0.0f : p.z; }

std::string too_large_message(double r, double cols, double rows, double suggestion)
{
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s << "CHM grid is too large at " << r << " m resolution (about " << cols << " x " << rows
      << " cells). Use at least " << suggestion << " m, or run with Catalog tiling. No memory was allocated.";
    return s.str();
}

// The algorithms' view of a resident point: its height (negative heights
// count as ground level) and the sample grid of its source.
chm::Point algorithm_point(const Point& p, float height, const ChmParams& params)
{
    static const ChmSampleGrid millimetre;
    const ChmSampleGrid& steps =
        p.source_index < params.sample_grids.size() ? params.sample_grids[p.source_index] : millimetre;
    chm::Point cp;
    cp.scale_x = steps.scale_x;
    cp.scale_y = steps.scale_y;
    cp.offset_x = steps.offset_x;
    cp.offset_y = steps.offset_y;
    cp.x = p.x;
    cp.y = p.y;
    cp.z = height;
    cp.return_number = std::max<std::uint8_t>(1, p.return_number);
    return cp;
}

// Points a stretch of the subcircle raster takes at least, and the most
// memory the stretches' own grids take together (never more than a third of
// what the points themselves hold, so that a run's memory estimate by its
// points still holds).
constexpr std::size_t kSubcirclePointsPerStretch = 65536;
constexpr std::uint64_t kSubcircleSpareGridBytes = 256ull << 20;

// The eight-sample subcircle maximum of the resident points, as the built-in
// algorithm leaves it when they are added one by one in order, on the
// workers: each stretch of points raises a grid of its own, and the grids
// are merged in stretch order with the same strict test, so every cell keeps
// the first of its highest samples, whatever the number of stretches. False
// when the stop fired.
bool subcircle_in_stretches(const std::vector<Point>& points, const std::vector<std::uint8_t>* keep,
                            const ChmParams& params, const chm::Context& ctx, const GroundStopQuery& query,
                            chm::ChmResult& out)
{
    chm::Grid grid = chm::make_chm_grid(ctx);
    const std::size_t cells = grid.cells.size();
    // A pass already on a pool thread runs its stretches on that thread, so
    // one grid does.
    const int workers = is_pool_thread ? 1 : std::max(1, worker_count());
    std::size_t stretches =
        std::clamp<std::size_t>(points.size() / kSubcirclePointsPerStretch, 1, static_cast<std::size_t>(workers));
    const std::uint64_t grid_bytes = static_cast<std::uint64_t>(cells) * sizeof(float);
    const std::uint64_t spare_bytes =
        std::min<std::uint64_t>(kSubcircleSpareGridBytes, points.size() * sizeof(Point) / 3);
    if (grid_bytes > 0)
        stretches = std::min<std::size_t>(stretches, 1 + spare_bytes / grid_bytes);
    std::vector<std::vector<float>> spare(stretches - 1);
    std::atomic<bool> stopped{false};
    const double radius = ctx.subcircle_radius;
    for_each_stretch(points.size(), stretches, workers, [&](std::size_t k, std::size_t from, std::size_t to) {
        chm::Grid own;
        chm::Grid* target = &grid;
        if (k > 0) {
            own.cols = grid.cols;
            own.rows = grid.rows;
            own.origin_x = grid.origin_x;
            own.origin_y = grid.origin_y;
            own.resolution = grid.resolution;
            own.inverse_resolution = grid.inverse_resolution;
            own.cells.assign(cells, chm::kNoData);
            target = &own;
        }
        for (std::size_t i = from; i < to; ++i) {
            if ((i - from) % kStopEvery == 0) {
                if (stopped.load(std::memory_order_relaxed)) return;
                if (ground_stop_requested(query)) {
                    stopped.store(true, std::memory_order_relaxed);
                    return;
                }
            }
            if (!takes_part(keep, i)) continue;
            const Point& p = points[i];
            const float h = height_of(p);
            if (!std::isfinite(h) || !chm::chm_usable_height(h)) continue;
            chm::subcircle_splat(algorithm_point(p, h, params), radius, *target);
        }
        if (k > 0) spare[k - 1] = std::move(own.cells);
    });
    if (stopped.load()) return false;
    if (!spare.empty()) {
        constexpr std::size_t kMergeBlock = 16384;
        const std::size_t blocks = (cells + kMergeBlock - 1) / kMergeBlock;
        parallel_for(
            blocks, workers,
            [&](std::uint64_t first, std::uint64_t last) {
                const std::size_t from = static_cast<std::size_t>(first) * kMergeBlock;
                const std::size_t to = std::min(cells, static_cast<std::size_t>(last) * kMergeBlock);
                float* base = grid.cells.data();
                for (const std::vector<float>& other : spare)
                    for (std::size_t i = from; i < to; ++i)
                        if (other[i] > base[i]) base[i] = other[i];
            },
            1);
    }
    out = chm::subcircle_result(grid);
    return true;
}

} // namespace

HeightGrid run_chm(const std::vector<Point>& points, bool heights_normalized, const ChmParams& params,
                   chm::ProgressCallback progress, const std::vector<std::uint8_t>* keep, const GroundStopQuery& stop,
                   std::vector<chm::LayerSample>* lowest_layer)
{
    if (lowest_layer) lowest_layer->clear();
    if (points.empty() || !heights_normalized) return HeightGrid{};
    // The algorithms' raster build finds the query on this thread; without
    // one, a query a caller further out installed stays in force.
    std::optional<GroundStopScope> scope;
    if (stop) scope.emplace(stop);
    const GroundStopQuery& query = current_ground_stop();
    report_chm_progress(progress, 3, "Preparing CHM point stream");

    // The extent of the points that take part, gathered per stretch (a
    // minimum or maximum is the same in any order).
    struct Extent {
        double min_x = std::numeric_limits<double>::infinity();
        double min_y = std::numeric_limits<double>::infinity();
        double max_x = -std::numeric_limits<double>::infinity();
        double max_y = -std::numeric_limits<double>::infinity();
        std::size_t used = 0;
    };
    const int workers = std::max(1, worker_count());
    std::vector<Extent> extents(fixed_stretch_count(points.size(), 65536, workers));
    for_each_stretch(points.size(), extents.size(), workers, [&](std::size_t k, std::size_t from, std::size_t to) {
        Extent& e = extents[k];
        for (std::size_t i = from; i < to; ++i) {
            const Point& p = points[i];
            if (!takes_part(keep, i) || !std::isfinite(height_of(p))) continue;
            e.min_x = std::min(e.min_x, static_cast<double>(p.x));
            e.max_x = std::max(e.max_x, static_cast<double>(p.x));
            e.min_y = std::min(e.min_y, static_cast<double>(p.y));
            e.max_y = std::max(e.max_y, static_cast<double>(p.y));
            ++e.used;
        }
    });
    double min_x = extents.front().min_x;
    double min_y = extents.front().min_y;
    double max_x = extents.front().max_x;
    double max_y = extents.front().max_y;
    std::size_t used = extents.front().used;
    for (std::size_t k = 1; k < extents.size(); ++k) {
        min_x = std::min(min_x, extents[k].min_x);
        max_x = std::max(max_x, extents[k].max_x);
        min_y = std::min(min_y, extents[k].min_y);
        max_y = std::max(max_y, extents[k].max_y);
        used += extents[k].used;
    }
    if (used == 0) return HeightGrid{};
    if (std::isfinite(params.reach_min_x) && std::isfinite(params.reach_max_x) &&
        params.reach_min_x <= params.reach_max_x) {
        min_x = std::min(min_x, params.reach_min_x);
        max_x = std::max(max_x, params.reach_max_x);
    }
    if (std::isfinite(params.reach_min_y) && std::isfinite(params.reach_max_y) &&
        params.reach_min_y <= params.reach_max_y) {
        min_y = std::min(min_y, params.reach_min_y);
        max_y = std::max(max_y, params.reach_max_y);
    }

    const double r = at_least(lattice_step(params.resolution, params.resolution_exact), 0.02); // see lattice_step
    const double ax = std::isfinite(params.anchor_x) ? params.anchor_x : 0.0;
    const double ay = std::isfinite(params.anchor_y) ? params.anchor_y : 0.0;
    const double sx0 = resident_lattice_floor(min_x, r, ax);
    const double sy0 = resident_lattice_floor(min_y, r, ay);
    const double sx1 = resident_lattice_ceil(max_x, r, ax);
    const double sy1 = resident_lattice_ceil(max_y, r, ay);
    // NaN (an infinite resolution) must survive to the finiteness check.
    // Lattice edges: a whole number of cells up to the rounding of the step.
    double cols_f = std::ceil((sx1 - sx0) / r - 1e-7);
    double rows_f = std::ceil((sy1 - sy0) / r - 1e-7);
    if (cols_f < 1.0) cols_f = 1.0;
    if (rows_f < 1.0) rows_f = 1.0;
    constexpr double kMaxIndex = 2147483647.0;
    if (!std::isfinite(cols_f) || !std::isfinite(rows_f) || cols_f > kMaxIndex || rows_f > kMaxIndex
        || cols_f > 100000000.0 / rows_f) {
        const double suggestion = std::max(0.05, std::sqrt(std::max(1.0, (sx1 - sx0) * (sy1 - sy0)) / 1e8));
        throw std::runtime_error(too_large_message(r, cols_f, rows_f, suggestion));
    }
    const auto cols = static_cast<std::int32_t>(cols_f);
    const auto rows = static_cast<std::int32_t>(rows_f);

    chm::Context ctx;
    ctx.min_x = sx0;
    ctx.min_y = sy0;
    ctx.max_x = sx1;
    ctx.max_y = sy1;
    ctx.resolution = r;
    ctx.subcircle_radius = at_least(params.subcircle_radius, 0.0);
    ctx.tin_max_edge = at_least(params.tin_max_edge, 0.0);
    ctx.pitfree_base_max_edge = at_least(params.pitfree_base_max_edge, 0.0);
    ctx.pitfree_upper_max_edge = at_least(params.pitfree_upper_max_edge, 0.0);
    ctx.idw_k = std::max(params.idw_k, 1);
    ctx.idw_power = at_least(params.idw_power, 0.1);
    ctx.idw_radius = at_least(params.idw_radius, 0.0);
    ctx.spike_freeze_distance = at_least(params.spike_freeze_distance, 0.01);
    ctx.spike_height_buffer = at_least(params.spike_height_buffer, 0.0);
    ctx.highest_per_pixel = params.highest_per_pixel;
    ctx.pitfree_thresholds.clear();
    for (const float t : params.pitfree_thresholds)
        if (std::isfinite(t)) ctx.pitfree_thresholds.push_back(t);
    if (ctx.pitfree_thresholds.empty()) ctx.pitfree_thresholds = {0.0, 2.0, 5.0, 10.0, 15.0};
    ctx.progress = progress;

    const std::string id = params.method_id.empty() ? chm_method_id(params.method) : params.method_id;
    const double total = static_cast<double>(std::max<std::size_t>(points.size(), 1));

    if (id == "p2r" || id == "streaming-p2r") {
        // One pass over the resident points, without virtual calls or copies.
        HeightGrid g;
        g.cols = cols;
        g.rows = rows;
        g.origin_x = static_cast<float>(sx0);
        g.origin_y = static_cast<float>(sy0);
        g.cell_size = static_cast<float>(r);
        const std::size_t cells = static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows);
        g.values.assign(cells, std::numeric_limits<float>::quiet_NaN());
        g.valid.assign(cells, 0);
        float* values = g.values.data();
        std::uint8_t* valid = g.valid.data();
        std::size_t counted = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const Point& p = points[i];
            if (i % kStopEvery == 0 && ground_stop_requested(query)) return HeightGrid{};
            if (!takes_part(keep, i)) continue;
            const float h = height_of(p);
            if (!std::isfinite(h)) continue;
            std::int64_t c = resident_lattice_cell(p.x, sx0, r);
            std::int64_t rr = resident_lattice_cell(p.y, sy0, r);
            // Points on the east or north edge of the extent belong to the last cell.
            if (c == cols) c = cols - 1;
            if (rr == rows) rr = rows - 1;
            if (c < 0 || c >= cols || rr < 0 || rr >= rows) continue;
            const std::size_t k = static_cast<std::size_t>(rr) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c);
            if (!valid[k] || h > values[k]) {
                values[k] = h;
                valid[k] = 1;
            }
            ++counted;
            if (counted % kProgressEvery == 0 && progress)
                progress(std::min(88, 8 + static_cast<int>(static_cast<double>(counted) * 80.0 / total)),
                         "Fast P2R maximum rasterization");
        }
        g.method = id;
        g.backend = "cpu-direct";
        g.description = "specialized single-pass maximum operator";
        g.update_range();
        if (!(g.min_value <= g.max_value)) return HeightGrid{};
        report_chm_progress(progress, 100, "CHM complete");
        return g;
    }

    chm::ChmResult result;
    if (id == "p2r-subcircle") {
        // The built-in algorithm's cells, from every worker.
        report_chm_progress(progress, 8, "Streaming canopy returns");
        if (!subcircle_in_stretches(points, keep, params, ctx, query, result)) return HeightGrid{};
        report_chm_progress(progress, 80, "Finalizing CHM surface");
    } else {
        const chm::Registry registry = chm::make_builtin_registry();
        const chm::RegistryEntry* entry = registry.find(id);
        if (entry == nullptr || !entry->factory) return HeightGrid{};
        std::unique_ptr<chm::Algorithm> algorithm = entry->factory();
        if (!algorithm) return HeightGrid{};

        algorithm->begin(ctx);
        if (auto* pitfree = dynamic_cast<chm::PitFree*>(algorithm.get())) {
            if (!params.base_outline.empty()) pitfree->set_base_outline(params.base_outline);
            pitfree->keep_lowest_layer(lowest_layer);
        }
        std::size_t added = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const Point& p = points[i];
            if (i % kStopEvery == 0 && ground_stop_requested(query)) return HeightGrid{};
            if (!takes_part(keep, i)) continue;
            const float h = height_of(p);
            if (!std::isfinite(h)) continue;
            algorithm->add(algorithm_point(p, h, params));
            ++added;
            if (added % kProgressEvery == 0 && progress)
                progress(std::min(78, 8 + static_cast<int>(static_cast<double>(added) * 70.0 / total)),
                         "Streaming canopy returns");
        }
        report_chm_progress(progress, 80, "Finalizing CHM surface");
        result = algorithm->finish();
        algorithm.reset();
    }
    // A raster build the stop cut short is no result, whatever it holds.
    if (ground_stop_requested(query)) return HeightGrid{};

    if (result.cols <= 0 || result.rows <= 0 || result.cells.empty()) return HeightGrid{};
    HeightGrid g;
    g.cols = result.cols;
    g.rows = result.rows;
    g.origin_x = static_cast<float>(result.origin_x);
    g.origin_y = static_cast<float>(result.origin_y);
    g.cell_size = static_cast<float>(result.resolution);
    g.cell_exact = result.resolution;
    const std::size_t cells = static_cast<std::size_t>(result.cols) * static_cast<std::size_t>(result.rows);
    g.values.assign(cells, std::numeric_limits<float>::quiet_NaN());
    g.valid.assign(cells, 0);
    const std::size_t n = std::min(cells, result.cells.size());
    for_each_stretch(n, fixed_stretch_count(n, 65536, workers), workers,
                     [&](std::size_t, std::size_t from, std::size_t to) {
                         for (std::size_t i = from; i < to; ++i) {
                             const float v = result.cells[i];
                             if (std::isfinite(v) && v > -3e38f && v != chm::kNoData) {
                                 g.values[i] = std::max(v, 0.0f);
                                 g.valid[i] = 1;
                             }
                         }
                     });
    // Every return of the cloud tells which cells the data decide, whatever
    // its height or keep flag.
    const GridAnchor lattice{ax, ay};
    clip_chm_to_coverage(g, chm_kept_cells(id, params, chm_return_cells(g, points, &lattice)));
    g.update_range();
    if (!(g.min_value <= g.max_value)) return HeightGrid{};
    g.method = result.algorithm_id;
    g.backend = result.backend;
    g.description = result.description;
    report_chm_progress(progress, 100, "CHM complete");
    return g;
}

} // namespace tarvik
