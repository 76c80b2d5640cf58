/*
 * Turns the points of LAS/LAZ inputs into gridded area outputs: canopy height rasters, a table of
 * per-cell metrics, optional metric rasters and an optional voxel table. One AreaProductState
 * carries everything between the steps, so the order matters: setup_area_products lays out the
 * grid, prepare_density_cap may then count points per cap cell, run_area_point_pass feeds each
 * point to consume_area_point, and write_area_products writes the results. Points are folded into
 * running sums, but each cell also keeps its heights for the percentiles, so memory grows with the
 * point count. write_area_products consumes the state and can run just once on it. Outside area
 * mode the only thing a point can change is the density cap's counters.
 */
#include "cli/area_products.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <stdexcept>

#include <cpl_error.h>
#include <gdal.h>

#include "cli/console_output.h"
#include "cli/exit_codes.h"
#include "metrics/point_density_homogenization.h"
#include "metrics/voxel_accumulation.h"
#include "metrics/voxel_common.h"
#include "metrics/voxel_csv.h"
#include "pointcloud/grid_lattice.h"
#include "pointcloud/crs_reprojection.h"
#include "pointcloud/gdal_dataset_closer.h"
#include "pointcloud/las/las_reader.h"
#include "runtime/atomic_file.h"
#include "runtime/gdal_registration.h"
#include "runtime/number_text.h"
#include "runtime/platform.h"

namespace tarvik {

namespace fs = std::filesystem;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Marks raster cells that received no points. A metric that is undefined in an occupied cell is
// written as NaN instead, so the two cases stay distinct.
constexpr float kRasterNoData = -9999.0f;
constexpr double kInt32Max = static_cast<double>(std::numeric_limits<std::int32_t>::max());

// Interpolates between the two ranks around p / 100 * (n - 1). With ten values and p = 25 the
// position is 2.25, so the result is v2 + 0.25 * (v3 - v2), counting ranks from 0. The vector is
// reordered in place, so callers pass one whose order no longer matters.
template <class T>
double percentile_of(std::vector<T>& values, double p) {
    // Has to come before n - 1 is formed, which would wrap around for an empty vector.
    if (values.empty())
        return kNaN;
    p = std::clamp(p, 0.0, 100.0);
    const std::size_t n = values.size();
    const double q = p / 100.0 * static_cast<double>(n - 1);
    const auto i = static_cast<std::size_t>(std::floor(q));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(i), values.end());
    // Copied out now because the next nth_element may move this value to another position.
    const double vi = static_cast<double>(values[i]);
    // The position is already the last rank, as for p = 100 or a single value, so there is no
    // upper neighbour to read.
    if (i + 1 > n - 1)
        return vi;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(i + 1), values.end());
    const double vj = static_cast<double>(values[i + 1]);
    return vi + (vj - vi) * (q - static_cast<double>(i));
}

// Cells along one axis from the snapped edges: ceil((ceil(max / g) * g -
// origin) / g). Kept as a double so that a count beyond 32 bits can be refused
// rather than wrapped.
double cell_count(double min, double max, double g, double& origin) {
    // With min 105, max 141 and g 20 the origin is 100 and the upper edge 160, which makes 3
    // cells.
    origin = lattice_floor(min, g, 0.0, 0.0);
    const double count = std::ceil((lattice_ceil(max, g, 0.0, 0.0) - origin) / g);
    // An extent of zero width that lies on a cell edge gives a count of 0; it is raised to 1 so
    // that the grid has a cell to hold its points.
    return std::isfinite(count) && count >= 1.0 ? count : 1.0;
}

// Truncation toward zero, clamped into 0..count - 1; NaN lands in cell 0.
std::int32_t clamped_cell(double offset, double g, std::int32_t count) {
    const double t = offset / g;
    // Both range tests run before the cast, since converting a double that does not fit an int32
    // is undefined. The negated comparison is what catches NaN.
    if (!(t >= 1.0))
        return 0;
    // A point exactly on the upper edge belongs to the last cell: offset 60 with g 20 and 3 cells
    // gives t = 3, which becomes cell 2.
    if (t >= static_cast<double>(count))
        return count - 1;
    return static_cast<std::int32_t>(t);
}

