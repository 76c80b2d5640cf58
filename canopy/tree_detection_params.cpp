/*
 * Restores usable settings to a tree-detection record that arrives blank, and holds the one table
 * that ties method codes to their dialog names.
 */
#include "canopy/tree_detection_params.h"

namespace tarvik {

// The test is one conjunction over several methods' sizes, so a single usable one, such as li_dt1
// = 1.3, keeps the whole record as it is.
void TreeDetectionParams::repair_blank()
{
    // Written so that a NaN anywhere makes the record count as not blank.
    const bool blank = silva2016.silva_smoothing_window <= 1 && silva2016.silva_treetop_window <= 1 &&
                       silva2016.silva_min_tree_height <= 0.0f && silva2016.silva_max_crown_radius <= 0.11f &&
                       li2012.li_dt1 <= 0.0f && li2012.li_dt2 <= 0.0f && li2012.li_search_radius <= 0.0f &&
                       dalponte2016.dalponte_max_crown_radius <= 0.0f &&
                       watershed.watershed_max_crown_radius <= 0.0f &&
                       regiongrow.regiongrow_max_crown_radius <= 0.0f && ferraz2016.ferraz_max_iterations <= 1 &&
                       forestseg.yang_gaussian_window <= 1 && forestseg.yang_sigma <= 0.0011;
    if (!blank)
        return;
    // The two choices to keep are copied into the fresh record first, because the assignment to
    // *this overwrites everything.
    TreeDetectionParams defaults;
    defaults.method = method;
    defaults.crown_from_segments = crown_from_segments;
    *this = defaults;
}

const std::vector<TreeMethodInfo>& tree_detection_methods()
{
    // Built once on first call; the returned reference stays valid until the program ends.
    static const std::vector<TreeMethodInfo> methods = {
        {0, "Silva et al. 2016", true},
        {1, "Li et al. 2012 (3D point cloud)", false},
        {2, "Dalponte & Coomes 2016", true},
        {3, "Marker-controlled Watershed (generic)", true},
        {4, "CHM Region Growing (generic)", true},
        {5, "Falkowski et al. 2006 SWA", true},
        {6, "Ferraz et al. 2016 AMS3D", false},
        {7, "Yang et al. 2020 watershed + 3D profiles", true},
    };
    return methods;
}

} // namespace tarvik
