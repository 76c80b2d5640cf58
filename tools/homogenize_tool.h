#pragma once
// "Homogenize Point Density": caps the point density of the resident cloud per
// square XY cell by thinning over-dense cells to a reproducible random sample;
// sparser cells keep every point and no point is added. The thinned cloud
// replaces the resident one (every per-point array kept in step) for the tools
// and workflow nodes that follow; the source files are never touched.

#include <cstdint>
#include <vector>

#include "metrics/point_density_homogenization.h"

namespace tarvik {

class QtSceneModel;
struct ToolRunContext;
struct WorkflowNode;

struct HomogenizeSettings {
    double targetDensity = kDefaultHomogenizeDensity; // points per square source unit
    double cellSize = kDefaultHomogenizeCellSize;     // source units
};

// The settings of a run: the defaults, or the values of a Homogenize node a
// workflow run handed over (each only when it is greater than 0).
HomogenizeSettings tarvikHomogenizeSettings(const WorkflowNode* handedNode);

// The kept indices (ascending) of the resident points under `settings`; cells
// are laid in the local frame, sized and filled as in source units.
std::vector<std::uint64_t> tarvikHomogenizedIndices(const QtSceneModel& scene, const HomogenizeSettings& settings);

// Replaces the resident points by the kept ones and reduces every per-point
// array of the old length (elevations, companion values, ground result, tree
// IDs, clip marks, extra dimensions, validity mask) to the same points; arrays
// of another length stay as they are. Extent and colour flags are recomputed;
// the header point total stays, so the cloud counts as partial afterwards.
void tarvikKeepHomogenizedPoints(QtSceneModel& scene, const std::vector<std::uint64_t>& kept);

// The tool's body for the run frame.
bool tarvikRunHomogenizeBody(ToolRunContext& run, bool interactive, bool useCheckedInputs);

} // namespace tarvik
