/*
 * Lays a grid over the horizontal extent of a point cloud, groups the points by cell and computes
 * the metrics of the populated cells in parallel. Input checks, extent, optional alignment and a
 * cell limit come first, since the index is sized from them. Threads then draw row numbers from a
 * shared counter and write to one result slot per row; the slots are merged in row order, so
 * thread timing does not affect the order of the cells. The first exception from a thread is kept
 * and rethrown once all have finished. A separate function converts a finished result to world
 * coordinates.
 */
#include "metrics/grid_metrics.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <new>

#include <omp.h>

#include "metrics/grid_cell_metric_set.h"
#include "pointcloud/grid_lattice.h"
#include "runtime/number_text.h"
#include "runtime/platform.h"
#include "runtime/worker_pool.h"

namespace tarvik {

namespace {

const char* const kIndexAllocationMessage =
    "Grid Metrics could not allocate its cell index. Increase grid size or use Catalog tiling.";

// Bit i sits in word i / 64 at position i % 64, so point 70 is bit 6 of word 1. An index beyond
// the mask reads as not set.
bool mask_bit_set(const std::vector<std::uint64_t>& mask, std::uint64_t i)
{
    const std::uint64_t word = i / 64;
    return word < mask.size() && ((mask[word] >> (i % 64)) & 1u) != 0;
}

// A coordinate on the upper edge of the extent can land one past the last cell; the clamp puts it
// in the last one. count must be at least 1.
std::int32_t clamped_cell(double v, double origin, double size, std::int32_t count)
{
    const std::int64_t c = resident_lattice_cell(v, origin, size);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(c, 0, count - 1));
}

} // namespace

