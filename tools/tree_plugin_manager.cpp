/*
 * Keeps one list of records, fed by two routes: add() takes a ready callable, while loadPlugin()
 * opens a library, checks its exports and metadata and wraps its run function in the same callable
 * type. scan() empties that list and refills it from the plug-in folder, and install() copies a
 * library there before loading it. run() finds a record by identifier and turns a failed call into
 * a readable message, so its caller sees no difference between the two routes. uninstall() drops
 * the record first and then deals with the file.
 */
#include "tools/tree_plugin_manager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QUuid>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "plugins/plugin_abi.h"
#include "plugins/plugin_library.h"
#include "plugins/plugin_package.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"

namespace tarvik {

namespace {

using TreePluginRunFn = bool (*)(const std::vector<Point>* points, const DTMGrid* terrain, bool heightsNormalized,
                                 const void* parameters, TreeDetectionOutput* output, char* error,
                                 std::uint64_t errorSize);

} // namespace

// The lambda picks the static QFile::remove(path), which shares its name with a member function
// and so can't be handed to std::function by name alone.
TreePluginManager::TreePluginManager() : removeFile([](const QString& path) { return QFile::remove(path); }) {}

TreePluginManager& TreePluginManager::instance()
{
    static TreePluginManager manager;
    return manager;
}

// Qt builds this location from the organization and application names, so both must be set before
// the first call, or the folder resolves elsewhere.
QString TreePluginManager::pluginDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/plugins");
}

// Completeness is tested before the removal, so a rejected entry leaves an earlier one with the
// same identifier in place. An accepted replacement moves to the end of the list. Its path and
// library stay empty, which uninstall() relies on.
bool TreePluginManager::add(TreePluginEntry entry)
{
    if (entry.identifier.isEmpty() || entry.name.isEmpty() || !entry.run)
        return false;
    remove(entry.identifier);
    plugins_.push_back({std::move(entry), QString(), QString(), nullptr});
    return true;
}

void TreePluginManager::remove(const QString& identifier)
{
    plugins_.erase(std::remove_if(plugins_.begin(), plugins_.end(),
                                  [&](const Record& p) { return p.entry.identifier == identifier; }),
                   plugins_.end());
}

void TreePluginManager::clear() { plugins_.clear(); }

// Each refusal after a successful open unloads the library again and sets `error`; the record is
// appended only once every check has passed, so a failure leaves the list unchanged.
bool TreePluginManager::loadPlugin(const QString& path, QString& error)
{
    bool loaderFailed = false;
    std::shared_ptr<PluginLibrary> library = PluginLibrary::open(path, error, loaderFailed);
    if (!library)
        return false;
    // The symbols are cast to fixed function types without any check by the compiler, so a change
    // to either signature must be matched by the plug-ins and by the abi number tested below.
    const auto metadataFn = reinterpret_cast<TreePluginMetadataFn>(library->symbol(kTreePluginMetadataSymbol));
    const auto runFn = reinterpret_cast<TreePluginRunFn>(library->symbol(kTreePluginRunSymbol));
    if (metadataFn == nullptr || runFn == nullptr) {
        library->unload();
        error = QStringLiteral("Not a Tarvik tree plugin (ABI v1 exports are missing).");
        return false;
    }
    // A null text becomes empty JSON, whose missing id leads to the refusal below. The id, name
    // and version are copied into QStrings, so nothing points into the library's own text later.
    const char* text = metadataFn();
    QJsonParseError parseError{};
    const QJsonObject metadata =
        QJsonDocument::fromJson(text != nullptr ? QByteArray(text) : QByteArray(), &parseError).object();
    const QString id = metadata.value(QStringLiteral("id")).toString();
    const QString name = metadata.value(QStringLiteral("name")).toString();
    // toInt(0) yields 0 when abi is missing or is not a number, so {"abi": "1"} is refused just
    // like {"abi": 2}; only the number 1 passes.
    if (parseError.error != QJsonParseError::NoError || id.isEmpty() || name.isEmpty() ||
        metadata.value(QStringLiteral("abi")).toInt(0) != 1) {
        library->unload();
        error = QStringLiteral("Invalid or incompatible plugin metadata.");
        return false;
    }
    // Unlike add(), loading does not replace: the plug-in loaded first keeps the identifier.
    // During a scan that is the file earlier in name order.
    if (isInstalled(id)) {
        library->unload();
        error = QStringLiteral("A plugin with ID %1 is already loaded.").arg(id);
        return false;
    }
    Record record;
    record.version = metadata.value(QStringLiteral("version")).toString();
    record.path = path;
    // The callable below captures only a raw function address, so the record has to hold the
    // library for as long as the callable may be used.
    record.library = library;
    TreePluginEntry& entry = record.entry;
    entry.identifier = id;
    entry.name = name;
    entry.run = [runFn](const std::vector<Point>& points, const DTMGrid& dtm, bool heightsNormalized,
                        const void* parameters, TreeDetectionOutput& result, char* buffer, int size) {
        // A negative size is raised to 0 before the conversion; cast directly, -1 would become
        // 18446744073709551615 and the plug-in would take the buffer as practically endless.
        return runFn(&points, &dtm, heightsNormalized, parameters, &result, buffer,
                     static_cast<std::uint64_t>(std::max(size, 0)));
    };
    plugins_.push_back(std::move(record));
    return true;
}

