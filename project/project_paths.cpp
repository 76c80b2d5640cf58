/*
 * Builds the paths of a project's files and folders, reads the keys of its project file and
 * rewrites saved paths after the project has moved. The functions share no state; some also ask
 * the file system what exists, and tarvikMakeOpeningFolders creates directories. The move repair
 * takes the old folder from the state text, derives its spellings and runs each through
 * replaceRoot, with endsPathComponent rejecting partial folder names. It works on text in memory,
 * so storing the result is up to the caller.
 */
#include "project/project_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "app/project_file.h"

namespace tarvik {

// Uses QFile's own file name encoding, so both libraries name the same file; tarvikQtPath decodes
// with the matching call.
std::filesystem::path tarvikFsPath(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path);
    return std::filesystem::path(std::string(encoded.constData(), static_cast<std::size_t>(encoded.size())));
}

QString tarvikQtPath(const std::filesystem::path& path)
{
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

namespace {

// A replaced root must end where a path component ends: at a separator, or
// where the INI value (or a list item inside it) ends.
bool endsPathComponent(const QString& text, qsizetype at)
{
    if (at >= text.size())
        return true;
    const QChar c = text.at(at);
    return c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char('\n') || c == QLatin1Char('\r') ||
           c == QLatin1Char('"') || c == QLatin1Char(',');
}

int replaceRoot(QString& text, const QString& from, const QString& to)
{
    // An empty search text matches at every position, so it has to be stopped before the loop.
    if (from.isEmpty())
        return 0;
    int count = 0;
    qsizetype pos = 0;
    while (true) {
        const qsizetype at = text.indexOf(from, pos, Qt::CaseSensitive);
        if (at < 0)
            break;
        // With the root /data/A, the text /data/A/x is changed, but /data/AB/x is not, because B
        // follows the match.
        if (endsPathComponent(text, at + from.size())) {
            text.replace(at, from.size(), to);
            // Continues behind the inserted text. Moving /data to /data/old would otherwise find
            // /data again inside its own replacement and never end.
            pos = at + to.size();
            ++count;
        } else {
            pos = at + 1;
        }
    }
    return count;
}

// The value of an INI line as the settings store wrote it: surrounding quotes
// dropped and escaped backslashes undone.
QString iniValueText(QString value)
{
    value = value.trimmed();
    if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
        value = value.mid(1, value.size() - 2);
    value.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
    return value;
}

} // namespace

QStringList tarvikOpeningSubfolders()
{
    // Opening makes the folders of a new project except the modelling tree,
    // which the modelling wizard creates when it is first used.
    QStringList folders;
    // This is a prefix test, so nested entries below Modeling are left out along with the folder
    // itself.
    for (const QString& folder : tarvikProjectSubfolders())
        if (!folder.startsWith(QLatin1String("Modeling")))
            folders << folder;
    return folders;
}

void tarvikMakeOpeningFolders(const QString& root)
{
    const QDir dir(root);
    for (const QString& relative : tarvikOpeningSubfolders())
        dir.mkpath(relative);
}

// Sections are ignored, so a matching line counts wherever it stands. A key with a space before
// the equals sign is not recognised, and a missing key leaves its value empty. Both prefixes are
// five characters long, hence mid(5).
ProjectFileKeys tarvikParseProjectFileKeys(const QString& text)
{
    ProjectFileKeys keys;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1String("root=")))
            keys.root = line.mid(5).trimmed();
        else if (line.startsWith(QLatin1String("name=")))
            keys.name = line.mid(5).trimmed();
    }
    return keys;
}

QString tarvikChooseProjectFolder(const QString& recordedRoot, const QString& fileFolder, const QString& name)
{
    return tarvikProjectFolderFor(recordedRoot, fileFolder, name);
}

