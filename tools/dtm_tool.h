#pragma once
// The DTM tool of the desktop program: its parameter dialog, the terrain
// support mask (the current ground-filter result or chosen LAS classes), the
// interpolation off the window in the elevation domain, and the scene's DTM
// with its "DTM" raster layer and optional GeoTIFF.

#include <QString>

#include <cstdint>
#include <vector>

namespace tarvik {

class QtSceneModel;
struct ToolRunContext;

// The LAS classes of a DTM class text: codes 0..255, duplicates merged, in
// ascending order; {2} when none is left.
std::vector<int> tarvikDtmSupportClasses(const QString& text);

// The body registered for "DTM": true when a DTM was produced and, if asked
// for, saved.
bool tarvikRunDtmTool(ToolRunContext& run);

// Registers the DTM and Height Normalization bodies with the run frame.
void tarvikRegisterTerrainToolBodies();

} // namespace tarvik
