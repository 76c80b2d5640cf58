#pragma once
// The "--crs-tools-check" self-check of the coordinate-system tools, on a
// throw-away project over up to six LAS/LAZ files of a folder: the layer
// panel lists every file; "Projection / CRS" assigns a CRS to three selected
// files at once and to every file of the collection; an assignment wins in
// the CRS lookup of a file, in a CRS field and in the imagery download;
// File > Project CRS... sets the project CRS, which a file without its own
// falls back to, a new project empties and a reopen restores; a tile cut from
// a source keeps the source's CRS. Every step is one line; none stops it.

#include <QString>

namespace tarvik {

class TarvikMainWindow;

// Writes "crs_tools_check.txt" (ending "RESULT PASS" or "RESULT FAIL"),
// appends every step to "crs_tools_steps.txt" and leaves the project
// "Crs_Project_<HHmmss>" and the tile "crs_tile.laz" in `outputFolder`.
// True when every step passed and the result file was written.
bool tarvikRunCrsToolsCheck(TarvikMainWindow& window, const QString& dataFolder, const QString& outputFolder);

} // namespace tarvik
