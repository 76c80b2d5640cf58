/*
 * Keeps the registry of processing plug-ins in step with the folder they live in. Each load goes
 * through loadLibrary, which asks a helper process for metadata through callHost and appends one
 * entry to infos_; loadPackage wraps it with checks on plugin.json and adds the package fields.
 * scan rebuilds infos_ from disk, while install and uninstall change folder and registry together.
 * run looks an entry up by id and sends it a request through the same helper. Ids are unique in
 * infos_, which find, run and uninstall rely on.
 */
#include "plugins/processing_plugin_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>

#include <cstring>
#include <filesystem>
#include <string>

#include "plugins/plugin_library.h"
#include "plugins/plugin_package.h"
#include "runtime/atomic_file.h"
#include "runtime/checked_text_file.h"
#include "runtime/log.h"
#include "runtime/startup_environment.h"

namespace tarvik {

namespace {

const QString kManifestName = QStringLiteral("plugin.json");
// The name a manifest gets when its package folder could not be deleted. A folder with this file
// and no plugin.json is not loaded, and the next scan tries again to delete it.
const QString kRemovedManifestName = QStringLiteral("plugin.json.removed");
// While this file exists in the plug-in folder, scan skips the one-time copy from the earlier
// folder.
const QString kMigrationMarker = QStringLiteral(".legacy-migration-complete");
const QString kRemovedPrefix = QStringLiteral(".removed-");
// Shared by install, which names its staging folder with it, and scan, which finds leftovers by
// it; the two must agree.
const QString kStagingPrefix = QStringLiteral(".install-");

// Serves as a whole folder name for a package and as an addition to a library's file name. The
// fresh UUID keeps two removals of the same plug-in from colliding.
QString newRemovalSuffix() { return kRemovedPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces); }

// The answer of one call through the helper program.
struct HostCall {
    enum class Outcome { Succeeded, Failed, LoadFailed, NotAPlugin, Crashed, NoHost };
    // Starts as NoHost, so callHost can return before a process runs with just the problem text
    // set.
    Outcome outcome = Outcome::NoHost;
    QByteArray output; // metadata, response or error text
    QString problem;   // for Crashed and NoHost: what happened
};

// Metadata calls are quick; a run takes as long as the plug-in needs.
constexpr int kMetadataTimeoutMs = 30'000;

// Runs one helper process to its end and turns the way it ended into an Outcome. The library path
// goes in as an argument, the input through standard input, and the answer comes back on standard
// output. The calling thread blocks meanwhile; a timeoutMs of -1 waits without limit.
HostCall callHost(const QString& host, const char* what, const QString& library, const QByteArray& input,
                  int timeoutMs)
{
    HostCall call;
    // QProcess looks a bare program name up on PATH, so an absolute path is demanded to fix which
    // program runs.
    if (host.isEmpty() || !QFileInfo(host).isAbsolute() || !QFileInfo(host).isExecutable()) {
        call.problem = QStringLiteral("The plugin host program is missing: ") + host;
        return call;
    }
    QProcess process;
    // What a plug-in prints reaches the program's standard error.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(host, {QString::fromLatin1(what), library});
    if (!process.waitForStarted()) {
        call.problem = QStringLiteral("The plugin host program could not start: ") + process.errorString();
        return call;
    }
    process.write(input);
    // Tells the helper that the input is complete; one that reads to the end of its input would
    // otherwise keep waiting.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        // The second wait lets the killed process end before the QProcess object is destroyed. For
        // a metadata call the text below reads "no answer within 30 s", from 30000 / 1000.
        process.kill();
        process.waitForFinished();
        call.outcome = HostCall::Outcome::Crashed;
        call.problem = QStringLiteral("no answer within %1 s").arg(timeoutMs / 1000);
        return call;
    }
    call.output = process.readAllStandardOutput();
    // Tested before the exit code, which has no meaning after a crash.
    if (process.exitStatus() == QProcess::CrashExit) {
        call.outcome = HostCall::Outcome::Crashed;
        call.problem = QStringLiteral("it crashed");
        return call;
    }
    // These numbers are the contract with the helper program and must change on both sides
    // together. A code without a case, such as 2, counts as a crash and is reported with its
    // number.
    switch (process.exitCode()) {
    case 0: call.outcome = HostCall::Outcome::Succeeded; break;
    case 1: call.outcome = HostCall::Outcome::Failed; break;
    case 3: call.outcome = HostCall::Outcome::LoadFailed; break;
    case 4: call.outcome = HostCall::Outcome::NotAPlugin; break;
    default:
        call.outcome = HostCall::Outcome::Crashed;
        call.problem = QStringLiteral("it ended with exit code %1").arg(process.exitCode());
        break;
    }
    return call;
}

