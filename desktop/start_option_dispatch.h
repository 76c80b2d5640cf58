#pragma once
// What each special start option runs: the built-in smoke tests, the
// self-checks of the main window and the MCP server. A row whose entry is not
// part of this build runs an entry that fails honestly with the row's exit
// code and names the missing check; it never passes.

#include <QString>

#include <filesystem>
#include <vector>

#include "app/start_options.h"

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

// The folders whose files a self-check must leave as they were: that of each
// argument naming a LAS or LAZ file, and each argument naming a folder that
// holds one. While the check runs, the indexes opening those files writes go
// to a folder of the run instead (SourceIndexRedirect), removed at its end.
std::vector<std::filesystem::path> tarvikSelfCheckKeptFolders(const std::vector<StartOptionValue>& values);

// Runs the option found by the scan and returns the process exit code. A
// self-check builds the main window, calls its entry with the values and
// destroys the window: 0 when the entry passed, else the row's failure code.
int tarvikRunStartOption(const StartOptionMatch& match);

} // namespace tarvik
