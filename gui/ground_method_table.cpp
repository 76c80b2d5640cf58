/*
 * Builds the tables that describe the settings of the ground classification methods: a list of
 * titles and, for each method, a page with its description and fields. Small builder functions
 * turn one table row into a field record with a label, key, kind, bounds and a pointer to the
 * GroundParams member it stands for. makePages puts the rows together, and the two public
 * functions each build their list on first use and return the same object afterwards. Both lists
 * run in the same order, so one index names the same method in each.
 */
#include "gui/ground_method_table.h"

namespace tarvik {

namespace {

using P = GroundParams;

// Fills in what the four kinds of field share and binds the field to no member. The builders below
// call it first and then set the one member pointer that fits the kind, so kind and pointer must
// agree: whoever reads a field has to pick the pointer by its kind.
GroundPageField field(const char* label, const char* key, GroundFieldKind kind, double min, double max)
{
    GroundPageField f;
    f.label = label;
    f.key = key;
    f.kind = kind;
    f.min = min;
    f.max = max;
    return f;
}

// Describes a float parameter. A pointer to member names a place in GroundParams rather than in
// one object, so a single static table serves any parameter record: for a record p the value is
// p.*f.real. The compiler guards the row's type, since an integer member does not convert to float
// P::*.
GroundPageField real(const char* label, const char* key, double min, double max, float P::*member)
{
    GroundPageField f = field(label, key, GroundFieldKind::Real, min, max);
    f.real = member;
    return f;
}

GroundPageField whole(const char* label, const char* key, double min, double max, std::int32_t P::*member)
{
    GroundPageField f = field(label, key, GroundFieldKind::Whole, min, max);
    f.whole = member;
    return f;
}

// Describes a yes/no parameter. It has no range, so both bounds are passed as 0 and carry no
// meaning.
GroundPageField check(const char* label, const char* key, bool P::*member)
{
    GroundPageField f = field(label, key, GroundFieldKind::Check, 0.0, 0.0);
    f.check = member;
    return f;
}

// Describes an integer parameter picked from a named list. It shares the `whole` pointer with
// plain number fields, so the kind is what tells the two apart. The list must hold at least one
// entry, because the upper bound is its size less one in unsigned arithmetic.
GroundPageField choice(const char* label, const char* key, std::vector<const char*> entries, std::int32_t P::*member)
{
    // The bounds cover zero-based positions in the list: the four AMT modes give 0 to 3, with 0
    // for Fast and 3 for Custom. Reordering the entries would change which name a number stands
    // for.
    GroundPageField f = field(label, key, GroundFieldKind::Choice, 0.0, static_cast<double>(entries.size() - 1));
    f.whole = member;
    // Moved only after its size has been read above, since a moved-from vector need not keep its
    // elements.
    f.choices = std::move(entries);
    return f;
}

// Lists the pages in the order of groundMethodTitles: a page added, dropped or moved here needs
// the same change there, as nothing in this code compares the two. Within a page each row's key
// repeats the name of the member it points to, which makes a wrongly bound row easy to spot.
// Labels may count differently: "Scale 1 (m)" goes with amt_scale0 and "Scale 4 (m)" with
// amt_scale3.
std::vector<GroundMethodPage> makePages()
{
    // Bounds are constants set row by row, and none follows from another field's value. Signs
    // matter: the low-outlier epsilon runs from -100 to 0, while the WLS values g, w, a and b
    // accept either sign. Zero is a legal choice for some rows, such as the surface smoothing
    // passes and the thread count, where it means automatic.
    return {
        {"Progressive TIN densification. Seed resolution controls initial low-point spacing; angle and distance "
         "govern densification.",
         {
             real("Seed resolution (m)", "ptd_seed_resolution", 0.001, 10000, &P::ptd_seed_resolution),
             // An angle of 0 is a legitimate (flat-only) setting; lengths are not.
             real("Maximum angle (deg)", "ptd_max_angle_deg", 0, 90, &P::ptd_max_angle_deg),
             real("Maximum distance (m)", "ptd_max_distance", 0.001, 10000, &P::ptd_max_distance),
             real("Minimum ground spacing (m)", "ptd_spacing", 0.001, 10000, &P::ptd_spacing),
             real("Virtual TIN buffer (m)", "ptd_buffer", 0.001, 10000, &P::ptd_buffer),
             whole("Maximum iterations", "ptd_max_iterations", 1, 500, &P::ptd_max_iterations),
             check("Remove low ground spikes/outliers", "ptd_remove_low_outliers", &P::ptd_remove_low_outliers),
         }},
        {"Evans & Hudak MCC. Tarvik uses the three scale domains 0.5s, s, and 1.5s with convergence at each scale.",
         {
             real("Scale domain 2 spacing s (m)", "mcc_scale", 0.05, 1000, &P::mcc_scale),
             real("Curvature threshold t", "mcc_curvature", 0.001, 100, &P::mcc_curvature),
             whole("Maximum passes / scale", "mcc_passes", 1, 100, &P::mcc_passes),
         }},
        {"Original Cloth Simulation Filter implementation (Zhang et al. 2016).",
         {
             real("Class threshold (m)", "csf_class_threshold", 0.001, 1000, &P::csf_class_threshold),
             real("Cloth resolution (m)", "csf_cloth_resolution", 0.001, 1000, &P::csf_cloth_resolution),
             real("Time step", "csf_time_step", 0.001, 1000, &P::csf_time_step),
             whole("Rigidness (1 steep, 2 relief, 3 flat)", "csf_rigidness", 1, 3, &P::csf_rigidness),
             whole("Iterations", "csf_iterations", 1, 5000, &P::csf_iterations),
             check("Slope post-processing / cloth smoothing", "csf_slope_smooth", &P::csf_slope_smooth),
         }},
        {"Zhang et al. progressive morphological filter, using an optimized raster minimum surface and diamond "
         "opening.",
         {
             real("Cell size (m)", "pmf_cell_size", 0.001, 10000, &P::pmf_cell_size),
             real("Maximum window size (m)", "pmf_max_window_size", 0.001, 10000, &P::pmf_max_window_size),
             real("Slope", "pmf_slope", 0.001, 10000, &P::pmf_slope),
             real("Initial distance (m)", "pmf_initial_distance", 0.001, 10000, &P::pmf_initial_distance),
             real("Maximum distance (m)", "pmf_max_distance", 0.001, 10000, &P::pmf_max_distance),
             real("Window-growth base", "pmf_base", 0.001, 10000, &P::pmf_base),
             check("Exponentially grow window sizes", "pmf_exponential", &P::pmf_exponential),
         }},
        {"Simple Morphological Filter (Pingel et al. 2013), following PDAL parameter conventions.",
         {
             real("Cell size (m)", "smrf_cell", 0.001, 10000, &P::smrf_cell),
             real("Slope", "smrf_slope", 0.001, 10000, &P::smrf_slope),
             real("Maximum window (m)", "smrf_window", 0.001, 10000, &P::smrf_window),
             real("Elevation scalar", "smrf_scalar", 0.001, 10000, &P::smrf_scalar),
             real("Elevation threshold (m)", "smrf_threshold", 0.001, 10000, &P::smrf_threshold),
             real("Low-outlier threshold (m)", "smrf_low_outlier", 0.001, 10000, &P::smrf_low_outlier),
         }},
        {"Weighted Linear Least Squares / Iterative Robust Interpolation using Kraus-Pfeifer weighting. This fits "
         "an iteratively reweighted terrain surface.",
         {
             real("Intermediate surface cell size (m)", "wls_cell_size", 0.1, 1000, &P::wls_cell_size),
             real("g shift (m)", "wls_g", -10000, 10000, &P::wls_g),
             real("w upper-ground offset (m)", "wls_w", -10000, 10000, &P::wls_w),
             real("a steepness", "wls_a", -10000, 10000, &P::wls_a),
             real("b steepness", "wls_b", -10000, 10000, &P::wls_b),
             whole("Iterations", "wls_iterations", 1, 50, &P::wls_iterations),
             whole("Surface smoothing passes", "wls_smooth_passes", 0, 10, &P::wls_smooth_passes),
             check("Use final surface tolerance instead of weight support", "wls_use_tolerance",
                   &P::wls_use_tolerance),
             real("Final tolerance (m)", "wls_tolerance", 0, 100, &P::wls_tolerance),
         }},
        {"Advanced paper-inspired multi-view / multi-resolution hierarchical cloth workflow. Adaptive seeds preserve "
         "steep terrain, while hierarchical refinement and bidirectional spike suppression improve robustness to "
         "outliers. Original CSF remains available separately.",
         {
             real("Cell / initial cloth resolution (m)", "mvhcs_cell_size", 0.1, 100, &P::mvhcs_cell_size),
             real("Minimum adaptive window (m)", "mvhcs_min_window", 0.1, 1000, &P::mvhcs_min_window),
             real("Maximum adaptive window (m)", "mvhcs_max_window", 0.1, 1000, &P::mvhcs_max_window),
             real("Window height-change Hs (m)", "mvhcs_window_height", 0.01, 100, &P::mvhcs_window_height),
             real("Multi-view rotation interval (deg)", "mvhcs_rotation_interval_deg", 0.1, 45,
                  &P::mvhcs_rotation_interval_deg),
             real("Initial ground height h (m)", "mvhcs_initial_height", 0.01, 100, &P::mvhcs_initial_height),
             real("Height increment e / hierarchy (m)", "mvhcs_height_increment", 0, 100, &P::mvhcs_height_increment),
             real("Low-outlier epsilon (m)", "mvhcs_low_outlier_threshold", -100, 0, &P::mvhcs_low_outlier_threshold),
             whole("Hierarchies", "mvhcs_hierarchies", 1, 4, &P::mvhcs_hierarchies),
         }},
        {"Optimized Adaptive Multi-Scale Terrain filter. The v2 engine uses a contiguous spatial grid, fixed-size "
         "neighbor buffers, active-candidate pruning, online multiscale statistics, parallel two-phase candidate "
         "evaluation, early convergence, and conservative canopy pre-rejection. All source points remain available "
         "for classification; renderer LOD is never used as processing input.",
         {
             // Fast, Balanced and High Accuracy are presets inside the engine:
             // they override every value below except the thread count.
             choice("Performance / accuracy mode", "amt_mode", {"Fast", "Balanced", "High Accuracy", "Custom"},
                    &P::amt_mode),
             whole("Number of scales", "amt_scale_count", 1, 4, &P::amt_scale_count),
             real("Scale 1 (m)", "amt_scale0", 0.001, 10000, &P::amt_scale0),
             real("Scale 2 (m)", "amt_scale1", 0.001, 10000, &P::amt_scale1),
             real("Scale 3 (m)", "amt_scale2", 0.001, 10000, &P::amt_scale2),
             real("Scale 4 (m)", "amt_scale3", 0.001, 10000, &P::amt_scale3),
             // The record's 0 is below the box's floor, so the box shows and
             // returns 0.001.
             real("Seed percentile", "amt_seed_percentile", 0.001, 0.5, &P::amt_seed_percentile),
             real("Seed height tolerance (m)", "amt_seed_height_tolerance", 0.001, 10000,
                  &P::amt_seed_height_tolerance),
             whole("Minimum points / seed cell", "amt_min_seed_points", 1, 100, &P::amt_min_seed_points),
             real("Neighborhood radius factor", "amt_radius_factor", 0.001, 10000, &P::amt_radius_factor),
             whole("Minimum ground neighbors", "amt_min_neighbors", 3, 64, &P::amt_min_neighbors),
             whole("Maximum ground neighbors", "amt_max_neighbors", 4, 64, &P::amt_max_neighbors),
             real("Upward tolerance (m)", "amt_up_tolerance", 0.001, 10000, &P::amt_up_tolerance),
             real("Downward tolerance (m)", "amt_down_tolerance", 0.001, 10000, &P::amt_down_tolerance),
             real("Maximum normal distance (m)", "amt_max_normal_distance", 0.001, 10000,
                  &P::amt_max_normal_distance),
             real("Maximum insertion angle (deg)", "amt_max_insertion_angle", 0.1, 89, &P::amt_max_insertion_angle),
             real("Maximum terrain slope (deg)", "amt_max_slope", 0.1, 89, &P::amt_max_slope),
             real("Maximum multiscale SD (m)", "amt_max_multiscale_sd", 0.001, 10000, &P::amt_max_multiscale_sd),
             real("Final snap tolerance (m)", "amt_final_snap", 0.001, 10000, &P::amt_final_snap),
             real("Obvious-canopy prefilter height (m)", "amt_obvious_canopy_height", 0.001, 10000,
                  &P::amt_obvious_canopy_height),
             whole("CPU threads (0 = auto)", "amt_threads", 0, 64, &P::amt_threads),
         }},
    };
}

} // namespace

// A title's position is also its page's position in groundMethodPages; index 2, for example, is
// CSF in both.
const std::vector<const char*>& groundMethodTitles()
{
    // Holds pointers to string literals, which live as long as the program, so callers may keep
    // them.
    static const std::vector<const char*> titles = {
        "PTD - Progressive TIN Densification",
        "MCC - Multiscale Curvature Classification",
        "CSF - Cloth Simulation Filter",
        "PMF - Progressive Morphological Filter",
        "SMRF - Simple Morphological Filter",
        "WLS / IRI - Kraus-Pfeifer robust interpolation",
        "MV-HCS - Multi-view hierarchical cloth (advanced)",
        "AMT v2 - Adaptive Multi-Scale Terrain (optimized)",
    };
    return titles;
}

const std::vector<GroundMethodPage>& groundMethodPages()
{
    // makePages runs once, on the first call, and C++ makes that initialisation thread-safe. Later
    // calls return the same const vector, so a reference to a page or field stays valid while the
    // program runs.
    static const std::vector<GroundMethodPage> pages = makePages();
    return pages;
}

} // namespace tarvik
