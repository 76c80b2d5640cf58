/*
 * Finds, runs and installs the local speech programs: Whisper, which turns recordings into text,
 * and Piper, which speaks. Finding pairs a program with a model from the application folder and
 * the tools folder; the labels, the status text and the Whisper run repeat that search on each
 * call. Installing tries the sources listed in the settings: an archive is downloaded, checked
 * against its SHA-256 digest, unpacked in a staging folder and moved into place, and only then is
 * a missing model fetched. The model choice is cached for the process and written through to the
 * settings.
 */
#include "assistant/voice_tools.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <memory>

#include "plugins/plugin_package.h"

namespace tarvik {

namespace {

QSettings appSettings()
{
    return QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
}

const char* const kTitle = "Local voice tools";

// What the finder and the installer need to know about a tool: the program's file name, further
// places for it relative to the tool's own folder, and the name pattern of its models.
struct ToolSpec {
    const char* program;
    QStringList candidates;
    const char* pattern;
};

// Any name other than whisper yields the Piper entry, here and in settingKey, so a caller must
// pass one of the two names.
ToolSpec toolSpec(const QString& tool)
{
    if (tool == QLatin1String("whisper"))
        return {"whisper-cli",
                {QStringLiteral("Release/whisper-cli"), QStringLiteral("bin/whisper-cli"),
                 QStringLiteral("build/bin/whisper-cli")},
                "ggml-*.bin"};
    return {"piper", {QStringLiteral("piper/piper"), QStringLiteral("bin/piper")}, "*.onnx"};
}

QString settingKey(const QString& tool)
{
    return tool == QLatin1String("whisper") ? QStringLiteral("tarvikAI/whisperModel")
                                            : QStringLiteral("tarvikAI/piperModel");
}

QString sourcesKey(const QString& tool)
{
    return QStringLiteral("tarvikAI/%1Sources").arg(tool);
}

// Set once the saved choices are read, so later lookups do not read the settings again and a
// change made outside this process is not noticed.
bool choicesLoaded = false;

} // namespace

QString tarvikVoiceToolsFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation))
        .absoluteFilePath(QStringLiteral("tools"));
}

VoiceToolFolders tarvikVoiceToolFolders()
{
    return {QCoreApplication::applicationDirPath(), tarvikVoiceToolsFolder()};
}

bool tarvikVoiceToolFound(const VoiceToolPair& pair)
{
    return !pair.program.isEmpty() && !pair.model.isEmpty();
}

// The order of the list is the priority. Only files match, so a folder called piper is passed over
// when the program piper is sought.
QString tarvikFirstExistingPath(const QStringList& candidates)
{
    for (const QString& candidate : candidates)
        if (!candidate.isEmpty() && QFileInfo(candidate).isFile())
            return QFileInfo(candidate).absoluteFilePath();
    return {};
}

// For piper the search runs app/piper, app/piper/piper, tools/piper/piper, then the candidates
// tools/piper/piper/piper and tools/piper/bin/piper. A copy beside the application therefore wins
// over an installed one.
QString tarvikFindVoiceProgram(const QString& tool, const QString& program, const QStringList& candidates,
                               const VoiceToolFolders& folders)
{
    const QDir app(folders.app);
    const QDir tools(QDir(folders.tools).filePath(tool));
    QStringList paths = {app.filePath(program), app.filePath(tool + QLatin1Char('/') + program),
                         tools.filePath(program)};
    for (const QString& relative : candidates)
        paths.append(tools.filePath(relative));
    return tarvikFirstExistingPath(paths);
}

QString& tarvikSavedVoiceModel(const QString& tool)
{
    static QString whisper;
    static QString piper;
    return tool == QLatin1String("whisper") ? whisper : piper;
}

void tarvikLoadVoiceModelChoices()
{
    if (choicesLoaded)
        return;
    choicesLoaded = true;
    const QSettings settings = appSettings();
    for (const char* tool : {"whisper", "piper"})
        tarvikSavedVoiceModel(QLatin1String(tool)) = settings.value(settingKey(QLatin1String(tool))).toString();
}

// Loading first marks the choices as loaded, so a later lookup cannot overwrite this one with a
// stored value. Only the file name is kept, not the path, so the choice survives moving the model
// between the searched folders.
void tarvikStoreVoiceModelChoice(const QString& tool, const QString& fileName)
{
    tarvikLoadVoiceModelChoices();
    tarvikSavedVoiceModel(tool) = fileName;
    appSettings().setValue(settingKey(tool), fileName);
}

