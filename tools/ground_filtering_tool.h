#pragma once
// The standalone Ground Filtering tool: its dialog (method list, the eight
// method pages, the classified-copy choice), the classification of the
// resident cloud on its elevations, and what a run leaves in the scene: the
// current ground-filter result, LAS class 2 in the points and the classified
// colouring. The source file is never changed; a classified copy is written
// only when asked for.

#include <QString>

#include <cstdint>
#include <vector>

#include "terrain/ground_params.h"

namespace tarvik {

class PointCloud;
struct Point;
struct ToolRunContext;

// The short name a ground result is known by ("PTD" ... "AMT v2"; "Unknown").
QString tarvikGroundMethodShortName(std::int32_t algorithm);

// What the dialog decided for one run.
struct GroundFilteringChoice {
    GroundParams params;
    bool save = false;
    QString outputPath;
};

// Shows the dialog (with the input page of the run) on a fresh record. False
// on Cancel or a failed input check; `choice` is then unchanged.
bool showGroundFilteringDialog(ToolRunContext& run, GroundFilteringChoice& choice);

// Writes a ground mask into the classes: ground becomes 2, a former 2 that is
// no longer ground becomes 1, every other class stays. Only indices inside
// both the points and the mask are touched.
void tarvikApplyGroundClasses(std::vector<Point>& points, const std::vector<std::uint8_t>& mask);

// Metres per resident coordinate unit, read from the CRS of the cloud's first
// source and the load scale, so that the dialog's metre values mean metres on
// clouds in feet too. Metres when the source or its CRS cannot be read.
void tarvikSetGroundUnits(const PointCloud& cloud, GroundParams& params);

// The tool body of the run frame.
bool runGroundFilteringTool(ToolRunContext& run, bool interactive, bool useCheckedInputs);

// Registers the body for "Ground Filtering" with the run frame.
void tarvikRegisterGroundFilteringToolBodies();

} // namespace tarvik
