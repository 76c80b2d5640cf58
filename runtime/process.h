#pragma once
// Running outside programs with captured output and a time-out, and opening paths
// with the desktop's default handler.

#include <filesystem>
#include <string>
#include <vector>

namespace tarvik {

// An executable file of this name in one of the absolute folders of PATH, in
// PATH order; empty when there is none (relative and empty entries, which
// name the current folder, are never searched).
std::filesystem::path find_executable_on_path(const std::string& name);

// Quotes a text for display in a log line. Programs are always started from an
// argument vector, never through a shell.
std::string quote_process_argument(const std::string& text);

// Runs the program with the given arguments (no shell), its output captured in
// <logs>/last_external_tool_output.txt. True only when it exited with code 0
// within the time-out. Never throws.
bool run_external_process(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                          int timeout_ms, std::string* error);

// Starts the program (searched on PATH) in a session of its own with no
// standard streams and returns at once: it is neither waited for nor killed,
// and a non-zero exit is logged when it comes. False when it cannot start.
bool start_detached_process(const std::vector<std::string>& argv, std::string* error);

// Hands the path to the desktop's opener (xdg-open), detached.
bool open_path_in_shell(const std::filesystem::path& path, std::string* error);

} // namespace tarvik
