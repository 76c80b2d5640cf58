/*
 * Creates, writes, finds and checks project files and their folder trees. Creation cleans the
 * name, makes the folders and writes the file last; opening goes the other way, from a picked path
 * through the magic line and the recorded keys to a root folder and a name. Nothing about a
 * project is cached, so a later call sees the disk as it is then. Functions with an error text
 * fill it only when they fail.
 */
#include "app/project_file.h"

#include <algorithm>
#include <filesystem>
#include <string>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "runtime/atomic_file.h"

namespace tarvik {
namespace {

// A first line longer than this cannot be a project file's magic line; the
// bound keeps a large file picked by mistake from being read whole.
constexpr qint64 kMaxMagicLineBytes = 64 * 1024;

// Uses the encoding Qt itself uses for file names, so the standard library and QFile reach the
// same file even when the path holds non-ASCII letters.
std::filesystem::path toFsPath(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path);
    return std::filesystem::path(std::string(encoded.constData(), static_cast<std::size_t>(encoded.size())));
}

// Works on the text alone: "/a/b/../c" becomes "/a/c". The path need not exist, and symbolic links
// are not resolved.
QString absoluteCleanPath(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// Two spellings name the same folder when they resolve to the same place on
// disk (symbolic links included); a folder that is gone compares by text.
bool sameFolder(const QString& a, const QString& b)
{
    const QFileInfo fa(a);
    const QFileInfo fb(b);
    // canonicalFilePath is empty for a path that does not exist, so without this test two
    // different missing folders would count as the same one.
    if (fa.exists() && fb.exists())
        return fa.canonicalFilePath() == fb.canonicalFilePath();
    return QDir::cleanPath(fa.absoluteFilePath()) == QDir::cleanPath(fb.absoluteFilePath());
}

// Reads from the file's current position, so the file must be freshly opened. Only the start of
// the line is compared; the format number after the magic is not looked at.
bool hasProjectMagic(QFile& file)
{
    const QByteArray firstLine = file.readLine(kMaxMagicLineBytes);
    return QString::fromUtf8(firstLine).trimmed().startsWith(QLatin1String(kTarvikProjectMagic));
}

} // namespace

QStringList tarvikProjectSubfolders()
{
    return {
        QStringLiteral("State"),
        QStringLiteral("Logs"),
        QStringLiteral("Cache"),
        QStringLiteral("Standalone/Products"),
        QStringLiteral("Standalone/Reports"),
        QStringLiteral("Standalone/Cache"),
        QStringLiteral("Standalone/Workflows"),
        QStringLiteral("TarvikFlow/Products"),
        QStringLiteral("TarvikFlow/Reports"),
        QStringLiteral("TarvikFlow/Cache"),
        QStringLiteral("TarvikFlow/Workflows"),
        QStringLiteral("Catalog"),
        QStringLiteral("Modeling"),
        QStringLiteral("Modeling/area-based-modeling"),
        QStringLiteral("Modeling/pixel-based-modeling"),
    };
}

QString tarvikSanitizeProjectName(QString name)
{
    name = name.trimmed();
    static const QString forbidden = QStringLiteral("\\/:*?\"<>|");
    for (QChar& c : name) {
        if (forbidden.contains(c))
            c = QLatin1Char('_');
    }
    // Full stops go after the first trim, because a trailing space would hide them. " a/b:c.. "
    // becomes "a/b:c..", then "a_b_c..", then "a_b_c"; a name of full stops alone ends up empty.
    // Removing a full stop can uncover a space, as in "demo .", hence the second trim.
    while (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    return name.trimmed();
}

bool tarvikCreateProjectFolders(const QString& root, QString& error)
{
    // mkpath also succeeds for a folder that is already there, so running this on an existing
    // project only adds the folders it lacks.
    if (root.isEmpty() || !QDir().mkpath(root)) {
        error = QStringLiteral("Unable to create project folder: ") + root;
        return false;
    }
    const QDir rootDir(root);
    for (const QString& relative : tarvikProjectSubfolders()) {
        if (!rootDir.mkpath(relative)) {
            error = QStringLiteral("Unable to create project subfolder: ") + relative;
            return false;
        }
    }
    return true;
}

QString tarvikProjectFileLines(const QString& name, const QString& root, const QString& stampKey,
                               const QDateTime& stamp)
{
    QString text;
    text += QLatin1String(kTarvikProjectMagic) + QStringLiteral(" 1\n");
    text += QStringLiteral("name=") + name + QLatin1Char('\n');
    text += QStringLiteral("root=") + root + QLatin1Char('\n');
    text += QStringLiteral("version=") + QLatin1String(kTarvikVersionText) + QLatin1Char('\n');
    text += stampKey + QLatin1Char('=') + stamp.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")) + QLatin1Char('\n');
    return text;
}

bool tarvikWriteProjectFile(const QString& filePath, const QString& name, const QString& root,
                            QString& error)
{
    const QByteArray bytes =
        tarvikProjectFileLines(name, absoluteCleanPath(root), QStringLiteral("created"), QDateTime::currentDateTime())
            .toUtf8();

    // Written under a temporary name and renamed into place, so a full disk
    // never leaves a truncated file that would later read as "not a valid
    // project", and an existing project file survives a failed rewrite.
    std::string ignored;
    if (filePath.isEmpty() ||
        !write_file_atomically(toFsPath(filePath),
                               std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                               &ignored)) {
        error = QStringLiteral("Unable to create Tarvik project file: ") + filePath;
        return false;
    }
    return true;
}

QString tarvikReadProjectKey(const QString& filePath, const QString& key)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The "=" belongs to the prefix, so the key "name" does not match a line such as "names=x".
    // The comparison is made on UTF-8 bytes, as the file is written.
    const QByteArray prefix = key.toUtf8() + '=';
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        // A failed read gives an empty line, while a blank line still holds its line break.
        // Stopping here keeps a read error from looping without end.
        if (line.isEmpty())
            break;
        if (line.startsWith(prefix))
            return QString::fromUtf8(line.mid(prefix.size())).trimmed();
    }
    return {};
}