// Far more than a manifest needs; a larger file is refused unread.
constexpr std::uint64_t kMaxManifestBytes = 1u << 20;

// A plugin.json is read only when it is a regular file (a FIFO would block
// every start) that starts like a JSON object and is of a manifest's size.
bool readManifest(const QString& path, QByteArray& bytes, QString& error)
{
    std::string text;
    std::string refusal;
    // The size limit is 1 shifted left by 20, or 1,048,576 bytes. On a refusal error is set and
    // bytes stays as the caller passed it.
    switch (read_checked_text_file(QFile::encodeName(path).toStdString(), json_object_head, kMaxManifestBytes, text,
                                   &refusal)) {
    case CheckedTextRead::Ok: bytes = QByteArray::fromStdString(text); return true;
    case CheckedTextRead::WrongMagic: error = QStringLiteral("Invalid plugin.json: it is not a JSON object."); break;
    case CheckedTextRead::NotRegular:
    case CheckedTextRead::TooLarge: error = QStringLiteral("plugin.json refused: ") + QString::fromStdString(refusal); break;
    case CheckedTextRead::Missing:
    case CheckedTextRead::Unreadable: error = QStringLiteral("Cannot read plugin.json."); break;
    }
    return false;
}

// Looks at the last suffix in either letter case: tool.so and TOOL.SO count, while tool.so.1 has
// the suffix 1 and does not.
bool isSingleLibrary(const QString& path) { return QFileInfo(path).suffix().compare(QLatin1String("so"), Qt::CaseInsensitive) == 0; }

// Folder listings skip "." and ".." and hidden entries, sorted by name without
// regard to case.
QFileInfoList visibleEntries(const QString& folder, QDir::Filters kind, const QStringList& patterns = {})
{
    // The Hidden flag is not added here, so the staging folders, removal folders and migration
    // marker, with their leading dots, stay out of the result.
    return QDir(folder).entryInfoList(patterns, kind | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
}

} // namespace

// Converts without judging: the id may come out empty, and loadLibrary checks abi, id and name.
// The package fields keep their defaults until loadPackage fills them.
ProcessingPluginInfo tarvikProcessingPluginInfoFromMetadata(const QJsonObject& metadata, const QString& dllPath)
{
    ProcessingPluginInfo info;
    info.id = metadata.value(QStringLiteral("id")).toString();
    info.name = metadata.value(QStringLiteral("name")).toString();
    info.version = metadata.value(QStringLiteral("version")).toString();
    info.category = metadata.value(QStringLiteral("category")).toString(QStringLiteral("Plugin Tools"));
    info.placement = metadata.value(QStringLiteral("placement")).toString(QStringLiteral("new_tool"));
    info.extends = metadata.value(QStringLiteral("extends")).toString();
    info.description = metadata.value(QStringLiteral("description")).toString();
    info.dllPath = dllPath;
    info.inputs = tarvikJsonStringList(metadata.value(QStringLiteral("inputs")));
    info.outputs = tarvikJsonStringList(metadata.value(QStringLiteral("outputs")));
    info.parameters = metadata.value(QStringLiteral("parameters")).toArray();
    // Without a modes object the three flags come out false, and the plug-in then appears in
    // neither the tool menus nor the workflow palette.
    const QJsonObject modes = metadata.value(QStringLiteral("modes")).toObject();
    info.standalone = modes.value(QStringLiteral("standalone")).toBool(false);
    info.tarvikflow = modes.value(QStringLiteral("tarvikflow")).toBool(false);
    info.catalog = modes.value(QStringLiteral("catalog")).toBool(false);
    info.requiredBufferM = metadata.value(QStringLiteral("required_buffer_m")).toDouble(0.0);
    return info;
}

