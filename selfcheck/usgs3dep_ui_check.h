#pragma once
// The 3DEP window as a user meets it: the toolbar and File menu, the 3DEP
// button, the coverage map with its basemaps and drawing tools, the found
// tiles on the map, the expanded map and tables windows, the tool-window
// shelf, Clear and the tile size, buffer and fill controls. It leaves
// "3dep_ui_check.txt" and screenshots in its output folder.

#include <QString>

namespace tarvik {

class TarvikMainWindow;

// Runs the check on `window`; the pass flag of its result file.
bool tarvikRun3depUiCheck(TarvikMainWindow& window, const QString& outputFolder);

} // namespace tarvik
