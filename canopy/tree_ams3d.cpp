#include "canopy/tree_ams3d.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "canopy/segmentation_bridge.h"
#include "canopy/segmentation_raster.h"
#include "runtime/platform.h"
#include "runtime/worker_pool.h"
#include "terrain/cancel_context.h"
#include "terrain/height_grid.h"

namespace forestseg {

namespace {

constexpr std::size_t kBlock = 16384;
constexpr double kMinimumKernel = 0.05;

// Index of (v - origin) / cell, truncated, limited to count - 1.
std::int32_t grid_index(double v, double origin, double cell, std::int32_t count)
{
    const double k = std::trunc((v - origin) / cell);
    if (!(k >= 0.0)) return 0;
    if (k >= static_cast<double>(count - 1)) return count - 1;
    return static_cast<std::int32_t>(k);
}

// floor((v - origin) / cell) limited to first..last; the unlimited value
// decides whether a window misses the grid entirely.
double window_edge(double v, double origin, double cell)
{
    return std::floor((v - origin) / cell);
}

struct CellKey {
    std::int64_t x;
    std::int64_t y;
    std::int64_t z;
    bool operator==(const CellKey&) const = default;
};

struct CellKeyHash {
    std::size_t operator()(const CellKey& k) const
    {
        const std::uint64_t h = (static_cast<std::uint64_t>(k.x) * 73856093ull) ^
                                (static_cast<std::uint64_t>(k.y) * 19349663ull) ^
                                (static_cast<std::uint64_t>(k.z) * 83492791ull);
        return static_cast<std::size_t>(h);
    }
};

std::int64_t cell_key(double v, double size)
{
    const double k = std::floor(v / size);
    // Keys only need to be equal for equal cells and adjacent for adjacent
    // ones; clamping keeps a far-away mode from overflowing the conversion.
    return static_cast<std::int64_t>(std::clamp(k, -4.0e18, 4.0e18));
}

// max(distance, 0.01) that also takes the floor for a distance that is not a
// number: such a distance would otherwise make every cell key undefined.
double merge_floor(double distance)
{
    return distance >= 0.01 ? distance : 0.01;
}

std::uint32_t find_root(std::vector<std::uint32_t>& parent, std::uint32_t i)
{
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

} // namespace

ModeGrid::ModeGrid(const PointInputs& points, const std::vector<std::uint32_t>& candidates)
{
    if (candidates.empty()) {
        cell_start.assign(2, 0);
        return;
    }
    x_min = points[candidates.front()].x;
    y_min = points[candidates.front()].y;
    double x_max = x_min;
    double y_max = y_min;
    for (const std::uint32_t i : candidates) {
        x_min = std::min(x_min, points[i].x);
        x_max = std::max(x_max, points[i].x);
        y_min = std::min(y_min, points[i].y);
        y_max = std::max(y_max, points[i].y);
    }
    const double col_count = std::trunc((x_max - x_min) / cell_size) + 1.0;
    const double row_count = std::trunc((y_max - y_min) / cell_size) + 1.0;
    std::string memory_error;
    // A single stray point far away would otherwise ask for a grid of billions of cells.
    if (!(col_count * row_count < 4.0e9) ||
        !tarvik::check_allocation(static_cast<std::uint64_t>(col_count * row_count + 1.0) * sizeof(std::uint32_t),
                                  "the AMS3D neighbour grid", &memory_error))
        throw std::runtime_error(memory_error.empty() ? "The AMS3D neighbour grid would be too large." : memory_error);
    cols = std::max<std::int32_t>(1, static_cast<std::int32_t>(col_count));
    rows = std::max<std::int32_t>(1, static_cast<std::int32_t>(row_count));

    const std::size_t cells = static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows);
    std::vector<std::uint32_t> cell_of(candidates.size());
    cell_start.assign(cells + 1, 0);
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        const PointInput& p = points[candidates[k]];
        const std::size_t c = static_cast<std::size_t>(grid_index(p.y, y_min, cell_size, rows)) * cols +
                              static_cast<std::size_t>(grid_index(p.x, x_min, cell_size, cols));
        cell_of[k] = static_cast<std::uint32_t>(c);
        ++cell_start[c + 1];
    }
    for (std::size_t c = 0; c < cells; ++c) cell_start[c + 1] += cell_start[c];
    std::vector<std::uint32_t> next(cell_start.begin(), cell_start.end() - 1);
    x.resize(candidates.size());
    y.resize(candidates.size());
    z.resize(candidates.size());
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        const PointInput& p = points[candidates[k]];
        const std::uint32_t slot = next[cell_of[k]]++;
        x[slot] = p.x;
        y[slot] = p.y;
        z[slot] = p.z;
    }
}

