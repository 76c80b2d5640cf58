#pragma once
// The lighter mesh the 3D view draws for distant forest objects: vertex
// clustering on a regular grid, once per model.

#include "scene/virtual_forest_scene.h"

namespace tarvik {

// Gives every model of the forest whose reduction has not run yet a reduced
// mesh aimed at a target triangle count (none for light models), keeping the
// material batches and the stem foot level. Models above 400,000 triangles
// release their full mesh afterwards. Models already reduced are skipped.
void tarvikReduceMesh(VirtualForestScene& forest);

} // namespace tarvik
