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

// One member of an archive: a name and its bytes, or a symbolic link.
struct ArchiveMember {
    std::string name;
    std::string bytes;
    std::string linkTarget; // set: the member is a symbolic link
};

// Writes a tar ("pax") or zip archive of the members.
inline bool writeArchive(const std::filesystem::path& path, bool zip, const std::vector<ArchiveMember>& members)
{
    archive* writer = archive_write_new();
    if (zip)
        archive_write_set_format_zip(writer);
    else
        archive_write_set_format_pax_restricted(writer);
    if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) {
        archive_write_free(writer);
        return false;
    }
    bool ok = true;
    for (const ArchiveMember& member : members) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, member.name.c_str());
        if (!member.linkTarget.empty()) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, member.linkTarget.c_str());
            archive_entry_set_perm(entry, 0777);
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            archive_entry_set_size(entry, static_cast<la_int64_t>(member.bytes.size()));
        }
        ok = ok && archive_write_header(writer, entry) == ARCHIVE_OK;
        if (ok && member.linkTarget.empty() && !member.bytes.empty())
            ok = archive_write_data(writer, member.bytes.data(), member.bytes.size()) ==
                 static_cast<la_ssize_t>(member.bytes.size());
        archive_entry_free(entry);
    }
    ok = archive_write_close(writer) == ARCHIVE_OK && ok;
    archive_write_free(writer);
    return ok;
}

inline std::string fileBytes(const std::filesystem::path& path) { return read_text_file(path); }

} // namespace tarvik::test
