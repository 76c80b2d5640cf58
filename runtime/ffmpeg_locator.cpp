#include "runtime/ffmpeg_locator.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "runtime/process.h"

namespace fs = std::filesystem;

namespace tarvik {

namespace {

constexpr int kProbeTimeoutMs = 5000;

bool probe(const fs::path& candidate) {
    std::error_code ec;
    if (candidate.empty() || !fs::is_regular_file(candidate, ec))
        return false;
    return run_external_process(candidate, {"-version"}, kProbeTimeoutMs, nullptr);
}

void remember(const fs::path& found) {
    std::error_code ec;
    fs::create_directories(app_data_directory(), ec);
    write_file_atomically(app_data_directory() / "ffmpeg_path.txt", found.string() + "\n", nullptr);
}

fs::path saved_path() {
    std::ifstream in(app_data_directory() / "ffmpeg_path.txt");
    std::string line;
    if (in && std::getline(in, line) && !line.empty())
        return fs::path(line);
    return {};
}


} // namespace

void find_ffmpeg_near_program(std::vector<fs::path>& candidates, const fs::path& folder) {
    std::error_code ec;
    if (folder.empty() || fs::is_symlink(folder, ec) || !fs::is_directory(folder, ec))
        return;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code type_ec;
        if (!entry.is_directory(type_ec) || entry.path().filename().string().find("Tarvik") == std::string::npos)
            continue;
        candidates.push_back(entry.path() / "tools" / "ffmpeg" / "bin" / "ffmpeg");
        candidates.push_back(entry.path() / "ffmpeg" / "bin" / "ffmpeg");
    }
}

fs::path find_ffmpeg() { return find_ffmpeg_with_system_folders({"/usr/bin", "/usr/local/bin"}); }

fs::path find_ffmpeg_with_system_folders(const std::vector<fs::path>& system_folders) {
    // Only explicit choices and fixed, trusted places are probed: a binary that
    // merely lies in a download folder is never run.
    std::vector<fs::path> candidates;
    if (const char* env = std::getenv("TARVIK_FFMPEG"); env && *env)
        candidates.emplace_back(env);
    if (fs::path saved = saved_path(); !saved.empty())
        candidates.push_back(saved);
    const fs::path exe = executable_directory();
    candidates.push_back(exe / "tools" / "ffmpeg" / "bin" / "ffmpeg");
    candidates.push_back(exe / "ffmpeg" / "bin" / "ffmpeg");
    candidates.push_back(exe / "ffmpeg");
    candidates.push_back(app_data_directory() / "tools" / "ffmpeg" / "bin" / "ffmpeg");
    find_ffmpeg_near_program(candidates, exe);
    for (const fs::path& folder : system_folders)
        candidates.push_back(folder / "ffmpeg");

    for (const fs::path& candidate : candidates) {
        if (probe(candidate)) {
            write_log_line("INFO", "FFmpeg found at " + candidate.string());
            remember(candidate);
            return candidate;
        }
    }
    if (const fs::path on_path = find_executable_on_path("ffmpeg"); probe(on_path)) {
        write_log_line("INFO", "FFmpeg found through PATH at " + on_path.string());
        remember(on_path);
        return on_path;
    }
    write_log_line("WARN", "FFmpeg was not found after checking current, persistent, previous-version, "
                           "package-manager, and PATH locations");
    return {};
}

} // namespace tarvik