// Searches four roots in order of preference, each with its subfolders. The application folder
// contains two of the others, so a model in app/whisper turns up twice and is kept at its first
// place. Roots that do not exist are skipped.
QStringList tarvikListVoiceModels(const QString& tool, const QString& pattern, const VoiceToolFolders& folders)
{
    tarvikLoadVoiceModelChoices();
    const QDir app(folders.app);
    const QStringList roots = {QDir(folders.tools).filePath(tool), app.filePath(tool), folders.app,
                               app.filePath(QStringLiteral("models"))};
    QStringList found;
    for (const QString& root : roots) {
        if (root.isEmpty() || !QFileInfo(root).isDir())
            continue;
        // By path within a folder, so the first model found, the default,
        // does not depend on the order the file system lists them in.
        QStringList inRoot;
        QDirIterator it(root, {pattern}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            inRoot.append(it.next());
        inRoot.sort();
        for (const QString& path : inRoot)
            if (!found.contains(path))
                found.append(path);
    }
    return found;
}

// The saved name picks the first listed model with that file name; if it is no longer there the
// first model found is used, and the saved choice stays as it was.
QString tarvikChooseVoiceModel(const QString& tool, const QString& pattern, const VoiceToolFolders& folders)
{
    const QStringList found = tarvikListVoiceModels(tool, pattern, folders);
    if (found.isEmpty())
        return {};
    const QString saved = tarvikSavedVoiceModel(tool);
    if (!saved.isEmpty())
        for (const QString& path : found)
            if (QFileInfo(path).fileName() == saved)
                return path;
    return found.first();
}

namespace {

VoiceToolPair findTool(const QString& tool, const VoiceToolFolders& folders)
{
    const ToolSpec spec = toolSpec(tool);
    return {tarvikFindVoiceProgram(tool, QLatin1String(spec.program), spec.candidates, folders),
            tarvikChooseVoiceModel(tool, QLatin1String(spec.pattern), folders)};
}

} // namespace

VoiceToolPair tarvikFindWhisper(const VoiceToolFolders& folders)
{
    return findTool(QStringLiteral("whisper"), folders);
}

VoiceToolPair tarvikFindPiper(const VoiceToolFolders& folders)
{
    return findTool(QStringLiteral("piper"), folders);
}

// Searches the disk on each call for whisper and piper, so the label follows what is installed. An
// unknown engine gives an empty string.
QString tarvikVoiceEngineLabel(const QString& engine, const VoiceToolFolders& folders)
{
    if (engine == QLatin1String("whisper")) {
        const VoiceToolPair whisper = tarvikFindWhisper(folders);
        return tarvikVoiceToolFound(whisper)
                   ? QStringLiteral("Whisper local - %1").arg(QFileInfo(whisper.model).fileName())
                   : QStringLiteral("Whisper local (this PC)");
    }
    if (engine == QLatin1String("piper")) {
        const VoiceToolPair piper = tarvikFindPiper(folders);
        return tarvikVoiceToolFound(piper) ? QStringLiteral("Piper (local) - %1").arg(QFileInfo(piper.model).fileName())
                                           : QStringLiteral("Piper (local)");
    }
    if (engine == QLatin1String("windows"))
        return QStringLiteral("On-device speech (this PC)");
    return {};
}

QString tarvikVoiceToolsStatus(const VoiceToolFolders& folders)
{
    const auto state = [](const VoiceToolPair& pair) {
        return tarvikVoiceToolFound(pair) ? QStringLiteral("installed (%1)").arg(QFileInfo(pair.model).fileName())
                                          : QStringLiteral("not installed");
    };
    // Both states go into one arg call, which replaces the markers in a single pass: a model file
    // name containing %2 is not mistaken for a marker.
    return QStringLiteral("Whisper: %1\nPiper: %2\nOpen to install or update Whisper (speech to text) and Piper "
                          "(speech), or to point at a copy you downloaded yourself.")
        .arg(state(tarvikFindWhisper(folders)), state(tarvikFindPiper(folders)));
}

// Given to Whisper as its initial prompt, which leans recognition towards these terms; without it
// rare words such as DTM or hillshade are more easily misheard.
QString tarvikWhisperPrompt()
{
    return QStringLiteral(
        "Tarvik LiDAR processing: ground filtering, DTM, height normalization, CHM, canopy height model, canopy "
        "cover, canopy gap, tree detection, individual tree metrics, cloud metrics, grid metrics, voxel metrics, "
        "slope, aspect, hillshade, TRI, contours, tiles, catalog, TarvikFlow, plot products, area-based modeling, "
        "biomass, vegetation classification, LAS, LAZ.");
}

// Blocks the calling thread: up to 10 s for the start and 10 minutes for the run. Each failure
// returns an empty string with its reason in error, and the private folder goes with the
// function's return.
QString tarvikRunWhisper(const QString& wavPath, QString& error, const VoiceToolFolders& folders)
{
    const VoiceToolPair whisper = tarvikFindWhisper(folders);
    if (!tarvikVoiceToolFound(whisper)) {
        error = QStringLiteral("Whisper is not installed.");
        return {};
    }
    // The transcript goes to a private folder of this run: a fixed name in the
    // shared temporary folder could be a link planted by another user.
    QTemporaryDir work(QDir(QDir::tempPath()).filePath(QStringLiteral("tarvik_whisper_XXXXXX")));
    if (!work.isValid()) {
        error = QStringLiteral("Whisper could not be started.");
        return {};
    }
    // Whisper is given the name without an extension and adds .txt itself.
    const QString out = QDir(work.path()).filePath(QStringLiteral("tarvik_whisper_out"));
    QFile::remove(out + QStringLiteral(".txt"));
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(whisper.program,
                  {QStringLiteral("-m"), whisper.model, QStringLiteral("-f"), QDir::toNativeSeparators(wavPath),
                   QStringLiteral("-otxt"), QStringLiteral("-of"), out, QStringLiteral("-nt"), QStringLiteral("-np"),
                   QStringLiteral("--prompt"), tarvikWhisperPrompt()});
    if (!process.waitForStarted(10000)) {
        error = QStringLiteral("Whisper could not be started.");
        return {};
    }
    if (!process.waitForFinished(600000)) {
        // Gives the killed process up to 5 s to end, so that it no longer uses the folder that is
        // removed on return.
        process.kill();
        process.waitForFinished(5000);
        error = QStringLiteral("Whisper did not finish in time.");
        return {};
    }
    // A crash or a failure exit may leave a partial transcript behind; it is
    // not passed on as the user's words.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        error = QStringLiteral("Whisper failed (exit code %1).").arg(process.exitCode());
        return {};
    }
    QFile file(out + QStringLiteral(".txt"));
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("Whisper produced no transcript.");
        return {};
    }
    const QString text = QString::fromUtf8(file.readAll()).trimmed();
    file.close();
    file.remove();
    // A silent recording can end normally with an empty transcript; that is reported as an error
    // so that an empty return means failure in each case.
    if (text.isEmpty()) {
        error = QStringLiteral("Whisper recognised nothing in that recording.");
        return {};
    }
    return text;
}

