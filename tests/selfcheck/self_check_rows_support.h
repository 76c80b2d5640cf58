#pragma once

// Helpers the tests of the self-check rows share: a row run in this process
// as the program's main runs it, and the verdict files read as lines.

#include <QString>
#include <QStringList>

#include <filesystem>
#include <string>
#include <vector>

namespace tarvik::test {

QString qpath(const std::filesystem::path& path);

// The lines of a text without their line feeds; a last line without one
// counts too.
std::vector<std::string> splitLines(const std::string& text);

// Main windows still open.
int mainWindowsAlive();

// Scans the arguments as the program does, runs the matched row and returns
// its exit code; the row must be available and must close its window.
int runRowInProcess(const QStringList& arguments);

} // namespace tarvik::test
