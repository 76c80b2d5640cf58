#pragma once
// Turns a labelled cloud into one measured tree record per label: the points
// are grouped by tree label, their elevations become heights above ground,
// and every tree is measured on its own worker.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "canopy/tree_attributes.h"
#include "pointcloud/point.h"
#include "terrain/dtm_grid.h"

namespace tarvik {

using TreeAnalysisProgress = std::function<void(int, const std::string&)>;
using TreeAnalysisCancel = std::function<bool()>;

// Groups the points by label (0 = no tree; a point without a label, or a
// label without a point, is ignored) and measures each tree. Heights are the
// points' z when `heights_normalized` is set or the terrain is empty, else z
// minus the terrain; a point where a supplied terrain has no value, with a
// height that is not finite, or more than 0.35 m below the ground is left
// out, and heights between -0.35 and 0 m count as 0.
//
// Returns one record per label 1 .. largest label (record i is label i + 1).
// Progress and cancel are called only from the calling thread. Throws
// forestseg::Cancelled when the cancel callback asks to stop; no partial
// records are returned then.
std::vector<TarvikTreeAttribute> analyze_segmented_trees(const std::vector<Point>& points,
                                                         const std::vector<std::uint32_t>& labels,
                                                         const DTMGrid& terrain, bool heights_normalized,
                                                         const TreeAnalysisParams& settings,
                                                         const TreeAnalysisProgress& progress = {},
                                                         const TreeAnalysisCancel& cancel = {});

// False for a record left unmeasured (a label with fewer points than the
// analysis needs): it has an id but neither height nor position, and listing
// it would put a tree at the frame's origin.
inline bool tree_was_measured(const TarvikTreeAttribute& tree) { return tree.HMAX > 0.0f; }

} // namespace tarvik
