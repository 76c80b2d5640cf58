#pragma once
// The Clip dialog of the "Clip Point Cloud" tool: clips the loaded LAS/LAZ
// files by a list of boxes or by the polygons (or plot centres) of a vector
// file, into new LAZ files.

#include <QString>
#include <QStringList>

namespace tarvik {

class TarvikMainWindow;

// "BBox_" and the next number after the highest of the names already in the
// list, at least 3 digits: a row removed from the middle never makes two rows
// (and two output files) share a name.
QString tarvikNextBBoxName(const QStringList& names);

// Opens the dialog and, on OK, clips. True when at least one file was written.
bool tarvikShowClipTool(TarvikMainWindow& window);

} // namespace tarvik
