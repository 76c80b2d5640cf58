#pragma once
// The area products of `area-metrics`: from the union of the input headers a
// grid of metric cells, a CHM extent and voxel settings are laid out; one pass
// reads every point of every input once and hands it to consume_area_point,
// which feeds the CHM algorithms, the grid cell and the voxel map in the same
// call; afterwards the CHM rasters, grid_metrics.csv, the optional per-metric
// rasters and the optional voxel table are written. An optional density cap
// thins each grid-sized cell to an evenly spread subset first.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "canopy/chm_algorithm.h"
#include "canopy/chm_registry.h"
#include "cli/products_tool.h"
#include "metrics/voxel_accumulator.h"
#include "metrics/voxel_settings.h"

namespace tarvik {

// Union of the input headers' extents; infinite until a header widened it.
struct ProductBounds {
    double min_x = std::numeric_limits<double>::infinity();
    double max_x = -std::numeric_limits<double>::infinity();
    double min_y = std::numeric_limits<double>::infinity();
    double max_y = -std::numeric_limits<double>::infinity();

    bool empty() const { return !(min_x <= max_x) || !(min_y <= max_y); }
};

// One cell of the area products' grid (the metrics library has its own
// GridMetricsCell; the two must not share a name, or their vectors share one
// set of inline members in a program that links both).
struct AreaProductCell {
    std::uint64_t n = 0;
    std::uint64_t first_returns = 0; // return number 0 or 1
    std::uint64_t above = 0;         // at or above the canopy threshold
    std::uint64_t first_above = 0;
    double sum_z = 0.0;
    double sum_z2 = 0.0;
    double sum_intensity = 0.0;
    double z_min = std::numeric_limits<double>::infinity();
    double z_max = -std::numeric_limits<double>::infinity();
    std::vector<float> heights; // arrival order
};

// Everything the area products keep during one run.
struct AreaProductState {
    bool area_mode = false;
    double grid_resolution = 20.0;
    double canopy_threshold = 2.0;
    // South-west corner of the grid, snapped outward to whole cells.
    double origin_x = 0.0;
    double origin_y = 0.0;
    std::int32_t cols = 1;
    std::int32_t rows = 1;
    chm::Context chm_context;
    std::vector<std::unique_ptr<chm::Algorithm>> algorithms;
    // Index col + row * cols, row 0 southernmost; area mode only.
    std::vector<AreaProductCell> cells;

    bool voxels_on = false;
    VoxelMetricSettings voxel_settings;
    VoxelAccumulatorMap voxels;
    // Set when the voxel map reached its ceiling; no voxel is added after it.
    std::string voxel_error;

    // Metres per unit of the clouds' x and y: densities are written per
    // square metre whatever the units of the clouds.
    double metres_per_unit = 1.0;

    bool density_cap = false;
    double cap_cell = 20.0;
    double target_density = 0.0;
    std::unordered_map<std::uint64_t, std::uint64_t> counted;
    std::unordered_map<std::uint64_t, std::uint64_t> cap;
    std::unordered_map<std::uint64_t, std::uint64_t> seen;
};

// Lays out the grid, the CHM context and the voxel settings from the bounds;
// in area mode also begins the CHM algorithms (every registered one for the
// method "all") and makes the cells. False with the reason and the exit code:
// "unknown CHM method <name>" (2), an extent too large for the machine (2),
// bounds that no header set (3). `source_points` (the header total) sizes the
// memory check.
bool setup_area_products(AreaProductState& state, const ProductsCliOptions& options, const ProductBounds& bounds,
                         std::uint64_t source_points, const chm::Registry& registry, bool area_mode,
                         std::string& error, int& exit_code);

// The density-cap cell of a point: floor(x / c) and floor(y / c), each cut to
// 32 bits, in the high and the low half.
std::uint64_t density_cap_key(double x, double y, double cell);

// Counts the points of every readable input per cap cell, derives the target
// density ("auto": the 5th percentile of the cell densities) and the per-cell
// caps, and prints the "Forest-products: point density homogenization
// enabled, ..." line. `option` is "auto" or a positive number.
void prepare_density_cap(AreaProductState& state, const std::string& option,
                         const std::vector<std::filesystem::path>& inputs);

// One point into the area state: the density cap may drop it; otherwise it
// goes to every CHM algorithm, its grid cell and its voxel (area mode).
// Raises std::runtime_error "Coordinate outside supported grid range" for a
// voxel index that cannot be represented.
void consume_area_point(AreaProductState& state, double x, double y, double z, std::uint16_t intensity,
                        int return_number, int number_of_returns, int classification, double scale_x,
                        double scale_y, double offset_x, double offset_y);

// Reads every point of the inputs (list order, file order) into
// consume_area_point; `streamed` counts them. A file that cannot be opened or
// stops early ends the pass: false with the file and the reader's reason in
// `error`, since products with a hole must not pass for complete ones.
// `input_done`, when given, is told the number of inputs read after each one.
bool run_area_point_pass(AreaProductState& state, const std::vector<std::filesystem::path>& inputs,
                         std::uint64_t& streamed, std::string& error,
                         const std::function<void(std::size_t inputs_done)>& input_done = {});

// Finishes the CHM algorithms and writes "CHM_<id>.tif" and ".txt" for each,
// grid_metrics.csv, the "grid_<metric>.tif" rasters (with --grid-rasters 1)
// and the voxel table. Prints its errors and result lines; returns 0 or 5.
int write_area_products(AreaProductState& state, const ProductsCliOptions& options,
                        const std::filesystem::path& output, const std::string& projection);

// A one-band Float32 GeoTIFF (tiled, DEFLATE with the floating-point
// predictor, -9999 no data), north up with square pixels. `cells` are indexed
// col + row * cols from the southern row; `projection` is a CRS text (any
// form crs_text_wkt reads) or empty for none. Written through a temporary file. False with "GTiff driver
// unavailable", "Could not create <path>" or "Raster write failed".
bool write_products_geotiff(const std::filesystem::path& path, int cols, int rows, double origin_x, double origin_y,
                            double pixel_size, const std::vector<float>& cells, const std::string& projection,
                            std::string& error);

// The p-th percentile (p clamped to 0..100) with linear interpolation between
// the two neighbouring ranks; NaN for an empty list. Partial ordering only.
double linear_percentile(std::vector<float> values, double p);

} // namespace tarvik