// Returns copies, so the result stays usable after a later scan or uninstall has changed the
// registry.
std::vector<ProcessingPluginInfo> tarvikWorkflowPalettePlugins()
{
    std::vector<ProcessingPluginInfo> offered;
    for (const ProcessingPluginInfo& info : ProcessingPluginManager::instance().plugins())
        if (info.tarvikflow)
            offered.push_back(info);
    return offered;
}

ProcessingPluginManager::ProcessingPluginManager()
    : removeFile([](const QString& path) { return QFile::remove(path); }), hostProgram(defaultHostProgram())
{
}

ProcessingPluginManager& ProcessingPluginManager::instance()
{
    // Built at the first call. The constructor asks QCoreApplication for the program's folder, so
    // the application object must exist by then.
    static ProcessingPluginManager manager;
    return manager;
}

QString ProcessingPluginManager::pluginDirectory()
{
    // Qt derives this location from the organisation and application names; changing either one
    // moves the folder and leaves installed plug-ins behind.
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
           QStringLiteral("/processing_plugins");
}

QString ProcessingPluginManager::applicationVersion() { return QString::fromLatin1(kTarvikVersion); }

QString ProcessingPluginManager::defaultHostProgram()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/tarvik-plugin-host");
}

// Appends one entry to infos_ on success; on failure infos_ is unchanged and error says why.
// loadPackage depends on the new entry being the last one.
bool ProcessingPluginManager::loadLibrary(const QString& path, QString& error)
{
    const QString refusal = tarvikPluginLocationRefusal(path);
    if (!refusal.isEmpty()) {
        error = refusal;
        return false;
    }
    const HostCall call = callHost(hostProgram, "metadata", path, QByteArray(), kMetadataTimeoutMs);
    switch (call.outcome) {
    // A Failed answer is not refused at once. Its output takes the same path as a good one, and
    // text that is not valid metadata ends in the metadata error below.
    case HostCall::Outcome::Succeeded:
    case HostCall::Outcome::Failed: break;
    case HostCall::Outcome::LoadFailed:
        error = QStringLiteral("Could not load %1 or one of its dependencies (%2). Every library the plugin links "
                               "against must be listed in plugin.json \"dependencies\" and shipped inside the "
                               "package, unless Tarvik already supplies it.")
                    .arg(QFileInfo(path).fileName(), QString::fromLocal8Bit(call.output));
        return false;
    case HostCall::Outcome::NotAPlugin: error = QStringLiteral("Not a Tarvik Processing Plugin ABI v2 DLL."); return false;
    case HostCall::Outcome::Crashed:
        error = QStringLiteral("The plugin library %1 stopped while loading (%2).").arg(path, call.problem);
        return false;
    case HostCall::Outcome::NoHost: error = call.problem; return false;
    }
    QJsonParseError parseError{};
    const QJsonObject metadata = QJsonDocument::fromJson(call.output, &parseError).object();
    ProcessingPluginInfo info = tarvikProcessingPluginInfoFromMetadata(metadata, path);
    // toInt accepts numbers alone: an abi of 2 passes, while the string "2" yields the default 0
    // and is refused. An answer that is JSON but not an object fails the same way, because its abi
    // is missing.
    if (parseError.error != QJsonParseError::NoError || metadata.value(QStringLiteral("abi")).toInt(0) != 2 ||
        info.id.isEmpty() || info.name.isEmpty()) {
        error = QStringLiteral("Invalid ABI v2 metadata.");
        return false;
    }
    // Keeps ids unique: the first plug-in loaded under an id wins. As scan loads packages before
    // single libraries, a package takes precedence over a library with the same id.
    if (find(info.id) != nullptr) {
        error = QStringLiteral("Plugin ID already installed: ") + info.id;
        return false;
    }
    infos_.push_back(std::move(info));
    return true;
}