// Values as an output stream prints them by default (six significant digits).
std::string num(double value) { return cli_number_text(value); }

// The area products' CSV and per-metric raster values of one cell.
struct CellValues {
    double point_density, zmean, zsd, zcv, canopy_cover_pct, above_pct, density_above, density_below,
        first_return_density, intensity_mean;
    double percentiles[8];
};

// The order is tied to CellValues::percentiles, to the p10 to p99 columns of the CSV header and to
// the indices used for the raster values; change all of them together.
constexpr double kGridPercentiles[8] = {10, 25, 50, 75, 90, 95, 98, 99};

// Derives the final metrics from a cell's sums and heights. The cell must hold at least one point,
// because n is a divisor; write_area_products skips empty cells before calling. `area` is in
// square metres.
CellValues cell_values(AreaProductCell& cell, double area) {
    CellValues v{};
    const double n = static_cast<double>(cell.n);
    v.point_density = n / area;
    v.zmean = cell.sum_z / n;
    // Sample standard deviation from the running sums. Heights 2, 4 and 6 give sum_z2 = 56 and a
    // mean of 4, so (56 / 3 - 16) * 3 / 2 = 4 and the result is 2. The max keeps a rounding error
    // from putting a negative number under the root, and a single point yields 0 rather than a
    // division by zero.
    v.zsd = cell.n >= 2 ? std::sqrt(std::max(cell.sum_z2 / n - v.zmean * v.zmean, 0.0) * n / (n - 1.0)) : 0.0;
    v.zcv = v.zmean == 0.0 ? kNaN : v.zsd / v.zmean;
    // Share of first returns at or above the threshold. A cell reached only by later returns has
    // no basis for it and gets NaN, not 0.
    v.canopy_cover_pct = cell.first_returns == 0 ? kNaN
                                                 : 100.0 * static_cast<double>(cell.first_above) /
                                                       static_cast<double>(cell.first_returns);
    v.above_pct = 100.0 * static_cast<double>(cell.above) / n;
    v.density_above = static_cast<double>(cell.above) / area;
    v.density_below = static_cast<double>(cell.n - cell.above) / area;
    v.first_return_density = static_cast<double>(cell.first_returns) / area;
    v.intensity_mean = cell.sum_intensity / n;
    for (int i = 0; i < 8; ++i) {
        // percentile_of reorders its argument, so it works on a fresh copy and the cell's heights
        // keep their arrival order.
        std::vector<float> copy = cell.heights;
        v.percentiles[i] = percentile_of(copy, kGridPercentiles[i]);
    }
    return v;
}

// For side files whose loss does not fail the run; the caller carries on after the warning.
void warn_could_not_write(const fs::path& path, const std::string& error) {
    cli_write_stderr("WARNING: could not write " + path.string() + (error.empty() ? "" : ": " + error) + "\n");
}

} // namespace

// Taking the vector by value confines the reordering to this copy.
double linear_percentile(std::vector<float> values, double p) { return percentile_of(values, p); }

// Counting and thinning both go through this key, so a point finds its own cell only if both use
// the same cell size and the same coordinate arithmetic. For x = 45, y = 65 and cell 20 the cell
// numbers are 2 and 3 and the key is 2 * 2^32 + 3 = 8589934595. Cells whose numbers differ by a
// multiple of 2^32 share a key.
std::uint64_t density_cap_key(double x, double y, double cell) {
    const auto cx = static_cast<std::uint32_t>(static_cast<std::uint64_t>(homogenize_cell_number(x, cell)));
    const auto cy = static_cast<std::uint32_t>(static_cast<std::uint64_t>(homogenize_cell_number(y, cell)));
    return (static_cast<std::uint64_t>(cx) << 32) | cy;
}