Mode ams3d_shift_to_mode(const ModeGrid& grid, const Mode& start, const tarvik::ForestSegParams& params)
{
    Mode p = start;
    if (params.ferraz_max_iterations <= 0) return p;
    const double tolerance_sq = params.ferraz_convergence_tolerance * params.ferraz_convergence_tolerance;
    for (std::int32_t k = 0;;) {
        const double h = std::max(0.0, p.z);
        const double r = std::max(
            0.5 * (h * params.ferraz_crown_diameter_to_tree_height + params.ferraz_crown_diameter_constant),
            kMinimumKernel);
        const double half = std::max(
            0.5 * (h * params.ferraz_crown_length_to_tree_height + params.ferraz_crown_length_constant), kMinimumKernel);
        const double centre = p.z + params.ferraz_vertical_offset_factor * half;
        const double r_sq = r * r;
        const double half_sq = half * half;

        const double first_row = std::max(window_edge(p.y - r, grid.y_min, grid.cell_size), 0.0);
        const double last_row = std::min(window_edge(p.y + r, grid.y_min, grid.cell_size), grid.rows - 1.0);
        if (!(first_row <= last_row)) return p;
        const double first_col = std::max(window_edge(p.x - r, grid.x_min, grid.cell_size), 0.0);
        const double last_col = std::min(window_edge(p.x + r, grid.x_min, grid.cell_size), grid.cols - 1.0);

        double sw = 0.0, sx = 0.0, sy = 0.0, sz = 0.0;
        if (first_col <= last_col) {
            const std::size_t c0 = static_cast<std::size_t>(first_col);
            const std::size_t c1 = static_cast<std::size_t>(last_col);
            for (std::size_t row = static_cast<std::size_t>(first_row); row <= static_cast<std::size_t>(last_row);
                 ++row) {
                const std::size_t base = row * static_cast<std::size_t>(grid.cols);
                const std::uint32_t begin = grid.cell_start[base + c0];
                const std::uint32_t end = grid.cell_start[base + c1 + 1];
                for (std::uint32_t j = begin; j < end; ++j) {
                    const double dz = grid.z[j] - centre;
                    const double q = dz * dz / half_sq;
                    if (q >= 1.0) continue;
                    const double dx = grid.x[j] - p.x;
                    const double dy = grid.y[j] - p.y;
                    const double d2 = dx * dx + dy * dy;
                    if (d2 > r_sq) continue;
                    const double w = std::exp(-2.0 * d2 / r_sq) * (1.0 - q);
                    sw += w;
                    sx += w * grid.x[j];
                    sy += w * grid.y[j];
                    sz += w * grid.z[j];
                }
            }
        }
        if (!(sw > 0.0)) return p;
        const Mode next{sx / sw, sy / sw, sz / sw};
        const double mx = next.x - p.x, my = next.y - p.y, mz = next.z - p.z;
        if (mx * mx + my * my + mz * mz < tolerance_sq) return next;
        ++k;
        if (k >= params.ferraz_max_iterations) return next;
        p = next;
    }
}

