#pragma once
// Shared pieces of the project tests: a window that records its log, and
// writable copies of sample clouds.

#include <QString>
#include <QStringList>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"
#include "window/main_window.h"

namespace tarvik::test {

// A window whose log lines are kept for the test to read.
struct LoggedWindow {
    TarvikMainWindow window;
    QStringList log;
    LoggedWindow() {
        window.logListener = [this](const QString& line) { log.append(line); };
    }
    bool logged(const QString& line) const { return log.contains(line); }
    QString firstStartingWith(const QString& head) const {
        for (const QString& line : log)
            if (line.startsWith(head))
                return line;
        return {};
    }
};

// Copies sample files into `folder` under the given names (source name, copy
// name), writable by the owner; empty when the shared data is missing.
inline QStringList copySamplesAs(const std::filesystem::path& folder,
                                 const std::vector<std::pair<std::string, std::string>>& names) {
    namespace fs = std::filesystem;
    QStringList out;
    fs::create_directories(folder);
    for (const auto& [name, as] : names) {
        const fs::path source = shared_data_file(name);
        if (source.empty())
            return {};
        const fs::path target = folder / as;
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
        out.append(QString::fromStdString(target.string()));
    }
    return out;
}

// The same under the samples' own file names.
inline QStringList copySamples(const std::filesystem::path& folder, const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, std::string>> same;
    for (const std::string& name : names)
        same.emplace_back(name, std::filesystem::path(name).filename().string());
    return copySamplesAs(folder, same);
}

// The four bcts tiles under their own names.
inline QStringList copyBctsSamples(const std::filesystem::path& folder) {
    return copySamples(folder, {"bcts/bcts_1.laz", "bcts/bcts_2.laz", "bcts/bcts_3.laz", "bcts/bcts_4.laz"});
}

} // namespace tarvik::test