// Checks run from cheap to costly, and the large allocations come last, after the memory check. On
// a false return the state may already be partly filled, for example with algorithms that were
// created but not begun.
bool setup_area_products(AreaProductState& state, const ProductsCliOptions& options, const ProductBounds& bounds,
                         std::uint64_t source_points, const chm::Registry& registry, bool area_mode,
                         std::string& error, int& exit_code) {
    state.area_mode = area_mode;
    state.grid_resolution = options.grid_resolution;
    state.canopy_threshold = options.canopy_threshold;
    state.voxels_on = options.voxel_xy > 0.0;
    state.voxel_settings.xy = options.voxel_xy;
    // A vertical voxel size that is not positive falls back to 1.
    state.voxel_settings.z = options.voxel_z > 0.0 ? options.voxel_z : 1.0;
    state.voxel_settings.points = 1;
    // The settings above are needed in either mode; without area mode the algorithms and cells
    // stay empty and the bounds are not looked at.
    if (!area_mode)
        return true;

    if (bounds.empty()) {
        // Without a single readable header there is no extent to lay a grid on.
        error = "no LAS/LAZ header could be read";
        exit_code = kExitToolFailed;
        return false;
    }
    const double g = options.grid_resolution;
    const double cols = cell_count(bounds.min_x, bounds.max_x, g, state.origin_x);
    const double rows = cell_count(bounds.min_y, bounds.max_y, g, state.origin_y);
    // Tested while the counts are still doubles, because the int32 casts below are valid only
    // within this range.
    if (!(cols <= kInt32Max) || !(rows <= kInt32Max)) {
        error = "grid extent is too large for --grid-resolution " + num(g);
        exit_code = kExitUsage;
        return false;
    }
    state.cols = static_cast<std::int32_t>(cols);
    state.rows = static_cast<std::int32_t>(rows);

    const double r = options.chm_resolution;
    chm::Context& context = state.chm_context;
    // Snaps the extent outward to multiples of the CHM resolution, independently of the metric
    // grid. With r = 0.5, an x range of 10.3 to 12.2 becomes 10.0 to 12.5, which is 5 columns.
    context.min_x = std::floor(bounds.min_x / r) * r;
    context.min_y = std::floor(bounds.min_y / r) * r;
    context.max_x = std::ceil(bounds.max_x / r) * r;
    context.max_y = std::ceil(bounds.max_y / r) * r;
    context.resolution = r;
    context.subcircle_radius = options.chm_subcircle;

    std::vector<std::string> methods;
    if (options.chm_method == "all") {
        for (const chm::RegistryEntry& entry : registry.entries())
            methods.push_back(entry.id);
    } else {
        methods.push_back(options.chm_method);
    }
    for (const std::string& name : methods) {
        const chm::RegistryEntry* entry = registry.find(name);
        // A registry entry without a factory, or a factory that returns null, is treated like an
        // unknown name, so state.algorithms receives no null pointers here.
        std::unique_ptr<chm::Algorithm> algorithm = entry != nullptr && entry->factory ? entry->factory() : nullptr;
        if (!algorithm) {
            error = "unknown CHM method " + name;
            exit_code = kExitUsage;
            return false;
        }
        state.algorithms.push_back(std::move(algorithm));
    }

    // Everything of the pass stays in memory until the outputs: the cells with
    // every height, one raster per CHM algorithm and, on request, the twenty
    // metric rasters. Refuse what the machine cannot hold before any of it.
    const double chm_cells = std::max(1.0, std::ceil((context.max_x - context.min_x) / r)) *
                             std::max(1.0, std::ceil((context.max_y - context.min_y) / r));
    if (!(chm_cells < kInt32Max * kInt32Max)) {
        error = "CHM extent is too large for --chm-resolution " + num(r);
        exit_code = kExitUsage;
        return false;
    }
    const double grid_cells = cols * rows;
    // Computed in doubles so that huge extents cannot wrap. The heights are estimated from
    // source_points at one float each: 10 million points count as 40 MB.
    double bytes = grid_cells * static_cast<double>(sizeof(AreaProductCell)) +
                   static_cast<double>(source_points) * sizeof(float) +
                   chm_cells * sizeof(float) * static_cast<double>(state.algorithms.size());
    // The 20 is the number of raster names listed in write_area_products and has to follow that
    // list. A grid of 100 by 100 cells adds 10,000 * 4 * 20 = 800,000 bytes.
    if (options.grid_rasters)
        bytes += grid_cells * sizeof(float) * 20.0;
    std::string memory_error;
    // 1.8e19 lies just below 2^64, so the cast to uint64 is in range whenever the second test is
    // reached.
    if (!(bytes < 1.8e19) || !check_allocation(static_cast<std::uint64_t>(bytes), "area products", &memory_error)) {
        error = memory_error.empty() ? "area products are too large for this machine" : memory_error;
        exit_code = kExitUsage;
        return false;
    }

    // Deferred until every check has passed, so a refused run does not start the algorithms.
    for (const auto& algorithm : state.algorithms)
        algorithm->begin(context);
    state.cells.resize(static_cast<std::size_t>(state.cols) * static_cast<std::size_t>(state.rows));
    return true;
}

