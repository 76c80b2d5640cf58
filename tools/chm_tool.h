#pragma once
// The "CHM" tool of the desktop program: the canopy height model of the
// resident, height-normalised cloud by one of the registered CHM methods,
// published as the scene's CHM and its "CHM" raster layer and, when the
// Output group asks for it, saved as a GeoTIFF.

#include <QString>

#include <vector>

namespace tarvik {

struct ToolRunContext;

// The pit-free thresholds of the dialog's text: comma-separated numbers, empty
// and unreadable parts skipped; nothing readable gives 0, 2, 5, 10, 15.
std::vector<float> chmThresholdsFromText(const QString& text);

// The tool body the run frame dispatches "CHM" to. True when a CHM was made
// and, if asked for, saved.
bool tarvikRunChmTool(ToolRunContext& run);

// Registers the bodies of "CHM" and "Canopy Gap".
void tarvikRegisterCanopyToolBodies();

} // namespace tarvik
