#pragma once
// Silva et al. 2016 crown delineation on a canopy height model: treetops are
// local maxima of the (optionally smoothed) CHM found with a fixed window, a
// window chosen from the canopy cover or a height-variable window; each crown
// takes the CHM cells nearest to its treetop within a radius proportional to
// the tree height that are not lower than a share of that height.

#include <vector>

#include "canopy/segmentation_types.h"
#include "canopy/tree_detection_params.h"
#include "pointcloud/point.h"
#include "pointcloud/point_cloud.h"
#include "terrain/dtm_grid.h"
#include "terrain/height_grid.h"

namespace forestseg {

// The core. Result method key "SilvaEtAl2016"; crowns indexed by tree id.
Result segment_silva2016(const Raster& raster, const PointInputs& points,
                         const tarvik::ForestSegParams& params, const tarvik::SegmentationProgress& progress);

} // namespace forestseg

namespace tarvik {

// The height-variable window's crown diameter a + b H + c H², in metres.
struct SilvaWindowModel {
    double a;
    double b;
    double c;
};

// Crown diameter models of Popescu and Wynne (2004): deciduous, pine and the
// combined relation; any other model uses the user's coefficients.
SilvaWindowModel silva2016_window_model(const Silva2016Params& params);

// Percent of the counted CHM cells (no mask, or a non-zero mask entry, and a
// finite value) at or above the canopy height; 0 when no cell is counted.
float silva2016_canopy_cover(const HeightGrid& chm, float canopy_height_threshold);

// The Silva 2016 fields of a default ForestSegParams filled from the user's
// settings: the detection window (fixed, from the canopy cover, or the
// height-variable model), smoothing, heights and crown limits. Reports the
// window choice at 8 percent.
ForestSegParams silva2016_forestseg_params(const HeightGrid& chm, const Silva2016Params& params,
                                           const SegmentationProgress& progress);

// The front: fills the core's parameters and runs it through run_forestseg.
// Throws std::runtime_error with the bridge's message when the run fails.
TreeDetectionOutput segment_trees_silva2016(const PointCloud& cloud, const HeightGrid& chm, const DTMGrid& dtm,
                                            bool heights_normalized, const Silva2016Params& params,
                                            SegmentationProgress progress);
TreeDetectionOutput segment_trees_silva2016(const std::vector<Point>& points, const HeightGrid& chm,
                                            const DTMGrid& dtm, bool heights_normalized,
                                            const Silva2016Params& params, SegmentationProgress progress);

} // namespace tarvik