// Makes an additional pass over the inputs before the real one, because thinning needs each cell's
// total in advance. setup_area_products must have set grid_resolution, and metres_per_unit must
// already hold its final value, since the cell area and the capacities depend on it.
void prepare_density_cap(AreaProductState& state, const std::string& option, const std::vector<fs::path>& inputs) {
    state.density_cap = true;
    // The cap cell follows the metric grid but is never narrower than 0.1 units.
    const double c = std::max(state.grid_resolution, 0.1);
    state.cap_cell = c;
    for (const fs::path& input : inputs) {
        las::LasReader reader;
        if (!reader.open_reader(input))
            continue; // the point pass reports the file
        const las::LasHeader& h = reader.header();
        const std::uint64_t n = reader.point_count();
        // A read that stops early ends the count for this file without a message; the point pass
        // meets the same file again and fails there.
        for (std::uint64_t i = 0; i < n && reader.read_point(); ++i) {
            const las::LasPoint& p = reader.point();
            // The same scale and offset arithmetic as in run_area_point_pass; a different rounding
            // could put a point near an edge into a cell that was not counted.
            ++state.counted[density_cap_key(p.x * h.scale_x + h.offset_x, p.y * h.scale_y + h.offset_y, c)];
        }
    }
    double target = 0.0;
    // Cell area in square metres. A 20-unit cell at 0.3048 metres per unit is 6.096 m wide and
    // covers about 37.16 square metres.
    const double cell_m2 = c * c * state.metres_per_unit * state.metres_per_unit;
    if (option == "auto") {
        std::vector<double> densities;
        densities.reserve(state.counted.size());
        for (const auto& [key, count] : state.counted)
            densities.push_back(static_cast<double>(count) / cell_m2);
        // With 21 cells of densities 1, 2, ... 21 the rank position is 0.05 * 20 = 1, so the
        // target is 2 and the denser cells are thinned towards it. Only occupied cells take part,
        // as empty ones have no entry in counted.
        target = densities.empty() ? 0.0 : percentile_of(densities, 5.0);
    } else {
        target = text_to_double(option);
    }
    state.target_density = target;
    // Limiting the cap to the count keeps C <= T, which the thinning rule in consume_area_point
    // relies on; cells at or below their capacity keep all their points.
    for (const auto& [key, count] : state.counted)
        state.cap[key] = std::min(homogenize_cell_capacity(c * state.metres_per_unit, target), count);
    cli_write_stderr("Forest-products: point density homogenization enabled, target=" + num(target) +
                     " pts/m^2, cell=" + num(c * state.metres_per_unit) + " m, cells=" + std::to_string(state.counted.size()) + "\n");
}

