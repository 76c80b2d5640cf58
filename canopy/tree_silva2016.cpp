/*
 * Delineates tree crowns on a canopy height raster and wraps that core for callers holding point
 * clouds and height grids. The wrapper turns user settings into core parameters, runs them through
 * run_forestseg and turns an error message into an exception. The core smooths a working copy,
 * finds treetops on it, then goes back to the unsmoothed raster for heights and crown cells. Each
 * cell goes to the nearest treetop whose radius and height floor admit it. The label raster then
 * yields crown areas, polygons and point labels, so it must be complete before those steps run.
 */
#include "canopy/tree_silva2016.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "canopy/segmentation_bridge.h"
#include "canopy/segmentation_raster.h"
#include "canopy/segmentation_text.h"
#include "runtime/worker_pool.h"

namespace forestseg {

Result segment_silva2016(const Raster& raster, const PointInputs& points,
                         const tarvik::ForestSegParams& params, const tarvik::SegmentationProgress& progress)
{
    // An empty callback is allowed, so the core reports through this wrapper instead of calling
    // progress directly.
    auto report = [&](int percent, const std::string& text) {
        if (progress) progress(percent, text);
    };

    report(20, "Silva 2016: smoothing CHM");
    Raster working;
    // Any value other than 1, 2 or 3 works on a plain copy of the raster, which means no
    // smoothing.
    switch (params.silva_smoothing_method) {
    case 1: working = mean_filter(raster, params.silva_smoothing_window); break;
    case 2: working = gaussian_filter(raster, params.silva_smoothing_window, params.silva_gaussian_sigma); break;
    case 3: working = max_filter(raster, params.silva_smoothing_window); break;
    default: working = raster; break;
    }

    report(30, "Silva 2016: detecting treetops");
    std::vector<TreeTop> trees =
        params.silva_height_variable_window
            ? find_local_maxima_variable(working, params.silva_vws_a, params.silva_vws_b, params.silva_vws_c,
                                         params.silva_vws_min_window, params.silva_vws_max_window,
                                         params.silva_min_tree_height, params.silva_vws_circular)
            : find_local_maxima(working, params.silva_treetop_window, params.silva_min_tree_height, false);
    // Frees the smoothed copy. Everything below reads the original raster, both for tree heights
    // and for deciding which cells belong to a crown.
    working = Raster{};

    // The tree height is the unsmoothed CHM at the treetop: smoothing moves
    // the tops but must not lower the trees.
    for (TreeTop& tree : trees) {
        std::int32_t col = 0;
        std::int32_t row = 0;
        // A top that maps to no cell, or to an invalid one, keeps the height the detector gave it.
        if (!raster_cell(raster, tree.x, tree.y, col, row)) continue;
        const std::size_t index = static_cast<std::size_t>(row) * static_cast<std::size_t>(raster.cols) +
                                  static_cast<std::size_t>(col);
        if (raster.valid(index)) tree.height = raster.values[index];
    }

    const std::size_t cells = raster.cols > 0 && raster.rows > 0
                                  ? static_cast<std::size_t>(raster.cols) * static_cast<std::size_t>(raster.rows)
                                  : 0;
    LabelRaster labels;
    labels.cols = std::max(0, raster.cols);
    labels.rows = std::max(0, raster.rows);
    // Label 0 means no tree, so cells that no crown claims stay 0.
    labels.labels.assign(cells, 0);
    // Infinity lets the first crown that admits a cell win it without a special case.
    std::vector<float> distance(cells, std::numeric_limits<float>::infinity());
    report(40, "Silva 2016: delineating crown regions");

    // Each crown's reach, worked out once; the crowns are then delineated by
    // bands of rows on the workers, each band taking the trees in their
    // order, so every cell sees the same comparisons in the same order as
    // one pass over the trees makes.
    struct Reach {
        // Points into trees, so that vector must not grow or be reordered while the reaches are in
        // use.
        const TreeTop* tree;
        double radius;
        std::int64_t row_lo, row_hi, col_lo, col_hi;
    };
    const std::size_t n = trees.size();
    std::vector<Reach> reaches;
    reaches.reserve(n);
    for (const TreeTop& tree : trees) {
        const double h = tree.height;
        // The radius grows with height up to a cap: with a factor of 0.6 and a cap of 10, a 20 m
        // tree gets min(12, 10) = 10 m.
        const double radius = std::min(h * params.silva_max_cr_factor, params.silva_max_crown_radius);
        // Written as a negated test so that a NaN radius is dropped along with zero and negative
        // ones. Such a tree stays in the result but claims no cells.
        if (!(radius > 0.0)) continue;
        std::int32_t c0 = 0;
        std::int32_t r0 = 0;
        if (!raster_cell(raster, tree.x, tree.y, c0, r0)) continue;
        // Beyond the raster's own size a larger reach changes nothing.
        const double whole = static_cast<double>(std::max(raster.cols, raster.rows));
        double reach_cells = std::ceil(radius / raster.cell_size);
        // The negated test also catches NaN and infinity, for which the integer cast below would
        // be undefined.
        if (!(reach_cells <= whole)) reach_cells = whole;
        const auto reach = static_cast<std::int64_t>(reach_cells);
        // The box is clipped to the raster here, so the cell loops need no bounds checks of their
        // own.
        reaches.push_back({&tree, radius, std::max<std::int64_t>(0, r0 - reach),
                           std::min<std::int64_t>(raster.rows - 1, r0 + reach), std::max<std::int64_t>(0, c0 - reach),
                           std::min<std::int64_t>(raster.cols - 1, c0 + reach)});
    }
    const std::size_t rows = static_cast<std::size_t>(std::max(0, raster.rows));
    const int workers = tarvik::worker_count();
    // Each band writes only the distance and label entries of its own rows, which is why the
    // workers share both arrays without a lock. Splitting by tree instead would let two workers
    // race on a cell where crowns overlap.
    tarvik::for_each_stretch(rows, tarvik::fixed_stretch_count(rows, 16, workers), workers,
                             [&](std::size_t, std::size_t band_lo, std::size_t band_hi) {
        for (const Reach& crown : reaches) {
            const TreeTop& tree = *crown.tree;
            const std::int64_t row_lo = std::max(crown.row_lo, static_cast<std::int64_t>(band_lo));
            const std::int64_t row_hi = std::min(crown.row_hi, static_cast<std::int64_t>(band_hi) - 1);
            // Uses the unsmoothed tree height set above: with an exclusion of 0.3, a 20 m tree
            // takes no cell lower than 6 m.
            const double floor_height = tree.height * params.silva_exclusion;
            const double radius2 = crown.radius * crown.radius;
            for (std::int64_t r = row_lo; r <= row_hi; ++r) {
                // Rows run downwards from y_max and the half cell moves to the centre: with y_max
                // 100 and a cell size of 0.5, row 3 lies at 100 - 3.5 * 0.5 = 98.25.
                const double cy = raster.y_max - (static_cast<double>(r) + 0.5) * raster.cell_size;
                for (std::int64_t c = crown.col_lo; c <= crown.col_hi; ++c) {
                    const std::size_t index = static_cast<std::size_t>(r) * static_cast<std::size_t>(raster.cols) +
                                              static_cast<std::size_t>(c);
                    if (!raster.valid(index)) continue;
                    if (static_cast<double>(raster.values[index]) < floor_height) continue;
                    const double cx = raster.x_min + (static_cast<double>(c) + 0.5) * raster.cell_size;
                    const double d2 = (cx - tree.x) * (cx - tree.x) + (cy - tree.y) * (cy - tree.y);
                    // The box is square, so its corners still have to be cut off to leave a
                    // circle. Squared distances avoid a square root per cell.
                    if (d2 > radius2) continue;
                    // Compared as stored, so that a cell at the same distance from
                    // two treetops stays with the earlier tree.
                    const float stored = static_cast<float>(d2);
                    if (stored < distance[index]) {
                        distance[index] = stored;
                        labels.labels[index] = static_cast<std::int32_t>(tree.id);
                    }
                }
            }
        }
    });
    const std::size_t delineated = reaches.size();
    // When every tree was delineated this reports 30 + 40 = 70 percent, below the 74 of the next
    // step.
    if (progress && (delineated % 128 == 0 || delineated == n) && delineated > 0)
        report(static_cast<int>((30 * delineated) / std::max<std::size_t>(1, n) + 40),
               "Silva 2016: delineating crowns (" + std::to_string(delineated) + "/" + std::to_string(n) + ")");
    // Swapping with an empty vector releases the memory, whereas clear() would keep the capacity.
    std::vector<float>().swap(distance);

    // Indexed directly by tree id, with slot 0 left for unlabelled cells. The area loop below
    // reads counts[tree.id] unchecked, so ids must not exceed the number of trees.
    std::vector<std::uint64_t> counts(n + 1, 0);
    for (const std::int32_t label : labels.labels)
        if (label > 0 && static_cast<std::size_t>(label) <= n) ++counts[static_cast<std::size_t>(label)];
    const double cell_area = raster.cell_size * raster.cell_size;
    // The area counts labelled cells and not the hull polygon: 40 cells of 0.5 m give 40 * 0.25 =
    // 10 m².
    for (TreeTop& tree : trees) tree.crown_area = cell_area * static_cast<double>(counts[tree.id]);

    Result result;
    report(74, "Silva 2016: creating crown polygons");
    result.crowns = crown_hulls(labels, raster);
    report(84, "Silva 2016: assigning point-cloud returns to trees");
    result.point_labels = label_points(points, raster, labels, 0.0);
    report(95, "Silva 2016: finalizing tree products");
    // Moved only now, after heights and crown areas have been written into the trees.
    result.trees = std::move(trees);
    result.crown_raster = std::move(labels);
    result.method = "SilvaEtAl2016";
    return result;
}

} // namespace forestseg

