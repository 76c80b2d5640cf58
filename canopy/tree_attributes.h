#pragma once
// The records exchanged about measured trees (the settings of the tree
// measurement, one measured tree, one point of one tree, the structural
// condition classes) and the tree metrics table written from them.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvik {

// Settings of the Individual Tree Metrics tool. The defaults are the ones the
// tool dialogs, the workflow node and the command line start from.
struct TreeAnalysisParams {
    std::int32_t vertical_bins = 32;           // height slices; the measurement clamps to 16..96
    std::int32_t min_points = 30;              // fewer points: the tree is not measured
    float stem_search_fraction = 0.62f;
    float minimum_stem_height = 1.30f;         // metres
    float crown_expansion_factor = 2.75f;
    std::int32_t crown_base_persistence_bins = 3;
    std::int32_t crown_base_method = 1;        // 0 radial expansion, 1 profile inflection, 2 height percentile
    std::int32_t crown_geometry_method = 0;    // 0 radial percentile, 1 principal axes, 2 filtered hull
    float crown_base_height_percentile = 0.15f;
    float crown_radius_percentile = 0.95f;
    float crown_outlier_mad_multiplier = 3.5f;
    bool compute_height_distribution = true;
    bool compute_crown_geometry = true;
    bool compute_crown_morphology = true;
    bool compute_structural_condition = true;
    float leaning_threshold_deg = 12.0f;
    float fallen_threshold_deg = 62.0f;
    float snag_crown_ratio = 0.10f;
    float alpha_radius_v2 = 0.0f;              // 0 = automatic
    bool convex_hull_volume = false;           // false "AlphaShape3D", true "3D convex hull"
    std::int32_t mode = 0;                     // 0 Fast, 1 Balanced, 2 Detailed
    std::int32_t alpha_max_points = 2500;
    bool compute_alpha_volume = false;
    bool generate_alpha_surface = false;
    double alpha_soft_time_limit_seconds = 30.0;
    // Set by the Catalog tile stage: only trees inside the core rectangle get
    // a crown volume, so that buffer trees are not measured twice.
    bool restrict_alpha_to_core = false;
    double core_min_x = 0.0;
    double core_min_y = 0.0;
    double core_max_x = 0.0;
    double core_max_y = 0.0;
};

// One point of one tree as the measurement sees it.
struct TreePoint {
    float x = 0.0f;
    float y = 0.0f;
    float height = 0.0f; // above ground, never negative
};

enum class TreeCondition : std::uint8_t {
    Upright = 0,
    Leaning = 1,
    Fallen = 2,
    BrokenTop = 3,
    SnappedStem = 4,
    StandingSnag = 5,
    FallenSnag = 6,
};

// "Upright", "Leaning", … ; "Unknown" for a code outside the table.
const char* tree_condition_name(int code);

// One measured tree. Lengths in metres, heights above ground, positions in the
// cloud's local frame.
struct TarvikTreeAttribute {
    std::uint32_t tree_id = 0;
    float x = 0.0f;
    float y = 0.0f;
    float HMAX = 0.0f;
    float CRAD = 0.0f;
    float CBH = 0.0f;
    float CPA = 0.0f;
    std::uint8_t condition = 0; // TreeCondition code
    float condition_confidence = 0.0f;
    float lean_deg = 0.0f;
    float lean_azimuth_deg = 0.0f;
    float stem_top_height = 0.0f;
    float height = 0.0f;
    float crown_point_fraction = 1.0f;
    float CL = 0.0f;
    float CV = 0.0f;
    float CSA = 0.0f;
    float crown_diameter = 0.0f;
    float cl_to_diameter = 0.0f;
    float diameter_to_cl = 0.0f;
    float cbh_to_height = 0.0f;
    float cl_to_height = 0.0f;
    float diameter_to_height = 0.0f;
    float cl_to_cbh = 0.0f;
    float diameter_to_cbh = 0.0f;
    float surface_to_volume = 0.0f;
    float HMEAN = 0.0f;
    float HSD = 0.0f;
    float HVAR = 0.0f;
    float HSKEW = 0.0f;
    float HKUR = 0.0f;
    // H5TH, H15TH, H20TH, H25TH, H30TH, H50TH, H70TH, H80TH, H90TH, H95TH, H99TH.
    std::array<float, 11> height_percentiles{};
    float crown_diameter_major = 0.0f;
    float crown_diameter_minor = 0.0f;
    float CRAT = 0.0f;
    float CRT = 0.0f;
    float CFI = 0.0f;
    float CTI = 0.0f;
    float CSR = 0.0f;
    std::int32_t cbh_method = 1;
    std::int32_t crown_geometry_method = 0;
    std::uint8_t alpha_volume_valid = 0;
    bool volume_from_alpha_shape = false;
    bool volume_from_convex_hull = false;
    // Boundary triangles of the crown shape, three vertices each, as
    // (local x, local y, height).
    std::vector<std::array<float, 3>> crown_surface;
    float stem_radius = 0.0f;
    float stem_continuity = 0.0f;
    float stem_base_x = 0.0f;
    float stem_base_y = 0.0f;
    float stem_at_cbh_x = 0.0f;
    float stem_at_cbh_y = 0.0f;
    float crown_base_x = 0.0f;
    float crown_base_y = 0.0f;
    float crown_top_x = 0.0f;
    float crown_top_y = 0.0f;
    float top_height = 0.0f;
};

// The 37-column header of the tree metrics table, without a line end.
std::string tree_metrics_csv_header();

// One table row without a line end; the x and y columns carry the given world
// coordinates. CV and CSA are empty cells when no crown shape was computed
// for the tree (neither volume flag set).
std::string tree_metrics_csv_row(const TarvikTreeAttribute& tree, double world_x, double world_y);

// One row with the record's local position turned into world coordinates:
// local / s + offset, s = |scale|, or 1 when |scale| is not above 1e-15.
std::string tree_metrics_csv_row_world(const TarvikTreeAttribute& tree, double offset_x, double offset_y,
                                       double scale);

// Writes the whole table (header, then one world-coordinate row per record in
// order). An empty path writes nothing and succeeds. The file appears only
// when it was written completely; on failure the message names the path.
bool write_tree_metrics_csv(const std::filesystem::path& path, const std::vector<TarvikTreeAttribute>& trees,
                            double offset_x, double offset_y, double scale, std::string* error = nullptr);

} // namespace tarvik