// Checks the manifest, the entry file and the declared dependencies before it starts the helper,
// so an incomplete package is refused without its library being loaded. A false return leaves
// infos_ with the entries it had before.
bool ProcessingPluginManager::loadPackage(const QString& manifestPath, QString& error)
{
    QByteArray bytes;
    if (!readManifest(manifestPath, bytes, error))
        return false;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        error = QStringLiteral("Invalid plugin.json: ") + parseError.errorString();
        return false;
    }
    const QJsonObject manifest = document.object();
    const QString id = manifest.value(QStringLiteral("id")).toString().trimmed();
    const QString version = manifest.value(QStringLiteral("version")).toString().trimmed();
    const QString entry = manifest.value(QStringLiteral("entry")).toString().trimmed();
    // This checks the path as text; insidePackage later checks where it leads on disk. Both are
    // needed, since a relative path can still pass through a link.
    if (id.isEmpty() || version.isEmpty() || !tarvikIsSafeRelativePath(entry)) {
        error = QStringLiteral("plugin.json requires id, version, and a safe relative entry path.");
        return false;
    }
    if (manifest.value(QStringLiteral("abi")).toInt(0) != 2) {
        error = QStringLiteral("Package requires unsupported Processing Plugin ABI (expected 2).");
        return false;
    }
    const QJsonObject runtime = manifest.value(QStringLiteral("runtime")).toObject();
    // A missing architecture counts as x64. Lower-casing first lets AMD64 match amd64.
    const QString architecture = runtime.value(QStringLiteral("architecture")).toString(QStringLiteral("x64")).toLower();
    if (architecture != QLatin1String("x64") && architecture != QLatin1String("amd64") &&
        architecture != QLatin1String("any")) {
        error = QStringLiteral("Unsupported plugin architecture: %1 (this application requires x64).").arg(architecture);
        return false;
    }
    const QString minimumVersion = runtime.value(QStringLiteral("minimum_app_version")).toString();
    // A negative result means that the application is older than the package asks for. An empty
    // minimum sets no limit.
    if (!minimumVersion.isEmpty() && tarvikCompareVersions(applicationVersion(), minimumVersion) < 0) {
        error = QStringLiteral("Plugin requires application version %1 or later.").arg(minimumVersion);
        return false;
    }
    const QFileInfo manifestInfo(manifestPath);
    const QDir packageFolder(manifestInfo.absolutePath());
    // A file of the package reached through a link that leads out of the
    // package folder is refused: what is loaded must be what was installed.
    const QString canonicalRoot = QFileInfo(packageFolder.absolutePath()).canonicalFilePath();
    // Compares paths with their links resolved. The added slash matters: with the root /p/tool,
    // the file /p/tool-extra/a.so shares the first characters but does not start with /p/tool/. A
    // path that does not exist resolves to an empty string and is refused.
    const auto insidePackage = [&](const QString& path) {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        return !canonical.isEmpty() && canonical.startsWith(canonicalRoot + QLatin1Char('/'));
    };
    QString entryRelative = entry;
    // A backslash is an ordinary name character on systems with .so libraries, so it is turned
    // into a separator. With the package in /p/tool, bin\a.so becomes bin/a.so and then
    // /p/tool/bin/a.so.
    entryRelative.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString entryPath = QDir::cleanPath(packageFolder.absoluteFilePath(entryRelative));
    // Tested before insidePackage, so that a missing file is reported as missing and not as lying
    // outside the folder.
    if (!QFileInfo(entryPath).isFile()) {
        error = QStringLiteral("Entry DLL is missing: ") + entry;
        return false;
    }
    if (!insidePackage(entryPath)) {
        error = QStringLiteral("Package file lies outside the package folder: ") + entry;
        return false;
    }
    QStringList dependencies;
    // An element is either a plain string or an object with a path key. A manifest without a
    // dependencies list skips the loop; the first bad element ends the load.
    for (const QJsonValue& element : manifest.value(QStringLiteral("dependencies")).toArray()) {
        const QString path =
            element.isObject() ? element.toObject().value(QStringLiteral("path")).toString() : element.toString();
        if (!tarvikIsSafeRelativePath(path)) {
            error = QStringLiteral("Unsafe dependency path in plugin.json: ") + path;
            return false;
        }
        QString relative = path.trimmed();
        relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
        const QString dependencyPath = QDir::cleanPath(packageFolder.absoluteFilePath(relative));
        if (!QFileInfo(dependencyPath).isFile()) {
            error = QStringLiteral("Required dependency is missing: ") + path;
            return false;
        }
        if (!insidePackage(dependencyPath)) {
            error = QStringLiteral("Package file lies outside the package folder: ") + path;
            return false;
        }
        dependencies << path;
    }
    if (!loadLibrary(entryPath, error))
        return false;
    // A successful loadLibrary has just appended this entry, so the last one is the right one.
    ProcessingPluginInfo& loaded = infos_.back();
    loaded.packaged = true;
    loaded.packageFolder = packageFolder.absolutePath();
    loaded.manifestPath = manifestPath;
    loaded.entryPath = entryPath;
    loaded.architecture = architecture;
    loaded.minimumAppVersion = minimumVersion;
    loaded.dependencies = dependencies;
    loaded.dllPath = entryPath;
    // install names the folder after the manifest's id, while find and uninstall go by the id from
    // the library's metadata. Requiring both to agree keeps folder and registry in step.
    if (loaded.id != id || loaded.version != version) {
        // Copied because pop_back destroys the entry that loaded refers to.
        const QString libraryId = loaded.id;
        infos_.pop_back();
        error = QStringLiteral("Package manifest identity does not match the entry DLL metadata (%1 vs %2).")
                    .arg(id, libraryId);
        return false;
    }
    return true;
}

