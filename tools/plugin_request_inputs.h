#pragma once
// What a processing plug-in's request sends of the scene, shared by the
// Plugins menu's run and the workflow's Plugin node.

#include "plugins/plugin_requests.h"

namespace tarvik {

class TarvikMainWindow;

// The scene's source files, and its raster and vector layers that have a
// file path (absolute), in layer order.
PluginRequestInputs tarvikPluginRequestInputs(const TarvikMainWindow& window);

} // namespace tarvik
