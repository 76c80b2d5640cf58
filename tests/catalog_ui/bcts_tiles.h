#pragma once
// The four bcts tiles copied without their .lax into a folder of the test, so
// the code under test can write the sidecars it builds.

#include <QString>
#include <QStringList>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tarvik::test {

// Empty when the shared data are absent.
inline std::vector<std::filesystem::path> copyBctsTiles(const std::filesystem::path& folder)
{
    namespace fs = std::filesystem;
    std::vector<fs::path> out;
    fs::create_directories(folder);
    for (int i = 1; i <= 4; ++i) {
        const std::string name = "bcts_" + std::to_string(i) + ".laz";
        const fs::path source = shared_data_file("bcts/" + name);
        if (source.empty())
            return {};
        fs::copy_file(source, folder / name);
        fs::permissions(folder / name, fs::perms::owner_read | fs::perms::owner_write);
        out.push_back(folder / name);
    }
    return out;
}

inline QStringList qPaths(const std::vector<std::filesystem::path>& paths)
{
    QStringList out;
    for (const std::filesystem::path& p : paths)
        out << QString::fromStdString(p.string());
    return out;
}

} // namespace tarvik::test