// Accepts exactly an address and a digest separated by white space, which simplified reduces to
// single spaces first. source is written only after all checks pass, so a refused text leaves it
// unchanged.
bool tarvikParseVoiceToolSource(const QString& text, VoiceToolSource& source, QString& error)
{
    const QStringList parts = text.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() != 2) {
        error = QStringLiteral("a download source needs an address and its SHA-256 digest");
        return false;
    }
    // Strict parsing refuses malformed addresses instead of repairing them, and an address
    // carrying a user name or password is refused too.
    const QUrl address(parts.at(0), QUrl::StrictMode);
    if (!address.isValid() || address.scheme() != QLatin1String("https") || address.host().isEmpty() ||
        !address.userInfo().isEmpty()) {
        error = QStringLiteral("a download source must be an HTTPS address");
        return false;
    }
    static const QRegularExpression digest(QStringLiteral("^[0-9a-fA-F]{64}$"));
    if (!digest.match(parts.at(1)).hasMatch()) {
        error = QStringLiteral("the SHA-256 digest of a download source must be 64 hexadecimal digits");
        return false;
    }
    source.address = address;
    // Lower case, because the download compares it with toHex, which yields lower-case digits.
    source.sha256 = parts.at(1).toLower().toLatin1();
    return true;
}

// Keeps the order of the settings, which is the order the installer tries them in. Entries that do
// not parse are left out without a message; another tool name gives an empty list.
QList<VoiceToolSource> tarvikVoiceToolSources(const QString& tool)
{
    QList<VoiceToolSource> sources;
    if (tool != QLatin1String("whisper") && tool != QLatin1String("piper"))
        return sources;
    for (const QString& text : appSettings().value(sourcesKey(tool)).toStringList()) {
        VoiceToolSource source;
        QString error;
        if (tarvikParseVoiceToolSource(text, source, error))
            sources.append(source);
    }
    return sources;
}

