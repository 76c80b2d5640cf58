#pragma once
// The "--project-reopen-check" self-check: a throw-away project whose saved
// state lists every LAS/LAZ file of a folder as a streamed collection is
// opened in the main window; the check records how long opening takes, how
// long the window stays blocked, whether every file and the header point
// total come back, how soon points are on screen and whether the window
// freezes while they load.

#include <QString>

namespace tarvik {

class TarvikMainWindow;

// Writes "project_reopen_check.txt" and the project "Reopen_Project_<time>"
// into `outputFolder` (created). True when every step passed and the result
// file was written.
bool tarvikRunProjectReopenCheck(TarvikMainWindow& window, const QString& dataFolder, const QString& outputFolder);

} // namespace tarvik