// Applies the density cap first, so a dropped point reaches neither the CHM algorithms nor the
// cell or voxel sums. The voxel step comes last: if its index calculation throws, the point has
// already been counted in its grid cell.
void consume_area_point(AreaProductState& state, double x, double y, double z, std::uint16_t intensity,
                        int return_number, int number_of_returns, int classification, double scale_x,
                        double scale_y, double offset_x, double offset_y) {
    (void)number_of_returns;
    if (state.density_cap) {
        const std::uint64_t key = density_cap_key(x, y, state.cap_cell);
        const auto counted = state.counted.find(key);
        const auto cap = state.cap.find(key);
        // A cell that was not counted or has a cap of 0 keeps nothing.
        if (counted == state.counted.end() || cap == state.cap.end() || counted->second == 0 || cap->second == 0)
            return;
        std::uint64_t& seen = state.seen[key];
        // The ordinal advances for dropped points too, because the rule below is based on the
        // position among all points of the cell.
        const std::uint64_t k = seen++;
        const std::uint64_t total = counted->second;
        const std::uint64_t keep = cap->second;
        // Keeping the points where floor(k * C / T) steps up spreads the C
        // kept points evenly over the cell's T points in reading order.
        if (k >= total || (k != 0 && (k * keep) / total == ((k - 1) * keep) / total))
            return;
    }
    if (!state.area_mode)
        return;

    if (!state.algorithms.empty()) {
        chm::Point point;
        point.x = x;
        point.y = y;
        point.z = static_cast<float>(z);
        // Return number 0 becomes 1, in line with the cell statistics below, which count both as
        // first returns.
        point.return_number = static_cast<std::uint8_t>(std::clamp(return_number, 1, 255));
        point.scale_x = scale_x;
        point.scale_y = scale_y;
        point.offset_x = offset_x;
        point.offset_y = offset_y;
        for (const auto& algorithm : state.algorithms)
            algorithm->add(point);
    }

    const double g = state.grid_resolution;
    // Points outside the header extent are not lost: the clamping adds them to the nearest edge
    // cell.
    const std::int32_t col = clamped_cell(x - state.origin_x, g, state.cols);
    const std::int32_t row = clamped_cell(y - state.origin_y, g, state.rows);
    // The index is formed in size_t because cols * rows can exceed 32 bits even when each factor
    // fits.
    AreaProductCell& cell = state.cells[static_cast<std::size_t>(col) +
                                        static_cast<std::size_t>(row) * static_cast<std::size_t>(state.cols)];
    const bool first = return_number <= 1;
    cell.n += 1;
    cell.first_returns += first ? 1 : 0;
    cell.sum_z += z;
    cell.sum_z2 += z * z;
    cell.sum_intensity += intensity;
    cell.z_min = std::min(cell.z_min, z);
    cell.z_max = std::max(cell.z_max, z);
    if (z >= state.canopy_threshold) {
        cell.above += 1;
        cell.first_above += first ? 1 : 0;
    }
    // Stored as float to halve the memory; the sums and extremes above use the full double.
    cell.heights.push_back(static_cast<float>(z));

    // Once voxel_error is set the voxel step is skipped for the rest of the run while the other
    // products go on. The error surfaces in write_area_products, after those products have been
    // written.
    if (state.voxels_on && state.voxel_error.empty()) {
        VoxelKey key;
        key.ix = voxel_grid_index(x, state.voxel_settings.xy);
        key.iy = voxel_grid_index(y, state.voxel_settings.xy);
        key.iz = voxel_grid_index(z, state.voxel_settings.z);
        auto found = state.voxels.find(key);
        if (found == state.voxels.end()) {
            // Only a new voxel can hit the ceiling; up to that moment points in existing voxels
            // are still added.
            if (state.voxels.size() >= kMaxOccupiedVoxels) {
                state.voxel_error = "Voxel grid exceeds ten million occupied cells; increase voxel dimensions";
                return;
            }
            found = state.voxels.emplace(key, VoxelAccumulator()).first;
        }
        VoxelAccumulator& voxel = found->second;
        // A newly emplaced accumulator is default-constructed, so it gets its key and sizes here;
        // for later points the same values are simply written again.
        voxel.key = key;
        voxel.size_xy = state.voxel_settings.xy;
        voxel.size_z = state.voxel_settings.z;
        const std::int32_t las_class = std::clamp(classification, 0, 255);
        add_voxel_point(voxel, z, intensity, las_class, las_class);
    }
}