bool tarvikVoiceToolFileSource(const QString& key, VoiceToolSource& source)
{
    QString error;
    return tarvikParseVoiceToolSource(appSettings().value(key).toString(), source, error);
}

// Runs a nested event loop until the reply finishes, so the call returns only then while the
// window keeps painting. Each chunk goes to the file and the hash together, which avoids reading
// the file again to verify it. True means destination holds a file with the expected digest; a
// failed download is removed, and error is set if given.
bool tarvikDownloadFile(QWidget* parent, const VoiceToolSource& source, const QString& destination,
                        const QString& label, QNetworkAccessManager* network, QString* error)
{
    auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    QFile file(destination);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return fail(QStringLiteral("%1 could not be written").arg(QDir::toNativeSeparators(destination)));
    std::unique_ptr<QNetworkAccessManager> own;
    if (!network) {
        own = std::make_unique<QNetworkAccessManager>();
        network = own.get();
    }
    QNetworkRequest request(source.address);
    // In milliseconds: 30 minutes without any data transferred abort the download.
    request.setTransferTimeout(1800000);
    QPointer<QNetworkReply> reply = network->get(request);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    bool writeFailed = false;
    auto drain = [&] {
        const QByteArray data = reply->readAll();
        hash.addData(data);
        if (file.write(data) != data.size())
            writeFailed = true;
    };

    QProgressDialog progress(label, QStringLiteral("Cancel"), 0, 100, parent);
    progress.setWindowModality(Qt::ApplicationModal);
    progress.setMinimumDuration(0);
    progress.setValue(0);
    progress.show();
    QObject::connect(reply, &QNetworkReply::readyRead, &progress, drain);
    QObject::connect(reply, &QNetworkReply::downloadProgress, &progress, [&](qint64 received, qint64 total) {
        // The total is not positive when the server does not announce a size; the bar then stays
        // where it is.
        if (total <= 0)
            return;
        const int percent = static_cast<int>(static_cast<double>(received) * 100.0 / static_cast<double>(total));
        // Held at 99 because a progress dialog resets and hides itself on reaching its maximum,
        // while the last bytes and the digest are still to be handled. 71 of 142 MB shows as 50.
        progress.setValue(std::min(percent, 99));
        progress.setLabelText(QStringLiteral("%1  %2%  (%3 of %4 MB)")
                                  .arg(label)
                                  .arg(percent)
                                  .arg(static_cast<double>(received) / 1048576.0, 0, 'f', 1)
                                  .arg(static_cast<double>(total) / 1048576.0, 0, 'f', 1));
    });
    bool cancelled = false;
    QObject::connect(&progress, &QProgressDialog::canceled, reply, [&] {
        cancelled = true;
        reply->abort();
    });
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished will not signal again, and the loop would never quit.
    if (!reply->isFinished())
        loop.exec();
    // Takes the bytes that arrived after the last readyRead, so hash and file are complete.
    drain();
    const QNetworkReply::NetworkError networkError = reply->error();
    const QString networkText = reply->errorString();
    reply->deleteLater();
    // Closing a progress dialog reports a cancel; the download is over.
    QObject::disconnect(&progress, &QProgressDialog::canceled, nullptr, nullptr);
    progress.close();
    // Closing flushes buffered bytes, so the size test below sees the whole file.
    file.close();

    QString why;
    // A cancel is tested first because abort also leaves a network error, which would hide the
    // real reason. The size test refuses up to 1,024 bytes; the digest is compared only when all
    // else passed.
    if (cancelled)
        why = QStringLiteral("the download was cancelled");
    else if (networkError != QNetworkReply::NoError)
        why = networkText;
    else if (writeFailed)
        why = QStringLiteral("%1 could not be written").arg(QDir::toNativeSeparators(destination));
    else if (file.size() <= 1024)
        why = QStringLiteral("the download is too small to be the file");
    else if (hash.result().toHex() != source.sha256)
        why = QStringLiteral("the download could not be verified (its SHA-256 digest differs from the one set for "
                             "the source)");
    if (!why.isEmpty()) {
        QFile::remove(destination);
        return fail(why);
    }
    return true;
}