namespace tarvik {

SilvaWindowModel silva2016_window_model(const Silva2016Params& params)
{
    // The coefficients feed a + b H + c H²: model 0 at H = 20 gives 3.09632 + 0.00895 * 400 =
    // 6.676 m.
    switch (params.silva_height_window_model) {
    case 0: return {3.09632, 0.0, 0.00895};
    case 1: return {3.75105, -0.17919, 0.01241};
    case 2: return {2.51503, 0.0, 0.00901};
    default:
        return {static_cast<double>(params.silva_vws_a), static_cast<double>(params.silva_vws_b),
                static_cast<double>(params.silva_vws_c)};
    }
}

float silva2016_canopy_cover(const HeightGrid& chm, float canopy_height_threshold)
{
    std::uint64_t counted = 0;
    std::uint64_t canopy = 0;
    const bool has_mask = !chm.valid.empty();
    for (std::size_t i = 0; i < chm.values.size(); ++i) {
        // A mask shorter than the grid counts as zero past its end, so those cells are left out
        // instead of being read out of bounds.
        if (has_mask && (i >= chm.valid.size() || chm.valid[i] == 0)) continue;
        const float v = chm.values[i];
        if (!std::isfinite(v)) continue;
        ++counted;
        if (v >= canopy_height_threshold) ++canopy;
    }
    // Avoids dividing zero by zero on an empty or fully masked grid. In the adaptive choice below,
    // such a grid reads as 0 percent cover.
    if (counted == 0) return 0.0f;
    return 100.0f * static_cast<float>(canopy) / static_cast<float>(counted);
}

ForestSegParams silva2016_forestseg_params(const HeightGrid& chm, const Silva2016Params& params,
                                           const SegmentationProgress& progress)
{
    ForestSegParams out;
    // This fixed window stands unless the adaptive branch replaces it.
    out.silva_treetop_window = odd_window_at_least_one(params.silva_treetop_window);

    // The height-variable window takes precedence: the core ignores the fixed window when it is
    // on, so measuring the cover would have no effect.
    if (params.silva_adaptive_window && !params.silva_height_variable_window) {
        const float cover = silva2016_canopy_cover(chm, params.silva_canopy_height_threshold);
        // Limited to the percent scale that the cover is measured on. A cover equal to the
        // threshold takes the high-cover window.
        const float threshold = std::clamp(params.silva_canopy_cover_threshold, 0.0f, 100.0f);
        const std::int32_t window = odd_window_at_least_one(
            cover < threshold ? params.silva_treetop_window_low_cover : params.silva_treetop_window_high_cover);
        out.silva_treetop_window = window;
        if (progress)
            progress(8, "Silva 2016: canopy cover " + format_general6(cover) + "% (auto from CHM), detection window " +
                            std::to_string(window) + " px");
    }

    if (params.silva_height_variable_window) {
        const SilvaWindowModel model = silva2016_window_model(params);
        out.silva_height_variable_window = true;
        out.silva_vws_a = model.a;
        out.silva_vws_b = model.b;
        out.silva_vws_c = model.c;
        out.silva_vws_min_window = odd_window_at_least_one(params.silva_vws_min_window);
        // Keeps the range ordered: a maximum set below the minimum is raised to the minimum.
        out.silva_vws_max_window =
            std::max(out.silva_vws_min_window, odd_window_at_least_one(params.silva_vws_max_window));
        out.silva_vws_circular = params.silva_vws_circular;
        if (progress)
            progress(8, "Silva 2016: height-variable window, diameter " + format_general6(model.a) + " + " +
                            format_general6(model.b) + " H + " + format_general6(model.c) + " H^2 m");
    }

    out.silva_smoothing_window = odd_window_at_least_one(params.silva_smoothing_window);
    out.silva_gaussian_sigma = params.silva_gaussian_sigma;
    out.silva_min_tree_height = params.silva_min_tree_height;
    out.silva_max_crown_radius = params.silva_max_crown_radius;
    out.silva_max_cr_factor = params.silva_max_cr_factor;
    out.silva_exclusion = params.silva_exclusion;
    const std::int32_t smoothing = params.silva_smoothing_method;
    // Unknown methods fall back to 1, the mean filter. Only 0 therefore reaches the core's
    // unsmoothed branch from here.
    out.silva_smoothing_method = (smoothing == 0 || smoothing == 2 || smoothing == 3) ? smoothing : 1;
    return out;
}

TreeDetectionOutput segment_trees_silva2016(const std::vector<Point>& points, const HeightGrid& chm,
                                            const DTMGrid& dtm, bool heights_normalized,
                                            const Silva2016Params& params, SegmentationProgress progress)
{
    if (progress) progress(5, "Silva 2016: preparing ForestSeg input");
    const ForestSegParams core = silva2016_forestseg_params(chm, params, progress);
    std::string error;
    TreeDetectionOutput out =
        run_forestseg(kForestSegSilva2016, points, chm, dtm, heights_normalized, core, error, progress);
    // Checked before the final report, so a failed run throws without ever announcing 100 percent.
    if (!error.empty()) throw std::runtime_error(error);
    if (progress) progress(100, "Silva et al. 2016 segmentation complete");
    return out;
}

TreeDetectionOutput segment_trees_silva2016(const PointCloud& cloud, const HeightGrid& chm, const DTMGrid& dtm,
                                            bool heights_normalized, const Silva2016Params& params,
                                            SegmentationProgress progress)
{
    // Forwards to the overload above, which does the work, so both entry points share parameters,
    // progress steps and error handling.
    return segment_trees_silva2016(cloud.points, chm, dtm, heights_normalized, params, std::move(progress));
}

} // namespace tarvik