// `streamed` counts points read, including those the density cap drops. An exception from
// consume_area_point is not caught here and reaches the caller.
bool run_area_point_pass(AreaProductState& state, const std::vector<fs::path>& inputs, std::uint64_t& streamed,
                         std::string& error, const std::function<void(std::size_t inputs_done)>& input_done) {
    streamed = 0;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const fs::path& input = inputs[k];
        las::LasReader reader;
        if (!reader.open_reader(input)) {
            error = "could not read " + input.string() +
                    (reader.get_error().empty() ? "" : ": " + reader.get_error());
            return false;
        }
        const las::LasHeader& h = reader.header();
        const std::uint64_t n = reader.point_count();
        for (std::uint64_t i = 0; i < n; ++i) {
            if (!reader.read_point()) {
                error = "read stopped at point " + std::to_string(i) + " of " + std::to_string(n) + " in " +
                        input.string() + (reader.get_error().empty() ? "" : ": " + reader.get_error());
                return false;
            }
            const las::LasPoint& p = reader.point();
            // Extended records keep the return numbers and classification in separate, wider
            // fields, so all three have to be taken from the same set.
            const bool extended = p.extended_point_type != 0;
            consume_area_point(state, p.x * h.scale_x + h.offset_x, p.y * h.scale_y + h.offset_y,
                               p.z * h.scale_z + h.offset_z, p.intensity,
                               extended ? p.extended_return_number : p.return_number,
                               extended ? p.extended_number_of_returns : p.number_of_returns,
                               extended ? p.extended_classification : p.classification, h.scale_x, h.scale_y,
                               h.offset_x, h.offset_y);
            ++streamed;
        }
        reader.close_reader();
        // The callback defaults to an empty std::function, and calling that would throw.
        if (input_done)
            input_done(k + 1);
    }
    return true;
}

