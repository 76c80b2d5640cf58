#pragma once
// The interface every canopy height model algorithm implements, built in or
// loaded from a plug-in library: the run context, the working raster, the
// result and the streaming operations (begin, add per point, finish).
//
// Plug-ins are shared libraries compiled against this header with the same
// compiler and standard library: the interface passes std::string,
// std::function and std::unique_ptr across the boundary and its virtual slot
// order is fixed. A loader must compare the plug-in's ABI version with
// kChmPluginAbiVersion before calling anything else in it.

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace tarvik::chm {

// Raise whenever a type or the virtual slot order below changes.
inline constexpr std::int32_t kChmPluginAbiVersion = 1;

// Marks a working-grid cell without data; algorithms test it by exact equality.
inline constexpr float kNoData = -9999.0f;

using ProgressCallback = std::function<void(int, const std::string&)>;

// One input point as the algorithms see it.
struct Point {
    double x = 0.0;
    double y = 0.0;
    float z = 0.0f; // height above ground
    std::uint8_t return_number = 1;
    // Snapping grid of displaced subcircle samples.
    double scale_x = 0.01;
    double scale_y = 0.01;
    double offset_x = 0.0;
    double offset_y = 0.0;
};

// A sample of a raster layer (height above ground), in the points' frame.
struct LayerSample {
    double x = 0.0;
    double y = 0.0;
    float z = 0.0f;
};

// Everything an algorithm needs besides the points; copied into it in begin.
struct Context {
    double min_x = 0.0;
    double min_y = 0.0;
    double max_x = 0.0;
    double max_y = 0.0;
    double resolution = 1.0;
    double subcircle_radius = 0.15;
    std::vector<double> pitfree_thresholds{0.0, 2.0, 5.0, 10.0, 15.0};
    double tin_max_edge = 0.0;
    double pitfree_base_max_edge = 0.0;
    double pitfree_upper_max_edge = 1.5;
    std::int32_t idw_k = 10;
    double idw_power = 2.0;
    double idw_radius = 50.0;
    double spike_freeze_distance = 1.5;
    double spike_height_buffer = 0.5;
    bool highest_per_pixel = true;
    ProgressCallback progress;
};

// The working raster: row-major from the southern row, kNoData where empty.
struct Grid {
    std::int32_t cols = 0;
    std::int32_t rows = 0;
    double origin_x = 0.0;
    double origin_y = 0.0;
    double resolution = 1.0;
    double inverse_resolution = 1.0;
    std::vector<float> cells;
};

struct ChmResult {
    std::int32_t cols = 0;
    std::int32_t rows = 0;
    double origin_x = 0.0;
    double origin_y = 0.0;
    double resolution = 1.0;
    std::vector<float> cells;
    std::string algorithm_id;
    std::string backend = "cpu";
    std::string description;
};

class Algorithm {
public:
    virtual ~Algorithm() = default;
    virtual std::string id() = 0;
    virtual std::string name() = 0;
    virtual bool capability() const = 0;
    virtual void begin(const Context& context) = 0;
    virtual void add(const Point& point) = 0;
    virtual ChmResult finish() = 0;
};

// cols = ceil((max_x - min_x) / resolution), rows likewise, each at least 1;
// origin (min_x, min_y); every cell kNoData.
Grid make_chm_grid(const Context& context);

// Moves the grid's cells into a result carrying the three texts.
ChmResult make_chm_result(Grid& grid, const std::string& id, const std::string& backend,
                          const std::string& description);

// Calls the callback when one is set.
void report_chm_progress(const ProgressCallback& progress, int percent, const std::string& text);

// Column (or row) of a coordinate by truncation toward zero, so that a sample
// less than one cell outside the low edge still lands in cell 0; -1 when it
// lies outside. A coordinate exactly on the high edge of the grid belongs to
// the last cell, so that no point on the extent's east or north edge is lost.
inline std::int32_t chm_cell_coordinate(double v, double origin, double inverse_resolution, double resolution,
                                        std::int32_t count)
{
    const double t = (v - origin) * inverse_resolution;
    if (!(t > -1.0) || !(t < static_cast<double>(count) + 1.0)) return -1;
    auto c = static_cast<std::int64_t>(t); // truncation toward zero
    if (c == count && v <= origin + static_cast<double>(count) * resolution) c = count - 1;
    if (c < 0 || c >= count) return -1;
    return static_cast<std::int32_t>(c);
}

// Index of the cell a position falls into, or -1 outside the grid.
inline std::int64_t chm_cell_index(const Grid& grid, double x, double y)
{
    const std::int32_t c = chm_cell_coordinate(x, grid.origin_x, grid.inverse_resolution, grid.resolution, grid.cols);
    if (c < 0) return -1;
    const std::int32_t r = chm_cell_coordinate(y, grid.origin_y, grid.inverse_resolution, grid.resolution, grid.rows);
    if (r < 0) return -1;
    return static_cast<std::int64_t>(r) * grid.cols + c;
}

// A height a cell may take: finite and not negative.
inline bool chm_usable_height(float z) { return std::isfinite(z) && z >= 0.0f; }

} // namespace tarvik::chm
