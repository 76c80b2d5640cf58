#pragma once
// The records every ground classification is described and answered by: the
// parameters of all eight ground methods in one record, the per-point result,
// the compact XYZ point of the memory-lean path, the triangle of the reusable
// ground TIN, and the parameters of the AMT v2 filter.

#include <cmath>
#include <cstdint>
#include <limits>
#include <functional>
#include <string>
#include <vector>

#include "pointcloud/terrain_work_point.h"

namespace tarvik {

// Ground filters report progress as (percent, message). An empty callback
// means no message is produced anywhere below.
using GroundProgressCallback = std::function<void(int, const std::string&)>;

// One record carries the values of every method at once, so that switching
// `algorithm` leaves the other methods' values in place. A field name is also
// the key of the field in the workflow parameter text (except
// `last_and_single_returns_only`, which is not stored there). Nothing is
// validated here: each filter clamps or rejects its own values.
struct GroundParams {
    // 0 PTD, 1 MCC, 2 CSF, 3 PMF, 4 SMRF, 5 WLS/IRI, 6 MV-HCS, 7 AMT v2; any
    // other value yields an empty mask.
    std::int32_t algorithm = 0;
    bool last_and_single_returns_only = true;

    // Progressive TIN densification.
    float ptd_seed_resolution = 20.0f;
    float ptd_max_angle_deg = 30.0f;
    float ptd_max_distance = 2.0f;
    float ptd_spacing = 0.25f;
    float ptd_buffer = 30.0f;
    std::int32_t ptd_max_iterations = 50;
    bool ptd_remove_low_outliers = true;

    // Multiscale curvature classification.
    float mcc_scale = 1.5f;
    float mcc_curvature = 0.3f;
    std::int32_t mcc_passes = 100;

    // Cloth simulation.
    bool csf_slope_smooth = false;
    float csf_class_threshold = 0.5f;
    float csf_cloth_resolution = 0.5f;
    float csf_time_step = 0.65f;
    std::int32_t csf_rigidness = 3;
    std::int32_t csf_iterations = 500;

    // Progressive morphological filter.
    float pmf_cell_size = 1.0f;
    float pmf_max_window_size = 20.0f;
    float pmf_slope = 0.3f;
    float pmf_initial_distance = 0.15f;
    float pmf_max_distance = 2.0f;
    float pmf_base = 2.0f;
    bool pmf_exponential = true;

    // Simple morphological filter.
    float smrf_cell = 1.0f;
    float smrf_slope = 0.15f;
    float smrf_window = 12.0f;
    float smrf_scalar = 1.25f;
    float smrf_threshold = 0.3f;
    float smrf_low_outlier = 3.0f;

    // Robust surface iteration (Kraus-Pfeifer weights).
    float wls_cell_size = 5.0f;
    float wls_g = -2.0f;
    float wls_w = 2.5f;
    float wls_a = 1.0f;
    float wls_b = 4.0f;
    std::int32_t wls_iterations = 5;
    bool wls_use_tolerance = false;
    float wls_tolerance = 0.5f;
    std::int32_t wls_smooth_passes = 1;

    // Hierarchical reference terrain.
    float mvhcs_cell_size = 1.0f;
    float mvhcs_min_window = 6.0f;
    float mvhcs_max_window = 10.0f;
    float mvhcs_window_height = 2.0f;
    float mvhcs_rotation_interval_deg = 2.0f;
    float mvhcs_initial_height = 0.3f;
    float mvhcs_height_increment = 0.2f;
    float mvhcs_low_outlier_threshold = -1.0f;
    std::int32_t mvhcs_hierarchies = 3;

    // AMT v2. Modes 0 to 2 are presets inside the filter that replace every
    // other AMT value except `amt_threads`; mode 3 uses them as given.
    std::int32_t amt_mode = 1;
    float amt_scale0 = 20.0f;
    float amt_scale1 = 10.0f;
    float amt_scale2 = 5.0f;
    float amt_scale3 = 2.5f;
    std::int32_t amt_scale_count = 4;
    float amt_seed_percentile = 0.0f;
    float amt_seed_height_tolerance = 0.2f;
    std::int32_t amt_min_seed_points = 3;
    float amt_radius_factor = 1.75f;
    std::int32_t amt_min_neighbors = 6;
    std::int32_t amt_max_neighbors = 24;
    float amt_up_tolerance = 0.22f;
    float amt_down_tolerance = 0.08f;
    float amt_max_normal_distance = 0.3f;
    float amt_max_insertion_angle = 18.0f;
    float amt_max_slope = 50.0f;
    float amt_max_multiscale_sd = 0.45f;
    float amt_final_snap = 0.12f;
    float amt_obvious_canopy_height = 12.0f;
    std::int32_t amt_threads = 0; // 0 = automatic