// Writes in a fixed order: CHM files, the table, the metric rasters, the voxel table. The first
// failure ends the function, and files already written stay in place. Algorithms and cell heights
// are released along the way, so a second call on the same state is not possible.
int write_area_products(AreaProductState& state, const ProductsCliOptions& options, const fs::path& output,
                        const std::string& projection) {
    for (std::unique_ptr<chm::Algorithm>& algorithm : state.algorithms) {
        const chm::ChmResult result = algorithm->finish();
        algorithm.reset(); // its working rasters are no longer needed
        const fs::path tif = output / ("CHM_" + result.algorithm_id + ".tif");
        std::string error;
        if (!write_products_geotiff(tif, result.cols, result.rows, result.origin_x, result.origin_y,
                                    result.resolution, result.cells, projection, error)) {
            cli_write_error(error);
            return kExitOutputNotWritten;
        }
        const fs::path txt = output / ("CHM_" + result.algorithm_id + ".txt");
        const std::string note = "method=" + result.algorithm_id + "\nbackend=" + result.backend +
                                 "\nnote=" + result.description + "\nresolution=" + num(result.resolution) + "\n";
        // The text file only describes the raster, so failing to write it gives a warning and
        // leaves the exit code alone.
        if (!write_file_atomically(txt, note, &error))
            warn_could_not_write(txt, error);
    }

    const double g = state.grid_resolution;
    const double area = g * g * state.metres_per_unit * state.metres_per_unit; // square metres
    const std::size_t cell_total = state.cells.size();
    std::map<std::string, std::vector<float>> rasters;
    // Prefilled with the no-data value, since the cell loop below skips empty cells. These names
    // must match the list in that loop: an unlisted name would create an empty vector through
    // operator[] and then be indexed out of range.
    if (options.grid_rasters) {
        for (const char* name :
             {"point_density", "zmean", "zmin", "zmax", "zsd", "zcv", "canopy_cover_pct",
              "all_returns_above_threshold_pct", "density_above_canopy", "density_below_canopy",
              "first_return_density", "intensity_mean", "p10", "p25", "p50", "p75", "p90", "p95", "p98", "p99"})
            rasters[name].assign(cell_total, kRasterNoData);
    }
    // The column order is repeated by hand in the row assembly below, so both have to change
    // together.
    std::string csv =
        "col,row,center_x,center_y,n,point_density,zmean,zmin,zmax,zsd,zcv,canopy_cover_pct,all_returns_above_"
        "threshold_pct,all_returns_above_threshold_count,all_returns_below_threshold_count,density_above_canopy,"
        "density_below_canopy,first_return_count,first_return_density,first_returns_above_canopy,intensity_mean,p10,"
        "p25,p50,p75,p90,p95,p98,p99\n";
    // Rows run from south to north, as the cells are stored. A cell centre is (col + 0.5) * g +
    // origin: col 2 with g 20 and origin 100 gives 150.
    for (std::int32_t row = 0; row < state.rows; ++row) {
        for (std::int32_t col = 0; col < state.cols; ++col) {
            const std::size_t index =
                static_cast<std::size_t>(col) + static_cast<std::size_t>(row) * static_cast<std::size_t>(state.cols);
            AreaProductCell& cell = state.cells[index];
            // Empty cells get no CSV row, and cell_values could not divide by their count.
            if (cell.n == 0)
                continue;
            // Has to run before the heights are released on the next line, as the percentiles are
            // taken from them. Swapping with a temporary gives the memory back, which clear()
            // would not do.
            const CellValues v = cell_values(cell, area);
            std::vector<float>().swap(cell.heights); // release as the table grows
            // Cell centres in full: six significant digits would move a
            // northing of 3812950.5 to 3812950 and break joins on position.
            csv += std::to_string(col) + "," + std::to_string(row) + "," +
                   format_number((static_cast<double>(col) + 0.5) * g + state.origin_x) + "," +
                   format_number((static_cast<double>(row) + 0.5) * g + state.origin_y) + "," +
                   std::to_string(cell.n) + "," + num(v.point_density) + "," + num(v.zmean) + "," +
                   num(cell.z_min) + "," + num(cell.z_max) + "," +
                   num(v.zsd) + "," + num(v.zcv) + "," + num(v.canopy_cover_pct) + "," + num(v.above_pct) + "," +
                   std::to_string(cell.above) + "," + std::to_string(cell.n - cell.above) + "," +
                   num(v.density_above) + "," + num(v.density_below) + "," + std::to_string(cell.first_returns) +
                   "," + num(v.first_return_density) + "," + std::to_string(cell.first_above) + "," +
                   num(v.intensity_mean);
            for (double p : v.percentiles)
                csv += "," + num(p);
            csv += "\n";
            if (options.grid_rasters) {
                const std::pair<const char*, double> values[] = {
                    {"point_density", v.point_density},
                    {"zmean", v.zmean},
                    {"zmin", cell.z_min},
                    {"zmax", cell.z_max},
                    {"zsd", v.zsd},
                    {"zcv", v.zcv},
                    {"canopy_cover_pct", v.canopy_cover_pct},
                    {"all_returns_above_threshold_pct", v.above_pct},
                    {"density_above_canopy", v.density_above},
                    {"density_below_canopy", v.density_below},
                    {"first_return_density", v.first_return_density},
                    {"intensity_mean", v.intensity_mean},
                    {"p10", v.percentiles[0]},
                    {"p25", v.percentiles[1]},
                    {"p50", v.percentiles[2]},
                    {"p75", v.percentiles[3]},
                    {"p90", v.percentiles[4]},
                    {"p95", v.percentiles[5]},
                    {"p98", v.percentiles[6]},
                    {"p99", v.percentiles[7]},
                };
                for (const auto& [name, value] : values)
                    rasters[name][index] = static_cast<float>(value);
            }
        }
    }
    const fs::path csv_path = output / "grid_metrics.csv";
    std::string error;
    if (!write_file_atomically(csv_path, csv, &error)) {
        // The main table of the run: a missing one is a failed run.
        cli_write_error("could not write " + csv_path.string() + (error.empty() ? "" : ": " + error));
        return kExitOutputNotWritten;
    }
    for (const auto& [name, cells] : rasters) {
        if (!write_products_geotiff(output / ("grid_" + name + ".tif"), state.cols, state.rows, state.origin_x,
                                    state.origin_y, g, cells, projection, error)) {
            cli_write_error(error);
            return kExitOutputNotWritten;
        }
    }

    // The voxel table is part of the requested result: both a reached ceiling and an exception
    // from the writer turn into an exit code here.
    if (state.voxels_on) {
        if (!state.voxel_error.empty()) {
            cli_write_error("voxel metrics export failed: " + state.voxel_error);
            return kExitOutputNotWritten;
        }
        const fs::path path = output / "Products" / "VoxelMetrics" / "17" / "final_voxel_metrics.csv";
        try {
            write_voxel_metrics_csv(path, state.voxels, state.voxel_settings);
        } catch (const std::exception& e) {
            cli_write_error(std::string("voxel metrics export failed: ") + e.what());
            return kExitOutputNotWritten;
        }
        cli_write_stderr("VOXEL_METRICS_OK voxels=" + std::to_string(state.voxels.size()) + " path=" + path.string() +
                         "\n");
    }
    return 0;
}

