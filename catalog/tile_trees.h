#pragma once
// The tree steps of a Catalog tile, shared by the parallel tile stages and the
// catalog terrain pipeline so that a tile's trees come out alike whichever
// runs them: the tree labels of a tile's points by the workflow's tree
// method, the registration of the tiles' trees into one list (a tree two
// tiles both found where their buffers overlap is listed once), and the
// text of a tree table.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "canopy/tree_attributes.h"
#include "canopy/tree_detection_params.h"
#include "pointcloud/load_transform.h"
#include "pointcloud/point.h"
#include "terrain/dtm_grid.h"
#include "terrain/height_grid.h"

namespace tarvik {

using TileTreeProgress = std::function<void(int, const std::string&)>;

// Tree method 8 is the AMS3D_v2 tree plug-in, which the identifier names.
inline constexpr std::int32_t kTileTreePluginMethod = 8;
inline constexpr const char* kAms3dV2TreePluginId = "org.tarvik.treeseg.ams3d_v2";
// "Required plugin is not installed: <id>. Open Plugins > Manage Plugins and
// install its DLL."
std::string tile_tree_plugin_missing_text();

// The method code clamped to the codes a tile runs (0 to 8).
std::int32_t tile_tree_method(std::int32_t method);
// Whether the method works on a CHM.
bool tile_tree_method_needs_chm(std::int32_t method);

// One label per point (0: no tree) by the method (clamped); `points` with z
// the height above ground when `normalized`. Empty, with the error text, when
// the method fails.
std::vector<std::uint32_t> detect_tile_tree_labels(std::int32_t method, const std::vector<Point>& points,
                                                   const HeightGrid& chm, const DTMGrid& dtm, bool normalized,
                                                   const TreeDetectionParams& params,
                                                   const TileTreeProgress& progress, std::string& error);

// Where a tree stands on the plan: its record's x and y (local frame).
inline double tile_tree_x(const TarvikTreeAttribute& t) { return t.x; }
inline double tile_tree_y(const TarvikTreeAttribute& t) { return t.y; }

// The trees of every tile, in tile order, as one list: a tree closer than
// `distance` (local frame) to a tree another tile registered before it is
// that tree again and is left out. Tree ids are renumbered from 1.
std::vector<TarvikTreeAttribute> register_tile_trees(const std::vector<std::vector<TarvikTreeAttribute>>& tiles,
                                                     double distance = 1.0);

// "tree_id,x,y,height,crown_area,crown_radius" and one row per tree: its id,
// x and y in source coordinates (local / scale - shift) with 3 decimals and
// no exponent, HMAX, CPA and CRAD with at most 6 significant digits.
std::string tile_tree_table_text(const std::vector<TarvikTreeAttribute>& trees,
                                 const PointCloudLoadTransform& transform);

} // namespace tarvik