    // Every length above is in metres. These say how many metres one unit of
    // the cloud's coordinates is, horizontally and vertically (0.3048 for a
    // CRS in feet); the dispatcher converts the lengths into the cloud's units
    // before a filter runs. Callers that know the CRS set them; the parameter
    // text does not store them.
    double horizontal_unit_m = 1.0;
    double vertical_unit_m = 1.0;

    // Where the filters lay their own grids (seed cells, cloth particles,
    // growth cells, window rasters): on whole multiples of each grid's cell
    // counted from this point, given in the cloud's coordinates. Callers set
    // it to the world origin (0, 0) of the file's CRS as seen in their frame,
    // so that a tile and the whole cloud it was cut from put every cell in the
    // same place and classify a point alike wherever the filter's reach stays
    // inside the tile (see ground_filter_reach). Not stored in the parameter
    // text.
    double grid_anchor_x = 0.0;
    double grid_anchor_y = 0.0;
    // The lowest z of the whole collection the cloud belongs to, in the
    // cloud's frame, or NaN for the cloud's own lowest point: the cloth starts
    // its fall from there, so that every tile's cloth falls as the whole
    // cloud's does. Not stored in the parameter text.
    double collection_min_z = std::numeric_limits<double>::quiet_NaN();
    // The plan box of the whole collection in the cloud's frame (NaN: the
    // cloud's own points), and the records the whole collection holds (0:
    // the points given). The filters that lay their frame on the data's
    // extent (the PTD's tiles and ring of virtual points, the cloth's sides)
    // take it from this box, and the PTD decides on its tiles from this
    // count, so that a tile and the whole cloud agree along the collection's
    // outline too. Not stored in the parameter text.
    double collection_min_x = std::numeric_limits<double>::quiet_NaN();
    double collection_min_y = std::numeric_limits<double>::quiet_NaN();
    double collection_max_x = std::numeric_limits<double>::quiet_NaN();
    double collection_max_y = std::numeric_limits<double>::quiet_NaN();
    std::uint64_t collection_points = 0;
    // The window of the collection the cloud was read from, in its frame
    // (NaN: all of it): the cloth reaches the collection's sides inside it.
    double window_min_x = std::numeric_limits<double>::quiet_NaN();
    double window_min_y = std::numeric_limits<double>::quiet_NaN();
    double window_max_x = std::numeric_limits<double>::quiet_NaN();
    double window_max_y = std::numeric_limits<double>::quiet_NaN();

    bool has_collection_box() const
    {
        return std::isfinite(collection_min_x) && std::isfinite(collection_min_y) &&
               std::isfinite(collection_max_x) && std::isfinite(collection_max_y) &&
               collection_min_x <= collection_max_x && collection_min_y <= collection_max_y;
    }
};

// Lays the filters' grids of `params` on the lattice of the world origin for a
// cloud whose coordinates are (world + shift) * scale, and gives the cloth the
// lowest world z of the whole collection (NaN: the cloud's own).
inline void place_ground_grids(GroundParams& params, double shift_x, double shift_y, double scale,
                               double shift_z = 0.0,
                               double collection_min_z = std::numeric_limits<double>::quiet_NaN())
{
    params.grid_anchor_x = shift_x * scale;
    params.grid_anchor_y = shift_y * scale;
    params.collection_min_z = (collection_min_z + shift_z) * scale;
}

// Tells the filters of `params` the world window (min x, min y, max x, max y)
// the cloud was read from, for coordinates (world + shift) * scale.
inline void place_ground_window(GroundParams& params, double min_x, double min_y, double max_x, double max_y,
                                double shift_x, double shift_y, double scale)
{
    params.window_min_x = (min_x + shift_x) * scale;
    params.window_min_y = (min_y + shift_y) * scale;
    params.window_max_x = (max_x + shift_x) * scale;
    params.window_max_y = (max_y + shift_y) * scale;
}

// Gives the filters of `params` the world box (min x, min y, max x, max y) of
// the whole collection and its record count, for a cloud whose coordinates
// are (world + shift) * scale.
inline void place_ground_collection(GroundParams& params, double min_x, double min_y, double max_x, double max_y,
                                    std::uint64_t records, double shift_x, double shift_y, double scale)
{
    params.collection_min_x = (min_x + shift_x) * scale;
    params.collection_min_y = (min_y + shift_y) * scale;
    params.collection_max_x = (max_x + shift_x) * scale;
    params.collection_max_y = (max_y + shift_y) * scale;
    params.collection_points = records;
}

// The line at or below v of a lattice of `cell` laid from `anchor` (v itself
// when the cell is not a positive number).
inline double ground_lattice_floor(double v, double anchor, double cell)
{
    if (!(cell > 0.0) || !std::isfinite(v) || !std::isfinite(anchor))
        return v;
    return anchor + std::floor((v - anchor) / cell) * cell;
}

// One triangle of the reusable ground TIN, vertices repeated (no index list),
// in the frame of the input points.
struct TerrainTriangle {
    float x1 = 0.0f, y1 = 0.0f, z1 = 0.0f;
    float x2 = 0.0f, y2 = 0.0f, z2 = 0.0f;
    float x3 = 0.0f, y3 = 0.0f, z3 = 0.0f;
};

static_assert(sizeof(TerrainTriangle) == 36, "TerrainTriangle must stay 36 bytes");

// The answer of every ground filter. For a non-empty input and a known method
// the mask holds exactly one byte (0 or 1) per input point, in input order.
struct GroundResult {
    std::vector<std::uint8_t> mask;
    std::uint64_t ground_count = 0;
    std::vector<TerrainTriangle> terrain_mesh; // PTD only
    // The caller's stop ended the run: mask and mesh are empty and must not
    // be used.
    bool stopped = false;

