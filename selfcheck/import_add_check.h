#pragma once
// The "--import-add-check" self-check: adding a LAS/LAZ file to an open
// project keeps the sources already there, ticks the new one, leaves the load
// transform and the 3D camera alone, places the added points on their header
// extent, refuses the same file twice and can draw the new layer alone. On a
// resident project it then shows heights above a flat ground and adds the
// clip once as elevations and once as heights: both must come out with the
// clip's mean height.

#include <QString>

namespace tarvik {

class TarvikMainWindow;

// Writes "import_add_check.txt" (and the two probe files of a resident
// project) into `outputFolder`, which becomes the window's project folder.
// True when every measure held and the result file was written.
bool tarvikRunImportAddCheck(TarvikMainWindow& window, const QString& sourcePath, const QString& addPath,
                             const QString& outputFolder);

} // namespace tarvik