// Rejected input adds a message and returns before the result is marked valid. A run whose filters
// leave no cell still returns a valid layout, with a message explaining why. Exceptions from the
// row computation or from progress reach the caller.
GridMetricsResult compute_grid_metrics(const std::vector<Point>& points, const GridMetricsParams& params,
                                       const DTMGrid* terrain, const std::vector<MetricDefinition>& metric_definitions,
                                       std::vector<std::string>& messages, const GridMetricsProgress& progress,
                                       const std::vector<std::uint64_t>* valid_hag_mask,
                                       const std::vector<float>* original_z, bool z_is_hag,
                                       const PointCloudLoadTransform* transform)
{
    GridMetricsResult result;
    if (points.empty()) {
        messages.emplace_back("Grid Metrics received no points.");
        return result;
    }
    // The negated comparison also turns away NaN, which a plain test for zero or less would let
    // through.
    if (!(params.grid_size > 0.0f) || !std::isfinite(params.grid_size)) {
        messages.emplace_back("Grid size must be greater than zero.");
        return result;
    }
    if (params.minimum_height > params.maximum_height) {
        messages.emplace_back("Maximum height must be greater than or equal to minimum height.");
        return result;
    }
    // With heights stored in Z, the elevations must come from the separate list. It is read by
    // point index, so it needs exactly one entry per point.
    if (!params.use_height_above_ground && z_is_hag &&
        (original_z == nullptr || original_z->size() != points.size())) {
        messages.emplace_back(
            "Elevation metrics requested, but resident point Z contains HAG and original elevation Z is unavailable.");
        return result;
    }
    // Point indices are stored in 32 bits to halve the size of the index.
    if (points.size() > 0xFFFFFFFFull) {
        messages.emplace_back(kIndexAllocationMessage);
        return result;
    }

    // Extent over every point before any filter; points without a finite
    // position have no cell and stay out of the grid.
    double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
    // Minimum and maximum start inverted, so a cloud without one finite position leaves min above
    // max and is caught after the loop.
    double max_x = -min_x, max_y = -min_x;
    for (const Point& p : points) {
        const double x = p.x, y = p.y;
        if (!std::isfinite(x) || !std::isfinite(y))
            continue;
        min_x = std::min(min_x, x);
        min_y = std::min(min_y, y);
        max_x = std::max(max_x, x);
        max_y = std::max(max_y, y);
    }
    if (!(min_x <= max_x)) {
        messages.emplace_back("Grid Metrics received no points.");
        return result;
    }
    const double s = lattice_step(params.grid_size, params.grid_size_exact); // the lattice step as typed
    // Moves the edges outward to lattice lines, so that separate runs with the same step and
    // origin share cell borders. With step 20 and origin 0, an extent of 13..47 becomes 0..60.
    if (params.align_grid) {
        const double ax = params.align_origin_x, ay = params.align_origin_y;
        min_x = resident_lattice_floor(min_x, s, ax);
        min_y = resident_lattice_floor(min_y, s, ay);
        max_x = resident_lattice_ceil(max_x, s, ax);
        max_y = resident_lattice_ceil(max_y, s, ay);
    }
    // Aligned edges are a whole number of cells apart but for the rounding of
    // a step no double holds exactly (a metre in feet): no column of its own.
    const double whole = params.align_grid ? 1e-7 : 0.0;
    // A width of 45 with step 10 needs 5 columns. A width of zero, as when all points share one x,
    // still gets one. For aligned edges, a quotient of 3.00000005 drops below 3 after the
    // subtraction and stays at 3 columns.
    const double cols_d = std::max(1.0, std::ceil((max_x - min_x) / s - whole));
    const double rows_d = std::max(1.0, std::ceil((max_y - min_y) / s - whole));
    constexpr double kInt32Max = 2147483647.0;
    const double cells_d = cols_d * rows_d;
    // Checked while the numbers are still doubles, because converting an out-of-range double to an
    // integer is undefined. The negated comparison also stops a NaN product.
    if (!std::isfinite(cols_d) || !std::isfinite(rows_d) || cols_d > kInt32Max || rows_d > kInt32Max ||
        !(cells_d <= static_cast<double>(kGridMetricsMaxCells))) {
        // The step at which the extent would hold just the permitted number of cells, but never
        // less than the current one. With a limit of 8,000,000, an extent of 40,000 x 20,000 gives
        // the square root of 100, so 10.
        const double suggestion =
            std::max(s, std::sqrt(std::max(0.0, (max_x - min_x) * (max_y - min_y)) /
                                  static_cast<double>(kGridMetricsMaxCells)));
        messages.push_back("Grid size " + format_fixed(s, 2) + " m would create approximately " +
                           format_fixed(cells_d, 0) + " cells (" + format_fixed(cols_d, 0) + " x " +
                           format_fixed(rows_d, 0) + "). This exceeds the safe in-memory limit of " +
                           std::to_string(kGridMetricsMaxCells) + " cells. Use a grid size of at least " +
                           format_fixed(suggestion, 2) + " m, use the 20 m default, or run with Catalog tiling.");
        return result;
    }
    const std::int32_t cols = static_cast<std::int32_t>(cols_d);
    const std::int32_t rows = static_cast<std::int32_t>(rows_d);
    result.cols = cols;
    result.rows = rows;
    result.origin_x = min_x;
    result.origin_y = min_y;
    result.cell_size = params.grid_size;
    // Set before the index is built; the allocation failures below therefore return a fresh result
    // and not this one.
    result.valid = true;

    // Cell index: the point indices of every cell in input order, as one
    // array with per-cell offsets (a list object per cell would cost more than
    // the indices themselves on a fine grid).
    const std::uint64_t cell_count = static_cast<std::uint64_t>(cols) * static_cast<std::uint64_t>(rows);
    // The mask applies only to height-above-ground runs. An empty mask means no masking, not that
    // every point is invalid.
    const bool use_mask = params.use_height_above_ground && valid_hag_mask != nullptr && !valid_hag_mask->empty();
    std::uint64_t invalid_hag = 0;
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint32_t> cell_points;
    std::vector<std::uint32_t> cell_of_point;
    {
        std::string ignored;
        // Covers one 64-bit offset per cell plus one end entry, and two 32-bit lists per point:
        // cell_of_point and cell_points.
        const std::uint64_t bytes = (cell_count + 1) * sizeof(std::uint64_t) +
                                    2 * static_cast<std::uint64_t>(points.size()) * sizeof(std::uint32_t);
        if (!check_allocation(bytes, "grid metrics cell index", &ignored)) {
            messages.emplace_back(kIndexAllocationMessage);
            return GridMetricsResult{};
        }
        try {
            offsets.assign(static_cast<std::size_t>(cell_count + 1), 0);
            cell_of_point.resize(points.size());
        } catch (const std::bad_alloc&) {
            messages.emplace_back(kIndexAllocationMessage);
            return GridMetricsResult{};
        }
        // Marks points left out of the index. It cannot clash with a real cell number, as those
        // stay below the cell limit.
        constexpr std::uint32_t kNoCell = 0xFFFFFFFFu;
        std::uint64_t indexed = 0;
        for (std::uint64_t i = 0; i < points.size(); ++i) {
            const Point& p = points[i];
            if (use_mask && !mask_bit_set(*valid_hag_mask, i)) {
                ++invalid_hag;
                cell_of_point[i] = kNoCell;
                continue;
            }
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
                cell_of_point[i] = kNoCell;
                continue;
            }
            const std::int32_t c = clamped_cell(p.x, min_x, s, cols);
            const std::int32_t r = clamped_cell(p.y, min_y, s, rows);
            const std::uint64_t k = static_cast<std::uint64_t>(r) * static_cast<std::uint64_t>(cols) +
                                    static_cast<std::uint64_t>(c);
            // Cell numbers fit: the grid holds at most 8,000,000 cells.
            cell_of_point[i] = static_cast<std::uint32_t>(k);
            // Counts go one slot ahead, so that the running sum below turns them into start
            // positions without a second array.
            ++offsets[static_cast<std::size_t>(k + 1)];
            ++indexed;
        }
        // Counts of 2, 0 and 3 are stored as 0, 2, 0, 3 and become 0, 2, 2, 5: cell 0 owns entries
        // 0..1, cell 1 none and cell 2 entries 2..4.
        for (std::uint64_t k = 0; k < cell_count; ++k)
            offsets[static_cast<std::size_t>(k + 1)] += offsets[static_cast<std::size_t>(k)];
        try {
            cell_points.resize(static_cast<std::size_t>(indexed));
        } catch (const std::bad_alloc&) {
            messages.emplace_back(kIndexAllocationMessage);
            return GridMetricsResult{};
        }
        // Write positions, one per cell, kept apart because offsets must stay intact for the row
        // computation. Visiting the points in ascending order preserves the input order within
        // each cell.
        std::vector<std::uint64_t> fill(offsets.begin(), offsets.end() - 1);
        for (std::uint64_t i = 0; i < points.size(); ++i) {
            const std::uint32_t k = cell_of_point[i];
            if (k != kNoCell)
                cell_points[static_cast<std::size_t>(fill[k]++)] = static_cast<std::uint32_t>(i);
        }
        // Swapping with an empty vector gives the memory back before the metrics run; clear would
        // keep the capacity.
        std::vector<std::uint32_t>().swap(cell_of_point);
    }

    // The context only points at arguments and locals of this function, which stay alive and
    // unchanged until the parallel region has ended.
    GridRunContext context;
    context.points = &points;
    context.params = &params;
    context.cell_offsets = &offsets;
    context.cell_points = &cell_points;
    context.cols = cols;
    context.origin_x = min_x;
    context.origin_y = min_y;
    context.grid_size = params.grid_size;
    context.terrain = (terrain != nullptr && terrain->usable()) ? terrain : nullptr;
    context.original_z = original_z;
    context.z_is_hag = z_is_hag;
    context.transform = transform;
    context.definitions = &metric_definitions;

    // Sized in advance, so each thread writes to its own rows' elements without a lock and the
    // vector never moves.
    std::vector<GridRowResult> row_results(static_cast<std::size_t>(rows));
    const int threads = std::clamp(worker_count(), 1, std::max(rows, 1));
    // Rows are handed out one by one, which evens out the load when some rows hold far more points
    // than others.
    std::atomic<std::int64_t> next_row{0};
    std::atomic<std::int64_t> finished{0};
    std::atomic<bool> stop{false};
    std::mutex failure_mutex;
    std::exception_ptr failure;

    // An exception must not leave an OpenMP region, so it is stored instead. Only the first is
    // kept, and the stop flag keeps the other threads from starting another row.
    auto record_failure = [&](std::exception_ptr e) {
        std::lock_guard lock(failure_mutex);
        if (!failure)
            failure = std::move(e);
        stop.store(true);
    };

    // Thread 0 of the region is the calling thread; only it reports progress.
