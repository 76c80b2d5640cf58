#pragma once
// Connects the 2D map's tools to the main window: the operations the menus,
// toolbar and Profile dock run by name, and the map's profile-line callback
// that feeds the profile view.

namespace tarvik {

class TarvikMainWindow;

void tarvikConnectMapTools(TarvikMainWindow& window);

} // namespace tarvik