// Works in a fixed order: delete leftovers, copy the earlier folder once, load packages, load
// single libraries. The registry is emptied first, so pointers and references to its entries do
// not survive a call.
void ProcessingPluginManager::scan()
{
    infos_.clear();
    const QString rootPath = pluginDirectory();
    tarvikPreparePluginFolder(rootPath);
    const QDir root(rootPath);
    // Removed packages and staging folders of an install that never finished:
    // a half-copied package must never be loaded as native code.
    for (const QFileInfo& folder : root.entryInfoList({kRemovedPrefix + QLatin1Char('*'), kStagingPrefix + QLatin1Char('*')},
                                                      QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
        tarvikRemoveFolderEntry(folder.absoluteFilePath());
    // Links are swept as links: removing a package never empties the folder a
    // link leads to.
    for (const QFileInfo& folder : visibleEntries(rootPath, QDir::Dirs))
        if (QFileInfo::exists(QDir(folder.absoluteFilePath()).filePath(kRemovedManifestName)) &&
            !QFileInfo::exists(QDir(folder.absoluteFilePath()).filePath(kManifestName)))
            tarvikRemoveFolderEntry(folder.absoluteFilePath());

    // Comes after the sweeps, so that leftovers deleted there do not make the folder look
    // occupied.
    const QString marker = root.filePath(kMigrationMarker);
    if (!QFileInfo::exists(marker)) {
        // Hidden and system entries count too, so the copy cannot mix with something already in
        // the folder.
        const bool empty =
            root.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty();
        // From /data/app/processing_plugins this takes the parent /data/app, climbs to /data and
        // looks there for a sibling of app. cleanPath folds the ".." away.
        const QString earlier = QDir::cleanPath(
            QFileInfo(QFileInfo(rootPath).absolutePath() + QStringLiteral("/../Brennic/processing_plugins"))
                .absoluteFilePath());
        if (empty && QFileInfo(earlier).isDir()) {
            QString copyError;
            if (!tarvikCopyDirectory(earlier, rootPath, copyError))
                write_log_line("WARNING", "Plugin migration: " + copyError.toStdString());
        }
        // Written whether or not there was something to copy, so plug-ins the user removes later
        // do not come back from the earlier folder.
        QFile file(marker);
        if (file.open(QIODevice::WriteOnly))
            file.write("Tarvik plugin migration completed\n");
    }

    QString ignored;
    for (const QFileInfo& folder : visibleEntries(rootPath, QDir::Dirs)) {
        const QString manifest = QDir(folder.absoluteFilePath()).filePath(kManifestName);
        if (folder.fileName().startsWith(kRemovedPrefix) || !QFileInfo::exists(manifest))
            continue;
        // A refused package costs a warning and the loop goes on, so it does not keep the others
        // from loading. The sorted order decides which of two packages with the same id is loaded.
        if (!loadPackage(manifest, ignored))
            write_log_line("WARNING", "Plugin package not loaded: " + manifest.toStdString() + ": " +
                                          ignored.toStdString());
    }
    // Looks at the top level alone, so libraries inside package folders are not taken for single
    // ones.
    for (const QFileInfo& file : visibleEntries(rootPath, QDir::Files, {QStringLiteral("*.so")}))
        if (!loadLibrary(file.absoluteFilePath(), ignored))
            write_log_line("WARNING", "Plugin library not loaded: " + file.absoluteFilePath().toStdString() + ": " +
                                          ignored.toStdString());
}

// Takes a single .so, a package folder or a package archive. A package is located, checked, copied
// into a folder named after its id and loaded from there. On success the plug-in is in the
// registry without a scan.
bool ProcessingPluginManager::install(const QString& source, QString& error)
{
    const QString rootPath = pluginDirectory();
    QDir().mkpath(rootPath);
    const QDir root(rootPath);
    const QFileInfo sourceInfo(source);

    if (isSingleLibrary(source) && !sourceInfo.isDir()) {
        const QString target = root.absoluteFilePath(sourceInfo.fileName());
        // A library chosen from the plug-in folder itself is loaded in place, as there is nothing
        // to copy.
        if (QFileInfo(target).absoluteFilePath() == sourceInfo.absoluteFilePath())
            return loadLibrary(target, error);
        // Copied beside the target first and renamed over it, so that a failed
        // copy leaves the installed library as it was.
        const std::filesystem::path targetPath = QFile::encodeName(target).toStdString();
        const QString temporary = QFile::decodeName(temporary_output_path(targetPath).c_str());
        if (!QFile::copy(sourceInfo.absoluteFilePath(), temporary)) {
            QFile::remove(temporary);
            error = QStringLiteral("Cannot copy plugin DLL.");
            return false;
        }
        std::string commitError;
        if (!commit_output_file(temporary.toStdString(), targetPath, &commitError)) {
            QFile::remove(temporary);
            error = QStringLiteral("Cannot replace existing plugin DLL.");
            return false;
        }
        return loadLibrary(target, error);
    }

    // QTemporaryDir puts a unique part in place of the X's and deletes the folder when this
    // function returns. If the program ends before that, the prefix lets the next scan find it.
    QTemporaryDir staging(root.filePath(kStagingPrefix + QStringLiteral("XXXXXX")));
    if (!staging.isValid()) {
        error = QStringLiteral("Could not create a secure installation staging directory.");
        return false;
    }
    QString packageRoot;
    if (sourceInfo.isDir()) {
        packageRoot = sourceInfo.absoluteFilePath();
    } else {
        QStringList names;
        if (!tarvikListPackageArchive(sourceInfo.absoluteFilePath(), names, error))
            return false;
        // Names are checked before unpacking starts, and one unsafe name refuses the whole
        // archive. Blank names are passed over.
        for (const QString& name : names) {
            if (name.trimmed().isEmpty())
                continue;
            if (!tarvikIsSafeRelativePath(name)) {
                error = QStringLiteral("Package contains an unsafe path: ") + name.trimmed();
                return false;
            }
        }
        if (!tarvikExtractPackageArchive(sourceInfo.absoluteFilePath(), staging.path(), error))
            return false;
        packageRoot = staging.path();
    }
    // Accepts a package wrapped in one outer folder: if the top holds mytool/plugin.json and no
    // other visible folder, mytool becomes the root. With two folders the choice would be
    // ambiguous, so the root stays and the missing manifest is reported. Files beside the folder
    // do not matter.
    if (!QFileInfo::exists(QDir(packageRoot).filePath(kManifestName))) {
        const QFileInfoList folders = visibleEntries(packageRoot, QDir::Dirs);
        if (folders.size() == 1 && QFileInfo::exists(QDir(folders.front().absoluteFilePath()).filePath(kManifestName)))
            packageRoot = folders.front().absoluteFilePath();
    }
    const QString manifestPath = QDir(packageRoot).filePath(kManifestName);
    if (!QFileInfo::exists(manifestPath)) {
        error = QStringLiteral("The package does not contain plugin.json at its root.");
        return false;
    }
    QByteArray manifestBytes;
    if (!readManifest(manifestPath, manifestBytes, error))
        return false;
    QJsonParseError parseError{};
    const QJsonObject manifest = QJsonDocument::fromJson(manifestBytes, &parseError).object();
    const QString id = manifest.value(QStringLiteral("id")).toString();
    const QString version = manifest.value(QStringLiteral("version")).toString();
    // The id becomes the name of a folder directly under the plug-in folder. A separator or ".."
    // could lead elsewhere, and a leading dot would hide the folder from scan. So forest.tool
    // passes, while a/b and .tool are refused.
    if (parseError.error != QJsonParseError::NoError || id.isEmpty() || version.isEmpty() ||
        id.contains(QLatin1Char('/')) || id.contains(QLatin1Char('\\')) || id.contains(QLatin1String("..")) ||
        id.startsWith(QLatin1Char('.'))) {
        error = QStringLiteral("The package has an invalid id or version.");
        return false;
    }
    const QString destination = root.absoluteFilePath(id);
    // A package is not installed over an existing one, so an update needs an uninstall first. The
    // clean-up below therefore removes a folder that this call made.
    if (QFileInfo::exists(destination)) {
        error = QStringLiteral("Plugin package is already installed. Remove it before installing this version: ") + id;
        return false;
    }
    if (!tarvikCopyDirectory(packageRoot, destination, error)) {
        tarvikRemoveFolderEntry(destination);
        return false;
    }
    // Loading from the copy makes the stored paths point into the plug-in folder and not at the
    // source or the staging folder, which is about to go.
    if (!loadPackage(QDir(destination).filePath(kManifestName), error)) {
        tarvikRemoveFolderEntry(destination);
        return false;
    }
    return true;
}

// Stopping at the first match is enough, because loadLibrary refuses a second entry with the same
// id. Erasing moves later entries, so pointers from find become invalid.
void ProcessingPluginManager::dropEntry(const QString& id)
{
    for (auto it = infos_.begin(); it != infos_.end(); ++it)
        if (it->id == id) {
            infos_.erase(it);
            break;
        }
}

// Takes the plug-in out of the registry before touching its files, so it can no longer be run even
// when deleting them fails. What cannot be deleted is renamed so that scan will not load it.
bool ProcessingPluginManager::uninstall(const QString& id, QString& error)
{
    const ProcessingPluginInfo* found = find(id);
    if (found == nullptr) {
        error = QStringLiteral("Plugin not installed.");
        return false;
    }
    // A copy is needed: dropEntry destroys the entry that found points to, and its paths are used
    // below.
    const ProcessingPluginInfo info = *found;
    dropEntry(id);
    if (info.packaged) {
        tarvikRemoveFolderEntry(info.packageFolder);
        const QString manifest = QDir(info.packageFolder).filePath(kManifestName);
        // A manifest that is still there shows that the folder was not deleted. Renaming it is
        // what disables the package for later scans.
        if (QFileInfo::exists(manifest)) {
            const QString aside = QDir(info.packageFolder).filePath(kRemovedManifestName);
            // QFile::rename does not replace an existing file, so an older one under this name
            // would block the move.
            if (QFileInfo::exists(aside))
                QFile::remove(aside);
            if (!QFile::rename(manifest, aside)) {
                error = QStringLiteral("The plugin was disabled, but its files are locked and could not be scheduled "
                                       "for deletion. Close Tarvik and delete this folder: ") +
                        info.packageFolder;
                return false;
            }
            // The result can be ignored: if this rename fails, the folder still has
            // plugin.json.removed and no plugin.json, and the next scan recognises it by that.
            QDir().rename(info.packageFolder, QDir(pluginDirectory()).absoluteFilePath(newRemovalSuffix()));
        }
        return true;
    }
    if (removeFile(info.dllPath))
        return true;
    // With the suffix, tool.so becomes a name that starts with tool.so.removed- and no longer
    // matches the *.so pattern of scan.
    if (!QFile::rename(info.dllPath, info.dllPath + newRemovalSuffix())) {
        error = QStringLiteral("The plugin was disabled, but its DLL is locked and could not be scheduled for "
                               "deletion.");
        return false;
    }
    return true;
}

// Returns null for an unknown id. The pointer leads into infos_ and is valid until the registry
// next changes, so callers should not store it.
const ProcessingPluginInfo* ProcessingPluginManager::find(const QString& id) const
{
    for (const ProcessingPluginInfo& info : infos_)
        if (info.id == id)
            return &info;
    return nullptr;
}

// Blocks, without a time limit, until the helper process ends. On true response is set and error
// untouched; on false it is the other way round.
bool ProcessingPluginManager::run(const QString& id, const QString& request, QString& response, QString& error)
{
    const ProcessingPluginInfo* found = find(id);
    if (found == nullptr) {
        error = QStringLiteral("Plugin not installed: ") + id;
        return false;
    }
    const ProcessingPluginInfo info = *found;
    const HostCall call = callHost(hostProgram, "run", info.dllPath, request.toUtf8(), -1);
    const QString text = QString::fromUtf8(call.output);
    switch (call.outcome) {
    case HostCall::Outcome::Succeeded: response = text; return true;
    case HostCall::Outcome::Failed:
        // A failure must never reach the user as an empty message.
        error = text.trimmed().isEmpty()
                    ? QStringLiteral("The plugin %1 (%2) failed without giving a reason.").arg(info.name, id)
                    : text;
        return false;
    case HostCall::Outcome::LoadFailed:
        // Decoded again from the raw bytes in the local encoding, as in loadLibrary, because text
        // holds their UTF-8 reading.
        error = QStringLiteral("Could not load %1 (%2).").arg(info.dllPath, QString::fromLocal8Bit(call.output));
        return false;
    case HostCall::Outcome::NotAPlugin: error = QStringLiteral("Not a Tarvik Processing Plugin ABI v2 DLL."); return false;
    case HostCall::Outcome::Crashed:
        error = QStringLiteral("The plugin %1 (%2) stopped unexpectedly: %3. Tarvik kept running; files the plugin "
                               "wrote before it stopped are left in its output folder.")
                    .arg(info.name, id, call.problem);
        return false;
    case HostCall::Outcome::NoHost: error = call.problem; return false;
    }
    return false;
}

} // namespace tarvik
