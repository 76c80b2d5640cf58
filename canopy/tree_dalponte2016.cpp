#include "canopy/tree_dalponte2016.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "canopy/segmentation_bridge.h"
#include "canopy/segmentation_raster.h"
#include "runtime/worker_pool.h"

namespace forestseg {

namespace {

struct DalponteRegion {
    std::int32_t seed_col = 0;
    std::int32_t seed_row = 0;
    double seed_height = 0.0;
    double height_sum = 0.0;
    std::uint64_t count = 1;
    std::vector<std::pair<std::int32_t, std::int32_t>> frontier;
};

} // namespace

std::vector<TreeTop> dalponte_find_treetops(const Raster& raster, const tarvik::ForestSegParams& params)
{
    std::vector<TreeTop> tops;
    if (raster.cols <= 0 || raster.rows <= 0) return tops;
    const std::size_t cols = static_cast<std::size_t>(raster.cols);
    const std::size_t cells = cols * static_cast<std::size_t>(raster.rows);
    double hmax = -std::numeric_limits<double>::infinity();
    bool any = false;
    for (std::size_t i = 0; i < cells; ++i) {
        if (!raster.valid(i)) continue;
        hmax = std::max(hmax, static_cast<double>(raster.values[i]));
        any = true;
    }
    if (!any) return tops;

    const double hmin = params.dalponte_min_tree_height;
    const double range = std::max(hmax - hmin, 0.000001);
    const int wmin = tarvik::odd_window_at_least_one(params.dalponte_min_treetop_window);
    const int wmax = std::max(wmin, tarvik::odd_window_at_least_one(params.dalponte_max_treetop_window));

    std::vector<std::vector<TreeTop>> per_row(static_cast<std::size_t>(raster.rows));
    const std::int32_t rows = raster.rows;
    const int threads = std::max(1, tarvik::worker_count());
#pragma omp parallel for schedule(dynamic, 16) num_threads(threads)
    for (std::int32_t r = 0; r < rows; ++r) {
        std::vector<TreeTop>& found = per_row[static_cast<std::size_t>(r)];
        for (std::int32_t c = 0; c < raster.cols; ++c) {
            const std::size_t index = static_cast<std::size_t>(r) * cols + static_cast<std::size_t>(c);
            if (!raster.valid(index)) continue;
            const float v = raster.values[index];
            if (static_cast<double>(v) < hmin) continue;
            const double g = std::clamp((static_cast<double>(v) - hmin) / range, 0.0, 1.0);
            long w = std::lround(static_cast<double>(wmin) + static_cast<double>(wmax - wmin) * g);
            if (w < 2) w = 1;
            else if (w % 2 == 0) ++w;
            const long radius = (w - 1) / 2;
            bool top = true;
            for (long dr = -radius; dr <= radius && top; ++dr) {
                for (long dc = -radius; dc <= radius; ++dc) {
                    if ((dr == 0 && dc == 0) || dr * dr + dc * dc > radius * radius) continue;
                    const long rr = r + dr;
                    const long cc = c + dc;
                    if (rr < 0 || cc < 0 || rr >= raster.rows || cc >= raster.cols) continue;
                    const std::size_t other = static_cast<std::size_t>(rr) * cols + static_cast<std::size_t>(cc);
                    if (!raster.valid(other)) continue;
                    const float u = raster.values[other];
                    // An equal neighbour earlier in row-major order wins the
                    // plateau, so a flat top yields exactly one treetop.
                    if (u > v || (u == v && other < index)) {
                        top = false;
                        break;
                    }
                }
            }
            if (!top) continue;
            TreeTop t;
            t.x = raster.x_min + (static_cast<double>(c) + 0.5) * raster.cell_size;
            t.y = raster.y_max - (static_cast<double>(r) + 0.5) * raster.cell_size;
            t.height = static_cast<double>(v);
            found.push_back(t);
        }
    }
    for (std::vector<TreeTop>& row : per_row) tops.insert(tops.end(), row.begin(), row.end());
    // Equal heights keep their raster order, so that runs are repeatable.
    std::stable_sort(tops.begin(), tops.end(), [](const TreeTop& a, const TreeTop& b) { return a.height > b.height; });
    for (std::size_t i = 0; i < tops.size(); ++i) tops[i].id = static_cast<std::uint32_t>(i + 1);
    return tops;
}

Result segment_dalponte2016(const Raster& raster, const PointInputs& points,
                            const tarvik::ForestSegParams& params)
{
    Result result;
    result.method = "Dalponte & Coomes 2016";
    result.crown_raster.cols = std::max(0, raster.cols);
    result.crown_raster.rows = std::max(0, raster.rows);
    if (raster.cols <= 0 || raster.rows <= 0) return result;
    const std::size_t cols = static_cast<std::size_t>(raster.cols);
    const std::size_t cells = cols * static_cast<std::size_t>(raster.rows);
    std::vector<std::int32_t>& labels = result.crown_raster.labels;
    labels.assign(cells, 0);

    Raster working;
    if (params.dalponte_smoothing_window > 1) {
        const int window = params.dalponte_smoothing_window % 2 == 0 ? params.dalponte_smoothing_window + 1
                                                                       : params.dalponte_smoothing_window;
        working = mean_filter(raster, window);
    } else {
        working = raster;
    }

    std::vector<TreeTop> trees = dalponte_find_treetops(working, params);
    if (trees.empty()) {
        result.point_labels.assign(points.size(), 0);
        return result;
    }

    std::vector<DalponteRegion> regions(trees.size());
    for (std::size_t t = 0; t < trees.size(); ++t) {
        DalponteRegion& region = regions[t];
        std::int32_t col = 0;
        std::int32_t row = 0;
        // Treetops sit on cell centres, so their cells are always inside.
        raster_cell(working, trees[t].x, trees[t].y, col, row);
        region.seed_col = col;
        region.seed_row = row;
        region.seed_height = trees[t].height;
        region.height_sum = trees[t].height;
        region.frontier.emplace_back(col, row);
        labels[static_cast<std::size_t>(row) * cols + static_cast<std::size_t>(col)] = static_cast<std::int32_t>(trees[t].id);
    }

    const double reach = 0.5 * params.dalponte_max_crown_diameter / working.cell_size;
    const double reach2 = reach * reach;
    static constexpr int kNeighbours[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    std::vector<std::pair<std::int32_t, std::int32_t>> gained;
    bool grew = true;
    while (grew) {
        grew = false;
        for (std::size_t t = 0; t < regions.size(); ++t) {
            DalponteRegion& region = regions[t];
            if (region.frontier.empty()) continue;
            const double mean = region.height_sum / static_cast<double>(region.count);
            const auto id = static_cast<std::int32_t>(trees[t].id);
            gained.clear();
            for (const auto& [fc, fr] : region.frontier) {
                for (const auto& step : kNeighbours) {
                    const std::int64_t c = static_cast<std::int64_t>(fc) + step[0];
                    const std::int64_t r = static_cast<std::int64_t>(fr) + step[1];
                    if (c < 0 || r < 0 || c >= working.cols || r >= working.rows) continue;
                    const std::size_t index = static_cast<std::size_t>(r) * cols + static_cast<std::size_t>(c);
                    if (labels[index] != 0 || !working.valid(index)) continue;
                    const double v = working.values[index];
                    if (v < params.dalponte_min_tree_height) continue;
                    const double dc = static_cast<double>(c - region.seed_col);
                    const double dr = static_cast<double>(r - region.seed_row);
                    if (dc * dc + dr * dr > reach2) continue;
                    if (v > 1.05 * region.seed_height) continue;
                    if (!(v > params.dalponte_th_seed * region.seed_height)) continue;
                    if (!(v > params.dalponte_th_cr * mean)) continue;
                    labels[index] = id;
                    region.height_sum += v;
                    ++region.count;
                    gained.emplace_back(static_cast<std::int32_t>(c), static_cast<std::int32_t>(r));
                }
            }
            region.frontier.swap(gained);
            if (!region.frontier.empty()) grew = true;
        }
    }

    const double cell_area = raster.cell_size * raster.cell_size;
    for (std::size_t t = 0; t < trees.size(); ++t) {
        const DalponteRegion& region = regions[t];
        const auto id = static_cast<std::int32_t>(trees[t].id);
        // The unsmoothed CHM near the seed gives the tree height, since the
        // mean filter lowers the tops.
        bool found = false;
        double best = 0.0;
        for (int dr = -2; dr <= 2; ++dr) {
            for (int dc = -2; dc <= 2; ++dc) {
                const std::int64_t c = static_cast<std::int64_t>(region.seed_col) + dc;
                const std::int64_t r = static_cast<std::int64_t>(region.seed_row) + dr;
                if (c < 0 || r < 0 || c >= raster.cols || r >= raster.rows) continue;
                const std::size_t index = static_cast<std::size_t>(r) * cols + static_cast<std::size_t>(c);
                if (labels[index] != id || !raster.valid(index)) continue;
                const double v = raster.values[index];
                if (!found || v > best) {
                    best = v;
                    found = true;
                }
            }
        }
        if (found) trees[t].height = best;
        trees[t].crown_area = cell_area * static_cast<double>(region.count);
        trees[t].crown_diameter = 2.0 * std::sqrt(trees[t].crown_area / std::numbers::pi);
    }
    regions.clear();

    result.point_labels = label_points(points, working, result.crown_raster, 0.0);
    result.crowns = crown_hulls(result.crown_raster, working);
    result.trees = std::move(trees);
    return result;
}

} // namespace forestseg

namespace tarvik {

ForestSegParams dalponte2016_forestseg_params(const DalponteParams& params)
{
    ForestSegParams out;
    out.dalponte_smoothing_window = params.dalponte_smoothing_window;
    out.dalponte_min_treetop_window = std::max(3, params.dalponte_treetop_window - 2);
    out.dalponte_max_treetop_window = std::max(out.dalponte_min_treetop_window, params.dalponte_treetop_window + 2);
    out.dalponte_th_seed = params.dalponte_th_seed;
    out.dalponte_th_cr = params.dalponte_th_cr;
    out.dalponte_min_tree_height = params.dalponte_min_tree_height;
    out.dalponte_max_crown_diameter = 2.0 * std::max(static_cast<double>(params.dalponte_max_crown_radius), 2.5);
    return out;
}

TreeDetectionOutput segment_trees_dalponte2016(const std::vector<Point>& points, const HeightGrid& chm,
                                               const DTMGrid& dtm, bool heights_normalized,
                                               const DalponteParams& params, SegmentationProgress progress)
{
    if (progress) progress(5, "Dalponte & Coomes 2016: preparing ForestSeg input");
    const ForestSegParams core = dalponte2016_forestseg_params(params);
    std::string error;
    // The bridge's own messages name the Silva method, so they stay off here.
    TreeDetectionOutput out =
        run_forestseg(kForestSegDalponte2016, points, chm, dtm, heights_normalized, core, error, {});
    if (!error.empty()) throw std::runtime_error(error);
    if (progress) progress(100, "Dalponte & Coomes 2016 segmentation complete");
    return out;
}

TreeDetectionOutput segment_trees_dalponte2016(const PointCloud& cloud, const HeightGrid& chm, const DTMGrid& dtm,
                                               bool heights_normalized, const DalponteParams& params,
                                               SegmentationProgress progress)
{
    return segment_trees_dalponte2016(cloud.points, chm, dtm, heights_normalized, params, std::move(progress));
}

} // namespace tarvik
