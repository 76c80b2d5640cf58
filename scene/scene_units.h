#pragma once
// The length unit of the scene's resident coordinates, for what is labelled
// in metres over them (the map's and the 3D view's scale bars).

namespace tarvik {

class QtSceneModel;

// Metres per resident unit of the scene: the linear unit of the CRS the user
// assigned to the first source, else of the CRS its header declares, divided
// by the load scale. 1 when nothing tells (no source, no CRS).
double tarvikSceneMetresPerUnit(const QtSceneModel& scene);

} // namespace tarvik
