#pragma once
// The Boundary tool: the data footprint of the resident cloud as a polygon
// layer "Boundary" (a grid-concave outline of the occupied cells or the convex
// hull), with its settings dialog and the optional GeoJSON product. The
// outline itself is the canopy library's footprint engine.

#include "canopy/data_footprint.h"
#include "scene/layer_records.h"

namespace tarvik {

struct ToolRunContext;

// The "Boundary" layer of a footprint: one closed feature per ring, in ring
// order, without fill.
VectorLayerRecord boundaryLayerFromResult(const BoundaryResult& result);

// The settings dialog "Boundary Parameters"; false when it was cancelled or
// its input page refused. On OK `options` holds the dialog's values.
bool showBoundaryDialog(ToolRunContext& run, BoundaryOptions& options);

// The tool's body: dialog (interactive runs), footprint, layer, product.
bool tarvikRunBoundaryTool(ToolRunContext& run);

} // namespace tarvik
