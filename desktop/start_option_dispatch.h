#pragma once
// What each special start option runs: the built-in smoke tests, the
// self-checks of the main window and the MCP server. A row whose entry is not
// part of this build runs an entry that fails honestly with the row's exit
// code and names the missing check; it never passes.

#include <QString>

#include <vector>

#include "app/start_options.h"

class QTemporaryDir;

namespace tarvik {

struct StartOptionEntry {
    QString name;           // the entry's name, as the table gives it
    bool available = false; // false: the row fails as unavailable
};

// The entry a row dispatches to in this build.
StartOptionEntry tarvikStartOptionEntry(const StartOptionRow& row);

// The failure of a row whose entry is missing: writes `message` (naming the
// option and the entry) to the diagnostics log and standard error and returns
// the row's failure code (1 for rows whose entry gives its own code).
int tarvikRunUnavailableStartOption(const StartOptionRow& row, QString& message);

// The arguments a self-check runs with: every argument that names a LAS or
// LAZ file, and a first argument that names a folder holding one (the tiles
// a check reads; never its output, which follows), is replaced by a copy in
// `folder` (a folder's files, not its sub-folders), each under a folder
// named by the argument's position. Opening a cloud may write its spatial index beside
// it, and a check leaves the folders it is given as they were. A copy that
// cannot be made, and one of more than 512 MiB (which would cost more than
// the check), hand the argument on as given.
std::vector<StartOptionValue> tarvikSelfCheckInputCopies(const std::vector<StartOptionValue>& values,
                                                         const QTemporaryDir& folder);

// Runs the option found by the scan and returns the process exit code. A
// self-check builds the main window, calls its entry with the values (its
// clouds as copies, see above) and destroys the window: 0 when the entry passed, else the row's failure code.
int tarvikRunStartOption(const StartOptionMatch& match);

} // namespace tarvik
