#include "canopy/chm_engine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <locale>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "canopy/chm_kept_cells.h"
#include "canopy/chm_pitfree.h"
#include "canopy/chm_registry.h"
#include "pointcloud/grid_lattice.h"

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

} // namespace

HeightGrid run_chm(const std::vector<Point>& points, bool heights_normalized, const ChmParams& params,
                   chm::ProgressCallback progress, const std::vector<std::uint8_t>* keep, const GroundStopQuery& stop)
{
    if (points.empty() || !heights_normalized) return HeightGrid{};
    // The algorithms' raster build finds the query on this thread; without
    // one, a query a caller further out installed stays in force.
    std::optional<GroundStopScope> scope;
    if (stop) scope.emplace(stop);
    const GroundStopQuery& query = current_ground_stop();
    report_chm_progress(progress, 3, "Preparing CHM point stream");

    double min_x = std::numeric_limits<double>::infinity();
    double min_y = min_x;
    double max_x = -min_x;
    double max_y = -min_x;
    std::size_t used = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Point& p = points[i];
        if (!takes_part(keep, i) || !std::isfinite(height_of(p))) continue;
        min_x = std::min(min_x, static_cast<double>(p.x));
        max_x = std::max(max_x, static_cast<double>(p.x));
        min_y = std::min(min_y, static_cast<double>(p.y));
        max_y = std::max(max_y, static_cast<double>(p.y));
        ++used;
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

    const chm::Registry registry = chm::make_builtin_registry();
    const chm::RegistryEntry* entry = registry.find(id);
    if (entry == nullptr || !entry->factory) return HeightGrid{};
    std::unique_ptr<chm::Algorithm> algorithm = entry->factory();
    if (!algorithm) return HeightGrid{};

    algorithm->begin(ctx);
    if (!params.base_outline.empty())
        if (auto* pitfree = dynamic_cast<chm::PitFree*>(algorithm.get())) pitfree->set_base_outline(params.base_outline);
    std::size_t added = 0;
    const ChmSampleGrid millimetre;
    chm::Point cp;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Point& p = points[i];
        if (i % kStopEvery == 0 && ground_stop_requested(query)) return HeightGrid{};
        if (!takes_part(keep, i)) continue;
        const float h = height_of(p);
        if (!std::isfinite(h)) continue;
        const ChmSampleGrid& steps =
            p.source_index < params.sample_grids.size() ? params.sample_grids[p.source_index] : millimetre;
        cp.scale_x = steps.scale_x;
        cp.scale_y = steps.scale_y;
        cp.offset_x = steps.offset_x;
        cp.offset_y = steps.offset_y;
        cp.x = p.x;
        cp.y = p.y;
        cp.z = h;
        cp.return_number = std::max<std::uint8_t>(1, p.return_number);
        algorithm->add(cp);
        ++added;
        if (added % kProgressEvery == 0 && progress)
            progress(std::min(78, 8 + static_cast<int>(static_cast<double>(added) * 70.0 / total)),
                     "Streaming canopy returns");
    }
    report_chm_progress(progress, 80, "Finalizing CHM surface");
    chm::ChmResult result = algorithm->finish();
    algorithm.reset();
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
    for (std::size_t i = 0; i < n; ++i) {
        const float v = result.cells[i];
        if (std::isfinite(v) && v > -3e38f && v != chm::kNoData) {
            g.values[i] = std::max(v, 0.0f);
            g.valid[i] = 1;
        }
    }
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