bool write_products_geotiff(const fs::path& path, int cols, int rows, double origin_x, double origin_y,
                            double pixel_size, const std::vector<float>& cells, const std::string& projection,
                            std::string& error) {
    // The driver lookup finds GTiff only after registration.
    ensure_gdal_registered();
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    if (driver == nullptr) {
        error = "GTiff driver unavailable";
        return false;
    }
    if (cols < 1 || rows < 1) {
        error = "Could not create " + path.string();
        return false;
    }
    const auto width = static_cast<std::size_t>(cols);
    const auto height = static_cast<std::size_t>(rows);
    // The row copies below compute pointers straight from width and height, so a vector of any
    // other size must be refused first.
    if (cells.size() != width * height) {
        error = "Raster write failed";
        return false;
    }
    const std::string wkt = crs_text_wkt(projection);
    // Receives the temporary path from write_output_atomically, while its messages name the final
    // path the user asked for.
    auto write = [&](const fs::path& temporary, std::string* message) -> bool {
        QuietGdalErrors quiet;
        // Clears any earlier GDAL error, because success is judged below by the last error type.
        CPLErrorReset();
        // The list must end with nullptr. PREDICTOR=3 is meant for floating-point samples, and
        // IF_SAFER chooses BigTIFF when the file might pass the classic 4 GB limit.
        const char* create_options[] = {"TILED=YES", "COMPRESS=DEFLATE", "PREDICTOR=3", "BIGTIFF=IF_SAFER", nullptr};
        GdalDatasetCloser dataset(GDALCreate(driver, temporary.c_str(), cols, rows, 1, GDT_Float32,
                                             const_cast<char**>(create_options)));
        if (!dataset) {
            *message = "Could not create " + path.string();
            return false;
        }
        // origin_y is the south edge, while the transform wants the north-west corner: origin_y
        // 200 with 3 rows of 20 gives a top of 260 and a step of -20.
        double transform[6] = {origin_x, pixel_size, 0.0, origin_y + static_cast<double>(rows) * pixel_size, 0.0,
                               -pixel_size};
        GDALSetGeoTransform(dataset.get(), transform);
        if (!wkt.empty())
            GDALSetProjection(dataset.get(), wkt.c_str());
        GDALRasterBandH band = GDALGetRasterBand(dataset.get(), 1);
        GDALSetRasterNoDataValue(band, static_cast<double>(kRasterNoData));
        // GDALRasterIO takes a non-const buffer even when writing, so each row goes through this
        // copy.
        std::vector<float> line(width);
        bool failed = false;
        for (std::size_t i = 0; i < height && !failed; ++i) {
            // Row 0 of the cells is the southernmost; the file starts in the north.
            const float* source = cells.data() + (height - 1 - i) * width;
            std::copy(source, source + width, line.begin());
            failed = GDALRasterIO(band, GF_Write, 0, static_cast<int>(i), cols, 1, line.data(), cols, 1, GDT_Float32,
                                  0, 0) != CE_None;
        }
        // A full disk shows only when the cached tiles are flushed and the file closed.
        if (!failed)
            GDALFlushCache(dataset.get());
        // Checked before closing as well as after, because a message raised during the close could
        // replace an earlier error as the last one. The reset closes the file before control
        // returns to write_output_atomically.
        failed = failed || CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal;
        dataset.reset();
        if (failed || CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal) {
            *message = "Raster write failed";
            return false;
        }
        return true;
    };
    return write_output_atomically(path, write, &error);
}

} // namespace tarvik