bool tarvikIsProjectFile(const QString& path)
{
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isFile())
        return false;
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && hasProjectMagic(file);
}

bool tarvikFolderHoldsProject(const QString& folder, const QString& name)
{
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return false;
    const QDir dir(folder);
    // A state file is enough by itself; the name is not compared in that case.
    if (QFileInfo(dir.filePath(QStringLiteral("project_state.ini"))).isFile())
        return true;
    const bool plainName = !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
                           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'));
    if (!plainName)
        return false;
    // The suffix in any letter case, as a picked project file may have it.
    const QString wanted = name + QStringLiteral(".tarvk");
    // The folder is listed because a direct lookup on a case-sensitive file system would miss
    // other spellings of the suffix. For the name "Demo", "Demo.TARVK" matches, while "demo.tarvk"
    // passes the first comparison but fails the exact one on its first four characters. Hidden
    // files are included because a project name may begin with a full stop.
    for (const QString& entry : dir.entryList(QDir::Files | QDir::Hidden))
        if (entry.compare(wanted, Qt::CaseInsensitive) == 0 && entry.left(name.size()) == name &&
            tarvikIsProjectFile(dir.filePath(entry)))
            return true;
    return false;
}

QString tarvikProjectFolderFor(const QString& recordedRoot, const QString& fileFolder, const QString& name)
{
    if (recordedRoot.isEmpty() || sameFolder(recordedRoot, fileFolder))
        return fileFolder;
    // Suppose the file lies in /new/Demo and records /old/Demo. A copied project brings its state
    // file along, so /new/Demo wins even while /old/Demo still exists. If only the project file
    // was moved, there is no state file beside it, and /old/Demo is taken provided it still holds
    // the project.
    const bool fileFolderHasState = QFileInfo::exists(QDir(fileFolder).filePath(QStringLiteral("project_state.ini")));
    if (!fileFolderHasState && tarvikFolderHoldsProject(recordedRoot, name))
        return absoluteCleanPath(recordedRoot);
    return fileFolder;
}