// Entries taken in by add() are dropped too and do not come back, since only files of the folder
// are read again.
void TreePluginManager::scan()
{
    // The records go, and with them the loads of their libraries.
    plugins_.clear();
    const QString folder = pluginDirectory();
    tarvikPreparePluginFolder(folder);
    const QDir dir(folder);
    QString error;
    for (const QFileInfo& file : dir.entryInfoList({QStringLiteral("*.so")}, QDir::Files, QDir::Name | QDir::IgnoreCase))
        if (!loadPlugin(file.absoluteFilePath(), error))
            write_log_line("WARNING", "Tree plugin not loaded: " + file.absoluteFilePath().toStdString() + ": " +
                                          error.toStdString());
}

bool TreePluginManager::install(const QString& source, QString& error)
{
    const QString folder = pluginDirectory();
    QDir().mkpath(folder);
    const QFileInfo sourceInfo(source);
    const QString target = QDir(folder).absoluteFilePath(sourceInfo.fileName());
    // A library picked from the plug-in folder itself is loaded where it lies, as there is nothing
    // to copy.
    if (target == sourceInfo.absoluteFilePath())
        return loadPlugin(target, error);
    // Copied beside the target and renamed over it: a copy that fails leaves
    // the installed library in place.
    const std::filesystem::path targetPath = QFile::encodeName(target).toStdString();
    const std::filesystem::path temporary = temporary_output_path(targetPath);
    const QString temporaryText = QFile::decodeName(temporary.c_str());
    std::string commitError;
    if (!QFile::copy(sourceInfo.absoluteFilePath(), temporaryText) ||
        !commit_output_file(temporary, targetPath, &commitError)) {
        QFile::remove(temporaryText);
        error = QStringLiteral("Could not copy the plugin into ") + QDir(folder).absolutePath();
        return false;
    }
    return loadPlugin(target, error);
}

bool TreePluginManager::uninstall(const QString& identifier, QString& error)
{
    const auto it = std::find_if(plugins_.begin(), plugins_.end(),
                                 [&](const Record& p) { return p.entry.identifier == identifier; });
    if (it == plugins_.end()) {
        error = QStringLiteral("Plugin is not installed.");
        return false;
    }
    // Copied out because erasing the record destroys the string, while the path is still needed
    // for the file.
    const QString path = it->path;
    if (it->library)
        it->library->unload();
    plugins_.erase(it);
    // An entry added in code has no file, so dropping its record completes the removal.
    if (path.isEmpty() || removeFile(path))
        return true;
    // The new name ends in ".removed-" plus a unique id, so it no longer matches the "*.so" filter
    // of scan() and does not clash with an earlier leftover. If the rename fails as well, the
    // result is false although the record is already gone.
    if (!QFile::rename(path, path + QStringLiteral(".removed-") + QUuid::createUuid().toString(QUuid::WithoutBraces))) {
        error = QStringLiteral("The plugin was disabled, but its locked DLL could not be scheduled for deletion.");
        return false;
    }
    return true;
}

QStringList TreePluginManager::describePlugins() const
{
    // The arg() overload with several strings fills all places in one pass, so a plug-in name that
    // itself contains "%2" is shown unchanged.
    QStringList texts;
    for (const Record& p : plugins_)
        texts << QStringLiteral("%1  v%2\n%3\n%4").arg(p.entry.name, p.version, p.entry.identifier, p.path);
    return texts;
}

bool TreePluginManager::isInstalled(const QString& identifier) const
{
    return std::any_of(plugins_.begin(), plugins_.end(),
                       [&](const Record& p) { return p.entry.identifier == identifier; });
}

bool TreePluginManager::run(const QString& identifier, const std::vector<Point>& points, const DTMGrid& dtm,
                            bool heightsNormalized, const void* parameters, TreeDetectionOutput& result,
                            QString& error) const
{
    const auto it = std::find_if(plugins_.begin(), plugins_.end(),
                                 [&](const Record& p) { return p.entry.identifier == identifier; });
    if (it == plugins_.end()) {
#ifdef _WIN32
        const QString library = QStringLiteral("its DLL");
#else
        const QString library = QStringLiteral("its plug-in library (.so)");
#endif
        error = QStringLiteral("Required plugin is not installed: %1. Open Plugins > Manage Plugins and install %2.")
                    .arg(identifier, library);
        return false;
    }
    // Zeroed for each call, so a plug-in that fails without writing anything yields an empty text,
    // which is replaced below by a message with its name and identifier. On success the buffer is
    // ignored.
    std::vector<char> buffer(kTreePluginErrorBytes, '\0');
    if (it->entry.run(points, dtm, heightsNormalized, parameters, result, buffer.data(), static_cast<int>(buffer.size())))
        return true;
    // Up to the first zero byte, never beyond the buffer: a message that fills
    // it without a terminator is read whole.
    error = QString::fromUtf8(buffer.data(), static_cast<qsizetype>(::strnlen(buffer.data(), buffer.size())));
    // A failure must never reach the user as an empty message.
    if (error.trimmed().isEmpty())
        error = QStringLiteral("The plugin %1 (%2) failed without giving a reason.").arg(it->entry.name, identifier);
    return false;
}

} // namespace tarvik