std::vector<std::uint32_t> cluster_modes(const std::vector<Mode>& modes, double horizontal, double vertical)
{
    const std::size_t n = modes.size();
    std::vector<std::uint32_t> parent(n);
    for (std::size_t i = 0; i < n; ++i) parent[i] = static_cast<std::uint32_t>(i);
    std::vector<CellKey> keys(n);
    std::unordered_map<CellKey, std::vector<std::uint32_t>, CellKeyHash> cells;
    cells.reserve(n / 4 + 1);
    for (std::size_t i = 0; i < n; ++i) {
        keys[i] = {cell_key(modes[i].x, horizontal), cell_key(modes[i].y, horizontal), cell_key(modes[i].z, vertical)};
        cells[keys[i]].push_back(static_cast<std::uint32_t>(i));
    }
    const double horizontal_sq = horizontal * horizontal;
    for (std::size_t i = 0; i < n; ++i) {
        const Mode& a = modes[i];
        for (std::int64_t dz = -1; dz <= 1; ++dz)
            for (std::int64_t dy = -1; dy <= 1; ++dy)
                for (std::int64_t dx = -1; dx <= 1; ++dx) {
                    const auto it = cells.find({keys[i].x + dx, keys[i].y + dy, keys[i].z + dz});
                    if (it == cells.end()) continue;
                    for (const std::uint32_t j : it->second) {
                        if (j <= i) continue;
                        const Mode& b = modes[j];
                        const double ex = a.x - b.x, ey = a.y - b.y;
                        if (ex * ex + ey * ey > horizontal_sq || std::fabs(a.z - b.z) > vertical) continue;
                        const std::uint32_t ri = find_root(parent, static_cast<std::uint32_t>(i));
                        const std::uint32_t rj = find_root(parent, j);
                        if (ri == rj) continue;
                        if (ri < rj)
                            parent[rj] = ri;
                        else
                            parent[ri] = rj;
                    }
                }
    }
    for (std::size_t i = 0; i < n; ++i) parent[i] = find_root(parent, static_cast<std::uint32_t>(i));
    return parent;
}

Result segment_ams3d(const PointInputs& points, const tarvik::ForestSegParams& params)
{
    Result result;
    result.method = "Ferraz et al. 2016 AMS3D";
    result.point_labels.assign(points.size(), 0);

    std::vector<std::uint32_t> candidates;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const PointInput& p = points[i];
        if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) && p.z >= params.ferraz_min_tree_height &&
            p.z > 0.0)
            candidates.push_back(static_cast<std::uint32_t>(i));
    }
    if (candidates.empty()) return result;

    const ModeGrid grid(points, candidates);
    const std::size_t n = candidates.size();
    std::vector<Mode> modes(n);
    const tarvik::CancelContext& context = tarvik::current_cancel_context();
    const int threads = std::max(1, tarvik::worker_count());
    for (std::size_t b = 0; b < n; b += kBlock) {
        context.check();
        if (context.progress_callback) {
            const std::int64_t percent =
                5 + static_cast<std::int64_t>(b) * 85 / static_cast<std::int64_t>(n);
            context.progress_callback(static_cast<int>(percent), "Ferraz 2016 AMS3D: mean shift (" +
                                                                     std::to_string(b) + " of " + std::to_string(n) +
                                                                     " points)");
        }
        const std::int64_t end = static_cast<std::int64_t>(std::min(b + kBlock, n));
#pragma omp parallel for schedule(dynamic, 256) num_threads(threads)
        for (std::int64_t k = static_cast<std::int64_t>(b); k < end; ++k) {
            const PointInput& p = points[candidates[static_cast<std::size_t>(k)]];
            modes[static_cast<std::size_t>(k)] = ams3d_shift_to_mode(grid, Mode{p.x, p.y, p.z}, params);
        }
    }
    context.check();

    const std::vector<std::uint32_t> cluster =
        cluster_modes(modes, merge_floor(params.ferraz_mode_merge_distance), merge_floor(params.ferraz_mode_merge_vertical));

    // Groups by cluster label (the smallest member's position in the
    // candidate list), members in ascending input order.
    std::vector<std::int32_t> group_of(n, -1);
    std::vector<std::vector<std::uint32_t>> groups;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t label = cluster[k];
        if (group_of[label] < 0) {
            group_of[label] = static_cast<std::int32_t>(groups.size());
            groups.emplace_back();
        }
        groups[static_cast<std::size_t>(group_of[label])].push_back(candidates[k]);
    }

    const std::size_t min_points = static_cast<std::size_t>(std::max(1, params.ferraz_min_points_per_tree));
    struct Kept {
        std::size_t group;
        std::uint32_t top;
    };
    std::vector<Kept> kept;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (groups[g].size() < min_points) continue;
        std::uint32_t top = groups[g].front();
        for (const std::uint32_t i : groups[g])
            if (points[i].z > points[top].z) top = i; // ascending order keeps the lowest index on ties
        kept.push_back({g, top});
    }
    std::sort(kept.begin(), kept.end(), [&](const Kept& a, const Kept& b) {
        if (points[a.top].z != points[b.top].z) return points[a.top].z > points[b.top].z;
        return a.top < b.top;
    });

    result.trees.reserve(kept.size());
    for (std::size_t t = 0; t < kept.size(); ++t) {
        const std::uint32_t id = static_cast<std::uint32_t>(t + 1);
        const std::vector<std::uint32_t>& members = groups[kept[t].group];
        Polygon xy;
        xy.reserve(members.size());
        for (const std::uint32_t i : members) {
            result.point_labels[i] = static_cast<std::int32_t>(id);
            xy.emplace_back(points[i].x, points[i].y);
        }
        Polygon hull = convex_hull(std::move(xy));
        double area = 0.0;
        if (hull.size() >= 3) {
            double twice = 0.0;
            for (std::size_t v = 0; v < hull.size(); ++v) {
                const auto& a = hull[(v + hull.size() - 1) % hull.size()];
                const auto& c = hull[v];
                twice += a.first * c.second - c.first * a.second;
            }
            area = 0.5 * std::fabs(twice);
        }
        const PointInput& top = points[kept[t].top];
        TreeTop tree;
        tree.id = id;
        tree.x = top.x;
        tree.y = top.y;
        tree.height = top.z;
        tree.crown_area = area;
        tree.crown_diameter = hull.size() >= 3 ? 2.0 * std::sqrt(area / 3.14159265358979323846) : 0.0;
        result.trees.push_back(tree);
        if (params.ferraz_emit_crown_polygons) result.crowns.push_back(std::move(hull));
    }
    return result;
}

} // namespace forestseg

