#pragma once
// Dalponte and Coomes 2016 region growing on a canopy height model: treetops
// are local maxima with a window that widens with the cell's height; each
// crown grows outwards from its treetop one ring of four-connected cells per
// pass while the cells stay within the crown radius and high enough relative
// to the treetop and to the crown's mean height.

#include <vector>

#include "canopy/segmentation_types.h"
#include "canopy/tree_detection_params.h"
#include "pointcloud/point.h"
#include "pointcloud/point_cloud.h"
#include "terrain/dtm_grid.h"
#include "terrain/height_grid.h"

namespace forestseg {

// Treetops of the working raster, highest first, ids 1..n.
std::vector<TreeTop> dalponte_find_treetops(const Raster& raster, const tarvik::ForestSegParams& params);

// The core (reads the dalponte_ fields). Result method key
// "Dalponte & Coomes 2016"; crowns indexed by tree id.
Result segment_dalponte2016(const Raster& raster, const PointInputs& points,
                            const tarvik::ForestSegParams& params);

} // namespace forestseg

namespace tarvik {

// The Dalponte fields of a default ForestSegParams filled from the user's
// settings (treetop window bounds around the user's window, crown diameter of
// at least 5 m).
ForestSegParams dalponte2016_forestseg_params(const DalponteParams& params);

// The front. Throws std::runtime_error with the bridge's message on failure.
TreeDetectionOutput segment_trees_dalponte2016(const PointCloud& cloud, const HeightGrid& chm, const DTMGrid& dtm,
                                               bool heights_normalized, const DalponteParams& params,
                                               SegmentationProgress progress);
TreeDetectionOutput segment_trees_dalponte2016(const std::vector<Point>& points, const HeightGrid& chm,
                                               const DTMGrid& dtm, bool heights_normalized,
                                               const DalponteParams& params, SegmentationProgress progress);

} // namespace tarvik