// Unpacks into a staging folder and touches the installed files only once the program has been
// found there. Packages are merged by top-level entry: each replaces its namesake whole, while
// other entries, such as a model lying beside the program, stay.
bool tarvikUnpackVoiceTool(const QString& tool, const QString& archive, const QString& destination, QString& error)
{
    const QDir dest(destination);
    if (!dest.mkpath(QStringLiteral("."))) {
        error = QStringLiteral("%1 could not be created").arg(QDir::toNativeSeparators(destination));
        return false;
    }
    // Inside the destination, so the later renames stay within one folder tree and need no
    // copying; the random name keeps two runs apart.
    const QString staging =
        dest.filePath(QStringLiteral(".unpack-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    // Removes the staging folder on each return. It is set up before the folder is made, so a
    // partly created one goes too.
    struct Cleanup {
        QString path;
        ~Cleanup() { QDir(path).removeRecursively(); }
    } cleanup{staging};
    if (!QDir().mkpath(staging)) {
        error = QStringLiteral("%1 could not be created").arg(QDir::toNativeSeparators(staging));
        return false;
    }
    QStringList names;
    if (!tarvikListPackageArchive(archive, names, error) || !tarvikExtractPackageArchive(archive, staging, error))
        return false;

    // The package must hold the program where the finder looks for it.
    const ToolSpec spec = toolSpec(tool);
    QStringList candidates = {QDir(staging).filePath(QLatin1String(spec.program))};
    for (const QString& relative : spec.candidates)
        candidates.append(QDir(staging).filePath(relative));
    QString program;
    for (const QString& candidate : candidates)
        if (QFileInfo(candidate).isFile()) {
            program = candidate;
            break;
        }
    if (program.isEmpty()) {
        error = QStringLiteral("the package holds no %1 program").arg(QLatin1String(spec.program));
        return false;
    }
    // Adds the execute bits to those already set, since QProcess could not start the program
    // without them on Unix-like systems.
    QFile::setPermissions(program, QFile::permissions(program) | QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                                       QFileDevice::ExeOther);

    // Move the unpacked entries into place; an earlier entry of the same name
    // is set aside first and put back when the move fails.
    const QFileInfoList entries =
        QDir(staging).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QString target = dest.filePath(entry.fileName());
        const QString aside = target + QStringLiteral(".old-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        // exists follows links and is false for a link whose target is gone, so links are tested
        // separately.
        const bool existed = QFileInfo::exists(target) || QFileInfo(target).isSymLink();
        if (existed && !QDir().rename(target, aside)) {
            error = QStringLiteral("%1 could not be replaced").arg(QDir::toNativeSeparators(target));
            return false;
        }
        if (!QDir().rename(entry.absoluteFilePath(), target)) {
            if (existed)
                QDir().rename(aside, target);
            error = QStringLiteral("%1 could not be moved into place").arg(QDir::toNativeSeparators(target));
            return false;
        }
        if (existed) {
            // A link to a folder is removed as a link; removeRecursively is kept for real folders
            // so that a link's target is not emptied.
            const QFileInfo old(aside);
            if (old.isDir() && !old.isSymLink())
                QDir(aside).removeRecursively();
            else
                QFile::remove(aside);
        }
    }
    return true;
}

// Adds one line per installation with time, address and archive size, so the file grows into a
// history. A file that cannot be opened is skipped and the installation still counts.
void tarvikRecordVoiceToolSource(const QString& tool, const QUrl& address, qint64 bytes, const QString& toolsFolder)
{
    const QDir folder(QDir(toolsFolder).filePath(tool));
    folder.mkpath(QStringLiteral("."));
    QFile file(folder.filePath(QStringLiteral("SOURCE.txt")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    file.write(QStringLiteral("%1  %2  %3 bytes\n")
                   .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")),
                        address.toString(QUrl::FullyEncoded), QString::number(bytes))
                   .toUtf8());
}

// Tries the sources in order until one both downloads and unpacks. A failed download moves on
// without a message box, a failed unpacking shows a warning first. Without a valid source the loop
// does not run and the result is false.
bool tarvikInstallVoiceTool(QWidget* parent, const QString& tool, const QString& archiveName,
                            QNetworkAccessManager* network, const QString& toolsFolder)
{
    const QString dest = QDir(toolsFolder).filePath(tool);
    QDir().mkpath(dest);
    // A private folder for the archive, removed with everything in it on
    // every way out of this function.
    QTemporaryDir work(QDir(QDir::tempPath()).filePath(QStringLiteral("tarvik_install_XXXXXX")));
    if (!work.isValid())
        return false;
    const QString archive = QDir(work.path()).filePath(archiveName);
    for (const VoiceToolSource& source : tarvikVoiceToolSources(tool)) {
        if (!tarvikDownloadFile(parent, source,
                                archive, QStringLiteral("Step 1 of 2: the ") + tool + QStringLiteral(" program..."),
                                network))
            continue;
        const qint64 size = QFileInfo(archive).size();
        QString error;
        const bool unpacked = tarvikUnpackVoiceTool(tool, archive, dest, error);
        QFile::remove(archive);
        if (unpacked) {
            tarvikRecordVoiceToolSource(tool, source.address, size, toolsFolder);
            return true;
        }
        QMessageBox::warning(parent, QLatin1String(kTitle),
                             QStringLiteral("The ") + tool +
                                 QStringLiteral(" package downloaded but could not be unpacked (") + error +
                                 QStringLiteral("). Trying another source if one is available."),
                             QMessageBox::Ok);
    }
    return false;
}

namespace {

bool downloadFileSource(QWidget* parent, const QString& key, const QString& path, const QString& label,
                        QNetworkAccessManager* network)
{
    VoiceToolSource source;
    if (!tarvikVoiceToolFileSource(key, source))
        return false;
    // Written beside the target and moved over it only when verified, so an
    // earlier model stays usable after a failed download.
    const QString part = path + QStringLiteral(".part");
    if (!tarvikDownloadFile(parent, source, part, label, network))
        return false;
    // rename does not overwrite an existing file, so the earlier one is removed first.
    QFile::remove(path);
    if (!QFile::rename(part, path)) {
        QFile::remove(part);
        return false;
    }
    return true;
}

} // namespace

// The model is fetched only after the program is in place and only if it is absent, so updating
// the program keeps the model. True needs both steps; the message box appears either way.
bool tarvikInstallWhisper(QWidget* parent, QNetworkAccessManager* network, const QString& toolsFolder)
{
    bool ok = tarvikInstallVoiceTool(parent, QStringLiteral("whisper"), QStringLiteral("tarvik_whisper.zip"), network,
                                     toolsFolder);
    const QString model = QDir(toolsFolder).filePath(QStringLiteral("whisper/ggml-base.en.bin"));
    if (ok && !QFileInfo::exists(model))
        ok = downloadFileSource(parent, QStringLiteral("tarvikAI/whisperModelSource"), model,
                                QStringLiteral("Downloading the Whisper model (about 142 MB)..."), network);
    QMessageBox::information(
        parent, QLatin1String(kTitle),
        ok ? QStringLiteral("Whisper is installed. Set Voice input to Whisper local in the TarvikAI panel to "
                            "transcribe your recordings with it.")
           : QStringLiteral("Whisper could not be installed automatically. You can download it yourself and use "
                            "Choose a file..., or set its download sources (an HTTPS address and the SHA-256 digest "
                            "of the file) in the settings."));
    return ok;
}

bool tarvikInstallPiper(QWidget* parent, QNetworkAccessManager* network, const QString& toolsFolder)
{
    bool ok = tarvikInstallVoiceTool(parent, QStringLiteral("piper"), QStringLiteral("tarvik_piper.tar.gz"), network,
                                     toolsFolder);
    const QString voice = QDir(toolsFolder).filePath(QStringLiteral("piper/en_US-lessac-medium.onnx"));
    if (ok && !QFileInfo::exists(voice)) {
        // A voice consists of two files, and the second carries the first's full name plus .json,
        // giving en_US-lessac-medium.onnx.json. The && skips it when the first fails.
        ok = downloadFileSource(parent, QStringLiteral("tarvikAI/piperVoiceSource"), voice,
                                QStringLiteral("Downloading the Piper voice..."), network) &&
             downloadFileSource(parent, QStringLiteral("tarvikAI/piperVoiceDataSource"),
                                voice + QStringLiteral(".json"), QStringLiteral("Downloading the Piper voice data..."),
                                network);
    }
    QMessageBox::information(
        parent, QLatin1String(kTitle),
        ok ? QStringLiteral("Piper is installed. Set Voice replies to Piper (local) in the TarvikAI panel to read "
                            "replies aloud with it.")
           : QStringLiteral("Piper could not be installed automatically. You can download it yourself and use Choose "
                            "a file..., or set its download sources (an HTTPS address and the SHA-256 digest of the "
                            "file) in the settings."));
    return ok;
}

} // namespace tarvik