namespace tarvik {

ForestSegParams ams3d_forestseg_params(const FerrazParams& params)
{
    // The bandwidth bounds, the voxel size and the kernel switch of the user's
    // group have no counterpart in the core: its kernel sizes have only the
    // 0.05 m floor, it never thins, and its horizontal kernel is always the
    // truncated Gaussian.
    ForestSegParams out;
    out.ferraz_crown_diameter_to_tree_height = params.ferraz_crown_diameter_to_tree_height;
    out.ferraz_crown_length_to_tree_height = params.ferraz_crown_length_to_tree_height;
    out.ferraz_crown_diameter_constant = params.ferraz_crown_diameter_constant;
    out.ferraz_crown_length_constant = params.ferraz_crown_length_constant;
    out.ferraz_min_tree_height = params.ferraz_min_tree_height;
    out.ferraz_convergence_tolerance = params.ferraz_convergence_tolerance;
    out.ferraz_max_iterations = std::max(1, params.ferraz_max_iterations);
    // A setting that is not a number takes the floor too.
    const auto floor = [](float v) { return static_cast<double>(v) >= 0.01 ? static_cast<double>(v) : 0.01; };
    out.ferraz_mode_merge_distance = floor(params.ferraz_mode_merge_distance);
    out.ferraz_mode_merge_vertical = floor(params.ferraz_mode_merge_vertical);
    out.ferraz_min_points_per_tree = std::max(1, params.ferraz_min_points_per_tree);
    return out;
}

forestseg::Result ams3d_core(const forestseg::Raster&, const forestseg::PointInputs& points,
                             const ForestSegParams& params, const SegmentationProgress&)
{
    return forestseg::segment_ams3d(points, params);
}

TreeDetectionOutput segment_trees_ams3d(const std::vector<Point>& points, const DTMGrid& dtm,
                                        bool heights_normalized, const FerrazParams& params,
                                        SegmentationProgress progress)
{
    if (progress) progress(5, "Ferraz 2016 AMS3D: adaptive mean-shift segmentation");
    const ForestSegParams core = ams3d_forestseg_params(params);
    std::string error;
    // The core reports through the caller's cancel context; the bridge's own
    // messages name another method, so no callback goes down.
    TreeDetectionOutput out =
        run_forestseg(kForestSegAms3d, points, HeightGrid{}, dtm, heights_normalized, core, error, {});
    if (!error.empty()) throw std::runtime_error(error);
    if (progress) progress(100, "Ferraz et al. 2016 AMS3D complete");
    return out;
}

TreeDetectionOutput segment_trees_ams3d(const PointCloud& cloud, const DTMGrid& dtm, bool heights_normalized,
                                        const FerrazParams& params, SegmentationProgress progress)
{
    return segment_trees_ams3d(cloud.points, dtm, heights_normalized, params, std::move(progress));
}

} // namespace tarvik