MovedPathRepair tarvikRepairMovedPaths(const QString& stateText, const QString& projectFolder)
{
    MovedPathRepair repair;
    repair.text = stateText;
    QString recordedFile;
    bool found = false;
    for (const QString& raw : stateText.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1String("file="))) {
            recordedFile = iniValueText(line.mid(5));
            found = true;
            break;
        }
    }
    if (!found)
        return repair;
    recordedFile.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const qsizetype slash = recordedFile.lastIndexOf(QLatin1Char('/'));
    // A recorded file with no folder, or directly under "/", gives an empty root and ends the
    // repair. Replacing a bare "/" could alter unrelated paths.
    repair.oldRoot = slash > 0 ? QDir::cleanPath(recordedFile.left(slash)) : QString();
    repair.newRoot = QDir::cleanPath(QDir::fromNativeSeparators(QFileInfo(projectFolder).absoluteFilePath()));
    if (repair.oldRoot.isEmpty() || repair.oldRoot == repair.newRoot)
        return repair;

    // For C:/Work/P1 the other two spellings are C:\Work\P1 and C:\\Work\\P1, the last being how
    // escaped INI values hold it.
    QString oldBack = repair.oldRoot;
    oldBack.replace(QLatin1Char('/'), QLatin1Char('\\'));
    QString oldDoubled = oldBack;
    oldDoubled.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
    const QString newNative = QDir::toNativeSeparators(repair.newRoot);
    QString newDoubled = newNative;
    newDoubled.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));

    repair.replacements += replaceRoot(repair.text, repair.oldRoot, repair.newRoot);
    // A root without separators is spelled the same each way, and a second pass would hit text
    // already repaired: moving P1 to /new/P1 would then give /new//new/P1.
    if (oldBack != repair.oldRoot)
        repair.replacements += replaceRoot(repair.text, oldBack, newNative);
    if (oldDoubled != oldBack)
        repair.replacements += replaceRoot(repair.text, oldDoubled, newDoubled);
    return repair;
}

QString tarvikProposedProjectName(const QString& location)
{
    const QDir dir(location);
    const QString base = QLatin1String(kDefaultNewProjectName);
    // A plain file of that name counts as taken too. Nothing is reserved; the name is only a
    // proposal.
    if (!QFileInfo::exists(dir.filePath(base)))
        return base;
    for (int n = 1;; ++n) {
        const QString candidate = base + QString::number(n);
        if (!QFileInfo::exists(dir.filePath(candidate)))
            return candidate;
    }
}

QString tarvikProductsLocationText(const QString& location, const QString& name)
{
    const QString folder = QDir(location.trimmed()).filePath(tarvikSanitizeProjectName(name));
    return QStringLiteral("Products will be saved in ") + QDir::toNativeSeparators(folder) + QDir::separator() +
           QStringLiteral(" (Standalone, TarvikFlow and Catalog).");
}

bool tarvikIsQuickClipCachePath(const QString& path, const QString& projectFolder)
{
    if (path.isEmpty() || projectFolder.isEmpty())
        return false;
    // canonicalFilePath resolves symbolic links but is empty for a path that does not exist, so
    // such a path falls back to its cleaned absolute form.
    auto resolved = [](const QString& p) {
        const QFileInfo info(p);
        const QString canonical = info.canonicalFilePath();
        return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
    };
    const QString cache = resolved(QDir(projectFolder).filePath(QStringLiteral("Cache/QuickClip")));
    const QString file = resolved(path);
    // The added slash keeps out a sibling such as QuickClip2, and the cache folder itself does not
    // count as inside.
    return file.startsWith(cache + QLatin1Char('/'));
}

// Only builds the path. Two calls with times in the same second give the same name.
QString tarvikProjectAppLogPath(const QString& projectFolder, const QDateTime& when)
{
    return QDir(projectFolder).filePath(QStringLiteral("Logs/Tarvik_") + when.toString(QStringLiteral("yyyyMMdd_HHmmss")) +
                                        QStringLiteral(".log"));
}

QString tarvikProjectAssistantLogPath(const QString& projectFolder, const QDateTime& when)
{
    return QDir(projectFolder).filePath(QStringLiteral("Logs/TarvikAI_") +
                                        when.toString(QStringLiteral("yyyyMMdd_HHmmss")) + QStringLiteral(".jsonl"));
}

QString tarvikDrawnPolygonsPath(const QString& projectFolder)
{
    return QDir(projectFolder).filePath(QStringLiteral("State/Drawings/editable_polygons.geojson"));
}

// Creates nothing, so a second call before the copy is made returns the same name.
QString tarvikDamagedCopyPath(const QString& path)
{
    const QString base = path + QStringLiteral(".damaged");
    if (!QFileInfo::exists(base))
        return base;
    for (int n = 2;; ++n) {
        const QString candidate = base + QString::number(n);
        if (!QFileInfo::exists(candidate))
            return candidate;
    }
}

} // namespace tarvik