#pragma omp parallel num_threads(threads)
    {
        const bool reporter = omp_get_thread_num() == 0;
        while (!stop.load()) {
            const std::int64_t row = next_row.fetch_add(1);
            // The counter runs past the end, once for each thread that finds no more work.
            if (row >= rows)
                break;
            try {
                compute_grid_cell_metrics(context, static_cast<std::int32_t>(row),
                                          row_results[static_cast<std::size_t>(row)]);
            } catch (...) {
                record_failure(std::current_exception());
                break;
            }
            // Rows finish out of order, so progress uses the number completed and not the row
            // number.
            const std::int64_t done = finished.fetch_add(1) + 1;
            // With several threads the calling thread reports after each of its own rows; alone it
            // reports on rows 0, 8, 16 and so on. A throwing callback ends the run like a failed
            // row.
            if (reporter && progress && (threads > 1 || row % 8 == 0)) {
                try {
                    progress(static_cast<int>(done * 100 / std::max<std::int64_t>(rows, 1)),
                             "Computing grid metrics");
                } catch (...) {
                    record_failure(std::current_exception());
                    break;
                }
            }
        }
    }
    // The region has joined its threads by now, so the pointer can be read without the lock.
    if (failure)
        std::rethrow_exception(failure);

    std::uint64_t height_rejected = 0, class_rejected = 0, return_rejected = 0, passed = 0;
    double observed_min = std::numeric_limits<double>::infinity();
    double observed_max = -observed_min;
    std::size_t total_cells = 0;
    // Counting first allows a single reservation for the merged list.
    for (const GridRowResult& r : row_results)
        total_cells += r.cells.size();
    result.cells.reserve(total_cells);
    for (GridRowResult& r : row_results) {
        std::move(r.cells.begin(), r.cells.end(), std::back_inserter(result.cells));
        std::move(r.messages.begin(), r.messages.end(), std::back_inserter(messages));
        height_rejected += r.height_rejected;
        class_rejected += r.class_rejected;
        return_rejected += r.return_rejected;
        passed += r.passed;
        observed_min = std::min(observed_min, r.observed_min);
        observed_max = std::max(observed_max, r.observed_max);
        // Releases what is left of the row, so merged and unmerged data do not pile up together.
        r = GridRowResult{};
    }

    if (result.cells.empty()) {
        std::string text = "Grid Metrics produced no populated cells. ";
        // Explains an empty result by the stage that emptied it. Points that passed mean the cells
        // were too thin; otherwise, height rejections with a finite observed range are reported
        // next to the requested range; what remains lists the rejections by cause.
        if (passed > 0) {
            text += std::to_string(passed) + " point(s) passed the filters, but no cell reached the minimum of " +
                    std::to_string(std::max<std::int32_t>(params.minimum_points, 1)) +
                    " points. Reduce Minimum points/cell or use a coarser grid.";
        } else if (height_rejected > 0 && std::isfinite(observed_min) && std::isfinite(observed_max)) {
            text += std::string("The selected ") +
                    (params.use_height_above_ground ? "height-above-ground" : "absolute-elevation") + " range " +
                    format_fixed(params.minimum_height, 2) + " to " + format_fixed(params.maximum_height, 2) +
                    " m does not retain any points; observed values are " + format_fixed(observed_min, 2) + " to " +
                    format_fixed(observed_max, 2) + " m.";
            if (!params.use_height_above_ground)
                text += " Enable 'Use height above ground' for canopy-height metrics, or enter an absolute elevation "
                        "range that overlaps the LAS/LAZ data.";
        } else {
            text += "No points passed the configured filters (invalid HAG=" + std::to_string(invalid_hag) +
                    ", height=" + std::to_string(height_rejected) + ", class=" + std::to_string(class_rejected) +
                    ", return=" + std::to_string(return_rejected) +
                    "). Review the height domain, classification, and return filters.";
        }
        messages.push_back(std::move(text));
    }
    if (progress)
        progress(100, "Grid metrics complete");
    return result;
}

// Undoes the horizontal load transform on a copy: with scale 2 and offset 1000, an origin of 50
// becomes 1025 and a cell size of 20 becomes 10. The metric values are left as they are, since
// their heights were already brought back to source units.
GridMetricsResult to_world_grid_metrics(const GridMetricsResult& result, double offset_x, double offset_y,
                                        double scale)
{
    // A scale of practically zero counts as 1 to avoid dividing by it, and the sign is dropped so
    // that the cell size stays positive.
    const double d = std::fabs(scale) > 1e-15 ? std::fabs(scale) : 1.0;
    GridMetricsResult world = result;
    world.origin_x = result.origin_x / d + offset_x;
    world.origin_y = result.origin_y / d + offset_y;
    world.cell_size = static_cast<float>(static_cast<double>(result.cell_size) / d);
    for (GridMetricsCell& cell : world.cells) {
        cell.center_x = cell.center_x / d + offset_x;
        cell.center_y = cell.center_y / d + offset_y;
    }
    return world;
}

} // namespace tarvik
