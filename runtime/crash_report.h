#pragma once
// One-line crash reports left in the global and the project Logs folders when a
// fault ends the process.

#include <filesystem>
#include <string>

namespace tarvik {

void install_crash_handler();
void set_crash_context(const std::filesystem::path& project_logs_folder, const std::string& tool,
                       const std::string& stage);
void set_crash_stage(const std::string& stage);
// The tool and stage a crash report names now.
std::string crash_tool();
std::string crash_stage();

// Names a tool run (or a workflow or Catalog step) in the crash report for as
// long as it lives, keeping the project's Logs folder; the tool and stage that
// were named before come back when it ends, so nested runs unwind in order.
class CrashToolScope {
public:
    CrashToolScope(const std::string& tool, const std::string& stage);
    ~CrashToolScope();
    CrashToolScope(const CrashToolScope&) = delete;
    CrashToolScope& operator=(const CrashToolScope&) = delete;

private:
    std::string previous_tool_;
    std::string previous_stage_;
};

// The text a crash report gives for a signal: "Unhandled signal 11 (SIGSEGV)".
std::string crash_summary_for_signal(int signal_number);

} // namespace tarvik
