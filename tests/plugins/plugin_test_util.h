#pragma once
// Shared pieces of the plug-in tests: clean plug-in folders, package folders
// and archives made on the spot.

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "plugins/processing_plugin_manager.h"
#include "support/archive_writer.h"
#include "support/test_support.h"
#include "tools/tree_plugin_manager.h"

namespace tarvik::test {

inline QString qs(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }
inline std::filesystem::path fsPath(const QString& path) { return std::filesystem::path(path.toStdString()); }

// Both registries empty and both plug-in folders gone (the migration marker
// too), with the file removal restored and the built plug-in host in use.
inline void resetPluginState()
{
    QDir(ProcessingPluginManager::pluginDirectory()).removeRecursively();
    QDir(TreePluginManager::pluginDirectory()).removeRecursively();
    ProcessingPluginManager& processing = ProcessingPluginManager::instance();
    processing.removeFile = [](const QString& path) { return QFile::remove(path); };
    processing.hostProgram = QStringLiteral(TARVIK_TEST_PLUGIN_HOST);
    TreePluginManager& tree = TreePluginManager::instance();
    tree.removeFile = [](const QString& path) { return QFile::remove(path); };
    processing.scan();
    tree.scan();
    QDir(ProcessingPluginManager::pluginDirectory()).removeRecursively();
}

// A package folder: plugin.json from `manifest`, the library at `entry` and
// each extra file (relative name -> source file).
inline std::filesystem::path makePackage(const std::filesystem::path& folder, const QJsonObject& manifest,
                                         const std::string& entry, const std::string& library,
                                         const std::vector<std::pair<std::string, std::string>>& extra = {})
{
    std::filesystem::create_directories(folder);
    write_text_file(folder / "plugin.json", QJsonDocument(manifest).toJson().toStdString());
    if (!entry.empty()) {
        std::filesystem::create_directories((folder / entry).parent_path());
        std::filesystem::copy_file(library, folder / entry);
    }
    for (const auto& [name, source] : extra) {
        std::filesystem::create_directories((folder / name).parent_path());
        std::filesystem::copy_file(source, folder / name);
    }
    return folder;
}

inline QJsonObject sampleManifest(const QString& id = QStringLiteral("com.example.sample"),
                                  const QString& version = QStringLiteral("1.0"))
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("version"), version},
                       {QStringLiteral("entry"), QStringLiteral("bin/libsample.so")},
                       {QStringLiteral("abi"), 2}};
}

// Installs the sample's run under the declared name "../../evil" (id
// com.example.climber), packaged in <folder>/climber; the reason on failure.
inline QString installClimbingPlugin(const std::filesystem::path& folder)
{
    QString error;
    ProcessingPluginManager::instance().install(
        qs(makePackage(folder / "climber", sampleManifest(QStringLiteral("com.example.climber")), "bin/libsample.so",
                       TARVIK_TEST_PLUGIN_CLIMBER)),
        error);
    return error;
}

inline std::string fileBytes(const std::filesystem::path& path) { return read_text_file(path); }

} // namespace tarvik::test