bool tarvikCreateProject(const QString& parentFolder, const QString& name, QString& projectFile,
                         QString& projectRoot, QString& error)
{
    const QString clean = tarvikSanitizeProjectName(name);
    if (clean.isEmpty()) {
        error = QStringLiteral("Enter a valid project name.");
        return false;
    }
    // The cleaned name has no slash left, so it is joined to the parent folder; filePath would
    // return an absolute path unchanged and ignore the parent.
    const QString root = QDir(parentFolder).filePath(clean);
    if (!tarvikCreateProjectFolders(root, error))
        return false;
    const QString file = QDir(root).filePath(clean + QStringLiteral(".tarvk"));
    if (!tarvikWriteProjectFile(file, clean, root, error))
        return false;
    // The results are set only after both steps succeeded, so on failure the caller's variables
    // keep their old values, though folders already made stay on disk.
    projectRoot = root;
    projectFile = file;
    return true;
}

bool tarvikResolveProjectFile(const QString& inputPath, QString& projectFile, QString& projectFolder,
                              QString& projectName, QString& error)
{
    const QFileInfo input(inputPath);
    QString file;
    if (!inputPath.isEmpty() && input.isDir()) {
        const QDir dir(input.absoluteFilePath());
        QStringList candidates;
        for (const QString& entry : dir.entryList(QDir::Files)) {
            if (entry.endsWith(QStringLiteral(".tarvk"), Qt::CaseInsensitive))
                candidates.append(entry);
        }
        if (candidates.isEmpty()) {
            error = QStringLiteral("The selected folder does not contain a .tarvk project file.");
            return false;
        }
        // Ordered by character code, not by locale, so the same folder always
        // opens the same project.
        std::sort(candidates.begin(), candidates.end());
        // Only the first candidate is used. With "a.tarvk" and "B.tarvk" that is "B.tarvk", since
        // capital letters have lower character codes than small ones.
        file = QDir::cleanPath(dir.absoluteFilePath(candidates.front()));
    } else if (!inputPath.isEmpty() && input.isFile() &&
               input.suffix().compare(QStringLiteral("tarvk"), Qt::CaseInsensitive) == 0) {
        file = absoluteCleanPath(inputPath);
    } else {
        error = QStringLiteral("Select a Tarvik .tarvk project file or its project folder.");
        return false;
    }

    {
        // This handle is closed at the end of the block, before the key reader opens the same file
        // again from its beginning.
        QFile handle(file);
        if (!handle.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("Unable to open project file.");
            return false;
        }
        if (!hasProjectMagic(handle)) {
            error = QStringLiteral("This is not a valid Tarvik project.");
            return false;
        }
    }

    const QString fileFolder = QFileInfo(file).absolutePath();
    QString root = tarvikReadProjectKey(file, QStringLiteral("root"));
    root = root.isEmpty() ? fileFolder : absoluteCleanPath(root);

    QString name = tarvikReadProjectKey(file, QStringLiteral("name"));
    // completeBaseName cuts only the last suffix: "site.v2.tarvk" gives "site.v2", where baseName
    // would give "site".
    if (name.isEmpty())
        name = QFileInfo(file).completeBaseName();

    // The name has to be known by now, because the recorded root is accepted only if it holds a
    // project of that name.
    root = tarvikProjectFolderFor(root, fileFolder, name);

    if (!QFileInfo(root).isDir()) {
        error = QStringLiteral("The project's workspace folder no longer exists:\n") + root;
        return false;
    }
    projectFile = file;
    projectFolder = root;
    projectName = name;
    return true;
}

} // namespace tarvik
