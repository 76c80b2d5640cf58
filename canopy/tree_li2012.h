#pragma once
// Individual trees segmented directly on the points after Li et al. (2012):
// the points are taken from the highest down, and each one joins the tree of
// its nearest already labelled neighbour, starts a new tree or stays
// unlabelled by distance rules. Lower points (and, in vegetation-only mode,
// class-6 points) may attach to an existing tree but never start one; an
// optional voxel segments one representative per voxel and copies its tree
// id to the whole voxel. Works on heights above ground; no canopy raster.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "canopy/tree_detection_params.h"
#include "pointcloud/point.h"
#include "terrain/dtm_grid.h"

namespace tarvik {

// Settings of the method. Values out of range are brought into range by the
// method itself (see the .cpp); callers that want to refuse them check first.
struct TreeSegParams {
    float dt1 = 1.3f;                // attachment distance at or below upper_height
    float dt2 = 1.8f;                // attachment distance above upper_height
    float search_radius = 2.2f;      // local-top radius; 0 switches the test off
    float upper_height = 15.0f;
    float min_height = 2.0f;         // lowest height that may start or carry a tree
    float speed_up = 10.0f;          // largest expected crown radius
    bool vegetation_only = true;     // classes 3, 4, 5 only when the cloud has them
    float optimization_voxel = 0.0f; // 0 = every point
    bool include_lower_points = true;
    float lower_attach_radius = 1.0f;
    bool include_class6_stems = true;
};

// The settings filled field by field from the tree-detection group.
TreeSegParams tree_seg_params_from(const Li2012Params& li);

// One input point: horizontal position and height above ground.
struct LiPoint {
    float x = 0.0f;
    float y = 0.0f;
    float height = 0.0f;
};

// (done, total, message).
using LiProgress = std::function<void(std::int32_t, std::int32_t, const std::string&)>;

// Tree label per point (0 = no tree); ids 1, 2, … by descending seed height.
// `classes` may be null or shorter than the points (missing entries count as
// class 0). The neighbour scans run on the worker pool (worker_count()
// workers); the labels do not depend on the count, and progress is reported on
// the calling thread. No cancellation, never throws on ordinary input.
std::vector<std::uint32_t> segment_trees_li2012(const TreeSegParams& params, const std::vector<LiPoint>& points,
                                                const std::vector<std::uint8_t>* classes,
                                                const LiProgress& progress);

// The input triples of a resident cloud: z as the height when heights are
// normalised, else z minus the DTM sample; a point where the DTM gives no
// height gets -1000000 and never takes part.
std::vector<LiPoint> li2012_points(const std::vector<Point>& points, const DTMGrid& dtm, bool heights_normalized);

// How one run lays out its work; none of it changes the labels. For tests.
struct Li2012Layout {
    // Cell count above which the neighbour grid switches from a dense array
    // to a map of occupied cells.
    std::uint64_t dense_cell_limit = 50000000;
    // Points whose neighbour scans run side by side; 0 = chosen from the size.
    std::size_t batch_points = 0;
    // Workers of the scans; 0 = worker_count().
    int workers = 0;
};

std::vector<std::uint32_t> segment_trees_li2012_with_layout(const TreeSegParams& params,
                                                            const std::vector<LiPoint>& points,
                                                            const std::vector<std::uint8_t>* classes,
                                                            const LiProgress& progress, const Li2012Layout& layout);

} // namespace tarvik
