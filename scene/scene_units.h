#pragma once
// The length unit of the scene's resident coordinates, for what is labelled
// in metres over them (the map's and the 3D view's scale bars), and the z
// unit of its source, which the elevation and height colour bars show.

#include <QString>

namespace tarvik {

class QtSceneModel;

// Metres per resident unit of the scene: the linear unit of the CRS the user
// assigned to the first source, else of the CRS its header declares, divided
// by the load scale. 1 when nothing tells (no source, no CRS).
double tarvikSceneMetresPerUnit(const QtSceneModel& scene);

// The short name of the z unit of the same CRS ("m", "ft", "US ft"): the unit
// of the source elevations and heights the colour bars show. "m" when nothing
// tells.
QString tarvikSceneElevationUnit(const QtSceneModel& scene);

} // namespace tarvik
