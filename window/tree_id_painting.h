#pragma once
// Tree ids for the displayed points when only a tree list is at hand (a
// Catalog run detected its trees tile by tile on other point sets, or the
// per-point ids of a workflow run do not match the resident points): each
// point above the ground takes the id of the nearest tree whose crown radius
// reaches it, so that "Individual Tree ID" colouring shows the crowns.

#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

#include "canopy/tree_attributes.h"
#include "pointcloud/point.h"

namespace tarvik {

class QtSceneModel;
class TarvikMainWindow;

// The ground elevation under (x, y) in the local frame; false when there is none.
using TreeIdGround = std::function<bool(float x, float y, float& ground)>;

// Writes the ids into the points and into `ids` (resized to the points).
// Ground, low-noise, water and high-noise points (classes 2, 7, 9, 18), and
// points less than `heightThreshold` above their ground, keep 0. A tree
// claims the points within its crown radius (at least 0.25); the nearest
// tree wins, on a tie the earlier one. Nothing changes for an empty list or
// no points.
// `eligible` (empty: every point) leaves the points it refuses at 0.
void tarvikPaintTreeIds(std::vector<Point>& points, std::vector<std::uint32_t>& ids,
                        const std::vector<TarvikTreeAttribute>& trees, const TreeIdGround& ground,
                        double heightThreshold, const std::function<bool(const Point&)>& eligible = {});

// The points the scene's tree list may claim: those of its tree-id area's
// sources inside its processed tiles; empty when the area is everywhere.
std::function<bool(const Point&)> tarvikTreeIdEligibility(const QtSceneModel& scene);

// The lowest z of the non-ground points in cells of 3 x 3 local units: the
// ground estimate when no terrain model is available.
TreeIdGround tarvikLocalMinimumGround(const std::vector<Point>& points);

// A DTM raster file as ground: the nearest cell of band 1, read into the
// scene's local frame as a loaded DTM layer is. Empty when the file does not
// open or read.
TreeIdGround tarvikDtmFileGround(const QString& path, const QtSceneModel& scene);

// The scene's resident points get the ids of the scene's tree list. Ground
// from the normalised heights, else the scene's DTM, else "final_DTM.tif" of
// the current run's products or the project's "State/DTM/merged_DTM.tif",
// else the local minima. Only points of the scene's tree-id area take ids.
// Logs and refreshes nothing; returns the points that could take an id.
std::size_t tarvikPaintTreeIdFromTreeList(TarvikMainWindow& window);

} // namespace tarvik