    GroundResult() = default;
    GroundResult(const GroundResult&) = default;
    GroundResult& operator=(const GroundResult&) = default;
    GroundResult(GroundResult&& other) noexcept
        : mask(std::move(other.mask)), ground_count(other.ground_count),
          terrain_mesh(std::move(other.terrain_mesh)), stopped(other.stopped)
    {
        other.mask.clear();
        other.terrain_mesh.clear();
    }
    GroundResult& operator=(GroundResult&& other) noexcept
    {
        if (this != &other) {
            mask = std::move(other.mask);
            ground_count = other.ground_count;
            terrain_mesh = std::move(other.terrain_mesh);
            stopped = other.stopped;
            other.mask.clear();
            other.terrain_mesh.clear();
        }
        return *this;
    }
};

// Parameters of the AMT v2 filter. The members the dispatcher fills from
// `GroundParams` default to the same values, so a default `GroundParams`
// gives a default record; the others are tuning values of the filter itself.
struct AMTFastParams {
    std::int32_t mode = 1; // 0 fast, 1 balanced, 2 high accuracy, 3 custom
    float scales[4] = {20.0f, 10.0f, 5.0f, 2.5f};
    std::int32_t scale_count = 4;
    float seed_percentile = 0.0f;
    float seed_height_tolerance = 0.2f;
    std::int32_t min_seed_points = 3;
    float radius_factor = 1.75f;
    std::int32_t min_neighbors = 6;
    std::int32_t max_neighbors = 24;
    float up_tolerance = 0.22f;
    float down_tolerance = 0.08f;
    float up_tolerance_per_degree = 0.012f;
    float rms_factor = 1.2f;
    float up_tolerance_per_scale = 0.01f;
    float max_normal_distance = 0.3f;
    float max_insertion_angle = 18.0f;
    float max_slope = 50.0f;
    float max_multiscale_sd = 0.45f;
    std::int32_t multiscale_min_count = 2;
    float final_snap = 0.12f;
    float base_radius = 1.0f;
    std::int32_t isolated_max_count = 2;
    float obvious_canopy_height = 12.0f;
    float convergence_fraction = 0.0005f;
    std::int32_t iterations_per_scale = 4;
    std::int32_t threads = 0; // 0 or less = hardware threads
    // Metres per unit of the cloud's coordinates; every length above is in
    // metres and the filter converts it. Presets keep these, as `threads`.
    double horizontal_unit_m = 1.0;
    double vertical_unit_m = 1.0;
    // The cloud's coordinates of the point the seed cells and the canopy
    // grid are counted from (see GroundParams::grid_anchor_x); presets keep it.
    double anchor_x = 0.0;
    double anchor_y = 0.0;
};

// What the AMT v2 filter answers.
struct AMTFastResult {
    std::vector<std::uint8_t> mask;
    std::uint64_t ground_count = 0;
    std::uint64_t plane_fits = 0;
    std::uint64_t neighbor_searches = 0;
    std::uint64_t candidate_tests = 0;
    double seconds = 0.0;
};

} // namespace tarvik
