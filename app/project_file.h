#pragma once
// The project file (".tarvk") and the standard project folder tree. Every part
// of the program that makes or finds a project goes through these functions;
// they report failure as false plus one message fit for a message box, and
// never show a dialog or ask the user anything themselves.

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace tarvik {

// Magic and format number on the first line of every project file.
inline constexpr const char* kTarvikProjectMagic = "BRENNIC_PROJECT";
// Version text written into new and saved project files.
inline constexpr const char* kTarvikVersionText = "0.1.8.11";

// The folders made under a project root, in the order they are made (the
// root itself comes first and is not listed).
QStringList tarvikProjectSubfolders();

// Cleans a typed name so that it can serve as a folder and file name: trims
// it, turns \ / : * ? " < > | into underscores, drops trailing full stops and
// trims again. The result may be empty.
QString tarvikSanitizeProjectName(QString name);

// Makes the root (with missing parents) and every standard subfolder. Stops at
// the first folder that cannot be made; folders made before it stay.
bool tarvikCreateProjectFolders(const QString& root, QString& error);

// The five lines of a project file: magic, name, root, version and the time
// under `stampKey` ("created" for a new project, "modified" for a save).
QString tarvikProjectFileLines(const QString& name, const QString& root, const QString& stampKey,
                               const QDateTime& stamp);

// Writes the five-line project file (magic, name, root made absolute and
// cleaned, version, creation time). The file is replaced only when it was
// written completely.
bool tarvikWriteProjectFile(const QString& filePath, const QString& name, const QString& root,
                            QString& error);

// The trimmed value of the first line that starts with "<key>=", or empty when
// there is none or the file cannot be read.
QString tarvikReadProjectKey(const QString& filePath, const QString& key);

// True when `path` names a regular file whose first line carries the project
// magic: the test every project file passes before it is trusted.
bool tarvikIsProjectFile(const QString& path);

// True when `folder` holds the project called `name`: a project file
// "<name>.tarvk" with the magic in it, or a project state file. A name that is
// no plain file name (separators, "." or "..") names no project.
bool tarvikFolderHoldsProject(const QString& folder, const QString& name);

// The folder a project file opens: its recorded root when that is another
// existing folder that holds this project while the file's own folder has no
// state file (a project file kept apart from its workspace); otherwise the
// folder that holds the file. A root that merely exists is never taken, so a
// project file from elsewhere cannot point the program at an unrelated folder.
QString tarvikProjectFolderFor(const QString& recordedRoot, const QString& fileFolder, const QString& name);

// Makes the project <parent>/<sanitised name> with its folder tree and the
// project file <root>/<sanitised name>.tarvk. Existing folders are reused and
// an existing project file of that name is overwritten.
bool tarvikCreateProject(const QString& parentFolder, const QString& name, QString& projectFile,
                         QString& projectRoot, QString& error);

// Turns a picked project file or project folder into the absolute project
// file, the project root and the project name. Only a regular ".tarvk" file
// with the magic line is taken. A project folder that was moved or copied
// opens from its new place; a recorded root is taken only as
// tarvikProjectFolderFor says.
bool tarvikResolveProjectFile(const QString& inputPath, QString& projectFile, QString& projectFolder,
                              QString& projectName, QString& error);

} // namespace tarvik
