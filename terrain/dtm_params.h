#pragma once
// The parameter record of DTM interpolation, shared by the tool dialogs, the
// workflow nodes, the command-line tools, the Catalog and the DTM engine. The
// defaults live here and nowhere else; the engine clamps what it reads.

#include <cstdint>
#include <span>
#include <string_view>

namespace tarvik {

// Method codes of DTMParams::method. The method table (dtm_methods.h) holds the
// display name and the engine path of each one.
enum class DtmMethod : std::int32_t {
    CellMean = 0,
    CellMinimum = 1,
    KnnIdw = 2,
    NearestNeighbour = 3,
    Tin = 4,
    AdaptiveIdw = 5,
    NaturalNeighbor = 6,
    Kriging = 7,
    MovingLeastSquares = 8,
    RadialBasisFunction = 9,
    ThinPlateSpline = 10,
    HybridTinIdw = 11,
};

// The finest DTM cell the engine makes (metres); a finer request is held to
// it, and the console tools refuse one.
inline constexpr double kMinimumDtmResolution = 0.02;

struct DTMParams {
    std::int32_t method = 4;
    float resolution = 0.5f; // the engine uses max(resolution, kMinimumDtmResolution)
    bool align_grid = true;
    // Where the alignment lattice is anchored, in the resident frame; callers
    // put the world origin here so that tiles of one collection share a lattice.
    double align_origin_x = 0.0;
    double align_origin_y = 0.0;
    std::int32_t minimum_points = 1;
    std::int32_t minimum_neighbors = 3;
    std::int32_t threads = 0; // 0 or less = all hardware threads; at most 32
    bool restrict_extent = false;
    double extent_min_x = 0.0;
    double extent_min_y = 0.0;
    double extent_max_x = 0.0;
    double extent_max_y = 0.0;
    bool clip_to_data_footprint = true;
    float footprint_support_radius = 2.0f; // 0 = exactly the footprint; negative = max(2 x cell, 1 m)
    bool remove_edge_artifacts = true;
    std::int32_t cell_fill_radius = 4; // cells
    float cell_fill_power = 2.0f;
    float search_radius = 50.0f;
    std::int32_t idw_k = 10;
    float idw_power = 2.0f;
    float idw_rmax = 50.0f;
    std::int32_t adaptive_idw_k_min = 6;
    std::int32_t adaptive_idw_k_max = 20;
    float adaptive_idw_power = 2.0f;
    float adaptive_idw_rmax = 50.0f;
    float adaptive_idw_density_response = 2.0f;
    float tin_max_edge = 0.0f; // 0 or less = the interpolator's own limit
    bool tin_extrapolate = true;
    std::int32_t tin_extrapolate_k = 10;
    float tin_extrapolate_power = 2.0f;
    float tin_extrapolate_rmax = 50.0f;
    std::int32_t natural_neighbor_k = 12;
    float natural_neighbor_rmax = 50.0f;
    std::int32_t kriging_model = 0; // 0 spherical, 1 exponential, 2 Gaussian
    std::int32_t kriging_k = 10;
    float kriging_rmax = 50.0f;
    float kriging_sill = 0.59f;
    float kriging_range = 874.0f;
    float kriging_nugget = 0.0f;
    float kriging_regularization = 0.000001f;
    std::int32_t mls_k = 20;
    float mls_rmax = 20.0f;
    std::int32_t mls_order = 1; // 1 linear, 2 quadratic
    float mls_sigma = 4.0f;
    float mls_regularization = 0.000001f;
    std::int32_t rbf_type = 0; // 0 multiquadric, 1 inverse multiquadric, 2 Gaussian, 3 thin-plate kernel
    std::int32_t rbf_k = 20;
    float rbf_rmax = 30.0f;
    float rbf_epsilon = 1.0f;
    float rbf_regularization = 0.01f;
    std::int32_t tps_k = 20;
    float tps_rmax = 30.0f;
    float tps_regularization = 0.0001f;
    float hybrid_tin_max_edge = 0.0f;
    std::int32_t hybrid_idw_k = 8;
    float hybrid_idw_power = 2.0f;
    float hybrid_idw_rmax = 50.0f;
    // Metres per unit of the points' x and y (0.3048 for a cloud in feet,
    // divided by a load scale); the engine's own lengths are metres. Not part
    // of the text form: set where the record's lengths are turned into the
    // cloud's units.
    double horizontal_unit_m = 1.0;
    // The resolution in double precision when it was converted from the unit
    // it was given in (see lattice_step); 0 = none. Not part of the text form.
    double resolution_exact = 0.0;
    // Kept for the record's stored layout; neither the text form nor the
    // engine reads it.
    std::int32_t record_revision = 4;
};

// One field of the key=value parameter text: its key (the field name) and
// where it lives in the record. Exactly one member pointer is set.
struct DtmParamField {
    std::string_view key;
    std::int32_t DTMParams::*int_member = nullptr;
    float DTMParams::*float_member = nullptr;
    bool DTMParams::*bool_member = nullptr;
};

// The fields that travel in the parameter text, in their text order (from
// "method" to "hybrid_idw_rmax"). The alignment anchor, the extent window and
// the trailing revision are not among them.
std::span<const DtmParamField> dtm_param_fields();

} // namespace tarvik
